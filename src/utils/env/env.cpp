#include "utils/env/env.h"

#include "base/text/text.h"
#include "platform/hardware/perf.h"

#include <algorithm>
#include <optional>

extern char** environ;

namespace brindell::utils::env {

namespace {

struct Entry {
  std::string_view name;
  std::string_view value;
};

std::vector<Entry> Entries(const std::vector<std::string>& environment) {
  std::vector<Entry> out;
  for (const std::string& e : environment) {
    std::size_t eq = e.find('=');
    if (eq == std::string::npos || eq == 0) continue;
    out.push_back({std::string_view(e).substr(0, eq), std::string_view(e).substr(eq + 1)});
  }
  return out;
}

// The exact name first; the first entry equal without regard to case otherwise.
std::optional<std::string_view> LookupFold(const std::vector<Entry>& entries, std::string_view name) {
  for (const Entry& e : entries) {
    if (e.name == name) return e.value;
  }
  for (const Entry& e : entries) {
    if (base::EqualFoldASCII(e.name, name)) return e.value;
  }
  return std::nullopt;
}

std::optional<std::string_view> Lookup(const std::vector<Entry>& entries, std::string_view name) {
  for (const Entry& e : entries) {
    if (e.name == name) return e.value;
  }
  return std::nullopt;
}

std::string Pair(std::string_view name, std::string_view value) {
  std::string s(name);
  s += '=';
  s += value;
  return s;
}

}  // namespace

std::vector<std::string> GetMustEnvsFrom(const std::vector<std::string>& environment) {
  std::vector<Entry> entries = Entries(environment);
  std::vector<std::string> out;
  for (std::string_view name : kRequiredEnvNames) {
    if (auto v = LookupFold(entries, name)) out.push_back(Pair(name, *v));
  }
  for (std::string_view name : kRequiredLinuxEnvNames) {
    if (auto v = Lookup(entries, name)) out.push_back(Pair(name, *v));
  }
  std::vector<Entry> xdg;
  for (const Entry& e : entries) {
    if (base::HasPrefix(e.name, "XDG_") &&
        std::none_of(xdg.begin(), xdg.end(), [&](const Entry& x) { return x.name == e.name; })) {
      xdg.push_back(e);
    }
  }
  std::sort(xdg.begin(), xdg.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
  for (const Entry& e : xdg) out.push_back(Pair(e.name, e.value));
  return out;
}

std::vector<std::string> GetMustEnvs() {
  std::vector<std::string> environment;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) environment.emplace_back(*e);
  return GetMustEnvsFrom(environment);
}

MemoryStatus GetMemoryStatusFrom(const std::filesystem::path& root) {
  auto m = platform::ReadMemoryStatus(root);
  if (!m) return {};
  MemoryStatus s;
  s.total = m->total;
  s.available = m->available;
  s.used = m->available > m->total ? 0 : m->total - m->available;
  s.ok = true;
  return s;
}

MemoryStatus GetMemoryStatus() { return GetMemoryStatusFrom("/"); }

std::uint64_t GetTotalRAM() {
  MemoryStatus s = GetMemoryStatus();
  return s.ok ? s.total : 0;
}

double TotalRAMGB(std::uint64_t bytes) {
  if (bytes == 0) return 16;
  return static_cast<double>(bytes) / 1073741824.0;
}

double GetTotalRAMGB() { return TotalRAMGB(GetTotalRAM()); }

}  // namespace brindell::utils::env
