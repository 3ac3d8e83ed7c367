// Sealing of stored secrets under the master key.
//
// A sealed value is standard Base64 of: a fresh 12-byte nonce, the AES-256-GCM
// ciphertext of the secret, and the 16-byte tag. The AES key is the SHA-256 of
// the master key's text. A Manager never changes once built; Encrypt and
// Decrypt keep no state and may be called from any number of threads.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace varnok::crypto {

class Manager {
 public:
  // Fails with "master key is required" for an empty key.
  [[nodiscard]] static base::Result<Manager> New(std::string_view masterKey);

  [[nodiscard]] base::Result<std::string> Encrypt(std::string_view plain) const;
  // Fails with the Base64 decoder's error, "ciphertext too short" below 12
  // decoded bytes, or "cipher: message authentication failed".
  [[nodiscard]] base::Result<std::string> Decrypt(std::string_view sealed) const;

 private:
  Manager() = default;
  std::array<unsigned char, 32> key{};
};

// NewManager is the spelling start-up uses.
[[nodiscard]] inline base::Result<Manager> NewManager(std::string_view masterKey) { return Manager::New(masterKey); }

// 32 random bytes as 64 lower-case hexadecimal characters.
[[nodiscard]] base::Result<std::string> GenerateMasterKey();

// The SHA-256 digest of data, raw and as lower-case hex.
std::array<unsigned char, 32> Sha256(std::string_view data);
std::string Sha256Hex(std::string_view data);

}  // namespace varnok::crypto
