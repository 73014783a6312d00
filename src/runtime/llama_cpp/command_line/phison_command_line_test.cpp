// The SSD-offload build's command lines, as whole argument vectors.
#include "runtime/llama_cpp/command_line/phison_command_line.h"

#include "runtime/server/start_error.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

namespace brindell::runtime::llama_cpp {
namespace {

using base::Json;
using Args = std::vector<std::string>;
namespace fs = std::filesystem;

// cacheTypes stays empty, and under that the tests expect "f16" wherever no cache type is given. A
// test that needs a narrower list fills it in on its own copy.
LaunchContext Launch() {
  LaunchContext l;
  l.variantID = "standard";
  l.version = "b9204_phison";
  l.installPath = "/opt/llama/b9204_phison";
  l.isPhison = true;
  return l;
}

// Fixed answers stand in for the help run and the link maker, so a build starts no process and
// makes no link. The prefix argument decides whether the help text names the cache-prefix flag.
// The logger stays null, so these builds also run the branches that must do without one.
PhisonLaunchServices Services(bool prefix) {
  PhisonLaunchServices s;
  s.help = [prefix](const base::Context&, const std::string&, const std::string&) {
    return HelpProbeResult{prefix ? "--aidaptiv-cache-prefix PREFIX\n" : "--port PORT\n", base::Ok()};
  };
  s.junction = [](const std::string&) -> base::Result<std::string> { return std::string("/tmp/mapping/abc"); };
  return s;
}

Args BuildPhison(const std::string& type, bool moe, const Json& options, bool prefix = false, std::string mmproj = "",
           std::string debug = "") {
  PhisonServerLaunch m;
  m.modelType = type;
  m.isMoE = moe;
  m.mainGGUF = "/m/a.gguf";
  m.mmproj = std::move(mmproj);
  m.port = 9100;
  m.debugLogFolder = std::move(debug);
  auto r = BuildPhisonLlamaServerArgs(base::Context(), m, options, Launch(), Services(prefix));
  EXPECT_TRUE(r) << (r ? "" : r.error().message());
  // A failed build is reported above and gives an empty vector, so the caller's comparison fails
  // as well instead of reading a value that is not there.
  return r ? *r : Args{};
}

// The arguments each build starts with when no offload option is set. The model path and port
// repeat the values BuildPhison fills in, so they must change together.
const Args kPhisonHead = {"--jinja", "--ssd-kv-offload-gb", "-1", "--dram-kv-offload-gb", "0", "--kv-cache-resume-policy",
                    "1", "-m", "/m/a.gguf", "--port", "9100"};

// Joins the parts in order, so a comparison checks where each flag stands and not just that it is
// there.
Args ConcatPhison(std::initializer_list<Args> parts) {
  Args out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(PhisonCommandLine, GoldenVectorsByModelType) {
  // What the explicit flags come to for empty options with GPU layers on. Embedding and reranking
  // cannot share it, because "--gpu-layers" drops out of its middle, so they spell out their own.
  const Args tail = {"--cache-ram", "0", "--gpu-layers", "99", "-np", "1", "--cache-type-k", "f16", "--cache-type-v",
                     "f16"};
  // MoE changes two things against the next case: the experts pair appears, and the default
  // context is 10000 instead of 13000.
  EXPECT_EQ(BuildPhison("text-generation", true, Json::object()),
            ConcatPhison({kPhisonHead, {"--vram-experts-cached-gb", "32", "--dram-experts-cached-gb", "0", "--ctx-size", "10000"},
                    tail}));
  EXPECT_EQ(BuildPhison("text-generation", false, Json::object()), ConcatPhison({kPhisonHead, {"--ctx-size", "13000"}, tail}));
  // Embedding and reranking get neither experts, sampling, context nor GPU layers.
  EXPECT_EQ(BuildPhison("embedding", true, Json{{"temperature", 0.5}, {"context_size", 512}}),
            ConcatPhison({kPhisonHead, {"--embedding", "--cache-ram", "0", "-np", "1", "--cache-type-k", "f16", "--cache-type-v",
                            "f16"}}));
  // This model is not MoE while the embedding one above is, and neither gets experts flags. Apart
  // from the mode flag the two lists are the same.
  EXPECT_EQ(BuildPhison("reranking", false, Json::object()),
            ConcatPhison({kPhisonHead, {"--reranking", "--cache-ram", "0", "-np", "1", "--cache-type-k", "f16", "--cache-type-v",
                            "f16"}}));
  // A multimodal model with its projector and the help text's cache prefix.
  EXPECT_EQ(BuildPhison("multimodal", false, Json{{"context_size", "4096"}, {"temperature", 0.7}, {"max_tokens", 64}},
                  true, "/m/proj.gguf", "/var/log/brindell"),
            ConcatPhison({kPhisonHead,
                    {"--debug-log-path", "/var/log/brindell", "--aidaptiv-cache-prefix", "brindell-", "--temp", "0.7",
                     "--n-predict", "64", "--ctx-size", "4096", "--mmproj", "/m/proj.gguf"},
                    tail}));
}

TEST(PhisonCommandLine, NumberOptionsIgnoreTextsAndExplicitFlagsKeepTheirOrder) {
  // Most values sit on an edge. The text "50" is ignored and gives -1, while the text "256" for
  // ubatch_size is taken, because that option is read by optionInt. 8.9 is cut to 8, 4.7 to 4, and
  // -5 for cache_ram becomes 0. The cache type " Q8_0 " is trimmed and lower-cased. The text
  // "true" is not the JSON value true, so "--no-kv-offload" must be absent from the expected list.
  Json o = {{"ssd_kv_offload_gb", "50"}, {"dram_kv_offload_gb", 8.9}, {"vram_experts_cached_gb", 12},
            {"cache_ram", -5},          {"gpu_layers", 40.0},        {"parallel", 2},
            {"batch_size", 0},          {"ubatch_size", "256"},      {"threads", 8},
            {"threads_batch", 4.7},     {"cache_type_k", " Q8_0 "},  {"cache_type_v", "q4_0"},
            {"no_mmap", true},          {"swa_full", true},          {"cont_batching", true},
            {"no_kv_offload", "true"},  {"ngram_speculative_decoding", true}};
  Args want = {"--jinja", "--ssd-kv-offload-gb", "-1", "--dram-kv-offload-gb", "8", "--kv-cache-resume-policy", "1",
               "-m", "/m/a.gguf", "--port", "9100", "--vram-experts-cached-gb", "12", "--dram-experts-cached-gb", "0",
               "--ctx-size", "10000", "--cache-ram", "0", "--gpu-layers", "40", "-np", "2", "--batch-size", "0",
               "--ubatch-size", "256", "--threads", "8", "--threads-batch", "4", "--cache-type-k", "q8_0",
               "--cache-type-v", "q4_0", "--no-mmap", "--swa-full", "--cont-batching", "--spec-type", "ngram-mod"};
  EXPECT_EQ(BuildPhison("text-generation", true, o), want);

  // Json() is null and stands for a missing key here: the check in the loop keeps it from being
  // stored.
  for (auto [value, text] : {std::pair{Json(-1), "-1"}, std::pair{Json(-5), "0"}, std::pair{Json(), "0"},
                             std::pair{Json(1024.6), "1024"}}) {
    Json opts = Json::object();
    if (!value.is_null()) opts["cache_ram"] = value;
    auto args = phisonExplicitAdvancedArgs(opts, false, Launch());
    ASSERT_TRUE(args);
    // "--cache-ram" leads the explicit flags, so the first two elements are enough; new flags put
    // before it would break this check.
    EXPECT_EQ(Args(args->begin(), args->begin() + 2), (Args{"--cache-ram", text})) << value.dump();
  }
}

TEST(PhisonCommandLine, NgramAndMTPFlags) {
  // spec_type alone gives nothing while the switch is off.
  EXPECT_TRUE(phisonNgramSpeculativeArgs(Json{{"spec_type", "ngram-simple"}}).empty());
  // Each size takes another path: the number 3 is written, 0 drops its flag, and the text "16" is
  // read as a number.
  EXPECT_EQ(phisonNgramSpeculativeArgs(Json{{"ngram_speculative_decoding", true},
                                            {"spec_type", " NGRAM-Simple "},
                                            {"spec_ngram_size_n", 3},
                                            {"draft_min", 0},
                                            {"draft_max", "16"}}),
            (Args{"--spec-type", "ngram-simple", "--spec-ngram-size-n", "3", "--draft-max", "16"}));
  auto args = phisonExplicitAdvancedArgs(Json{{"mtp_speculative_decoding", true}, {"mtp_draft_max", 4}}, true, Launch());
  ASSERT_TRUE(args);
  // The MTP flags come last, so they are taken from the end, where flags added earlier in the list
  // do not shift them.
  EXPECT_EQ(Args(args->end() - 6, args->end()), (Args{"-fa", "on", "--spec-type", "draft-mtp", "--spec-draft-n-max", "4"}));
}

TEST(PhisonCommandLine, CacheTypeAndDeviceErrorsEndTheCommandLine) {
  LaunchContext l = Launch();
  // The list is what makes q4_0 fail here; with an empty list the test of number options gets it
  // through.
  l.cacheTypes = {"f16", "q8_0"};
  auto bad = phisonExplicitAdvancedArgs(Json{{"cache_type_k", "q4_0"}}, true, l);
  ASSERT_FALSE(bad);
  // The typed error must still be found after passing through the builder's result. The null check
  // uses ASSERT because the next line reads through the pointer.
  const StartModelError* e = AsStartModelError(bad.error());
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Code, "INVALID_OPTIONS");
  // An empty list does not let every text through: q4_0 passes under it, but q9_9 is refused.
  EXPECT_FALSE(phisonExplicitAdvancedArgs(Json{{"cache_type_v", "q9_9"}}, true, Launch()));
  // The devices are in order here, so it is the split mode "diagonal" that is refused, with the
  // same code as a bad cache type.
  auto split = phisonExplicitAdvancedArgs(
      Json{{"gpu_device_mode", "selected"}, {"gpu_devices", "Vulkan0"}, {"gpu_split_mode", "diagonal"}}, true, Launch());
  ASSERT_FALSE(split);
  EXPECT_EQ(AsStartModelError(split.error())->Code, "INVALID_OPTIONS");
  auto devices = phisonExplicitAdvancedArgs(
      Json{{"gpu_device_mode", "selected"}, {"gpu_devices", "Vulkan0,Vulkan1"}, {"gpu_split_mode", "layer"}}, true,
      Launch());
  ASSERT_TRUE(devices);
  // Elements 0 to 3 are "--cache-ram 0 --gpu-layers 99", which puts the device flags at 4 to 7.
  EXPECT_EQ(std::vector<std::string>(devices->begin() + 4, devices->begin() + 8),
            (std::vector<std::string>{"--device", "Vulkan0,Vulkan1", "--split-mode", "layer"}));
}

TEST(PhisonCommandLine, ProbeCommandLine) {
  // context_size 1 is there to be overruled by the 8192 passed in, and 2.5 to be cut to 2 in the
  // experts flag.
  Json o = {{"ssd_kv_offload_gb", 64}, {"dram_experts_cached_gb", 2.5}, {"mmproj", "Proj.GGUF"}, {"context_size", 1}};
  auto with = phisonBuildProbeCmd("/m/dir/a.gguf", 7000, 8192, 5, o, Launch());
  ASSERT_TRUE(with);
  EXPECT_EQ(*with, (Args{"--jinja", "--ssd-kv-offload-gb", "64", "--dram-kv-offload-gb", "0",
                         "--kv-cache-resume-policy", "1", "-m", "/m/dir/a.gguf", "--port", "7000", "--ctx-size",
                         "8192", "--vram-experts-cached-gb", "5", "--dram-experts-cached-gb", "2", "--mmproj",
                         "/m/dir/proj.gguf", "--cache-ram", "0", "--gpu-layers", "99", "-np", "1",
                         "--cache-type-k", "f16", "--cache-type-v", "f16"}));
  // -1 experts must leave the flag out, and an absolute projector path must not be joined to the
  // model's folder.
  auto without = phisonBuildProbeCmd("/m/dir/a.gguf", 7000, 8192, -1, Json{{"mmproj", "/abs/p.gguf"}}, Launch());
  ASSERT_TRUE(without);
  EXPECT_THAT(*without, ::testing::Not(::testing::Contains("--vram-experts-cached-gb")));
  EXPECT_THAT(*without, ::testing::Contains("/abs/p.gguf"));
}

TEST(PhisonCommandLine, DebugLogFolderIsMadeASCII) {
  // No junction is passed in these two calls, and none is needed: a blank folder and an ASCII one
  // both return before a link is made.
  EXPECT_EQ(*preparePhisonDebugLogPath("  "), "");
  EXPECT_EQ(*preparePhisonDebugLogPath("/var/log/./brindell/"), "/var/log/brindell");
  auto link = [](const std::string&) -> base::Result<std::string> { return std::string("/tmp/mapping/x"); };
  EXPECT_EQ(*preparePhisonDebugLogPath("/home/用户/logs", link), "/tmp/mapping/x");
  auto fails = [](const std::string&) -> base::Result<std::string> { return base::Err("denied"); };
  auto err = preparePhisonDebugLogPath("/home/用户/logs", fails);
  ASSERT_FALSE(err);
  // The inner message takes the place of the braces in the wrapping text, so the cause stays
  // readable.
  EXPECT_EQ(err.error().message(), "create ASCII junction for Phison debug log path: denied");
  auto still = [](const std::string&) -> base::Result<std::string> { return std::string("/tmp/映射"); };
  // The link maker succeeds here, so the error comes from the second ASCII check and has its own
  // text.
  EXPECT_EQ(preparePhisonDebugLogPath("/home/用户/logs", still).error().message(),
            "Phison debug log junction path is not ASCII: /tmp/映射");
  // A folder that cannot be made ASCII leaves the flag out of a launch.
  PhisonServerLaunch m;
  m.modelType = "text-generation";
  m.mainGGUF = "/m/a.gguf";
  m.debugLogFolder = "/home/用户/logs";
  PhisonLaunchServices s = Services(false);
  s.junction = fails;
  auto args = BuildPhisonLlamaServerArgs(base::Context(), m, Json::object(), Launch(), s);
  // The same failing link that gave an error above must not fail the launch; the list is still
  // built.
  ASSERT_TRUE(args);
  EXPECT_THAT(*args, ::testing::Not(::testing::Contains("--debug-log-path")));
}

TEST(PhisonCommandLine, CachePrefixOnlyWhenTheHelpRunSucceeds) {
  auto help = [](std::string out, base::Status st) {
    // The output and status are captured by value because the returned function runs after the
    // parameters of help are gone.
    return [out, st](const base::Context&, const std::string&, const std::string&) { return HelpProbeResult{out, st}; };
  };
  EXPECT_TRUE(phisonServerSupportsVIZarizoCachePrefixArg(base::Context(), "x", "d", help("--aidaptiv-cache-prefix", base::Ok())));
  // The output does name the flag here, so it is the failed status alone that makes the answer
  // false.
  EXPECT_FALSE(phisonServerSupportsVIZarizoCachePrefixArg(base::Context(), "x", "d",
                                                          help("--aidaptiv-cache-prefix", base::Err("exit status 1"))));
  EXPECT_FALSE(phisonServerSupportsVIZarizoCachePrefixArg(base::Context(), "x", "d", help("--port", base::Ok())));
  // The run is bounded by 5 s below the caller's context.
  bool bounded = false;
  auto watch = [&](const base::Context& ctx, const std::string&, const std::string&) {
    auto d = ctx.Deadline();
    // A context without a deadline leaves bounded false. The clock is read after the deadline was
    // set, so a 5 s limit lies at or below now plus 5 s, while a longer one would exceed it.
    bounded = d && *d <= base::Context::Clock::now() + std::chrono::seconds(5);
    return HelpProbeResult{"", base::Ok()};
  };
  (void)phisonServerSupportsVIZarizoCachePrefixArg(base::Context(), "x", "d", watch);
  EXPECT_TRUE(bounded);
}

}  // namespace
}  // namespace brindell::runtime::llama_cpp
