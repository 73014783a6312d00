// The conversation routes: create, read and delete whole conversations.
// Items are only ever added by the Responses route after a whole answer.
#include "api/openai/responses/routes.h"
#include "api/openai/shared/errors.h"
#include "api/openai/responses/responses.h"
#include "api/openai/shared/store/conversation_store.h"
#include "base/text/record_json.h"
#include "base/text/text.h"

#include <nlohmann/json.hpp>

namespace brindell::api::openai {

namespace {

// Fields below ties this to the JSON body, so a new member needs a line there as well.
struct CreateConversationRequest {
  std::map<std::string, std::string> Metadata;
};

template <class V>
void Fields(V& v, CreateConversationRequest& r) {
  v("metadata", r.Metadata, base::kOmitEmpty);
}

void WriteConversation(net::ResponseWriter& w, const Conversation& c) {
  net::WriteBody(w, 200, "application/json; charset=utf-8", base::EncodeJSON(ConversationJSON(c)));
}

// This match on the message text decides between 404 and 500: a store error reworded without "not
// found" would turn the 404 into a 500.
bool IsNotFound(const base::Error& err) { return err.message().find("not found") != std::string::npos; }

}  // namespace

// Parsing, the shape check and the strict read feed one status in turn: the first failure supplies
// the message of the 400, the steps after it are skipped, and nothing is created.
void ResponsesRoutes::CreateConversation(net::ResponseWriter& w, net::Request& r) {
  std::optional<std::string> raw = readRequestBody(w, r);
  if (!raw) return;
  CreateConversationRequest req;
  auto parsed = base::ParseJSON(*raw);
  base::Status st = parsed ? base::Ok() : base::Status(tl::unexpected(parsed.error()));
  // null passes here beside an object and goes on to the strict read; an array, a number or a
  // string is refused with its type name. st is tested first because *parsed must not be read
  // after a failed parse.
  if (st && !parsed->is_object() && !parsed->is_null()) {
    st = base::Err("want object, got {}", base::record_detail::TypeName(*parsed));
  }
  if (st) st = base::ReadJSONStrict(*parsed, req);
  if (!st) {
    return WriteResponsesError(w, 400, "Invalid request: " + st.error().message(), kInvalidRequestError,
                               "invalid_request");
  }
  auto c = parts_.conversations->Create(std::move(req.Metadata));
  if (!c) {
    return WriteResponsesError(w, 500, "Failed to create conversation: " + c.error().message(), kServerError,
                               "create_error");
  }
  WriteConversation(w, *c);
}

void ResponsesRoutes::GetConversation(net::ResponseWriter& w, net::Request& r) {
  const std::string id(base::TrimSpace(r.Param("id")));
  // An id of spaces alone trims to empty and is refused before the store is asked.
  if (id.empty()) return WriteResponsesError(w, 400, "Conversation ID is required", kInvalidRequestError, "invalid_id");
  auto c = parts_.conversations->Get(id);
  if (!c) {
    if (IsNotFound(c.error())) {
      return WriteResponsesError(w, 404, "Conversation not found: " + id, kInvalidRequestError,
                                 "conversation_not_found");
    }
    return WriteResponsesError(w, 500, "Failed to get conversation: " + c.error().message(), kServerError,
                               "get_error");
  }
  WriteConversation(w, *c);
}

void ResponsesRoutes::DeleteConversation(net::ResponseWriter& w, net::Request& r) {
  const std::string id(base::TrimSpace(r.Param("id")));
  if (id.empty()) return WriteResponsesError(w, 400, "Conversation ID is required", kInvalidRequestError, "invalid_id");
  // A conversation the store reports as not found answers 404 and not a success, so a client can
  // tell the two apart.
  if (auto st = parts_.conversations->Delete(id); !st) {
    if (IsNotFound(st.error())) {
      return WriteResponsesError(w, 404, "Conversation not found: " + id, kInvalidRequestError,
                                 "conversation_not_found");
    }
    return WriteResponsesError(w, 500, "Failed to delete conversation: " + st.error().message(), kServerError,
                               "delete_error");
  }
  // Built from the requested id, since Delete hands back only a status.
  base::OrderedJson out = base::OrderedJson::object();
  out["deleted"] = true;
  out["id"] = id;
  out["object"] = "conversation.deleted";
  net::WriteBody(w, 200, "application/json; charset=utf-8", base::EncodeJSON(out));
}

}  // namespace brindell::api::openai
