// The two entry points a host resolves; everything else stays hidden.
#include <string>

#include "core/network/storage/backend/rio_dir/mount_manager.h"
#include "lytfs.h"

using Network::Storage::Backend::CreateRootDirectory;

extern "C" {

__attribute__((visibility("default"))) void lytfs_mount(const lytfs_params_t* params,
                                                        lytfs_mount_t* mount,
                                                        lytfs_callback_t callback,
                                                        void* user_data) {
  // The configuration path reaches the local file layer byte by byte, each
  // byte widened to one UTF-16 unit; null counts as the empty path.
  std::u16string config_path;
  if (params && params->config_path) {
    for (const char* p = params->config_path; *p; ++p) {
      config_path.push_back(static_cast<char16_t>(static_cast<unsigned char>(*p)));
    }
  }
  Network::Storage::Backend::StartMount(
      [config_path](std::unique_ptr<rio_dir>* root) {
        return CreateRootDirectory(config_path, root);
      },
      mount, callback, user_data);
}

__attribute__((visibility("default"))) void lytfs_umount(const lytfs_mount_t* mount,
                                                         lytfs_callback_t callback,
                                                         void* user_data) {
  Network::Storage::Backend::StartUnmount(mount, callback, user_data);
}
}
