/*
 * Turns the bytes of an xml_input into XML tokens, one per call to Next. Input is pulled into
 * buffer_ on demand through At and Fill, and state_ picks which scanner reads the next token.
 * Scanners leave the token's name in name_ or its text in text_. Whitespace outside preserve mode
 * is collapsed through space_, and MarkTokenStart keeps line and column current as bytes are
 * consumed. When the input starts with "BXML", the binary reader then takes its bytes through
 * ReadRaw.
 */
#include "core/common/xml/xml_tokenizer.h"

#include <unicode/utf16.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cstring>

namespace {

// Returned by the state scanners when no token was produced (a state change,
// skipped bytes); the scan then starts again at the current position.
constexpr auto kAgain = static_cast<xml_tokenizer::token_kind>(-1);

// While the tokenizer is still deciding between text and binary input it reads
// in small steps, so that a binary document's bytes stay in the input.
constexpr size_t kStartReadSize = 4;
constexpr size_t kReadSize = 32768;

bool IsSpace(int c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

bool IsNameStart(int c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c == ':';
}

bool IsNameChar(int c) {
  return IsNameStart(c) || (c >= '0' && c <= '9') || c == '-' || c == '.';
}

// Returns -1 for any other value, including the -1 that At gives at end of input, so a digit loop
// simply stops there.
int DigitValue(int c, bool hex) {
  if (c >= '0' && c <= '9') return c - '0';
  if (hex && c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (hex && c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The caller keeps c at or below 0x10FFFF; a larger value becomes a surrogate pair, so 0x1F600 is
// stored as 0xD83D 0xDE00.
void AppendCodePoint(std::u16string& out, uint32_t c) {
  if (c <= 0xFFFF) {
    out.push_back(static_cast<char16_t>(c));
  } else {
    out.push_back(static_cast<char16_t>(U16_LEAD(c)));
    out.push_back(static_cast<char16_t>(U16_TRAIL(c)));
  }
}

}  // namespace

xml_tokenizer::xml_tokenizer(xml_input& input, const xml_limits& limits)
    : input_(input), limits_(limits) {}

// Failure is sticky: after one kInvalid, every later call returns kInvalid without scanning.
// Passing the size limit turns any token into kInvalid.
xml_tokenizer::token_kind xml_tokenizer::Next() {
  if (failed_) return kind_ = kInvalid;
  token_kind kind = Scan();
  if (size_limit_exceeded_) kind = kInvalid;
  if (kind == kInvalid) failed_ = true;
  return kind_ = kind;
}

// Scanners return kAgain after skipping bytes or changing state. The loop then scans again, and
// MarkTokenStart first counts the skipped bytes into line and column.
xml_tokenizer::token_kind xml_tokenizer::Scan() {
  for (;;) {
    MarkTokenStart();
    token_kind kind = kAgain;
    switch (state_) {
      case lexical_state::kStart:
        kind = ScanStart();
        break;
      case lexical_state::kContent:
        kind = ScanContent();
        break;
      case lexical_state::kTag:
        kind = ScanTag();
        break;
      case lexical_state::kDoubleValue:
        kind = ScanValue('"');
        break;
      case lexical_state::kSingleValue:
        kind = ScanValue('\'');
        break;
      case lexical_state::kCdata:
        kind = ScanCdata();
        break;
      case lexical_state::kComment:
      case lexical_state::kProcessing:
      case lexical_state::kDoctype:
        kind = ScanSkipped(state_);
        break;
    }
    if (kind != kAgain) return kind;
    if (size_limit_exceeded_) return kInvalid;
  }
}

// Offsets are relative to position_, so they stay valid when Fill drops leading bytes, but
// pointers into buffer_ taken before a call to At do not.
int xml_tokenizer::At(size_t i) {
  while (position_ + i >= buffer_.size()) {
    if (!Fill()) return -1;
  }
  return buffer_[position_ + i];
}

bool xml_tokenizer::Fill() {
  if (end_of_input_) return false;
  // Bytes before token_start_ were already counted by MarkTokenStart, so dropping them loses no
  // position information.
  if (token_start_ > 0) {
    // Bytes before the current token are no longer needed.
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<ptrdiff_t>(token_start_));
    position_ -= token_start_;
    token_start_ = 0;
  }
  // The 4-byte steps at the start let "BXML" be matched without buffering any binary bytes beyond
  // it, so ReadRaw can read them straight from the input.
  size_t want = state_ == lexical_state::kStart ? kStartReadSize : kReadSize;
  // Ask for at most one byte beyond the size limit: enough to see it exceeded.
  const uint64_t room =
      bytes_read_ < limits_.max_document_bytes ? limits_.max_document_bytes - bytes_read_ : 0;
  // With a limit of 100 and 98 bytes already read, room is 2 and at most 3 bytes are requested;
  // getting all 3 makes 101, which exceeds the limit.
  if (want > room + 1) want = static_cast<size_t>(room + 1);
  const size_t old_size = buffer_.size();
  buffer_.resize(old_size + want);
  size_t got = input_.Read(buffer_.data() + old_size, want);
  if (got > want) got = want;
  buffer_.resize(old_size + got);
  bytes_read_ += got;
  // Going past the limit also ends the input, so At returns -1 from then on.
  if (bytes_read_ > limits_.max_document_bytes) {
    size_limit_exceeded_ = true;
    end_of_input_ = true;
    return false;
  }
  if (got == 0) {
    end_of_input_ = true;
    return false;
  }
  return true;
}

// Columns are zero-based and count bytes. A tab moves to the next multiple of 8, so column 3
// becomes (3|7)+1 = 8 and column 8 becomes 16.
void xml_tokenizer::MarkTokenStart() {
  for (size_t i = token_start_; i < position_; ++i) {
    const unsigned char c = buffer_[i];
    if (c == '\t') {
      column_ = (column_ | 7) + 1;
    } else if (c == '\n') {
      ++line_;
      column_ = 0;
    } else {
      ++column_;
    }
  }
  token_start_ = position_;
}

// Fails at end of input, because At's -1 never equals a literal byte.
bool xml_tokenizer::Matches(size_t offset, const char* literal) {
  for (size_t k = 0; literal[k]; ++k) {
    if (At(offset + k) != static_cast<unsigned char>(literal[k])) return false;
  }
  return true;
}

// The scan does not move position_; callers advance by name_.size(). A name longer than
// max_name_length is refused, so with a limit of 3, "abcd" fails when n reaches 4.
bool xml_tokenizer::ScanName(size_t offset) {
  if (!IsNameStart(At(offset))) return false;
  size_t n = 1;
  while (IsNameChar(At(offset + n))) {
    if (++n > limits_.max_name_length) return false;
  }
  if (n > limits_.max_name_length) return false;
  // Taken only after the last At call, because Fill may have moved the buffer.
  const unsigned char* begin = buffer_.data() + position_ + offset;
  name_.assign(reinterpret_cast<const char*>(begin), n);
  return true;
}

// A space left pending by collapsed whitespace becomes the first character of the next text token.
void xml_tokenizer::BeginText() {
  text_.clear();
  if (space_ == space_state::kPending) text_.push_back(u' ');
  space_ = space_state::kNone;
}

// Decodes without moving position_ on success. Malformed UTF-8, U+FFFE and U+FFFF are refused.
bool xml_tokenizer::DecodeRun(size_t length) {
  const unsigned char* s = buffer_.data() + position_;
  size_t i = 0;
  while (i < length) {
    const size_t start = i;
    UChar32 c;
    U8_NEXT(s, i, length, c);
    if (c < 0 || c == 0xFFFE || c == 0xFFFF) {
      // Report the position of the refused sequence itself.
      position_ += start;
      MarkTokenStart();
      return false;
    }
    AppendCodePoint(text_, static_cast<uint32_t>(c));
  }
  return true;
}

xml_tokenizer::token_kind xml_tokenizer::Invalid() {
  return kInvalid;
}

// Runs only before the first token. After "BXML", position_ points at the version byte. A UTF-8
// byte order mark is skipped without producing a token.
xml_tokenizer::token_kind xml_tokenizer::ScanStart() {
  if (Matches(0, "BXML")) {
    position_ += 4;
    state_ = lexical_state::kContent;
    return kBinary;
  }
  if (Matches(0, "\xEF\xBB\xBF")) position_ += 3;
  state_ = lexical_state::kContent;
  return kAgain;
}

// Outside preserve mode, "<a> x  y </a>" yields the texts "x" and " y". The start tag sets
// kSuppress, which drops the leading space. The two inner spaces collapse to one pending space,
// and the end tag resets space_, which drops the trailing one.
xml_tokenizer::token_kind xml_tokenizer::ScanContent() {
  const int c = At(0);
  if (c < 0) return kEnd;
  if (IsSpace(c)) {
    if (preserve_) {
      size_t n = 1;
      while (IsSpace(At(n))) ++n;
      BeginText();
      // Each whitespace byte becomes one UTF-16 unit unchanged.
      for (size_t i = 0; i < n; ++i) text_.push_back(buffer_[position_ + i]);
      position_ += n;
      return kText;
    }
    ++position_;
    if (space_ == space_state::kNone) space_ = space_state::kPending;
    return kAgain;
  }
  if (c == '&') return ScanReference();
  if (c == '<') {
    const int c1 = At(1);
    if (c1 == '!') {
      if (Matches(2, "--")) {
        position_ += 4;
        state_ = lexical_state::kComment;
        return kAgain;
      }
      if (Matches(2, "[CDATA[")) {
        if (space_ == space_state::kPending) {
          BeginText();  // the section is read again by the next call
          return kText;
        }
        position_ += 9;
        state_ = lexical_state::kCdata;
        space_ = space_state::kNone;
        return kAgain;
      }
      // The keyword must be followed by whitespace; everything up to the next '>' is then skipped.
      if (Matches(2, "DOCTYPE") && IsSpace(At(9))) {
        position_ += 10;
        state_ = lexical_state::kDoctype;
        return kAgain;
      }
      return Invalid();
    }
    if (c1 == '?') {
      position_ += 2;
      state_ = lexical_state::kProcessing;
      return kAgain;
    }
    if (c1 == '/') {
      if (!ScanName(2)) return Invalid();
      position_ += 2 + name_.size();
      state_ = lexical_state::kTag;
      space_ = space_state::kNone;
      return kEndTag;
    }
    if (IsNameStart(c1)) {
      if (space_ == space_state::kPending) {
        BeginText();  // the tag is read again by the next call
        return kText;
      }
      if (!ScanName(1)) return Invalid();
      position_ += 1 + name_.size();
      state_ = lexical_state::kTag;
      space_ = space_state::kSuppress;
      return kStartTag;
    }
    return Invalid();
  }
  // Control bytes other than the four whitespace characters are refused in content.
  if (c < 0x20) return Invalid();
  return ScanWord(false, 0);
}

// The run ends at a space or control byte, '&', '<', end of input or, inside a value, the closing
// quote.
xml_tokenizer::token_kind xml_tokenizer::ScanWord(bool in_value, int quote) {
  size_t n = 0;
  for (;;) {
    const int c = At(n);
    if (c <= ' ' || c == '&' || c == '<' || (in_value && c == quote)) break;
    ++n;
  }
  BeginText();
  if (!DecodeRun(n)) return Invalid();
  position_ += n;
  return kText;
}

// Only a lowercase 'x' marks a hex reference, so "&#x41;" gives 0x41 with length 6, while "&#X41;"
// is refused. The value is checked after every digit, so it cannot overflow.
xml_tokenizer::token_kind xml_tokenizer::ScanReference() {
  uint32_t value = 0;
  size_t length = 0;
  if (At(1) == '#') {
    const bool hex = At(2) == 'x';
    size_t i = hex ? 3 : 2;
    const size_t first_digit = i;
    for (int d; (d = DigitValue(At(i), hex)) >= 0; ++i) {
      value = value * (hex ? 16 : 10) + static_cast<uint32_t>(d);
      if (value > 0x10FFFF) return Invalid();
    }
    if (i == first_digit || At(i) != ';') return Invalid();
    length = i + 1;
  } else {
    static constexpr struct {
      const char* text;
      char16_t value;
    } kEntities[] = {
        {"amp;", u'&'}, {"apos;", u'\''}, {"gt;", u'>'}, {"lt;", u'<'}, {"quot;", u'"'}};
    for (const auto& entity : kEntities) {
      if (Matches(1, entity.text)) {
        value = entity.value;
        length = 1 + std::strlen(entity.text);
        break;
      }
    }
    // Names other than the five predefined entities are refused.
    if (length == 0) return Invalid();
  }
  position_ += length;
  BeginText();
  AppendCodePoint(text_, value);
  return kText;
}

// Whitespace between attributes and before '=' is skipped. End of input returns kEnd, which
// ParseElement does not accept inside a tag.
xml_tokenizer::token_kind xml_tokenizer::ScanTag() {
  const int c = At(0);
  if (c < 0) return kEnd;
  if (IsSpace(c)) {
    ++position_;
    return kAgain;
  }
  if (c < 0x20) return Invalid();
  if (c == '/') {
    if (At(1) != '>') return Invalid();
    position_ += 2;
    state_ = lexical_state::kContent;
    space_ = space_state::kNone;
    return kEmptyClose;
  }
  if (c == '>') {
    ++position_;
    state_ = lexical_state::kContent;
    return kTagClose;
  }
  if (IsNameStart(c)) {
    if (!ScanName(0)) return Invalid();
    position_ += name_.size();
    return kAttributeName;
  }
  // Whitespace is allowed between '=' and the opening quote.
  if (c == '=') {
    size_t n = 1;
    while (IsSpace(At(n))) ++n;
    const int quote = At(n);
    if (quote != '"' && quote != '\'') return Invalid();
    position_ += n + 1;
    state_ = quote == '"' ? lexical_state::kDoubleValue : lexical_state::kSingleValue;
    space_ = space_state::kSuppress;
    return kValueOpen;
  }
  return Invalid();
}

// Whitespace inside a value is collapsed as in content. kSuppress, set on opening and again on
// closing, drops leading and trailing spaces. The closing quote yields no token, so the parser
// next sees the following attribute name or the tag's close.
xml_tokenizer::token_kind xml_tokenizer::ScanValue(int quote) {
  const int c = At(0);
  if (c < 0) return kEnd;
  if (IsSpace(c)) {
    ++position_;
    if (space_ == space_state::kNone) space_ = space_state::kPending;
    return kAgain;
  }
  if (c == '<' || c < 0x20) return Invalid();
  if (c == '&') return ScanReference();
  if (c == quote) {
    ++position_;
    state_ = lexical_state::kTag;
    space_ = space_state::kSuppress;
    return kAgain;
  }
  return ScanWord(true, quote);
}

// Spaces are kept as part of a run, tab and newline each become a one-character token, and '\r' is
// dropped. A ']' that does not start "]]>" becomes its own token.
xml_tokenizer::token_kind xml_tokenizer::ScanCdata() {
  int c = At(0);
  if (c < 0) return kEnd;
  if (c == '\t' || c == '\n') {
    BeginText();
    text_.push_back(static_cast<char16_t>(c));
    ++position_;
    return kText;
  }
  if (c == '\r') {
    ++position_;
    return kAgain;
  }
  if (c < 0x20) return Invalid();
  if (c == ']') {
    BeginText();
    if (At(1) == ']' && At(2) == '>') {
      position_ += 3;
      state_ = lexical_state::kContent;
      return kText;  // the section ends with an empty text token
    }
    text_.push_back(u']');
    ++position_;
    return kText;
  }
  size_t n = 0;
  while ((c = At(n)) >= 0x20 && c != ']') ++n;
  BeginText();
  if (!DecodeRun(n)) return Invalid();
  position_ += n;
  return kText;
}

// Consumes one byte per call until the terminator is found. End of input inside the construct
// returns kEnd.
xml_tokenizer::token_kind xml_tokenizer::ScanSkipped(lexical_state state) {
  const int c = At(0);
  if (c < 0) return kEnd;
  if (state == lexical_state::kComment && Matches(0, "-->")) {
    position_ += 3;
    state_ = lexical_state::kContent;
    return kAgain;
  }
  if (state == lexical_state::kProcessing && Matches(0, "?>")) {
    position_ += 2;
    state_ = lexical_state::kContent;
    return kAgain;
  }
  if (state == lexical_state::kDoctype) {
    if (c == '>') {
      ++position_;
      state_ = lexical_state::kContent;
      return kAgain;
    }
    if (c == '[') return Invalid();  // no internal subset
  }
  if (c < 0x20 && !IsSpace(c)) return Invalid();
  ++position_;
  return kAgain;
}

// Buffered bytes are served first, then the rest comes straight from the input and counts against
// the size limit. With a limit of 10, 6 bytes read and 8 requested, it returns 4 and marks the
// limit exceeded.
size_t xml_tokenizer::ReadRaw(void* buffer, size_t size) {
  auto* out = static_cast<unsigned char*>(buffer);
  size_t done = std::min(size, buffer_.size() - position_);
  if (done) {
    std::memcpy(out, buffer_.data() + position_, done);
    position_ += done;
  }
  while (done < size && !size_limit_exceeded_) {
    const uint64_t room =
        bytes_read_ < limits_.max_document_bytes ? limits_.max_document_bytes - bytes_read_ : 0;
    if (room == 0) {
      size_limit_exceeded_ = true;
      break;
    }
    const size_t want = static_cast<size_t>(std::min<uint64_t>(size - done, room));
    size_t got = input_.Read(out + done, want);
    if (got > want) got = want;
    bytes_read_ += got;
    done += got;
    // A read of zero bytes ends the loop, and the short count tells the caller.
    if (got == 0) break;
  }
  return done;
}
