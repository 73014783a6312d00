// KV-cache types of a llama.cpp start: the type a runtime variant uses when
// the options name none, the check against the types a variant's build
// accepts, and the same refusal recognised in llama-server's own log when a
// child died over a cache type.
#pragma once

#include "base/error/error.h"
#include "base/text/json.h"
#include "runtime/server/start_error.h"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brindell::runtime::llama_cpp {

// "f16" when allowed is empty or holds it; else the first listed type that is
// not a turbo type; else the first listed type. The variant does not matter.
std::string defaultCacheTypeForVariant(std::string_view variant_id, const std::vector<std::string>& allowed);

// The type a start uses for flag ("--cache-type-k" or "--cache-type-v"): an
// empty type becomes the variant's default; an unknown type fails with the
// plain "invalid llama.cpp cache quantization type: " and the type quoted
// by base::Quote; a known type the
// non-empty allowed list lacks fails with unsupportedCacheTypeError.
base::Result<std::string> normalizeCacheTypeForVariant(std::string_view cache_type,
                                                       const std::vector<std::string>& allowed,
                                                       std::string_view variant_id, std::string_view flag);

// With a non-empty allowed list and an options object, sets "cache_type_k"
// and "cache_type_v" to their checked types (in that order; the first
// failure is returned and the keys written before it stay).
base::Status enforceVariantCacheTypes(base::Json& options, const std::vector<std::string>& allowed,
                                      std::string_view variant_id);

// "INVALID_OPTIONS", "Unsupported cache type: <type>", with details
// cache_type, cache_arg (flag, or "--cache-type-k" when blank) and, for a
// non-empty list, allowed_values.
StartModelError unsupportedCacheTypeError(std::string_view cache_type, std::string_view flag,
                                          const std::vector<std::string>& allowed);

// The same error read from llama-server's output, when it names an
// unsupported cache type; nullopt otherwise.
std::optional<StartModelError> unsupportedCacheTypeErrorFromLog(std::string_view log);

}  // namespace brindell::runtime::llama_cpp
