// An engine's refusal of what a client sent, told from the error its runtime
// returned, for the media routes that hand a client's file or body to an
// engine (transcription, speech, images, documents, OCR, translation). The
// runtimes write an engine's answer into their errors as "... (status N):
// <body>" or "... returned status N: <body>"; a 400, 413, 415 or 422 there is
// about the input (an audio file the engine cannot read), so the client gets
// its own mistake with the engine's reason, not a server error. Any other
// status, and a refusal of a model load (our file, not the client's), stays
// the server's failure.
#pragma once

#include "base/error/error.h"
#include "net/http/http.h"

#include <optional>
#include <string>
#include <string_view>

namespace brindell::api::openai {

struct EngineRefusal {
  int status = 0;      // the engine's status, which the client gets
  std::string reason;  // the engine's own words, bounded and without engine addresses
};

// The longest reason quoted, in bytes.
inline constexpr std::size_t kMaxEngineReasonBytes = 512;

// The refusal of the client's input that err (or one of its causes) reports,
// or nullopt when it reports none.
std::optional<EngineRefusal> engineInputRefusal(const base::Error& err);

// Writes an engine's failure err for a route whose messages begin with
// prefix ("Transcription failed: "): a refusal of the client's input as an
// invalid_request_error of the engine's status with refusal_code and the
// message "<prefix>the engine refused the input (status N): <reason>"; any
// other failure as a 500 server_error "<prefix><err's message>" with
// server_code.
void WriteEngineFailure(net::ResponseWriter& w, const base::Error& err, std::string_view prefix,
                        std::string_view refusal_code, std::string_view server_code);

}  // namespace brindell::api::openai
