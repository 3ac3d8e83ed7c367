/*
 * Encrypts and decrypts short texts with AES-256-GCM through OpenSSL's EVP calls. Manager::New
 * hashes the key text into the AES key, Encrypt builds nonce, ciphertext and tag in one buffer and
 * encodes it, and Decrypt cuts the decoded buffer at the same offsets. Failures come back as error
 * results.
 */
#include "internal/crypto/sealer.h"

#include <memory>

#include <openssl/evp.h>
#include <openssl/sha.h>

#include "internal/base/random.h"
#include "internal/base/strings.h"

namespace varnok::crypto {

namespace {

// 12 bytes is the default GCM nonce length in OpenSSL, so neither direction sets a length before
// init.
constexpr size_t kNonceSize = 12;
constexpr size_t kTagSize = 16;

struct CipherCtxDeleter {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxDeleter>;

// Shared by the failures in Decrypt that follow decoding, so a truncated value and a wrong key
// read the same.
const base::Error& authError() {
  static const base::Error e("cipher: message authentication failed");
  return e;
}

}  // namespace

std::array<unsigned char, 32> Sha256(std::string_view data) {
  std::array<unsigned char, 32> out{};
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), out.data());
  return out;
}

std::string Sha256Hex(std::string_view data) {
  auto d = Sha256(data);
  return base::HexEncode(std::string_view(reinterpret_cast<const char*>(d.data()), d.size()));
}

base::Result<Manager> Manager::New(std::string_view masterKey) {
  if (masterKey.empty()) return base::Fail("master key is required");
  // The constructor is private, so a Manager gets its key here, after the empty check.
  Manager m;
  m.key = Sha256(masterKey);
  return m;
}

base::Result<std::string> GenerateMasterKey() { return base::RandomHex(32); }

base::Result<std::string> Manager::Encrypt(std::string_view plain) const {
  // GCM loses its protection when a nonce repeats under one key, so each call draws a new one.
  auto nonce = base::RandomBytes(kNonceSize);
  if (!nonce) return std::unexpected(nonce.error());
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return base::Fail("cipher: out of memory");
  std::string out = *nonce;
  // Sized once up front, as dst points into this buffer: "secret" needs 12 + 6 + 16 = 34 bytes.
  out.resize(kNonceSize + plain.size() + kTagSize);
  auto* dst = reinterpret_cast<unsigned char*>(out.data());
  int len = 0;
  if (EVP_EncryptInit_ex2(ctx.get(), EVP_aes_256_gcm(), key.data(), dst, nullptr) != 1 ||
      EVP_EncryptUpdate(ctx.get(), dst + kNonceSize, &len, reinterpret_cast<const unsigned char*>(plain.data()),
                        static_cast<int>(plain.size())) != 1) {
    return base::Fail("cipher: encryption failed");
  }
  int fin = 0;
  // Final writes no further bytes in GCM but completes the tag, so it must run before the tag is
  // read.
  if (EVP_EncryptFinal_ex(ctx.get(), dst + kNonceSize + len, &fin) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize, dst + kNonceSize + plain.size()) != 1) {
    return base::Fail("cipher: encryption failed");
  }
  return base::Base64Encode(out);
}

base::Result<std::string> Manager::Decrypt(std::string_view sealed) const {
  auto raw = base::Base64Decode(sealed);
  if (!raw) return std::unexpected(raw.error());
  if (raw->size() < kNonceSize) return base::Fail("ciphertext too short");
  // From 12 to 27 bytes there is a nonce but no room for a tag; this check also keeps ctLen from
  // wrapping below zero.
  if (raw->size() < kNonceSize + kTagSize) return std::unexpected(authError());
  const auto* src = reinterpret_cast<const unsigned char*>(raw->data());
  size_t ctLen = raw->size() - kNonceSize - kTagSize;
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return base::Fail("cipher: out of memory");
  std::string plain(ctLen, '\0');
  auto* dst = reinterpret_cast<unsigned char*>(plain.data());
  int len = 0;
  if (EVP_DecryptInit_ex2(ctx.get(), EVP_aes_256_gcm(), key.data(), src, nullptr) != 1 ||
      EVP_DecryptUpdate(ctx.get(), dst, &len, src + kNonceSize, static_cast<int>(ctLen)) != 1) {
    return std::unexpected(authError());
  }
  unsigned char tag[kTagSize];
  std::copy(src + kNonceSize + ctLen, src + raw->size(), tag);
  int fin = 0;
  // The expected tag must be set before Final, which compares it. Until Final succeeds, plain
  // holds unverified bytes and must not be returned.
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, tag) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), dst + len, &fin) != 1) {
    return std::unexpected(authError());
  }
  return plain;
}

}  // namespace varnok::crypto
