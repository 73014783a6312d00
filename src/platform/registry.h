// Machine-wide named values that an installer records (the preinstalled-models
// folder, installed-runtime markers). On Linux they live in a small key/value
// file, by default /etc/brindell/registry.json: {"<key path>": {"<name>": value}}.
#pragma once

#include "base/error/error.h"

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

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
// The file is read on every call, so an installer's change is seen at once.
// Key paths and value names match without regard to case, as in the Windows registry.
std::shared_ptr<Registry> NewFileRegistry(std::filesystem::path path = kDefaultRegistryFile);

// The error every registry returns for a missing key or value.
base::Error RegistryNotFound(const std::string& key, const std::string& name);

// A registry held in memory, for tests.
class MemoryRegistry : public Registry {
 public:
  base::Result<std::string> GetString(const std::string& key, const std::string& name) override;
  base::Result<std::uint64_t> GetInteger(const std::string& key, const std::string& name) override;
  void SetString(const std::string& key, const std::string& name, std::string value);
  void SetInteger(const std::string& key, const std::string& name, std::uint64_t value);

 private:
  struct Value {
    bool is_integer = false;
    std::string text;
    std::uint64_t integer = 0;
  };
  std::mutex mu_;  // guards values_
  std::map<std::pair<std::string, std::string>, Value> values_;  // lower-cased key and name
};

}  // namespace brindell::platform
