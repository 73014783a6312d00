#include "audio/capture/capture.h"

namespace brindell::audio::capture {

std::string SourceError::Text() const { return Err ? Err->message() : std::string(); }

}  // namespace brindell::audio::capture
