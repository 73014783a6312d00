// The media encryption of the iLink bot API: files lie at the bot API
// encrypted with AES-128 in ECB mode with PKCS#7 padding, under a key that
// travels Base64-encoded in the media reference. The client encrypts what it
// uploads and decrypts what it downloads; the loopback fake does the same.
#pragma once

#include "base/error/error.h"

#include <string>
#include <string_view>

namespace brindell::service::gateway::ilink {

inline constexpr std::size_t kMediaKeyBytes = 16;

// A fresh random key (16 bytes).
std::string NewMediaKey();
// The key of an "aes_key" text: the Base64 of the 16 key bytes, or the Base64
// of their 32 hexadecimal digits. Anything else fails with
// "ilink media: invalid aes_key".
base::Result<std::string> DecodeMediaKey(std::string_view aes_key);
// The "aes_key" text of a key: the standard Base64 of its bytes.
std::string EncodeMediaKey(std::string_view key);

base::Result<std::string> EncryptMedia(std::string_view key, std::string_view plain);
// Fails with "ilink media: decrypt failed" on a wrong key or broken padding.
base::Result<std::string> DecryptMedia(std::string_view key, std::string_view cipher);

}  // namespace brindell::service::gateway::ilink
