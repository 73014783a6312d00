#include "service/gateway/ilink/media.h"

#include "base/crypto.h"

#include <openssl/evp.h>

#include <cctype>
#include <memory>

namespace brindell::service::gateway::ilink {

namespace {

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

base::Result<std::string> RunCipher(std::string_view key, std::string_view in, bool encrypt) {
  if (key.size() != kMediaKeyBytes) return base::Err("ilink media: invalid aes_key");
  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return base::Err("ilink media: cipher unavailable");
  const auto* k = reinterpret_cast<const unsigned char*>(key.data());
  if (EVP_CipherInit_ex(ctx.get(), EVP_aes_128_ecb(), nullptr, k, nullptr, encrypt ? 1 : 0) != 1) {
    return base::Err("ilink media: cipher unavailable");
  }
  std::string out(in.size() + 32, '\0');
  int n = 0;
  int tail = 0;
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  const bool ok = EVP_CipherUpdate(ctx.get(), o, &n, reinterpret_cast<const unsigned char*>(in.data()),
                                   static_cast<int>(in.size())) == 1 &&
                  EVP_CipherFinal_ex(ctx.get(), o + n, &tail) == 1;
  if (!ok) return base::Err(base::Error(encrypt ? "ilink media: encrypt failed" : "ilink media: decrypt failed"));
  out.resize(static_cast<std::size_t>(n + tail));
  return out;
}

bool IsHex(std::string_view s) {
  for (char c : s) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  return (std::tolower(static_cast<unsigned char>(c)) - 'a') + 10;
}

}  // namespace

std::string NewMediaKey() { return base::RandomBytes(kMediaKeyBytes); }

base::Result<std::string> DecodeMediaKey(std::string_view aes_key) {
  auto raw = base::Base64Decode(aes_key);
  if (!raw) return base::Err("ilink media: invalid aes_key");
  if (raw->size() == kMediaKeyBytes) return *raw;
  if (raw->size() == 2 * kMediaKeyBytes && IsHex(*raw)) {
    std::string key(kMediaKeyBytes, '\0');
    for (std::size_t i = 0; i < kMediaKeyBytes; ++i) {
      key[i] = static_cast<char>(HexValue((*raw)[2 * i]) * 16 + HexValue((*raw)[2 * i + 1]));
    }
    return key;
  }
  return base::Err("ilink media: invalid aes_key");
}

std::string EncodeMediaKey(std::string_view key) { return base::Base64Encode(key); }

base::Result<std::string> EncryptMedia(std::string_view key, std::string_view plain) {
  return RunCipher(key, plain, true);
}

base::Result<std::string> DecryptMedia(std::string_view key, std::string_view cipher) {
  return RunCipher(key, cipher, false);
}

}  // namespace brindell::service::gateway::ilink
