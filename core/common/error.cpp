/*
 * Builds error values as reference-counted chains of entries, each one malloc block holding a
 * header, the payload slots and inline copies of any text not found in the message catalog.
 * ErrorFactory::Make sizes and fills a block from a KindOps table that describes its slots. Error
 * keeps the newest entry in top_ and reads code, message and parameters through that table's
 * function pointers. Copies share entries by count, and ReleaseChain frees an entry and walks on
 * to its cause once a count reaches 0. A failed allocation yields the shared out-of-memory entry
 * instead.
 */
#include "core/common/error.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <new>

#include "core/common/error_codes.h"
#include "core/common/message.h"

LYT_SOURCE_FILE("core/common/error");

namespace Common {

// What one payload slot of an entry holds.
enum class Slot : uint8_t { kNone, kMessage, kNarrow, kWide, kNumber };

struct KindOps;

// One link of an error chain. The header is followed by up to three payload
// slots and then by any text copied inline. Never modified once shared.
struct ErrorEntry {
  // Hold count. Make stores 1 only after the block is filled, and AddCause reads it to decide
  // whether the entry may be changed in place.
  std::atomic<int64_t> refs;
  uint32_t code;
  // Older link of the chain. This entry holds one count on it, given back by ReleaseChain when
  // this entry is destroyed.
  ErrorEntry* cause;
  const KindOps* ops;
  ErrorSite site;
  // Bytes of the whole block: header, slots and inline text. OpCopy copies exactly this much, and
  // ResolveText reads a stored value below it as an offset into the block.
  uint32_t size;
  // Make reserves slot_count slots, at least one, so indexes past 0 lie inside the same block.
  uintptr_t slots[1];  // really ops->slot_count slots
};

// The kind's table of operations, in the order every entry relies on,
// followed by the description the generic operations read.
struct KindOps {
  // Every kind fills these seven with the same generic functions (LYT_KIND_OPS), and the Error
  // accessors call through them.
  void (*destroy)(ErrorEntry*);
  ErrorEntry* (*copy)(const ErrorEntry*);
  void (*message_text)(const ErrorEntry*, std::u16string&);
  uint64_t (*number_param)(const ErrorEntry*, const char*);
  const char* (*narrow_param)(const ErrorEntry*, const char*);
  const char16_t* (*wide_param)(const ErrorEntry*, const char*);
  const char* (*param_names)(const ErrorEntry*);
  // Description of the payload.
  int slot_count;
  // Kind of each of the first slot_count slots; a message slot, when present, is slot 0.
  Slot slot_kind[3];
  const char* slot_name[3];  // parameter names of the non-message slots
  const char* names;         // the comma-separated parameter list
  // When set, OpMessageText ignores the slot kinds and reads slot 0 as an errno value.
  bool posix;                // message is strerror(number)
};

namespace {

// Set by SetErrorAllocationFailureForTest so AllocateEntry returns null and the out-of-memory
// paths run.
std::atomic<bool> g_fail_allocations{false};

// Bytes before the first slot; Make adds the slots and the aligned text copies to this.
constexpr size_t kHeaderSize = offsetof(ErrorEntry, slots);

void* AllocateEntry(size_t size) {
  if (g_fail_allocations.load(std::memory_order_relaxed)) return nullptr;
  return std::malloc(size);
}

// A stored text reference: 0 is null, a value below the entry's size is the
// offset of an inline copy, anything else the address of text that outlives
// the entry.
template <typename Char>
const Char* ResolveText(const ErrorEntry* e, uintptr_t ref) {
  if (ref == 0) return nullptr;
  // Example: an entry of size 96 whose text was copied at offset 64 stores 64, which is below 96
  // and so resolves into the block itself.
  if (ref < e->size) return reinterpret_cast<const Char*>(reinterpret_cast<const char*>(e) + ref);
  return reinterpret_cast<const Char*>(ref);
}

// Ends the atomic's lifetime begun by placement new, then frees the block. The cause is left
// alone; ReleaseChain moves on to it.
void OpDestroy(ErrorEntry* e) {
  e->refs.~atomic();
  std::free(e);
}

// The whole block is copied, so inline text offsets stay valid in the copy. The copy starts with
// one hold and no cause, which the caller sets.
ErrorEntry* OpCopy(const ErrorEntry* e) {
  void* mem = AllocateEntry(e->size);
  if (!mem) return nullptr;
  std::memcpy(mem, static_cast<const void*>(e), e->size);
  auto* copy = static_cast<ErrorEntry*>(mem);
  // memcpy copied the counter's bytes too, so a fresh atomic is built over them.
  new (&copy->refs) std::atomic<int64_t>(1);
  copy->cause = nullptr;
  return copy;
}

// Appends the C library's text in the encoding of the current locale, as a
// wide "%s" conversion does; a text that does not convert is widened byte by
// byte.
void AppendMultibyte(const char* text, std::u16string& out) {
  std::mbstate_t state{};
  const char* source = text;
  wchar_t wide[256];
  // At most 255 wide characters are converted, so a longer text is cut short there.
  const size_t count = std::mbsrtowcs(wide, &source, 255, &state);
  // (size_t)-1 marks a sequence invalid in the locale; the whole text is then widened byte by byte
  // instead.
  if (count == static_cast<size_t>(-1)) {
    for (const char* p = text; *p; ++p) out.push_back(static_cast<unsigned char>(*p));
    return;
  }
  for (size_t i = 0; i < count; ++i) {
    const auto c = static_cast<uint32_t>(wide[i]);
    if (c > 0xFFFF) {  // outside the basic plane: a surrogate pair
      // Example: U+1F600 less 0x10000 is 0xF600; 0xF600 >> 10 is 0x3D, giving 0xD83D, and 0xF600 &
      // 0x3FF is 0x200, giving 0xDE00.
      out.push_back(static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(c));
    }
  }
}

// Reads the top entry only, not its causes. Any kind other than POSIX, message-first or unnamed
// description leaves out empty.
void OpMessageText(const ErrorEntry* e, std::u16string& out) {
  out.clear();
  const KindOps* k = e->ops;
  if (k->posix) {
    char buf[256];
    // This strerror_r returns a pointer that may be buf or a fixed text, so the result is used
    // rather than buf.
    const char* text = strerror_r(static_cast<int>(e->slots[0]), buf, sizeof buf);
    AppendMultibyte(text, out);
    return;
  }
  if (k->slot_count == 0) return;
  if (k->slot_kind[0] == Slot::kMessage) {
    // A null message leaves the text empty.
    if (const char16_t* m = ResolveText<char16_t>(e, e->slots[0])) out = m;
  } else if (k->slot_kind[0] == Slot::kNarrow && k->slot_name[0] == nullptr) {
    // A description: each byte widened to one UTF-16 unit.
    if (const char* d = ResolveText<char>(e, e->slots[0]))
      for (const char* p = d; *p; ++p) out.push_back(static_cast<unsigned char>(*p));
  }
}

// Returns the index of the first slot of that kind whose name matches, or -1. Unnamed slots
// (message, description) are never matched.
int FindSlot(const ErrorEntry* e, const char* name, Slot kind) {
  const KindOps* k = e->ops;
  for (int i = 0; i < k->slot_count; ++i)
    if (k->slot_kind[i] == kind && k->slot_name[i] && std::strcmp(k->slot_name[i], name) == 0)
      return i;
  return -1;
}

uint64_t OpNumberParam(const ErrorEntry* e, const char* name) {
  int i = FindSlot(e, name, Slot::kNumber);
  // An unknown name reads as 0, the same as a stored zero.
  return i < 0 ? 0 : static_cast<uint64_t>(e->slots[i]);
}

// A parameter of the kind whose text was null reads back as empty; only a
// name the kind does not have gives null.
const char* OpNarrowParam(const ErrorEntry* e, const char* name) {
  // Every kind answers $module from kModuleName, without a slot.
  if (std::strcmp(name, "$module") == 0) return kModuleName;
  int i = FindSlot(e, name, Slot::kNarrow);
  if (i < 0) return nullptr;
  const char* text = ResolveText<char>(e, e->slots[i]);
  return text ? text : "";
}

// Same rule as OpNarrowParam for UTF-16 slots, except that $module gives null here.
const char16_t* OpWideParam(const ErrorEntry* e, const char* name) {
  int i = FindSlot(e, name, Slot::kWide);
  if (i < 0) return nullptr;
  const char16_t* text = ResolveText<char16_t>(e, e->slots[i]);
  return text ? text : u"";
}

const char* OpParamNames(const ErrorEntry* e) {
  return e->ops->names;
}

#define LYT_KIND_OPS \
  &OpDestroy, &OpCopy, &OpMessageText, &OpNumberParam, &OpNarrowParam, &OpWideParam, &OpParamNames

// No slots, yet Make still reserves one so slots[0] exists and is zeroed.
constexpr KindOps kPlain{LYT_KIND_OPS, 0, {}, {}, "$module", false};
constexpr KindOps kMessageKind{LYT_KIND_OPS, 1, {Slot::kMessage}, {}, "$module", false};
// Its unnamed narrow slot is shown as the message text, not offered as a parameter.
constexpr KindOps kDescription{LYT_KIND_OPS, 1, {Slot::kNarrow}, {nullptr}, "$module", false};
// The number is an errno value; posix makes its strerror text the message.
constexpr KindOps kPosix{LYT_KIND_OPS, 1, {Slot::kNumber}, {"code"}, "code,$module", true};
constexpr KindOps kFileName{LYT_KIND_OPS,       1,    {Slot::kNarrow}, {"FileName"},
                            "FileName,$module", false};
constexpr KindOps kTaskLimit{LYT_KIND_OPS,        1,    {Slot::kNumber}, {"TaskLimit"},
                             "TaskLimit,$module", false};
constexpr KindOps kContent{
    LYT_KIND_OPS,      2,    {Slot::kMessage, Slot::kNarrow}, {nullptr, "content"},
    "content,$module", false};
constexpr KindOps kPath{LYT_KIND_OPS,   2,    {Slot::kMessage, Slot::kNarrow}, {nullptr, "path"},
                        "path,$module", false};
constexpr KindOps kPaths{LYT_KIND_OPS,
                         3,
                         {Slot::kMessage, Slot::kNarrow, Slot::kNarrow},
                         {nullptr, "path1", "path2"},
                         "path1,path2,$module",
                         false};
constexpr KindOps kPathName{LYT_KIND_OPS,
                            3,
                            {Slot::kMessage, Slot::kWide, Slot::kWide},
                            {nullptr, "path", "name"},
                            "path,name,$module",
                            false};
constexpr KindOps kLineColumn{LYT_KIND_OPS,
                              3,
                              {Slot::kMessage, Slot::kNumber, Slot::kNumber},
                              {nullptr, "line", "column"},
                              "line,column,$module",
                              false};

// The shared out-of-memory entry: its count starts at 1, so it is never freed.
ErrorEntry g_out_of_memory{{1},         kErrOutOfMemory,    nullptr, &kPlain,
                           ErrorSite{}, sizeof(ErrorEntry), {0}};

// Success() hands out this empty error, whose top_ is null.
const Error g_success;

// One payload argument while an entry is being made.
struct Arg {
  const void* text = nullptr;  // narrow or UTF-16 text, or null
  uint64_t number = 0;
};

// Size of an inline copy including the terminator, or 0 for null, numbers and catalog text, which
// is stored by address. Example: narrow "abc" needs 4 bytes and UTF-16 u"ab" needs 6.
size_t TextBytes(Slot kind, const void* text) {
  if (!text || IsInMessageCatalog(text)) return 0;
  if (kind == Slot::kNarrow) return std::strlen(static_cast<const char*>(text)) + 1;
  if (kind == Slot::kMessage || kind == Slot::kWide) {
    const auto* p = static_cast<const char16_t*>(text);
    size_t n = 0;
    while (p[n]) ++n;
    return (n + 1) * sizeof(char16_t);
  }
  return 0;
}

// Releases one hold on `e` and on every entry whose count thereby reaches 0.
void ReleaseChain(ErrorEntry* e) noexcept {
  while (e) {
    // Another holder still keeps this entry and so its whole cause chain; nothing further is
    // released.
    if (e->refs.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    // The cause is read before destroy frees the block. The next pass gives back this entry's hold
    // on it.
    ErrorEntry* next = e->cause;
    e->ops->destroy(e);
    e = next;
  }
}

void Retain(ErrorEntry* e) noexcept {
  if (e) e->refs.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace

struct ErrorFactory {
  // A code of 0 gives the empty, successful error and allocates nothing. Each text copy is rounded
  // up to 8 bytes: narrow "ab" (3 bytes) takes (3 + 7) & ~7 = 8.
  static Error Make(uint32_t code, const KindOps& kind, const Arg* args, ErrorSite site) {
    if (code == 0) return Error();
    size_t size = kHeaderSize + sizeof(uintptr_t) * (kind.slot_count ? kind.slot_count : 1);
    size_t text_start = size;
    for (int i = 0; i < kind.slot_count; ++i) {
      size_t bytes = TextBytes(kind.slot_kind[i], args[i].text);
      size += (bytes + 7) & ~size_t{7};
    }
    void* mem = AllocateEntry(size);
    // The shared entry gets one more hold per handle. Because its count starts at 1, balanced
    // releases never bring it to 0.
    if (!mem) {
      Retain(&g_out_of_memory);
      return Error(&g_out_of_memory);
    }
    auto* e = static_cast<ErrorEntry*>(mem);
    // The count is 0 while the block is filled; nobody else can see the entry until 1 is stored at
    // the end.
    new (&e->refs) std::atomic<int64_t>(0);
    e->code = code;
    e->cause = nullptr;
    e->ops = &kind;
    e->site = site;
    e->size = static_cast<uint32_t>(size);
    e->slots[0] = 0;
    size_t offset = text_start;
    for (int i = 0; i < kind.slot_count; ++i) {
      Slot s = kind.slot_kind[i];
      if (s == Slot::kNumber) {
        e->slots[i] = static_cast<uintptr_t>(args[i].number);
        continue;
      }
      if (!args[i].text) {
        e->slots[i] = 0;
        continue;
      }
      // Same rule as the sizing pass, so the copies exactly fill the space counted there.
      size_t bytes = TextBytes(s, args[i].text);
      if (bytes == 0) {  // inside the catalog: referenced
        e->slots[i] = reinterpret_cast<uintptr_t>(args[i].text);
        continue;
      }
      std::memcpy(reinterpret_cast<char*>(e) + offset, args[i].text, bytes);
      // A value below size, which ResolveText reads back as inline text.
      e->slots[i] = offset;
      offset += (bytes + 7) & ~size_t{7};
    }
    e->refs.store(1, std::memory_order_relaxed);
    return Error(e);
  }
};

Error::Error(uint32_t code, ErrorSite site)
    : Error(ErrorFactory::Make(code, kPlain, nullptr, site)) {}

Error::Error(const Error& other) noexcept : top_(other.top_) {
  Retain(top_);
}

Error& Error::operator=(const Error& other) noexcept {
  // Retaining before releasing keeps the chain alive when both handles reach the same entries.
  if (top_ != other.top_) {
    Retain(other.top_);
    ReleaseChain(top_);
    top_ = other.top_;
  }
  return *this;
}

// Takes the chain without touching any count and leaves the source empty.
Error& Error::operator=(Error&& other) noexcept {
  if (this != &other) {
    ReleaseChain(top_);
    top_ = other.top_;
    other.top_ = nullptr;
  }
  return *this;
}

Error::~Error() {
  ReleaseChain(top_);
}

Error Error::Message(uint32_t code, const char16_t* message, ErrorSite site) {
  Arg a[1];
  a[0].text = message;
  return ErrorFactory::Make(code, kMessageKind, a, site);
}

Error Error::MessageKey(uint32_t code, uint32_t key, ErrorSite site) {
  if (code == 0) return Error();
  return Message(code, GetMessage(key), site);
}

// Uses the catalog message mapped from the code. An unmapped code (key 0) stores a null message,
// which reads as empty text.
Error Error::File(uint32_t code, ErrorSite site) {
  if (code == 0) return Error();
  uint32_t key = MessageKeyOfCode(code);
  return Message(code, key ? GetMessage(key) : nullptr, site);
}

Error Error::Description(uint32_t code, const char* description, ErrorSite site) {
  Arg a[1];
  a[0].text = description;
  return ErrorFactory::Make(code, kDescription, a, site);
}

Error Error::Content(uint32_t code, const char16_t* message, const char* content, ErrorSite site) {
  Arg a[2];
  a[0].text = message;
  a[1].text = content;
  return ErrorFactory::Make(code, kContent, a, site);
}

Error Error::FileName(uint32_t code, const char* file_name, ErrorSite site) {
  Arg a[1];
  a[0].text = file_name;
  return ErrorFactory::Make(code, kFileName, a, site);
}

Error Error::TaskLimit(uint32_t code, uint64_t limit, ErrorSite site) {
  Arg a[1];
  a[0].number = limit;
  return ErrorFactory::Make(code, kTaskLimit, a, site);
}

Error Error::Path(uint32_t code, const char16_t* message, const char* path, ErrorSite site) {
  Arg a[2];
  a[0].text = message;
  a[1].text = path;
  return ErrorFactory::Make(code, kPath, a, site);
}

Error Error::Paths(uint32_t code, const char16_t* message, const char* path1, const char* path2,
                   ErrorSite site) {
  Arg a[3];
  a[0].text = message;
  a[1].text = path1;
  a[2].text = path2;
  return ErrorFactory::Make(code, kPaths, a, site);
}

Error Error::PathName(uint32_t code, const char16_t* message, const char16_t* path,
                      const char16_t* name, ErrorSite site) {
  Arg a[3];
  a[0].text = message;
  a[1].text = path;
  a[2].text = name;
  return ErrorFactory::Make(code, kPathName, a, site);
}

Error Error::LineColumn(uint32_t code, const char16_t* message, uint64_t line, uint64_t column,
                        ErrorSite site) {
  Arg a[3];
  a[0].text = message;
  a[1].number = line;
  a[2].number = column;
  return ErrorFactory::Make(code, kLineColumn, a, site);
}

Error Error::WithPosixError(uint32_t code, ErrorSite site) {
  // errno is saved first, because building the entry calls malloc, which may change it.
  const int saved = errno;
  Error e(code, site);
  e.AddPosixError(saved);
  return e;
}

uint32_t Error::Code() const noexcept {
  return top_ ? top_->code : 0;
}

std::u16string Error::GetMessageText() const {
  std::u16string out;
  if (top_) top_->ops->message_text(top_, out);
  return out;
}

uint64_t Error::GetNumberParam(const char* name) const {
  return top_ ? top_->ops->number_param(top_, name) : 0;
}

const char* Error::GetTextParam(const char* name) const {
  return top_ ? top_->ops->narrow_param(top_, name) : nullptr;
}

const char16_t* Error::GetWideTextParam(const char* name) const {
  return top_ ? top_->ops->wide_param(top_, name) : nullptr;
}

std::string Error::GetParamNames() const {
  return top_ ? top_->ops->param_names(top_) : "";
}

ErrorSite Error::Site() const noexcept {
  return top_ ? top_->site : ErrorSite{};
}

Error Error::Cause() const noexcept {
  // The returned handle takes its own hold on the cause.
  if (!top_ || !top_->cause) return Error();
  Retain(top_->cause);
  return Error(top_->cause);
}

// Replaces the top entry's cause, dropping any previous one, rather than appending at the chain's
// far end.
Error& Error::AddCause(const Error& cause) {
  ErrorEntry* added = cause.top_;
  if (!added) return *this;
  Retain(added);
  if (!top_) {
    top_ = added;
    return *this;
  }
  // Only this handle holds the top entry, so it is changed in place after its old cause is
  // released.
  if (top_->refs.load(std::memory_order_acquire) == 1) {
    ReleaseChain(top_->cause);
    top_->cause = added;
    return *this;
  }
  // The entry is shared, so a copy gets the new cause and this handle moves to it; other holders
  // keep the unchanged entry.
  ErrorEntry* copy = top_->ops->copy(top_);
  if (!copy) {
    // The hold taken on the cause is given back, and the error stays as it was.
    ReleaseChain(added);
    return *this;
  }
  copy->cause = added;
  ReleaseChain(top_);
  top_ = copy;
  return *this;
}

Error& Error::AddPosixError(int error_number) {
  Arg a[1];
  // Going through uint32_t stores a negative number as its 32-bit pattern: -1 becomes 0xFFFFFFFF,
  // and OpMessageText's cast to int gives -1 again.
  a[0].number = static_cast<uint64_t>(static_cast<uint32_t>(error_number));
  return AddCause(ErrorFactory::Make(kErrPosixCause, kPosix, a, LYT_SITE_AT("AddPosixError", 315)));
}

void Error::Throw() const {
  // The thrown copy shares this chain.
  throw Error(*this);
}

int64_t Error::TopRefCountForTest() const noexcept {
  return top_ ? top_->refs.load(std::memory_order_acquire) : 0;
}

void SetErrorAllocationFailureForTest(bool fail) noexcept {
  g_fail_allocations.store(fail, std::memory_order_relaxed);
}

const Error& Success() noexcept {
  return g_success;
}

Error TakeError(Error& holder) noexcept {
  Error taken = std::move(holder);
  holder = Error();
  return taken;
}

uint32_t ToHostStatus(const Error& error) noexcept {
  // Three codes map to host status values; any other code, 0 included, passes through unchanged.
  switch (uint32_t code = error.Code()) {
    case kErrNotFound:
      return kHostNotFound;
    case kErrExists:
      return kHostExists;
    case kErrNotSupported:
      return kHostNotSupported;
    default:
      return code;
  }
}

uint32_t MessageKeyOfCode(uint32_t code) noexcept {
  struct Row {
    uint32_t code, key;
  };
  static constexpr Row kTable[] = {
      {kErrRead, MessageKeys::kRead},
      {kErrEndOfFile, MessageKeys::kEndOfFile},
      {kErrWrite, MessageKeys::kWrite},
      {kErrDiskFull, MessageKeys::kDiskFull},
      {kErrNoMemory, MessageKeys::kNoMemory},
      {kErrOpen, MessageKeys::kOpen},
      {kErrDelete, MessageKeys::kDelete},
      {kErrRename, MessageKeys::kRename},
      {kErrCreate, MessageKeys::kCreate},
      {kErrDriveNotReady, MessageKeys::kDriveNotReady},
      {kErrReadOnly, MessageKeys::kReadOnly},
      {kErrCorrupted, MessageKeys::kCorrupted},
      {kErrNotSupported, MessageKeys::kNotSupported},
      {kErrCanceled, MessageKeys::kCanceled},
      {kErrNotFound, MessageKeys::kNotFound},
      {kErrExists, MessageKeys::kExists},
      {kErrAccessDenied, MessageKeys::kAccessDenied},
      {kErrLockFailed, MessageKeys::kLockFailed},
      {kErrRecovering, MessageKeys::kRecovering},
      {kErrInvalidUsage, MessageKeys::kInvalidUsage},
      {kErrUnsupportedType, MessageKeys::kUnsupportedType},
      {kErrSecurity, MessageKeys::kSecurity},
      {kErrInvalidHandle, MessageKeys::kInvalidHandle},
      {kErrChanged, MessageKeys::kChanged},
      {kErrCannotResolve, MessageKeys::kCannotResolve},
      {kErrCopy, MessageKeys::kCopy},
      {kErrBadXmlResponse, MessageKeys::kBadXmlResponse},
      {kErrMissingTag, MessageKeys::kMissingTag},
      {kErrMissingMetadata, MessageKeys::kMissingMetadata},
  };
  // A linear search; 0 means the code has no catalog message, and File then stores none.
  for (const Row& r : kTable)
    if (r.code == code) return r.key;
  return 0;
}

}  // namespace Common
