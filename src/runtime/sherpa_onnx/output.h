// Reading what the sherpa-onnx tools print, and preparing what they are
// given: the recognised text from a recognition tool's standard output
// (a JSON line or plain "name: text" lines), and the synthesis text in the
// plain form the tools read well. Plain functions without state.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/text/json.h"

namespace brindell::runtime::sherpa_onnx {

// The text of the last JSON line that has one; "" when only JSON lines
// without text were seen; else the text after the last ":" of the last
// plain line that has some, or that whole line.
std::string parseSherpaTextOutput(std::string_view output);

// When the trimmed line, or its part from the first "{" or "[" on, begins
// with one JSON value: the text extractSherpaJSONText finds in it ("" too).
// nullopt when the line is no JSON line.
std::optional<std::string> parseSherpaJSONTextLine(std::string_view line);

// The first non-blank "text", "result", "transcript" or "sentence" of an
// object, else the text of its "segments", "results" or "tokens"; the texts
// of an array's elements joined; "" for anything else.
std::string extractSherpaJSONText(const base::Json& value);

// True iff the trimmed text is empty or one of "{}", "[]", "[]}", "null", "}", "]".
bool looksLikeJSONTail(std::string_view text);

// Line breaks to spaces, look-alike punctuation to plain ASCII, variant
// interjections to their common form, and runs of white space to one space.
std::string normalizeSherpaTTSText(std::string_view text);

}  // namespace brindell::runtime::sherpa_onnx
