#include "core/network/storage/common/rest/environment.h"

#include <string_view>

#include "core/common/error.h"
#include "core/common/error_codes.h"
#include "core/common/message.h"
#include "core/network/storage/common/rest/connection_context.h"
#include "core/network/storage/common/rest/file.h"
#include "core/network/storage/common/rest/utility.h"

LYT_SOURCE_FILE("core/network/storage/common/rest/environment");

namespace Network::Storage {
namespace {

[[noreturn]] void Fail(uint32_t code, const Common::ErrorSite& site) {
  Common::Error::File(code, site).Throw();
}

// A path converts to a blob name only when it is well-formed UTF-16 without
// NUL units: lone surrogates have no UTF-8 form, and a NUL would cut the name
// short, so either would address some other blob than the one named.
bool IsConvertible(const std::u16string& text) {
  for (size_t i = 0; i < text.size(); ++i) {
    char16_t unit = text[i];
    if (unit == 0) return false;
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      if (i + 1 >= text.size() || text[i + 1] < 0xDC00 || text[i + 1] > 0xDFFF) return false;
      ++i;
    } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
      return false;
    }
  }
  return true;
}

// Refuses names that would not reach the service as they were given: a "."
// or ".." segment is resolved on the way to it (the URL then differs from the
// one signed, or names another blob), the service takes a backslash for "/",
// and control characters (U+0000 to U+001F, U+007F) have no place in a name.
void CheckNames(const std::string& path) {
  bool refused = false;
  size_t start = 0;
  while (!refused && start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    std::string_view segment(path.data() + start, end - start);
    refused = segment == "." || segment == "..";
    start = end + 1;
  }
  for (char ch : path) {
    auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7F || c == '\\') refused = true;
  }
  if (refused) {
    Common::Error::Path(Common::kErrCannotResolve,
                        Common::GetMessage(Common::MessageKeys::kCannotResolve), path.c_str(),
                        LYT_SITE)
        .Throw();
  }
}

// "/c/a/f" gives "c" and "a/f"; "/c" gives "c" and ""; "/" gives "" and "".
void SplitPath(const std::string& path, std::string& container, std::string& blob) {
  CheckNames(path);
  container.clear();
  blob.clear();
  SplitContainerPath(path, container, blob);
}

// The prefix that lists the inside of a directory: its name and "/".
std::string DirectoryPrefix(const std::string& blob) {
  if (blob.empty() || blob.back() == '/') return blob;
  return blob + "/";
}

}  // namespace

RestEnvironment::RestEnvironment(std::shared_ptr<const ConnectionContext> context)
    : context_(std::move(context)), home_path_(context_->home_path) {
  if (!home_path_.empty() && home_path_.front() != u'/') {
    Fail(Common::kErrCannotResolve, LYT_SITE_AT("RestEnvironment", 29));
  }
  // Repeated and trailing "/" would put names below empty directory
  // components ("home//x"), where neither the home directory's listing nor
  // its marker blobs can see them: keep single separators only.
  std::u16string normalized;
  for (char16_t unit : home_path_) {
    if (unit != u'/' || normalized.empty() || normalized.back() != u'/') normalized.push_back(unit);
  }
  if (!normalized.empty() && normalized.back() == u'/') normalized.pop_back();
  home_path_ = std::move(normalized);
}

void RestEnvironment::TranslatePosixPath(const std::u16string& path, std::string& container,
                                         std::string& blob) const {
  if (path.empty() || path.front() != u'/') {
    Fail(Common::kErrCannotResolve, LYT_SITE_AT("TranslatePosixPath", 67));
  }
  std::u16string full = home_path_ + path;
  if (!IsConvertible(full)) Fail(Common::kErrCannotResolve, LYT_SITE);
  SplitPath(ToNarrow(full), container, blob);
}

bool RestEnvironment::DirectoryExists(const std::string& container, const std::string& directory) {
  if (directory.empty()) return DoesContainerExist(container);
  return DoesFileExist(container, directory + "/");
}

void RestEnvironment::EnsurePath(const std::string& path, bool hidden) {
  if (path.empty()) return;
  std::string container;
  std::string rest;
  SplitPath(path, container, rest);
  if (container.empty()) return;
  if (!DoesContainerExist(container)) CreateContainer(container, hidden);
  std::string directory;
  size_t start = 0;
  while (start < rest.size()) {
    size_t slash = rest.find('/', start);
    if (slash == std::string::npos) slash = rest.size();
    if (slash > start) {  // "a//b" has no empty directory between a and b
      directory = directory.empty() ? rest.substr(start, slash - start)
                                    : JoinPath(directory, rest.substr(start, slash - start));
      if (!DirectoryExists(container, directory)) CreateDirectory(container, directory + "/");
    }
    start = slash + 1;
  }
}

void RestEnvironment::EnsureHomePath() {
  if (!IsConvertible(home_path_)) Fail(Common::kErrCannotResolve, LYT_SITE);
  EnsurePath(ToNarrow(home_path_), false);
  EnsurePath(GetAuxiliaryFolder(), true);
}

void RestEnvironment::ListDirectory(const std::u16string& path, Listing& listing) {
  std::string container;
  std::string blob;
  TranslatePosixPath(path, container, blob);
  listing.clear();
  if (container.empty()) {
    ListContainers(listing);
    return;
  }
  ListBlobs(listing, container, DirectoryPrefix(blob));
}

DirEntry RestEnvironment::GetFileInfo(const std::u16string& path) {
  std::string container;
  std::string blob;
  TranslatePosixPath(path, container, blob);
  // The root and the containers are directories, not blobs: answer "does not
  // exist" as for any other name that is no file, instead of sending a
  // request for an empty blob name.
  if (blob.empty()) Fail(Common::kErrNotFound, LYT_SITE);
  return GetFileInfo(container, blob);
}

void RestEnvironment::RemoveFile(const std::u16string& path) {
  std::string container;
  std::string blob;
  TranslatePosixPath(path, container, blob);
  if (blob.empty()) Fail(Common::kErrNotFound, LYT_SITE_AT("RemoveFile", 108));
  MakeFile(container, blob, false, true)->Remove();
}

void RestEnvironment::RenameFile(const std::u16string& old_path, const std::u16string& new_path) {
  std::string old_container;
  std::string old_blob;
  TranslatePosixPath(old_path, old_container, old_blob);
  std::string new_container;
  std::string new_blob;
  TranslatePosixPath(new_path, new_container, new_blob);
  if (old_blob.empty()) Fail(Common::kErrNotSupported, LYT_SITE_AT("RenameFile", 123));
  if (new_blob.empty()) Fail(Common::kErrNotSupported, LYT_SITE_AT("RenameFile", 132));
  // With a HomePath the mount's root is a directory marker ("home/"): a file
  // renamed there would replace the marker, and the HomePath would vanish
  // from listings with the file in it.
  if (new_blob.back() == '/') Fail(Common::kErrNotSupported, LYT_SITE_AT("RenameFile", 132));
  // The target's parent must be a directory, as for mkdir: under a file or
  // a missing directory the renamed file would turn a name that a file may
  // hold into a directory.
  const size_t slash = new_blob.rfind('/');
  const bool parent_exists =
      slash == std::string::npos
          ? DoesContainerExist(new_container)
          : DoesFileExist(new_container, new_blob.substr(0, slash + 1)) ||
                !IsDirectoryEmpty(new_container, new_blob.substr(0, slash + 1));
  if (!parent_exists) Fail(Common::kErrNotFound, LYT_SITE);
  // Nor does a file take the name of a directory (its marker blob, or blobs
  // stored below the name): it would sit beside the directory and hide it.
  const std::string marker = new_blob + "/";
  if (DoesFileExist(new_container, marker) || !IsDirectoryEmpty(new_container, marker))
    Fail(Common::kErrExists, LYT_SITE);
  MakeFile(old_container, old_blob, false, true)->Rename(new_container, new_blob);
}

void RestEnvironment::GetDriveSize(uint64_t&, uint64_t&, uint64_t&) {
  Fail(Common::kErrNotSupported, LYT_SITE_AT("GetDriveSize", 207));
}

std::shared_ptr<File> RestEnvironment::OpenFile(const std::u16string& path, bool truncate) {
  std::string container;
  std::string blob;
  TranslatePosixPath(path, container, blob);
  if (blob.empty()) Fail(Common::kErrNotFound, LYT_SITE_AT("OpenFile", 147));
  return std::make_shared<FileDelegate>(MakeFile(container, blob, truncate, true));
}

void RestEnvironment::CreateDirectory(const std::u16string& path) {
  std::string container;
  std::string blob;
  TranslatePosixPath(path, container, blob);
  // The account root always exists; a request for the empty container name
  // would address the account instead.
  if (container.empty()) Fail(Common::kErrAccessDenied, LYT_SITE);
  if (blob.empty()) {
    if (DoesContainerExist(container)) Fail(Common::kErrExists, LYT_SITE);
    CreateContainer(container, false);
    return;
  }
  // The service would take a marker blob anywhere, and over anything: the
  // parent must be a directory, and the name must not be taken by a file or
  // a directory already. A directory exists through its marker blob or
  // through anything stored below it (blobs written by other clients).
  const std::string directory = blob.back() == '/' ? blob.substr(0, blob.size() - 1) : blob;
  auto directory_exists = [&](const std::string& name) {
    if (name.empty()) return DoesContainerExist(container);
    return DoesFileExist(container, name + "/") || !IsDirectoryEmpty(container, name + "/");
  };
  const size_t slash = directory.rfind('/');
  const std::string parent = slash == std::string::npos ? std::string() : directory.substr(0, slash);
  if (!directory_exists(parent)) Fail(Common::kErrNotFound, LYT_SITE);
  if (DoesFileExist(container, directory) || directory_exists(directory)) {
    Fail(Common::kErrExists, LYT_SITE);
  }
  CreateDirectory(container, directory + "/");
}

void RestEnvironment::RemoveDirectory(const std::u16string& path) {
  std::string container;
  std::string blob;
  TranslatePosixPath(path, container, blob);
  if (container.empty()) Fail(Common::kErrAccessDenied, LYT_SITE);
  std::string prefix = DirectoryPrefix(blob);
  if (!IsDirectoryEmpty(container, prefix)) {
    // Only an administrator may drop a whole container with its contents.
    if (!blob.empty() || !context_->administrator) {
      Fail(Common::kErrAccessDenied, LYT_SITE_AT("RemoveDirectory", 180));
    }
    RemoveContainer(container);
    return;
  }
  if (blob.empty()) {
    RemoveContainer(container);
  } else {
    RemoveDirectory(container, prefix);
  }
}

std::shared_ptr<TaskManager> RestEnvironment::GetTaskManager() {
  return context_->task_manager;
}

uint64_t RestEnvironment::GetLockRenewalPeriod() {
  return context_->client_settings.lock_renewal_period;
}

uint64_t RestEnvironment::GetFlushPeriod() {
  return context_->client_settings.flush_period;
}

}  // namespace Network::Storage
