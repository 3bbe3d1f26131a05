// Directory handles: the file object over a directory listing.
#pragma once

#include <memory>
#include <string>

#include "core/include/file/dir.h"
#include "core/network/storage/backend/rio_dir/file_object.h"

namespace Network::Storage::Backend {

// A directory handle over the iterator of all entries of `directory` (both
// owned; the iterator may depend on the directory, so it goes first). One
// task at a time; the listing runs forward once.
std::shared_ptr<FileObject> MakeLytDirectory(std::unique_ptr<rio_dir> directory,
                                             std::unique_ptr<i_dir::iterator> iterator,
                                             std::weak_ptr<TaskManager> task_manager);

// UTF-16 up to the terminating zero to UTF-8. Never fails: a high surrogate
// followed by a low one gives one four-byte sequence, and every other unit
// (a lone surrogate included) its one- to three-byte form.
std::string EntryNameToUtf8(const char16_t* name);

}  // namespace Network::Storage::Backend
