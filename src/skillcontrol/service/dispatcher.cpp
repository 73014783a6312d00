// The dispatcher: one table from an operation's exact name to what it needs
// (its "not ready" check, made before the input is read), how its input is
// read and checked, and what runs it.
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

}  // namespace

struct dispatcher {
  using Run = std::function<base::Result<OperationAnswer>(Service&, const base::Context&, const RawInput&)>;
  struct Row {
    // The missing collaborator's error; none when the operation can run.
    std::function<std::optional<base::Error>(const Service&)> ready;
    Run run;  // reads and checks the input, then executes
  };

  // A row over a typed input: decode, then check (may be empty), then execute.
  template <class In>
  static Row row(std::function<std::optional<base::Error>(const Service&)> ready,
                 base::Result<In> (*decode)(const RawInput&), base::Status (*check)(const In&),
                 std::function<base::Result<OperationAnswer>(Service&, const base::Context&, In&)> execute) {
    return Row{std::move(ready), [decode, check, execute = std::move(execute)](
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
        {"env.check", Row{nullptr, &envOperations::check}},
        {"env.repair", Row{nullptr, &envOperations::repair}},
        {"env.runtime_list", Row{nullptr, &envOperations::runtimeList}},
        {"env.runtime_status", Row{nullptr, &envOperations::runtimeStatus}},
        {"env.runtime_install", Row{nullptr, &envOperations::runtimeInstall}},
        {"env.runtime_cancel_install", Row{nullptr, &envOperations::runtimeCancelInstall}},
        {"env.runtime_uninstall", Row{nullptr, &envOperations::runtimeUninstall}},
        {"models.list", row<RawInput>(&models, &Raw, nullptr,
                                      [](Service& s, const base::Context& ctx, RawInput& in) {
                                        return Answer(s.listModels(ctx, in));
                                      })},
        {"models.status", row<modelInput>(&models, &DecodeModelInput, nullptr,
                                          [](Service& s, const base::Context& ctx, modelInput& in) {
                                            return Answer(s.modelStatus(ctx, in.Model));
                                          })},
        {"models.download", row<modelInput>(&models, &DecodeModelInput, nullptr,
                                            [](Service& s, const base::Context& ctx, modelInput& in) {
                                              return Answer(s.downloadModel(ctx, in.Model));
                                            })},
        {"models.cancel_download", row<modelInput>(&models, &DecodeModelInput, nullptr,
                                                   [](Service& s, const base::Context& ctx, modelInput& in) {
                                                     return Answer(s.cancelModelDownload(ctx, in.Model));
                                                   })},
        {"models.start", row<base::OrderedJson>(&models, &DecodeStartInput, &CheckStartModel,
                                                [](Service& s, const base::Context& ctx, base::OrderedJson& in) {
                                                  return Answer(s.startModelOperation(ctx, in));
                                                })},
        {"models.stop", row<modelForceInput>(&models, &DecodeModelForceInput, &CheckForce,
                                             [](Service& s, const base::Context& ctx, modelForceInput& in) {
                                               return Answer(s.stopModel(ctx, in.Model));
                                             })},
        {"models.uninstall", row<modelForceInput>(&models, &DecodeModelForceInput, &CheckForce,
                                                  [](Service& s, const base::Context& ctx, modelForceInput& in) {
                                                    return Answer(s.uninstallModel(ctx, in.Model));
                                                  })},
        {"screenshot.capture", row<RawInput>(nullptr, &Raw, nullptr,
                                             [](Service& s, const base::Context& ctx, RawInput& in) {
                                               return Answer(s.captureScreenshot(ctx, in));
                                             })},
        {"operations.status", row<operationStatusInput>(nullptr, &DecodeOperationStatusInput, nullptr,
                                                        [](Service& s, const base::Context&, operationStatusInput& in) {
                                                          return Answer(s.operationStatus(in.ID, in.Kind));
                                                        })},
    }, {mediaOperationRows(), monitorOperationRows()});
    return rows;
  }

  // The table with rows kept in other files added; each checks its own collaborator.
  static std::map<std::string, Row, std::less<>> withRows(
      std::map<std::string, Row, std::less<>> rows,
      std::vector<std::vector<std::pair<std::string, operationRun>>> more) {
    for (auto& group : more) {
      for (auto& [name, run] : group) rows.emplace(std::move(name), Row{nullptr, std::move(run)});
    }
    return rows;
  }
};

base::Result<OperationAnswer> Service::dispatch(const base::Context& ctx, const Request& req) {
  const auto& rows = dispatcher::table();
  auto it = rows.find(req.Operation);
  if (it == rows.end()) return tl::unexpected(unknownOperationError(req.Operation));
  const dispatcher::Row& r = it->second;
  if (r.ready) {
    if (std::optional<base::Error> missing = r.ready(*this)) return tl::unexpected(*missing);
  }
  return r.run(*this, ctx, req.Input);
}

}  // namespace brindell::skillcontrol
