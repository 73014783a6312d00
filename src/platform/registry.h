// Machine-wide named values that an installer records (the preinstalled-models
// folder, installed-runtime markers). On Linux they live in a small key/value
// file, by default /etc/brindell/registry.json: {"<key path>": {"<name>": value}}.
#pragma once

#include "base/error.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

namespace brindell::platform {

// Code of the error a read returns when the key or the value is missing.
inline constexpr std::string_view kRegistryNotFoundCode = "registry_not_found";

class Registry {
 public:
  virtual ~Registry() = default;
  // The text value name under key (a path such as "SOFTWARE\\KelpmoorAI\\Brindell").
  virtual base::Result<std::string> GetString(const std::string& key, const std::string& name) = 0;
  // The integer value name under key.
  virtual base::Result<std::uint64_t> GetInteger(const std::string& key, const std::string& name) = 0;
};

// The default location of the machine's value file.
inline constexpr const char* kDefaultRegistryFile = "/etc/brindell/registry.json";

// A registry backed by the value file at path; a missing file means every value is missing.
std::shared_ptr<Registry> NewFileRegistry(std::filesystem::path path = kDefaultRegistryFile);

}  // namespace brindell::platform
