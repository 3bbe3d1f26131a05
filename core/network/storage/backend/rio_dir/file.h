// File handles: the file object over a file the host opened.
#pragma once

#include <cstdint>
#include <memory>

#include "core/include/file/file.h"
#include "core/network/storage/backend/rio_dir/file_object.h"

namespace Network::Storage::Backend {

// Appends flush the file once it has grown by more than this many bytes
// beyond the size recorded at the handle's last flush.
inline constexpr int64_t kAppendFlushThreshold = 0x7FFFFF;

// Access bits of the host's open flags.
inline constexpr uint32_t kAccessMask = 0x3;
inline constexpr uint32_t kAccessRead = 1;
inline constexpr uint32_t kAccessReadWrite = 2;
inline constexpr uint32_t kAccessWrite = 3;

// A file handle over an opened file (owned), with the host's open flags, whose
// access bits it enforces. Reads the file's size as the initial flushed size;
// when that fails the file is destroyed and its error returned.
Common::Error MakeLytFile(std::unique_ptr<raccess_file> file, uint32_t flags,
                          std::weak_ptr<TaskManager> task_manager,
                          std::shared_ptr<FileObject>* object);

}  // namespace Network::Storage::Backend
