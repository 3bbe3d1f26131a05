/*
 * Signs storage requests with a shared account key. The constructor decodes the key from base64.
 * Sign sets the version and date service headers, then builds a string to sign from the verb,
 * eleven standard header values, the non-empty "x-ms-" headers, the account name with the path,
 * and the query parameters. It then adds an Authorization header carrying the base64 of that
 * string's HMAC-SHA256.
 */
#include "core/network/storage/azure/client/account_logic.h"

#include <openssl/evp.h>

#include <map>

#include "core/common/error.h"
#include "core/common/error_codes.h"
#include "core/network/storage/common/rest/request.h"
#include "core/network/storage/common/rest/signature.h"
#include "core/network/storage/common/rest/utility.h"

LYT_SOURCE_FILE("core/network/storage/azure/client/account_logic");

namespace Network::Storage::Azure {
namespace {

// Maps the standard base64 alphabet to 0..63, e.g. 'a' gives 26 and '/' gives 63; -1 makes
// decoding fail.
int Base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

bool Skippable(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// The standard headers whose values open the string to sign, in order.
constexpr const char* kSignedHeaders[] = {"content-encoding",
                                          "content-language",
                                          "content-length",
                                          "content-md5",
                                          "content-type",
                                          "date",
                                          "if-modified-since",
                                          "if-match",
                                          "if-none-match",
                                          "if-unmodified-since",
                                          "range"};

}  // namespace

// Any index other than the two older versions names "2015-02-21".
const char* ApiVersionName(uint32_t index) {
  switch (index) {
    case kApiVersion20130815:
      return "2013-08-15";
    case kApiVersion20140214:
      return "2014-02-14";
    default:
      return "2015-02-21";
  }
}

// Decodes four characters into three bytes and skips blanks; a bad character, misplaced padding or
// a trailing partial group returns false. For example, "TWE=" has T=19, W=22, E=4 and gives the
// bytes 0x4D and 0x61.
bool DecodeBase64(const std::string& text, std::vector<uint8_t>& out) {
  out.clear();
  int group[4];
  int count = 0;
  int padding = 0;
  for (char c : text) {
    if (Skippable(c)) continue;
    if (padding > 0) {
      // Only further padding may follow padding, and only within the group.
      if (c != '=' || count == 4) return false;
      ++padding;
      group[count++] = 0;
      if (count == 4) {
        // A third "=" in a group, as in "A===", fails here.
        if (padding > 2) return false;
      }
      continue;
    }
    if (c == '=') {
      // Padding needs at least two data characters before it in its group.
      if (count < 2) return false;
      padding = 1;
      group[count++] = 0;
      continue;
    }
    int v = Base64Value(c);
    if (v < 0) return false;
    group[count++] = v;
    if (count == 4) {
      out.push_back(static_cast<uint8_t>((group[0] << 2) | (group[1] >> 4)));
      out.push_back(static_cast<uint8_t>(((group[1] & 0xF) << 4) | (group[2] >> 2)));
      out.push_back(static_cast<uint8_t>(((group[2] & 0x3) << 6) | group[3]));
      count = 0;
    }
  }
  // Unpadded input must end on a whole group, and padded input must complete its group.
  if (padding == 0) return count == 0;
  if (count != 4) return false;
  // Two data characters and "==" give one byte; three and "=" give two.
  out.push_back(static_cast<uint8_t>((group[0] << 2) | (group[1] >> 4)));
  if (padding == 1) out.push_back(static_cast<uint8_t>(((group[1] & 0xF) << 4) | (group[2] >> 2)));
  return true;
}

std::string EncodeBase64(const std::vector<uint8_t>& bytes) {
  // Room for four characters per started three-byte group plus the terminating NUL that
  // EVP_EncodeBlock writes, e.g. 4*11+1 = 45 for a 32-byte MAC.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(),
                          static_cast<int>(bytes.size()));
  // n counts the characters without the NUL, e.g. 44.
  out.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return out;
}

AccountLogic::AccountLogic(uint32_t api_version, std::string path_prefix, std::string account_name,
                           const std::string& key_text)
    : api_version_(api_version),
      path_prefix_(std::move(path_prefix)),
      account_name_(std::move(account_name)) {
  // A key that does not decode makes construction throw.
  if (!DecodeBase64(key_text, key_)) {
    Common::Error(Common::kErrOutOfMemory, LYT_SITE_AT("Decode", 46)).Throw();
  }
}

std::string AccountLogic::MakeResourcePath(const std::string& resource) const {
  return JoinPath(path_prefix_, resource);
}

std::string AccountLogic::StringToSign(const Request& request) const {
  // Header names lower-cased, ordered bytewise.
  std::map<std::string, std::string> headers;
  // When names differ only in case, the later one in iteration order overwrites the earlier.
  for (const auto& [name, value] : request.Headers()) headers[ToLower(name)] = value;

  std::string text = request.GetVerb();
  text += '\n';
  for (const char* name : kSignedHeaders) {
    auto it = headers.find(name);
    if (it != headers.end()) {
      // From 2015-02-21 on, a content-length of "0" signs as an empty line.
      bool empty_length =
          api_version_ >= kApiVersion20150221 && it->first == "content-length" && it->second == "0";
      if (!empty_length) text += it->second;
    }
    text += '\n';
  }
  for (const auto& [name, value] : headers) {
    // Only "x-ms-" headers with a value, in lower-cased bytewise order, each as "name:value\n".
    if (name.compare(0, 5, "x-ms-") != 0 || value.empty()) continue;
    text += name;
    text += ':';
    text += value;
    text += '\n';
  }
  // The resource part is "/", the account name and the path, then "\nname:value" for each query
  // parameter.
  text += '/';
  text += account_name_;
  text += request.Path();
  for (const auto& [name, value] : request.GetQueryParameters()) {
    text += '\n';
    text += name;
    text += ':';
    text += value;
  }
  return text;
}

void AccountLogic::Sign(Request& request, const std::string&) const {
  request.SetServiceHeader("version", ApiVersionName(api_version_));
  request.SetServiceHeader("date", FormatCurrentTimeRfc1123());
  // With an empty key the request carries only the version and date headers and no Authorization.
  if (key_.empty()) return;
  std::string text = StringToSign(request);
  std::vector<uint8_t> mac =
      HmacSha256::Instance().Compute(key_.data(), key_.size(), text.data(), text.size());
  request.SetHeader("Authorization", "SharedKey " + account_name_ + ":" + EncodeBase64(mac));
}

}  // namespace Network::Storage::Azure
