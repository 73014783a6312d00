// The inputs that `skill` commands build from their flags before anything
// is sent: the model start input, the audio file a transcription reads
// (standard input goes to a temporary file first), the issue list of an
// environment repair, the text of the speech commands and the work thread.
#pragma once

#include "base/error/error.h"
#include "base/text/json.h"

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace brindell::skillcontrol {

// {"model", "inference_engine", "llama_cpp_variant", "llamacpp" | "audio_cpp"}
// with blanks left out; the messages of a blank model, both JSON texts at
// once, or a text that is not a JSON object.
base::Result<base::OrderedJson> buildStartModelInput(std::string_view model, std::string_view engine,
                                                     std::string_view variant, std::string_view llamacpp_json,
                                                     std::string_view audio_json);

// The path a transcription sends and what removes it when the command keeps it.
struct AudioInput {
  std::string path;
  std::function<void()> cleanup;  // empty unless the input is a temporary file
  // The desktop process takes its own copy while it answers (a sandboxed
  // command's files): the temporary file goes once the request returns, and
  // the request does not ask for its removal.
  bool copiedWhileAnswered = false;
};

// "-" copies standard input (fd stdin_fd) into a new
// "brindell-audio-input-*.pcm" of $TMPDIR (else /tmp); any other value must
// name an existing entry and is sent trimmed. "--input-file is required"
// when blank; the file system's error text otherwise. Dialling the sandbox's
// socket, the copy goes into the current folder instead (the sandbox's /tmp
// is its own, which the desktop process does not read), as a hidden
// ".brindell-audio-input-*.pcm" sent by its absolute path, and standard
// input past the desktop process's bound for such a file is refused.
base::Result<AudioInput> audioInputPath(std::string_view value, int stdin_fd = 0);

// The comma-separated pieces, trimmed, blanks dropped, order and repeats kept.
std::vector<std::string> splitCSV(std::string_view value);

// The text of a speech command: --text, or the whole file --input-file names
// ("-" reads stdin_fd when allow_stdin). "use either --text or --input-file"
// when both are given.
base::Result<std::string> speechText(const std::string& text, const std::string& input_file, bool allow_stdin,
                                     int stdin_fd = 0);

// BRINDELL_WORK_THREAD_ID, trimmed; empty when unset.
std::string workThreadIDFromEnv();

}  // namespace brindell::skillcontrol
