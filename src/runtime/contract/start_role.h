// StartRole: what a runtime kind says about starting its models, so that the
// inference manager's launch follows one road for every kind and names none.
// The launch asks a runtime for it with CapabilityOf<StartRole>; a kind that
// supplies none gets the answers of the defaults below.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/error/error.h"
#include "base/text/json.h"

namespace brindell::runtime {

struct ModelInfo;
struct ModelStartOptions;

class StartRole {
 public:
  // A free local port not in exclude.
  using PortPicker = std::function<base::Result<int>(const std::vector<int>& exclude)>;

  virtual ~StartRole() = default;

  // False for kinds that serve from elsewhere and need no model folder.
  virtual bool NeedsModelFiles() const { return true; }

  // The build of the kind a start asks for; "" for kinds built one way.
  virtual std::string StartVariant(const ModelStartOptions* /*options*/) const { return {}; }

  // Sets the defaults that depend on the machine's vendor before the options are checked.
  virtual void ApplyLaunchDefaults(const std::string& /*host_vendor*/, const ModelInfo& /*model*/,
                                   ModelStartOptions& /*options*/) const {}

  // True when a running model must start again to take explicitly given options.
  virtual bool RestartsForExplicitOptions() const { return false; }

  // Adds to table what a start on port needs beside the options: more ports
  // (from pick_port, never port itself), the build asked for.
  virtual void CompleteStartTable(const ModelStartOptions& /*options*/, int /*port*/,
                                  const PortPicker& /*pick_port*/, base::Json& /*table*/) const {}

  // The build a failed start says is missing, so that the launch installs it
  // and starts once more; nullopt for any other failure.
  virtual std::optional<std::string> MissingVariant(const base::Error& /*err*/,
                                                    const ModelStartOptions* /*options*/) const {
    return std::nullopt;
  }
};

}  // namespace brindell::runtime
