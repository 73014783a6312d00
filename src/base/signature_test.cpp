/*
 * Checks the Ed25519 functions against one published vector, then against inputs that each break a
 * single thing, and last over a file on disk. The hex constants are decoded once at start-up and
 * the tests share them. The refusal texts are compared word for word, so rewording an error breaks
 * a test here.
 */
#include "base/signature.h"

#include "base/file.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

namespace brindell::base {
namespace {

// Reads two digits per byte, so "4cc" gives the single byte 0x4c and drops the odd last digit.
// std::stoi throws when a pair does not start with a hex digit.
std::string Ed25519Unhex(std::string_view hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  }
  return out;
}

// RFC 8032, section 7.1, test 2 (one-byte message 0x72).
const std::string kRfcSeed = Ed25519Unhex("4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb");
const std::string kRfcPublic = Ed25519Unhex("3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c");
const std::string kRfcSignature = Ed25519Unhex(
    "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da"
    "085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00");

TEST(Ed25519Test, SignsAndVerifiesAsTheStandardSays) {
  EXPECT_EQ(Ed25519PublicKey(kRfcSeed).value_or(""), kRfcPublic);
  EXPECT_EQ(SignEd25519(kRfcSeed, "\x72").value_or(""), kRfcSignature);
  EXPECT_TRUE(VerifyEd25519(kRfcPublic, "\x72", kRfcSignature));

  std::string flipped = kRfcSignature;
  // Changes one bit and keeps the length at 64, so the refusal has to come from the signature
  // check and not from the size check.
  flipped[10] ^= 1;
  const std::string other = *Ed25519PublicKey(std::string(32, '\x07'));
  struct Case {
    std::string key, message, signature, why;
  } cases[] = {
      {kRfcPublic, "\x73", kRfcSignature, "the signature does not match"},
      {kRfcPublic, "\x72", flipped, "the signature does not match"},
      {other, "\x72", kRfcSignature, "the signature does not match"},
      {kRfcPublic, "\x72", kRfcSignature.substr(0, 63), "the signature is 63 bytes, not 64"},
      {kRfcPublic, "\x72", "", "the signature is 0 bytes, not 64"},
      {kRfcPublic.substr(1), "\x72", kRfcSignature, "the public key is not 32 bytes"},
  };
  for (const Case& c : cases) {
    auto st = VerifyEd25519(c.key, c.message, c.signature);
    // Stops here on an unexpected success, because error() on the next line needs a failed result.
    ASSERT_FALSE(st) << c.why;
    EXPECT_EQ(st.error().message(), c.why);
  }
}

TEST(Ed25519Test, VerifiesAFileWholeAndRefusesAnyChange) {
  char tmpl[] = "/tmp/brindell-signature-test-XXXXXX";
  // mkdtemp writes the final name over the X's, so tmpl must be a writable array and dir is built
  // only afterwards.
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::filesystem::path dir = tmpl;
  const auto path = dir / "pkg";
  std::string content(3 << 20, 'p');  // past any single read buffer
  // Signed and altered content differ only in this last byte, so a verifier that stopped reading
  // early would miss the change.
  content.back() = 'q';
  ASSERT_TRUE(WriteFileAtomic(path, content));
  const std::string sig = *SignEd25519(kRfcSeed, content);
  EXPECT_TRUE(VerifyEd25519File(kRfcPublic, path.string(), sig));

  content.back() = 'r';
  ASSERT_TRUE(WriteFileAtomic(path, content));
  EXPECT_FALSE(VerifyEd25519File(kRfcPublic, path.string(), sig));
  ASSERT_TRUE(WriteFileAtomic(path, ""));
  EXPECT_FALSE(VerifyEd25519File(kRfcPublic, path.string(), sig));
  // An empty file is not refused for being empty: the signature of the empty message still
  // verifies it.
  EXPECT_TRUE(VerifyEd25519File(kRfcPublic, path.string(), *SignEd25519(kRfcSeed, "")));
  EXPECT_FALSE(VerifyEd25519File(kRfcPublic, (dir / "missing").string(), sig));
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace brindell::base
