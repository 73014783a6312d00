// Hashing, encoding and identifiers: thin wrappers over OpenSSL and libuuid.
// Only two things here can fail, and both throw std::runtime_error instead of
// returning an Error: the Sha256 constructor (OpenSSL cannot set up a digest,
// which means it cannot allocate) and RandomBytes (the system's random source
// fails). Like std::bad_alloc these leave the process unable to work, so no
// caller catches them; everything else here never throws.
#pragma once

#include "base/error/error.h"

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace brindell::base {

// Incremental SHA-256 for data that arrives in pieces (downloads, files).
class Sha256 {
 public:
  // Throws std::runtime_error when OpenSSL cannot set up the digest.
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void Update(std::string_view data);
  // The digest; the object must not be updated afterwards.
  std::array<std::uint8_t, 32> Final();
  std::string FinalHex();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Lower-case hexadecimal SHA-256 of data.
std::string Sha256Hex(std::string_view data);
// Lower-case hexadecimal SHA-256 of a file's content.
Result<std::string> Sha256File(const std::string& path);

std::string HexEncode(std::string_view bytes);

// Standard base64 with padding, and its URL-safe form without padding.
std::string Base64Encode(std::string_view data);
std::string Base64URLEncode(std::string_view data);
// Accepts the standard and the URL-safe alphabet, with or without padding,
// ignoring white space; fails on any other character.
Result<std::string> Base64Decode(std::string_view text);

// A random version-4 UUID in lower-case canonical form.
std::string NewUUID();
// n bytes from the system's secure random source; throws std::runtime_error
// when that source fails.
std::string RandomBytes(std::size_t n);

}  // namespace brindell::base
