#include "runtime/options/options_map.h"

#include "base/text/text.h"

namespace brindell::runtime::optmap {

std::optional<std::string> StringAt(const base::Json& m, std::string_view key) { return base::GetString(m, key); }

bool ReadTrimmed(const base::Json& m, std::string_view key, std::string& out) {
  std::optional<std::string> v = base::GetString(m, key);
  if (!v) return false;
  out = std::string(base::TrimSpace(*v));
  return true;
}

bool ReadNonBlank(const base::Json& m, std::string_view key, std::string& out) {
  std::optional<std::string> v = base::GetString(m, key);
  if (!v) return false;
  std::string_view t = base::TrimSpace(*v);
  if (t.empty()) return false;
  out = std::string(t);
  return true;
}

void PutIfSet(base::Json& m, const char* key, const std::optional<std::int64_t>& v) {
  if (v) m[key] = *v;
}
void PutIfSet(base::Json& m, const char* key, const std::optional<double>& v) {
  if (v) m[key] = *v;
}
void PutIfSet(base::Json& m, const char* key, const std::optional<bool>& v) {
  if (v) m[key] = *v;
}
void PutIfNotEmpty(base::Json& m, const char* key, const std::string& v) {
  if (!v.empty()) m[key] = v;
}
void PutIfTrue(base::Json& m, const char* key, bool v) {
  if (v) m[key] = true;
}

}  // namespace brindell::runtime::optmap
