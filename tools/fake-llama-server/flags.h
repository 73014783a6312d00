// The command line and the behaviour settings of fake-llama-server, a
// stand-in for llama.cpp's llama-server in tests and benchmarks. It takes
// every flag the llama.cpp runtime emits; what it does beyond answering
// (load delay, speed, dying with a given log line, device list) comes from a
// JSON sidecar file, because the runtime starts it with a fixed environment
// and a command line it builds itself.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace fake_llama {

// The behaviour settings; every key is optional.
//   load_delay_ms       /health answers 503 "Loading model" this long (0)
//   load_wait_for       and until this file exists: a test ends the load when
//                       it has seen what the load shows, however busy the machine
//   tokens_per_second   generation speed; 0 is as fast as possible (0)
//   exit_log            printed to standard error, then the server exits
//                       before it is ready, with exit_code (1), after exit_after_ms (0)
//   crash_after_tokens  a stream ends the process abruptly after this many tokens
//   devices             lines printed under "Available devices:" by --list-devices
//   device_entries      devices printed after those as llama-server prints them:
//                       [{"name", "description", "total_mib", "free_mib"}] gives
//                       "  <name>: <description> (<total> MiB, <free> MiB free)"
//   list_devices_log    printed to standard error before the list (backend start-up)
//   list_devices_delay_ms  --list-devices waits this long first (0)
//   reply               the text a chat completion produces
//   replies             [{"when", "reply"}]: the reply of the first entry whose
//                       "when" text a message of the request contains, else reply;
//                       an entry's "error_after_tokens" N fails that answer after
//                       N tokens as llama-server fails one (a stream sends its
//                       {"error": ...} event with the entry's "error" text and
//                       ends without "[DONE]"; a whole answer is a 500)
//   tool_call           {"name", "arguments"}: the call made when the request offers tools
//   cache_types         the KV-cache types this build accepts
//   help                replaces the --help text
//   n_ctx_train, n_embd, n_vocab  model facts reported by /props and /v1/models
//   max_gpu_layers      a load with more GPU layers (-ngl) than this fails as
//                       a GPU build out of device memory does (no limit)
//   shutdown_route      POST /shutdown answers 200 and ends the server as a
//                       termination request does; off, it is an unknown route
//                       (404), as in llama-server itself
//   shutdown_slow       with shutdown_route: the request is accepted, but the
//                       server goes on running (a shutdown that takes very long)
//   closed_log          a file to which a generation (streamed or whole) whose
//                       client went away appends one line: the Unix time in
//                       milliseconds when that was seen
//   reasoning           text the model thinks before it answers: a whole answer
//                       carries it as the message's "reasoning_content", a stream
//                       sends it as "reasoning_content" deltas before the text,
//                       as llama-server does with a reasoning format set
//   request_log         a file to which every chat request appends its body as
//                       one line of compact JSON
//   whole_chat_body     a whole (not streamed) chat completion answers 200 with
//                       these bytes as they are, as a broken engine might
// The SSD-offload build:
//   phison_help         --help also lists that build's flags ("--aidaptiv-cache-prefix")
//   dry_run_log         what --dry-run prints ("Environment check successful"), then it
//                       exits with dry_run_exit_code (0), or runs on when dry_run_stay
//   startup_log         printed to standard error as the load begins
//   vulkan_total_mib, vulkan_free_mib  a "Vulkan0 : ... (T MiB, F MiB free)" line at the load
//   experts_limit_gb    a load with more --vram-experts-cached-gb than this prints
//                       experts_over_log (Vulkan out of device memory) and exits
//   capabilities        the "capabilities" object of /props
struct Behaviour {
  int load_delay_ms = 0;
  std::string load_wait_for;
  double tokens_per_second = 0;
  std::optional<std::string> exit_log;
  int exit_code = 1;
  int exit_after_ms = 0;
  int crash_after_tokens = -1;
  std::vector<std::string> devices;
  nlohmann::json device_entries = nlohmann::json::array();
  std::optional<std::string> list_devices_log;
  int list_devices_delay_ms = 0;
  std::string reply = "Hello! I am a small test model. How can I help you today?";
  nlohmann::json replies = nlohmann::json::array();
  std::optional<nlohmann::json> tool_call;
  std::vector<std::string> cache_types = {"f32", "f16", "bf16", "q8_0", "q4_0", "q4_1", "iq4_nl", "q5_0", "q5_1"};
  std::optional<std::string> help;
  int n_ctx_train = 2048;
  int n_embd = 64;
  int n_vocab = 32000;
  std::optional<int> max_gpu_layers;
  bool shutdown_route = false;
  bool shutdown_slow = false;
  std::string closed_log;
  std::string reasoning;
  std::string request_log;
  std::optional<std::string> whole_chat_body;
  bool phison_help = false;
  std::string dry_run_log = "Environment check successful";
  int dry_run_exit_code = 0;
  bool dry_run_stay = false;
  std::optional<std::string> startup_log;
  std::optional<int> vulkan_total_mib;
  std::optional<int> vulkan_free_mib;
  std::optional<int> experts_limit_gb;
  std::string experts_over_log =
      "ggml_vulkan: vk::Device::allocateMemory: ErrorOutOfDeviceMemory\nllama_model_load: error loading model: "
      "failed to allocate Vulkan0 buffer\nmain: exiting due to model loading error";
  std::optional<nlohmann::json> capabilities;
};

struct Flags {
  std::string host = "127.0.0.1";
  int port = 8080;
  std::string model;
  // The names of "--alias", sorted; the first names the model in answers.
  std::vector<std::string> aliases;
  bool embedding = false;
  bool reranking = false;
  bool help = false;
  bool list_devices = false;
  bool metrics = false;
  int n_predict = -1;
  int ctx_size = 0;
  std::string mmproj;  // the projector: chats may carry images only with one
  int parallel = 1;
  std::string reasoning = "auto";
  std::string cache_type_k = "f16";
  std::string cache_type_v = "f16";
  std::optional<int> gpu_layers;  // -ngl as a number; "auto" and "all" leave it unset
  std::optional<int> vram_experts;  // --vram-experts-cached-gb
  bool dry_run = false;
  std::string config_path;  // --fake-config
  std::vector<std::string> args;  // everything as given, for /props
};

// Parses argv; on a bad command line returns the message llama-server prints.
std::optional<std::string> ParseFlags(int argc, char** argv, Flags* flags);

// The sidecar: --fake-config, else "fake-llama-server.json" in the working
// folder, else beside the executable as invoked. A missing file is the
// default behaviour; a broken one is an error message.
std::optional<std::string> LoadBehaviour(const Flags& flags, const char* argv0, Behaviour* behaviour);

std::string HelpText();
// The SSD-offload build's own lines of its help text.
std::string PhisonHelpText();
std::string DeviceListText(const Behaviour& behaviour);

}  // namespace fake_llama
