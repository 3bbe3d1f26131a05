// The streaming tokenizer of text XML. It pulls bytes from an xml_input in
// blocks, keeps only the bytes from the start of the current token on, and
// tracks the line and column of the start of each token.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/common/xml/xml.h"

class xml_tokenizer {
 public:
  enum token_kind : int {
    kEnd = 0,            // end of input where a token could start
    kInvalid = 1,        // anything not allowed at this point (sticky)
    kStartTag = 2,       // "<" and a name
    kTagClose = 3,       // ">" in a tag
    kEmptyClose = 4,     // "/>" in a tag
    kEndTag = 5,         // "</" and a name
    kAttributeName = 6,  // a name in a tag
    kValueOpen = 7,      // "=", optional whitespace and a quote
    kText = 8,           // character data
    kBinary = 9,         // the binary magic at the very start of the input
  };

  xml_tokenizer(xml_input& input, const xml_limits& limits);
  xml_tokenizer(const xml_tokenizer&) = delete;
  xml_tokenizer& operator=(const xml_tokenizer&) = delete;

  // Scans the next token and returns its kind.
  token_kind Next();
  token_kind Kind() const { return kind_; }
  // Name of the last start tag, end tag or attribute name.
  const std::string& Name() const { return name_; }
  // Text of the last text token.
  const std::u16string& Text() const { return text_; }
  // 1-based line and 0-based column of the start of the current token.
  uint32_t Line() const { return line_; }
  uint32_t Column() const { return column_; }

  // Whitespace in content is character data while preserve is on.
  void SetPreserve(bool preserve) { preserve_ = preserve; }
  bool Preserve() const { return preserve_; }

  // For the binary reader, after the binary token: delivers the bytes that
  // follow the magic, first those already buffered, then from the input.
  // Returns fewer bytes than asked at the end of the input, while the input
  // holds an error, or once the document size limit is reached.
  size_t ReadRaw(void* buffer, size_t size);
  bool SizeLimitExceeded() const { return size_limit_exceeded_; }
  xml_input& Input() { return input_; }

 private:
  enum class lexical_state {
    kStart,
    kContent,
    kCdata,
    kTag,
    kDoubleValue,
    kSingleValue,
    kComment,
    kProcessing,
    kDoctype
  };
  enum class space_state { kNone, kPending, kSuppress };

  token_kind Scan();
  token_kind ScanStart();
  token_kind ScanContent();
  token_kind ScanTag();
  token_kind ScanValue(int quote);
  token_kind ScanCdata();
  token_kind ScanSkipped(lexical_state state);

  // The byte at offset `i` from the current position, or -1 at the end.
  int At(size_t i);
  bool Fill();
  // Walks the bytes from the token start to the current position into line
  // and column and makes the current position the token start.
  void MarkTokenStart();
  bool Matches(size_t offset, const char* literal);
  // Scans a name at the current position; false when none or too long.
  bool ScanName(size_t offset);
  token_kind ScanReference();
  token_kind ScanWord(bool in_value, int quote);
  // Starts a text token: one space when a space is pending.
  void BeginText();
  // Decodes `length` bytes at the current position strictly as UTF-8 onto the
  // text; on a refused sequence marks the token start there and returns false.
  bool DecodeRun(size_t length);
  token_kind Invalid();

  xml_input& input_;
  const xml_limits limits_;
  std::vector<unsigned char> buffer_;
  size_t token_start_ = 0;  // index into buffer_
  size_t position_ = 0;     // index into buffer_
  uint64_t bytes_read_ = 0;
  bool end_of_input_ = false;
  bool size_limit_exceeded_ = false;
  bool failed_ = false;

  lexical_state state_ = lexical_state::kStart;
  space_state space_ = space_state::kSuppress;
  bool preserve_ = false;
  uint32_t line_ = 1;
  uint32_t column_ = 0;
  token_kind kind_ = kEnd;
  std::string name_;
  std::u16string text_;
};
