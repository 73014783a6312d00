/*
 * Turns a command line into a Flags, reads the JSON settings into a Behaviour, and builds the text
 * for the help and device listings. ParseFlags has to run before LoadBehaviour, which takes the
 * path of the settings file from the parsed Flags. Both fill a struct the caller owns and return
 * an error message, or nullopt on success, so whatever a command line or file leaves out keeps the
 * value the struct already had. The text functions print nothing themselves; they return strings.
 * The only state kept between calls is the two constant flag tables.
 */
#include "flags.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

namespace fake_llama {

namespace {

// Flags that take a value, with their llama-server aliases.
const std::set<std::string>& ValueFlags() {
  // Built on the first call and shared afterwards. Entries need dashes, because ParseFlags turns
  // underscores into dashes in long flags before it looks here. A flag that is listed but has no
  // branch in ParseFlags, such as "--top-k", is still accepted: its value is consumed and only
  // recorded in args.
  static const std::set<std::string> flags = {
      "-m", "--model", "--host", "--port", "-a", "--alias", "--temp", "--temperature", "--top-p", "--top-k",
      "--repeat-penalty", "--min-p", "--presence-penalty", "--frequency-penalty", "-n", "--n-predict",
      "--predict", "--reasoning", "-c", "--ctx-size", "--mmproj", "-mm", "--cache-ram", "-cram", "-dev",
      "--device", "-sm", "--split-mode", "-ts", "--tensor-split", "--spec-type", "--spec-ngram-mod-n-match",
      "--spec-ngram-mod-n-min", "--spec-ngram-mod-n-max", "--spec-ngram-map-k-size-n",
      "--spec-ngram-simple-size-n", "--spec-ngram-map-k4v-size-n", "-np", "--parallel", "-ngl", "--gpu-layers",
      "--n-gpu-layers", "-b", "--batch-size", "-ub", "--ubatch-size", "-t", "--threads", "-tb",
      "--threads-batch", "-ctk", "--cache-type-k", "-ctv", "--cache-type-v", "--cache-reuse", "-md",
      "--model-draft", "-ngld", "--gpu-layers-draft", "--n-gpu-layers-draft", "--spec-draft-n-min",
      "--spec-draft-n-max", "-fa", "--flash-attn", "--api-key", "--seed", "-s", "--pooling",
      "--fake-config", "--ssd-kv-offload-gb", "--dram-kv-offload-gb", "--kv-cache-resume-policy",
      "--vram-experts-cached-gb", "--dram-experts-cached-gb", "--debug-log-path", "--aidaptiv-cache-prefix",
      "--spec-ngram-size-n", "--draft-min", "--draft-max"};
  return flags;
}

// Flags that stand alone. Membership decides whether the next argument is read as a value, so a
// flag that takes one must not be listed here: this table is consulted first, and the value would
// then be parsed as a flag of its own.
const std::set<std::string>& BoolFlags() {
  static const std::set<std::string> flags = {
      "--jinja", "--no-jinja", "--embedding", "--embeddings", "--reranking", "--rerank", "--no-mmap", "--mmap",
      "-cb", "--cont-batching", "-nocb", "--no-cont-batching", "-nkvo", "--no-kv-offload", "--list-devices",
      "-h", "--help", "--usage", "--no-webui", "--metrics", "--slots", "--no-slots", "--props", "--swa-full", "--dry-run"};
  return flags;
}

// llama-server splits "--alias" at commas, trims each name and keeps them as
// a sorted set.
std::vector<std::string> AliasNames(const std::string& v) {
  // The set both sorts and drops duplicates: "b, a,,b" becomes {"a", "b"}. The order is by byte,
  // so "B" comes before "a".
  std::set<std::string> names;
  std::stringstream in(v);
  for (std::string name; std::getline(in, name, ',');) {
    const auto first = name.find_first_not_of(" \t\n\r\f\v");
    // Skips empty and blank pieces, such as the one between two commas. Without this, substr would
    // be called with npos and throw.
    if (first == std::string::npos) continue;
    // The length counts both ends: for "  ab " the first kept index is 2 and the last is 3, so 3 -
    // 2 + 1 = 2 characters are taken.
    names.insert(name.substr(first, name.find_last_not_of(" \t\n\r\f\v") - first + 1));
  }
  return {names.begin(), names.end()};
}

// Converts a whole string to an int. On failure it writes the message to err and returns 0; on
// success err is left alone, so the caller can tell a real 0 from a failed conversion only by
// looking at err.
int ToInt(const std::string& v, const std::string& flag, std::string* err) {
  try {
    std::size_t used = 0;
    int n = std::stoi(v, &used);
    // stoi stops at the first character it can't use, so "8k" yields 8 with used = 1 while the
    // size is 2, and falls through to the error. Text without a number and values outside the
    // range of int make stoi throw and end at the same message.
    if (used == v.size()) return n;
  } catch (...) {
  }
  *err = "error while handling argument \"" + flag + "\": stoi\n";
  return 0;
}

}  // namespace

// Walks argv once, from index 1 as argv[0] is the program. It stops at the first bad argument,
// leaving in flags what was parsed up to there. When a plain setting such as "--port" is repeated,
// the last one wins.
std::optional<std::string> ParseFlags(int argc, char** argv, Flags* flags) {
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    // Recorded before the next line rewrites arg, so args keeps the spelling as typed:
    // "--ctx_size" stays that way here but is matched as "--ctx-size".
    flags->args.push_back(arg);
    // rfind with position 0 can match only at the start, which makes it a prefix test. Short flags
    // are left as they are, and so are values, where an underscore may belong to a file name.
    if (arg.rfind("--", 0) == 0) std::replace(arg.begin(), arg.end(), '_', '-');
    if (BoolFlags().count(arg)) {
      if (arg == "--embedding" || arg == "--embeddings") flags->embedding = true;
      if (arg == "--reranking" || arg == "--rerank") flags->reranking = true;
      if (arg == "-h" || arg == "--help" || arg == "--usage") flags->help = true;
      if (arg == "--list-devices") flags->list_devices = true;
      if (arg == "--metrics") flags->metrics = true;
      if (arg == "--dry-run") flags->dry_run = true;
      continue;
    }
    // The whole argument is looked up, so "--port=8080" is not split at the equals sign and ends
    // here. The message shows the flag after its underscores were replaced.
    if (!ValueFlags().count(arg)) return "error: invalid argument: " + arg + "\n";
    if (i + 1 >= argc) return "error while handling argument \"" + arg + "\": expected value for argument\n";
    // Takes the next argument whatever it looks like, which is what lets "-n -1" work. The
    // increment also keeps the loop from reading the value again as a flag.
    std::string v = argv[++i];
    flags->args.push_back(v);
    std::string err;
    if (arg == "-m" || arg == "--model") flags->model = v;
    if (arg == "--host") flags->host = v;
    if (arg == "--port") flags->port = ToInt(v, arg, &err);
    // Replaces the names of an earlier "--alias" instead of adding to them.
    if (arg == "-a" || arg == "--alias") flags->aliases = AliasNames(v);
    if (arg == "-n" || arg == "--n-predict" || arg == "--predict") flags->n_predict = ToInt(v, arg, &err);
    if (arg == "-c" || arg == "--ctx-size") flags->ctx_size = ToInt(v, arg, &err);
    if (arg == "-mm" || arg == "--mmproj") flags->mmproj = v;
    if (arg == "-np" || arg == "--parallel") flags->parallel = ToInt(v, arg, &err);
    if (arg == "--reasoning") flags->reasoning = v;
    if (arg == "-ctk" || arg == "--cache-type-k") flags->cache_type_k = v;
    if (arg == "-ctv" || arg == "--cache-type-v") flags->cache_type_v = v;
    if (arg == "--fake-config") flags->config_path = v;
    if (arg == "--vram-experts-cached-gb") flags->vram_experts = ToInt(v, arg, &err);
    // The two words are held back from ToInt, which would reject them as non-numbers; any other
    // value has to be an integer.
    if ((arg == "-ngl" || arg == "--gpu-layers" || arg == "--n-gpu-layers") && v != "auto" && v != "all") {
      flags->gpu_layers = ToInt(v, arg, &err);
    }
    // One check serves all the ToInt calls above, since err is fresh for each argument. By now the
    // field already holds the 0 of a failed conversion, so flags should not be used after an
    // error.
    if (!err.empty()) return err;
  }
  return std::nullopt;
}

// Tries the candidate files in order and applies the first one that opens; files are never merged.
// b is both input and output, because the values it holds on entry serve as the defaults for
// absent keys.
std::optional<std::string> LoadBehaviour(const Flags& flags, const char* argv0, Behaviour* b) {
  std::vector<std::filesystem::path> candidates;
  if (!flags.config_path.empty()) {
    candidates.push_back(flags.config_path);
  } else {
    candidates.push_back(std::filesystem::current_path() / "fake-llama-server.json");
    // If argv0 is a bare name without a folder, parent_path is empty and this names the file in
    // the working folder once more.
    candidates.push_back(std::filesystem::path(argv0).parent_path() / "fake-llama-server.json");
  }
  for (const auto& path : candidates) {
    std::ifstream in(path);
    if (!in) {
      // A file named explicitly must be readable, while the two default places may both be without
      // one.
      if (!flags.config_path.empty()) return "fake-llama-server: cannot read " + path.string() + "\n";
      continue;
    }
    std::stringstream text;
    text << in.rdbuf();
    // With exceptions turned off, malformed text gives a discarded value instead of throwing. That
    // value is no object, so the next check catches syntax errors and an empty file as well as
    // valid JSON of another kind, such as an array.
    nlohmann::json j = nlohmann::json::parse(text.str(), nullptr, false);
    if (!j.is_object()) return "fake-llama-server: " + path.string() + " is no JSON object\n";
    // value() returns its second argument when the key is absent, so passing the current field
    // keeps its default.
    b->load_delay_ms = j.value("load_delay_ms", b->load_delay_ms);
    b->load_wait_for = j.value("load_wait_for", b->load_wait_for);
    b->tokens_per_second = j.value("tokens_per_second", b->tokens_per_second);
    // Optional fields are assigned only if the key is present, so that "not given" stays distinct
    // from an empty string.
    if (j.contains("exit_log")) b->exit_log = j["exit_log"].get<std::string>();
    b->exit_code = j.value("exit_code", b->exit_code);
    b->exit_after_ms = j.value("exit_after_ms", b->exit_after_ms);
    b->crash_after_tokens = j.value("crash_after_tokens", b->crash_after_tokens);
    if (j.contains("devices")) b->devices = j["devices"].get<std::vector<std::string>>();
    // Anything but an array is ignored, which keeps the field an array for DeviceListText to loop
    // over.
    if (j.contains("device_entries") && j["device_entries"].is_array()) b->device_entries = j["device_entries"];
    if (j.contains("list_devices_log")) b->list_devices_log = j["list_devices_log"].get<std::string>();
    b->list_devices_delay_ms = j.value("list_devices_delay_ms", b->list_devices_delay_ms);
    b->reply = j.value("reply", b->reply);
    if (j.contains("replies") && j["replies"].is_array()) b->replies = j["replies"];
    if (j.contains("tool_call")) b->tool_call = j["tool_call"];
    // The list in the file replaces the default types; it does not extend them.
    if (j.contains("cache_types")) b->cache_types = j["cache_types"].get<std::vector<std::string>>();
    if (j.contains("help")) b->help = j["help"].get<std::string>();
    b->n_ctx_train = j.value("n_ctx_train", b->n_ctx_train);
    b->n_embd = j.value("n_embd", b->n_embd);
    b->n_vocab = j.value("n_vocab", b->n_vocab);
    // Unset and 0 differ here: 0 is a limit of its own, while an absent key leaves the optional
    // empty.
    if (j.contains("max_gpu_layers")) b->max_gpu_layers = j["max_gpu_layers"].get<int>();
    b->shutdown_route = j.value("shutdown_route", b->shutdown_route);
    b->shutdown_slow = j.value("shutdown_slow", b->shutdown_slow);
    b->closed_log = j.value("closed_log", b->closed_log);
    b->reasoning = j.value("reasoning", b->reasoning);
    b->request_log = j.value("request_log", b->request_log);
    if (j.contains("whole_chat_body")) b->whole_chat_body = j["whole_chat_body"].get<std::string>();
    b->phison_help = j.value("phison_help", b->phison_help);
    b->dry_run_log = j.value("dry_run_log", b->dry_run_log);
    b->dry_run_exit_code = j.value("dry_run_exit_code", b->dry_run_exit_code);
    b->dry_run_stay = j.value("dry_run_stay", b->dry_run_stay);
    if (j.contains("startup_log")) b->startup_log = j["startup_log"].get<std::string>();
    if (j.contains("vulkan_total_mib")) b->vulkan_total_mib = j["vulkan_total_mib"].get<int>();
    if (j.contains("vulkan_free_mib")) b->vulkan_free_mib = j["vulkan_free_mib"].get<int>();
    if (j.contains("experts_limit_gb")) b->experts_limit_gb = j["experts_limit_gb"].get<int>();
    b->experts_over_log = j.value("experts_over_log", b->experts_over_log);
    if (j.contains("capabilities")) b->capabilities = j["capabilities"];
    // Ends the search, so a file in the working folder hides one beside the executable.
    return std::nullopt;
  }
  // Reached only when neither default file could be opened; b is then unchanged.
  return std::nullopt;
}

// The literal opens with a line break, so the text starts with an empty line that sets it apart
// when it follows other help. ParseFlags accepts the flags listed here whatever phison_help says,
// as it never sees the Behaviour.
std::string PhisonHelpText() {
  return R"(
----- viZARIZO+ params -----

--ssd-kv-offload-gb N                   KV cache kept on the SSD cache in GiB (-1 = auto)
--dram-kv-offload-gb N                  KV cache kept in system memory in GiB
--kv-cache-resume-policy N              resume policy of the offloaded KV cache
--vram-experts-cached-gb N              expert weights cached in VRAM in GiB
--dram-experts-cached-gb N              expert weights cached in system memory in GiB
--debug-log-path PATH                   folder of the offload debug log
--aidaptiv-cache-prefix PREFIX          keep this client's cache entries under PREFIX
--dry-run                               check the offload environment and exit
)";
}

std::string DeviceListText(const Behaviour& b) {
  std::string out = "Available devices:\n";
  // "(none)" appears only when both sources are empty; one entry in either is enough to get a real
  // list.
  if (b.devices.empty() && b.device_entries.empty()) return out + "  (none)\n";
  for (const std::string& line : b.devices) out += "  " + line + "\n";
  for (const auto& d : b.device_entries) {
    // Absent fields become empty text or 0. An entry with name "Vulkan0", description "GPU",
    // total_mib 8192 and free_mib 8000 gives "  Vulkan0: GPU (8192 MiB, 8000 MiB free)".
    out += "  " + d.value("name", std::string()) + ": " + d.value("description", std::string()) + " (" +
           std::to_string(d.value("total_mib", 0)) + " MiB, " + std::to_string(d.value("free_mib", 0)) +
           " MiB free)\n";
  }
  return out;
}

}  // namespace fake_llama

namespace fake_llama {

// Fixed text, not generated from the flag tables or from the defaults in Flags. A new flag has to
// be added here by hand as well as to its table; some accepted flags, such as "--seed", are not
// listed.
std::string HelpText() {
  return R"(----- common params -----

-h,    --help, --usage                  print usage and exit
-t,    --threads N                      number of CPU threads to use during generation (default: -1)
-tb,   --threads-batch N                number of threads to use during batch and prompt processing (default:
                                        same as --threads)
-c,    --ctx-size N                     size of the prompt context (default: 0, 0 = loaded from model)
-n,    --predict, --n-predict N         number of tokens to predict (default: -1, -1 = infinity)
-b,    --batch-size N                   logical maximum batch size (default: 2048)
-ub,   --ubatch-size N                  physical maximum batch size (default: 512)
-fa,   --flash-attn [on|off|auto]       set Flash Attention use ('on', 'off', or 'auto', default: 'auto')
-nkvo, --no-kv-offload                  disable KV offload
-ctk,  --cache-type-k TYPE              KV cache data type for K
                                        allowed values: f32, f16, bf16, q8_0, q4_0, q4_1, iq4_nl, q5_0, q5_1
                                        (default: f16)
-ctv,  --cache-type-v TYPE              KV cache data type for V
                                        allowed values: f32, f16, bf16, q8_0, q4_0, q4_1, iq4_nl, q5_0, q5_1
                                        (default: f16)
--mmap, --no-mmap                       whether to memory-map model (default: enabled)
-dev,  --device <dev1,dev2,..>          comma-separated list of devices to use for offloading (none = don't
                                        offload)
                                        use --list-devices to see a list of available devices
--list-devices                          print list of available devices and exit
-ngl,  --gpu-layers, --n-gpu-layers N   max. number of layers to store in VRAM, either an exact number,
                                        'auto', or 'all' (default: auto)
-sm,   --split-mode {none,layer,row}    how to split the model across multiple GPUs
-ts,   --tensor-split N0,N1,N2,...      fraction of the model to offload to each GPU, comma-separated list of
                                        proportions, e.g. 3,1
-m,    --model FNAME                    model path to load

----- sampling params -----

--temp, --temperature N                 temperature (default: 0.80)
--top-k N                               top-k sampling (default: 40, 0 = disabled)
--top-p N                               top-p sampling (default: 0.95, 1.0 = disabled)
--min-p N                               min-p sampling (default: 0.05, 0.0 = disabled)
--repeat-penalty N                      penalize repeat sequence of tokens (default: 1.00, 1.0 = disabled)
--presence-penalty N                    repeat alpha presence penalty (default: 0.00, 0.0 = disabled)
--frequency-penalty N                   repeat alpha frequency penalty (default: 0.00, 0.0 = disabled)

----- example-specific params -----

-np,   --parallel N                     number of server slots (default: -1, -1 = auto)
-cb,   --cont-batching                  enable continuous batching (a.k.a dynamic batching) (default: enabled)
-mm,   --mmproj FILE                    path to a multimodal projector file
--host HOST                             ip address to listen, or bind to an UNIX socket if the address ends
                                        with .sock (default: 127.0.0.1)
--port PORT                             port to listen (default: 8080)
--embedding, --embeddings               restrict to only support embedding use case; use only with dedicated
                                        embedding models (default: disabled)
--rerank, --reranking                   enable reranking endpoint on server (default: disabled)
--jinja, --no-jinja                     whether to use jinja template engine for chat (default: enabled)
--reasoning [on|off|auto]               Use reasoning/thinking in the chat ('on', 'off', or 'auto', default:
                                        'auto' (detect from template))
-cram, --cache-ram N                    set the maximum cache size in MiB (default: 8192, -1 - no limit, 0 -
                                        disable)
--cache-reuse N                         min chunk size to attempt reusing from the cache via KV shifting
                                        (default: 0)
-md,   --model-draft FNAME              draft model for speculative decoding (default: unused)
-ngld, --gpu-layers-draft, --n-gpu-layers-draft N
                                        max. number of draft model layers to store in VRAM
--spec-type TYPE                        type of speculative decoding
--spec-draft-n-max N                    number of tokens to draft for speculative decoding
--spec-draft-n-min N                    minimum number of draft tokens to use for speculative decoding
--spec-ngram-mod-n-match N              n-gram match length of ngram-mod
--spec-ngram-mod-n-min N                minimum n-gram draft length of ngram-mod
--spec-ngram-mod-n-max N                maximum n-gram draft length of ngram-mod
--spec-ngram-map-k-size-n N             n-gram key size of ngram-map-k
--spec-ngram-simple-size-n N            n-gram size of ngram-simple
--spec-ngram-map-k4v-size-n N           n-gram key size of ngram-map-k4v
)";
}

}  // namespace fake_llama
