// A stand-in backend for testing the hosts: the same two entry points and
// operations table as the real library (the real mount handler and file
// objects), over the local-disk store instead of the blob service. The
// configuration path names the local folder that becomes the root. It lets
// the host tests run real tools on a FUSE mount without the storage service;
// storage behaviour itself is tested against the emulator.
#include <memory>
#include <string>

#include "core/file/unix/posixsp.h"
#include "core/network/storage/backend/rio_dir/mount_manager.h"
#include "lytfs.h"

extern "C" {

__attribute__((visibility("default"))) void lytfs_mount(const lytfs_params_t* params,
                                                        lytfs_mount_t* mount,
                                                        lytfs_callback_t callback,
                                                        void* user_data) {
  std::string root_path = params && params->config_path ? params->config_path : "";
  Network::Storage::Backend::StartMount(
      [root_path](std::unique_ptr<rio_dir>* root) {
        root->reset(new posix_dir(root_path));
        return Common::Error();
      },
      mount, callback, user_data);
}

__attribute__((visibility("default"))) void lytfs_umount(const lytfs_mount_t* mount,
                                                         lytfs_callback_t callback,
                                                         void* user_data) {
  Network::Storage::Backend::StartUnmount(mount, callback, user_data);
}
}
