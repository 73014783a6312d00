/*
 * Turns benchmark records into JSON and back, settles which models and context sizes a run covers,
 * sums up its finished cases and makes folder names from free text. The JSON functions hold no
 * keys of their own: writer and reader both go through the Fields templates of the header, so a
 * key changed there changes both directions. The planning functions all rest on one limit, the
 * smallest context among the models, where 0 means that no limit is known. Nothing here keeps
 * state between calls.
 */
#include "service/modelbenchmark/records.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "base/crypto.h"
#include "base/text/record_json.h"
#include "base/text/text.h"

namespace brindell::service::modelbenchmark {

base::OrderedJson ToJSON(const RunRecord& r) { return base::RecordToJSON(r); }
base::OrderedJson ToJSON(const RunConfig& c) { return base::RecordToJSON(c); }
base::OrderedJson ToJSON(const CaseResult& c) { return base::RecordToJSON(c); }
base::OrderedJson ToJSON(const CaseSample& s) { return base::RecordToJSON(s); }
base::OrderedJson ToJSON(const RunListItem& r) { return base::RecordToJSON(r); }
base::OrderedJson ToJSON(const ExportPayload& p) { return base::RecordToJSON(p); }

base::Result<RunRecord> RunRecordFromJSON(const base::Json& j) {
  RunRecord r;
  // On a failed read the half-filled record is dropped and only the error goes back.
  if (auto st = base::StrictJsonReader::Read(j, r); !st) return tl::unexpected(st.error());
  return r;
}

base::Result<RunConfig> RunConfigFromJSON(const base::Json& j) {
  RunConfig c;
  if (auto st = base::StrictJsonReader::Read(j, c); !st) return tl::unexpected(st.error());
  return c;
}

std::vector<std::string> normalizedModelNames(const RunConfig& config) {
  std::vector<std::string> out;
  auto add = [&](std::string_view name) {
    std::string n(base::TrimSpace(name));
    // Names are compared after trimming, so "a" and " a " are one model. The linear search keeps
    // the order of the request, which a set would lose.
    if (n.empty() || std::find(out.begin(), out.end(), n) != out.end()) return;
    out.push_back(std::move(n));
  };
  add(config.ModelName);
  for (const auto& n : config.ModelNames) add(n);
  return out;
}

std::int64_t benchmarkModelContextSize(const runtime::ModelInfo& model) {
  if (!model.Parameters.is_object()) return 0;
  auto it = model.Parameters.find("context_size");
  if (it == model.Parameters.end()) return 0;
  // This test must come before the signed one: nlohmann::json also calls unsigned numbers
  // integers, and a value above the signed maximum would turn negative there.
  if (it->is_number_unsigned()) {
    auto u = it->get<std::uint64_t>();
    return u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) ? 0
                                                                                    : static_cast<std::int64_t>(u);
  }
  if (it->is_number_integer()) return it->get<std::int64_t>();
  if (it->is_number_float()) {
    double f = std::trunc(it->get<double>());
    // The bound sits just below 2^63, about 9.22e18, because casting a double outside the range of
    // the integer is undefined. A value such as 4096.9 has already become 4096.
    if (!std::isfinite(f) || std::fabs(f) >= 9.2e18) return 0;
    return static_cast<std::int64_t>(f);
  }
  return 0;
}

std::int64_t benchmarkContextSizeLimit(const std::vector<runtime::ModelInfo>& models) {
  std::int64_t limit = 0;
  for (const auto& m : models) {
    std::int64_t n = benchmarkModelContextSize(m);
    // Zero doubles as "none found yet", so models without a size do not pull the limit down: 0,
    // 8192 and 4096 give 4096.
    if (n > 0 && (limit == 0 || n < limit)) limit = n;
  }
  return limit;
}

std::vector<std::int64_t> capBenchmarkContextSizes(const std::vector<std::int64_t>& sizes,
                                                   const std::vector<runtime::ModelInfo>& models) {
  const std::int64_t limit = benchmarkContextSizeLimit(models);
  if (limit <= 0) return sizes;
  std::vector<std::int64_t> out;
  for (std::int64_t s : sizes) {
    if (s <= 0) continue;
    s = std::min(s, limit);
    // The repeat check follows the capping, since two different sizes can become equal by it: with
    // a limit of 4096, {8192, 2048, 4096} gives {2048, 4096}.
    if (std::find(out.begin(), out.end(), s) == out.end()) out.push_back(s);
  }
  // The caller gets at least one size whenever a limit is known, even for an empty request.
  if (out.empty()) out.push_back(limit);
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<PlannedContextSize> planBenchmarkContextSizes(const std::vector<std::int64_t>& sizes,
                                                          const std::vector<runtime::ModelInfo>& models) {
  const std::int64_t limit = benchmarkContextSizeLimit(models);
  std::vector<PlannedContextSize> out;
  if (limit <= 0) {
    // Without a limit there is nothing to judge by, so every size passes in the order asked,
    // repeats and non-positive ones included.
    for (std::int64_t s : sizes) out.push_back({s, s, ""});
    return out;
  }
  std::string limiting;
  for (const auto& m : models) {
    // The first model with the smallest context is named in the skip reasons. One always matches,
    // because the limit was taken from this same list.
    if (benchmarkModelContextSize(m) == limit) {
      limiting = m.Name;
      break;
    }
  }
  std::vector<std::int64_t> sorted = sizes;
  std::stable_sort(sorted.begin(), sorted.end());
  std::vector<std::int64_t> measured;
  bool any_positive = false;
  // With a limit of 4096, {8192, 2048, 2048, 0} gives four entries: 0 skipped, 2048 run, 2048
  // skipped as a repeat, 8192 skipped as too large.
  for (std::int64_t s : sorted) {
    PlannedContextSize p{s, 0, ""};
    if (s <= 0) {
      p.SkipReason = fmt::format("context size {} is not a positive number of tokens", s);
    } else {
      // Set before the limit is checked, so a request for 8192 alone against 4096 ends as one
      // skipped entry and does not fall back to the models' own size.
      any_positive = true;
      if (s > limit) {
        // Measured at the model's own context it would report figures for a
        // size that never ran.
        p.SkipReason = fmt::format("context size {} exceeds the {}-token context of model {}", s, limit,
                                   base::Quote(limiting));
      } else if (std::find(measured.begin(), measured.end(), s) == measured.end()) {
        measured.push_back(s);
        p.ContextSize = s;
      } else {
        p.SkipReason = fmt::format("context size {} is already measured in this run", s);
      }
    }
    out.push_back(std::move(p));
  }
  // Nothing positive asked for: the models' own context is measured.
  if (!any_positive) out.push_back({limit, limit, ""});
  return out;
}

RunSummary summarizeCases(const std::vector<CaseResult>& cases) {
  RunSummary s;
  s.TotalCases = static_cast<std::int64_t>(cases.size());
  double dur = 0, ttft = 0, tps = 0;
  int n_dur = 0, n_ttft = 0, n_tps = 0;
  for (const auto& c : cases) {
    if (c.Status == kRunSucceeded) {
      s.Succeeded++;
    } else if (c.Status == kRunCanceled) {
      s.Canceled++;
    } else if (c.Status == kCaseSkipped) {
      s.Skipped++;
    } else {
      // Any other status lands here, an empty or still running one too, so the four counts always
      // add up to TotalCases.
      s.Failed++;
    }
    // Each mean has its own divisor, because a case may lack one figure and have another:
    // durations of 100, 0 and 300 average to 200. The status plays no part, so failed cases with
    // figures count as well.
    if (c.DurationMS > 0) dur += static_cast<double>(c.DurationMS), n_dur++;
    if (c.TTFTMSAvg > 0) ttft += c.TTFTMSAvg, n_ttft++;
    if (c.OutputTokensTPS > 0) tps += c.OutputTokensTPS, n_tps++;
  }
  if (n_dur > 0) s.AvgDurationMS = dur / n_dur;
  if (n_ttft > 0) s.AvgTTFTMS = ttft / n_ttft;
  if (n_tps > 0) s.AvgTPS = tps / n_tps;
  return s;
}

std::string safeBenchmarkPathSegment(std::string_view text) {
  const std::string_view trimmed = base::TrimSpace(text);
  std::string out;
  for (std::size_t i = 0; i < trimmed.size();) {
    std::size_t size = 1;
    // The text is walked by character, not by byte, so a two-byte letter becomes one underscore
    // instead of two.
    base::DecodeRune(trimmed, i, &size);
    // A step of zero would keep the loop on the same byte for ever.
    if (size == 0) size = 1;
    const unsigned char c = static_cast<unsigned char>(trimmed[i]);
    const bool keep = size == 1 && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                                     c == '-' || c == '.' || c == '_');
    out += keep ? static_cast<char>(c) : '_';
    i += size;
  }
  // Stripping the edges also keeps "." and ".." from coming out as folder names, which would point
  // at the current or parent folder; "../x" gives "x".
  const auto edge = [](char c) { return c == ' ' || c == '.' || c == '_'; };
  std::size_t b = 0, e = out.size();
  while (b < e && edge(out[b])) ++b;
  while (e > b && edge(out[e - 1])) --e;
  out = out.substr(b, e - b);
  if (!out.empty()) return out;
  if (trimmed.empty()) return "unknown";
  // The hash covers the trimmed text, so the same name with blanks around it leads to the same
  // folder.
  return "unknown-" + base::Sha256Hex(trimmed).substr(0, 8);
}

}  // namespace brindell::service::modelbenchmark
