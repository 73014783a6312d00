/*
 * Turns the JSON script into a Script, picks the port to serve and tests a request's form against
 * a route's conditions. LoadScript drives the parsing: the helpers throw on malformed values and
 * its one catch block turns that into the error text. File names in the script are resolved
 * against the script's folder, so the working directory a runtime starts the fake in does not
 * matter to them. FindPort relies on the port fields LoadScript filled, and FormMatches on the
 * conditions ParseWhen built. No state is kept between calls.
 */
#include "script.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace fake_engine {

using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// Keeps the script's order. Only the exact name "stderr" selects that stream; another name goes to
// stdout.
std::vector<ConsoleLine> Lines(const json& j) {
  std::vector<ConsoleLine> out;
  for (const json& l : j) {
    ConsoleLine c;
    c.to_stderr = l.value("stream", "stdout") == "stderr";
    c.text = l.value("text", "");
    c.delay_ms = l.value("delay_ms", 0);
    c.newline = l.value("newline", true);
    out.push_back(std::move(c));
  }
  return out;
}

// The body keys are tried in a fixed order and the first one present decides the kind, so a reply
// with both "json" and "body" answers the JSON. Keys that are absent leave the defaults of Reply.
Reply ParseReply(const json& j, const fs::path& folder) {
  Reply r;
  r.status = j.value("status", 200);
  if (j.contains("headers")) {
    for (auto& [k, v] : j["headers"].items()) r.headers.emplace_back(k, v.get<std::string>());
  }
  r.delay_ms = j.value("delay_ms", 0);
  r.interval_ms = j.value("interval_ms", 0);
  // A scripted 0 becomes 1, since pieces of no bytes would never get through a file.
  r.piece_bytes = std::max<std::size_t>(1, j.value("piece_bytes", r.piece_bytes));
  if (j.contains("wait_for")) {
    fs::path file = j["wait_for"].get<std::string>();
    r.wait_for = (file.is_absolute() ? file : folder / file).string();
  }
  if (j.contains("console")) r.console = Lines(j["console"]);
  if (j.contains("json")) {
    r.kind = Reply::Kind::kJSON;
    r.json = j["json"];
  } else if (j.contains("sse") || j.contains("live")) {
    r.kind = Reply::Kind::kSSE;
    // A string event is taken as it stands, without quotes; another value becomes compact JSON
    // text, so a script can write event data as plain objects.
    auto events = [](const json& list) {
      std::vector<std::string> out;
      for (const json& e : list) out.push_back(e.is_string() ? e.get<std::string>() : e.dump());
      return out;
    };
    if (j.contains("sse")) r.pieces = events(j["sse"]);
    if (j.contains("live")) {
      for (const json& g : j["live"]) {
        r.live.push_back(
            {g.value("after_bytes", std::size_t{0}), events(g.value("sse", json::array())), g.value("end", false)});
      }
    }
  } else if (j.contains("ndjson")) {
    r.kind = Reply::Kind::kNDJSON;
    for (const json& e : j["ndjson"]) r.pieces.push_back(e.dump());
  } else if (j.contains("multipart")) {
    r.kind = Reply::Kind::kMultipart;
    for (const json& p : j["multipart"]) {
      r.parts.push_back({p.value("name", ""), p.value("filename", ""),
                         p.value("content_type", "application/octet-stream"), p.value("body", "")});
    }
  } else if (j.contains("websocket")) {
    r.kind = Reply::Kind::kWebSocket;
    const json& ws = j["websocket"];
    if (ws.contains("send")) r.pieces = ws["send"].get<std::vector<std::string>>();
    r.echo = ws.value("echo", false);
  } else if (j.contains("file")) {
    r.kind = Reply::Kind::kFile;
    fs::path file = j["file"].get<std::string>();
    r.file = (file.is_absolute() ? file : folder / file).string();
    r.content_type = "application/octet-stream";
  } else {
    r.body = j.value("body", "");
  }
  // Has to follow the branches above: the fallback is whatever they left, so a file without
  // "content_type" keeps application/octet-stream while a given type overrides it.
  r.content_type = j.value("content_type", r.content_type);
  if (j.contains("crash")) r.crash = Crash{j["crash"].value("code", 1), j["crash"].value("after", 0)};
  return r;
}

// Reads a little-endian number by starting at its highest byte: 44 AC (hex) gives AC first, then
// AC44, which is 44100. The caller must have checked that the bytes lie within b, as indexing does
// not, and may ask for four at most.
std::uint32_t LE(std::string_view b, std::size_t at, int bytes) {
  std::uint32_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(b[at + static_cast<std::size_t>(i)]);
  return v;
}

// As far as whisper-server's decoder goes for the files tests send: a RIFF
// WAVE whose format chunk names channels, a sample rate and a frame size
// (its block align), and whose data chunk is followed by one whole frame.
// The decoder goes by the frame size: 65,535 channels in frames of two
// bytes read (as silence), in frames of 65,534 bytes with 3 KB of data not.
bool ReadableWav(std::string_view b) {
  // The engine's decoder reads FLAC, MP3 and Ogg Vorbis by their heads too.
  if (b.starts_with("fLaC") || b.starts_with("OggS") || b.starts_with("ID3")) return true;
  if (b.size() >= 2 && static_cast<unsigned char>(b[0]) == 0xff && (static_cast<unsigned char>(b[1]) & 0xe0) == 0xe0) {
    return true;  // an MPEG audio frame's sync word
  }
  if (b.size() < 12 || b.substr(0, 4) != "RIFF" || b.substr(8, 4) != "WAVE") return false;
  std::uint32_t frame = 0;
  // Walks the chunks after the 12-byte RIFF head. The condition guarantees a whole 8-byte chunk
  // head (id and size), which also keeps the subtractions of at + 8 below from wrapping.
  for (std::size_t at = 12; at + 8 <= b.size();) {
    const std::string_view id = b.substr(at, 4);
    const std::uint32_t size = LE(b, at + 4, 4);
    // The offsets count from the chunk's head: the body starts at 8, with channels 2 bytes in, the
    // rate 4 and the block align 12, hence 10, 12 and 20.
    if (id == "fmt " && at + 8 + 16 <= b.size()) {
      const std::uint32_t channels = LE(b, at + 10, 2);
      const std::uint32_t rate = LE(b, at + 12, 4);
      frame = LE(b, at + 20, 2);
      if (channels == 0 || rate == 0 || frame == 0) return false;
    } else if (id == "data") {
      // A frame of 0 means no format chunk came before the data. The bytes really present count,
      // not the size the chunk declares: with frames of 4 bytes and data starting at 44, a file of
      // 48 bytes passes and one of 47 does not.
      return frame > 0 && b.size() - (at + 8) >= frame;
    }
    if (size > b.size() - at - 8) return false;
    // Chunks are padded to an even length, so one of 5 bytes moves on by 8 + 5 + 1 = 14.
    at += 8 + size + (size & 1);
  }
  return false;
}

std::vector<FormCondition> ParseWhen(const json& j) {
  std::vector<FormCondition> out;
  for (auto& [part, test] : j.items()) {
    FormCondition c;
    c.part = part;
    if (test.is_string()) {
      c.value = test.get<std::string>();
    } else if (test.value("absent", false)) {
      c.test = FormCondition::Test::kAbsent;
    } else if (test.contains("not_prefix")) {
      c.test = FormCondition::Test::kNotPrefix;
      c.value = test["not_prefix"].get<std::string>();
    } else if (test.value("not_a_file", false)) {
      c.test = FormCondition::Test::kNotAFile;
    } else if (test.value("not_wav", false)) {
      c.test = FormCondition::Test::kNotWav;
    } else {
      // Fails the whole load through LoadScript's catch, so a misspelt condition is reported and
      // not ignored.
      throw std::invalid_argument("unknown condition on part " + part + ": " + test.dump());
    }
    out.push_back(std::move(c));
  }
  return out;
}

std::optional<int> ParsePort(const std::string& s) {
  // Digits only, and five at most, so std::stoi can neither throw nor overflow; signs and spaces
  // are refused.
  if (s.empty() || s.size() > 5 || s.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  return std::stoi(s);
}

}  // namespace

std::string ScriptPath(const std::string& argv0) { return argv0 + ".fake-engine.json"; }

// Fields are written as they are read, so after an error text *script may be partly filled.
std::optional<std::string> LoadScript(const std::string& path, Script* script) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream ss;
  ss << in.rdbuf();
  try {
    json j = json::parse(ss.str());
    if (j.contains("port")) {
      // Once "port" is present, "--port" is no longer the default: {"env": "API_PORT"} leaves
      // port_arg empty.
      script->port_arg = j["port"].value("arg", "");
      script->port_env = j["port"].value("env", "");
      script->port_config_arg = j["port"].value("config_arg", "");
      script->port_config_key = j["port"].value("key", "port");
    }
    if (j.contains("lock")) {
      script->lock_dir_arg = j["lock"].value("dir_arg", "");
      script->lock_name = j["lock"].value("name", "");
    }
    if (j.contains("setup")) {
      script->setup = true;
      script->setup_home_arg = j["setup"].value("home_arg", "");
      if (j["setup"].contains("initial")) script->setup_initial = j["setup"]["initial"];
    }
    if (j.contains("also_listen")) script->also_listen = j["also_listen"].get<std::vector<std::string>>();
    if (j.contains("console")) script->console = Lines(j["console"]);
    if (j.contains("ready_console")) script->ready_console = Lines(j["ready_console"]);
    script->load_delay_ms = j.value("load_delay_ms", 0);
    if (j.contains("exit")) {
      // Set even when "after_ms" is 0; without "exit" the optional stays empty, which tells the
      // two apart.
      script->exit_after_ms = j["exit"].value("after_ms", 0);
      script->exit_code = j["exit"].value("code", 0);
    }
    if (j.contains("record")) {
      fs::path rec = j["record"].get<std::string>();
      script->record = (rec.is_absolute() ? rec : fs::path(path).parent_path() / rec).string();
    }
    if (j.contains("routes")) {
      for (const json& r : j["routes"]) {
        Route route{r.value("method", "GET"), r.value("path", "/"), {}, {}};
        if (r.contains("when")) route.when = ParseWhen(r["when"]);
        for (const json& rep : r["replies"]) route.replies.push_back(ParseReply(rep, fs::path(path).parent_path()));
        // A route with an empty list gets one default reply, status 200 with an empty body, so
        // there is a last reply to repeat.
        if (route.replies.empty()) route.replies.push_back(Reply{});
        script->routes.push_back(std::move(route));
      }
    }
  } catch (const std::exception& e) {
    return "fake-engine: bad script " + path + ": " + e.what() + "\n";
  }
  return std::nullopt;
}

// Stops at the first condition that fails; an empty list matches every form.
bool FormMatches(const std::vector<FormCondition>& when, const std::vector<std::pair<std::string, std::string>>& parts) {
  for (const FormCondition& c : when) {
    // Null means the part is absent, which differs from a part with an empty body. Of several
    // parts with one name, the first counts.
    const std::string* body = nullptr;
    for (const auto& [name, value] : parts) {
      if (name == c.part) {
        body = &value;
        break;
      }
    }
    bool holds = false;
    switch (c.test) {
      case FormCondition::Test::kEquals:
        holds = body && *body == c.value;
        break;
      case FormCondition::Test::kAbsent:
        holds = !body;
        break;
      case FormCondition::Test::kNotPrefix:
        holds = body && !body->starts_with(c.value);
        break;
      case FormCondition::Test::kNotAFile: {
        std::error_code ec;
        // The error_code overload keeps a path that cannot be examined from throwing; such a path
        // counts as no file.
        holds = body && !fs::is_regular_file(*body, ec);
        break;
      }
      case FormCondition::Test::kNotWav:
        holds = body && !ReadableWav(*body);
        break;
    }
    if (!holds) return false;
  }
  return true;
}

// The integer under key in the JSON file named by the value of flag.
std::optional<int> PortFromConfigFile(const std::string& flag, const std::string& key,
                                      const std::vector<std::string>& args) {
  std::string file;
  for (std::size_t i = 0; i < args.size(); ++i) {
    // The loop runs on, so the last occurrence of the flag wins, whereas FindPortArg stops at the
    // first.
    if (args[i] == flag && i + 1 < args.size()) file = args[i + 1];
    if (args[i].rfind(flag + "=", 0) == 0) file = args[i].substr(flag.size() + 1);
  }
  if (file.empty()) return std::nullopt;
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream ss;
  ss << in.rdbuf();
  // Parses without exceptions: broken text gives a discarded value, which the is_object test below
  // turns into nullopt.
  json j = json::parse(ss.str(), nullptr, false);
  if (!j.is_object() || !j.contains(key) || !j[key].is_number_integer()) return std::nullopt;
  int port = j[key].get<int>();
  if (port <= 0 || port > 65535) return std::nullopt;
  return port;
}

// The config file goes before the environment and that before the argument. The first source
// configured is final: when it yields no port, the others are not tried.
std::optional<int> FindPort(const Script& script, const std::vector<std::string>& args) {
  if (!script.port_config_arg.empty()) return PortFromConfigFile(script.port_config_arg, script.port_config_key, args);
  if (!script.port_env.empty()) {
    const char* v = std::getenv(script.port_env.c_str());
    return v ? ParsePort(v) : std::nullopt;
  }
  return FindPortArg(script.port_arg, args);
}

std::optional<int> FindPortArg(const std::string& flag, const std::vector<std::string>& args) {
  if (flag.empty()) return std::nullopt;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == flag && i + 1 < args.size()) return ParsePort(args[i + 1]);
    // Matches the flag as a prefix with its "=", so "--port=8080" yields "8080" and
    // "--port-range=5" is passed over.
    if (args[i].rfind(flag + "=", 0) == 0) return ParsePort(args[i].substr(flag.size() + 1));
  }
  return std::nullopt;
}

}  // namespace fake_engine
