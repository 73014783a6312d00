// The test binaries' share of cmake/pch_instances.h: JSON values built
// from and compared with string literals, gtest's comparisons and printing
// of them, which nearly every test unit makes: a quarter off a test unit,
// measured side by side. A string literal is a type of its own per length
// ("abc" is a const char[4]): the lengths up to 48 are made here. In the
// libraries' header these made the small units slower to load it than the
// instances saved. clang's only, as that header says why.
#pragma once

#if defined(__clang__)

#include "cmake/pch_instances.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <utility>

namespace brindell_pch_instances {

// A string literal's type, of length N with its NUL.
template <std::size_t N>
struct Literal {
  static constexpr char text[N] = {};
};

template <typename J, std::size_t... N>
inline void Literals(std::index_sequence<N...>) {
  J j;
  ((j = Literal<N + 1>::text), ...);
  ((void)J{{"key", Literal<N + 1>::text}}, ...);
  ((void)J::array({Literal<N + 1>::text}), ...);
  ((void)(j == Literal<N + 1>::text), ...);
  ((void)j.value("key", Literal<N + 1>::text), ...);
  ((void)j[Literal<N + 1>::text], ...);
}

template <typename J, std::size_t... N>
inline void TestLiterals(std::index_sequence<N...>) {
  J j;
  ((void)::testing::internal::EqHelper::Compare("a", "b", j, Literal<N + 1>::text), ...);
  (void)::testing::internal::EqHelper::Compare("a", "b", j, j);
  (void)::testing::PrintToString(j);
}

inline void TestInstances() {
  Literals<nlohmann::json>(std::make_index_sequence<48>());
  Literals<nlohmann::ordered_json>(std::make_index_sequence<48>());
  TestLiterals<nlohmann::json>(std::make_index_sequence<48>());
  TestLiterals<nlohmann::ordered_json>(std::make_index_sequence<48>());
  (void)::testing::internal::EqHelper::Compare("a", "b", std::string(), "text");
  (void)::testing::internal::EqHelper::Compare("a", "b", std::string(), std::string());
  (void)::testing::internal::EqHelper::Compare("a", "b", 1, 1);
  (void)::testing::internal::EqHelper::Compare("a", "b", std::size_t{1}, std::size_t{1});
}

}  // namespace brindell_pch_instances

#endif
