#include "skillcontrol/command/command.h"

#include "base/error/command.h"
#include "base/text/text.h"
#include "skillcontrol/command/inputs.h"
#include "skillcontrol/command/tree.h"
#include "skillcontrol/operation.h"
#include "skillcontrol/protocol.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <iostream>

namespace brindell::skillcontrol {
namespace tree {

CLI::App* Area(CLI::App& parent, const std::string& name, const std::string& description) {
  CLI::App* area = parent.add_subcommand(name, description);
  area->fallthrough();
  area->callback([area] {
    if (area->get_subcommands().empty()) std::cout << area->help();
  });
  return area;
}

CLI::App* Leaf(CLI::App& area, const std::string& name, std::function<base::Status()> run) {
  CLI::App* leaf = area.add_subcommand(name, "");
  leaf->fallthrough();
  // Arguments after the command mean nothing to it; they are not refused.
  leaf->add_option_function<std::vector<std::string>>("ignored", [](const std::vector<std::string>&) {})->group("");
  leaf->callback(base::CommandAction(std::move(run)));
  return leaf;
}

CLI::Option* Text(CLI::App& leaf, const std::string& name, std::string& var, const std::string& help,
                  std::string initial) {
  const bool shown = !initial.empty();
  var = std::move(initial);
  CLI::Option* opt = leaf.add_option(name, var, help);
  if (shown) opt->capture_default_str();
  return opt;
}

namespace {

// --model of models status and cancel-download: sent unchanged.
void newModelCommand(CLI::App& area, const IO& io, const std::string& name, const std::string& operation) {
  auto model = std::make_shared<std::string>();
  CLI::App* leaf = Leaf(area, name, [io, model, operation]() -> base::Status {
    if (model->empty()) return Usage(io, "--model is required");
    return callAndPrint(*io, operation, base::OrderedJson{{"model", *model}});
  });
  Text(*leaf, "--model", *model, "installed model name");
}

void newModelsListCommand(CLI::App& area, const IO& io) {
  struct Flags {
    bool full = false;
    std::string type;
    bool installed = false;
  };
  auto f = std::make_shared<Flags>();
  CLI::App* leaf = Leaf(area, "list", [io, f]() -> base::Status {
    base::OrderedJson input{{"detail", f->full ? "full" : "brief"}};
    base::OrderedJson filter = base::OrderedJson::object();
    if (auto type = base::TrimSpace(f->type); !type.empty()) filter["type"] = std::string(type);
    if (f->installed) filter["installed"] = true;
    if (!filter.empty()) input["filter"] = std::move(filter);
    return callAndPrint(*io, "models.list", input);
  });
  leaf->add_flag("--full", f->full, "return the full model records, including large manifest metadata");
  Text(*leaf, "--type", f->type, "filter by model type, for example image-generation or text-generation");
  leaf->add_flag("--installed", f->installed, "only return installed models");
}

void newDownloadCommand(CLI::App& area, const IO& io) {
  struct Flags {
    std::string model;
    bool wait = false;
  };
  auto f = std::make_shared<Flags>();
  CLI::App* leaf = Leaf(area, "download", [io, f]() -> base::Status {
    if (f->model.empty()) return Usage(io, "--model is required");
    const base::OrderedJson input{{"model", f->model}};
    if (f->wait) return runDownloadWait(*io, input);
    return callAndPrintFirst(*io, "models.download", input);
  });
  Text(*leaf, "--model", f->model, "model name");
  leaf->add_flag("--wait", f->wait, "wait for the installation to finish");
}

void newStartCommand(CLI::App& area, const IO& io) {
  struct Flags {
    std::string model, engine, variant, llamacpp_json, audio_json;
    bool wait = false;
  };
  auto f = std::make_shared<Flags>();
  CLI::App* leaf = Leaf(area, "start", [io, f]() -> base::Status {
    auto input = buildStartModelInput(f->model, f->engine, f->variant, f->llamacpp_json, f->audio_json);
    if (!input) return Usage(io, input.error().message());
    (*input)["wait"] = f->wait;
    if (f->wait) return runFollowedStart(*io, "models.start", *input, kOperationModelStart, "model start");
    return callAndPrintFirst(*io, "models.start", *input);
  });
  Text(*leaf, "--model", f->model, "model name");
  Text(*leaf, "--engine", f->engine, "inference engine override");
  Text(*leaf, "--variant", f->variant, "llama.cpp variant override");
  Text(*leaf, "--llamacpp-json", f->llamacpp_json, "llama.cpp startup options as a JSON object");
  Text(*leaf, "--audio-json", f->audio_json, "audio.cpp startup options as a JSON object");
  leaf->add_flag("--wait", f->wait, "wait for runtime update and model startup to finish");
}

// models stop and uninstall: a model and --force, in that order.
void newForcedModelCommand(CLI::App& area, const IO& io, const std::string& name, const std::string& operation,
                           const std::string& force_help, const std::string& force_message) {
  struct Flags {
    std::string model;
    bool force = false;
  };
  auto f = std::make_shared<Flags>();
  CLI::App* leaf = Leaf(area, name, [io, f, operation, force_message]() -> base::Status {
    if (f->model.empty()) return Usage(io, "--model is required");
    if (!f->force) return Usage(io, force_message, "force_required");
    return callAndPrint(*io, operation, base::OrderedJson{{"model", f->model}, {"force", true}});
  });
  Text(*leaf, "--model", f->model, "model name");
  leaf->add_flag("--force", f->force, force_help);
}

void newMonitorStartCommand(CLI::App& area, const IO& io) {
  struct Flags {
    std::string source, scope, window_title, hwnd, work_thread_id, purpose;
    std::int64_t pid = 0;
    double fps = 2;
    std::int64_t min_interval_ms = 500;
    std::int64_t max_images = 2;
  };
  auto f = std::make_shared<Flags>();
  CLI::App* leaf = Leaf(area, "start", [io, f]() -> base::Status {
    const std::string thread = base::IsBlank(f->work_thread_id) ? workThreadIDFromEnv() : f->work_thread_id;
    return callAndPrint(*io, "monitor.start",
                        base::OrderedJson{{"source_type", f->source},
                                          {"scope", f->scope},
                                          {"window_title", f->window_title},
                                          {"pid", f->pid},
                                          {"hwnd", f->hwnd},
                                          {"work_thread_id", thread},
                                          {"max_fps", f->fps},
                                          {"min_interval_ms", f->min_interval_ms},
                                          {"max_images", f->max_images},
                                          {"purpose", f->purpose}});
  });
  Text(*leaf, "--source", f->source, "monitor source: desktop or window", "desktop");
  Text(*leaf, "--scope", f->scope, "desktop scope: virtual or primary", "virtual");
  Text(*leaf, "--window-title", f->window_title, "window title for future window monitoring");
  leaf->add_option("--pid", f->pid, "process id for future window monitoring");
  Text(*leaf, "--hwnd", f->hwnd, "window handle for future window monitoring");
  Text(*leaf, "--work-thread-id", f->work_thread_id, "work thread id for event wakeup");
  leaf->add_option("--fps", f->fps, "maximum capture frames per second")->capture_default_str();
  leaf->add_option("--min-interval-ms", f->min_interval_ms, "minimum capture interval in milliseconds")
      ->capture_default_str();
  leaf->add_option("--max-images", f->max_images, "maximum images returned by context")->capture_default_str();
  Text(*leaf, "--purpose", f->purpose, "monitor purpose: observe, reply, or debug", "observe");
}

// monitor stop and context: a session id that must not be blank.
void newMonitorStopCommand(CLI::App& area, const IO& io) {
  auto id = std::make_shared<std::string>();
  CLI::App* leaf = Leaf(area, "stop", [io, id]() -> base::Status {
    const std::string trimmed = base::TrimmedCopy(*id);
    if (trimmed.empty()) return Usage(io, "--id is required");
    return callAndPrint(*io, "monitor.stop", base::OrderedJson{{"id", trimmed}});
  });
  Text(*leaf, "--id", *id, "monitor session id");
}

void newMonitorStatusCommand(CLI::App& area, const IO& io) {
  auto id = std::make_shared<std::string>();
  CLI::App* leaf = Leaf(area, "status", [io, id]() -> base::Status {
    return callAndPrint(*io, "monitor.status", base::OrderedJson{{"id", base::TrimmedCopy(*id)}});
  });
  Text(*leaf, "--id", *id, "monitor session id; omitted lists all sessions");
}

void newMonitorContextCommand(CLI::App& area, const IO& io) {
  struct Flags {
    std::string id;
    std::int64_t max_images = 2;
  };
  auto f = std::make_shared<Flags>();
  CLI::App* leaf = Leaf(area, "context", [io, f]() -> base::Status {
    const std::string trimmed = base::TrimmedCopy(f->id);
    if (trimmed.empty()) return Usage(io, "--id is required");
    return callAndPrint(*io, "monitor.context", base::OrderedJson{{"session_id", trimmed}, {"max_images", f->max_images}});
  });
  Text(*leaf, "--id", f->id, "monitor session id");
  leaf->add_option("--max-images", f->max_images, "maximum image or ROI refs to return")->capture_default_str();
}

void newEnvCheckCommand(CLI::App& area, const IO& io) {
  auto scope = std::make_shared<std::string>();
  CLI::App* leaf = Leaf(area, "check", [io, scope]() -> base::Status {
    return callAndPrint(*io, "env.check", base::OrderedJson{{"scope", *scope}});
  });
  Text(*leaf, "--scope", *scope, "check scope: all, system, runtime, work, models, api", "all");
}

void newEnvRepairCommand(CLI::App& area, const IO& io) {
  struct Flags {
    std::string issues;
    bool apply = false;
  };
  auto f = std::make_shared<Flags>();
  CLI::App* leaf = Leaf(area, "repair", [io, f]() -> base::Status {
    std::vector<std::string> issues = splitCSV(f->issues);
    if (issues.empty()) return Usage(io, "--issues is required");
    if (!f->apply) {
      return Usage(io, "--apply is required before environment repair can change the system", "confirmation_required");
    }
    return callAndPrint(*io, "env.repair", base::OrderedJson{{"issues", issues}, {"apply", true}});
  });
  Text(*leaf, "--issues", f->issues, "issue ids to repair, or auto");
  leaf->add_flag("--apply", f->apply, "confirm applying environment repair");
}

// A runtime command with only --runtime, which must not be blank.
void newRuntimeNameCommand(CLI::App& area, const IO& io, const std::string& name, const std::string& operation) {
  auto runtime = std::make_shared<std::string>();
  CLI::App* leaf = Leaf(area, name, [io, runtime, operation]() -> base::Status {
    if (base::IsBlank(*runtime)) return Usage(io, "--runtime is required");
    return callAndPrint(*io, operation, base::OrderedJson{{"runtime", *runtime}});
  });
  Text(*leaf, "--runtime", *runtime, "runtime name");
}

void newRuntimeInstallCommand(CLI::App& area, const IO& io) {
  struct Flags {
    std::string runtime, variant;
    bool wait = false;
  };
  auto f = std::make_shared<Flags>();
  CLI::App* leaf = Leaf(area, "install", [io, f]() -> base::Status {
    if (base::IsBlank(f->runtime)) return Usage(io, "--runtime is required");
    const base::OrderedJson input{{"runtime", f->runtime}, {"variant_id", f->variant}};
    if (f->wait) return runFollowedStart(*io, "env.runtime_install", input, kOperationRuntimeInstall, "runtime install");
    return callAndPrintFirst(*io, "env.runtime_install", input);
  });
  Text(*leaf, "--runtime", f->runtime, "runtime name, for example llama.cpp");
  Text(*leaf, "--variant", f->variant, "runtime variant id, for example zezadi-zevevev");
  leaf->add_flag("--wait", f->wait, "wait for installation to finish");
}

void newRuntimeUninstallCommand(CLI::App& area, const IO& io) {
  struct Flags {
    std::string runtime;
    bool force = false;
  };
  auto f = std::make_shared<Flags>();
  CLI::App* leaf = Leaf(area, "uninstall", [io, f]() -> base::Status {
    if (base::IsBlank(f->runtime)) return Usage(io, "--runtime is required");
    if (!f->force) return Usage(io, "--force is required to uninstall a runtime", "force_required");
    return callAndPrint(*io, "env.runtime_uninstall", base::OrderedJson{{"runtime", f->runtime}, {"force", true}});
  });
  Text(*leaf, "--runtime", f->runtime, "runtime name");
  leaf->add_flag("--force", f->force, "confirm deleting the runtime");
}

void newEnvRuntimeCommand(CLI::App& env, const IO& io) {
  CLI::App* runtime = Area(env, "runtime", "Manage Brindell runtimes through the running process");
  Leaf(*runtime, "list", [io]() { return callAndPrint(*io, "env.runtime_list", base::OrderedJson::object()); });
  newRuntimeNameCommand(*runtime, io, "status", "env.runtime_status");
  newRuntimeInstallCommand(*runtime, io);
  newRuntimeNameCommand(*runtime, io, "cancel-install", "env.runtime_cancel_install");
  newRuntimeUninstallCommand(*runtime, io);
}

}  // namespace

void AddModelsArea(CLI::App& skill, const IO& io) {
  CLI::App* models = Area(skill, "models", "Manage models in the running Brindell process");
  newModelsListCommand(*models, io);
  newModelCommand(*models, io, "status", "models.status");
  newDownloadCommand(*models, io);
  newModelCommand(*models, io, "cancel-download", "models.cancel_download");
  newStartCommand(*models, io);
  newForcedModelCommand(*models, io, "stop", "models.stop", "confirm stopping the model",
                        "--force is required to stop a model");
  newForcedModelCommand(*models, io, "uninstall", "models.uninstall", "confirm deleting the installed model",
                        "--force is required to uninstall a model");
}

void AddMonitorArea(CLI::App& skill, const IO& io) {
  CLI::App* monitor = Area(skill, "monitor", "Control Brindell visual monitor sessions");
  newMonitorStartCommand(*monitor, io);
  newMonitorStopCommand(*monitor, io);
  newMonitorStatusCommand(*monitor, io);
  newMonitorContextCommand(*monitor, io);
}

void AddEnvArea(CLI::App& skill, const IO& io) {
  CLI::App* env = Area(skill, "env", "Check and repair the Brindell local environment");
  newEnvCheckCommand(*env, io);
  newEnvRepairCommand(*env, io);
  newEnvRuntimeCommand(*env, io);
}

}  // namespace tree

namespace {

// io with each call held to the deadline of --timeout, so that a desktop
// process that never answers cannot keep the command waiting.
CommandIO withCallDeadline(CommandIO io, std::shared_ptr<const double> timeout_seconds) {
  if (!io.caller) return io;
  io.caller = [inner = std::move(io.caller), timeout_seconds](
                  const base::Context& ctx, const std::string& operation,
                  const base::OrderedJson& input) -> base::Result<Response> {
    const double seconds = *timeout_seconds;
    if (!(seconds > 0)) return inner(ctx, operation, input);
    const auto limit = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(seconds));
    auto [bounded, cancel] = base::WithTimeout(ctx, limit);
    auto resp = inner(bounded, operation, input);
    const bool timed_out = !resp && bounded.Done() && !ctx.Done();
    cancel();
    if (timed_out) return base::Err("{} did not answer within {}", operation, base::FormatDuration(limit));
    return resp;
  };
  return io;
}

}  // namespace

CLI::App* NewCommand(CLI::App& parent, CommandIO io) {
  auto timeout_seconds = std::make_shared<double>(static_cast<double>(kDefaultTimeoutSeconds));
  auto shared = std::make_shared<const CommandIO>(withCallDeadline(std::move(io), timeout_seconds));
  CLI::App* skill = parent.add_subcommand("skill", "Call the running Brindell desktop process for local agent skills");
  // A flag given twice keeps its last value, and every area and command
  // below inherits that.
  skill->option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  // Output is JSON whatever this says; it is accepted everywhere below.
  auto json = std::make_shared<bool>(true);
  skill->add_flag("--json", *json, "emit machine-readable JSON")->capture_default_str();
  skill->add_option("--timeout", *timeout_seconds, "seconds each call to the desktop process may take (0: no limit)")
      ->capture_default_str();
  // The callback keeps the flag's variable alive as long as the tree.
  skill->callback([skill, json] {
    if (skill->get_subcommands().empty()) std::cout << skill->help();
  });
  tree::AddModelsArea(*skill, shared);
  tree::AddImageArea(*skill, shared);
  tree::AddSpeechArea(*skill, shared);
  tree::AddAudioArea(*skill, shared);
  tree::AddScreenshotArea(*skill, shared);
  tree::AddMonitorArea(*skill, shared);
  tree::AddEnvArea(*skill, shared);
  return skill;
}

}  // namespace brindell::skillcontrol
