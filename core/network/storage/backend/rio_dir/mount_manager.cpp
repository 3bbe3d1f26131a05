#include "core/network/storage/backend/rio_dir/mount_manager.h"

#include <exception>
#include <new>
#include <utility>

#include "core/common/error_codes.h"
#include "core/common/tracing.h"
#include "core/network/storage/azure/client/client_factory.h"
#include "core/network/storage/backend/rio_dir/azure_s3_config/azure_s3_config.h"
#include "core/network/storage/backend/rio_dir/mount_handler.h"
#include "core/network/storage/common/task.h"

LYT_SOURCE_FILE("core/network/storage/backend/rio_dir/mount_manager");

namespace Network::Storage::Backend {

namespace {

MountHandler& Handler(void* h) {
  return *static_cast<MountHandler*>(h);
}

// A null out-parameter or record would be written through on a worker; such a
// call fails instead.
Common::Error NullArgument() {
  return Common::Error::File(Common::kErrInvalidUsage, LYT_SITE);
}

// Runs `start`, which hands a task to another thread; what it throws becomes
// the returned failure.
template <class Start>
Common::Error TryStart(Start start) noexcept {
  try {
    start();
    return Common::Success();
  } catch (const Common::Error& error) {
    return error.IsFailure() ? error : Common::Error(Common::kErrThreadCreate, LYT_SITE);
  } catch (const std::bad_alloc&) {
    return Common::Error(Common::kErrOutOfMemory, LYT_SITE);
  } catch (...) {
    return Common::Error(Common::kErrThreadCreate, LYT_SITE);
  }
}

// Calls the callback with `error` on another thread than the host's calling
// one: from a task of `manager` when one is given, else (or when the manager
// cannot take the task) from a thread of the process-wide pool. Only when no
// thread at all can be had does the callback run inside the host's own call,
// the only way left to tell the host.
void ReportLater(TaskManager* manager, const Common::Error& error, lytfs_callback_t callback,
                 void* user_data) noexcept {
  const LytTask report{nullptr, callback, user_data};
  if (manager &&
      !TryStart([&] { manager->Push([report, error] { report.Complete(error); }); }).IsFailure()) {
    return;
  }
  if (!TryStart([&] { RunDetached([report, error] { report.Complete(error); }); }).IsFailure()) {
    return;
  }
  report.Complete(error);
}

// Path and handle operations of the mount handler: a task of the mount's
// task manager that runs `operation` on a worker. When the manager cannot
// take it, the callback hears of that failure from a pool thread.
template <class Operation>
void PushHandlerTask(void* h, lytfs_callback_t callback, void* user_data, Operation operation) {
  MountHandler& handler = Handler(h);
  Common::Error error = TryStart([&] {
    LytTask task{[&handler, operation] { return operation(handler); }, callback, user_data};
    handler.GetTaskManager().Push([task] { task.Run(); });
  });
  if (error.IsFailure()) ReportLater(nullptr, error, callback, user_data);
}

// Counts one open or opendir with the handler from its queueing until its
// operation has returned, or, when it never runs, until its task is gone.
class CreationTicket {
 public:
  explicit CreationTicket(MountHandler& handler) : handler_(&handler) {}
  ~CreationTicket() { Finish(); }
  CreationTicket(const CreationTicket&) = delete;
  CreationTicket& operator=(const CreationTicket&) = delete;
  void Finish() {
    if (MountHandler* handler = std::exchange(handler_, nullptr)) handler->EndHandleCreation();
  }

 private:
  MountHandler* handler_;
};

// Operations that make a handle (open, opendir): the handler counts them while
// they are queued or running, so that an unmount refuses instead of
// destroying the handler under them; once the unmount has begun they fail at
// once, reported from a pool thread since the mount's task manager may
// already be stopping.
template <class Operation>
void PushCreatingTask(void* h, lytfs_callback_t callback, void* user_data, Operation operation) {
  MountHandler& handler = Handler(h);
  if (Common::Error error = handler.BeginHandleCreation(); error.IsFailure()) {
    return ReportLater(nullptr, error, callback, user_data);
  }
  std::shared_ptr<CreationTicket> ticket;
  if (Common::Error error = TryStart([&] { ticket = std::make_shared<CreationTicket>(handler); });
      error.IsFailure()) {
    handler.EndHandleCreation();
    return ReportLater(nullptr, error, callback, user_data);
  }
  PushHandlerTask(h, callback, user_data, [ticket, operation](MountHandler& m) {
    Common::Error result = operation(m);
    ticket->Finish();  // before the callback: the handle, if any, is in the table now
    return result;
  });
}

// Object operations: looked up in the calling thread and queued on the
// object's own queue, which runs them one at a time in issue order.
template <class Operation>
void PushObjectTask(void* h, uint64_t handle, lytfs_callback_t callback, void* user_data,
                    Operation operation) {
  MountHandler& handler = Handler(h);
  std::shared_ptr<FileObject> object = handler.GetFileObject(handle);
  LytTask task{[object, operation] { return operation(*object); }, callback, user_data};
  Common::Error error = object->PushTask(std::move(task));
  if (error.IsFailure()) ReportLater(&handler.GetTaskManager(), error, callback, user_data);
}

void OpOpen(void* h, const char* path, uint32_t flags, uint64_t* fh, lytfs_callback_t cb,
            void* ud) {
  PushCreatingTask(h, cb, ud,
                   [=](MountHandler& m) { return fh ? m.Open(path, flags, fh) : NullArgument(); });
}
void OpClose(void* h, uint64_t fh, lytfs_callback_t cb, void* ud) {
  PushHandlerTask(h, cb, ud, [=](MountHandler& m) { return m.Close(fh); });
}
void OpRead(void* h, uint64_t fh, void* buffer, uint64_t size, uint64_t offset, uint64_t* count,
            lytfs_callback_t cb, void* ud) {
  PushObjectTask(h, fh, cb, ud, [=](FileObject& o) {
    return count && (buffer || size == 0) ? o.Read(buffer, size, offset, count) : NullArgument();
  });
}
void OpAppend(void* h, uint64_t fh, const void* data, uint64_t size, uint8_t flag,
              lytfs_append_status_t* status, lytfs_callback_t cb, void* ud) {
  PushObjectTask(h, fh, cb, ud, [=](FileObject& o) {
    return status ? o.Append(data, size, flag, status) : NullArgument();
  });
}
void OpPad(void* h, uint64_t fh, uint64_t* value, lytfs_callback_t cb, void* ud) {
  PushObjectTask(h, fh, cb, ud,
                 [=](FileObject& o) { return value ? o.Pad(value) : NullArgument(); });
}
void OpSync(void* h, uint64_t fh, lytfs_callback_t cb, void* ud) {
  PushObjectTask(h, fh, cb, ud, [](FileObject& o) { return o.Sync(); });
}
void OpFstat(void* h, uint64_t fh, lytfs_stat_t* st, lytfs_callback_t cb, void* ud) {
  MountHandler* handler = &Handler(h);
  PushObjectTask(h, fh, cb, ud, [=](FileObject& o) {
    if (!st) return NullArgument();
    uint64_t size = 0;
    if (Common::Error error = o.Size(&size); error.IsFailure()) return error;
    if (Common::Error error = handler->Stat(fh, st); error.IsFailure()) return error;
    st->size = size;
    return Common::Success();
  });
}
void OpWrite(void* h, uint64_t fh, const void* data, uint64_t size, uint64_t offset,
             uint64_t* count, lytfs_callback_t cb, void* ud) {
  PushObjectTask(h, fh, cb, ud, [=](FileObject& o) {
    return count && (data || size == 0) ? o.Write(data, size, offset, count) : NullArgument();
  });
}
void OpTruncate(void* h, uint64_t fh, uint64_t size, lytfs_callback_t cb, void* ud) {
  PushObjectTask(h, fh, cb, ud, [=](FileObject& o) { return o.Truncate(size); });
}
void OpLock(void* h, uint64_t fh, uint32_t mode, lytfs_callback_t cb, void* ud) {
  PushObjectTask(h, fh, cb, ud, [=](FileObject& o) { return o.Lock(mode); });
}
void OpSparse(void* h, uint64_t fh, const uint64_t* values, uint64_t count, lytfs_callback_t cb,
              void* ud) {
  PushObjectTask(h, fh, cb, ud, [=](FileObject& o) {
    return values || count == 0 ? o.Sparse(values, count) : NullArgument();
  });
}
void OpRename(void* h, const char* old_path, const char* new_path, lytfs_callback_t cb, void* ud) {
  PushHandlerTask(h, cb, ud, [=](MountHandler& m) { return m.Rename(old_path, new_path); });
}
void OpUnlink(void* h, const char* path, lytfs_callback_t cb, void* ud) {
  PushHandlerTask(h, cb, ud, [=](MountHandler& m) { return m.Unlink(path); });
}
void OpRmdir(void* h, const char* path, lytfs_callback_t cb, void* ud) {
  PushHandlerTask(h, cb, ud, [=](MountHandler& m) { return m.RemoveDir(path); });
}
void OpMkdir(void* h, const char* path, lytfs_callback_t cb, void* ud) {
  PushHandlerTask(h, cb, ud, [=](MountHandler& m) { return m.MakeDir(path); });
}
void OpStat(void* h, const char* path, lytfs_stat_t* st, lytfs_callback_t cb, void* ud) {
  PushHandlerTask(h, cb, ud,
                  [=](MountHandler& m) { return st ? m.Stat(path, st) : NullArgument(); });
}
void OpOpendir(void* h, const char* path, uint64_t* dh, lytfs_callback_t cb, void* ud) {
  PushCreatingTask(
      h, cb, ud, [=](MountHandler& m) { return dh ? m.GetDirIterator(path, dh) : NullArgument(); });
}
void OpReaddir(void* h, uint64_t dh, lytfs_readdir_status_t* status, lytfs_callback_t cb,
               void* ud) {
  PushObjectTask(h, dh, cb, ud, [=](FileObject& o) {
    return status && status->buffer ? o.ReadDir(status) : NullArgument();
  });
}
void OpClosedir(void* h, uint64_t dh, lytfs_callback_t cb, void* ud) {
  PushHandlerTask(h, cb, ud, [=](MountHandler& m) { return m.CloseDir(dh); });
}
void OpGetAllocInfo(void* h, uint64_t fh, lytfs_alloc_status_t* status, lytfs_callback_t cb,
                    void* ud) {
  PushObjectTask(h, fh, cb, ud, [=](FileObject& o) {
    return status && (status->entries || status->count == 0) ? o.GetAllocInfo(status)
                                                             : NullArgument();
  });
}
void OpClone(void* h, const char* source, const char* target, lytfs_callback_t cb, void* ud) {
  PushHandlerTask(h, cb, ud, [=](MountHandler& m) { return m.Clone(source, target); });
}
void OpRenameSafe(void* h, const char* old_path, const char* new_path, lytfs_callback_t cb,
                  void* ud) {
  PushHandlerTask(h, cb, ud, [=](MountHandler& m) { return m.RenameSafe(old_path, new_path); });
}
void OpSwap(void* h, uint64_t fh1, uint64_t fh2, lytfs_callback_t cb, void* ud) {
  PushHandlerTask(h, cb, ud, [=](MountHandler& m) { return m.Swap(fh1, fh2); });
}

constexpr lytfs_ops_t kOperations = {
    OpOpen,     OpClose,   OpRead,     OpAppend,       OpPad,    OpSync,       OpFstat, OpWrite,
    OpTruncate, OpLock,    OpSparse,   OpRename,       OpUnlink, OpRmdir,      OpMkdir, OpStat,
    OpOpendir,  OpReaddir, OpClosedir, OpGetAllocInfo, OpClone,  OpRenameSafe, OpSwap,
};

// Runs on the mount's detached pool thread.
void MountProcedure(const RootFactory& make_root, std::shared_ptr<TaskManager>& task_manager,
                    lytfs_mount_t* mount, lytfs_callback_t callback, void* user_data) {
  Common::Error result;
  std::unique_ptr<MountHandlerImpl> handler;
  try {
    std::unique_ptr<rio_dir> root;
    result = make_root(&root);
    if (!result.IsFailure()) {
      if (root) {
        handler = std::make_unique<MountHandlerImpl>(std::move(root), std::move(task_manager));
      } else {
        result = Common::Error::File(Common::kErrOpen, LYT_SITE);
      }
    }
  } catch (const Common::Error& error) {
    result = error.IsFailure() ? error : Common::Error::File(Common::kErrOpen, LYT_SITE);
  } catch (const std::bad_alloc&) {
    result = Common::Error(Common::kErrOutOfMemory, LYT_SITE);
  } catch (const std::exception& e) {
    // Whatever escapes the mount must still reach the host's callback, or
    // the host would wait for it forever.
    result = Common::Error::Description(Common::kErrOpen, e.what(), LYT_SITE);
  } catch (...) {
    result = Common::Error::File(Common::kErrOpen, LYT_SITE);
  }
  if (handler) {
    mount->handle = handler.release();
    mount->ops = &kOperations;
    mount->ops_size = sizeof kOperations;
  } else {
    // The mount failed: the manager stops here, before the host hears of it.
    task_manager.reset();
    LYT_TRACE("Mount failed: '%s'", Common::ErrorTraceText(result).c_str());
  }
  LytTask{nullptr, callback, user_data}.Complete(result);
}

// Runs on the unmount's detached pool thread.
void UnmountProcedure(MountHandler* handler, lytfs_callback_t callback, void* user_data) {
  Common::Error result;
  // Refused while a handle is open or an open or opendir is queued or
  // running; otherwise no handle can be made any more.
  if (!handler->BeginUnmount()) {
    result = Common::Error(Common::kHostObjectsOpen, LYT_SITE_AT("UnmountImpl", 39));
  } else {
    // Stops the task manager (queued tasks run, threads are joined), then
    // releases the tables and the root directory.
    delete handler;
  }
  LytTask{nullptr, callback, user_data}.Complete(result);
}

}  // namespace

const lytfs_ops_t& Operations() {
  return kOperations;
}

Common::Error CreateRootDirectory(const std::u16string& config_path,
                                  std::unique_ptr<rio_dir>* root) {
  try {
    Configuration config(config_path, "AzureSettings");
    const HomeSettings home = config.ReadHomeSettings();
    const AccountSettings account = config.ReadAccountSettings();
    const ClientSettings client = config.ReadClientSettings();
    const std::unique_ptr<SslSettings> ssl = config.ReadSslSettings();
    std::unique_ptr<rio_dir> lock_directory = config.OpenLockStorageDirectory();
    const bool emulated = config.ReadEmulatorFlag();
    const uint32_t api_version = config.ReadApiVersion();
    // The client and its factory live only for this step; the root directory
    // keeps what it needs through its environment.
    const std::shared_ptr<Azure::Client> storage =
        emulated
            ? Azure::CreateEmulatorClient(api_version, home, account, client, lock_directory.get())
            : Azure::CreateServiceClient(api_version, home, account, client, ssl.get(),
                                         lock_directory.get());
    *root = storage->CreateRootDirectory();
    return Common::Success();
  } catch (const Common::Error& error) {
    return error;
  }
}

void StartMount(RootFactory make_root, lytfs_mount_t* mount, lytfs_callback_t callback,
                void* user_data) {
  if (!mount) return ReportLater(nullptr, NullArgument(), callback, user_data);
  Common::Error error = TryStart([&] {
    // One slot shared by every copy of the task: the procedure moves the
    // manager out of it, so that a failed mount stops the manager on the mount
    // thread and not wherever the last copy of the task happens to go.
    auto task_manager = std::make_shared<std::shared_ptr<TaskManager>>(CreateTaskManager());
    RunDetached([make_root = std::move(make_root), task_manager, mount, callback, user_data] {
      std::shared_ptr<TaskManager> manager = std::move(*task_manager);
      MountProcedure(make_root, manager, mount, callback, user_data);
    });
  });
  if (error.IsFailure()) ReportLater(nullptr, error, callback, user_data);
}

void StartUnmount(const lytfs_mount_t* mount, lytfs_callback_t callback, void* user_data) {
  if (!mount || !mount->handle) return ReportLater(nullptr, NullArgument(), callback, user_data);
  auto* handler = static_cast<MountHandler*>(mount->handle);
  Common::Error error = TryStart([&] {
    RunDetached([handler, callback, user_data] { UnmountProcedure(handler, callback, user_data); });
  });
  if (error.IsFailure()) ReportLater(nullptr, error, callback, user_data);
}

}  // namespace Network::Storage::Backend
