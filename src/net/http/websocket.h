// WebSocket connections: the server-side upgrade on the same port as the
// HTTP routes (origin check, text and binary messages, ping/pong, close
// codes) and the client dialer for ws:// and wss:// (TLS verified).
#pragma once

#include "base/error/error.h"
#include "base/sync/context.h"
#include "net/http/http.h"

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace brindell::net {

// The code of a read that ended because the peer closed (see close_code()).
inline constexpr std::string_view kWebSocketClosedCode = "websocket_closed";

enum class MessageType { kText, kBinary };

struct WebSocketMessage {
  MessageType type = MessageType::kText;
  std::string data;
};

// One connection. One thread reads at a time; writes are serialised inside,
// so a reader thread and writer threads may share it.
class WebSocket {
 public:
  virtual ~WebSocket() = default;
  // The next whole message; pings are answered inside. Fails when the
  // connection ends (kWebSocketClosedCode after a close frame).
  virtual base::Result<WebSocketMessage> Read() = 0;
  virtual base::Status Write(MessageType type, std::string_view data) = 0;
  base::Status WriteText(std::string_view data) { return Write(MessageType::kText, data); }
  virtual base::Status Ping(std::string_view payload = {}) = 0;
  // Sends a close frame and waits for the peer's answer. Not while another
  // thread is inside Read, nor after SendClose: the wait reads, and drops,
  // whatever data the peer still sends. Use SendClose or Abort() instead.
  virtual base::Status Close(int code = 1000, std::string_view reason = {}) = 0;
  // Sends a close frame and returns at once, leaving reading to the reader:
  // messages the peer sends before its answer still come out of Read, and
  // its answer ends Read with kWebSocketClosedCode. Later writes fail; a
  // second call does nothing. Safe while another thread is inside Read.
  virtual base::Status SendClose(int code = 1000, std::string_view reason = {}) = 0;
  // Drops the connection without a close frame; a blocked Read returns.
  virtual void Abort() = 0;
  // The peer's close code once a close frame arrived, else 0.
  virtual int close_code() const = 0;
  virtual std::string close_reason() const = 0;
};

struct UpgradeOptions {
  // Decides whether the request's Origin may connect; unset uses
  // DefaultOriginCheck.
  std::function<bool(const Request&)> check_origin;
  std::size_t max_message_bytes = 64u << 20;
};

// True iff r has no Origin, or the Origin's host is r's own host or a
// loopback host ("localhost", "127.0.0.1", "::1").
bool DefaultOriginCheck(const Request& r);
// True iff r asks for a WebSocket upgrade.
bool IsWebSocketUpgrade(const Request& r);

// Answers the handshake on r's connection. On refusal the client has been
// answered (400 for a request that is no WebSocket handshake, 403 for a
// refused origin) and the call fails.
base::Result<std::unique_ptr<WebSocket>> Upgrade(ResponseWriter& w, Request& r, const UpgradeOptions& options = {});

struct DialOptions {
  Header header;
  std::chrono::milliseconds handshake_timeout{45000};
  bool verify_tls = true;
  std::size_t max_message_bytes = 64u << 20;
};

// Connects to a ws://, wss://, http:// or https:// URL. ctx bounds the
// connect and the handshake only.
base::Result<std::unique_ptr<WebSocket>> DialWebSocket(const base::Context& ctx, std::string_view url,
                                                       const DialOptions& options = {});

}  // namespace brindell::net
