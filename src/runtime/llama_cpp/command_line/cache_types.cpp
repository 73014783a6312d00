/*
 * Settles which KV-cache type a start uses and turns a refused type into one structured error.
 * Options pass through enforceVariantCacheTypes, which sends the k and v types in turn through
 * normalizeCacheTypeForVariant; that fills blanks from the default, checks the name, then checks
 * the variant's list. The log reader works from the other end: it pulls type, flag and list out of
 * engine output with three patterns. Both ends build their refusal in unsupportedCacheTypeError,
 * so a caller gets the same shape whether the start was stopped beforehand or the engine reported
 * it.
 */
#include "runtime/llama_cpp/command_line/cache_types.h"

#include "base/text/text.h"
#include "runtime/llama_cpp/command_line/option_values.h"
#include "runtime/options/options.h"

#include <re2/re2.h>

namespace brindell::runtime::llama_cpp {

namespace {

bool IsTurbo(std::string_view t) { return t == "turbo2" || t == "turbo3" || t == "turbo4"; }

// Normalizes the entries of the list but not type, so callers must pass a type that is already
// normalized: "f16" matches an entry "F16", while a raw "F16" would match nothing.
bool Listed(const std::vector<std::string>& allowed, std::string_view type) {
  for (const std::string& a : allowed) {
    if (NormalizeLlamaCppCacheQuantType(a) == type) return true;
  }
  return false;
}

// Compiled once: a regex costs far more to build than to run. The log is
// the engine's, with text from the model file in it; RE2 reads it in linear
// time without recursion, so no line is too long.
const RE2& CompiledCachePattern(const char* pattern) {
  RE2::Options o;
  o.set_case_sensitive(false);
  // Never freed on purpose: the accessors below keep the reference in a static, so it stays valid
  // for as long as the process runs.
  return *new RE2(pattern, o);
}
const RE2& UnsupportedTypePattern() {
  static const RE2& re = CompiledCachePattern(R"(Unsupported cache type:\s*([A-Za-z0-9_]+))");
  return re;
}
const RE2& CacheArgPattern() {
  static const RE2& re = CompiledCachePattern(R"re(argument\s+"(--cache-type-[kv])")re");
  return re;
}
const RE2& AllowedValuesPattern() {
  // The capture stops at the line end, so usage text on later lines cannot leak into the list.
  static const RE2& re = CompiledCachePattern(R"(allowed values:\s*([^\r\n]+))");
  return re;
}

}  // namespace

std::string defaultCacheTypeForVariant(std::string_view, const std::vector<std::string>& allowed) {
  if (allowed.empty() || Listed(allowed, "f16")) return "f16";
  for (const std::string& a : allowed) {
    std::string t = NormalizeLlamaCppCacheQuantType(a);
    if (!IsTurbo(t)) return t;
  }
  // Reached only when each entry is a turbo type; front() exists because the empty list returned
  // above.
  return NormalizeLlamaCppCacheQuantType(allowed.front());
}

base::Result<std::string> normalizeCacheTypeForVariant(std::string_view cache_type,
                                                       const std::vector<std::string>& allowed,
                                                       std::string_view variant_id, std::string_view flag) {
  std::string type = NormalizeLlamaCppCacheQuantType(cache_type);
  // Blank is handled before validation, so an option left unset becomes a default instead of an
  // error.
  if (type.empty()) return defaultCacheTypeForVariant(variant_id, allowed);
  if (auto valid = ValidateLlamaCppCacheQuantType(type); !valid) return tl::unexpected(valid.error());
  // An empty list means no restriction here: a type that passed the name check is accepted as it
  // is.
  if (!allowed.empty() && !Listed(allowed, type)) {
    return base::Err(unsupportedCacheTypeError(type, flag, allowed).ToError());
  }
  return type;
}

base::Status enforceVariantCacheTypes(base::Json& options, const std::vector<std::string>& allowed,
                                      std::string_view variant_id) {
  if (!options.is_object() || allowed.empty()) return base::Ok();
  std::string k = optionString(options, "cache_type_k").value_or("");
  std::string v = optionString(options, "cache_type_v").value_or("");
  auto nk = normalizeCacheTypeForVariant(k, allowed, variant_id, "--cache-type-k");
  if (!nk) return tl::unexpected(nk.error());
  // Written before v is looked at, so a failure on v leaves the normalized k in the options.
  options["cache_type_k"] = *nk;
  auto nv = normalizeCacheTypeForVariant(v, allowed, variant_id, "--cache-type-v");
  if (!nv) return tl::unexpected(nv.error());
  options["cache_type_v"] = *nv;
  return base::Ok();
}

StartModelError unsupportedCacheTypeError(std::string_view cache_type, std::string_view flag,
                                          const std::vector<std::string>& allowed) {
  std::string type = NormalizeLlamaCppCacheQuantType(cache_type);
  std::string arg(base::TrimSpace(flag));
  if (arg.empty()) arg = "--cache-type-k";
  StartModelError err(std::string(kStartInvalidOptions), fmt::format("Unsupported cache type: {}", type));
  err.WithDetail("cache_type", type).WithDetail("cache_arg", arg);
  if (!allowed.empty()) err.WithDetail("allowed_values", allowed);
  return err;
}

std::optional<StartModelError> unsupportedCacheTypeErrorFromLog(std::string_view log) {
  const re2::StringPiece text(log.data(), log.size());
  std::string type;
  if (!RE2::PartialMatch(text, UnsupportedTypePattern(), &type)) return std::nullopt;
  std::string flag = "--cache-type-k";
  // The three patterns search the whole log independently, so the flag may stand on a different
  // line from the type.
  if (std::string arg; RE2::PartialMatch(text, CacheArgPattern(), &arg)) flag = arg;
  std::vector<std::string> allowed;
  if (std::string values; RE2::PartialMatch(text, AllowedValuesPattern(), &values)) {
    for (const std::string& item : base::Split(values, ",")) {
      std::string t = NormalizeLlamaCppCacheQuantType(item);
      // A trailing comma leaves a blank item: "f16, Q8_0, " yields f16 and q8_0 only.
      if (!t.empty()) allowed.push_back(std::move(t));
    }
  }
  return unsupportedCacheTypeError(type, flag, allowed);
}

}  // namespace brindell::runtime::llama_cpp
