/*
 * Checks sealing and opening through Manager's public calls: round trips, wrong keys, altered
 * text, short input and the form of generated keys.
 */
#include "internal/crypto/sealer.h"

#include <gtest/gtest.h>

#include "internal/base/strings.h"

namespace varnok::crypto {
namespace {

TEST(Sealer, RoundTripWithFreshNonces) {
  auto m = Manager::New("k");
  ASSERT_TRUE(m.has_value());
  auto a = m->Encrypt("secret");
  auto b = m->Encrypt("secret");
  ASSERT_TRUE(a && b);
  // Equal plaintexts must differ once sealed, which shows that the nonce changes.
  EXPECT_NE(*a, *b);
  EXPECT_EQ(*m->Decrypt(*a), "secret");
  EXPECT_EQ(*m->Decrypt(*b), "secret");
  auto empty = m->Encrypt("");
  // An empty secret still carries 12 + 16 = 28 bytes, and Base64 turns those into 40 characters.
  EXPECT_EQ(empty->size(), 40u);
  EXPECT_EQ(*m->Decrypt(*empty), "");
  EXPECT_EQ(m->Encrypt(std::string(100, 'x'))->size(), 4 * ((28 + 100 + 2) / 3));
}

TEST(Sealer, RefusesWrongKeyAndTampering) {
  auto m = *Manager::New("abcdef");
  auto other = *Manager::New("ABCDEF");  // case matters
  auto sealed = *m.Encrypt("pw");
  EXPECT_EQ(other.Decrypt(sealed).error().Message(), "cipher: message authentication failed");
  for (size_t i = 0; i + 2 < sealed.size(); ++i) {
    std::string t = sealed;
    // The replacement differs from the old character in either case, so each pass really alters
    // the text.
    t[i] = t[i] == 'A' ? 'B' : 'A';
    auto r = m.Decrypt(t);
    if (r) ADD_FAILURE() << "tampered at " << i << " still opened";
  }
}

TEST(Sealer, ShortInputs) {
  auto m = *Manager::New("k");
  EXPECT_EQ(m.Decrypt("").error().Message(), "ciphertext too short");
  // 11 bytes is one short of a nonce, and 27 is one short of nonce plus tag, hence the two
  // messages.
  EXPECT_EQ(m.Decrypt(base::Base64Encode(std::string(11, 'a'))).error().Message(), "ciphertext too short");
  EXPECT_EQ(m.Decrypt(base::Base64Encode(std::string(27, 'a'))).error().Message(),
            "cipher: message authentication failed");
  EXPECT_FALSE(m.Decrypt("not base64!").has_value());
  EXPECT_EQ(Manager::New("").error().Message(), "master key is required");
}

TEST(Sealer, GeneratedKeyIsLowerHex) {
  auto k = GenerateMasterKey();
  ASSERT_TRUE(k.has_value());
  EXPECT_EQ(k->size(), 64u);
  EXPECT_EQ(k->find_first_not_of("0123456789abcdef"), std::string::npos);
}

}  // namespace
}  // namespace varnok::crypto
