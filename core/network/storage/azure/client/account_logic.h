// The Shared Key account: resource paths and request signing for one
// storage account.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/network/storage/common/rest/connection_context.h"

namespace Network::Storage::Azure {

// API version indexes and their "x-ms-version" names.
inline constexpr uint32_t kApiVersion20130815 = 0;
inline constexpr uint32_t kApiVersion20140214 = 1;
inline constexpr uint32_t kApiVersion20150221 = 2;
const char* ApiVersionName(uint32_t index);

// Immutable after construction; used by many threads at once.
class AccountLogic : public Network::Storage::AccountLogic {
 public:
  // Throws 0xfff2 when the key text is not valid Base64.
  AccountLogic(uint32_t api_version, std::string path_prefix, std::string account_name,
               const std::string& key_text);

  std::string MakeResourcePath(const std::string& resource) const override;
  void Sign(Request& request, const std::string& host) const override;

  // The text that Sign hashes (at the request's current state), exposed so
  // the canonical form can be checked against the service's rules.
  std::string StringToSign(const Request& request) const;
  const std::vector<uint8_t>& Key() const { return key_; }

 private:
  uint32_t api_version_;
  std::string path_prefix_;
  std::string account_name_;
  std::vector<uint8_t> key_;
};

// Strict standard Base64: blanks, tabs, CR and LF are skipped; the text must
// end on a complete group; '=' only as final padding. False on any fault.
bool DecodeBase64(const std::string& text, std::vector<uint8_t>& out);
std::string EncodeBase64(const std::vector<uint8_t>& bytes);

}  // namespace Network::Storage::Azure
