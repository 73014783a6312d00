// The skill socket: the server inside the desktop process that answers each
// `skill` command's one request, and the client call that sends it. The
// server listens on two private byte-stream sockets in the data folder: the
// person's "Brindell-skill-v1.sock", and "Brindell-skill-sandbox-v1.sock",
// the only one the work agent's sandbox binds for its commands, so that a
// request through it is known to be a sandboxed caller's. A peer of another
// user is closed without an answer on either. The server knows nothing of
// operations: it hands each valid request, with its kind of caller, to its
// Handler.
#pragma once

#include "base/error/error.h"
#include "base/sync/context.h"
#include "logger/logger.h"
#include "skillcontrol/protocol.h"

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>

namespace brindell::skillcontrol {

// Who sent a request, by the socket it came through.
enum class CallerKind {
  kPerson,     // the person's own `skill` command
  kSandboxed,  // a command the work agent's sandbox runs for a model
};

// Carries out one request. Called on the connection's own task, for many
// requests at once; ctx ends at the request's time-out or when the server
// stops for good.
class Handler {
 public:
  virtual ~Handler() = default;
  virtual Response HandleSkillControl(const base::Context& ctx, const Request& req) = 0;
  // The request of a caller of that kind. A handler that does not tell
  // callers apart answers both alike; the skill-control service does.
  virtual Response HandleCallerRequest(const base::Context& ctx, const Request& req, CallerKind) {
    return HandleSkillControl(ctx, req);
  }
};

// The person's socket's path in a data folder.
std::filesystem::path SkillSocketPath(const std::filesystem::path& data_dir);
// The sandbox's socket's path in a data folder.
std::filesystem::path SandboxSkillSocketPath(const std::filesystem::path& data_dir);

// The variable that names the socket a client dials instead: a command in
// the work agent's sandbox finds the socket bound at a fixed path there.
inline constexpr std::string_view kSkillSocketEnv = "BRINDELL_SKILL_SOCKET";
// The socket a client dials: the absolute path in $BRINDELL_SKILL_SOCKET,
// else SkillSocketPath(data_dir).
std::filesystem::path ClientSkillSocketPath(const std::filesystem::path& data_dir);

struct ServerOptions {
  std::shared_ptr<logger::Logger> log;  // the process logger when null
  // How long Stop lets requests still running answer before it cancels them.
  std::chrono::milliseconds stop_grace{5000};
  // How long a connection may take to send its request; then it is answered
  // "invalid_request" and closed, so a silent client holds no task for ever.
  std::chrono::milliseconds request_read_timeout{60000};
  // How long the answer may take to be written; a client that stops reading
  // is then dropped, so it holds no task until Stop.
  std::chrono::milliseconds response_write_timeout{60000};
};

class Server {
 public:
  Server(std::shared_ptr<Handler> handler, std::filesystem::path data_dir, ServerOptions options = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Listens on both sockets and starts the accept loop; success without
  // doing anything when already listening. "skill control handler is
  // required" without a handler, "listen skill control pipe: <cause>" when a
  // socket cannot be made (then neither is left).
  base::Status Start();
  // Ends the accept loop at once and removes the sockets; requests still being
  // served get the grace to answer, then their contexts are cancelled and
  // their tasks joined. Harmless when not listening.
  void Stop();

  const std::filesystem::path& SocketPath() const { return socket_path_; }
  const std::filesystem::path& SandboxSocketPath() const { return sandbox_socket_path_; }

  // What one Start owns until its Stop (defined with the server's code).
  struct Listening;

 private:
  std::shared_ptr<Handler> handler_;
  std::filesystem::path socket_path_;
  std::filesystem::path sandbox_socket_path_;
  ServerOptions options_;
  std::mutex mu_;  // guards listening_
  std::unique_ptr<Listening> listening_;
};

// Sends one request to the server at ClientSkillSocketPath(data_dir) and reads its
// response, whatever its ok says. A request that fails Validate is returned
// that error and nothing is dialled. ctx's deadline or cancellation ends the
// exchange. Errors: "brindell desktop process is not running or skill
// control is unavailable: <cause>", "write skill control request: <cause>",
// "read skill control response: <cause>" (also for more than 16 MiB).
base::Result<Response> Call(const base::Context& ctx, const std::filesystem::path& data_dir, const Request& req);

}  // namespace brindell::skillcontrol
