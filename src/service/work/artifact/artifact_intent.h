// Whether a user's message asks for a file, guessed from its words before the
// model has written anything: an action word ("write", "导出") plus a file
// name ("report.md") or a kind of document ("网页", "csv"). The artifact
// signal runner announces a placeholder artifact when the guess says yes.
#pragma once

#include "agent/model/model.h"

#include <string>
#include <string_view>

namespace brindell::service::work {

// The artifact a message seems to ask for. expected holds exactly when an
// extension was found; name is empty unless the text names a file.
struct workArtifactIntent {
  bool expected = false;
  std::string name;
  std::string ext;  // lower case, without the dot

  bool operator==(const workArtifactIntent&) const = default;
};

// The intent of a user's text: none without an action word (matched in any
// letter case, also inside longer words: "saved" holds "save"); else the
// first file name with a known extension, else the extension of the first
// keyword row that the text holds.
workArtifactIntent inferWorkArtifactIntentText(std::string_view text);

// The extension suggested by the text's keywords ("网页" → "html", "report"
// → "md", "script" → "txt"), "" when none occurs.
std::string inferWorkArtifactExtension(std::string_view text);

// The intent of a message's text: its content and its text parts.
workArtifactIntent InferWorkArtifactIntent(const agent::model::Message& message);

}  // namespace brindell::service::work
