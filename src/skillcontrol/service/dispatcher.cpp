// The dispatcher: one table from an operation's exact name to who may ask
// for it (every caller, or the person alone: a sandboxed command may not
// uninstall, download, install, cancel, repair, stop a model or set the
// wallpaper), what it needs (its "not ready" check, made before the input is
// read), how its input is read and checked, and what runs it.
#include "base/text/text.h"
#include "skillcontrol/service/contract/errors.h"
#include "skillcontrol/service/contract/input.h"
#include "skillcontrol/service/env_operations.h"
#include "skillcontrol/service/media.h"
#include "skillcontrol/service/monitor.h"
#include "skillcontrol/service/service.h"

#include <map>

namespace brindell::skillcontrol {
namespace {

struct modelInput {
  std::string Model;
};
template <class V>
void Fields(V& v, modelInput& r) {
  v("model", r.Model);
}

struct modelForceInput {
  std::string Model;
  bool Force = false;
};
template <class V>
void Fields(V& v, modelForceInput& r) {
  v("model", r.Model);
  v("force", r.Force);
}

struct operationStatusInput {
  std::string ID;
  std::string Kind;
};
template <class V>
void Fields(V& v, operationStatusInput& r) {
  v("id", r.ID);
  v("kind", r.Kind);
}

using RawInput = std::optional<base::OrderedJson>;

// A record read from the input; any failure, a blank model included, is "model is required".
base::Result<modelInput> DecodeModelInput(const RawInput& input) {
  modelInput in;
  if (!DecodeInput(input, in) || base::IsBlank(in.Model)) return base::Err("model is required");
  return in;
}

base::Result<modelForceInput> DecodeModelForceInput(const RawInput& input) {
  modelForceInput in;
  if (!DecodeInput(input, in) || base::IsBlank(in.Model)) return base::Err("model is required");
  return in;
}

base::Status CheckForce(const modelForceInput& in) {
  if (!in.Force) return tl::unexpected(forceRequiredError());
  return base::Ok();
}

base::Result<base::OrderedJson> DecodeStartInput(const RawInput& input) {
  auto obj = DecodeInputObject(input);
  if (!obj) return base::WrapErr(obj.error(), "invalid start input: {}");
  return obj;
}

base::Status CheckStartModel(const base::OrderedJson& in) {
  auto it = in.find("model");
  if (it == in.end() || base::IsBlank(ValueText(*it))) return base::Err("model is required");
  return base::Ok();
}

base::Result<operationStatusInput> DecodeOperationStatusInput(const RawInput& input) {
  operationStatusInput in;
  if (!DecodeInput(input, in) || base::IsBlank(in.ID)) return base::Err("operation id is required");
  return in;
}

template <class T>
base::Result<OperationAnswer> Answer(base::Result<T> r) {
  if (!r) return tl::unexpected(r.error());
  if constexpr (std::is_same_v<T, Operation>) {
    return OperationAnswer(OperationToJSON(*r));
  } else {
    return OperationAnswer(std::move(*r));
  }
}

constexpr auto kEvery = operationCallers::kEvery;
constexpr auto kPersonOnly = operationCallers::kPersonOnly;

// The key of the caller's kind among a dispatched request's context values.
constexpr std::string_view kCallerKey = "skillcontrol.caller";

}  // namespace

CallerKind callerOf(const base::Context& ctx) {
  const CallerKind* kind = ctx.ValueAs<CallerKind>(kCallerKey);
  return kind != nullptr ? *kind : CallerKind::kPerson;
}

struct dispatcher {
  using Run = std::function<base::Result<OperationAnswer>(Service&, const base::Context&, const RawInput&)>;
  struct Row {
    operationCallers callers;
    // The missing collaborator's error; none when the operation can run.
    std::function<std::optional<base::Error>(const Service&)> ready;
    Run run;  // reads and checks the input, then executes
  };

  // A row over a typed input: decode, then check (may be empty), then execute.
  template <class In>
  static Row row(operationCallers callers, std::function<std::optional<base::Error>(const Service&)> ready,
                 base::Result<In> (*decode)(const RawInput&), base::Status (*check)(const In&),
                 std::function<base::Result<OperationAnswer>(Service&, const base::Context&, In&)> execute) {
    return Row{callers, std::move(ready), [decode, check, execute = std::move(execute)](
                                     Service& s, const base::Context& ctx, const RawInput& input)
                                     -> base::Result<OperationAnswer> {
                 base::Result<In> in = decode(input);
                 if (!in) return tl::unexpected(in.error());
                 if (check != nullptr) {
                   if (auto st = check(*in); !st) return tl::unexpected(st.error());
                 }
                 return execute(s, ctx, *in);
               }};
  }

  static std::optional<base::Error> models(const Service& s) {
    if (s.models_ == nullptr) return base::Error("model service is not ready");
    return std::nullopt;
  }

  static base::Result<RawInput> Raw(const RawInput& input) { return input; }

  static const std::map<std::string, Row, std::less<>>& table() {
    static const std::map<std::string, Row, std::less<>> rows = withRows({
        {"env.check", Row{kEvery, nullptr, &envOperations::check}},
        {"env.repair", Row{kPersonOnly, nullptr, &envOperations::repair}},
        {"env.runtime_list", Row{kEvery, nullptr, &envOperations::runtimeList}},
        {"env.runtime_status", Row{kEvery, nullptr, &envOperations::runtimeStatus}},
        {"env.runtime_install", Row{kPersonOnly, nullptr, &envOperations::runtimeInstall}},
        {"env.runtime_cancel_install", Row{kPersonOnly, nullptr, &envOperations::runtimeCancelInstall}},
        {"env.runtime_uninstall", Row{kPersonOnly, nullptr, &envOperations::runtimeUninstall}},
        {"models.list", row<RawInput>(kEvery, &models, &Raw, nullptr,
                                      [](Service& s, const base::Context& ctx, RawInput& in) {
                                        return Answer(s.listModels(ctx, in));
                                      })},
        {"models.status", row<modelInput>(kEvery, &models, &DecodeModelInput, nullptr,
                                          [](Service& s, const base::Context& ctx, modelInput& in) {
                                            return Answer(s.modelStatus(ctx, in.Model));
                                          })},
        {"models.download", row<modelInput>(kPersonOnly, &models, &DecodeModelInput, nullptr,
                                            [](Service& s, const base::Context& ctx, modelInput& in) {
                                              return Answer(s.downloadModel(ctx, in.Model));
                                            })},
        {"models.cancel_download", row<modelInput>(kPersonOnly, &models, &DecodeModelInput, nullptr,
                                                   [](Service& s, const base::Context& ctx, modelInput& in) {
                                                     return Answer(s.cancelModelDownload(ctx, in.Model));
                                                   })},
        {"models.start", row<base::OrderedJson>(kEvery, &models, &DecodeStartInput, &CheckStartModel,
                                                [](Service& s, const base::Context& ctx, base::OrderedJson& in) {
                                                  return Answer(s.startModelOperation(ctx, in));
                                                })},
        {"models.stop", row<modelForceInput>(kPersonOnly, &models, &DecodeModelForceInput, &CheckForce,
                                             [](Service& s, const base::Context& ctx, modelForceInput& in) {
                                               return Answer(s.stopModel(ctx, in.Model));
                                             })},
        {"models.uninstall", row<modelForceInput>(kPersonOnly, &models, &DecodeModelForceInput, &CheckForce,
                                                  [](Service& s, const base::Context& ctx, modelForceInput& in) {
                                                    return Answer(s.uninstallModel(ctx, in.Model));
                                                  })},
        {"screenshot.capture", row<RawInput>(kEvery, nullptr, &Raw, nullptr,
                                             [](Service& s, const base::Context& ctx, RawInput& in) {
                                               return Answer(s.captureScreenshot(ctx, in));
                                             })},
        {"operations.status", row<operationStatusInput>(kEvery, nullptr, &DecodeOperationStatusInput, nullptr,
                                                        [](Service& s, const base::Context&, operationStatusInput& in) {
                                                          return Answer(s.operationStatus(in.ID, in.Kind));
                                                        })},
    }, {mediaOperationRows(), monitorOperationRows()});
    return rows;
  }

  // The table with rows kept in other files added; each checks its own collaborator.
  static std::map<std::string, Row, std::less<>> withRows(std::map<std::string, Row, std::less<>> rows,
                                                          std::vector<std::vector<operationRow>> more) {
    for (auto& group : more) {
      for (auto& r : group) rows.emplace(std::move(r.name), Row{r.callers, nullptr, std::move(r.run)});
    }
    return rows;
  }
};

base::Result<OperationAnswer> Service::dispatch(const base::Context& ctx, const Request& req, CallerKind caller) {
  const auto& rows = dispatcher::table();
  auto it = rows.find(req.Operation);
  if (it == rows.end()) return tl::unexpected(unknownOperationError(req.Operation));
  const dispatcher::Row& r = it->second;
  // Before anything of the input is read or looked up: a refused caller
  // learns nothing of the files or models it names.
  if (caller == CallerKind::kSandboxed && r.callers == kPersonOnly) {
    return tl::unexpected(sandboxRefusedError(req.Operation));
  }
  if (r.ready) {
    if (std::optional<base::Error> missing = r.ready(*this)) return tl::unexpected(*missing);
  }
  return r.run(*this, base::WithValue(ctx, std::string(kCallerKey), caller), req.Input);
}

}  // namespace brindell::skillcontrol
