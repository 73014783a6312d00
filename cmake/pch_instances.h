// What nearly every unit instantiates from the JSON and format libraries,
// instantiated once in the precompiled header instead: clang keeps the
// specialisations a header made, and with -fpch-codegen their code too, so
// a unit that converts a string to JSON or formats one finds them made (a
// fifth off a library unit that uses JSON, measured side by side).
// Nothing calls these functions. g++ would instantiate them again in every
// unit that takes its precompiled header, so they are clang's only.
#pragma once

#if defined(__clang__)

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace brindell_pch_instances {

template <typename J>
inline void Conversions(J& j, const J& k) {
  (void)(j == k && j != k);
  j = std::string();
  j = 1;
  j = std::int64_t{1};
  j = std::uint64_t{1};
  j = true;
  j = 1.0;
  j = std::vector<std::string>{};
  j = std::map<std::string, std::string>{};
  j = J::object();
  j = J::array();
  j["key"] = std::string();
  j["key"] = 1;
  j["key"] = true;
  j.push_back(J());
  j.emplace_back(std::string());
  (void)j.template get<std::string>();
  (void)j.template get<int>();
  (void)j.template get<bool>();
  (void)j.template get<double>();
  (void)j.template get<std::int64_t>();
  (void)j.template get<std::uint64_t>();
  (void)j.template get<std::vector<std::string>>();
  (void)j.template get<std::map<std::string, std::string>>();
  (void)j.value("key", std::string());
  (void)j.value("key", 0);
  (void)j.value("key", std::int64_t{0});
  (void)j.value("key", false);
  (void)j.value("key", 0.0);
  (void)j.contains("key");
  (void)j.find("key");
  (void)j.at("key");
  (void)j.dump();
  (void)j.dump(2);
  (void)J::parse(std::string());
  (void)J::parse(std::string(), nullptr, false);
  for (auto& [key, value] : j.items()) (void)key, (void)value;
}

inline void Instances(nlohmann::json& a, nlohmann::ordered_json& b) {
  Conversions(a, a);
  Conversions(b, b);
  (void)fmt::format("{}", std::string_view());
  (void)fmt::format("{}", std::string());
  (void)fmt::format("{} {}", 1, "text");
  (void)fmt::format("{}", std::size_t{1});
  (void)fmt::format("{}", 1.0);
}

}  // namespace brindell_pch_instances

#endif
