/*
 * Reads a tool configuration file. A small XML reader turns the whole file into an XmlElement
 * tree, and ReadConfigFile then checks the root, copies named child texts into a ConfigSummary and
 * rejects missing or unaccepted settings with a message. XmlReader walks one string with a
 * position, line and column, and it stops at the first error, which Fail records only once;
 * Document is its entry point. ParseConfigNumber turns element text into counts, ports and on/off
 * flags, and EndpointUrl builds the service address from a finished summary.
 */
#include "tools/common/config_file.h"

#include <cstdio>
#include <fstream>
#include <sstream>

namespace LytTools {

// Returns the first child with that name, so later children with the same name cannot be reached
// through Child.
const XmlElement* XmlElement::Child(const std::string& child_name) const {
  for (const XmlElement& child : children)
    if (child.name == child_name) return &child;
  return nullptr;
}

namespace {

// A small recursive-descent reader for the subset of XML a configuration
// file uses: declaration, comments, processing instructions, a DOCTYPE
// without an internal subset, elements with attributes, character data with
// the predefined and numeric entities, and CDATA sections.
class XmlReader {
 public:
  // s_ is a reference, so the text must outlive the reader; ParseXml keeps it alive for the whole
  // call.
  explicit XmlReader(const std::string& text) : s_(text) {}

  std::optional<XmlElement> Document(std::string* error) {
    // Skips a UTF-8 byte order mark by setting pos_ directly, bypassing Advance, so the column
    // still counts from 1 after it.
    if (s_.compare(0, 3, "\xEF\xBB\xBF") == 0) pos_ = 3;
    SkipMisc();
    // After the leading declarations, comments and space, the next character must be '<'; anything
    // else, or empty input, reports "no root element".
    if (!failed_ && !AtEnd() && Peek() == '<') {
      XmlElement root;
      if (Element(&root)) {
        SkipMisc();
        // After the root only comments, processing instructions, DOCTYPEs and space may follow.
        if (!failed_ && !AtEnd()) Fail("content after the root element");
        if (!failed_) return root;
      }
    } else if (!failed_) {
      Fail("no root element");
    }
    // error may be null; on failure the message is written only if it is not.
    if (error) *error = error_;
    return std::nullopt;
  }

 private:
  bool AtEnd() const { return pos_ >= s_.size(); }
  // Peek does not check bounds; every caller tests AtEnd first.
  char Peek() const { return s_[pos_]; }
  // Because Advance never moves pos_ past the end, compare is never out of range, and at the end
  // an empty remainder makes StartsWith false for any non-empty text.
  bool StartsWith(const char* text) const { return s_.compare(pos_, std::char_traits<char>::length(text), text) == 0; }
  // Stops at the end of the text even if n is larger. A newline bumps the line and resets the
  // column to 1; every other byte, tab and '\r' included, adds one column.
  void Advance(size_t n = 1) {
    for (; n && pos_ < s_.size(); --n, ++pos_) {
      if (s_[pos_] == '\n') {
        ++line_;
        column_ = 1;
      } else {
        ++column_;
      }
    }
  }
  // Only the first failure is recorded, at the line and column where it was found. It always
  // returns false, so callers can write return Fail(...).
  bool Fail(const std::string& what) {
    if (!failed_) {
      failed_ = true;
      error_ = "not well-formed XML at line " + std::to_string(line_) + ", column " +
               std::to_string(column_) + ": " + what;
    }
    return false;
  }
  static bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
  // Bytes of 0x80 and above count as name characters, so UTF-8 names pass without being decoded.
  static bool IsNameChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-' || c == '.' || c == ':' || static_cast<unsigned char>(c) >= 0x80;
  }
  void SkipSpace() {
    while (!AtEnd() && IsSpace(Peek())) Advance();
  }
  // With no terminator the position moves to the end of the text, so the error names the last line
  // and column; for example "<!-- x" reports an unterminated comment there.
  bool SkipPast(const char* end, const char* what) {
    size_t found = s_.find(end, pos_);
    if (found == std::string::npos) {
      Advance(s_.size() - pos_);
      return Fail(std::string("unterminated ") + what);
    }
    Advance(found - pos_ + std::char_traits<char>::length(end));
    return true;
  }
  // Comments, processing instructions, the declaration, DOCTYPE and spaces.
  void SkipMisc() {
    // Repeats until the text starts with none of the skipped forms or a failure is recorded.
    while (!failed_) {
      SkipSpace();
      if (StartsWith("<!--")) {
        SkipPast("-->", "comment");
      } else if (StartsWith("<?")) {
        SkipPast("?>", "processing instruction");
      } else if (StartsWith("<!DOCTYPE")) {
        SkipPast(">", "DOCTYPE");
      } else {
        return;
      }
    }
  }
  bool Name(std::string* name) {
    size_t start = pos_;
    while (!AtEnd() && IsNameChar(Peek())) Advance();
    // Fails when no name character is at pos_, as in "< a>" or an end tag "</>".
    if (pos_ == start) return Fail("a name was expected");
    *name = s_.substr(start, pos_ - start);
    return true;
  }
  // Decodes the entity at pos_ ('&') into UTF-8.
  bool Entity(std::string* out) {
    size_t end = s_.find(';', pos_);
    // The ';' must come within 12 characters of the '&'; "&#1114111;" has it at offset 9 and
    // passes.
    if (end == std::string::npos || end - pos_ > 12) return Fail("bad entity");
    std::string name = s_.substr(pos_ + 1, end - pos_ - 1);
    static const struct {
      const char* name;
      char c;
    } kNamed[] = {{"lt", '<'}, {"gt", '>'}, {"amp", '&'}, {"quot", '"'}, {"apos", '\''}};
    for (const auto& e : kNamed) {
      if (name == e.name) {
        out->push_back(e.c);
        Advance(end - pos_ + 1);
        return true;
      }
    }
    // "&#x" selects hexadecimal (lowercase x only), any other '#' decimal. The stop check needs
    // every character to be a digit, and code > 0 rejects zero and empty digit runs: "&#x;"
    // converts an empty string, giving 0 and failing.
    if (name.size() > 1 && name[0] == '#') {
      unsigned long code = 0;
      char* stop = nullptr;
      if (name[1] == 'x')
        code = std::strtoul(name.c_str() + 2, &stop, 16);
      else
        code = std::strtoul(name.c_str() + 1, &stop, 10);
      if (stop && *stop == 0 && code > 0 && code <= 0x10FFFF) {
        // Encodes the code point as UTF-8 by range; for example &#233; (0xE9) gives 0xC3 then
        // 0xA9.
        if (code < 0x80) {
          out->push_back(static_cast<char>(code));
        } else if (code < 0x800) {
          out->push_back(static_cast<char>(0xC0 | (code >> 6)));
          out->push_back(static_cast<char>(0x80 | (code & 0x3F)));
        } else if (code < 0x10000) {
          out->push_back(static_cast<char>(0xE0 | (code >> 12)));
          out->push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
          out->push_back(static_cast<char>(0x80 | (code & 0x3F)));
        } else {
          out->push_back(static_cast<char>(0xF0 | (code >> 18)));
          out->push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3F)));
          out->push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
          out->push_back(static_cast<char>(0x80 | (code & 0x3F)));
        }
        Advance(end - pos_ + 1);
        return true;
      }
    }
    return Fail("unknown entity &" + name + ";");
  }
  bool Element(XmlElement* element) {
    // A depth bound of 64 keeps the recursion bounded. depth_ goes down again on both successful
    // returns; after a failure the reader is finished, so it is not restored.
    if (++depth_ > 64) return Fail("elements nested too deeply");
    // Records the line of the element's '<'.
    element->line = line_;
    Advance();  // '<'
    if (!Name(&element->name)) return false;
    // Attributes are read and ignored.
    for (;;) {
      SkipSpace();
      if (AtEnd()) return Fail("unterminated start tag");
      if (StartsWith("/>")) {
        Advance(2);
        --depth_;
        return true;
      }
      if (Peek() == '>') {
        Advance();
        break;
      }
      std::string attribute;
      if (!Name(&attribute)) return false;
      SkipSpace();
      if (AtEnd() || Peek() != '=') return Fail("'=' expected after an attribute name");
      Advance();
      SkipSpace();
      if (AtEnd() || (Peek() != '"' && Peek() != '\'')) return Fail("quoted attribute value expected");
      char quote = Peek();
      Advance();
      // The value runs to the next quote of the same kind; its content, entities included, is not
      // checked.
      size_t end = s_.find(quote, pos_);
      if (end == std::string::npos) return Fail("unterminated attribute value");
      Advance(end - pos_ + 1);
    }
    // Content.
    for (;;) {
      // A missing end tag is reported at the end of the text, naming the open element.
      if (AtEnd()) return Fail("element <" + element->name + "> is not closed");
      if (StartsWith("</")) {
        Advance(2);
        std::string name;
        if (!Name(&name)) return false;
        // End tags must match exactly, so "<a></A>" fails.
        if (name != element->name)
          return Fail("</" + name + "> closes <" + element->name + ">");
        SkipSpace();
        if (AtEnd() || Peek() != '>') return Fail("'>' expected");
        Advance();
        --depth_;
        return true;
      }
      if (StartsWith("<!--")) {
        if (!SkipPast("-->", "comment")) return false;
      } else if (StartsWith("<![CDATA[")) {
        Advance(9);
        size_t end = s_.find("]]>", pos_);
        if (end == std::string::npos) return Fail("unterminated CDATA section");
        // CDATA content is appended raw, with no entity decoding.
        element->text += s_.substr(pos_, end - pos_);
        Advance(end - pos_ + 3);
      } else if (StartsWith("<?")) {
        if (!SkipPast("?>", "processing instruction")) return false;
      } else if (Peek() == '<') {
        element->children.emplace_back();
        if (!Element(&element->children.back())) return false;
      } else if (Peek() == '&') {
        if (!Entity(&element->text)) return false;
      } else {
        // Text is kept byte for byte, including whitespace around child elements; a child's text
        // is not merged into its parent's.
        element->text.push_back(Peek());
        Advance();
      }
    }
  }

  const std::string& s_;
  size_t pos_ = 0;
  int line_ = 1;
  int column_ = 1;
  int depth_ = 0;
  bool failed_ = false;
  std::string error_;
};

// Same test as XmlReader::IsSpace, for ParseConfigNumber, which is outside the class.
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

}  // namespace

std::optional<XmlElement> ParseXml(const std::string& text, std::string* error) {
  return XmlReader(text).Document(error);
}

// Trims the text, then reads hex for a "0x"/"0X" prefix or a trailing h/H and decimal otherwise.
// Digits are read until the first character that is not a digit, and the value so far is returned:
// " 0x1F " gives 31, "12h" 18, "12abc" 12, and "true" 0. Only empty or all-space text gives
// nullopt.
std::optional<uint64_t> ParseConfigNumber(const std::string& text) {
  size_t begin = 0, end = text.size();
  while (begin < end && IsSpace(text[begin])) ++begin;
  while (end > begin && IsSpace(text[end - 1])) --end;
  if (begin == end) return std::nullopt;
  unsigned base = 10;
  if (end - begin >= 2 && text[begin] == '0' && (text[begin + 1] == 'x' || text[begin + 1] == 'X')) {
    base = 16;
    begin += 2;
  } else if (text[end - 1] == 'h' || text[end - 1] == 'H') {
    base = 16;
    --end;
  }
  uint64_t value = 0;
  for (size_t i = begin; i < end; ++i) {
    char c = text[i];
    unsigned digit;
    if (c >= '0' && c <= '9')
      digit = c - '0';
    else if (base == 16 && c >= 'a' && c <= 'f')
      digit = c - 'a' + 10;
    else if (base == 16 && c >= 'A' && c <= 'F')
      digit = c - 'A' + 10;
    else
      break;
    // Stops before value * base + digit would pass UINT64_MAX, keeping the largest prefix that
    // fits.
    if (value > (UINT64_MAX - digit) / base) break;
    value = value * base + digit;
  }
  return value;
}

std::string ConfigSummary::EndpointUrl() const {
  std::string url;
  if (emulated) {
    url = "http://" + (server.empty() ? std::string("127.0.0.1") : server) + ":" +
          std::to_string(port ? port : 10000) + "/devstoreaccount1";
  } else {
    url = std::string(https ? "https://" : "http://") + account + "." +
          (server.empty() ? std::string("blob.core.windows.net") : server);
    if (port) url += ":" + std::to_string(port);
  }
  return url;
}

std::optional<ConfigSummary> ReadConfigFile(const std::string& path, std::string* problem) {
  // Binary mode passes the bytes to the parser unchanged, '\r' included.
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    *problem = "cannot read the configuration file";
    return std::nullopt;
  }
  std::stringstream buffer;
  // The whole file is read into memory before parsing.
  buffer << in.rdbuf();
  std::string error;
  std::optional<XmlElement> root = ParseXml(buffer.str(), &error);
  if (!root) {
    *problem = error;
    return std::nullopt;
  }
  if (root->name != "AzureSettings") {
    *problem = "the root element is <" + root->name + ">, not <AzureSettings>";
    return std::nullopt;
  }
  ConfigSummary config;
  // A null parent is allowed and returns false; out is written only when the element exists, so
  // defaults stay otherwise.
  auto text = [](const XmlElement* parent, const char* name, std::string* out) {
    if (const XmlElement* e = parent ? parent->Child(name) : nullptr) {
      *out = e->text;
      return true;
    }
    return false;
  };
  // A missing element leaves the default, and text with no leading digits gives 0. The cast keeps
  // the low 32 bits, so "0x100000001" gives 1.
  auto number = [](const XmlElement* parent, const char* name, uint32_t* out) {
    if (const XmlElement* e = parent ? parent->Child(name) : nullptr)
      *out = static_cast<uint32_t>(ParseConfigNumber(e->text).value_or(0));
  };
  // A flag is a number, non-zero meaning on; "true" is no number and reads as off.
  auto flag = [](const XmlElement* parent, const char* name, bool* out) {
    if (const XmlElement* e = parent ? parent->Child(name) : nullptr)
      *out = static_cast<uint32_t>(ParseConfigNumber(e->text).value_or(0)) != 0;
  };
  // Emulation is read first because whether Endpoint is required depends on it.
  flag(&*root, "UseAzureEmulatedStorage", &config.emulated);
  text(&*root, "ApiVersion", &config.api_version);
  text(&*root, "LockStorageDirectory", &config.lock_directory);
  const XmlElement* endpoint = root->Child("Endpoint");
  if (!endpoint && !config.emulated) {
    *problem =
        "element <Endpoint> is missing (it is required unless <UseAzureEmulatedStorage> is 1)";
    return std::nullopt;
  }
  // endpoint may be null here when emulated; the helpers accept a null parent.
  text(endpoint, "Server", &config.server);
  number(endpoint, "Port", &config.port);
  bool has_account = text(endpoint, "Account", &config.account);
  std::string key;
  // The key text goes into a local that is dropped, and only its presence is stored.
  config.has_access_key = text(endpoint, "AccessKey", &key);
  if (!config.emulated) {
    if (!has_account) {
      *problem = "element <Endpoint><Account> is missing";
      return std::nullopt;
    }
    if (!config.has_access_key) {
      *problem = "element <Endpoint><AccessKey> is missing";
      return std::nullopt;
    }
  }
  if (const XmlElement* ssl = root->Child("SslSettings")) {
    // https is switched on only when SslSettings exists and storage is not emulated.
    config.https = !config.emulated;
    flag(ssl, "VerifyHost", &config.verify_host);
    flag(ssl, "VerifyPeer", &config.verify_peer);
    text(ssl, "PathToFileWithCertificateAuthorityBundle", &config.ca_bundle);
  }
  // client and user may be null, and their settings then keep their defaults.
  const XmlElement* client = root->Child("ClientSettings");
  number(client, "FileChunkSize", &config.chunk_size);
  number(client, "MaxParallelReads", &config.parallel_reads);
  number(client, "MaxParallelWrites", &config.parallel_writes);
  const XmlElement* user = root->Child("UserSettings");
  text(user, "HomePath", &config.home_path);
  flag(user, "Administrator", &config.administrator);
  // The comparison is exact, so surrounding whitespace in the ApiVersion text makes the version
  // unknown.
  static const char* const kApiVersions[] = {"2015-02-21", "latest", "2014-02-14", "2013-08-15"};
  bool known = false;
  for (const char* name : kApiVersions) known = known || config.api_version == name;
  if (!known) {
    *problem = "element <ApiVersion> is \"" + config.api_version +
               "\"; accepted: 2015-02-21, latest, 2014-02-14, 2013-08-15";
    return std::nullopt;
  }
  // HomePath must be empty or start with '/'.
  if (!config.home_path.empty() && config.home_path[0] != '/') {
    *problem = "element <UserSettings><HomePath> must be empty or begin with \"/\"";
    return std::nullopt;
  }
  return config;
}

}  // namespace LytTools
