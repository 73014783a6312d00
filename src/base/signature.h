// Ed25519 signatures, as the publisher signs each update package: a
// detached signature of the file's bytes checked against a public key that
// the program was built with. Signing is here for the publisher's tooling
// and the tests.
#pragma once

#include "base/error/error.h"

#include <cstddef>
#include <string>
#include <string_view>

namespace brindell::base {

inline constexpr std::size_t kEd25519KeySize = 32;        // public key, and the private seed
inline constexpr std::size_t kEd25519SignatureSize = 64;  // detached signature

// Ok iff signature is a valid Ed25519 signature of message under public_key
// (32 raw bytes); otherwise an error saying why.
Status VerifyEd25519(std::string_view public_key, std::string_view message, std::string_view signature);

// The same for the whole content of the file at path, which is mapped rather
// than read, so a large package costs no copy in memory.
Status VerifyEd25519File(std::string_view public_key, const std::string& path, std::string_view signature);

// The 64-byte signature of message made with the 32-byte private seed.
Result<std::string> SignEd25519(std::string_view seed, std::string_view message);

// The 32-byte public key of a 32-byte private seed.
Result<std::string> Ed25519PublicKey(std::string_view seed);

}  // namespace brindell::base
