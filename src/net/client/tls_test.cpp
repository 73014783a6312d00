// TLS checks against a small local HTTPS server with a throw-away
// self-signed certificate: verification is on unless switched off.
#include "net/client/client.h"
#include "net/http/websocket.h"

#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

namespace brindell::net {
namespace {

// Answers each connection whose handshake succeeds with "ok", one at a time on its own thread,
// using a key and certificate made in memory.
class SelfSignedServer {
 public:
  SelfSignedServer() {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* cert = X509_new();
    // The field counts from zero, so 2 means X.509 version 3.
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), 0);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
    // Issuer equals subject and the certificate is signed with its own key, so no known authority
    // vouches for it; that is what the strict client must refuse.
    X509_set_issuer_name(cert, name);
    X509_sign(cert, key, EVP_sha256());
    ctx_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate(ctx_, cert);
    SSL_CTX_use_PrivateKey(ctx_, key);
    X509_free(cert);
    EVP_PKEY_free(key);

    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 16);
    // The bind left the port at 0, so the kernel's choice is read back here.
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::jthread([this] { Serve(); });
  }
  // The shutdown makes the blocked accept fail, which ends Serve. Only after the join may the
  // socket and context go, as the thread still uses them until then.
  ~SelfSignedServer() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
    SSL_CTX_free(ctx_);
  }
  int port() const { return port_; }

 private:
  void Serve() {
    for (;;) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      SSL* ssl = SSL_new(ctx_);
      SSL_set_fd(ssl, c);
      // A client that rejects the certificate breaks off the handshake; the connection is then
      // dropped and the loop goes on to the next, so one server can take all three dials of the
      // test.
      if (SSL_accept(ssl) == 1) {
        std::string req;
        char buf[4096];
        while (req.find("\r\n\r\n") == std::string::npos) {
          int n = SSL_read(ssl, buf, sizeof buf);
          if (n <= 0) break;
          req.append(buf, static_cast<std::size_t>(n));
        }
        std::string resp = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
        SSL_write(ssl, resp.data(), static_cast<int>(resp.size()));
        SSL_shutdown(ssl);
      }
      SSL_free(ssl);
      ::close(c);
    }
  }

  SSL_CTX* ctx_ = nullptr;
  int fd_ = -1;
  int port_ = 0;
  std::jthread thread_;
};

TEST(TlsTest, ClientsVerifyCertificatesUnlessTold) {
  SelfSignedServer server;
  std::string https = "https://127.0.0.1:" + std::to_string(server.port()) + "/";
  Client strict;
  auto refused = strict.Get(base::Context(), https);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message().find("certificate"), std::string::npos) << refused.error().message();

  Client lax({.verify_tls = false});
  auto ok = lax.Get(base::Context(), https);
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->body, "ok");

  // No options are passed, so this checks the default of DialWebSocket; the refusal comes in the
  // handshake, before this server's plain 200 answer could matter.
  auto ws = DialWebSocket(base::Context(), "wss://127.0.0.1:" + std::to_string(server.port()) + "/ws");
  ASSERT_FALSE(ws);
  EXPECT_NE(ws.error().message().find("certificate"), std::string::npos) << ws.error().message();
}

}  // namespace
}  // namespace brindell::net
