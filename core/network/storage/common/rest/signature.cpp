/*
 * Computes HMAC-SHA-256 with OpenSSL's one-shot HMAC call into a 32-byte vector, and hands out a
 * single function-local static instance.
 */
#include "core/network/storage/common/rest/signature.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "core/common/error.h"
#include "core/common/error_codes.h"

LYT_SOURCE_FILE("core/network/storage/common/rest/signature");

namespace Network::Storage {

std::vector<uint8_t> HmacSha256::Compute(const void* key, size_t key_length, const void* data,
                                         size_t data_length) const {
  std::vector<uint8_t> out(32);
  unsigned int length = 0;
  unsigned char* result =
      HMAC(EVP_sha256(), key, static_cast<int>(key_length), static_cast<const unsigned char*>(data),
           data_length, out.data(), &length);
  // On success OpenSSL returns the output pointer it was given, so any other pointer or any length
  // other than 32 counts as a failure.
  if (result != out.data() || length != 32) {
    Common::Error(Common::kErrOutOfMemory, LYT_SITE_AT("ApplyHMAC", 82)).Throw();
  }
  return out;
}

const HmacSha256& HmacSha256::Instance() {
  static const HmacSha256 instance;
  return instance;
}

}  // namespace Network::Storage
