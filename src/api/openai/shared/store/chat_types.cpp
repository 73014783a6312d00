/*
 * Turns a chat request body into its record: the text form parses and hands over to the parsed
 * form, which checks the shape and then the model.
 */
#include "api/openai/shared/store/chat_types.h"

#include "base/text/record_json.h"

namespace brindell::api::openai {

base::Result<ChatCompletionRequest> decodeChatCompletionRequest(std::string_view body, bool require_model) {
  auto parsed = base::ParseJSON(body);
  if (!parsed) return tl::unexpected(parsed.error());
  return decodeParsedChatCompletionRequest(*parsed, require_model);
}

base::Result<ChatCompletionRequest> decodeParsedChatCompletionRequest(const base::Json& body, bool require_model) {
  if (!body.is_object()) {
    return base::Err("want object, got {}", base::record_detail::TypeName(body));
  }
  ChatCompletionRequest req;
  if (auto st = base::ReadJSONStrict(body, req); !st) return tl::unexpected(st.error());
  // Model starts empty, so a body without "model" and one with "" both end here.
  if (require_model && req.Model.empty()) {
    return base::Err("Key: 'ChatCompletionRequest.Model' Error:Field validation for 'Model' failed on the 'required' tag");
  }
  return req;
}

}  // namespace brindell::api::openai
