// Readers and writers of option maps shared by the option records. Private to
// this library. Reading is the shared lenient field reader, which applies the
// typed value conventions of FromMap by the field's type and answers whether
// the key was accepted; the text readers here add the trimming some keys get.
#pragma once

#include "base/text/json.h"
#include "base/text/record_json.h"
#include "runtime/options/options.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace brindell::runtime {

// The option records' JSON fields are declared beside their ToJSON; the
// common part has none yet and is written as {}.
template <class V>
void Fields(V&, CommonOptions&) {}
// base::kOmitEmpty, for the field lists.
inline constexpr unsigned kOmit = base::kOmitEmpty;

}  // namespace brindell::runtime

namespace brindell::runtime::optmap {

// m[key] into out by out's type (see base::ReadFieldLenient); true iff taken.
template <class F>
bool Read(const base::Json& m, std::string_view key, F& out) {
  return base::ReadFieldLenient(m, key, out);
}
// The text trimmed.
bool ReadTrimmed(const base::Json& m, std::string_view key, std::string& out);
// The text trimmed, taken only when something is left.
bool ReadNonBlank(const base::Json& m, std::string_view key, std::string& out);
// The text of key, or nullopt when it is no text.
std::optional<std::string> StringAt(const base::Json& m, std::string_view key);

// Writers into a map (m must be an object).
void PutIfSet(base::Json& m, const char* key, const std::optional<std::int64_t>& v);
void PutIfSet(base::Json& m, const char* key, const std::optional<double>& v);
void PutIfSet(base::Json& m, const char* key, const std::optional<bool>& v);
void PutIfNotEmpty(base::Json& m, const char* key, const std::string& v);
void PutIfTrue(base::Json& m, const char* key, bool v);

}  // namespace brindell::runtime::optmap
