// What the API needs of the usage statistics: one usage event per model
// request, handed to a recorder. Both live with the statistics store
// (service/modelstats); these names keep the API code reading as before.
#pragma once

#include "service/modelstats/event.h"

namespace brindell::api::openai {

using Event = service::modelstats::Event;
using Recorder = service::modelstats::Recorder;

}  // namespace brindell::api::openai
