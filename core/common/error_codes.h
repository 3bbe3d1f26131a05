// Error codes the library makes, and the catalog message keys of the file
// errors. Every part uses these names instead of bare numbers.
#pragma once

#include <cstdint>

namespace Common {

// General codes (threads, events, semaphores, fixed-buffer receivers).
inline constexpr uint32_t kErrThreadCreate = 0x7;
inline constexpr uint32_t kErrCondition = 0xc;
inline constexpr uint32_t kErrEventSet = 0xe;
inline constexpr uint32_t kErrEventReset = 0xf;
inline constexpr uint32_t kErrEventWait = 0x11;
inline constexpr uint32_t kErrMutexLock = 0x13;
inline constexpr uint32_t kErrSemaphoreCreate = 0x14;
inline constexpr uint32_t kErrSemaphoreSignal = 0x15;
inline constexpr uint32_t kErrSemaphoreWait = 0x16;
inline constexpr uint32_t kErrPosixCause = 0xfff1;
inline constexpr uint32_t kErrOutOfMemory = 0xfff2;

// File errors (always made with the catalog message of their code).
inline constexpr uint32_t kErrRead = 0x40001;
inline constexpr uint32_t kErrEndOfFile = 0x40002;
inline constexpr uint32_t kErrWrite = 0x40003;
inline constexpr uint32_t kErrDiskFull = 0x40004;
inline constexpr uint32_t kErrNoMemory = 0x40006;
inline constexpr uint32_t kErrOpen = 0x40007;
inline constexpr uint32_t kErrDelete = 0x40008;
inline constexpr uint32_t kErrRename = 0x40009;
inline constexpr uint32_t kErrCreate = 0x4000a;
inline constexpr uint32_t kErrDriveNotReady = 0x4000b;
inline constexpr uint32_t kErrReadOnly = 0x4000c;
inline constexpr uint32_t kErrCorrupted = 0x4000d;
inline constexpr uint32_t kErrNotSupported = 0x4000e;
inline constexpr uint32_t kErrCanceled = 0x4000f;
inline constexpr uint32_t kErrNotFound = 0x40011;
inline constexpr uint32_t kErrExists = 0x40013;
inline constexpr uint32_t kErrAccessDenied = 0x40014;
inline constexpr uint32_t kErrLockFailed = 0x40017;
inline constexpr uint32_t kErrRecovering = 0x4001a;
inline constexpr uint32_t kErrInvalidUsage = 0x4001f;
inline constexpr uint32_t kErrUnsupportedType = 0x40021;
inline constexpr uint32_t kErrSecurity = 0x40023;
inline constexpr uint32_t kErrInvalidHandle = 0x40025;
inline constexpr uint32_t kErrChanged = 0x40026;
inline constexpr uint32_t kErrCannotResolve = 0x40029;
inline constexpr uint32_t kErrCopy = 0x4002e;

// Storage protocol failures with catalog messages.
inline constexpr uint32_t kErrBadXmlResponse = 0x02820001;
inline constexpr uint32_t kErrMissingTag = 0x02820002;
inline constexpr uint32_t kErrMissingMetadata = 0x02820003;

// Configuration.
inline constexpr uint32_t kErrConfiguration = 0x003b0001;

// Families.
inline constexpr uint32_t kCurlErrorBase = 0x02260000;   // + libcurl result
inline constexpr uint32_t kHttpStatusBase = 0x02800000;  // + HTTP status

// Host status codes returned to the host as they are; lytfs.h gives the host
// the same codes as LYTFS_ERR_* (there LYTFS_ERR_BUSY is kHostObjectBusy).
inline constexpr uint32_t kHostNotFound = 0x02850002;
inline constexpr uint32_t kHostObjectBusy = 0x02850003;     // tasks of the object queued or running
inline constexpr uint32_t kHostObjectsOpen = 0x02850004;    // unmount refused: handles still open
inline constexpr uint32_t kHostTaskLimit = 0x02850006;      // the object's queue is full
inline constexpr uint32_t kHostAccessMode = 0x02850007;     // the open mode refuses the request
inline constexpr uint32_t kHostFileOpen = 0x02850008;       // a file to be renamed is open
inline constexpr uint32_t kHostReaddirBuffer = 0x02850009;  // readdir buffer too small
inline constexpr uint32_t kHostReaddirEnd = 0x0285000a;     // readdir after the end of the listing
inline constexpr uint32_t kHostExists = 0x02850011;
inline constexpr uint32_t kHostNotSupported = 0x02850012;

// Catalog message keys (byte offset of the string's table entry).
namespace MessageKeys {
inline constexpr uint32_t kProductName = 8;
inline constexpr uint32_t kFailedToParseXml = 212;
inline constexpr uint32_t kAccessDenied = 216;
inline constexpr uint32_t kExists = 220;
inline constexpr uint32_t kBackup = 228;
inline constexpr uint32_t kCanceled = 240;
inline constexpr uint32_t kChanged = 244;
inline constexpr uint32_t kCopy = 248;
inline constexpr uint32_t kCorrupted = 252;
inline constexpr uint32_t kCreate = 256;
inline constexpr uint32_t kDiskFull = 268;
inline constexpr uint32_t kEndOfFile = 280;
inline constexpr uint32_t kInvalidHandle = 296;
inline constexpr uint32_t kInvalidUsage = 304;
inline constexpr uint32_t kLockFailed = 308;
inline constexpr uint32_t kCannotResolve = 312;
inline constexpr uint32_t kNotFound = 324;
inline constexpr uint32_t kDriveNotReady = 332;
inline constexpr uint32_t kOpen = 340;
inline constexpr uint32_t kNoMemory = 344;
inline constexpr uint32_t kReadOnly = 352;
inline constexpr uint32_t kRead = 356;
inline constexpr uint32_t kDelete = 360;
inline constexpr uint32_t kRename = 364;
inline constexpr uint32_t kRecovering = 368;
inline constexpr uint32_t kSecurity = 372;
inline constexpr uint32_t kSeek = 376;
inline constexpr uint32_t kNotSupported = 388;
inline constexpr uint32_t kUnsupportedType = 392;
inline constexpr uint32_t kWrite = 408;
inline constexpr uint32_t kBadXmlResponse = 412;
inline constexpr uint32_t kMandatoryParameter = 416;
inline constexpr uint32_t kMissingMetadata = 420;
inline constexpr uint32_t kMissingTag = 424;
inline constexpr uint32_t kBadLockState = 428;
inline constexpr uint32_t kUnexpectedResponse = 432;
}  // namespace MessageKeys

// The catalog key of a file or storage error code; 0 when the code has none.
uint32_t MessageKeyOfCode(uint32_t code) noexcept;

}  // namespace Common
