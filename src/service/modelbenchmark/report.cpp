/*
 * Renders a benchmark run as a Markdown report or as CSV with one row per case, and takes the
 * hardware snapshot that the Markdown report prints. The snapshot is gathered from the machine by
 * one function and assembled from plain arguments by another, and the caller passes the result in
 * next to the run. Measured case figures go through shared formatters that treat zero or less as
 * not measured, shown as a dash in Markdown and as an empty field in CSV. Nothing here keeps state
 * between calls, and the run record is only read.
 */
#include "service/modelbenchmark/report.h"

#include <algorithm>
#include <map>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/text/text.h"
#include "service/modelbenchmark/metrics.h"
#include "utils/env/env.h"
#include "utils/gpu/hardware.h"

namespace brindell::service::modelbenchmark {

namespace {

// Sizes are divided by 1024 cubed although the report labels them GB: 8589934592 bytes print as
// 8.0 GB.
constexpr double kGiB = 1024.0 * 1024.0 * 1024.0;

// The inner braces take their value from the second argument, so fixed(2, 3.14159) gives "3.14".
std::string fixed(int decimals, double v) { return fmt::format("{:.{}f}", v, decimals); }

std::string countCell(std::int64_t v) { return v > 0 ? std::to_string(v) : "-"; }
std::string csvInt(std::int64_t v) { return v > 0 ? std::to_string(v) : ""; }

// Shortens long prompts to 1000 bytes plus "...". The cut comes before markdownCell, so it can't
// split a pipe from the backslash that escapes it; the finished cell may therefore be somewhat
// longer than the limit.
std::string promptCell(std::string_view prompt) {
  std::string_view t = base::TrimSpace(prompt);
  std::string s(t);
  if (t.size() > 1000) s = std::string(t.substr(0, 1000)) + "...";
  return markdownCell(s);
}

std::string date(const base::Time& t) { return t.FormatRFC3339(); }

// Joins first and cleans the whole cell afterwards, so an empty list turns into a dash.
std::string joinCell(const std::vector<std::string>& v) { return markdownCell(base::Join(v, ", ")); }

// Prefers the predicted rate and falls back to the output token rate when the first is missing.
// Both reports use it, which keeps their decode figures equal for the same case.
double decodeTPS(const CaseResult& c) { return c.PredictedTokensTPS > 0 ? c.PredictedTokensTPS : c.OutputTokensTPS; }

// Quotes a field only when needed: if it holds a comma, quote or line break, starts with white
// space, or is exactly a backslash and a dot, which PostgreSQL's COPY can take as the end of the
// data. Inner quotes are doubled, so say "hi" becomes "say ""hi""". An empty field stays unquoted.
std::string csvField(const std::string& f) {
  bool quote = f == "\\." || f.find_first_of(",\"\r\n") != std::string::npos;
  if (!quote && !f.empty()) {
    std::size_t size = 0;
    // Looks at the first decoded character and not the first byte, so a space encoded in several
    // bytes is tested as a whole.
    quote = base::IsSpace(base::DecodeRune(f, 0, &size));
  }
  if (!quote) return f;
  return "\"" + base::ReplaceAll(f, "\"", "\"\"") + "\"";
}

// Ends each record with a single line feed. The number of fields isn't checked, so the callers
// must keep header and rows in step.
std::string csvRecord(const std::vector<std::string>& fields) {
  std::string out;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) out += ',';
    out += csvField(fields[i]);
  }
  out += '\n';
  return out;
}

// Orders adapters with equal dedicated memory but different labels: separate GPUs first, then
// integrated ones, then unknown kinds.
int kindRank(const std::string& label) {
  if (label == "dGPU" || label == "eGPU") return 0;
  if (label == "iGPU") return 1;
  return 2;
}

}  // namespace

// Makes text fit into one table cell. A line break would end the row and a bare pipe would start a
// new column, so breaks become spaces and pipes are escaped. Text that is blank after trimming
// becomes a dash.
std::string markdownCell(std::string_view text) {
  std::string s(base::TrimSpace(text));
  if (s.empty()) return "-";
  // Must run before the single line feed is replaced; otherwise a Windows line break would leave
  // its carriage return in the cell.
  s = base::ReplaceAll(s, "\r\n", " ");
  s = base::ReplaceAll(s, "\n", " ");
  return base::ReplaceAll(s, "|", "\\|");
}

// The comparison is also false for NaN, so an undefined average shows as a dash. A tiny positive
// value still prints as a number: 0.001 with two decimals gives 0.00.
std::string markdownFloatMetric(int decimals, double value) { return value > 0 ? fixed(decimals, value) : "-"; }
std::string csvFloatMetric(int decimals, double value) { return value > 0 ? fixed(decimals, value) : ""; }

// Turns 2048 and 4096 into "2048, 4096". An empty list gives an empty string, which markdownCell
// then shows as a dash.
std::string intSliceString(const std::vector<std::int64_t>& values) {
  std::vector<std::string> parts;
  for (auto v : values) parts.push_back(std::to_string(v));
  return base::Join(parts, ", ");
}

std::string compactBenchmarkJSON(const AnyMap& value) {
  base::Json j = base::Json::object();
  for (const auto& [k, v] : value) j[k] = v;
  std::string s = base::EncodeJSON(j);
  // An empty map encodes as {}; returning an empty string instead leaves the CSV field blank.
  if (s == "null" || s == "{}") return "";
  return s;
}

// Groups the cases by trimmed variant ID and runs each group through summarizeCases, so the
// averages follow the same rules as those of a whole run. The map makes the rows come out sorted
// by ID, whatever the order of the cases.
std::vector<variantBenchmarkSummary> summarizeCasesByVariant(const std::vector<CaseResult>& cases) {
  std::map<std::string, std::vector<CaseResult>> groups;
  for (const auto& c : cases) {
    std::string id(base::TrimSpace(c.Case.VariantID));
    // Cases without a variant share a group with those named "standard". The cases table doesn't
    // do this and shows a dash for them.
    if (id.empty()) id = "standard";
    groups[id].push_back(c);
  }
  std::vector<variantBenchmarkSummary> out;
  for (const auto& [id, group] : groups) {
    RunSummary s = summarizeCases(group);
    // Filled by position, so the order here must match the field order of variantBenchmarkSummary.
    // Swapping two counts of the same type would still compile.
    out.push_back({id, s.TotalCases, s.Succeeded, s.Failed, s.Canceled, s.AvgDurationMS, s.AvgTTFTMS, s.AvgTPS});
  }
  return out;
}

// Works only on its arguments and never queries the machine, so any hardware can be described by
// passing in made-up values.
BenchmarkHardwareSnapshot buildBenchmarkHardwareSnapshot(
    const base::Result<std::map<std::string, utils::gpu::DxGPUInfo>>& adapters, std::uint64_t total_ram,
    std::int64_t cpu_cores) {
  BenchmarkHardwareSnapshot h;
  h.CPUCores = cpu_cores;
  // A total of 0 is taken as unknown and replaced by 16 GB. A real value is converted, for example
  // 34359738368 bytes to 32.
  h.RAMGB = total_ram == 0 ? 16 : static_cast<double>(total_ram) / kGiB;
  // Failed adapter detection doesn't fail the snapshot: the CPU and RAM figures stay, the GPU list
  // is empty and the message is kept for the report.
  if (!adapters) {
    h.GPUError = adapters.error().message();
    return h;
  }
  for (const auto& [key, a] : *adapters) {
    benchmarkGPUInfo g;
    // The name falls back to the map key and then to "unknown", so no adapter ends up with a blank
    // name.
    g.Name = std::string(base::TrimSpace(a.Name));
    if (g.Name.empty()) g.Name = std::string(base::TrimSpace(key));
    if (g.Name.empty()) g.Name = "unknown";
    switch (a.Kind) {
      case utils::gpu::GPUKind::kIntegrated:
        g.KindLabel = "iGPU";
        break;
      case utils::gpu::GPUKind::kDiscrete:
        g.KindLabel = "dGPU";
        break;
      case utils::gpu::GPUKind::kExternal:
        g.KindLabel = "eGPU";
        break;
      default:
        g.KindLabel = "unknown";
    }
    g.KindReason = std::string(base::TrimSpace(a.KindReason));
    g.DedicatedVRAMGB = static_cast<double>(a.TotalDedicatedMemory) / kGiB;
    g.SharedMemoryGB = static_cast<double>(a.TotalSharedSystemMemory) / kGiB;
    g.DedicatedSystemGB = static_cast<double>(a.DedicatedSystemMemory) / kGiB;
    g.VendorID = a.VendorID;
    g.DeviceID = a.DeviceID;
    h.GPUs.push_back(std::move(g));
  }
  // Puts the adapter with the most dedicated memory first, so 24 GB comes before 8 GB whatever the
  // kinds. Only on equal memory do the kind and, within the same kind, the name decide.
  std::stable_sort(h.GPUs.begin(), h.GPUs.end(), [](const benchmarkGPUInfo& a, const benchmarkGPUInfo& b) {
    if (a.DedicatedVRAMGB != b.DedicatedVRAMGB) return a.DedicatedVRAMGB > b.DedicatedVRAMGB;
    if (a.KindLabel == b.KindLabel) return a.Name < b.Name;
    return kindRank(a.KindLabel) < kindRank(b.KindLabel);
  });
  return h;
}

BenchmarkHardwareSnapshot currentBenchmarkHardware(utils::gpu::Hardware* hardware) {
  // Starts as a successful empty result, so a null hardware pointer leads to a report with zero
  // GPUs and no detection error.
  base::Result<std::map<std::string, utils::gpu::DxGPUInfo>> adapters = std::map<std::string, utils::gpu::DxGPUInfo>{};
  if (hardware) {
    if (auto a = hardware->GetGPUMemoryViaDXGIStatic()) {
      // The first dereference opens the result and the second reaches the map behind it, which is
      // copied into adapters.
      adapters = **a;
    } else {
      // The variable declared in the if condition is still in scope in the else branch, which is
      // how its error can be passed on.
      adapters = tl::unexpected(a.error());
    }
  }
  // The standard library may return 0 for the core count when it can't tell, so the count is
  // raised to at least 1.
  return buildBenchmarkHardwareSnapshot(adapters, utils::env::GetTotalRAM(),
                                        std::max<std::int64_t>(1, std::thread::hardware_concurrency()));
}

// Builds the report from top to bottom in one string. The hardware comes from the caller and not
// from the run record, so it describes the machine at the time of the snapshot, which can be later
// than the run.
std::string buildMarkdownReport(const RunRecord& run, const BenchmarkHardwareSnapshot& hw) {
  std::string out;
  // Appends one line to the report. The calls with an empty string matter: a Markdown table runs
  // on until a blank line, so each table needs one before the next heading.
  auto line = [&](const std::string& s) {
    out += s;
    out += '\n';
  };
  const RunConfig& c = run.Config;
  const RequestConfig& r = c.Request;
  // These three cells are prepared once because both the run section and the test input section
  // print them.
  const std::string models = joinCell(normalizedModelNames(c));
  const std::string variants = joinCell(c.Variants);
  const std::string sizes = markdownCell(intSliceString(c.ContextSizes));

  line(fmt::format("# Benchmark {}", run.ID));
  line("");
  line("## Run");
  line("");
  line("| Field | Value |");
  line("| --- | --- |");
  line(fmt::format("| Models | {} |", models));
  line(fmt::format("| Status | {} |", markdownCell(run.Status)));
  line(fmt::format("| Created | {} |", date(run.CreatedAt)));
  // A run that hasn't finished has a zero time; the row is left out so that the report doesn't
  // show a date in the year 1.
  if (!run.FinishedAt.IsZero()) line(fmt::format("| Finished | {} |", date(run.FinishedAt)));
  line(fmt::format("| Variants | {} |", variants));
  line(fmt::format("| Context sizes | {} |", sizes));
  // The cases table gives each skipped case's reason; the count makes the summary's figures add up.
  if (run.Summary.Skipped > 0) line(fmt::format("| Skipped cases | {} |", run.Summary.Skipped));
  line("");

  line("## Test input");
  line("");
  line("| Field | Value |");
  line("| --- | --- |");
  line(fmt::format("| Model names | {} |", models));
  line(fmt::format("| Variants | {} |", variants));
  line(fmt::format("| Context sizes | {} |", sizes));
  line(fmt::format("| Cache reuse mode | {} |", markdownCell(c.CacheReuseMode)));
  line(fmt::format("| Warmup count | {} |", c.WarmupCount));
  line(fmt::format("| Repeat count | {} |", c.RepeatCount));
  line(fmt::format("| Restart between first/second | {} |", c.RestartBetweenMeasurements));
  line(fmt::format("| Concurrency | {} |", c.Concurrency));
  line(fmt::format("| System prompt | {} |", promptCell(r.SystemPrompt)));
  line(fmt::format("| User prompt | {} |", promptCell(r.UserPrompt)));
  line(fmt::format("| Temperature | {:.3f} |", r.Temperature));
  line(fmt::format("| Top p | {:.3f} |", r.TopP));
  line(fmt::format("| Top k | {} |", r.TopK));
  line(fmt::format("| Repeat penalty | {:.3f} |", r.RepeatPenalty));
  line(fmt::format("| Max tokens | {} |", r.MaxTokens));
  line(fmt::format("| Seed | {} |", r.Seed));
  line(fmt::format("| Stream | {} |", r.Stream));
  line(fmt::format("| Timeout seconds | {} |", r.TimeoutSeconds));
  if (!r.Stop.empty()) line(fmt::format("| Stop | {} |", joinCell(r.Stop)));
  line("");

  line("## Test machine");
  line("");
  line("| Field | Value |");
  line("| --- | --- |");
  line(fmt::format("| CPU cores | {} |", hw.CPUCores));
  line(fmt::format("| RAM | {:.1f} GB |", hw.RAMGB));
  line(fmt::format("| GPUs | {} |", hw.GPUs.size()));
  // The GPU count reads 0 both when there is no adapter and when detection failed; this row tells
  // the two apart.
  if (!base::TrimSpace(hw.GPUError).empty()) line(fmt::format("| GPU detection | {} |", markdownCell(hw.GPUError)));
  line("");
  if (!hw.GPUs.empty()) {
    line("| GPU | Type | Dedicated VRAM | Shared memory | Dedicated system | Vendor ID | Device ID |");
    line("| --- | --- | ---: | ---: | ---: | --- | --- |");
    for (const auto& g : hw.GPUs) {
      // Adds the reason in parentheses after the label and leaves the parentheses out when no
      // reason is known.
      const std::string type = g.KindReason.empty() ? g.KindLabel : fmt::format("{} ({})", g.KindLabel, g.KindReason);
      // The IDs are padded to four uppercase hex digits, so 255 prints as 0x00FF.
      line(fmt::format("| {} | {} | {:.1f} GB | {:.1f} GB | {:.1f} GB | 0x{:04X} | 0x{:04X} |", markdownCell(g.Name),
                       markdownCell(type), g.DedicatedVRAMGB, g.SharedMemoryGB, g.DedicatedSystemGB, g.VendorID,
                       g.DeviceID));
    }
    line("");
  }

  // Fixed text that explains columns of the cases table below; a change to how one of those
  // figures is derived needs a change here too.
  line("## Metric definitions");
  line("");
  line("| Metric | Meaning |");
  line("| --- | --- |");
  line("| Prompt length | Actual input token count processed in the prompt/prefill stage. It comes from "
       "`usage.prompt_tokens`, or from llama.cpp `timings.prompt_n` when usage is unavailable. |");
  line("| TTFT | Time to first token: elapsed milliseconds from sending the request until the first generated token "
       "is received. |");
  line("| Ctx size | The llama.cpp context window used for the case, matching `--ctx-size`. |");
  line("| Decode TPS | Decode/generation throughput in tokens per second, sourced from llama.cpp "
       "`timings.predicted_per_second`. |");
  line("");

  // Uses the summary stored with the run, while the variant averages below are worked out anew
  // from the cases. The two agree only if the stored summary was updated after the last change to
  // the cases.
  const RunSummary& s = run.Summary;
  line("## Summary");
  line("");
  line("| Cases | Succeeded | Failed | Canceled | Avg duration (ms) | Avg TTFT (ms) | Avg decode tok/s |");
  line("| ---: | ---: | ---: | ---: | ---: | ---: | ---: |");
  line(fmt::format("| {} | {} | {} | {} | {} | {} | {} |", s.TotalCases, s.Succeeded, s.Failed, s.Canceled,
                   markdownFloatMetric(0, s.AvgDurationMS), markdownFloatMetric(0, s.AvgTTFTMS),
                   markdownFloatMetric(2, s.AvgTPS)));
  line("");

  if (!run.Cases.empty()) {
    line("## Variant averages");
    line("");
    line("| Variant | Cases | Succeeded | Failed | Canceled | Avg duration (ms) | Avg TTFT (ms) | Avg decode tok/s |");
    line("| --- | ---: | ---: | ---: | ---: | ---: | ---: | ---: |");
    for (const auto& v : summarizeCasesByVariant(run.Cases)) {
      line(fmt::format("| {} | {} | {} | {} | {} | {} | {} | {} |", markdownCell(v.VariantID), v.TotalCases,
                       v.Succeeded, v.Failed, v.Canceled, markdownFloatMetric(0, v.AvgDurationMS),
                       markdownFloatMetric(0, v.AvgTTFTMS), markdownFloatMetric(2, v.AvgTPS)));
    }
    line("");
  }

  // This section is written even for a run without cases, leaving a table with only its header.
  // Header, alignment row and row format must each keep 15 cells in the same order.
  line("## Cases");
  line("");
  line("| Model | Variant | Ctx size | Status | Prompt length tokens | TTFT ms | Decode TPS | First E2E ms | Prompt ms | "
       "Prompt tok/s | Decode tokens | Decode ms | Second TTFT ms | Second prompt tok/s | Error |");
  line("| --- | --- | ---: | --- | ---: | ---: | ---: | ---: | ---: | ---: | ---: | ---: | ---: | ---: | --- |");
  for (const auto& k : run.Cases) {
    line(fmt::format("| {} | {} | {} | {} | {} | {} | {} | {} | {} | {} | {} | {} | {} | {} | {} |",
                     markdownCell(k.Case.ModelName), markdownCell(k.Case.VariantID), countCell(k.Case.ContextSize),
                     markdownCell(k.Status), countCell(benchmarkPromptLengthTokens(k)),
                     markdownFloatMetric(0, k.TTFTMSAvg), markdownFloatMetric(2, decodeTPS(k)),
                     countCell(k.DurationMS), markdownFloatMetric(2, k.PromptMS),
                     markdownFloatMetric(2, k.PromptTokensTPS), countCell(k.OutputTokens),
                     markdownFloatMetric(2, k.PredictedMS), markdownFloatMetric(0, k.SecondTTFTMSAvg),
                     markdownFloatMetric(2, k.SecondPromptTokensTPS), markdownCell(k.Error)));
  }
  line("");

  // The launch parameter section appears only if at least one case has parameters, and cases
  // without them are skipped inside it.
  bool any_params = std::any_of(run.Cases.begin(), run.Cases.end(),
                                [](const CaseResult& k) { return !k.EffectiveLaunchParams.empty(); });
  if (any_params) {
    line("## Effective launch parameters");
    line("");
    line("| Model | Variant | Ctx size | Source | Parameters |");
    line("| --- | --- | ---: | --- | --- |");
    for (const auto& k : run.Cases) {
      if (k.EffectiveLaunchParams.empty()) continue;
      // Auto-detection wins when both flags are set; "manual" is what remains when neither is. The
      // JSON goes through markdownCell because a pipe inside a parameter value would otherwise
      // split the row.
      line(fmt::format("| {} | {} | {} | {} | {} |", markdownCell(k.Case.ModelName), markdownCell(k.Case.VariantID),
                       k.Case.ContextSize,
                       k.ParamsAutoDetected ? "auto-detected" : (k.KeptLaunchSettings ? "launch settings" : "manual"),
                       markdownCell(compactBenchmarkJSON(k.EffectiveLaunchParams))));
    }
    line("");
  }
  return out;
}

// Writes a header and one record per case, 31 fields each, matched by position alone: a new column
// must be added at the same place in both lists. No path in the body returns an error, and a run
// without cases gives just the header line.
base::Result<std::string> buildCSVReport(const RunRecord& run) {
  std::string out = csvRecord({"model_name",
                               "variant_id",
                               "ctx_size",
                               "status",
                               "duration_ms",
                               "ttft_ms_avg",
                               "ttft_ms_p95",
                               "prompt_length_tokens",
                               "prompt_ms",
                               "prompt_per_token_ms",
                               "prompt_tokens_tps",
                               "second_duration_ms",
                               "second_ttft_ms_avg",
                               "second_prompt_ms",
                               "second_prompt_per_token_ms",
                               "second_prompt_tokens_tps",
                               "second_cached_tokens",
                               "prefill_speedup_ratio",
                               "prefill_ms_saved",
                               "predicted_tokens",
                               "predicted_ms",
                               "predicted_per_token_ms",
                               "decode_tps",
                               "total_tokens",
                               "cached_tokens",
                               "runtime_path",
                               "port",
                               "http_status",
                               "params_auto_detected",
                               "effective_launch_params_json",
                               "error"});
  for (const auto& k : run.Cases) {
    // Text such as the error goes in as stored, with its line breaks, because csvField quotes it.
    // Per-token times and the speedup ratio get four decimals, since 0.0312 ms would shrink to
    // 0.03 with two. A PrefillMSSaved of zero or below leaves its field empty.
    out += csvRecord({k.Case.ModelName,
                      k.Case.VariantID,
                      csvInt(k.Case.ContextSize),
                      k.Status,
                      csvInt(k.DurationMS),
                      csvFloatMetric(2, k.TTFTMSAvg),
                      csvFloatMetric(2, k.TTFTMSP95),
                      csvInt(benchmarkPromptLengthTokens(k)),
                      csvFloatMetric(2, k.PromptMS),
                      csvFloatMetric(4, k.PromptPerTokenMS),
                      csvFloatMetric(2, k.PromptTokensTPS),
                      csvInt(k.SecondDurationMS),
                      csvFloatMetric(2, k.SecondTTFTMSAvg),
                      csvFloatMetric(2, k.SecondPromptMS),
                      csvFloatMetric(4, k.SecondPromptPerTokenMS),
                      csvFloatMetric(2, k.SecondPromptTokensTPS),
                      csvInt(k.SecondCachedTokens),
                      csvFloatMetric(4, k.PrefillSpeedupRatio),
                      csvFloatMetric(2, k.PrefillMSSaved),
                      csvInt(k.OutputTokens),
                      csvFloatMetric(2, k.PredictedMS),
                      csvFloatMetric(4, k.PredictedPerTokenMS),
                      csvFloatMetric(2, decodeTPS(k)),
                      csvInt(k.TotalTokens),
                      csvInt(k.CachedTokens),
                      k.RuntimePath,
                      csvInt(k.Port),
                      csvInt(k.HTTPStatus),
                      k.ParamsAutoDetected ? "true" : "false",
                      compactBenchmarkJSON(k.EffectiveLaunchParams),
                      k.Error});
  }
  return out;
}

}  // namespace brindell::service::modelbenchmark
