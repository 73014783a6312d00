/*
 * Checks and makes Ed25519 signatures through OpenSSL's EVP interface. Each operation first checks
 * the sizes of keys and signatures, then builds a key object from the raw bytes and, to sign or
 * verify, a digest context around it. VerifyEd25519File maps the file and hands the mapping to
 * VerifyEd25519 as one message, so both give the same verdict for the same bytes. OpenSSL objects
 * sit in owning pointers, so the early returns release them too.
 */
#include "base/signature.h"

#include "base/error/errno_detail.h"

#include <openssl/evp.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

namespace brindell::base {

namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

const unsigned char* Bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

}  // namespace

Status VerifyEd25519(std::string_view public_key, std::string_view message, std::string_view signature) {
  if (public_key.size() != kEd25519KeySize) return Err("the public key is not {} bytes", kEd25519KeySize);
  if (signature.size() != kEd25519SignatureSize) {
    return Err("the signature is {} bytes, not {}", signature.size(), kEd25519SignatureSize);
  }
  Pkey key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, Bytes(public_key), public_key.size()));
  if (!key) return Err("the public key is not an Ed25519 key");
  MdCtx ctx(EVP_MD_CTX_new());
  // Ed25519 does its own hashing, so the digest argument must be null; naming one makes the set-up
  // fail.
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) {
    return Err("cannot set up an Ed25519 check");
  }
  // Ed25519 has no streaming form in OpenSSL 3.0: the message is one piece.
  if (EVP_DigestVerify(ctx.get(), Bytes(signature), signature.size(), Bytes(message), message.size()) != 1) {
    // OpenSSL returns 0 for a mismatch and may return a negative value for other errors; anything
    // but 1 is refused here.
    return Err("the signature does not match");
  }
  return Ok();
}

Status VerifyEd25519File(std::string_view public_key, const std::string& path, std::string_view signature) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Err(ErrnoError(fmt::format("open {}", path), errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    int e = errno;
    ::close(fd);
    return Err(ErrnoError(fmt::format("stat {}", path), e));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return Err("{} is not a regular file", path);
  }
  const auto size = static_cast<std::size_t>(st.st_size);
  // mmap rejects a length of zero, so an empty file is checked as an empty message instead.
  if (size == 0) {
    ::close(fd);
    return VerifyEd25519(public_key, {}, signature);
  }
  void* map = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
  // Taken before the close, which may change errno. The mapping stays valid once the descriptor is
  // closed.
  int e = errno;
  ::close(fd);
  if (map == MAP_FAILED) return Err(ErrnoError(fmt::format("map {}", path), e));
  // The view points straight into the mapping, so the check must finish before munmap; the Status
  // keeps its own text and outlives it.
  auto st_verify = VerifyEd25519(public_key, std::string_view(static_cast<const char*>(map), size), signature);
  ::munmap(map, size);
  return st_verify;
}

Result<std::string> SignEd25519(std::string_view seed, std::string_view message) {
  if (seed.size() != kEd25519KeySize) return Err("the private key is not {} bytes", kEd25519KeySize);
  Pkey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, Bytes(seed), seed.size()));
  if (!key) return Err("the private key is not an Ed25519 key");
  MdCtx ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) {
    return Err("cannot set up Ed25519 signing");
  }
  std::string sig(kEd25519SignatureSize, '\0');
  // Goes in as the room in the buffer and comes back as the bytes written, to which the string is
  // then cut.
  std::size_t len = sig.size();
  if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len, Bytes(message), message.size()) !=
      1) {
    return Err("Ed25519 signing failed");
  }
  sig.resize(len);
  return sig;
}

Result<std::string> Ed25519PublicKey(std::string_view seed) {
  if (seed.size() != kEd25519KeySize) return Err("the private key is not {} bytes", kEd25519KeySize);
  // The seed is the raw private key, and OpenSSL works out the public half from it, so the same
  // seed gives the same public key each time.
  Pkey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, Bytes(seed), seed.size()));
  if (!key) return Err("the private key is not an Ed25519 key");
  std::string pub(kEd25519KeySize, '\0');
  std::size_t len = pub.size();
  if (EVP_PKEY_get_raw_public_key(key.get(), reinterpret_cast<unsigned char*>(pub.data()), &len) != 1) {
    return Err("cannot derive the Ed25519 public key");
  }
  pub.resize(len);
  return pub;
}

}  // namespace brindell::base
