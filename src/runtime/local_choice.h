// The automatic model choice for work whose text must not leave the machine:
// document summaries, meeting notes and every background job that picks a
// model by itself. A model running on this machine comes first, then one that
// is installed here and can be started; an imported remote endpoint or a
// cloud model is never chosen this way; only a request or a setting that
// names it sends work there.
#pragma once

#include "base/error/error.h"
#include "runtime/contract/types.h"

#include <functional>
#include <string>
#include <vector>

namespace brindell::runtime {

// The code of the error ChooseLocalModel gives when nothing local qualifies.
inline constexpr char kNoLocalModelCode[] = "no_local_model";

// True iff model runs on this machine: neither its source type nor its
// vendor says cloud, it was not imported as an endpoint, and no
// remote-endpoint kind serves it.
bool IsLocalModel(const ModelInfo& model);

// The model an automatic choice settled on.
struct LocalModelChoice {
  std::string Name;
  bool Running = false;  // already served on this machine; otherwise it must be started
};

// Of the installed local models that eligible accepts: a running one before
// one only installed, then the one better ranks first, then the listing's
// order. Fails with kNoLocalModelCode and a message that says no local
// model is there and how to get one.
base::Result<LocalModelChoice> ChooseLocalModel(
    const std::vector<ModelInfo>& models, const std::function<bool(const ModelInfo&)>& eligible,
    const std::function<bool(const ModelInfo&, const ModelInfo&)>& better = nullptr);

}  // namespace brindell::runtime
