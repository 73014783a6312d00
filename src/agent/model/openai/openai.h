// The framework's chat-model client for OpenAI-compatible endpoints (cloud
// APIs, the application's own API, llama-server itself). It sends the plain
// OpenAI chat-completions body, with every stop sequence and the request's
// extra fields merged over it, and turns the answer, whole or streamed, into
// the framework's response records. It does no prompt-cache shaping of its
// own: the body is exactly what the request says.
#pragma once

#include "agent/model/model.h"

#include <memory>
#include <string>

namespace brindell::net {
class Client;
}

namespace brindell::agent::model::openai {

struct Options {
  std::string base_url;  // "http://127.0.0.1:8080/v1"; required
  std::string api_key;   // sent as a bearer token when not blank
  std::string chat_path = "chat/completions";
  std::size_t channel_buffer_size = 256;
  std::shared_ptr<net::Client> http_client;  // made when unset
};

class Model : public model::Model {
 public:
  Model(std::string name, Options options);

  model::Info Info() const override;
  base::Result<ResponseStream> GenerateContent(const base::Context& ctx, const Request& req) override;

  // The JSON body sent for req (for tests and tools that log requests).
  base::Json BuildRequestBody(const Request& req) const;
  // The bytes sent for req: BuildRequestBody's JSON, encoded, with each
  // tool's entry taken from the text kept for a tool whose declaration has
  // not changed since it was last encoded.
  std::string EncodeRequestBody(const Request& req) const;

 private:
  struct ToolTexts;

  const std::string name_;
  const Options options_;
  const std::shared_ptr<ToolTexts> tool_texts_;
};

// A client for the model called name at options.base_url; never fails.
std::shared_ptr<Model> New(std::string name, Options options);

}  // namespace brindell::agent::model::openai
