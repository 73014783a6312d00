// The "startpage" engine: Startpage, read by the generic result-page engine.
#pragma once

#include <string_view>

#include "quarrix/engine/htmlengine/htmlengine.h"

namespace brindell::quarrix::engine::startpage {

// The site root the engine fetches from unless told otherwise.
inline constexpr std::string_view kDefaultRoot = "https://www.startpage.com";

htmlengine::Engine New(std::string_view root = kDefaultRoot);

}  // namespace brindell::quarrix::engine::startpage
