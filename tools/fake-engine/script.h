// The script that steers fake-engine, the one stand-in for every outside
// engine server. Tests copy or link the binary under an engine's own file
// name and folder layout and put "<executable>.fake-engine.json" beside it:
// a runtime starts its engine with a fixed environment and a command line it
// builds itself, so the behaviour cannot come from either.
//
// Every key is optional:
//   port           {"arg": "--port"} (also "--port=N"), or {"env": "API_PORT"},
//                  or {"config_arg": "--config", "key": "port"}: the number
//                  under that key of the JSON file the argument names;
//                  default {"arg": "--port"}. The fake listens on 127.0.0.1 only.
//   also_listen    ["--ws-port", ...]: the ports these arguments name are
//                  served too, by the same routes (servers with a second port)
//   console        lines written at start: {"stream": "stdout"|"stderr",
//                  "text": ..., "delay_ms": N, "newline": true}
//   load_delay_ms  the port opens this long after the start console lines
//   ready_console  lines written once the port is open
//   exit           {"after_ms": N, "code": C}: the process exits on its own
//   lock           {"dir_arg": "--home", "name": "gateway.pid"}: while it runs
//                  the fake keeps its pid in that file of the folder the
//                  argument names, and refuses to start (exit 1) while the
//                  file names another live process, as a gateway's lock does
//   setup          {"home_arg": "--home", "initial": {...}}: a token router's
//                  stateful "/v1/admin/setup": GET answers the state, a POST
//                  merges each object member of its body into the member of
//                  that name ({"clear": true} removes the member instead), and
//                  every change is written as "config.toml" in the folder the
//                  argument names ([upstream.<member>] tables, [gateway])
//   record         file (relative to the script's folder) that receives one
//                  JSON line for the start (args, env, cwd) and one per request
//   routes         [{"method", "path", "when", "replies": [reply, ...]}]; the
//                  replies answer in turn and the last one repeats. Of the
//                  routes of one method and path, the last in the script whose
//                  "when" holds answers (none holding: 404), so a later route
//                  overrides an earlier one.
//   when           {part: condition, ...} on the request's multipart form, all
//                  holding: "text" (the part's body is that text),
//                  {"absent": true}, {"not_prefix": "RIFF"} (present, its body
//                  starts otherwise), {"not_a_file": true} (present, its body
//                  names no regular file), {"not_wav": true} (present, and no
//                  audio whisper-server's decoder reads: not FLAC, MP3 or Ogg
//                  by its head, and no WAV: no RIFF/WAVE header, no format
//                  chunk, no channels, rate or frame size, or not one whole
//                  frame after the data chunk's head); engines that answer by form field
// A reply: "status", "headers" {name: value}, "delay_ms", "wait_for" (a file
// name, relative to the script's folder: the reply waits until that file
// exists, or until the client leaves), "console" (lines
// written when the request arrives, such as progress lines), and one body:
//   "json" value | "body" text (+ "content_type") | "file" name (the bytes of
//   that file, relative to the script's folder, read when the request comes;
//   content type application/octet-stream unless given; with "interval_ms"
//   sized by Content-Length and sent in pieces of "piece_bytes", 65536 unless
//   given, a slow download) | "sse" [events] |
//   "ndjson" [values] | "multipart" [{"name", "filename", "content_type", "body"}] |
//   "websocket" {"send": [texts], "echo": bool}
// with "interval_ms" between stream pieces; "live" [{"after_bytes": N, "sse":
// [events], "end": bool}, ...] answers while the request body still streams
// in: each group once N body bytes have arrived, then "sse" when the body
// ends; a group with "end" ends the answer there, the body unread; and "crash" {"code", "after"}: the
// process dies with that code after "after" pieces of a stream (or before
// answering anything else).
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

namespace fake_engine {

struct ConsoleLine {
  bool to_stderr = false;
  std::string text;
  int delay_ms = 0;
  bool newline = true;
};

struct Crash {
  int code = 1;
  int after = 0;
};

struct Reply {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  int delay_ms = 0;
  std::string wait_for;  // absolute once loaded
  std::vector<ConsoleLine> console;
  enum class Kind { kBody, kFile, kJSON, kSSE, kNDJSON, kMultipart, kWebSocket } kind = Kind::kBody;
  std::string body;
  std::string file;  // kFile: absolute once loaded
  std::string content_type = "text/plain; charset=utf-8";
  nlohmann::json json;
  std::vector<std::string> pieces;  // SSE events, NDJSON lines, WebSocket messages
  struct LiveGroup {
    std::size_t after_bytes = 0;
    std::vector<std::string> events;
    bool end = false;  // the answer ends after this group
  };
  std::vector<LiveGroup> live;  // SSE groups sent while the body streams in
  struct Part {
    std::string name, filename, content_type, body;
  };
  std::vector<Part> parts;
  bool echo = false;
  int interval_ms = 0;
  std::size_t piece_bytes = 65536;  // kFile sent slowly
  std::optional<Crash> crash;
};

// One condition of a route's "when" on a part of the request's form.
struct FormCondition {
  enum class Test { kEquals, kAbsent, kNotPrefix, kNotAFile, kNotWav };
  std::string part;
  Test test = Test::kEquals;
  std::string value;
};

struct Route {
  std::string method;
  std::string path;
  std::vector<Reply> replies;
  std::vector<FormCondition> when;
};

struct Script {
  std::string port_arg = "--port";
  std::string port_env;
  std::string port_config_arg;  // with port_config_key: the port is read from that file
  std::string port_config_key;
  std::vector<std::string> also_listen;  // arguments naming further ports
  std::vector<ConsoleLine> console;
  int load_delay_ms = 0;
  std::vector<ConsoleLine> ready_console;
  std::optional<int> exit_after_ms;
  int exit_code = 0;
  std::string record;  // absolute once loaded
  std::vector<Route> routes;
  std::string lock_dir_arg;  // with lock_name: the lock file's folder argument
  std::string lock_name;
  bool setup = false;  // the stateful admin setup route
  std::string setup_home_arg;
  nlohmann::json setup_initial = nlohmann::json::object();
};

// Whether the form parts (name -> body) meet every condition.
bool FormMatches(const std::vector<FormCondition>& when, const std::vector<std::pair<std::string, std::string>>& parts);

// "<argv0>.fake-engine.json".
std::string ScriptPath(const std::string& argv0);

// Reads the script; a missing file is an empty script, a broken one an error text.
std::optional<std::string> LoadScript(const std::string& path, Script* script);

// The port named by the script in args or env; nullopt when absent or no number.
std::optional<int> FindPort(const Script& script, const std::vector<std::string>& args);

// The port the argument flag names in args ("--flag N" or "--flag=N").
std::optional<int> FindPortArg(const std::string& flag, const std::vector<std::string>& args);

}  // namespace fake_engine
