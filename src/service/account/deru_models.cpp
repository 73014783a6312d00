// The account's cloud models. The model-list answer is read leniently, one
// entry at a time: ids come as numbers or texts, context windows as numbers,
// texts or inside an "extra" JSON text, and an entry that yields no model is
// dropped rather than failing the list.
#include "service/account/account_service.h"
#include "service/account/deru_models.h"

#include "base/text/text.h"
#include "service/account/internal.h"
#include "service/serverbase/join_path.h"

#include <nlohmann/json.hpp>

#include <charconv>
#include <cmath>

namespace brindell::service::account {

namespace {

std::string PrintedNumber(const base::Json& v) {
  if (v.is_number_integer()) return v.dump();
  return fmt::format("{}", v.get<double>());
}

// The text form of name, endpoint and icon.
std::string TextForm(const base::Json* v) {
  if (v == nullptr || v->is_null()) return {};
  if (v->is_string()) return base::TrimmedCopy(v->get_ref<const std::string&>());
  if (v->is_boolean()) return v->get<bool>() ? "true" : "false";
  if (v->is_number()) return PrintedNumber(*v);
  return base::TrimmedCopy(v->dump());
}

std::int64_t PositiveInt64(const base::Json* v) {
  if (v == nullptr) return 0;
  if (v->is_number()) {
    auto n = base::IntOf(*v);
    return n && *n > 0 ? *n : 0;
  }
  if (v->is_string()) {
    std::string_view s = base::TrimSpace(v->get_ref<const std::string&>());
    std::int64_t n = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
    if (ec == std::errc() && end == s.data() + s.size() && n > 0) return n;
  }
  return 0;
}

}  // namespace

std::string DeruModelIDString(const base::Json* v) {
  if (v == nullptr || v->is_null()) return {};
  if (v->is_number_integer()) return v->dump();
  if (v->is_number_float()) {
    const double d = v->get<double>();
    if (std::isfinite(d) && std::trunc(d) == d && std::fabs(d) < 9.2e18) {
      return std::to_string(static_cast<std::int64_t>(d));
    }
    return PrintedNumber(*v);
  }
  if (v->is_string()) return base::TrimmedCopy(v->get_ref<const std::string&>());
  return base::TrimmedCopy(v->dump());
}

std::int64_t DeruModelContextWindow(const base::Json* extra, const base::Json* context_window) {
  if (std::int64_t n = PositiveInt64(context_window); n > 0) return n;
  if (extra != nullptr && extra->is_string() && !base::IsBlank(extra->get_ref<const std::string&>())) {
    auto parsed = base::ParseJSON(extra->get_ref<const std::string&>());
    if (parsed && parsed->is_object()) return PositiveInt64(base::FindField(*parsed, "context_window"));
  }
  return 0;
}

std::optional<DeruModelItem> ParseDeruModelRaw(const base::Json& entry, bool prefer_id) {
  if (!entry.is_object()) return std::nullopt;
  const std::string name = TextForm(base::FindField(entry, "name"));
  const std::string id = DeruModelIDString(base::FindField(entry, "id"));
  DeruModelItem m;
  if (prefer_id) {
    m.ID = !id.empty() ? id : name;
  } else {
    m.ID = !name.empty() ? name : id;
  }
  if (m.ID.empty()) return std::nullopt;
  m.Name = !name.empty() ? name : m.ID;
  m.Endpoint = TextForm(base::FindField(entry, "endpoint"));
  m.Icon = TextForm(base::FindField(entry, "icon"));
  m.ContextWindow = DeruModelContextWindow(base::FindField(entry, "extra"), base::FindField(entry, "context_window"));
  return m;
}

base::Result<DeruModelList> ParseDeruModelList(std::string_view body) {
  auto answer = base::ParseJSON(body);
  if (answer && !answer->is_object() && !answer->is_null()) {
    answer = base::Err("json: cannot unmarshal {} into the model list", answer->type_name());
  }
  const base::Json* data = answer ? base::FindField(*answer, "data") : nullptr;
  const base::Json* lists[2] = {data ? base::FindField(*data, "auto") : nullptr,
                                data ? base::FindField(*data, "cloud") : nullptr};
  if (answer) {
    if (data != nullptr && !data->is_null() && !data->is_object()) {
      answer = base::Err("json: cannot unmarshal {} into the field \"data\"", data->type_name());
    }
    for (const base::Json* l : lists) {
      if (answer && l != nullptr && !l->is_null() && !l->is_array()) {
        answer = base::Err("json: cannot unmarshal {} into a model list", l->type_name());
      }
    }
  }
  if (!answer) return base::WrapErr(answer.error(), "解析云端模型列表失败: {}");
  const std::int64_t code = detail::CodeField(*answer);
  if (code != 0 && code != 200) return base::Err("{}", base::TrimmedCopy(detail::TextField(*answer, "msg")));
  DeruModelList out;
  for (int i = 0; i < 2; ++i) {
    if (lists[i] == nullptr || !lists[i]->is_array()) continue;
    for (const base::Json& entry : *lists[i]) {
      if (auto m = ParseDeruModelRaw(entry, i == 0)) (i == 0 ? out.Auto : out.Cloud).push_back(std::move(*m));
    }
  }
  return out;
}

base::Result<DeruModelList> AccountService::ListAvailableDeruModels() {
  if (!IsAccountSystemEnabled()) return DeruModelList{};
  auto token = GetAccessToken();
  if (!token) return tl::unexpected(token.error());
  if (token->empty()) return base::Err("未登录");
  detail::Request req;
  req.url = serverbase::JoinPath(serverBase_, "/api/v2/model/availableListDeru?category=1");
  req.header.Set("Authorization", "Bearer " + *token);
  req.header.Set("Token", *token);
  req.timeout = detail::kModelListTimeout;
  auto ex = detail::Send(req);
  if (!ex) return tl::unexpected(detail::ExchangeFailure(ex.error(), "请求云端模型列表失败: {}", {}, "读取云端模型列表失败: {}"));
  if (ex->status == 401) return base::WrapErr(ErrTokenInvalid(), "{1}: HTTP {0}", ex->status);
  if (ex->status != 200) {
    return tl::unexpected(detail::Unreadable(fmt::format("云端模型列表 HTTP {}: {}", ex->status, base::TrimSpace(ex->body))));
  }
  return ParseDeruModelList(ex->body);
}

}  // namespace brindell::service::account
