// The common base of every directory, file and iterator object: the last
// error and the IOCTL entry point.
//
// The last-error convention: an operation that fails stores a Common::Error
// here and returns a null pointer, zero, false or its documented failure
// value. Callers test the last error after each call and take it (copy it out
// and leave success behind) when they want it. File and iterator operations
// are sticky: while a failure is pending they do nothing.
#pragma once

#include "core/common/error.h"

struct ioctl_request;

class file_object {
 public:
  file_object() = default;
  file_object(const file_object&) = delete;
  file_object& operator=(const file_object&) = delete;
  virtual ~file_object();

  // Handles a request record (see core/include/file/ioctl.h). The default
  // stores the not-supported error unless a failure is already pending.
  virtual void IOCTL(ioctl_request* request);

  // The last error: empty or code 0 means success.
  Common::Error& LastError() noexcept { return last_error_; }
  const Common::Error& LastError() const noexcept { return last_error_; }
  bool Failed() const noexcept { return last_error_.IsFailure(); }
  // Copies the last error out and resets it to success.
  Common::Error TakeLastError() noexcept { return Common::TakeError(last_error_); }
  void SetLastError(const Common::Error& error) noexcept { last_error_ = error; }
  void ClearLastError() noexcept { last_error_ = Common::Error(); }
  // Stores `error` only when no failure is pending (the sticky file rule).
  void SetLastErrorIfClear(const Common::Error& error) noexcept {
    if (!Failed()) last_error_ = error;
  }

 protected:
  // The not-supported error (0x4000e) of a default body, made at `site`.
  static Common::Error NotSupportedAt(const Common::ErrorSite& site);

 private:
  Common::Error last_error_;
};
