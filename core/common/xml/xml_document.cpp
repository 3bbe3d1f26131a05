#include <algorithm>
#include <cstring>
#include <utility>

#include "core/common/error_codes.h"
#include "core/common/message.h"
#include "core/common/xml/xml.h"
#include "core/common/xml/xml_reader.h"
#include "core/common/xml/xml_tokenizer.h"
#include "core/include/file/file.h"

LYT_SOURCE_FILE("core/common/xml/xml_document");

// --- xml_element

const xml_element* xml_element::FindChild(std::string_view child_name) const {
  for (const auto& child : children) {
    if (child->name == child_name) return child.get();
  }
  return nullptr;
}

xml_element* xml_element::FindChild(std::string_view child_name) {
  return const_cast<xml_element*>(std::as_const(*this).FindChild(child_name));
}

const std::u16string* xml_element::FindAttribute(std::string_view attribute_name) const {
  auto it = attributes.find(attribute_name);
  return it == attributes.end() ? nullptr : &it->second;
}

std::u16string xml_element::GetText() const {
  std::u16string text;
  for (const auto& piece : texts) text += piece;
  return text;
}

// --- xml_memory_input

size_t xml_memory_input::Read(void* buffer, size_t size) {
  if (error_.IsFailure()) return 0;
  const size_t n = std::min(size, size_ - position_);
  if (n) std::memcpy(buffer, data_ + position_, n);
  position_ += n;
  return n;
}

void xml_memory_input::SetError(const Common::Error& error) {
  if (!error_.IsFailure()) error_ = error;
}

// --- xml_document

namespace {

// Reads a file of the file abstraction layer; its last error is the input's
// sticky error.
class xml_file_input final : public xml_input {
 public:
  explicit xml_file_input(i_file& file) : file_(file) {}
  size_t Read(void* buffer, size_t size) override {
    if (file_.Failed()) return 0;
    size_t bytes_read = 0;
    file_.Read(buffer, size, &bytes_read);
    if (file_.Failed()) return 0;
    return std::min(bytes_read, size);
  }
  bool HasError() const override { return file_.Failed(); }
  void SetError(const Common::Error& error) override { file_.SetLastErrorIfClear(error); }

 private:
  i_file& file_;
};

// Builds the tree of a text document from the tokens.
class text_parser {
 public:
  text_parser(xml_tokenizer& tokenizer, const xml_limits& limits)
      : tokenizer_(tokenizer), limits_(limits) {}
  // Parses the element whose start-tag name was the previous token, with the
  // tokenizer on the token after that name. `inherited` is the parent's
  // preserve flag; `outer` is the whitespace rule for the token after the
  // element (the parent's rule; outside the root, whitespace is never text);
  // `depth` counts the element itself.
  bool ParseElement(xml_element& element, bool inherited, bool outer, uint32_t depth);
  // Counts one element or attribute against the node limit.
  bool CountNode() { return ++nodes_ <= limits_.max_nodes; }

 private:
  xml_tokenizer& tokenizer_;
  const xml_limits& limits_;
  uint64_t nodes_ = 0;
};

bool text_parser::ParseElement(xml_element& element, bool inherited, bool outer,
                               uint32_t depth) {
  xml_tokenizer& tokenizer = tokenizer_;
  bool preserve = inherited;
  // The tag: attributes up to ">" or "/>".
  for (bool in_tag = true; in_tag;) {
    switch (tokenizer.Kind()) {
      case xml_tokenizer::kEmptyClose:
        // The token after the element is read under the parent's rule.
        tokenizer.SetPreserve(outer);
        tokenizer.Next();
        return true;
      case xml_tokenizer::kAttributeName: {
        const std::string name = tokenizer.Name();
        if (element.attributes.count(name) || !CountNode()) return false;
        if (tokenizer.Next() != xml_tokenizer::kValueOpen) return false;
        std::u16string& value = element.attributes[name];
        while (tokenizer.Next() == xml_tokenizer::kText) value += tokenizer.Text();
        if (name == "xml:space" && value == u"preserve") {
          preserve = true;
          tokenizer.SetPreserve(true);
        }
        break;
      }
      case xml_tokenizer::kTagClose:
        tokenizer.SetPreserve(preserve);
        tokenizer.Next();
        in_tag = false;
        break;
      default:
        return false;
    }
  }
  // The content, up to the matching end tag.
  for (;;) {
    switch (tokenizer.Kind()) {
      case xml_tokenizer::kText:
        element.texts.back() += tokenizer.Text();
        tokenizer.Next();
        break;
      case xml_tokenizer::kStartTag: {
        if (depth >= limits_.max_depth || !CountNode()) return false;
        auto child = std::make_unique<xml_element>(tokenizer.Name());
        child->texts.emplace_back();
        child->parent = &element;
        xml_element& added = *child;
        element.children.push_back(std::move(child));
        element.texts.emplace_back();
        tokenizer.Next();
        if (!ParseElement(added, preserve, preserve, depth + 1)) return false;
        tokenizer.SetPreserve(preserve);
        break;
      }
      case xml_tokenizer::kEndTag:
        if (tokenizer.Name() != element.name) return false;
        if (tokenizer.Next() != xml_tokenizer::kTagClose) return false;
        // Whitespace after the end tag belongs to the parent and is read
        // under the parent's rule.
        tokenizer.SetPreserve(outer);
        tokenizer.Next();
        return true;
      default:
        return false;
    }
  }
}

}  // namespace

bool xml_document::Parse(xml_input& input, uint32_t& line, uint32_t& column) {
  root_.reset();
  xml_tokenizer tokenizer(input, limits_);
  text_parser parser(tokenizer, limits_);
  bool ok = false;
  switch (tokenizer.Next()) {
    case xml_tokenizer::kBinary:
      ok = ReadBinaryDocument(tokenizer, *this);
      if (!ok) root_.reset();
      line = 1;
      column = 1;
      return ok;
    case xml_tokenizer::kStartTag:
      if (limits_.max_depth == 0 || !parser.CountNode()) break;
      root_ = std::make_unique<xml_element>(tokenizer.Name());
      root_->texts.emplace_back();
      tokenizer.Next();
      ok = parser.ParseElement(*root_, preserve_whitespace_, false, 1) && tokenizer.Kind() == xml_tokenizer::kEnd &&
           !input.HasError();
      break;
    default:
      break;
  }
  // A half-built tree is of no use to anyone; a failed parse leaves none.
  if (!ok) root_.reset();
  line = tokenizer.Line();
  column = tokenizer.Column() + 1;
  return ok;
}

bool xml_document::Parse(i_file& input, uint32_t& line, uint32_t& column) {
  xml_file_input source(input);
  return Parse(source, line, column);
}

bool xml_document::Parse(const void* data, size_t size, uint32_t& line, uint32_t& column) {
  xml_memory_input input(data, size);
  return Parse(input, line, column);
}

Common::Error XmlParseError(uint32_t line, uint32_t column, Common::ErrorSite site) {
  return Common::Error::LineColumn(Common::kErrConfiguration,
                                   Common::GetMessage(Common::MessageKeys::kFailedToParseXml), line,
                                   column, site);
}
