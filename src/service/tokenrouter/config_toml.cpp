#include "service/tokenrouter/config_toml.h"

#include "base/text/text.h"

#include <filesystem>
#include <vector>

namespace brindell::service::tokenrouter {

namespace fs = std::filesystem;

namespace {

constexpr const char* kGatewayKeysHeader = "[[gateway.api_keys]]";

std::string_view TrimLeadingBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  return s;
}

std::string_view TrimQuotes(std::string_view s) {
  while (!s.empty() && (s.front() == '"' || s.front() == '\'')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == '"' || s.back() == '\'')) s.remove_suffix(1);
  return s;
}

}  // namespace

std::pair<std::string, bool> stripTOMLTable(std::string_view content, std::string_view table) {
  const std::string header = "[" + std::string(table) + "]";
  std::vector<std::string> kept;
  bool skipping = false;
  bool found = false;
  for (auto& line : base::Split(content, "\n")) {
    const std::string_view t = base::TrimSpace(line);
    if (t.starts_with("[")) {
      skipping = t == header;
      if (skipping) {
        found = true;
        continue;
      }
    } else if (skipping) {
      continue;
    }
    kept.push_back(std::move(line));
  }
  return {base::Join(kept, "\n"), found};
}

std::pair<std::string, bool> rewriteTOMLStringField(std::string_view content, std::string_view key,
                                                    std::string_view old_value, std::string_view new_value) {
  std::vector<std::string> lines = base::Split(content, "\n");
  for (auto& line : lines) {
    const std::string_view t = base::TrimSpace(line);
    if (!t.starts_with(key)) continue;
    const std::string_view rest = base::TrimSpace(t.substr(key.size()));
    if (!rest.starts_with("=")) continue;
    if (!base::EqualFoldASCII(TrimQuotes(base::TrimSpace(rest.substr(1))), old_value)) continue;
    const std::size_t indent = line.size() - TrimLeadingBlanks(line).size();
    line = line.substr(0, indent) + std::string(key) + " = \"" + std::string(new_value) + "\"";
    return {base::Join(lines, "\n"), true};
  }
  return {std::string(content), false};
}

std::optional<std::string> tomlStringField(std::string_view line, std::string_view key) {
  if (!line.starts_with(key)) return std::nullopt;
  const std::string_view rest = base::TrimSpace(line.substr(key.size()));
  if (!rest.starts_with("=")) return std::nullopt;
  const std::string_view value = base::TrimSpace(rest.substr(1));
  if (value.size() < 2 || value.front() != '"') return std::nullopt;
  const std::size_t close = value.rfind('"');
  if (close == 0) return std::nullopt;  // no closing quote
  return std::string(value.substr(1, close - 1));
}

std::string parseDefaultGatewayAPIKey(std::string_view content) {
  struct entry {
    std::string key;
    bool isDefault = false;
  };
  std::vector<entry> entries;
  std::optional<entry> current;
  auto close_entry = [&] {
    if (current && !base::IsBlank(current->key)) entries.push_back(*current);
    current.reset();
  };
  for (const auto& raw : base::Split(content, "\n")) {
    const std::string_view line = base::TrimSpace(raw);
    if (line.empty() || line.starts_with("#")) continue;
    if (line.starts_with("[")) {
      close_entry();
      if (line == kGatewayKeysHeader) current.emplace();
      continue;
    }
    if (!current) continue;
    if (auto key = tomlStringField(line, "key")) {
      current->key = std::move(*key);
    } else if (line.starts_with("is_default")) {
      if (auto eq = line.find('='); eq != std::string_view::npos) {
        current->isDefault = base::TrimSpace(line.substr(eq + 1)) == "true";
      }
    }
  }
  close_entry();
  for (const auto& e : entries) {
    if (e.isDefault) return e.key;
  }
  return entries.empty() ? std::string() : entries.front().key;
}

std::string ConfigPath(const std::string& home_dir) { return (fs::path(home_dir) / kConfigFile).string(); }

}  // namespace brindell::service::tokenrouter
