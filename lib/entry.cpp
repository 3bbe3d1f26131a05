// The two entry points a host resolves. Until the mount procedure is built
// they answer, on a thread of their own, that the operation is not supported.
#include <thread>

#include "core/common/error_codes.h"
#include "lytfs.h"

extern "C" {
__attribute__((visibility("default"))) void lytfs_mount(const lytfs_params_t*, lytfs_mount_t*,
                                                        lytfs_callback_t callback,
                                                        void* user_data) {
  std::thread([=] { callback(user_data, Common::kHostNotSupported); }).detach();
}
__attribute__((visibility("default"))) void lytfs_umount(const lytfs_mount_t*,
                                                         lytfs_callback_t callback,
                                                         void* user_data) {
  std::thread([=] { callback(user_data, Common::kHostNotSupported); }).detach();
}
}
