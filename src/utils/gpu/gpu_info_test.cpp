/*
 * Pins the exact results of the adapter rules: kinds by heuristic and by preference order,
 * backends, bandwidths, size texts, trimmed output and change-only logging. Most tests are plain
 * calls with literal inputs, chosen at the limits where a rule switches or where two rules compete
 * for one name. The logging test is the exception, since it replaces the process logger for a
 * while and puts the previous one back before it checks.
 */
#include "utils/gpu/gpu_info.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <memory>
#include <mutex>

namespace brindell::utils::gpu {
namespace {

constexpr std::uint64_t kGiB = 1ULL << 30;
constexpr std::uint64_t kMiB = 1ULL << 20;

// Sets only what the heuristic reads. The other fields keep their defaults, so Software is false
// and AdapterLUID is 0 until a test sets them.
DxGPUInfo Adapter(std::string name, std::uint32_t vendor, std::uint64_t dedicated = 0) {
  DxGPUInfo g;
  g.Name = std::move(name);
  g.VendorID = vendor;
  g.TotalDedicatedMemory = dedicated;
  return g;
}

TEST(GPUKindTest, StringAndJSONForm) {
  EXPECT_EQ(String(GPUKind::kUnknown), "unknown");
  EXPECT_EQ(String(GPUKind::kIntegrated), "integrated");
  EXPECT_EQ(String(GPUKind::kDiscrete), "discrete");
  EXPECT_EQ(String(GPUKind::kExternal), "external");
  // The enum has a fixed underlying type, so 9 is a valid value without an enumerator and reaches
  // the default branch.
  EXPECT_EQ(String(static_cast<GPUKind>(9)), "unknown");

  // Kind is still unknown and KindReason empty here, which is why both keys must be absent from
  // the first JSON form.
  DxGPUInfo g = Adapter("nvidia geforce rtx 4090", kVendorNVIDIA, 24 * kGiB);
  nlohmann::json j = g;
  EXPECT_FALSE(j.contains("kind"));
  EXPECT_FALSE(j.contains("kind_reason"));
  EXPECT_EQ(j["Name"], "nvidia geforce rtx 4090");
  EXPECT_EQ(j["TotalDedicatedMemory"], 24 * kGiB);
  g.Kind = GPUKind::kDiscrete;
  g.KindReason = "heuristic";
  j = g;
  // The kind travels as the number 2, not as the text "discrete", and the last check reads it back
  // into the enum.
  EXPECT_EQ(j["kind"], 2);
  EXPECT_EQ(j["kind_reason"], "heuristic");
  EXPECT_EQ(j.get<DxGPUInfo>().Kind, GPUKind::kDiscrete);
}

TEST(ClassifyGPUKindHeuristicTest, Table) {
  struct Case {
    DxGPUInfo info;
    GPUKind want;
  };
  // Vendor, name and memory all point to a discrete card, so an unknown result can only come from
  // the Software flag.
  DxGPUInfo software = Adapter("nvidia geforce rtx 4090", kVendorNVIDIA, 24 * kGiB);
  software.Software = true;
  // Limits come in pairs one byte apart: 4 GiB for AMD, 6 GiB and 512 MiB for other vendors. Other
  // rows set name against memory, such as the rx 7900 xtx with only 512 MiB, or the 680m with 8
  // GiB, to show that the name wins.
  const Case cases[] = {
      {software, GPUKind::kUnknown},
      {Adapter("amd radeon(tm) graphics", kVendorAMD, 512 * kMiB), GPUKind::kIntegrated},
      {Adapter("amd radeon rx 7900 xtx", kVendorAMD, 512 * kMiB), GPUKind::kDiscrete},
      {Adapter("amd radeon pro wx 3200", kVendorAMD, 0), GPUKind::kDiscrete},
      {Adapter("amd radeon 680m", kVendorAMD, 8 * kGiB), GPUKind::kIntegrated},
      {Adapter("amd radeon vega 8 graphics", kVendorAMD, 8 * kGiB), GPUKind::kIntegrated},
      {Adapter("amd something", kVendorAMD, 4 * kGiB), GPUKind::kDiscrete},
      {Adapter("amd something", kVendorAMD, 4 * kGiB - 1), GPUKind::kIntegrated},
      {Adapter("nvidia t400", kVendorNVIDIA, 0), GPUKind::kDiscrete},
      {Adapter("intel arc a770", kVendorIntel, 16 * kGiB), GPUKind::kDiscrete},
      // "arc a" does not occur once the trademark signs are in the name.
      {Adapter("intel(r) arc(tm) a770 graphics", kVendorIntel, 16 * kGiB), GPUKind::kIntegrated},
      {Adapter("intel arc graphics", kVendorIntel, 0), GPUKind::kIntegrated},
      {Adapter("intel arc 140v gpu", kVendorIntel, 0), GPUKind::kIntegrated},
      {Adapter("intel arc b580", kVendorIntel, 12 * kGiB), GPUKind::kDiscrete},
      {Adapter("intel uhd graphics 770", kVendorIntel, 0), GPUKind::kIntegrated},
      {Adapter("other gpu", 0x1234, 6 * kGiB), GPUKind::kDiscrete},
      {Adapter("other gpu", 0x1234, 6 * kGiB - 1), GPUKind::kUnknown},
      {Adapter("other gpu", 0x1234, 512 * kMiB + 1), GPUKind::kUnknown},
      {Adapter("other gpu", 0x1234, 512 * kMiB), GPUKind::kIntegrated},
  };
  for (const Case& c : cases) {
    // The name and memory are printed on failure because the loop gives each row the same source
    // line.
    EXPECT_EQ(ClassifyGPUKindHeuristic(c.info), c.want) << c.info.Name << " " << c.info.TotalDedicatedMemory;
  }
}

TEST(ClassifyByOrderTest, PreferenceLists) {
  // One integrated (i) and one discrete (d): d first for performance, last for power.
  AdapterOrder two{{0xd, 0x1}, {0x1, 0xd}};
  // With two adapters, 0xd is at index 0 of the first list and at index 1, the last, of the
  // second. That meets the external rule before the discrete rule is tried.
  EXPECT_EQ(classifyByDXGI6Order(0xd, two), GPUKind::kExternal);
  EXPECT_EQ(classifyByDXGI6Order(0x1, two), GPUKind::kIntegrated);

  AdapterOrder three{{0xe, 0xd, 0x1}, {0x1, 0xd, 0xe}};
  EXPECT_EQ(classifyByDXGI6Order(0xe, three), GPUKind::kExternal);
  EXPECT_EQ(classifyByDXGI6Order(0x1, three), GPUKind::kIntegrated);
  // 0xd sits in the middle of both lists (i = 1, j = 1), and no rule covers that.
  EXPECT_EQ(classifyByDXGI6Order(0xd, three), std::nullopt);

  AdapterOrder alone{{0x5}, {0x5}};
  // First in both lists, but with single entries there is nothing to rank against.
  EXPECT_EQ(classifyByDXGI6Order(0x5, alone), std::nullopt);
  // 0x7 is in neither list.
  EXPECT_EQ(classifyByDXGI6Order(0x7, two), std::nullopt);
  // Two in H, one in M: i = 0 and j = 0 decide nothing; i = 1 and j missing neither.
  AdapterOrder uneven{{0xa, 0xb}, {0xa}};
  EXPECT_EQ(classifyByDXGI6Order(0xa, uneven), std::nullopt);
  // 0xa has i = 0 and j = 2, while the last index of the second list is 3. Not being last there
  // rules out external and leaves discrete.
  AdapterOrder disc{{0xa, 0xb}, {0xb, 0xc, 0xa, 0xd}};
  EXPECT_EQ(classifyByDXGI6Order(0xa, disc), GPUKind::kDiscrete);
}

TEST(ClassifyByOrderTest, ApplyUsesOrderThenHeuristic) {
  AdapterMap m;
  m["nvidia geforce rtx 4090"] = Adapter("nvidia geforce rtx 4090", kVendorNVIDIA, 24 * kGiB);
  m["nvidia geforce rtx 4090"].AdapterLUID = 0xe;
  m["nvidia geforce rtx 3060"] = Adapter("nvidia geforce rtx 3060", kVendorNVIDIA, 12 * kGiB);
  m["nvidia geforce rtx 3060"].AdapterLUID = 0xd;
  m["intel uhd graphics"] = Adapter("intel uhd graphics", kVendorIntel);
  m["intel uhd graphics"].AdapterLUID = 0x1;
  // The 4090 and the Intel adapter are settled by the order. The 3060 (0xd) is in the middle of
  // both lists, so its kind comes from the heuristic, as its reason shows.
  applyGPUKindClassification(m, AdapterOrder{{0xe, 0xd, 0x1}, {0x1, 0xd, 0xe}});
  EXPECT_EQ(m["nvidia geforce rtx 4090"].Kind, GPUKind::kExternal);
  EXPECT_EQ(m["nvidia geforce rtx 4090"].KindReason, "dxgi6_order");
  EXPECT_EQ(m["intel uhd graphics"].Kind, GPUKind::kIntegrated);
  EXPECT_EQ(m["nvidia geforce rtx 3060"].Kind, GPUKind::kDiscrete);
  EXPECT_EQ(m["nvidia geforce rtx 3060"].KindReason, "heuristic");

  // Without an order (or with an empty high-performance list) all use the heuristic.
  applyGPUKindClassification(m, AdapterOrder{{}, {0x1}});
  // The 4090 was external after the first call, so this also shows that a second call overwrites
  // the earlier kind and reason.
  EXPECT_EQ(m["nvidia geforce rtx 4090"].Kind, GPUKind::kDiscrete);
  EXPECT_EQ(m["nvidia geforce rtx 4090"].KindReason, "heuristic");
}

TEST(BackendTest, DetectAndSpeed) {
  EXPECT_EQ(String(DetectBackend("")), "cpu");
  // Mixed case on purpose: DetectBackend lower-cases its argument, unlike the map version, which
  // takes its keys as they are.
  EXPECT_EQ(String(DetectBackend("NVIDIA GeForce RTX 4090")), "cuda");
  EXPECT_EQ(String(DetectBackend("amd radeon rx 7900")), "rocm");
  EXPECT_EQ(String(DetectBackend("intel arc a770")), "sycl");
  // A named adapter without a known vendor word gives Vulkan, not the processor.
  EXPECT_EQ(String(DetectBackend("moore threads s80")), "vulkan");
  EXPECT_FALSE(IsGPUBackend(GpuBackend::kCPU));
  EXPECT_TRUE(IsGPUBackend(GpuBackend::kVulkan));

  EXPECT_EQ(String(DetectBackendFromGPUInfo(nullptr)), "cpu");
  AdapterMap empty;
  EXPECT_EQ(String(DetectBackendFromGPUInfo(&empty)), "cpu");
  // NVIDIA wins over AMD and AMD over Intel, whatever the key order.
  AdapterMap m{{"amd radeon rx 7600", {}}, {"intel uhd graphics", {}}};
  EXPECT_EQ(String(DetectBackendFromGPUInfo(&m)), "rocm");
  // The prefix "zz" sorts this key last in the map, so the AMD and Intel keys are visited first
  // and must not end the search.
  m["zz nvidia t4"] = {};
  EXPECT_EQ(String(DetectBackendFromGPUInfo(&m)), "cuda");
  AdapterMap other{{"moore threads", {}}};
  EXPECT_EQ(String(DetectBackendFromGPUInfo(&other)), "vulkan");

  EXPECT_EQ(BackendSpeedConstant("cpu"), 70);
  EXPECT_EQ(BackendSpeedConstant("cuda"), 220);
  EXPECT_EQ(BackendSpeedConstant("rocm"), 180);
  EXPECT_EQ(BackendSpeedConstant("sycl"), 100);
  EXPECT_EQ(BackendSpeedConstant("vulkan"), 150);
  // An unknown text gets the same 70 as "cpu".
  EXPECT_EQ(BackendSpeedConstant("metal"), 70);
}

TEST(LookupBandwidthTest, LongerFragmentsFirst) {
  // This name contains three fragments of the table: "4070 ti super", "4070 ti" and "4070". The
  // result 672 shows that the longest is met first, as the other two rows both hold 504.
  EXPECT_EQ(LookupBandwidth("NVIDIA GeForce RTX 4070 Ti SUPER"), 672);
  EXPECT_EQ(LookupBandwidth("NVIDIA GeForce RTX 4070 SUPER"), 504);
  EXPECT_EQ(LookupBandwidth("NVIDIA GeForce RTX 4070 Ti"), 504);
  // The table has "5060 ti" but no plain "5060", so the shorter name must not borrow the longer
  // one's figure.
  EXPECT_EQ(LookupBandwidth("NVIDIA GeForce RTX 5060"), 0);
  EXPECT_EQ(LookupBandwidth("AMD Radeon RX 7900 XTX"), 960);
  EXPECT_EQ(LookupBandwidth("AMD Radeon RX 7900 XT"), 800);
  EXPECT_EQ(LookupBandwidth("Intel Arc B570"), 380);
  EXPECT_EQ(LookupBandwidth(""), 0);
}

TEST(FormatBytesTest, IECTexts) {
  EXPECT_EQ(FormatBytesIEC(0), "0 B");
  // 1023 and 1024 stand on either side of the change from whole bytes to two decimals.
  EXPECT_EQ(FormatBytesIEC(1023), "1023 B");
  EXPECT_EQ(FormatBytesIEC(1024), "1.00 KiB");
  EXPECT_EQ(FormatBytesIEC(1536), "1.50 KiB");
  EXPECT_EQ(FormatBytesIEC(1048576), "1.00 MiB");
  // 8589934592 is 8 times 2^30.
  EXPECT_EQ(FormatBytesIEC(8589934592ULL), "8.00 GiB");
  EXPECT_EQ(FormatBytesIEC(3ULL << 40), "3.00 TiB");
  // Without a budget the percentage is left out, which avoids dividing by zero.
  EXPECT_EQ(FormatUsageBudgetIEC(536870912, 0), "512.00 MiB / 0 B");
  EXPECT_EQ(FormatUsageBudgetIEC(1073741824, 4294967296ULL), "1.00 GiB / 4.00 GiB (25.0%)");
  DxGPUInfo g;
  g.TotalDedicatedMemory = 8 * kGiB;
  g.LocalMemoryUsage = kGiB;
  g.LocalMemoryBudget = 4 * kGiB;
  EXPECT_EQ(g.DedicatedMemoryString(), "8.00 GiB");
  EXPECT_EQ(g.LocalMemoryUsageString(), "1.00 GiB / 4.00 GiB (25.0%)");
  // The non-local fields were never set, so both are 0 and the text has no percentage.
  EXPECT_EQ(g.NonLocalMemoryUsageString(), "0 B / 0 B");
}

TEST(TrimGPUCommandOutputTest, FlattensAndCuts) {
  std::string long_text(700, 'x');
  std::string cut = trimGPUCommandOutput(long_text);
  // 600 bytes kept plus the 14 characters of "...(truncated)".
  EXPECT_EQ(cut.size(), 614u);
  EXPECT_TRUE(cut.ends_with("...(truncated)"));
  // The trailing line feed is trimmed before the inner one is replaced, so no " | " is left at the
  // end.
  EXPECT_EQ(trimGPUCommandOutput("a\r\nb\n"), "a | b");
  EXPECT_EQ(trimGPUCommandOutput("  \n "), "");
}

// Collects records so the change-only rule can be seen.
class RecordingHandler : public logger::Handler {
 public:
  // Accepts each level, so both the warnings and the info record below can reach Handle.
  bool Enabled(logger::Level) const override { return true; }
  void Handle(const logger::Record& r) override {
    // Guards messages against records handled on several threads at once.
    std::lock_guard lock(mu);
    messages.push_back(r.message);
  }
  std::mutex mu;
  std::vector<std::string> messages;
};

TEST(LogGPUChangedTest, LogsOnlyChanges) {
  auto handler = std::make_shared<RecordingHandler>();
  // The process logger is shared by the whole test program, so the previous one is kept and put
  // back below.
  auto previous = logger::ProcessLogger();
  logger::SetProcessLogger(std::make_shared<logger::Logger>(handler));
  // The remembered attributes belong to the process, not to this test. A key used by another test
  // as well could already hold "a" and swallow this first record.
  logGPUWarnChanged("test_change_key", "m", {{"error", "a"}});
  logGPUWarnChanged("test_change_key", "m", {{"error", "a"}});
  logGPUWarnChanged("test_change_key", "m", {{"error", "b"}});
  // Logged again although "a" was seen before: only the latest rendering is remembered, and that
  // is "b" by now.
  logGPUWarnChanged("test_change_key", "m", {{"error", "a"}});
  logGPUInfoChanged("test_other_key", "n", {{"missing_memory", true}});
  logger::SetProcessLogger(previous);
  // The three "m" come from the first, third and fourth calls; the second repeats the first and is
  // dropped. The "n" has its own key and is logged as new.
  EXPECT_EQ(handler->messages, (std::vector<std::string>{"m", "m", "m", "n"}));
}

}  // namespace
}  // namespace brindell::utils::gpu
