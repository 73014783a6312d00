// Binds a service's methods for the panel: each call's arguments are the
// method's parameters after the context, in order, as a JSON array (a single
// value that is not an array is the first parameter); the result goes back
// as JSON through the type's to_json.
//
//   auto fs = std::make_shared<FrontendService>("ModelRecordService");
//   Bind(*fs, "GetLaunchHistory", svc, &ModelRecordService::GetLaunchHistory);
#pragma once

#include "base/error/error.h"
#include "base/error/invalid_request.h"
#include "base/sync/context.h"
#include "base/text/json.h"
#include "shell/bridge/services.h"

#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

namespace brindell::shell {
namespace binding {

template <typename T>
struct IsResult : std::false_type {};
template <typename T>
struct IsResult<base::Result<T>> : std::true_type {
  using Value = T;
};

// Records with a ToJSON(record) -> OrderedJson function beside them.
template <typename T, typename = void>
struct HasToJSONFunction : std::false_type {};
template <typename T>
struct HasToJSONFunction<T, std::void_t<decltype(ToJSON(std::declval<const T&>()))>> : std::true_type {};

template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <typename T>
struct IsVector : std::false_type {};
template <typename T, typename A>
struct IsVector<std::vector<T, A>> : std::true_type {};

// A value as the panel's JSON: through the record's ToJSON, else its
// to_json for either JSON type; lists element by element.
template <typename T>
nlohmann::json PanelJSON(const T& v) {
  if constexpr (HasToJSONFunction<T>::value) {
    return nlohmann::json::parse(ToJSON(v).dump());
  } else if constexpr (IsOptional<T>::value) {
    return v ? PanelJSON(*v) : nlohmann::json();
  } else if constexpr (IsVector<T>::value) {
    nlohmann::json out = nlohmann::json::array();
    for (const auto& e : v) out.push_back(PanelJSON(e));
    return out;
  } else if constexpr (std::is_constructible_v<nlohmann::json, const T&>) {
    return nlohmann::json(v);
  } else {
    static_assert(std::is_constructible_v<base::OrderedJson, const T&>, "the result type needs a to_json");
    base::OrderedJson o = v;
    return nlohmann::json::parse(o.dump());
  }
}

// The refusal of the i-th (0-based) parameter for why: the page's mistake,
// answered 400 (or as why's own refusal code says) with why kept as cause.
inline base::Error ArgumentFault(std::size_t i, const base::Error& why) {
  return base::Error(fmt::format("argument {}: {}", i + 1, why.message()), std::string(base::kInvalidRequestCode))
      .WithCause(why);
}
inline base::Error ArgumentFault(std::size_t i, std::string_view why) {
  return base::Error(fmt::format("argument {}: {}", i + 1, why), std::string(base::kInvalidRequestCode));
}

// The i-th parameter; a missing or mistyped one fails with a message naming it.
template <typename T>
base::Result<T> Arg(const nlohmann::json& args, std::size_t i) {
  const nlohmann::json* v = nullptr;
  if (args.is_array()) {
    if (i < args.size()) v = &args[i];
  } else if (i == 0 && !args.is_null()) {
    v = &args;
  }
  if (v == nullptr) {
    if constexpr (std::is_default_constructible_v<T>) return T{};
    return base::Err(base::Error(fmt::format("argument {} is missing", i + 1), std::string(base::kInvalidRequestCode)));
  }
  if constexpr (std::is_same_v<T, nlohmann::json>) {
    return *v;
  } else {
    try {
      return v->get<T>();
    } catch (const nlohmann::json::exception& e) {
      return base::Err(ArgumentFault(i, e.what()));
    }
  }
}

template <typename R>
base::Result<nlohmann::json> Finish(R&& r) {
  using Raw = std::decay_t<R>;
  if constexpr (std::is_same_v<Raw, base::Status>) {
    if (!r) return tl::unexpected(r.error());
    return nlohmann::json();
  } else if constexpr (IsResult<Raw>::value) {
    if (!r) return tl::unexpected(r.error());
    if constexpr (std::is_void_v<typename IsResult<Raw>::Value>) {
      return nlohmann::json();
    } else {
      return PanelJSON(*r);
    }
  } else {
    return PanelJSON(r);
  }
}

template <typename Call, typename... A, std::size_t... I>
base::Result<nlohmann::json> Invoke(Call& call, const nlohmann::json& args, std::index_sequence<I...>) {
  std::tuple<base::Result<std::decay_t<A>>...> parsed{Arg<std::decay_t<A>>(args, I)...};
  std::optional<base::Error> bad;
  [[maybe_unused]] auto check = [&](const auto& r) {
    if (!bad && !r) bad = r.error();
  };
  (check(std::get<I>(parsed)), ...);
  if (bad) return tl::unexpected(*bad);
  if constexpr (std::is_void_v<decltype(call(*std::get<I>(parsed)...))>) {
    call(*std::get<I>(parsed)...);
    return nlohmann::json();
  } else {
    return Finish(call(*std::get<I>(parsed)...));
  }
}

}  // namespace binding

template <typename Svc, typename R, typename... A>
void Bind(FrontendService& fs, std::string name, std::shared_ptr<Svc> svc, R (Svc::*m)(const base::Context&, A...)) {
  fs.AddMethod(std::move(name), [svc, m](const base::Context& ctx, const nlohmann::json& args) -> base::Result<nlohmann::json> {
    auto call = [&](auto&&... a) { return ((*svc).*m)(ctx, std::forward<decltype(a)>(a)...); };
    return binding::Invoke<decltype(call), A...>(call, args, std::index_sequence_for<A...>{});
  });
}

template <typename Svc, typename R, typename... A>
void Bind(FrontendService& fs, std::string name, std::shared_ptr<Svc> svc,
          R (Svc::*m)(const base::Context&, A...) const) {
  fs.AddMethod(std::move(name), [svc, m](const base::Context& ctx, const nlohmann::json& args) -> base::Result<nlohmann::json> {
    auto call = [&](auto&&... a) { return ((*svc).*m)(ctx, std::forward<decltype(a)>(a)...); };
    return binding::Invoke<decltype(call), A...>(call, args, std::index_sequence_for<A...>{});
  });
}

// A service with start-up (and shut-down) work of its own, run when the
// shell starts (and stops) its services.
class HookedService : public FrontendService {
 public:
  HookedService(std::string name, std::function<base::Status(const base::Context&)> start,
                std::function<void()> stop = nullptr)
      : FrontendService(std::move(name)), start_(std::move(start)), stop_(std::move(stop)) {}
  base::Status OnStartup(const base::Context& ctx) override { return start_ ? start_(ctx) : base::Ok(); }
  void OnShutdown() override {
    if (stop_) stop_();
  }

 private:
  std::function<base::Status(const base::Context&)> start_;
  std::function<void()> stop_;
};

}  // namespace brindell::shell
