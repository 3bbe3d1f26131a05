// Common::Error: the one error type of the library.
//
// An Error is a cheap handle to a chain of immutable, atomically
// reference-counted entries. The top entry says what failed and where; each
// entry may point to the entry that caused it. An empty handle, or a top entry
// whose code is 0, means success.
//
// Thread safety: entries are immutable once shared, so one error value may be
// copied, released and read on several threads at once. A single handle is
// not safe for concurrent modification from two threads.
#pragma once

#include <cstdint>
#include <string>

#include "core/common/site.h"

namespace Common {

struct ErrorEntry;

class Error {
 public:
  // The success value.
  Error() noexcept = default;
  // A plain entry. Code 0 yields the success value.
  Error(uint32_t code, ErrorSite site);

  Error(const Error& other) noexcept;
  Error(Error&& other) noexcept : top_(other.top_) { other.top_ = nullptr; }
  Error& operator=(const Error& other) noexcept;
  Error& operator=(Error&& other) noexcept;
  ~Error();

  // --- Construction by kind. A code of 0 always yields the success value.
  // Texts are referenced when they lie inside the loaded message catalog and
  // copied otherwise; a null text reads back as empty.
  static Error Plain(uint32_t code, ErrorSite site) { return Error(code, site); }
  // A catalog message (UTF-16); null when no catalog is loaded.
  static Error Message(uint32_t code, const char16_t* message, ErrorSite site);
  // A catalog message looked up by key.
  static Error MessageKey(uint32_t code, uint32_t key, ErrorSite site);
  // A file error (0x0004xxxx, 0x0282xxxx) with the catalog message of its code.
  static Error File(uint32_t code, ErrorSite site);
  // A narrow description, e.g. a library's error text.
  static Error Description(uint32_t code, const char* description, ErrorSite site);
  // A message plus the narrow parameter "content".
  static Error Content(uint32_t code, const char16_t* message, const char* content,
                       ErrorSite site);
  // No message; narrow parameter "FileName".
  static Error FileName(uint32_t code, const char* file_name, ErrorSite site);
  // No message; number parameter "TaskLimit".
  static Error TaskLimit(uint32_t code, uint64_t limit, ErrorSite site);
  // A message plus the narrow parameter "path".
  static Error Path(uint32_t code, const char16_t* message, const char* path, ErrorSite site);
  // A message plus the narrow parameters "path1" and "path2".
  static Error Paths(uint32_t code, const char16_t* message, const char* path1,
                     const char* path2, ErrorSite site);
  // A message plus the UTF-16 parameters "path" and "name".
  static Error PathName(uint32_t code, const char16_t* message, const char16_t* path,
                        const char16_t* name, ErrorSite site);
  // A message plus the number parameters "line" and "column".
  static Error LineColumn(uint32_t code, const char16_t* message, uint64_t line,
                          uint64_t column, ErrorSite site);
  // Reads errno first, then makes a plain error and adds errno as its POSIX cause.
  static Error WithPosixError(uint32_t code, ErrorSite site);

  // --- Queries.
  uint32_t Code() const noexcept;
  bool IsFailure() const noexcept { return Code() != 0; }
  // Kind operations 2 to 6 of the top entry.
  std::u16string GetMessageText() const;
  uint64_t GetNumberParam(const char* name) const;
  const char* GetTextParam(const char* name) const;
  const char16_t* GetWideTextParam(const char* name) const;
  std::string GetParamNames() const;
  // The top entry's site (an empty site for the success value).
  ErrorSite Site() const noexcept;
  // A handle to the cause of the top entry (success when there is none).
  Error Cause() const noexcept;

  // --- Changes.
  // Makes the chain of `cause` the cause of this error's top entry; an
  // existing cause is replaced. A shared top entry is copied first.
  Error& AddCause(const Error& cause);
  // AddCause with a POSIX entry (code 0xfff1) for the error number.
  Error& AddPosixError(int error_number);
  // Throws a copy of this error.
  [[noreturn]] void Throw() const;

  // For tests: the reference count of the top entry (0 for success).
  int64_t TopRefCountForTest() const noexcept;
  bool SharesTopWith(const Error& other) const noexcept { return top_ == other.top_; }

 private:
  explicit Error(ErrorEntry* adopted) noexcept : top_(adopted) {}
  ErrorEntry* top_ = nullptr;

  friend struct ErrorFactory;
};

// The process-wide success value.
const Error& Success() noexcept;

// Returns the error held in `holder` and resets the holder to success.
Error TakeError(Error& holder) noexcept;

// The 32-bit status the host receives for an error.
uint32_t ToHostStatus(const Error& error) noexcept;

// For tests: makes every later entry allocation fail (the out-of-memory path).
void SetErrorAllocationFailureForTest(bool fail) noexcept;

// The identifier every entry answers for the narrow parameter "$module".
inline constexpr const char* kModuleName = "lyt_backend_azure_lxa64_1";

}  // namespace Common
