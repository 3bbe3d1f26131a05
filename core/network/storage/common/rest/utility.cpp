/*
 * Provides the REST layer's text helpers: two percent-encoders that differ only in which bytes
 * stay literal, path joining and container splitting, UTF-16 to UTF-8 conversion, overflow-bounded
 * decimal parsing, and UTC time formatting and parsing. The XML part wraps a response receiver's
 * bytes in a buffer file, feeds that file to the XML parser through FileXmlInput, and turns a
 * parse failure or an absent tag into a thrown error.
 */
#include "core/network/storage/common/rest/utility.h"

#include <sys/time.h>

#include <cctype>
#include <ctime>

#include "core/common/error.h"
#include "core/common/error_codes.h"
#include "core/common/message.h"
#include "core/common/xml/xml.h"
#include "core/network/storage/common/rest/buf_ifile.h"
#include "core/network/storage/common/rest/request.h"

LYT_SOURCE_FILE("core/network/storage/common/rest/utility");

namespace Network::Storage {
namespace {

bool KeptUnencoded(unsigned char c) {
  // The c < 0x80 test stops a locale-dependent isalnum from accepting bytes above ASCII, so every
  // byte of a multi-byte UTF-8 sequence is encoded.
  if (std::isalnum(c) && c < 0x80) return true;
  switch (c) {
    case '-':
    case '.':
    case '_':
    case '~':
    case '$':
    case '\'':
    case '(':
    case ')':
    case ',':
    case '/':
    case ':':
    case '=':
      return true;
    default:
      return false;
  }
}

template <typename Char>
uint64_t ParseUnsignedText(const std::basic_string<Char>& text) {
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
  uint64_t value = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    uint64_t digit = static_cast<uint64_t>(text[i] - '0');
    // A digit that would overflow 64 bits ends the number with the value
    // reached before it, instead of wrapping to a small size.
    if (value > (UINT64_MAX - digit) / 10) break;
    value = value * 10 + digit;
  }
  return value;
}

bool Unreserved(unsigned char c) {
  return (std::isalnum(c) && c < 0x80) || c == '-' || c == '.' || c == '_' || c == '~';
}

template <typename Keep>
std::string EncodeBytes(const std::string& text, Keep keep) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    if (keep(c)) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  return out;
}

}  // namespace

std::string PercentEncode(const std::string& text) {
  return EncodeBytes(text, KeptUnencoded);
}

std::string PercentEncodeQueryValue(const std::string& text) {
  return EncodeBytes(text, Unreserved);
}

std::string EncodeMetadataValue(const std::string& value) {
  return PercentEncode(value);
}

std::string JoinPath(const std::string& prefix, const std::string& path) {
  std::string out = prefix;
  // A slash is added only when neither side supplies one, so "a" and "b" give "a/b", while "a/"
  // and "/b" give "a//b" because a doubled slash is not collapsed.
  if (!(!prefix.empty() && prefix.back() == '/') && (path.empty() || path.front() != '/')) {
    out.push_back('/');
  }
  out += path;
  return out;
}

void SplitContainerPath(const std::string& path, std::string& container, std::string& rest) {
  if (path.empty()) return;
  // Only one leading slash is skipped: "/" gives an empty container and an empty rest, and "//x"
  // gives an empty container and the rest "x".
  size_t start = path.front() == '/' ? 1 : 0;
  size_t slash = path.find('/', start);
  if (slash == std::string::npos) {
    container = path.substr(start);
    rest.clear();
  } else {
    container = path.substr(start, slash - start);
    rest = path.substr(slash + 1);
  }
}

std::string ToLower(const std::string& text) {
  std::string out = text;
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string ToNarrow(const std::u16string& text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size() && text[i] != 0; ++i) {
    uint32_t cp = text[i];
    // A high surrogate followed by a low one is combined into one code point: D83D DE00 gives
    // 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, which is written as four bytes.
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
        text[i + 1] <= 0xDFFF) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      ++i;
    }
    // UTF-8 length by range: below 0x80 one byte, below 0x800 two, below 0x10000 three, otherwise
    // four.
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }
  return out;
}

uint64_t ParseUnsigned(const std::string& text) {
  return ParseUnsignedText(text);
}
uint64_t ParseUnsigned(const std::u16string& text) {
  return ParseUnsignedText(text);
}

uint64_t RoundUpToPowerOfTwo(uint64_t n) {
  uint64_t p = 1;
  while (p < n && p != (uint64_t{1} << 63)) p <<= 1;
  return p;
}

Common::CalendarTime GetCurrentTime() {
  Common::CalendarTime t;
  t.zone = Common::CalendarTime::kUtc;
  timeval now{};
  time_t seconds;
  // When gettimeofday fails, the time falls back to whole seconds from time(), and the
  // milliseconds keep their default value.
  if (gettimeofday(&now, nullptr) == 0) {
    seconds = now.tv_sec;
    t.milliseconds = static_cast<int32_t>(now.tv_usec / 1000);
  } else {
    seconds = std::time(nullptr);
  }
  // If gmtime_r cannot break the seconds down, the result is returned marked invalid, with no
  // epoch seconds set.
  if (!gmtime_r(&seconds, &t.fields)) {
    t.valid = false;
    return t;
  }
  t.epoch_seconds = static_cast<int64_t>(seconds);
  t.valid = true;
  return t;
}

std::string FormatCurrentTimeRfc1123() {
  Common::TimeFormatRFC1123 format;
  std::u16string wide;
  format.Format(GetCurrentTime(), wide);
  std::string out;
  for (char16_t unit : wide) {
    // Only printable ASCII units are kept from the formatter's UTF-16 output, so the header text
    // is plain bytes.
    if (unit >= 32 && unit <= 127) out.push_back(static_cast<char>(unit));
  }
  return out;
}

int64_t ParseRfc1123ToMilliseconds(const std::u16string& text) {
  Common::CalendarTime value;
  // valid is cleared first, so a parse that leaves the value untouched also yields 0. Sub-second
  // parts are dropped, because only whole seconds are scaled.
  value.valid = false;
  Common::TimeFormatRFC1123 format;
  format.Parse(text, value);
  return value.valid ? value.epoch_seconds * 1000 : 0;
}

}  // namespace Network::Storage

// --- XML responses

namespace Network::Storage {
namespace {

// Feeds the XML reader from a file of the file abstraction layer.
class FileXmlInput final : public xml_input {
 public:
  explicit FileXmlInput(i_file& file) : file_(file) {}
  size_t Read(void* buffer, size_t size) override {
    // After a failure, every later read returns 0, which the parser sees as the end of input; the
    // error itself stays available through HasError.
    if (HasError()) return 0;
    size_t n = 0;
    file_.Read(buffer, size, &n);
    if (file_.Failed()) {
      SetError(file_.LastError());
      return 0;
    }
    return n;
  }
  bool HasError() const override { return error_.IsFailure(); }
  void SetError(const Common::Error& error) override {
    // Only the first error is kept, so a later one cannot hide the original cause.
    if (!HasError()) error_ = error;
  }

 private:
  i_file& file_;
  Common::Error error_;
};

}  // namespace

bool ParseXmlFile(i_file& file, xml_document& document, uint32_t& line, uint32_t& column) {
  FileXmlInput input(file);
  return document.Parse(input, line, column);
}

void ParseResponseBody(Request& request, xml_document& document) {
  ResponseReceiver& receiver = *request.GetReceiver();
  buf_ifile<char> body(receiver.GetData(), static_cast<size_t>(receiver.GetDataSize()));
  uint32_t line = 0, column = 0;
  // Names, metadata values and markers come back exactly as stored: a blob
  // named " a  b " must list under that name, not "a b".
  document.SetPreserveWhitespace(true);
  if (ParseXmlFile(body, document, line, column)) return;
  // The parser's line and column go into the cause, and the outer error marks the whole response
  // as bad XML.
  Common::Error cause = XmlParseError(line, column, LYT_SITE_AT("ParseResponseBody", 185));
  Common::Error::File(Common::kErrBadXmlResponse, LYT_SITE_AT("ParseResponseBody", 186))
      .AddCause(cause)
      .Throw();
}

const xml_element& GetMandatoryTag(const xml_element& element, const std::string& name) {
  const xml_element* child = element.FindChild(name);
  if (!child) {
    Common::Error::Content(Common::kErrMissingTag,
                           Common::GetMessage(Common::MessageKeys::kMissingTag), name.c_str(),
                           LYT_SITE_AT("GetMandatoryTag", 49))
        .Throw();
  }
  return *child;
}

std::u16string GetElementText(const xml_element& element) {
  return element.GetText();
}

std::u16string GetMandatoryTagText(const xml_element& element, const std::string& name) {
  return GetElementText(GetMandatoryTag(element, name));
}

}  // namespace Network::Storage
