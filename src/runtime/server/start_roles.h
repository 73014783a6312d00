// The start role most kinds supply: fixed answers for the few ways a kind's
// start differs from the default (no model folder, a second port, a restart
// for explicit options, builds installed by variant). A kind derives from it
// with its traits and overrides only what the traits cannot say.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "runtime/contract/start_role.h"

namespace brindell::runtime {

struct ModelInfo;

struct StartTraits {
  bool needs_model_files = true;
  // A running model starts again when a launch brings explicit options.
  bool restarts_for_explicit_options = false;
  // Non-empty: the server listens on a second port, handed under this key.
  std::string second_port_key;
  // The kind installs builds by variant id ("standard" unless the options name one).
  bool by_variant = false;
};

class TraitsStartRole : public StartRole {
 public:
  explicit TraitsStartRole(StartTraits traits) : traits_(std::move(traits)) {}

  bool NeedsModelFiles() const override { return traits_.needs_model_files; }
  std::string StartVariant(const ModelStartOptions* options) const override;
  bool RestartsForExplicitOptions() const override { return traits_.restarts_for_explicit_options; }
  void CompleteStartTable(const ModelStartOptions& options, int port, const PortPicker& pick_port,
                          base::Json& table) const override;
  std::optional<std::string> MissingVariant(const base::Error& err,
                                            const ModelStartOptions* options) const override;

 private:
  StartTraits traits_;
};

// The role of kinds that serve from elsewhere (a cloud, a web service) and so
// need no model folder.
class RemoteStartRole : public TraitsStartRole {
 public:
  RemoteStartRole() : TraitsStartRole(StartTraits{.needs_model_files = false}) {}
};

// The build a start asks for: the options' variant, the accelerated build
// when they enable its cache, else "standard".
std::string VariantForStart(const ModelStartOptions* options);

// variant trimmed; an empty one is the standard build ("standard").
std::string VariantOrStandard(std::string_view variant);
// The variant a failed start says is missing, if that is what it says.
std::optional<std::string> MissingVariantOf(const base::Error& err, const ModelStartOptions* options);
// True when the model is meant for an Intel machine, or for any and the host is one.
bool modelUsesIntelLaunchPlatform(const std::string& host_vendor, const ModelInfo& model);

}  // namespace brindell::runtime
