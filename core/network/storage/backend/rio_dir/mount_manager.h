// The host boundary: the operations table and the mount and unmount
// procedures behind lytfs_mount and lytfs_umount.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "core/common/error.h"
#include "core/include/file/dir.h"
#include "lytfs.h"

namespace Network::Storage::Backend {

// The table handed to the host; shared by all mounts.
const lytfs_ops_t& Operations();

// Builds a mount's root directory; runs on the mount thread.
using RootFactory = std::function<Common::Error(std::unique_ptr<rio_dir>* root)>;

// Builds the root directory of a mount from its configuration file: reads the
// configuration and asks the storage client for the root directory.
Common::Error CreateRootDirectory(const std::u16string& config_path,
                                  std::unique_ptr<rio_dir>* root);

// lytfs_mount with the root directory from `make_root`: creates the mount's
// task manager in the calling thread, then on a detached pool thread builds
// the root, the mount handler, fills `mount` (only on success) and calls the
// callback. Unit tests mount an in-memory root through this.
void StartMount(RootFactory make_root, lytfs_mount_t* mount, lytfs_callback_t callback,
                void* user_data);

// lytfs_umount: on a detached pool thread, refuses with 0x02850004 while
// handles are open, otherwise destroys the mount handler; then calls back.
void StartUnmount(const lytfs_mount_t* mount, lytfs_callback_t callback, void* user_data);

}  // namespace Network::Storage::Backend
