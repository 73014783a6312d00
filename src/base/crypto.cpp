/*
 * Computes SHA-256 digests through OpenSSL, turns bytes into hex and base64 text, decodes base64,
 * and draws random bytes and UUIDs. Each digest follows one path: construct a Sha256, feed it with
 * Update, then finish it once with Final or FinalHex. Sha256Hex wraps that path for data in memory
 * and Sha256File for a file read in pieces. The two base64 encoders share Encode64 and differ in
 * alphabet and padding, while one decoder takes both forms.
 */
#include "base/crypto.h"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <uuid/uuid.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>

namespace brindell::base {

struct Sha256::Impl {
  EVP_MD_CTX* ctx = nullptr;
};

Sha256::Sha256() : impl_(std::make_unique<Impl>()) {
  impl_->ctx = EVP_MD_CTX_new();
  if (!impl_->ctx || EVP_DigestInit_ex(impl_->ctx, EVP_sha256(), nullptr) != 1) {
    throw std::runtime_error("sha256: OpenSSL digest initialisation failed");
  }
}

Sha256::~Sha256() { EVP_MD_CTX_free(impl_->ctx); }

void Sha256::Update(std::string_view data) { EVP_DigestUpdate(impl_->ctx, data.data(), data.size()); }

std::array<std::uint8_t, 32> Sha256::Final() {
  std::array<std::uint8_t, 32> out{};
  unsigned int len = 0;
  EVP_DigestFinal_ex(impl_->ctx, out.data(), &len);
  return out;
}

std::string Sha256::FinalHex() {
  auto d = Final();
  return HexEncode(std::string_view(reinterpret_cast<const char*>(d.data()), d.size()));
}

std::string Sha256Hex(std::string_view data) {
  Sha256 h;
  h.Update(data);
  return h.FinalHex();
}

// Reads pieces of at most 64 KiB, so memory use doesn't grow with the file. A directory opens but
// fails at the first read, and so yields an error, not a digest.
Result<std::string> Sha256File(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Err(ErrnoError(fmt::format("open {}", path), errno));
  Sha256 h;
  char buf[1 << 16];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      // A signal arriving before any byte was read is no failure; the same read is tried again.
      if (errno == EINTR) continue;
      // Saved first, because close may overwrite errno.
      int e = errno;
      ::close(fd);
      return Err(ErrnoError(fmt::format("read {}", path), e));
    }
    if (n == 0) break;
    h.Update(std::string_view(buf, static_cast<std::size_t>(n)));
  }
  ::close(fd);
  return h.FinalHex();
}

std::string HexEncode(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // Unsigned, because a negative char would index before the start of kHex. Byte 0xAB gives "ab".
  for (unsigned char c : bytes) {
    out += kHex[c >> 4];
    out += kHex[c & 0xF];
  }
  return out;
}

namespace {
constexpr char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kURL[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Packs three bytes into 24 bits and emits them as four 6-bit indexes; a rest of one or two bytes
// gives two or three characters. For "fo", v is 0x666F00, the indexes are 25, 38 and 60, and the
// text is "Zm8", plus "=" when padded.
std::string Encode64(std::string_view data, const char* alphabet, bool pad) {
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  std::size_t i = 0;
  // Going through unsigned char keeps a byte above 0x7F from sign-extending over its neighbours in
  // v.
  auto byte = [&](std::size_t k) { return static_cast<std::uint32_t>(static_cast<unsigned char>(data[k])); };
  for (; i + 3 <= data.size(); i += 3) {
    std::uint32_t v = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
    out += alphabet[v >> 18];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += alphabet[v & 63];
  }
  std::size_t rest = data.size() - i;
  if (rest == 1) {
    std::uint32_t v = byte(i) << 16;
    out += alphabet[v >> 18];
    out += alphabet[(v >> 12) & 63];
    if (pad) out += "==";
  } else if (rest == 2) {
    std::uint32_t v = byte(i) << 16 | byte(i + 1) << 8;
    out += alphabet[v >> 18];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    if (pad) out += '=';
  }
  return out;
}
}  // namespace

std::string Base64Encode(std::string_view data) { return Encode64(data, kStd, true); }
std::string Base64URLEncode(std::string_view data) { return Encode64(data, kURL, false); }

Result<std::string> Base64Decode(std::string_view text) {
  std::string out;
  out.reserve(text.size() * 3 / 4);
  std::uint32_t acc = 0;
  int bits = 0;
  bool padding = false;
  for (char c : text) {
    int v;
    if (c >= 'A' && c <= 'Z') v = c - 'A';
    else if (c >= 'a' && c <= 'z') v = c - 'a' + 26;
    else if (c >= '0' && c <= '9') v = c - '0' + 52;
    else if (c == '+' || c == '-') v = 62;
    else if (c == '/' || c == '_') v = 63;
    else if (c == '=') { padding = true; continue; }
    else if (c == ' ' || c == '\n' || c == '\r' || c == '\t') continue;
    else return Err("illegal base64 data: unexpected character {:?}", std::string(1, c));
    // Further "=" and white space have already continued the loop, so only a data character after
    // padding gets here.
    if (padding) return Err("illegal base64 data: data after padding");
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    // Only the low bits of acc are still pending; older ones shift out harmlessly. For "Zg", 25
    // and 32 make acc 1632 with 12 bits, and 1632 >> 4 is 102, the letter "f".
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  // Whole groups leave 0 bits, and endings of two or three characters leave 4 or 2. Six means a
  // lone last character, too little for a byte.
  if (bits >= 6) return Err("illegal base64 data: truncated input");
  return out;
}

std::string NewUUID() {
  uuid_t id;
  uuid_generate_random(id);
  // 36 characters and the terminating NUL.
  char text[37];
  uuid_unparse_lower(id, text);
  return text;
}

std::string RandomBytes(std::size_t n) {
  std::string out(n, '\0');
  // RAND_bytes takes an int count: larger requests go in pieces.
  constexpr std::size_t kMaxPiece = 1u << 30;
  for (std::size_t at = 0; at < n; at += kMaxPiece) {
    const std::size_t piece = std::min(kMaxPiece, n - at);
    if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data() + at), static_cast<int>(piece)) != 1) {
      throw std::runtime_error("random: OpenSSL has no entropy");
    }
  }
  return out;
}

}  // namespace brindell::base
