// Network::Storage::Environment: the storage environment that opens files and
// carries the client's settings and the storage task manager. Environments are
// held by shared reference, because files keep one to their environment.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace Network::Storage {

class File;
class TaskManager;

// Time values of the client settings.
class Settings {
 public:
  virtual ~Settings() = default;
  // How often a held file lock is renewed (ms; 180000 by default).
  virtual uint64_t GetLockRenewalPeriod() = 0;
  // How often appended data is committed (ms; 600000 by default).
  virtual uint64_t GetFlushPeriod() = 0;
};

class Environment {
 public:
  virtual ~Environment() = default;

  // Opens the file at a POSIX path of the mount; nothing is sent here.
  virtual std::shared_ptr<File> OpenFile(const std::u16string& path, bool truncate) = 0;
  virtual Settings& GetSettings() = 0;
  // The task manager that runs the storage's background work.
  virtual std::shared_ptr<TaskManager> GetTaskManager() = 0;
};

}  // namespace Network::Storage
