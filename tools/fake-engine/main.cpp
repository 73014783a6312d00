// fake-engine: stands in for any outside engine server (see script.h for the
// script beside the executable that tells it what to be).
#include "base/crypto.h"
#include "base/sync/context.h"
#include "base/text/text.h"
#include "net/http/http.h"
#include "net/http/multipart.h"
#include "net/http/router.h"
#include "net/http/websocket.h"
#include "net/server.h"
#include "script.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <thread>

// Loads the script that belongs to the executable's path and plays the server it describes until a
// signal or a scripted death ends it. main records the start, takes the lock, prints the console
// lines and waits out the load delay before it opens a port, so clients cannot connect while it is
// loading. A request is matched to a route by its form conditions, takes that route's next reply
// and goes to Answer, or to AnswerLive when events must leave while the body is still arriving.
// Recorder, console, admin state and turns are shared between handlers and guarded by mutexes. A
// normal stop closes the servers and removes the lock; Crash skips both.
extern char** environ;

namespace {

namespace net = brindell::net;
using nlohmann::json;

std::mutex console_mu;  // keeps lines of different threads whole

void Say(const fake_engine::ConsoleLine& line) {
  // Waits before taking the lock, so a slow line does not hold up the output of other threads.
  if (line.delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(line.delay_ms));
  std::lock_guard lock(console_mu);
  std::FILE* f = line.to_stderr ? stderr : stdout;
  std::fputs(line.text.c_str(), f);
  if (line.newline) std::fputc('\n', f);
  // Output into a pipe is buffered in blocks, so without the flush a reader would get the line
  // late, or not at all if the process is killed.
  std::fflush(f);
}

void SayAll(const std::vector<fake_engine::ConsoleLine>& lines) {
  for (const auto& l : lines) Say(l);
}

// Appends one JSON line per event, flushed at once, so a test reads what
// reached the engine even after the process was killed.
class Recorder {
 public:
  explicit Recorder(std::string path) : path_(std::move(path)) {}
  // Invalid UTF-8 in an argument or header is replaced, where dump would otherwise throw, and an
  // event is dropped when the file cannot be opened. Neither stops the server.
  void Add(const json& event) {
    if (path_.empty()) return;
    // One write of the whole line on an appending descriptor: several
    // servers of one test share the file, and a reader must never find two
    // records run together or half of one.
    std::string line = event.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
    // The mutex orders the threads of this process; the append mode does the same between
    // processes.
    std::lock_guard lock(file_mu_);
    int fd = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return;
    (void)!::write(fd, line.data(), line.size());
    ::close(fd);
  }

 private:
  // Empty when the script names no record file, which turns recording off.
  std::string path_;
  std::mutex file_mu_;
};

// A token router's admin setup: what the POSTs merged, mirrored to config.toml.
class SetupState {
 public:
  // Writes the file at once, so config.toml shows the initial state before the first POST.
  SetupState(json initial, std::filesystem::path config) : state_(std::move(initial)), config_(std::move(config)) {
    std::lock_guard lock(mu_);
    WriteConfigLocked();
  }
  // Hands out a copy made under the lock, so the caller can serialise it while another request
  // merges.
  json Get() {
    std::lock_guard lock(mu_);
    return state_;
  }
  // False for a body that is not a JSON object.
  bool Merge(const std::string& body) {
    // With exceptions off, malformed text gives a discarded value, which is no object either, so
    // one check covers both cases.
    json update = json::parse(body, nullptr, false);
    if (!update.is_object()) return false;
    std::lock_guard lock(mu_);
    // Merges key by key inside a section: {"edge": {"model": "m"}} leaves an existing
    // edge.base_url alone. A section whose value is not an object is skipped, and the call still
    // succeeds.
    for (const auto& [name, value] : update.items()) {
      if (!value.is_object()) continue;
      // Clearing wins over other keys sent in the same section.
      if (value.value("clear", false)) {
        state_.erase(name);
        continue;
      }
      // Indexing creates a null entry for a new name; it has to become an object before keys are
      // set in it.
      if (!state_[name].is_object()) state_[name] = json::object();
      for (const auto& [k, v] : value.items()) state_[name][k] = v;
    }
    WriteConfigLocked();
    return true;
  }

 private:
  // The caller holds mu_, which also keeps two writers off the one temporary file.
  void WriteConfigLocked() {
    if (config_.empty()) return;
    std::string text;
    for (const auto& [name, value] : state_.items()) {
      if (!value.is_object()) continue;
      // The gateway section keeps its bare name, others go below upstream: edge becomes
      // [upstream.edge].
      text += name == "gateway" ? "[gateway]\n" : "[upstream." + name + "]\n";
      for (const auto& [k, v] : value.items()) {
        // Nested values and nulls are left out. dump puts strings in quotes and leaves numbers and
        // booleans bare.
        if (v.is_primitive() && !v.is_null()) text += k + " = " + v.dump() + "\n";
      }
      text += "\n";
    }
    const auto tmp = config_.string() + ".tmp";
    // The unnamed stream is closed at the end of this statement, before the rename, which then
    // swaps the finished file in so that a reader does not meet a half-written one.
    std::ofstream(tmp) << text;
    std::error_code ec;
    std::filesystem::rename(tmp, config_, ec);
  }

  std::mutex mu_;
  json state_;
  // Empty when the home flag was not given; the state then lives in memory alone.
  std::filesystem::path config_;
};

json RequestEvent(net::Request& r, const std::string& body) {
  json headers = json::object();
  // Names are lowercased for easy lookup; of a header sent twice the last value stays.
  for (const auto& e : r.header.Entries()) headers[brindell::base::ToLowerASCII(e.first)] = e.second;
  json ev{{"event", "request"}, {"method", r.method}, {"path", r.path}, {"query", r.raw_query}, {"headers", headers}};
  // JSON text must be UTF-8, so other bodies go under a key of their own in base64, and a reader
  // can tell the two apart by the key.
  if (brindell::base::IsValidUTF8(body)) {
    ev["body"] = body;
  } else {
    ev["body_base64"] = brindell::base::Base64Encode(body);
  }
  return ev;
}

// The parts (name -> body) of a multipart/form-data body; none for any other.
std::vector<std::pair<std::string, std::string>> FormParts(net::Request& r, const std::string& body) {
  std::vector<std::pair<std::string, std::string>> out;
  auto type = net::ParseMediaType(r.header.Get("Content-Type"));
  if (!type || type->type != "multipart/form-data" || !type->params.contains("boundary")) return out;
  auto reader = net::StringBody(body);
  net::MultipartReader form(*reader, type->params["boundary"]);
  // Ends at the last part or at the first error, keeping the parts read so far. Repeated names
  // stay in the list in their order.
  for (;;) {
    auto part = form.NextPart();
    if (!part || !*part) break;
    auto content = net::ReadAll(**part);
    if (!content) break;
    out.emplace_back((*part)->name, std::move(*content));
  }
  return out;
}

// _Exit runs no destructors or exit handlers and need not flush, hence the flushes before it. Open
// connections break off and a lock file stays behind.
[[noreturn]] void Crash(int code) {
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(code);
}

void Sleep(int ms) {
  if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// WebSocket replies are finished first, as the scripted status and headers play no part in them.
// The whole-body kinds return from inside the switch, and the two streamed kinds leave it for the
// loop at the end.
void Answer(net::ResponseWriter& w, net::Request& r, const fake_engine::Reply& reply) {
  using Kind = fake_engine::Reply::Kind;
  if (reply.kind == Kind::kWebSocket) {
    auto ws = net::Upgrade(w, r);
    if (!ws) return;
    for (const auto& m : reply.pieces) {
      // Waits before the first message too, unlike the streams below, which pause only between
      // pieces.
      Sleep(reply.interval_ms);
      if (!(*ws)->WriteText(m)) return;
    }
    // Echoes until a read or write fails, passing the message type back so that binary stays
    // binary. Without echo the socket is closed after the scripted messages.
    while (reply.echo) {
      auto msg = (*ws)->Read();
      if (!msg) return;
      if (!(*ws)->Write(msg->type, msg->data)) return;
    }
    (void)(*ws)->Close();
    return;
  }
  for (const auto& [k, v] : reply.headers) w.Headers().Set(k, v);
  const bool stream = reply.kind == Kind::kSSE || reply.kind == Kind::kNDJSON;
  // A reply that is sent whole has no pieces to count, so the process dies before any of it is
  // written.
  if (reply.crash && !stream) Crash(reply.crash->code);
  switch (reply.kind) {
    case Kind::kJSON:
      net::WriteJSON(w, reply.status, reply.json);
      return;
    case Kind::kBody:
      net::WriteBody(w, reply.status, reply.content_type, reply.body);
      return;
    case Kind::kFile: {
      // Opened for each request, so a test can add or replace the file while the fake runs.
      std::ifstream in(reply.file, std::ios::binary);
      if (!in) {
        net::WriteBody(w, 404, "text/plain; charset=utf-8", "fake-engine: no file " + reply.file + "\n");
        return;
      }
      std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      if (reply.interval_ms <= 0) {
        net::WriteBody(w, reply.status, reply.content_type, bytes);
        return;
      }
      w.Headers().Set("Content-Type", reply.content_type);
      // Has to be set before WriteHeader sends the headers off.
      w.Headers().Set("Content-Length", std::to_string(bytes.size()));
      w.WriteHeader(reply.status);
      // For 10500 bytes in pieces of 1000, the last round starts at 10000 and substr cuts it to
      // 500.
      for (std::size_t at = 0; at < bytes.size(); at += reply.piece_bytes) {
        // The first piece goes out without a pause. A true result from the wait ends the reply
        // early.
        if (at > 0 && r.ctx.WaitFor(std::chrono::milliseconds(reply.interval_ms))) return;
        if (!w.Write(std::string_view(bytes).substr(at, reply.piece_bytes)) || !w.Flush()) return;
      }
      return;
    }
    case Kind::kMultipart: {
      // The random part, 16 hex digits, makes it very unlikely that the boundary turns up inside a
      // part.
      const std::string boundary = "fakeengineboundary" + brindell::base::HexEncode(brindell::base::RandomBytes(8));
      std::string body;
      for (const auto& p : reply.parts) {
        body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + p.name + "\"";
        if (!p.filename.empty()) body += "; filename=\"" + p.filename + "\"";
        body += "\r\nContent-Type: " + p.content_type + "\r\n\r\n" + p.body + "\r\n";
      }
      body += "--" + boundary + "--\r\n";
      net::WriteBody(w, reply.status, "multipart/form-data; boundary=" + boundary, body);
      return;
    }
    default:
      break;
  }
  if (reply.kind == Kind::kSSE) {
    net::PrepareSSE(w);
  } else {
    w.Headers().Set("Content-Type", "application/x-ndjson");
  }
  // Headers are flushed ahead of the pieces, so a crash with "after" at 0 still lets the client
  // see the status.
  w.WriteHeader(reply.status);
  (void)w.Flush();
  int sent = 0;
  for (const auto& piece : reply.pieces) {
    // Checked before a piece is sent: with "after" at 1 the first piece goes out at sent = 0 and
    // the process dies on reaching the second.
    if (reply.crash && sent == reply.crash->after) {
      // Give the pieces already flushed time to reach the client before the
      // connection dies with the process.
      Sleep(100);
      Crash(reply.crash->code);
    }
    if (sent > 0) Sleep(reply.interval_ms);
    auto st = reply.kind == Kind::kSSE ? net::WriteSSE(w, "", piece) : w.Write(piece + "\n");
    if (!st || !w.Flush()) return;
    ++sent;
  }
  // Reached when "after" is at least the number of pieces, as the loop then ends before its own
  // check can hold.
  if (reply.crash) Crash(reply.crash->code);
}

// A live reply: the events stream out while the request body still comes in,
// each group once its byte count has arrived, the reply's "sse" at the end.
// Returns the body read.
std::string AnswerLive(net::ResponseWriter& w, net::Request& r, const fake_engine::Reply& reply) {
  for (const auto& [k, v] : reply.headers) w.Headers().Set(k, v);
  net::PrepareSSE(w);
  w.WriteHeader(reply.status);
  (void)w.Flush();
  std::string body;
  std::size_t next = 0;
  auto send = [&](const std::vector<std::string>& events) {
    for (const auto& e : events) {
      if (!net::WriteSSE(w, "", e)) return false;
    }
    return static_cast<bool>(w.Flush());
  };
  char buf[4096];
  while (true) {
    auto n = r.Body().Read(buf, sizeof buf);
    // The end of the body and a read error both end the loop, and the closing events are still
    // sent.
    if (!n || *n == 0) break;
    body.append(buf, *n);
    // One read can pass several marks: with groups at 1000 and 3000 bytes, a read of 4096 sends
    // both, in script order. A group whose count is never reached is not sent.
    while (next < reply.live.size() && reply.live[next].after_bytes <= body.size()) {
      const auto& group = reply.live[next++];
      // A failed send or a group marked as the end stops here, so the closing events are left out
      // and the returned body may be partial.
      if (!send(group.events) || group.end) return body;
    }
  }
  (void)send(reply.pieces);
  return body;
}

}  // namespace

int main(int argc, char** argv) {
  fake_engine::Script script;
  // LoadScript returns a message on failure and nothing on success.
  if (auto err = fake_engine::LoadScript(fake_engine::ScriptPath(argv[0]), &script)) {
    std::fputs(err->c_str(), stderr);
    return 2;
  }
  std::vector<std::string> args(argv + 1, argv + argc);
  Recorder recorder(script.record);
  {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    std::error_code ec;
    // Written before the lock and port checks, so even a fake that refuses to run leaves this
    // record.
    recorder.Add({{"event", "start"},
                  {"executable", argv[0]},
                  {"args", args},
                  {"env", env},
                  {"cwd", std::filesystem::current_path(ec).string()},
                  {"pid", ::getpid()}});
  }

  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  // Done before the first thread is created, because threads inherit the mask. A signal sent
  // during loading stays pending until sigwait picks it up.
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  // On an early return its destructor requests a stop and joins, which is why the timer sleeps in
  // short steps.
  std::jthread exit_timer;
  if (script.exit_after_ms) {
    exit_timer = std::jthread([&script](std::stop_token stop) {
      // Counted from here, so console delays and the load delay use up part of this time.
      auto at = std::chrono::steady_clock::now() + std::chrono::milliseconds(*script.exit_after_ms);
      while (!stop.stop_requested() && std::chrono::steady_clock::now() < at) Sleep(2);
      if (!stop.stop_requested()) Crash(script.exit_code);
    });
  }

  // Stays empty when the script wants no lock or the flag is missing; the removal at the end is
  // then skipped too.
  std::filesystem::path lock;
  if (!script.lock_dir_arg.empty() && !script.lock_name.empty()) {
    for (std::size_t i = 0; i + 1 < args.size(); ++i) {
      if (args[i] == script.lock_dir_arg) lock = std::filesystem::path(args[i + 1]) / script.lock_name;
    }
    if (!lock.empty()) {
      std::ifstream in(lock);
      long holder = 0;
      // Signal 0 delivers nothing and just tests whether the process exists. A lock left by a dead
      // process, or one without a readable number, is taken over.
      if (in >> holder && holder > 0 && holder != ::getpid() && ::kill(static_cast<pid_t>(holder), 0) == 0) {
        std::fprintf(stderr, "fake-engine: %s is held by process %ld\n", lock.c_str(), holder);
        return 1;
      }
      in.close();
      std::ofstream(lock) << ::getpid() << "\n";
    }
  }

  SayAll(script.console);
  Sleep(script.load_delay_ms);

  // The routes of one method and path share one handler that picks the last
  // whose form conditions hold, so a route added later overrides; each route
  // keeps its own turn.
  struct Turns {
    // Points into script.routes, which is not changed after loading and lives as long as main.
    const fake_engine::Route* route;
    // Shared because a mutex cannot be copied while the candidate list is; the copies thus count
    // on one turn.
    std::shared_ptr<std::pair<std::mutex, std::size_t>> turn;
  };
  std::vector<std::pair<std::pair<std::string, std::string>, std::vector<Turns>>> handlers;
  for (const auto& route : script.routes) {
    auto key = std::make_pair(route.method, route.path);
    auto it = std::find_if(handlers.begin(), handlers.end(), [&](const auto& h) { return h.first == key; });
    if (it == handlers.end()) it = handlers.insert(handlers.end(), {key, {}});
    it->second.push_back({&route, std::make_shared<std::pair<std::mutex, std::size_t>>()});
  }
  net::Router router;
  for (auto& [key, candidates] : handlers) {
    router.Handle(key.first, key.second, [candidates, &recorder](net::ResponseWriter& w, net::Request& r) {
      // A WebSocket handshake has no body to read; everything else is recorded whole.
      const bool websocket = std::any_of(candidates.begin(), candidates.end(), [](const Turns& c) {
        return std::any_of(c.route->replies.begin(), c.route->replies.end(),
                           [](const auto& rep) { return rep.kind == fake_engine::Reply::Kind::kWebSocket; });
      });
      // A live reply reads the body while it answers; it is recorded at its end.
      const bool live = std::any_of(candidates.begin(), candidates.end(), [](const Turns& c) {
        return std::any_of(c.route->replies.begin(), c.route->replies.end(),
                           [](const auto& rep) { return !rep.live.empty(); });
      });
      std::string body;
      if (!websocket && !live) body = r.ReadBody().value_or("");
      if (!live) recorder.Add(RequestEvent(r, body));
      // Parsed at most once, and only if a route with conditions is tried. On a WebSocket or live
      // path the body is still empty here, so conditions there see no parts.
      std::optional<std::vector<std::pair<std::string, std::string>>> parts;
      const Turns* chosen = nullptr;
      for (auto it = candidates.rbegin(); it != candidates.rend(); ++it) {
        const Turns& c = *it;
        if (!c.route->when.empty()) {
          if (!parts) parts = FormParts(r, body);
          if (!fake_engine::FormMatches(c.route->when, *parts)) continue;
        }
        chosen = &c;
        break;
      }
      if (chosen == nullptr) {
        net::WriteBody(w, 404, "text/plain; charset=utf-8", "no scripted reply matches\n");
        return;
      }
      std::size_t i;
      {
        std::lock_guard lock(chosen->turn->first);
        // Read and advanced under the lock, so two requests at once get different turns. The
        // counter keeps rising while the index stops at the last reply.
        i = std::min(chosen->turn->second++, chosen->route->replies.size() - 1);
      }
      const auto& reply = chosen->route->replies[i];
      SayAll(reply.console);
      Sleep(reply.delay_ms);
      while (!reply.wait_for.empty() && !std::filesystem::exists(reply.wait_for)) {
        // Looks for the file every 20 ms and gives up without an answer once the request's context
        // ends.
        if (r.ctx.WaitFor(std::chrono::milliseconds(20))) return;
      }
      if (live) {
        // Being live is judged for the whole path, so a plain reply may come up here too; its body
        // is then read in full before it is answered.
        body = reply.live.empty() ? r.ReadBody().value_or("") : AnswerLive(w, r, reply);
        if (reply.live.empty()) Answer(w, r, reply);
        recorder.Add(RequestEvent(r, body));
        return;
      }
      Answer(w, r, reply);
    });
  }

  // The handlers hold this by reference. The servers are declared later and so are destroyed
  // first.
  std::unique_ptr<SetupState> setup;
  if (script.setup) {
    std::filesystem::path config;
    for (std::size_t i = 0; i + 1 < args.size(); ++i) {
      // Stopping at the last but one argument keeps a trailing flag without a value from reading
      // past the end; if the flag is repeated, the last one counts.
      if (args[i] == script.setup_home_arg) config = std::filesystem::path(args[i + 1]) / "config.toml";
    }
    setup = std::make_unique<SetupState>(script.setup_initial, config);
    router.Handle("GET", "/v1/admin/setup", [&setup, &recorder](net::ResponseWriter& w, net::Request& r) {
      recorder.Add(RequestEvent(r, ""));
      net::WriteJSON(w, 200, setup->Get());
    });
    router.Handle("POST", "/v1/admin/setup", [&setup, &recorder](net::ResponseWriter& w, net::Request& r) {
      std::string body = r.ReadBody().value_or("");
      recorder.Add(RequestEvent(r, body));
      if (!setup->Merge(body)) {
        net::WriteJSON(w, 400, {{"error", "body is not a JSON object"}});
        return;
      }
      net::WriteJSON(w, 200, {{"ok", true}});
    });
  }

  std::optional<int> port = fake_engine::FindPort(script, args);
  if (!port) {
    std::fputs("fake-engine: no port given\n", stderr);
    return 2;
  }
  net::Server server(router.AsHandler(), net::ServerOptions{});
  if (!server.Listen("127.0.0.1", *port)) {
    // Recorded too, so that a test on a fixed port can tell a stranger on
    // it from a fault of the program that started us.
    recorder.Add({{"event", "listen_failed"}, {"port", *port}});
    std::fprintf(stderr, "fake-engine: cannot listen on 127.0.0.1:%d\n", *port);
    return 2;
  }
  std::vector<std::unique_ptr<net::Server>> extra;
  for (const auto& flag : script.also_listen) {
    std::optional<int> p = fake_engine::FindPortArg(flag, args);
    if (!p) {
      std::fprintf(stderr, "fake-engine: no port given by %s\n", flag.c_str());
      return 2;
    }
    // Uses the same router, so a route's turns are counted across the ports together.
    auto s = std::make_unique<net::Server>(router.AsHandler(), net::ServerOptions{});
    if (!s->Listen("127.0.0.1", *p)) {
      std::fprintf(stderr, "fake-engine: cannot listen on 127.0.0.1:%d\n", *p);
      return 2;
    }
    extra.push_back(std::move(s));
  }
  // Printed once every port is open, so a runtime that waits for this text can connect right away.
  SayAll(script.ready_console);

  int sig = 0;
  sigwait(&stop_signals, &sig);
  // Otherwise the timer could fire during the shutdown and end the process with the scripted code.
  if (exit_timer.joinable()) exit_timer.request_stop();
  // The two seconds are shared by all servers and not granted to each.
  auto [ctx, cancel] = brindell::base::WithTimeout(brindell::base::Context(), std::chrono::seconds(2));
  for (auto& s : extra) (void)s->Stop(ctx);
  (void)server.Stop(ctx);
  // Comes after the servers have stopped, so a successor that finds no lock does not meet this
  // process's ports still in use.
  if (!lock.empty()) {
    std::error_code ec;
    std::filesystem::remove(lock, ec);
  }
  return 0;
}
