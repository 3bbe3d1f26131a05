// Small shared functions of the REST layer: percent-encoding, storage path
// joining and splitting, text conversions and the service's date texts.
#pragma once

#include <cstdint>
#include <string>

#include "core/common/time_format.h"

namespace Network::Storage {

// Keeps A-Z a-z 0-9 - . _ ~ $ ' ( ) , / : = and encodes every other byte as
// %XX (upper-case hex). Used for request paths.
std::string PercentEncode(const std::string& text);
// Keeps only A-Z a-z 0-9 - . _ ~ and encodes every other byte as %XX. Used
// for query values: the service splits the query at "&" and "=" before it
// decodes, so a value must carry neither bare for the service to decode (and
// check the signature against) exactly the value that was signed.
std::string PercentEncodeQueryValue(const std::string& text);
// The form in which a metadata value (an "x-ms-meta-" header) is stored:
// PercentEncode of its UTF-8 bytes. The service refuses metadata values with
// non-ASCII bytes or with blanks at either end (the signature no longer
// matches), so any value that may hold such text, a file's path above all,
// goes through this. The result is printable ASCII without blanks; "%" itself
// is encoded, so the original is recovered by percent-decoding. Plain
// values (letters, digits, "-._~$'(),/:=") are left as they are.
std::string EncodeMetadataValue(const std::string& value);
// prefix, then path; a '/' between them unless the prefix ends with one or
// the path starts with one. An empty prefix and path give "/".
std::string JoinPath(const std::string& prefix, const std::string& path);
// "/cont/dir/file" gives "cont" and "dir/file"; an empty path changes nothing.
void SplitContainerPath(const std::string& path, std::string& container, std::string& rest);
std::string ToLower(const std::string& text);
// UTF-16 to UTF-8; unpaired surrogates become 3-byte sequences; stops at NUL.
std::string ToNarrow(const std::u16string& text);
// Leading blanks skipped, decimal digits up to the first other character; a
// digit that would overflow 64 bits ends the number before it.
uint64_t ParseUnsigned(const std::string& text);
uint64_t ParseUnsigned(const std::u16string& text);
uint64_t RoundUpToPowerOfTwo(uint64_t n);
inline uint64_t SecondsToMilliseconds(uint64_t seconds) {
  return seconds * 1000;
}

// The current time, UTC, with milliseconds.
Common::CalendarTime GetCurrentTime();
// The current time as RFC 1123 text, for the service date header.
std::string FormatCurrentTimeRfc1123();
// Milliseconds since the epoch, 0 when the text does not parse.
int64_t ParseRfc1123ToMilliseconds(const std::u16string& text);

}  // namespace Network::Storage

// --- XML responses

class xml_element;
class xml_document;
class i_file;

namespace Network::Storage {

class Request;

// Parses the request's response body. Throws 0x02820001 with the XML error
// (0x003b0001, line and column) as its cause.
void ParseResponseBody(Request& request, xml_document& document);
// Parses any input file into a document; false with line and column on
// failure (read errors of the file included).
bool ParseXmlFile(i_file& file, xml_document& document, uint32_t& line, uint32_t& column);
// The first child of that name; throws 0x02820002 naming the missing tag.
const xml_element& GetMandatoryTag(const xml_element& element, const std::string& name);
// All of the element's own text entries, concatenated in order.
std::u16string GetElementText(const xml_element& element);
std::u16string GetMandatoryTagText(const xml_element& element, const std::string& name);

}  // namespace Network::Storage
