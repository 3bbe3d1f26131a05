// The keyed hash behind Shared Key request signing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace Network::Storage {

class SignatureAlgorithm {
 public:
  virtual std::vector<uint8_t> Compute(const void* key, size_t key_length, const void* data,
                                       size_t data_length) const = 0;
  virtual ~SignatureAlgorithm() = default;
};

// HMAC with SHA-256 over OpenSSL. Stateless; one per process.
class HmacSha256 : public SignatureAlgorithm {
 public:
  // Throws 0xfff2 when OpenSSL fails.
  std::vector<uint8_t> Compute(const void* key, size_t key_length, const void* data,
                               size_t data_length) const override;
  // The process-wide instance, created on first use.
  static const HmacSha256& Instance();
};

}  // namespace Network::Storage
