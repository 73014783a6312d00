/*
 * Checks the llama-server command line against a fake machine, so no real help run, device listing
 * or processor measurement takes place. Most tests turn JSON options into an argument list,
 * through BuildLlamaServerArgs or one of the narrower builders, and compare the whole list, so a
 * flag that moves fails as surely as one that is missing. Expected lists are joined from shared
 * pieces: the head, the option rows, then the rows that are there by default. Refused options are
 * read back as a StartModelError and matched on code, message and detail. Options that need
 * preparing, by the manifest limit or the MTP forcing, go through that step before the build. The
 * last test covers the option readers by themselves.
 */
#include "runtime/llama_cpp/command_line/command_line.h"

#include "runtime/llama_cpp/command_line/option_values.h"
#include "runtime/server/start_error.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>

namespace brindell::runtime::llama_cpp {
namespace {

using base::Json;
using Args = std::vector<std::string>;

// Spells out what Chat() describes: the model path, the alias and the port must change in both
// places together, or every comparison that starts with this head fails.
const Args kHead = {"--jinja", "-m", "/models/m.gguf", "--alias", "tiny", "--port", "8080"};
// The rows present whatever the options hold.
const Args kAlways = {"--cache-ram", "8192", "-np", "1", "--cache-reuse", "256"};
// Those of a launch on FakeMachine (16 processors, no limit, all free): a
// pool of three quarters of them.
const Args kDefaults = {"--cache-ram", "8192", "-np", "1", "--threads", "12", "--threads-batch", "12",
                        "--cache-reuse", "256"};

// Joins the parts in the order given. The expected lists depend on that, since the tests compare
// argument order as well as content.
Args Concat(std::initializer_list<Args> parts) {
  Args out;
  for (const Args& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// A launch whose help text, device list and processors are given, counting
// how often the help and the list ran.
struct FakeMachine {
  // With no processor limit this is also the upper bound of the thread options: 16 allows
  // "threads" 1 to 16, and the default pool is three quarters of it, 12, while all are free.
  int online = 16;
  std::optional<double> free = 16.0;  // the free processors the probe finds
  int free_runs = 0;
  std::string help = "-ngl, --gpu-layers, --n-gpu-layers N  an exact number, 'auto', or 'all'";
  bool help_fails = false;
  // Holds either a list or an error, so a test can make the device listing fail by assigning
  // base::Err to it. The position in the list matters: a placeholder such as "windows:1" picks by
  // index.
  base::Result<std::vector<std::string>> devices = std::vector<std::string>{"Vulkan0", "Vulkan1"};
  int help_runs = 0;
  int list_runs = 0;

  // The callbacks capture this machine by pointer, so it must outlive the services made from it.
  // They read the fields when they are called, so a field changed after this call still counts,
  // and the run counters can be read once the launch is done. processor_limit stays empty, which
  // means no limit, and log stays null.
  LaunchServices Services() {
    LaunchServices s;
    s.help = [this](const base::Context&, const std::string& exe, const std::string& dir) {
      ++help_runs;
      // Pins how the executable is derived from the launch: the install folder plus
      // "/llama-server", with the bare folder passed beside it.
      EXPECT_EQ(exe, "/opt/Llama/b1/llama-server");
      EXPECT_EQ(dir, "/opt/Llama/b1");
      // The failing probe returns empty text together with an error, as a help run that exits with
      // status 1 would.
      if (help_fails) return HelpProbeResult{"", base::Err("exit status 1")};
      return HelpProbeResult{help, base::Ok()};
    };
    s.list_devices = [this](const base::Context&, std::string_view dir) {
      ++list_runs;
      EXPECT_EQ(dir, "/opt/Llama/b1");
      return devices;
    };
    s.online_processors = [this] { return online; };
    s.free_processors = [this] {
      ++free_runs;
      return free;
    };
    return s;
  }
};

// The values follow the field order of LaunchContext. The empty cache-type list stands for a build
// that accepts all of them, so cache type options are not filtered out here. The install path is
// the one FakeMachine expects in its callbacks.
LaunchContext Standard() { return {"standard", "b1", "/opt/Llama/b1", {}, false}; }

// Leaves the projector, the model folder and MTP unset, so a test adds only the part it is about.
// The type decides whether the chat flags are written at all.
LlamaServerLaunch Chat(std::string type = "text-generation") {
  LlamaServerLaunch m;
  m.modelName = "tiny";
  m.modelType = std::move(type);
  m.mainGGUF = "/models/m.gguf";
  m.port = 8080;
  return m;
}

// Uses a fresh FakeMachine for each call, so the result depends only on the arguments. It checks
// with EXPECT because ASSERT needs a function that returns void. After a failure it hands back an
// empty list instead of reading a value that is not there, and the caller's comparison then fails
// too.
Args Build(const Json& options, LlamaServerLaunch model = Chat(), LaunchContext launch = Standard()) {
  FakeMachine machine;
  auto out = BuildLlamaServerArgs(base::Context(), model, options, launch, machine.Services());
  EXPECT_TRUE(out) << out.error().message();
  return out ? out->args : Args{};
}

// A null options value must act like an empty object, because a start may come with no options at
// all.
TEST(LlamaServerArgs, EmptyOptionsGiveTheHeadAndTheAlwaysRows) {
  EXPECT_EQ(Build(Json::object()), Concat({kHead, kDefaults}));
  EXPECT_EQ(Build(nullptr), Concat({kHead, kDefaults}));
}

// A launch whose options set no thread count sizes the pool to three
// quarters of the free processors among those the program may use (a
// cpuset's or taskset's, else the machine's), at most all of them less one
// above four, at least one per six of them; a small model takes one thread
// per 32 MiB of its file. The options' own counts stand, and then the
// processors are not measured.
TEST(LlamaServerArgs, ThreadsFitTheFreeProcessorsAndTheModelWhenUnset) {
  // The process id keeps two runs of the test program at the same time from sharing, and deleting,
  // each other's model files.
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("llama_cpp_threads_test_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  struct Case {
    const char* name;
    int online;
    int limit;
    std::optional<double> free;
    int model_mib;  // 0: the model file is not there
    Json options;
    Args want;  // the "--threads" and "--threads-batch" pairs, or what of them there is
  };
  // NaN compares false with everything, so it could slip through a plain minimum or maximum and
  // reach the conversion to a whole number. A measurement like that has to count as none, which
  // gives 12 threads of 16.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Traced: 7.9 free gives 5.925, cut to 5. With 0.4 free the quarter rule gives 0, so 16 / 6 = 2
  // takes over. With five processors all busy, 5 / 6 is 0 and the minimum of 1 holds. A measure of
  // 15 under a limit of 6 counts as 6, so 4.5 becomes 4. A 296 MiB file allows 296 / 32 = 9
  // threads, which lowers 12 but not 5. The 17 MiB file holds the pool to 1 even where the
  // one-per-six share would be 2.
  const Case cases[] = {
      {"sixteen, all free", 16, 0, 16.0, 0, Json::object(), {"--threads", "12", "--threads-batch", "12"}},
      {"sixteen, not measured", 16, 0, std::nullopt, 0, nullptr, {"--threads", "12", "--threads-batch", "12"}},
      {"sixteen, a measure that is no number", 16, 0, nan, 0, nullptr, {"--threads", "12", "--threads-batch", "12"}},
      {"sixteen, half busy", 16, 0, 7.9, 0, Json::object(), {"--threads", "5", "--threads-batch", "5"}},
      {"sixteen, all busy: one per six", 16, 0, 0.4, 0, Json::object(), {"--threads", "2", "--threads-batch", "2"}},
      {"five, all busy", 5, 0, 0.0, 0, Json::object(), {"--threads", "1", "--threads-batch", "1"}},
      {"a measure above the limit", 16, 6, 15.0, 0, nullptr, {"--threads", "4", "--threads-batch", "4"}},
      {"five, all free: one kept back", 5, 0, 5.0, 0, nullptr, {"--threads", "3", "--threads-batch", "3"}},
      {"four, all free", 4, 0, 4.0, 0, Json::object(), {"--threads", "3", "--threads-batch", "3"}},
      {"a limit of two", 16, 2, 2.0, 0, nullptr, {"--threads", "1", "--threads-batch", "1"}},
      {"a limit of one", 16, 1, 1.0, 0, Json{{"parallel", 1}}, {"--threads", "1", "--threads-batch", "1"}},
      {"a 17 MiB model", 16, 0, 16.0, 17, Json::object(), {"--threads", "1", "--threads-batch", "1"}},
      {"a 17 MiB model, all busy", 16, 0, 0.0, 17, Json::object(), {"--threads", "1", "--threads-batch", "1"}},
      {"a 296 MiB model, all free", 16, 0, 16.0, 296, Json::object(), {"--threads", "9", "--threads-batch", "9"}},
      {"a 296 MiB model, half busy", 16, 0, 7.9, 296, Json::object(), {"--threads", "5", "--threads-batch", "5"}},
      {"a 4 GiB model", 16, 0, 16.0, 4096, Json::object(), {"--threads", "12", "--threads-batch", "12"}},
      {"the options' own count", 16, 3, 3.0, 17, Json{{"threads", 2}}, {"--threads", "2"}},
      {"the options' own batch count", 16, 0, 7.9, 0, Json{{"threads_batch", 3}}, {"--threads", "5", "--threads-batch", "3"}},
  };
  for (const Case& c : cases) {
    FakeMachine machine;
    machine.online = c.online;
    machine.free = c.free;
    LaunchServices services = machine.Services();
    // A limit of 0 means that the program may use the whole machine, so those cases fall back to
    // the online count. The reference to c is good for this pass of the loop, which is as long as
    // the services live.
    services.processor_limit = [&c] { return c.limit; };
    LlamaServerLaunch model = Chat();
    if (c.model_mib > 0) {
      model.mainGGUF = (dir / (std::to_string(c.model_mib) + ".gguf")).string();
      // The file only needs a size, not contents: it is created empty and then stretched, so even
      // the 4 GiB case writes no model data.
      std::ofstream(model.mainGGUF).close();
      // The shift has to be done in 64 bits: 4096 << 20 is 4294967296, one more than a 32-bit
      // unsigned number can hold. The cast to unsigned is there because brace initialisation
      // refuses a signed int.
      std::filesystem::resize_file(model.mainGGUF, std::uintmax_t{static_cast<unsigned>(c.model_mib)} << 20);
    }
    auto out = BuildLlamaServerArgs(base::Context(), model, c.options, Standard(), services);
    ASSERT_TRUE(out) << c.name << ": " << out.error().message();
    const Args& args = out->args;
    Args got;
    // Collects the pairs in this fixed order, whatever other flags stand between them. A flag that
    // is absent adds nothing, which is how the case with its own "threads" shows that no
    // "--threads-batch" is filled in for it.
    for (const char* flag : {"--threads", "--threads-batch"}) {
      auto at = std::find(args.begin(), args.end(), flag);
      if (at != args.end()) got.insert(got.end(), {*at, *(at + 1)});
    }
    EXPECT_EQ(got, c.want) << c.name;
    // Only "threads" switches the measurement off. With "threads_batch" alone the generation pool
    // still has to be sized, so the processors are measured once. contains() is false on a null
    // options value, which therefore counts as unset.
    EXPECT_EQ(machine.free_runs, c.options.contains("threads") ? 0 : 1) << c.name;
  }
  std::filesystem::remove_all(dir);
  // Nonsense input, no usable processors and a negative free count, must still give a pool of one
  // thread, never zero or less.
  EXPECT_EQ(llamaCppDefaultThreads({.usable = 0, .free = -3.0}).threads, 1);
}

// Every number bound for the engine stays within its range: in range it
// reaches the command line as given, out of range the start ends with an
// error that names the field, whatever form the number came in.
TEST(LlamaServerArgs, NumbersAreBoundedWhereTheCommandLineIsBuilt) {
  FakeMachine machine;
  // Sets the upper bound that the thread messages below quote: 15 must pass and 16 must be
  // refused.
  machine.online = 15;
  struct Pass {
    const char* key;
    Json value;
    Args flag;  // the flag and its value as the command line shows them
    // Some options only reach the command line when another one switches their feature on. Without
    // it the flag would be absent and the search below would fail for the wrong reason.
    Json with = Json::object();  // what else the flag needs
  };
  const Json ngram = {{"ngram_speculative_decoding", true}};
  // Most rows sit on an edge of their range, where an off-by-one in the bounds would show. Others
  // vary the form: " 3 " is trimmed, and the float 2048.0 is accepted as whole and written "2048",
  // without a fraction.
  const Pass passes[] = {
      {"threads", 15, {"--threads", "15"}},
      {"threads", " 3 ", {"--threads", "3"}},
      {"threads_batch", 1, {"--threads-batch", "1"}},
      {"context_size", 1, {"--ctx-size", "1"}},
      {"context_size", kMaxLlamaCppContextSize, {"--ctx-size", "16777216"}},
      {"context_size", 2048.0, {"--ctx-size", "2048"}},
      {"context_size", "8192", {"--ctx-size", "8192"}},
      {"batch_size", kMaxLlamaCppBatchSize, {"--batch-size", "1048576"}},
      {"ubatch_size", 512, {"--ubatch-size", "512"}},
      {"gpu_layers", -1, {"-ngl", "-1"}},
      {"gpu_layers", kMaxLlamaCppGPULayers, {"-ngl", "100000"}},
      {"parallel", kMaxLlamaCppParallel, {"-np", "256"}},
      {"max_tokens", kMaxLlamaCppInt, {"--n-predict", "2147483647"}},
      {"top_k", 0, {"--top-k", "0"}},
      {"top_k", kMaxLlamaCppInt, {"--top-k", "2147483647"}},
      {"cache_ram", -1, {"--cache-ram", "-1"}},
      {"cache_ram", kMaxLlamaCppInt, {"--cache-ram", "2147483647"}},
      {"cache_reuse", kMaxLlamaCppContextSize, {"--cache-reuse", "16777216"}},
      {"spec_ngram_size_n", kMaxLlamaCppNgram, {"--spec-ngram-mod-n-match", "1024"}, ngram},
      {"draft_min", kMaxLlamaCppNgram, {"--spec-ngram-mod-n-min", "1024"}, ngram},
      {"draft_max", 1, {"--spec-ngram-mod-n-max", "1"}, ngram},
      {"temperature", 100, {"--temp", "100"}},
      {"temperature", " 0.35 ", {"--temp", "0.35"}},
      {"top_p", 1.0, {"--top-p", "1"}},
      {"min_p", 0, {"--min-p", "0"}},
      {"repeat_penalty", 1.1, {"--repeat-penalty", "1.1"}},
      {"presence_penalty", -2, {"--presence-penalty", "-2"}},
      {"frequency_penalty", 2, {"--frequency-penalty", "2"}},
  };
  for (const Pass& c : passes) {
    Json options = c.with;
    options[c.key] = c.value;
    auto out = BuildLlamaServerArgs(base::Context(), Chat(), options, Standard(), machine.Services());
    ASSERT_TRUE(out) << c.key << "=" << c.value.dump() << ": " << out.error().message();
    auto at = std::find(out->args.begin(), out->args.end(), c.flag[0]);
    // Must stop the test here when the flag is missing, because the next line reads the element
    // after it.
    ASSERT_NE(at, out->args.end()) << c.key;
    EXPECT_EQ(*(at + 1), c.flag[1]) << c.key << "=" << c.value.dump();
  }

  struct Refusal {
    const char* key;
    Json value;
    std::string message;
  };
  // Being whole is checked before the range: 2.5 is refused as not whole, while 1e300 is whole and
  // so is out of range. 9223372036854775808 is 2^63, one past the largest signed 64-bit value, and
  // must be refused as a float and as an unsigned number without wrapping to a negative one. Text
  // is stricter than a number: the float 2048.0 passes above, but the text "4.0" does not.
  // Messages quote the value in its JSON form, so text keeps its quotes and 1e10 reads
  // 10000000000.0.
  const Refusal refusals[] = {
      {"threads", 100000, "threads must be between 1 and 15, got 100000"},
      {"threads", 16, "threads must be between 1 and 15, got 16"},
      {"threads", 0, "threads must be between 1 and 15, got 0"},
      {"threads", -4, "threads must be between 1 and 15, got -4"},
      {"threads", 2.5, "threads must be a whole number, got 2.5"},
      {"threads", 1e300, "threads must be between 1 and 15, got 1e+300"},
      {"threads", 9223372036854775808.0, "threads must be between 1 and 15, got 9.223372036854776e+18"},
      {"threads", Json(std::uint64_t{1} << 63), "threads must be between 1 and 15, got 9223372036854775808"},
      {"threads", "many", "threads must be a whole number, got \"many\""},
      {"threads", "4.0", "threads must be a whole number, got \"4.0\""},
      {"threads", true, "threads must be a whole number, got true"},
      {"threads", Json::array({4}), "threads must be a whole number, got [4]"},
      {"threads_batch", 100000, "threads_batch must be between 1 and 15, got 100000"},
      {"context_size", 0, "context_size must be between 1 and 16777216, got 0"},
      {"context_size", -4096, "context_size must be between 1 and 16777216, got -4096"},
      {"context_size", kMaxLlamaCppContextSize + 1, "context_size must be between 1 and 16777216, got 16777217"},
      {"context_size", 4096.5, "context_size must be a whole number, got 4096.5"},
      {"context_size", "big", "context_size must be a whole number, got \"big\""},
      {"batch_size", 0, "batch_size must be between 1 and 1048576, got 0"},
      {"ubatch_size", -1, "ubatch_size must be between 1 and 1048576, got -1"},
      {"gpu_layers", -2, "gpu_layers must be between -1 and 100000, got -2"},
      {"gpu_layers", 1e19, "gpu_layers must be between -1 and 100000, got 1e+19"},
      {"parallel", 0, "parallel must be between 1 and 256, got 0"},
      {"parallel", 257, "parallel must be between 1 and 256, got 257"},
      {"max_tokens", -2, "max_tokens must be between -1 and 2147483647, got -2"},
      {"max_tokens", kMaxLlamaCppInt + 1, "max_tokens must be between -1 and 2147483647, got 2147483648"},
      {"top_k", -1, "top_k must be between 0 and 2147483647, got -1"},
      {"top_k", 1e10, "top_k must be between 0 and 2147483647, got 10000000000.0"},
      {"top_k", 40.9, "top_k must be a whole number, got 40.9"},
      {"cache_ram", -2, "cache_ram must be between -1 and 2147483647, got -2"},
      {"cache_ram", std::int64_t{1} << 40, "cache_ram must be between -1 and 2147483647, got 1099511627776"},
      {"cache_reuse", -5, "cache_reuse must be between 0 and 16777216, got -5"},
      {"cache_reuse", kMaxLlamaCppContextSize + 1, "cache_reuse must be between 0 and 16777216, got 16777217"},
      {"spec_ngram_size_n", 1025, "spec_ngram_size_n must be between 0 and 1024, got 1025"},
      {"draft_min", -1, "draft_min must be between 0 and 1024, got -1"},
      {"draft_max", 100000, "draft_max must be between 0 and 1024, got 100000"},
      {"dflash_gpu_layers", -1, "dflash_gpu_layers must be between 0 and 100000, got -1"},
      {"dflash_draft_min", 5000, "dflash_draft_min must be between 0 and 1024, got 5000"},
      {"dflash_draft_max", 1e12, "dflash_draft_max must be between 0 and 1024, got 1000000000000.0"},
      {"mtp_draft_max", 0, "mtp_draft_max must be between 1 and 16, got 0"},
      {"mtp_draft_max", 17, "mtp_draft_max must be between 1 and 16, got 17"},
      {"ssd_kv_offload_gb", -2, "ssd_kv_offload_gb must be between -1 and 65536, got -2"},
      {"dram_kv_offload_gb", 1e9, "dram_kv_offload_gb must be between 0 and 65536, got 1000000000.0"},
      {"vram_experts_cached_gb", -1, "vram_experts_cached_gb must be between 0 and 65536, got -1"},
      {"dram_experts_cached_gb", 65537, "dram_experts_cached_gb must be between 0 and 65536, got 65537"},
      {"temperature", 1e300, "temperature must be between 0 and 100, got 1e+300"},
      {"temperature", -0.5, "temperature must be between 0 and 100, got -0.5"},
      {"temperature", "warm", "temperature must be a number, got \"warm\""},
      {"temperature", "inf", "temperature must be a number, got \"inf\""},
      {"top_p", 1.5, "top_p must be between 0 and 1, got 1.5"},
      {"min_p", 2, "min_p must be between 0 and 1, got 2"},
      {"repeat_penalty", 1e39, "repeat_penalty must be between 0 and 100, got 1e+39"},
      {"presence_penalty", -3, "presence_penalty must be between -2 and 2, got -3"},
      {"frequency_penalty", true, "frequency_penalty must be a number, got true"},
  };
  for (const Refusal& c : refusals) {
    // Each option stands alone here, so the draft-model, MTP and SSD-cache sizes are refused even
    // though nothing has switched their features on. A bad value is reported whether or not it
    // would have reached the command line.
    auto out = BuildLlamaServerArgs(base::Context(), Chat(), Json{{c.key, c.value}}, Standard(), machine.Services());
    ASSERT_FALSE(out) << c.key << "=" << c.value.dump();
    const StartModelError* e = AsStartModelError(out.error());
    // A null pointer means that the start failed with some other kind of error. The message is
    // printed then, since the checks below need the typed one.
    ASSERT_NE(e, nullptr) << out.error().message();
    EXPECT_EQ(e->Code, "INVALID_OPTIONS");
    EXPECT_EQ(e->Message, c.message);
    // The detail names the option by its key, so a caller can tell which one was refused without
    // reading the message. The extra parentheses keep the macro from splitting the braces at their
    // comma.
    EXPECT_EQ(e->Detail, (Json{{"field", c.key}}));
  }
}

// Under a cpuset the limit, not the machine, bounds the threads.
TEST(LlamaServerArgs, TheProcessorLimitBoundsTheThreads) {
  FakeMachine machine;
  LaunchServices services = machine.Services();
  // Takes precedence over the 16 online processors of the fake machine, so 3 threads are already
  // too many and 2 is the largest count that passes.
  services.processor_limit = [] { return 2; };
  auto out = BuildLlamaServerArgs(base::Context(), Chat(), Json{{"threads", 3}}, Standard(), services);
  ASSERT_FALSE(out);
  EXPECT_EQ(AsStartModelError(out.error())->Message, "threads must be between 1 and 2, got 3");
  EXPECT_TRUE(checkLlamaCppOptionBounds(Json{{"threads", 2}}, llamaCppUsableProcessors(services)));
}

TEST(LlamaServerArgs, EmbeddingAndRerankingSkipTheChatFlags) {
  // These would all give flags on a chat start. For the two other types even "--ctx-size" is left
  // out, while the cache, parallel and thread rows still follow the type's own flag.
  Json options = {{"temperature", 0.5}, {"max_tokens", 10}, {"context_size", 4096}, {"enable_thinking", true}};
  EXPECT_EQ(Build(options, Chat("embedding")), Concat({kHead, {"--embedding"}, kDefaults}));
  EXPECT_EQ(Build(options, Chat("reranking")), Concat({kHead, {"--reranking"}, kDefaults}));
}

TEST(LlamaServerArgs, OptionRows) {
  struct Case {
    const char* name;
    Json options;
    Args middle;  // between the head and the always rows, or instead of them when full is set
    // Needed when the option changes, drops or sits among the default rows. Appending kDefaults
    // would then expect them a second time or with the wrong value.
    bool full = false;
  };
  // On/off options such as no_mmap count only when they are the JSON value true: the text "true"
  // and the number 1 give no flag. The thinking options are read more loosely, so "No" means off,
  // and an unreadable "maybe" passes the choice on to enable_think. The two cases about order list
  // their keys in reverse, which shows that the row order comes from the builder and not from the
  // options.
  const Case cases[] = {
      {"cache_ram -1 passes",
       {{"cache_ram", -1}},
       {"--cache-ram", "-1", "-np", "1", "--threads", "12", "--threads-batch", "12", "--cache-reuse", "256"},
       true},
      {"cache_ram 0 passes",
       {{"cache_ram", 0}},
       {"--cache-ram", "0", "-np", "1", "--threads", "12", "--threads-batch", "12", "--cache-reuse", "256"},
       true},
      {"cache_reuse 0 drops the flag",
       {{"cache_reuse", 0}},
       {"--cache-ram", "8192", "-np", "1", "--threads", "12", "--threads-batch", "12"},
       true},
      {"temperature text is trimmed", {{"temperature", "  0.35 "}}, {"--temp", "0.35"}},
      {"temperature whole number", {{"temperature", 1}}, {"--temp", "1"}},
      {"temperature float shortest", {{"temperature", 0.7}}, {"--temp", "0.7"}},
      {"temperature tiny float in plain notation", {{"temperature", 1e-7}}, {"--temp", "0.0000001"}},
      {"top_k 0", {{"top_k", 0}}, {"--top-k", "0"}},
      {"top_k text", {{"top_k", " 40 "}}, {"--top-k", "40"}},
      {"thinking text No", {{"enable_thinking", "No"}}, {"--reasoning", "off"}},
      {"enable_think true", {{"enable_think", true}}, {"--reasoning", "on"}},
      {"enable_thinking first", {{"enable_thinking", false}, {"enable_think", true}}, {"--reasoning", "off"}},
      {"enable_thinking unreadable falls to enable_think", {{"enable_thinking", "maybe"}, {"enable_think", "on"}},
       {"--reasoning", "on"}},
      {"context text unchanged", {{"context_size", "8192"}}, {"--ctx-size", "8192"}},
      {"context number", {{"context_size", 4096}}, {"--ctx-size", "4096"}},
      {"all sampling rows in order",
       {{"frequency_penalty", 0.1},
        {"presence_penalty", 0.2},
        {"min_p", 0.05},
        {"repeat_penalty", 1.1},
        {"top_k", 20},
        {"top_p", 0.9},
        {"temperature", 0.6},
        {"max_tokens", 64}},
       {"--temp", "0.6", "--top-p", "0.9", "--top-k", "20", "--repeat-penalty", "1.1", "--min-p", "0.05",
        "--presence-penalty", "0.2", "--frequency-penalty", "0.1", "--n-predict", "64"}},
      {"true flags only for true",
       {{"no_mmap", "true"}, {"cont_batching", 1}, {"no_kv_offload", true}},
       {"--cache-ram", "8192", "-np", "1", "--threads", "12", "--threads-batch", "12", "--no-kv-offload", "--cache-reuse",
        "256"},
       true},
      {"advanced rows in order",
       {{"cache_reuse", 512},
        {"no_kv_offload", true},
        {"cont_batching", true},
        {"cache_type_v", " Q8_0 "},
        {"cache_type_k", "F16"},
        {"threads_batch", 8},
        {"threads", 4},
        {"ubatch_size", 256},
        {"batch_size", 1024},
        {"gpu_layers", -1},
        {"parallel", 2},
        {"no_mmap", true},
        {"cache_ram", 4096}},
       {"--cache-ram", "4096", "--no-mmap", "-np", "2", "-ngl", "-1", "--batch-size", "1024", "--ubatch-size", "256",
        "--threads", "4", "--threads-batch", "8", "--cache-type-k", "f16", "--cache-type-v", "q8_0", "--cont-batching",
        "--no-kv-offload", "--cache-reuse", "512"},
       true},
  };
  for (const Case& c : cases) {
    // The chat rows come straight after the head and before the default rows, so the short form of
    // a case only names what lies between the two.
    Args want = c.full ? Concat({kHead, c.middle}) : Concat({kHead, c.middle, kDefaults});
    EXPECT_EQ(Build(c.options), want) << c.name;
  }
}

TEST(LlamaServerArgs, ContextSizeIsRecorded) {
  FakeMachine machine;
  struct Case {
    Json value;
    int want;
  };
  // The recorded size is read more strictly than the bounds: " 4096" is accepted as an option, yet
  // its leading space makes the recorded number 0. The float 2048.0 is recorded as 2048.
  const Case cases[] = {{8192, 8192}, {"4096", 4096}, {" 4096", 0}, {2048.0, 2048}};
  for (const Case& c : cases) {
    auto out = BuildLlamaServerArgs(base::Context(), Chat(), Json{{"context_size", c.value}}, Standard(),
                                    machine.Services());
    ASSERT_TRUE(out);
    EXPECT_EQ(out->contextSize, c.want) << c.value.dump();
  }
  auto none = BuildLlamaServerArgs(base::Context(), Chat(), Json::object(), Standard(), machine.Services());
  // Zero stands for a context size that was not given. It cannot be mistaken for a real one, since
  // the bounds refuse 0.
  EXPECT_EQ(none->contextSize, 0);
}

TEST(LlamaServerArgs, TheLongestAnswerReachesTheCommandLineHeldToTheManifests) {
  // The launch settings' longest answer, the manifest's and what the engine
  // is told; a length the engine cannot read counts as none.
  struct Case {
    Json options;
    Json manifest;
    std::vector<std::string> want;
  };
  // The smaller usable value wins from either side: 512 against 4096 stays 512, and 8192 against
  // 4096 becomes 4096. Values of -1 and 0 are no limit to compare with, so the manifest's 4096 is
  // taken, or nothing when there is none. kMaxLlamaCppInt + 1 is dropped, not cut down to the
  // maximum.
  const Case cases[] = {
      {{{"max_tokens", 48}}, Json::object(), {"--n-predict", "48"}},
      {{{"max_tokens", 512}}, {{"max_tokens", 4096}}, {"--n-predict", "512"}},
      {{{"max_tokens", 8192}}, {{"max_tokens", 4096}}, {"--n-predict", "4096"}},
      {Json::object(), {{"max_tokens", 4096}}, {"--n-predict", "4096"}},
      {{{"max_tokens", -1}}, {{"max_tokens", 4096}}, {"--n-predict", "4096"}},
      {{{"max_tokens", 0}}, Json::object(), {}},
      {{{"max_tokens", 512}}, {{"max_tokens", kMaxLlamaCppInt + 1}}, {"--n-predict", "512"}},
      {Json::object(), {{"max_tokens", kMaxLlamaCppInt + 1}}, {}},
  };
  for (const Case& c : cases) {
    ModelInfo model;
    model.Parameters = c.manifest;
    Json options = c.options;
    // Has to run before the build, which takes max_tokens from the options as it finds it and is
    // not given the manifest.
    applyLlamaCppManifestMaxTokens(options, model);
    EXPECT_EQ(Build(options), Concat({kHead, c.want, kDefaults})) << c.options.dump() << " " << c.manifest.dump();
    // An unusable length is removed from the options and not merely skipped, so whatever reads
    // them later sees no limit either.
    EXPECT_EQ(options.contains("max_tokens"), !c.want.empty()) << options.dump();
  }
  // A null value has to become an object first, or there would be nowhere to store the manifest's
  // limit.
  Json absent;
  ModelInfo model;
  model.Parameters = {{"max_tokens", 4096}};
  applyLlamaCppManifestMaxTokens(absent, model);
  EXPECT_EQ(absent, (Json{{"max_tokens", 4096}}));
}

TEST(LlamaServerArgs, NgramSpeculativeDecoding) {
  // Calls the builder that knows nothing of a launch, so no thread counts are filled in and the
  // bare result is kAlways, not kDefaults.
  auto advanced = [](const Json& options) {
    auto a = llamaCppAdvancedArgs(options);
    EXPECT_TRUE(a);
    return *a;
  };
  // The draft model wins when both kinds of speculative decoding are on. Only one "--spec-type"
  // can apply, and the draft-model flags bring their own.
  EXPECT_EQ(advanced({{"ngram_speculative_decoding", true}, {"enable_dflash", true}}), kAlways);
  // The type is lower-cased, and the size flag takes its name from it, so the same option key
  // leads to a different flag for each type.
  EXPECT_EQ(advanced({{"ngram_speculative_decoding", true}, {"spec_type", "NGRAM-SIMPLE"}, {"spec_ngram_size_n", 3}}),
            (Args{"--cache-ram", "8192", "--spec-type", "ngram-simple", "--spec-ngram-simple-size-n", "3", "-np", "1",
                  "--cache-reuse", "256"}));
  // Without a spec_type the default "ngram-mod" is used, and it also decides the name of the
  // draft_max flag.
  EXPECT_EQ(advanced({{"ngram_speculative_decoding", true}, {"draft_max", 8}}),
            (Args{"--cache-ram", "8192", "--spec-type", "ngram-mod", "--spec-ngram-mod-n-max", "8", "-np", "1",
                  "--cache-reuse", "256"}));
  // A draft_min of 0 leaves its flag out, so the engine keeps its own default. For this type the
  // n-gram size is called "n-match" and not "size-n".
  EXPECT_EQ(llamaCppNgramSpeculativeArgs(
                {{"spec_ngram_size_n", 4}, {"draft_min", 0}, {"draft_max", 16}, {"spec_type", "ngram-mod"}}),
            (Args{"--spec-type", "ngram-mod", "--spec-ngram-mod-n-match", "4", "--spec-ngram-mod-n-max", "16"}));
  EXPECT_EQ(llamaCppNgramSpeculativeArgs({{"spec_type", "ngram-map-k"}, {"spec_ngram_size_n", 2}}),
            (Args{"--spec-type", "ngram-map-k", "--spec-ngram-map-k-size-n", "2"}));
  // "ngram-map-k" is a prefix of this name, so the type has to be compared as a whole. A prefix
  // match would hand this one the other type's flag.
  EXPECT_EQ(llamaCppNgramSpeculativeArgs({{"spec_type", "ngram-map-k4v"}, {"spec_ngram_size_n", 2}}),
            (Args{"--spec-type", "ngram-map-k4v", "--spec-ngram-map-k4v-size-n", "2"}));
  // A type the builder does not know is passed on as it is, but its size is dropped, since there
  // is no flag name for it.
  EXPECT_EQ(llamaCppNgramSpeculativeArgs({{"spec_type", "other"}, {"spec_ngram_size_n", 2}}),
            (Args{"--spec-type", "other"}));
}

TEST(LlamaServerArgs, MTPForcing) {
  Json kept = {{"context_size", 8192}, {"spec_type", "ngram-mod"}, {"draft_max", 4}, {"mtp_draft_max", 16}};
  applyMTPForcedLaunchOptions(kept);
  // Comparing the whole object also proves what is gone: spec_type and draft_max were set and must
  // not survive the forcing. The user's context size stays and gets no "_auto" mark, whereas the
  // filled gpu_layers is marked, which later lets a build choose its own layer count.
  EXPECT_EQ(kept, (Json{{"context_size", 8192},
                        {"gpu_layers", 99},
                        {"gpu_layers_auto", true},
                        {"parallel", 1},
                        {"parallel_auto", true},
                        {"ngram_speculative_decoding", false},
                        {"ngram_speculative_decoding_auto", true},
                        {"enable_dflash", false},
                        {"enable_dflash_auto", true},
                        {"mtp_speculative_decoding", true},
                        {"mtp_draft_max", 16}}));

  // A draft length of 17 is replaced by 2 here, while the bounds check would refuse it. The
  // outcome therefore depends on the forcing running first, as it does for a prepared start.
  Json filled = {{"gpu_layers", 20}, {"mtp_draft_max", 17}};
  applyMTPForcedLaunchOptions(filled);
  EXPECT_EQ(filled["context_size"], 256144);
  EXPECT_EQ(filled["context_size_auto"], true);
  EXPECT_EQ(filled["gpu_layers"], 20);
  // The mark must be absent for a value the user set. With it, the launch could leave out "-ngl"
  // and ignore the 20 layers asked for.
  EXPECT_FALSE(filled.contains("gpu_layers_auto"));
  EXPECT_EQ(filled["mtp_draft_max"], 2);
  EXPECT_EQ(llamaCppMTPDraftMax({{"mtp_draft_max", 0}}), 2);

  // Null stays null here, unlike in applyLlamaCppManifestMaxTokens, which turns it into an object.
  Json absent;
  applyMTPForcedLaunchOptions(absent);
  EXPECT_TRUE(absent.is_null());
}

TEST(LlamaServerArgs, MTPFlagsComeLast) {
  Json options = {{"context_size", 4096}};
  // An MTP start needs both halves: the options forced here, and the mtp member set on the launch
  // below.
  applyMTPForcedLaunchOptions(options);
  LlamaServerLaunch model = Chat();
  model.mtp = true;
  // The forced gpu_layers is marked automatic, so a build that picks its own layer count gets no "-ngl".
  EXPECT_EQ(Build(options, model),
            Concat({kHead,
                    {"--ctx-size", "4096", "--cache-ram", "8192", "-np", "1", "--threads", "12", "--threads-batch", "12",
                     "--cache-reuse", "256", "-fa", "on", "--spec-type", "draft-mtp", "--spec-draft-n-max", "2"}}));
}

TEST(LlamaServerArgs, MultimodalProjector) {
  LlamaServerLaunch model = Chat("multimodal");
  model.mmproj = "/models/mmproj.gguf";
  EXPECT_EQ(Build(Json::object(), model), Concat({kHead, {"--mmproj", "/models/mmproj.gguf"}, kDefaults}));
  // The draft-model start has no room for the projector.
  std::filesystem::path dir = std::filesystem::temp_directory_path() / "llama_cpp_mmproj_test";
  std::filesystem::create_directories(dir);
  // The draft file has to exist, because the draft-model flags fail when it is not found in the
  // model folder. Its contents are not looked at.
  std::ofstream(dir / "draft.gguf") << "x";
  model.modelDir = dir.string();
  Json dflash = {{"enable_dflash", true}, {"supports_dflash", true}, {"dflash", "draft.gguf"}};
  // The projector is still set on the model, yet "--mmproj" is gone from the list. The draft flags
  // come after the default rows, and with no dflash_spec_type the type is "draft-dflash".
  EXPECT_EQ(Build(dflash, model),
            Concat({kHead, kDefaults,
                    {"--model-draft", (dir / "draft.gguf").string(), "--spec-type", "draft-dflash"}}));
  std::filesystem::remove_all(dir);
}

TEST(LlamaServerArgs, DraftModel) {
  std::filesystem::path dir = std::filesystem::temp_directory_path() / "llama_cpp_dflash_test";
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "draft.gguf") << "x";
  std::string draft = (dir / "draft.gguf").string();

  // Zero does not mean the same for all three numbers: 0 draft layers and a minimum of 0 are
  // written out, while a maximum of 0 leaves its flag away. The file name is trimmed before it is
  // joined to the folder, and the type is lower-cased.
  auto args = llamaCppDFlashArgs(dir.string(), {{"enable_dflash", true},
                                                {"supports_dflash", true},
                                                {"dflash", " draft.gguf "},
                                                {"dflash_spec_type", "Draft-Eagle"},
                                                {"dflash_gpu_layers", 0},
                                                {"dflash_draft_min", 0},
                                                {"dflash_draft_max", 0}});
  ASSERT_TRUE(args);
  EXPECT_EQ(*args, (Args{"--model-draft", draft, "--spec-type", "draft-eagle", "--gpu-layers-draft", "0",
                         "--spec-draft-n-min", "0"}));
  // The text "true" does not switch the draft model on. The result is a success with no flags, not
  // an error, so the start goes on without it.
  EXPECT_EQ(*llamaCppDFlashArgs(dir.string(), {{"enable_dflash", "true"}}), Args{});

  struct Case {
    Json options;
    std::string code;
    std::string message;
  };
  // The cases follow the order of the checks: support first, then the name, then the file. The
  // first one names a file that exists and is still refused, and a name of blanks counts as no
  // name.
  const Case failures[] = {
      {{{"enable_dflash", true}, {"dflash", "draft.gguf"}}, "INVALID_OPTIONS",
       "dflash is not supported by this model variant"},
      {{{"enable_dflash", true}, {"supports_dflash", true}, {"dflash", "  "}}, "INVALID_OPTIONS",
       "options missing dflash"},
      {{{"enable_dflash", true}, {"supports_dflash", true}, {"dflash", "other.gguf"}}, "MODEL_FILE_MISSING",
       "dflash draft model file is missing"},
  };
  for (const Case& c : failures) {
    auto r = llamaCppDFlashArgs(dir.string(), c.options);
    ASSERT_FALSE(r) << c.options.dump();
    const StartModelError* e = AsStartModelError(r.error());
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->Code, c.code);
    EXPECT_EQ(e->Message, c.message);
  }
  // The detail of a missing file gives both the joined path that was looked for and the bare name
  // from the options.
  auto missing = llamaCppDFlashArgs(dir.string(), failures[2].options);
  EXPECT_EQ(AsStartModelError(missing.error())->Detail,
            (Json{{"path", (dir / "other.gguf").string()}, {"filename", "other.gguf"}}));

  // The start ends with the draft-model error.
  FakeMachine machine;
  auto start = BuildLlamaServerArgs(base::Context(), Chat(), failures[0].options, Standard(), machine.Services());
  ASSERT_FALSE(start);
  EXPECT_EQ(AsStartModelError(start.error())->Code, "INVALID_OPTIONS");
  std::filesystem::remove_all(dir);
}

TEST(LlamaServerArgs, NativeGPULayersAuto) {
  // The mark says that 99 was filled in and not chosen by the user. Only then may the launch leave
  // "-ngl" out.
  Json options = {{"gpu_layers", 99}, {"gpu_layers_auto", true}};
  {
    FakeMachine machine;
    auto args = llamaCppAdvancedArgsForLaunch(base::Context(), options, Standard(), machine.Services());
    EXPECT_EQ(*args, kDefaults);
    EXPECT_EQ(machine.help_runs, 1);
    EXPECT_EQ(options["gpu_layers"], 99);  // the recorded options keep it
  }
  // The list when the build does not offer its own choice. "-ngl" stands between "-np" and the
  // thread flags, so it cannot simply be joined to kDefaults.
  const Args explicit_ngl = {"--cache-ram", "8192", "-np", "1", "-ngl", "99", "--threads", "12", "--threads-batch", "12",
                             "--cache-reuse", "256"};
  {
    FakeMachine machine;
    // When the help text cannot be read the launch does not fail. It falls back to the recorded
    // layer count.
    machine.help_fails = true;
    EXPECT_EQ(*llamaCppAdvancedArgsForLaunch(base::Context(), options, Standard(), machine.Services()), explicit_ngl);
  }
  // The first text lacks "all" and the third names no layer flag, so both keep "-ngl 99". Only the
  // second has everything that is asked for.
  for (const char* help : {"-ngl N  an exact number or 'auto'", "--gpu-layers N  'auto' or 'all' only",
                           "layers: auto, all"}) {
    FakeMachine machine;
    machine.help = help;
    // The second text names no other layer flag but "--gpu-layers" itself: it qualifies.
    bool qualifies = std::string(help).find("--gpu-layers") != std::string::npos;
    EXPECT_EQ(*llamaCppAdvancedArgsForLaunch(base::Context(), options, Standard(), machine.Services()),
              qualifies ? kDefaults : explicit_ngl)
        << help;
  }
  {
    // Other builds, "cpu" mode and layer counts the user chose never ask the help text.
    FakeMachine machine;
    LaunchContext phison{"zezadi-zevevev", "p1", "/opt/Llama/b1", {}, true};
    EXPECT_EQ(*llamaCppAdvancedArgsForLaunch(base::Context(), options, phison, machine.Services()), explicit_ngl);
    Json cpu = options;
    cpu["gpu_device_mode"] = "cpu";
    EXPECT_EQ(*llamaCppAdvancedArgsForLaunch(base::Context(), cpu, Standard(), machine.Services()), explicit_ngl);
    // The same layer count without the "_auto" mark is the user's own, and it reaches the command
    // line even though this build could choose by itself.
    Json chosen = {{"gpu_layers", 99}};
    EXPECT_EQ(*llamaCppAdvancedArgsForLaunch(base::Context(), chosen, Standard(), machine.Services()), explicit_ngl);
    // One machine serves the three launches above, so a zero here covers all of them. Each must be
    // decided before the help runner is started, which spares the cost of a process.
    EXPECT_EQ(machine.help_runs, 0);
  }
  // The function lowers the text itself, so callers can pass the help exactly as the build printed
  // it.
  EXPECT_TRUE(llamaCppHelpSupportsNativeGPULayersAuto("-NGL, --N-GPU-LAYERS N  ... AUTO ... ALL"));
}

TEST(LlamaServerArgs, DevicePlaceholdersResolveAtLaunch) {
  // A placeholder holds an index into the listed devices, counted from 0: with "Vulkan0" and
  // "Vulkan1" listed, index 1 becomes "Vulkan1".
  Json options = {{"gpu_device_mode", "selected"}, {"gpu_devices", "windows:1"}};
  {
    FakeMachine machine;
    auto args = llamaCppAdvancedArgsForLaunch(base::Context(), options, Standard(), machine.Services());
    EXPECT_EQ(*args, (Args{"--cache-ram", "8192", "--device", "Vulkan1", "-np", "1", "--threads", "12", "--threads-batch",
                           "12", "--cache-reuse", "256"}));
    // The resolved name goes only to the command line. The options keep the placeholder, so the
    // next launch resolves it afresh against the devices found then.
    EXPECT_EQ(options["gpu_devices"], "windows:1");
  }
  {
    FakeMachine machine;
    // Index 2 is one past the end of the two listed devices. The launch goes on with no "--device"
    // flag at all instead of failing.
    Json out_of_range = {{"gpu_device_mode", "selected"}, {"gpu_devices", "windows:2"}};
    EXPECT_EQ(*llamaCppAdvancedArgsForLaunch(base::Context(), out_of_range, Standard(), machine.Services()), kDefaults);
  }
  {
    FakeMachine machine;
    machine.devices = base::Err("llama-server --list-devices returned no device ids");
    // One placeholder that cannot be resolved drops the whole flag, even though "Vulkan0" is
    // already a real name. The start does not run on just a part of the chosen devices.
    Json mixed = {{"gpu_device_mode", "selected"}, {"gpu_devices", "Vulkan0, windows:0"}};
    EXPECT_EQ(*llamaCppAdvancedArgsForLaunch(base::Context(), mixed, Standard(), machine.Services()), kDefaults);
    EXPECT_EQ(machine.list_runs, 1);
  }
  {
    FakeMachine machine;
    // Real names need no lookup, so the device list is never run. Their order is kept, since the
    // split shares 1 and 0.5 go with the devices by position. The split mode is lower-cased and
    // the blanks around the shares are removed.
    Json confirmed = {{"gpu_device_mode", "selected"}, {"gpu_devices", "Vulkan1,Vulkan0"}, {"gpu_split_mode", "ROW"},
                      {"gpu_tensor_split", "1 , 0.5"}};
    EXPECT_EQ(*llamaCppAdvancedArgsForLaunch(base::Context(), confirmed, Standard(), machine.Services()),
              (Args{"--cache-ram", "8192", "--device", "Vulkan1,Vulkan0", "--split-mode", "row", "--tensor-split",
                    "1,0.5", "-np", "1", "--threads", "12", "--threads-batch", "12", "--cache-reuse", "256"}));
    EXPECT_EQ(machine.list_runs, 0);
  }
}

TEST(LlamaServerArgs, DeviceErrorsEndTheStart) {
  FakeMachine machine;
  // "rows" is one letter away from the valid "row". Unlike an unresolved device, a bad split mode
  // ends the start.
  Json options = {{"gpu_device_mode", "selected"}, {"gpu_devices", "Vulkan0"}, {"gpu_split_mode", "rows"}};
  auto out = BuildLlamaServerArgs(base::Context(), Chat(), options, Standard(), machine.Services());
  ASSERT_FALSE(out);
  const StartModelError* e = AsStartModelError(out.error());
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Code, "INVALID_OPTIONS");
  EXPECT_EQ(e->Message, "invalid llama.cpp gpu split mode");
  // The outer message is general and the cause names the accepted values. The check has to stop
  // the test when there is no cause, since the next line reads through it.
  ASSERT_TRUE(e->Cause);
  EXPECT_EQ(e->Cause->message(), "gpu_split_mode must be empty, none, layer, or row");
}

TEST(OptionValues, Readers) {
  Json o = {{"i", 7}, {"f", -2.9}, {"s", " -12 "}, {"plus", "+5"}, {"bad", "1.5"}, {"b", true}, {"t", " Q8_0 "},
            {"blank", "  "}, {"big", 1e21}};
  EXPECT_EQ(optionInt(o, "i"), 7);
  // Floats are cut towards zero, so -2.9 gives -2 and not -3. The reader is looser here than the
  // bounds check, which refuses a fraction in an option such as threads.
  EXPECT_EQ(optionInt(o, "f"), -2);
  EXPECT_EQ(optionInt(o, "s"), -12);
  EXPECT_EQ(optionInt(o, "plus"), 5);
  // Text has to be a whole number in full: "1.5" gives nothing, not 1. The float reader below
  // accepts the same text.
  EXPECT_EQ(optionInt(o, "bad"), std::nullopt);
  EXPECT_EQ(optionInt(o, "b"), std::nullopt);
  EXPECT_EQ(optionInt(o, "missing"), std::nullopt);
  // Reading from a null options value gives no value, just like a missing key, so callers need no
  // check of their own.
  EXPECT_EQ(optionInt(nullptr, "i"), std::nullopt);
  EXPECT_EQ(optionFloatString(o, "bad"), "1.5");
  EXPECT_EQ(optionFloatString(o, "f"), "-2.9");
  // Large numbers are written out in plain digits, as tiny ones are on the command line, never
  // with an exponent.
  EXPECT_EQ(optionFloatString(o, "big"), "1000000000000000000000");
  EXPECT_EQ(optionFloatString(o, "blank"), std::nullopt);
  EXPECT_EQ(optionFloatString(o, "b"), std::nullopt);
  EXPECT_EQ(optionString(o, "t"), "q8_0");
  // Differs from optionString in keeping the case. That matters for values such as file names,
  // where lower-casing could point to another file.
  EXPECT_EQ(optionTrimmedString(o, "t"), "Q8_0");
  EXPECT_EQ(optionString(o, "blank"), std::nullopt);
  EXPECT_TRUE(optionTrue(o, "b"));
  EXPECT_FALSE(optionTrue(o, "t"));
}

}  // namespace
}  // namespace brindell::runtime::llama_cpp
