// A throw-away Ed25519 key for the update tests: packages signed with it
// pass a program whose build values carry its public half, or a copy of the
// built program with that half stamped into its update-key slot.
#pragma once

#include "base/crypto.h"
#include "base/file.h"
#include "base/signature.h"

#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>

namespace brindell::testkit {

inline std::string TestUpdateSeed() { return std::string(base::kEd25519KeySize, '\x5a'); }
// A key of someone else: its signatures must be refused.
inline std::string OtherUpdateSeed() { return std::string(base::kEd25519KeySize, '\x33'); }

inline std::string UpdatePublicKeyHex(const std::string& seed = TestUpdateSeed()) {
  return base::HexEncode(base::Ed25519PublicKey(seed).value_or(""));
}

// Writes the detached signature of the file's bytes beside it (path + ".sig").
inline bool SignUpdatePackage(const std::filesystem::path& path, const std::string& seed = TestUpdateSeed()) {
  auto bytes = base::ReadFile(path);
  if (!bytes) return false;
  auto sig = base::SignEd25519(seed, *bytes);
  return sig && base::WriteFileAtomic(path.string() + ".sig", *sig).has_value();
}

// Puts key_hex into the update-key slot of the executable at path, the 64
// characters after marker (config::kUpdateKeySlotMarker); false unless
// exactly one slot is found.
inline bool StampUpdateKey(const std::filesystem::path& path, std::string_view marker, const std::string& key_hex) {
  auto bytes = base::ReadFile(path);
  if (!bytes || key_hex.size() != 64) return false;
  std::size_t slot = std::string::npos;
  for (std::size_t at = bytes->find(marker); at != std::string::npos; at = bytes->find(marker, at + 1)) {
    const std::size_t start = at + marker.size();
    if (start + 64 > bytes->size()) continue;
    if (bytes->substr(start, 64).find_first_not_of("0123456789abcdef.") != std::string::npos) continue;
    if (slot != std::string::npos) return false;
    slot = start;
  }
  if (slot == std::string::npos) return false;
  bytes->replace(slot, 64, key_hex);
  std::error_code ec;
  const auto perms = std::filesystem::status(path, ec).permissions();
  return base::WriteFileAtomic(path, *bytes, static_cast<mode_t>(perms)).has_value();
}

}  // namespace brindell::testkit
