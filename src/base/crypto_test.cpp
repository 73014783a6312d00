/*
 * Checks the hashes against known digests, base64 against fixed text in both directions, and the
 * random helpers by the form, distinctness and length of their results.
 */
#include "base/crypto.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>

namespace brindell::base {
namespace {

TEST(CryptoTest, Sha256KnownVectorsAndIncremental) {
  EXPECT_EQ(Sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(Sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  Sha256 h;
  h.Update("a");
  h.Update("bc");
  EXPECT_EQ(h.FinalHex(), Sha256Hex("abc"));
}

TEST(CryptoTest, Base64RoundTripsBothAlphabets) {
  // The last case, bytes FB FF, yields indexes 62 and 63, the two places where the alphabets
  // differ.
  struct Case {
    std::string in, std_form, url_form;
  } cases[] = {
      {"", "", ""}, {"f", "Zg==", "Zg"}, {"fo", "Zm8=", "Zm8"}, {"foo", "Zm9v", "Zm9v"},
      {"\xfb\xff", "+/8=", "-_8"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Base64Encode(c.in), c.std_form);
    EXPECT_EQ(Base64URLEncode(c.in), c.url_form);
    EXPECT_EQ(*Base64Decode(c.std_form), c.in);
    EXPECT_EQ(*Base64Decode(c.url_form), c.in);
  }
  // One input for each way to fail: a foreign character, data after padding, and a lone character
  // that holds just six bits.
  EXPECT_FALSE(Base64Decode("Zm9v!"));
  EXPECT_FALSE(Base64Decode("Zg==Zg"));
  EXPECT_FALSE(Base64Decode("Z"));
}

TEST(CryptoTest, UuidsAreVersion4AndDistinct) {
  // The fixed 4 is the version digit, and [89ab] holds the variant bits.
  std::regex v4("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    std::string id = NewUUID();
    EXPECT_TRUE(std::regex_match(id, v4)) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 100u);
  EXPECT_EQ(RandomBytes(16).size(), 16u);
}

}  // namespace
}  // namespace brindell::base
