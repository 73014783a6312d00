#include "platform/registry.h"

#include "base/file.h"
#include "base/text/json.h"
#include "base/text/text.h"

#include <nlohmann/json.hpp>

namespace brindell::platform {

namespace {

// Finds key in obj, exactly first, then without regard to case.
const base::Json* Find(const base::Json& obj, const std::string& key) {
  if (!obj.is_object()) return nullptr;
  if (auto it = obj.find(key); it != obj.end()) return &*it;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (base::EqualFoldASCII(it.key(), key)) return &it.value();
  }
  return nullptr;
}

class FileRegistry : public Registry {
 public:
  explicit FileRegistry(std::filesystem::path path) : path_(std::move(path)) {}

  base::Result<std::string> GetString(const std::string& key, const std::string& name) override {
    auto v = Lookup(key, name);
    if (!v) return tl::unexpected(v.error());
    if (!v->is_string()) return base::Err("registry value {}\\{} is not a string", key, name);
    return v->get<std::string>();
  }

  base::Result<std::uint64_t> GetInteger(const std::string& key, const std::string& name) override {
    auto v = Lookup(key, name);
    if (!v) return tl::unexpected(v.error());
    if (v->is_number_unsigned()) return v->get<std::uint64_t>();
    if (v->is_number_integer() && v->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v->get<std::int64_t>());
    if (v->is_number_float()) {
      double d = v->get<double>();
      if (d >= 0 && d <= 1.8e19 && d == static_cast<double>(static_cast<std::uint64_t>(d))) {
        return static_cast<std::uint64_t>(d);
      }
    }
    return base::Err("registry value {}\\{} is not an integer", key, name);
  }

 private:
  base::Result<base::Json> Lookup(const std::string& key, const std::string& name) {
    if (!base::Exists(path_)) return base::Err(RegistryNotFound(key, name));
    auto text = base::ReadFile(path_);
    if (!text) return base::WrapErr(text.error(), "read registry file {}: {}", path_.string());
    auto doc = base::ParseJSON(*text);
    if (!doc) return base::WrapErr(doc.error(), "read registry file {}: {}", path_.string());
    const base::Json* k = Find(*doc, key);
    const base::Json* v = k != nullptr ? Find(*k, name) : nullptr;
    if (v == nullptr) return base::Err(RegistryNotFound(key, name));
    return *v;
  }

  std::filesystem::path path_;
};

}  // namespace

base::Error RegistryNotFound(const std::string& key, const std::string& name) {
  return base::Error(fmt::format("registry value not found: {}\\{}", key, name), std::string(kRegistryNotFoundCode));
}

std::shared_ptr<Registry> NewFileRegistry(std::filesystem::path path) {
  return std::make_shared<FileRegistry>(std::move(path));
}

base::Result<std::string> MemoryRegistry::GetString(const std::string& key, const std::string& name) {
  std::lock_guard lock(mu_);
  auto it = values_.find({base::ToLowerASCII(key), base::ToLowerASCII(name)});
  if (it == values_.end()) return base::Err(RegistryNotFound(key, name));
  if (it->second.is_integer) return base::Err("registry value {}\\{} is not a string", key, name);
  return it->second.text;
}

base::Result<std::uint64_t> MemoryRegistry::GetInteger(const std::string& key, const std::string& name) {
  std::lock_guard lock(mu_);
  auto it = values_.find({base::ToLowerASCII(key), base::ToLowerASCII(name)});
  if (it == values_.end()) return base::Err(RegistryNotFound(key, name));
  if (!it->second.is_integer) return base::Err("registry value {}\\{} is not an integer", key, name);
  return it->second.integer;
}

void MemoryRegistry::SetString(const std::string& key, const std::string& name, std::string value) {
  std::lock_guard lock(mu_);
  values_[{base::ToLowerASCII(key), base::ToLowerASCII(name)}] = Value{false, std::move(value), 0};
}

void MemoryRegistry::SetInteger(const std::string& key, const std::string& name, std::uint64_t value) {
  std::lock_guard lock(mu_);
  values_[{base::ToLowerASCII(key), base::ToLowerASCII(name)}] = Value{true, {}, value};
}

}  // namespace brindell::platform
