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

namespace {

// The host hands the mount handler absolute paths ("/c/x"), which a storage
// root takes as relative to itself. A local folder would resolve them against
// the real root, so this folder strips the leading "/" from every path it is
// given (the handler works through the folder that OpenDir(".") returns;
// folders opened from there get relative names).
class RootedDir : public posix_dir {
 public:
  using posix_dir::posix_dir;

  static std::u16string Inside(const std::u16string& path) {
    size_t start = 0;
    while (start < path.size() && path[start] == u'/') ++start;
    std::u16string inside = path.substr(start);
    return inside.empty() ? u"." : inside;
  }

  rio_dir* OpenDir(const std::u16string& path) override {
    std::u16string inside = Inside(path);
    if (inside == u".") return new RootedDir(NativePath());
    return posix_dir::OpenDir(inside);
  }
  rio_dir* OpenParentDir(std::u16string& path) override {
    std::u16string inside = Inside(path);
    rio_dir* parent = posix_dir::OpenParentDir(inside);
    path = inside;
    return parent;
  }
  ri_file* OpenI(const std::u16string& path, bool share) override {
    return posix_dir::OpenI(Inside(path), share);
  }
  ro_file* OpenO(const std::u16string& path, bool share) override {
    return posix_dir::OpenO(Inside(path), share);
  }
  rio_file* OpenIO(const std::u16string& path, bool share) override {
    return posix_dir::OpenIO(Inside(path), share);
  }
  rio_file* CreateIO(const std::u16string& path, bool share, const file_attributes* a) override {
    return posix_dir::CreateIO(Inside(path), share, a);
  }
  i_dir::iterator* GetIterator(const std::u16string& name) override {
    return posix_dir::GetIterator(Inside(name));
  }
  void Remove(const std::u16string& path) override { posix_dir::Remove(Inside(path)); }
  void Rename(const std::u16string& from, const std::u16string& to) override {
    posix_dir::Rename(Inside(from), Inside(to));
  }
  void CreateDir(const std::u16string& path, const file_attributes* a) override {
    posix_dir::CreateDir(Inside(path), a);
  }
  void RemoveDir(const std::u16string& path) override { posix_dir::RemoveDir(Inside(path)); }
  // The remaining overloads (iterators, identifiers) are hidden otherwise.
  using posix_dir::GetIterator;
  using posix_dir::OpenDir;
  using posix_dir::OpenI;
  using posix_dir::OpenIO;
  using posix_dir::OpenO;
};

}  // namespace

extern "C" {

__attribute__((visibility("default"))) void lytfs_mount(const lytfs_params_t* params,
                                                        lytfs_mount_t* mount,
                                                        lytfs_callback_t callback,
                                                        void* user_data) {
  std::string root_path = params && params->config_path ? params->config_path : "";
  Network::Storage::Backend::StartMount(
      [root_path](std::unique_ptr<rio_dir>* root) {
        root->reset(new RootedDir(root_path));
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
