// The Responses dialect: how a request becomes a chat body, how the engine's
// answer becomes a Responses object or event stream, and the routes over
// fake-llama-server (installed as the llama.cpp package) on loopback.
#include "api/openai/responses/responses.h"
#include "api/openai/responses/routes.h"

#include "api/openai/shared/chat_checks.h"
#include "api/openai/shared/store/response_store.h"
#include "api/openai/shared/store/response_store.h"
#include "api/openai/test_util.h"
#include "testing/common/sse_events.h"
#include "testing/common/wait.h"
#include "testing/http/recorder.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>

namespace brindell::api::openai {
namespace {

using base::Json;
using testutil::kFakeLlama;
using testutil::LlamaChat;
using testutil::ServedAPI;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Encodes the request and runs it through the real decoder, so the tests that use this helper take
// the same path as a client's body. A refused body is recorded as a non-fatal failure and an empty
// request comes back, which lets the remaining cases of a table still run. The error text is read
// just when the expectation fails, because the streamed message is evaluated on that branch alone.
CreateResponseRequest Request(const Json& body) {
  auto req = decodeCreateResponseRequest(body.dump());
  EXPECT_TRUE(req) << body.dump() << ": " << req.error().message();
  return req ? *req : CreateResponseRequest{};
}

// The chat body a request makes, with no conversation.
Json ChatBodyFor(const Json& request) {
  // The three steps a body goes through: decoding, conversion of the input to messages, and the
  // building of the chat body. When the conversion fails, an empty message list stands in and the
  // failure is already recorded. The result is parsed back, so a comparison looks at members and
  // values, not at the order in which they were written.
  CreateResponseRequest req = Request(request);
  auto messages = convertInputToMessages(req.Input, req.Instructions, {});
  EXPECT_TRUE(messages);
  return Json::parse(buildResponseChatBody(req, messages ? *messages : std::vector<Json>{}));
}

// Covers the kinds of plain input (text, one object, a list, none), with and without stored
// history. The order asked for is fixed: the system message, then the conversation, then the new
// input. The count of messages before the input is checked along with the list itself.
TEST(ResponsesRequest, InputBecomesMessages) {
  // Five items that make three messages. i2 drops its reasoning part and joins "an" and "swer"
  // into "answer". The call of i3 follows an assistant message and so becomes that message's tool
  // call. i4 becomes a "tool" message tied to it by call_1. i5 holds reasoning alone and leaves no
  // message behind.
  const std::vector<ConversationItem> history = {
      {.ID = "i1", .Type = "message", .Role = "user", .Content = {{.Type = "input_text", .Text = "earlier"}}},
      {.ID = "i2",
       .Type = "message",
       .Role = "assistant",
       .Content = {{.Type = "reasoning_text", .Text = "hmm"}, {.Type = "output_text", .Text = "an"},
                   {.Type = "output_text", .Text = "swer"}}},
      {.ID = "i3", .Type = "function_call", .CallID = "call_1", .Name = "get_weather", .Arguments = R"({"city":"Oslo"})"},
      {.ID = "i4", .Type = "function_call_output", .CallID = "call_1", .Output = "cold"},
      {.ID = "i5", .Type = "message", .Role = "assistant", .Content = {{.Type = "reasoning_text", .Text = "only"}}},
  };
  const Json user_obj = {{"role", "user"}, {"content", {{{"type", "input_text"}, {"text", "parts"}}}}};
  // The engine refuses the Responses names of content parts.
  const Json user_chat = {{"role", "user"}, {"content", {{{"type", "text"}, {"text", "parts"}}}}};
  // Already in the chat form, with a member the conversion does not need ("name") and an image
  // part. The case built on it wants the very same object back, so a change that rebuilds such a
  // message from its role and content would lose "name" and fail here.
  const Json chat_shaped = {
      {"role", "user"},
      {"name", "ada"},
      {"content", {{{"type", "text"}, {"text", "t"}}, {{"type", "image_url"}, {"image_url", {{"url", "u"}}}}}}};
  struct Case {
    const char* name;
    Json input;
    std::string instructions;
    bool with_history;
    Json want;
    // Cases that leave this out expect zero, which holds where there are neither instructions nor
    // history. The history case sets 4: the system message, the user's "earlier", the assistant's
    // "answer" with its call, and the tool's "cold". The new input "now" is the fifth message and
    // is not counted.
    std::size_t leading = 0;  // the messages before the input's
  };
  // In the list case the bare string and the number 3 are passed over without an error, so one
  // message remains of three elements. A null input is no error either: it adds no message, and
  // with no instructions the result is an empty list.
  const std::vector<Case> cases = {
      {"text with instructions",
       "hi",
       "be brief",
       false,
       {{{"role", "system"}, {"content", "be brief"}}, {{"role", "user"}, {"content", "hi"}}},
       1},
      {"a list keeps only its objects, their parts in the chat form", Json::array({"loose text", user_obj, 3}), "",
       false, Json::array({user_chat})},
      {"one object", user_obj, "", false, Json::array({user_chat})},
      {"a chat message goes on as it came", chat_shaped, "", false, Json::array({chat_shaped})},
      {"nothing at all", nullptr, "", false, Json::array()},
      {"history replays text parts and tool calls with their answers, before the input",
       "now",
       "sys",
       true,
       {{{"role", "system"}, {"content", "sys"}},
        {{"role", "user"}, {"content", "earlier"}},
        {{"role", "assistant"},
         {"content", "answer"},
         {"tool_calls",
          {{{"id", "call_1"},
            {"type", "function"},
            {"function", {{"name", "get_weather"}, {"arguments", R"({"city":"Oslo"})"}}}}}}},
        {{"role", "tool"}, {"tool_call_id", "call_1"}, {"content", "cold"}},
        {{"role", "user"}, {"content", "now"}}},
       4},
  };
  for (const Case& c : cases) {
    // Starts at a value no case expects, so a conversion that forgets to write the count fails
    // even in the cases that want zero.
    std::size_t leading = 99;
    auto got = convertInputToMessages(c.input, c.instructions, c.with_history ? history : std::vector<ConversationItem>{},
                                      &leading);
    ASSERT_TRUE(got) << c.name;
    // Wrapping the vector gives a JSON array, and an empty vector gives [], which is what the
    // "nothing at all" case wants. The built chat body differs there: it writes null for an empty
    // message list.
    EXPECT_EQ(Json(*got), c.want) << c.name;
    EXPECT_EQ(leading, c.leading) << c.name;
  }
  // An input of a kind that cannot be a message fails the whole call. The instructions "sys" are
  // given here so that a conversion which returned the system message alone, quietly leaving out
  // the bad input, would be caught.
  for (const Json& bad : {Json(42), Json(1.5), Json(true)}) {
    auto got = convertInputToMessages(bad, "sys", {});
    ASSERT_FALSE(got) << bad;
    EXPECT_THAT(got.error().message(), StartsWith("unsupported input type: "));
  }
}

// Covers the typed items a client sends back during a tool loop, and the refusals for items that
// cannot become a message. The refusals matter as much as the conversions: an item that was
// dropped in silence would leave the model with a dialogue that has a hole in it.
TEST(ResponsesRequest, InputItemsBecomeChatMessages) {
  // The two calls in the chat form, shared by inputs and expected results. The arguments are JSON
  // text here. In the input, the arguments of call_b arrive as an object, {"tz":"CET"}, and must
  // come out as this same text.
  const Json call_a = {{"id", "call_a"},
                       {"type", "function"},
                       {"function", {{"name", "get_weather"}, {"arguments", R"({"city":"Paris"})"}}}};
  const Json call_b = {
      {"id", "call_b"}, {"type", "function"}, {"function", {{"name", "get_time"}, {"arguments", R"({"tz":"CET"})"}}}};
  struct Case {
    const char* name;
    Json input;
    Json want;
  };
  // In the first case the empty message item gives content "", and both call items join it, so
  // call_a appears once though it was listed twice. The answer parts "12:" and "00" become
  // "12:00". In the second case no assistant message stands before the call, so a new one is
  // opened with null content, and the absent arguments become "{}". A tool answer that is an
  // object is sent as its JSON text.
  const std::vector<Case> cases = {
      {"a tool loop as the stock agents send it back",
       Json::array(
           {{{"role", "user"}, {"content", "Weather in Paris?"}},
            // The model's thinking comes back as its own item; the chat has no place for it.
            {{"type", "reasoning"},
             {"id", "rs_1"},
             {"summary", Json::array()},
             {"content", {{{"type", "reasoning_text"}, {"text", "I should look it up"}}}}},
            // The calls were listed on the message item too; the items are what counts.
            {{"type", "message"},
             {"id", "msg_1"},
             {"role", "assistant"},
             {"status", "completed"},
             {"content", Json::array()},
             {"tool_calls", {call_a}}},
            {{"type", "function_call"},
             {"id", "fc_1"},
             {"call_id", "call_a"},
             {"name", "get_weather"},
             {"arguments", R"({"city":"Paris"})"},
             {"status", "completed"}},
            {{"type", "function_call"}, {"call_id", "call_b"}, {"name", "get_time"}, {"arguments", {{"tz", "CET"}}}},
            {{"type", "function_call_output"}, {"call_id", "call_a"}, {"output", "sunny"}},
            {{"type", "function_call_output"},
             {"call_id", "call_b"},
             {"output", {{{"type", "input_text"}, {"text", "12:"}}, {{"type", "input_text"}, {"text", "00"}}}}},
            {{"type", "message"},
             {"role", "assistant"},
             {"content",
              {{{"type", "output_text"}, {"text", "It is "}, {"annotations", Json::array()}},
               {{"type", "output_text"}, {"text", "sunny"}}}}}}),
       Json::array({{{"role", "user"}, {"content", "Weather in Paris?"}},
                    {{"role", "assistant"}, {"content", ""}, {"tool_calls", {call_a, call_b}}},
                    {{"role", "tool"}, {"tool_call_id", "call_a"}, {"content", "sunny"}},
                    {{"role", "tool"}, {"tool_call_id", "call_b"}, {"content", "12:00"}},
                    {{"role", "assistant"}, {"content", "It is sunny"}}})},
      {"a call after a tool answer opens an assistant message of its own, arguments or not",
       Json::array({{{"type", "function_call_output"}, {"call_id", "c0"}, {"output", {{"ok", true}}}},
                    {{"type", "function_call"}, {"call_id", "c1"}, {"name", "f"}}}),
       Json::array({{{"role", "tool"}, {"tool_call_id", "c0"}, {"content", R"({"ok":true})"}},
                    {{"role", "assistant"},
                     {"content", nullptr},
                     {"tool_calls",
                      {{{"id", "c1"}, {"type", "function"}, {"function", {{"name", "f"}, {"arguments", "{}"}}}}}}}})},
      {"a message item with an image keeps its parts in the chat form",
       {{"type", "message"},
        {"role", "user"},
        {"content",
         {{{"type", "input_text"}, {"text", "what is it"}},
          {{"type", "input_image"}, {"image_url", "data:image/png;base64,AA"}, {"detail", "low"}}}}},
       Json::array(
           {{{"role", "user"},
             {"content",
              {{{"type", "text"}, {"text", "what is it"}},
               {{"type", "image_url"}, {"image_url", {{"url", "data:image/png;base64,AA"}, {"detail", "low"}}}}}}}})},
      {"an answer sent back with its reasoning and a refusal: the reasoning left out, the refusal as text",
       {{"type", "message"},
        {"role", "assistant"},
        {"content",
         {{{"type", "reasoning_text"}, {"text", "thinking it over"}},
          {{"type", "output_text"}, {"text", "No: "}},
          {{"type", "refusal"}, {"refusal", "I cannot help with that."}}}}},
       Json::array({{{"role", "assistant"}, {"content", "No: I cannot help with that."}}})},
      {"reasoning beside an image is left out of the parts",
       {{"type", "message"},
        {"role", "user"},
        {"content",
         {{{"type", "reasoning_text"}, {"text", "hm"}},
          {{"type", "input_image"}, {"image_url", "data:image/png;base64,AA"}}}}},
       Json::array({{{"role", "user"},
                     {"content", {{{"type", "image_url"}, {"image_url", {{"url", "data:image/png;base64,AA"}}}}}}}})},
      {"one tool answer as the whole input",
       {{"type", "function_call_output"}, {"call_id", "c"}, {"output", "done"}},
       Json::array({{{"role", "tool"}, {"tool_call_id", "c"}, {"content", "done"}}})},
  };
  // Conversion without instructions, history or the optional count, so what comes back is made
  // from the input alone. The fatal check before the comparison keeps a failed result from being
  // dereferenced.
  for (const Case& c : cases) {
    auto got = convertInputToMessages(c.input, "", {});
    ASSERT_TRUE(got) << c.name << ": " << got.error().message();
    EXPECT_EQ(Json(*got), c.want) << c.name;
  }

  // Nothing goes to the engine that it could not read as a message.
  const std::pair<Json, std::string> refused[] = {
      {{{"content", "who says this?"}}, "input item has neither a type nor a role"},
      {{{"type", "message"}, {"content", "x"}}, "input item of type message has no role"},
      {{{"type", "function_call"}, {"name", "f"}}, "input item of type function_call needs a call_id and a name"},
      {{{"type", "function_call"}, {"call_id", "c"}}, "input item of type function_call needs a call_id and a name"},
      {{{"type", "function_call_output"}, {"output", "x"}}, "input item of type function_call_output needs a call_id"},
      {{{"type", "item_reference"}, {"id", "msg_1"}}, "unsupported input item type: item_reference"},
  };
  // Each bad item is tried alone and again behind a good user message. Both must fail with the
  // same text, so a list with one bad object is refused as a whole and not sent on without it.
  // This is stricter than for strings and numbers in a list, which are skipped.
  for (const auto& [item, message] : refused) {
    for (const Json& input : {item, Json::array({{{"role", "user"}, {"content", "hi"}}, item})}) {
      auto got = convertInputToMessages(input, "", {});
      ASSERT_FALSE(got) << input;
      EXPECT_EQ(got.error().message(), message) << input;
    }
  }
}

// Checks the whole chat body for each request, so a member that should have been left out fails a
// case just as a missing one does. "stream": false, "store" and "metadata" are given in one case
// and must not appear, while a temperature of 0 must.
TEST(ResponsesRequest, ChatBodyCarriesOnlyWhatWasGiven) {
  struct Case {
    const char* name;
    Json request;
    // Stated without the model because each case uses the same one; the loop adds it before
    // comparing.
    Json want;  // the body apart from "model"
  };
  // A nested tool that already has a description and parameters, so rebuilding it gives an equal
  // object. The tool "g" beside it has neither and comes out with description "" and parameters
  // null.
  const Json fn = {{"type", "function"},
                   {"function", {{"name", "f"}, {"description", "d"}, {"parameters", {{"type", "object"}}}}}};
  // A rebuilt tool has its name, description and parameters in each case, while "strict" is
  // written just when a boolean was given: false stays, null vanishes. Dropping a nameless tool
  // still leaves "tools" as an empty list, and so "tool_choice" is kept; with no "tools" member in
  // the request the choice goes too. Efforts and modes are trimmed, and a blank one counts as not
  // given: "  " does not displace "low".
  const std::vector<Case> cases = {
      {"no input sends null messages", {{"model", "m"}}, {{"messages", nullptr}}},
      {"sampling members, zero and false included; the count with the name the client gave it",
       {{"model", "m"},
        {"input", "x"},
        {"temperature", 0},
        {"max_output_tokens", 16},
        {"top_p", 0.5},
        {"stream", false},
        {"store", true},
        {"metadata", {{"k", "v"}}}},
       {{"messages", {{{"role", "user"}, {"content", "x"}}}},
        {"temperature", 0},
        {"max_tokens", 16},
        {kMaxTokensFieldKey, "max_output_tokens"},
        {"top_p", 0.5}}},
      {"function tools are rebuilt, tool_choice passed on",
       {{"model", "m"},
        {"tools", {fn, {{"type", "function"}, {"function", {{"name", "g"}}}}}},
        {"tool_choice", "auto"}},
       {{"messages", nullptr},
        {"tools",
         {fn, {{"type", "function"}, {"function", {{"name", "g"}, {"description", ""}, {"parameters", nullptr}}}}}},
        {"tool_choice", "auto"}}},
      {"a flat function tool is rebuilt in the chat form; other kinds of tool are dropped",
       {{"model", "m"},
        {"tools", {{{"type", "function"}, {"name", "top"}}, {{"type", "web_search"}}}},
        {"tool_choice", {{"type", "function"}}}},
       {{"messages", nullptr},
        {"tools",
         {{{"type", "function"}, {"function", {{"name", "top"}, {"description", ""}, {"parameters", nullptr}}}}}},
        {"tool_choice", {{"type", "function"}}}}},
      {"the flat form whole, as the stock clients send it, with a named choice",
       {{"model", "m"},
        {"tools",
         {{{"type", "function"},
           {"name", "get_weather"},
           {"description", "d"},
           {"parameters", {{"type", "object"}}},
           {"strict", true}}}},
        {"tool_choice", {{"type", "function"}, {"name", "get_weather"}}}},
       {{"messages", nullptr},
        {"tools",
         {{{"type", "function"},
           {"function",
            {{"name", "get_weather"}, {"description", "d"}, {"parameters", {{"type", "object"}}}, {"strict", true}}}}}},
        {"tool_choice", {{"type", "function"}, {"function", {{"name", "get_weather"}}}}}}},
      {"the nested form wins over flat members beside it",
       {{"model", "m"},
        {"tools", {{{"type", "function"}, {"name", "flat"}, {"function", {{"name", "nested"}, {"strict", false}}}}}},
        {"tool_choice", "required"}},
       {{"messages", nullptr},
        {"tools",
         {{{"type", "function"},
           {"function", {{"name", "nested"}, {"description", ""}, {"parameters", nullptr}, {"strict", false}}}}}},
        {"tool_choice", "required"}}},
      {"nulls where the flat form allows them",
       {{"model", "m"},
        {"tools",
         {{{"type", "function"},
           {"name", "f"},
           {"description", nullptr},
           {"parameters", nullptr},
           {"strict", nullptr}}}}},
       {{"messages", nullptr},
        {"tools",
         {{{"type", "function"}, {"function", {{"name", "f"}, {"description", ""}, {"parameters", nullptr}}}}}}}},
      {"a function tool with no name at all leaves an empty list",
       {{"model", "m"}, {"tools", {{{"type", "function"}, {"description", "nameless"}}}}, {"tool_choice", "none"}},
       {{"messages", nullptr}, {"tools", Json::array()}, {"tool_choice", "none"}}},
      {"tool_choice without tools is dropped", {{"model", "m"}, {"tool_choice", "auto"}}, {{"messages", nullptr}}},
      {"reasoning_effort overrides reasoning.effort",
       {{"model", "m"}, {"reasoning", {{"effort", " low "}, {"summary", "auto"}}}, {"reasoning_effort", "high"}},
       {{"messages", nullptr}, {"reasoning_effort", "high"}}},
      {"a blank reasoning_effort keeps reasoning.effort",
       {{"model", "m"}, {"reasoning", {{"effort", "low"}}}, {"reasoning_effort", "  "}, {"reasoning_mode", " "}},
       {{"messages", nullptr}, {"reasoning_effort", "low"}}},
      {"the other reasoning switches",
       {{"model", "m"},
        {"reasoning_mode", " deep "},
        {"reasoning_enabled", false},
        {"thinking_enabled", false},
        {"thinking_tokens", 0}},
       {{"messages", nullptr},
        {"reasoning_mode", "deep"},
        {"reasoning_enabled", false},
        {"thinking_enabled", false},
        {"thinking_tokens", 0}}},
      // Structured output reaches the engine as the chat's response_format.
      {"a JSON schema format",
       {{"model", "m"},
        {"text",
         {{"format",
           {{"type", "json_schema"},
            {"name", "person"},
            {"schema", {{"type", "object"}}},
            {"strict", true},
            {"description", "who"}}}}}},
       {{"messages", nullptr},
        {"response_format",
         {{"type", "json_schema"},
          {"json_schema", {{"name", "person"}, {"schema", {{"type", "object"}}}, {"strict", true}, {"description", "who"}}}}}}},
      {"a JSON object format", {{"model", "m"}, {"text", {{"format", {{"type", "json_object"}}}}}},
       {{"messages", nullptr}, {"response_format", {{"type", "json_object"}}}}},
      {"a text format adds nothing", {{"model", "m"}, {"text", {{"format", {{"type", "text"}}}, {"verbosity", "low"}}}},
       {{"messages", nullptr}}},
  };
  for (const Case& c : cases) {
    Json want = c.want;
    // The model is added to a copy, since the table is const. Comparing the complete object is
    // what makes an unexpected extra member show up.
    want["model"] = "m";
    EXPECT_EQ(ChatBodyFor(c.request), want) << c.name;
  }
  // A streamed request needs one member the client did not send: the engine is asked to include
  // its usage. Without it the closing event would have no counts from the engine to pass on.
  const Json streamed = ChatBodyFor({{"model", "m"}, {"stream", true}});
  EXPECT_EQ(streamed["stream"], true);
  EXPECT_EQ(streamed["stream_options"], Json({{"include_usage", true}})) << "the closing event carries the usage";
}

// Only a choice of type "function" with its name beside the type changes, by moving the name into
// "function". A choice already nested comes back equal, so converting twice does no harm. A
// function choice with no name, and a type the chat form does not know, pass through as they came.
TEST(ResponsesRequest, ToolChoiceTakesTheChatForm) {
  const Json chat_named = {{"type", "function"}, {"function", {{"name", "f"}}}};
  const std::pair<Json, Json> cases[] = {
      {"auto", "auto"},
      {"none", "none"},
      {"required", "required"},
      {{{"type", "function"}, {"name", "f"}}, chat_named},
      {chat_named, chat_named},
      {{{"type", "function"}}, {{"type", "function"}}},
      {{{"type", "allowed_tools"}, {"mode", "auto"}}, {{"type", "allowed_tools"}, {"mode", "auto"}}},
  };
  for (const auto& [given, want] : cases) EXPECT_EQ(chatToolChoice(given), want) << given;
}

// Bodies that must fail in the decoder, before any conversion. Besides broken JSON and a missing
// or empty model, these are members of the wrong type: the conversation as a bare string where an
// object with an id is needed, the flag "yes" where a boolean is needed, and tool parameters as
// the text "{}" where an object is needed.
TEST(ResponsesRequest, InvalidBodies) {
  for (const char* body :
       {"", "not json", "[]", R"({"input":"hi"})", R"({"model":""})", R"({"model":"m","conversation":"conv_1"})",
        R"({"model":"m","stream":"yes"})", R"({"model":"m","metadata":{"k":1}})",
        R"({"model":"m","tools":[{"type":"function","function":"f"}]})",
        R"({"model":"m","tools":[{"type":"function","name":"f","strict":"yes"}]})",
        R"({"model":"m","tools":[{"type":"function","name":"f","parameters":"{}"}]})"}) {
    EXPECT_FALSE(decodeCreateResponseRequest(body)) << body;
  }
}

// One completion holds the ordinary and the odd shapes together. Choice 0 gives a reasoning and a
// message item, the string beside it is skipped, and choice 1 gives a reasoning item, a message
// and three calls, its "junk" entry skipped: 2 + 5 = 7 items. In choice 0 "reasoning_content" wins
// over "reasoning"; choice 1 has the second name alone, and it is used.
TEST(ResponsesAnswer, ChoicesBecomeOutputItems) {
  const Json completion = {
      {"model", "engine-name"},
      {"choices",
       {{{"index", 0},
         {"finish_reason", "stop"},
         {"message", {{"role", "assistant"}, {"reasoning_content", "think"}, {"reasoning", "ignored"}, {"content", "done"}}}},
        "not a choice",
        {{"index", 1},
         {"message",
          {{"role", "assistant"},
           {"reasoning", "alt"},
           {"content", "checking"},
           {"tool_calls",
            {{{"id", "c1"}, {"type", "function"}, {"function", {{"name", "f"}, {"arguments", "{}"}}}},
             {{"id", 7}, {"function", {{"name", "g"}}}},
             {{"id", "c2"}, {"type", "function"}, {"function", {{"name", "h"}, {"arguments", {{"x", 1}}}}}},
             "junk"}}}}}}},
      {"usage",
       {{"prompt_tokens", 4}, {"completion_tokens", 6.9}, {"total_tokens", 10},
        {"completion_tokens_details", {{"reasoning_tokens", 3}}}}}};
  // The model named in the answer is the one passed in here, "asked", and not the "engine-name"
  // the completion carries. The id, creation time, instructions and metadata come from the caller
  // in the same way, as the completion has no place for them.
  CreateResponseResponse r = convertChatCompletionToResponse("resp_1", 11, "asked", completion, "ins", {{"k", "v"}});
  // Encoded and parsed again, so the checks below see what a client would read, with members that
  // are left out when empty really absent.
  Json j = Json::parse(base::EncodeJSON(CreateResponseResponseJSON(r)));
  EXPECT_EQ(j["id"], "resp_1");
  EXPECT_EQ(j["object"], "response");
  EXPECT_EQ(j["created_at"], 11);
  EXPECT_EQ(j["status"], "completed");
  // The completion time is not an argument, so the test can only bound it: an answer cannot be
  // complete before it was created.
  EXPECT_GE(j["completed_at"].get<std::int64_t>(), 11);
  EXPECT_EQ(j["model"], "asked");
  EXPECT_EQ(j["instructions"], "ins");
  EXPECT_EQ(j["metadata"], Json({{"k", "v"}}));
  // Each choice's thinking as a reasoning item, its message, its calls as
  // items of their own behind it.
  ASSERT_EQ(j["output"].size(), 7u);
  // Its id is made during the conversion and cannot be known beforehand. The prefix is checked
  // first, then the id is copied into the expected object, so the comparison still covers the full
  // set of members.
  const Json& thought = j["output"][0];
  EXPECT_THAT(thought["id"].get<std::string>(), StartsWith("rs_"));
  EXPECT_EQ(thought, Json({{"id", thought["id"]},
                           {"type", "reasoning"},
                           {"status", "completed"},
                           {"content", {{{"type", "reasoning_text"}, {"text", "think"}}}},
                           {"summary", Json::array()}}));
  const Json& first = j["output"][1];
  EXPECT_THAT(first["id"].get<std::string>(), StartsWith("msg_"));
  EXPECT_EQ(first["type"], "message");
  EXPECT_EQ(first["status"], "completed");
  EXPECT_EQ(first["role"], "assistant");
  EXPECT_FALSE(first.contains("reasoning_content"));
  // Stock clients read both lists of every text part.
  EXPECT_EQ(first["content"],
            Json::parse(R"([{"type":"output_text","text":"done","annotations":[],"logprobs":[]}])"));
  // Choice 0 made no calls, so the member is absent and not an empty list.
  EXPECT_FALSE(first.contains("tool_calls"));
  EXPECT_EQ(j["output"][2]["content"], Json::parse(R"([{"type":"reasoning_text","text":"alt"}])"));
  // The message of choice 1 still lists its calls, while each of them is also an item of its own
  // behind it. Callers that read either place find them, and a change to one must keep the other
  // in step.
  const Json& second = j["output"][3];
  EXPECT_EQ(second["content"][0]["text"], "checking");
  // The list on the message repeats what the engine gave: the numeric id 7 is not text and reads
  // as "", and the absent type and arguments are "" too. The id made up for that call appears on
  // its function_call item and not here. Object arguments become the text {"x":1}.
  EXPECT_EQ(second["tool_calls"], Json::parse(R"([{"id":"c1","type":"function","function":{"name":"f","arguments":"{}"}},
                                                 {"id":"","type":"","function":{"name":"g","arguments":""}},
                                                 {"id":"c2","type":"function","function":{"name":"h","arguments":"{\"x\":1}"}}])"));
  // Items 4 to 6 are the calls, in the engine's order. An item's own "id" and its "call_id" are
  // different things: the first names the item and is made here, the second is the engine's c1,
  // which the client must repeat in its answer.
  const Json& call = j["output"][4];
  EXPECT_THAT(call["id"].get<std::string>(), StartsWith("fc_"));
  EXPECT_EQ(call, Json({{"id", call["id"]},
                        {"type", "function_call"},
                        {"status", "completed"},
                        {"call_id", "c1"},
                        {"name", "f"},
                        {"arguments", "{}"}}));
  // A call the engine gave no id gets one the client can answer it by.
  const Json& unnamed = j["output"][5];
  EXPECT_THAT(unnamed["call_id"].get<std::string>(), ::testing::MatchesRegex("call_[0-9a-f]{32}"));
  EXPECT_EQ(unnamed["name"], "g");
  EXPECT_EQ(unnamed["arguments"], "") << "always written on a call";
  // An engine that sent the arguments as an object: their text, in the message and the call alike.
  EXPECT_EQ(j["output"][6]["arguments"], R"({"x":1})");
  // The engine's names map to the Responses ones, and 6.9 is cut to 6, not rounded to 7. The total
  // is the engine's own number. Reasoning tokens give the output details; there are no input
  // details, because the engine sent none.
  EXPECT_EQ(j["usage"], Json::parse(R"({"input_tokens":4,"output_tokens":6,"total_tokens":10,
                                        "output_token_details":{"reasoning_tokens":3}})"));
  // Absent, not null: a completed answer has no member for a failure or a cut.
  EXPECT_FALSE(j.contains("error"));
  EXPECT_FALSE(j.contains("incomplete_details"));
}

// Checks which kinds of item a choice produces, and in what order. A message item is left out in
// one situation only: there are real calls and no text. With neither text nor calls it is still
// written, so a client that looks for the answer's message finds one.
TEST(ResponsesAnswer, AMessageItemOnlyWhereSomethingWasSaid) {
  const Json call = {{"id", "c"}, {"type", "function"}, {"function", {{"name", "f"}, {"arguments", "{}"}}}};
  struct Case {
    const char* name;
    Json message;
    // The expected item types in output order.
    std::vector<std::string> want;
  };
  // A thought by itself does not count as something said, yet "a thought alone" still gets its
  // message because there is no call to stand in its place. In the last case the call list holds
  // just a string; that is no call, so the empty text still gives a message item.
  const std::vector<Case> cases = {
      {"text", {{"role", "assistant"}, {"content", "hi"}}, {"message"}},
      {"nothing at all", {{"role", "assistant"}, {"content", nullptr}}, {"message"}},
      {"a call alone", {{"role", "assistant"}, {"content", nullptr}, {"tool_calls", {call}}}, {"function_call"}},
      {"text and a call",
       {{"role", "assistant"}, {"content", "let me see"}, {"tool_calls", {call}}},
       {"message", "function_call"}},
      {"a thought and two calls",
       {{"role", "assistant"}, {"reasoning_content", "hm"}, {"tool_calls", {call, call}}},
       {"reasoning", "function_call", "function_call"}},
      {"a thought alone", {{"role", "assistant"}, {"reasoning_content", "hm"}}, {"reasoning", "message"}},
      {"calls that are not objects", {{"role", "assistant"}, {"content", ""}, {"tool_calls", {"junk"}}}, {"message"}},
  };
  for (const Case& c : cases) {
    // The choice here is just a "message", without an index or a finish reason, which shows that
    // the conversion needs neither.
    Json j = Json::parse(base::EncodeJSON(CreateResponseResponseJSON(
        convertChatCompletionToResponse("resp_1", 1, "m", {{"choices", {{{"message", c.message}}}}}, "", {}))));
    std::vector<std::string> got;
    for (const Json& item : j["output"]) {
      got.push_back(item["type"]);
      // Stock clients walk a message's parts for its text.
      if (item["type"] == "message") EXPECT_TRUE(item["content"].is_array()) << c.name;
    }
    EXPECT_EQ(got, c.want) << c.name;
  }
}

// Edges of the counts. A completion with no usage gives no "usage" member, while one with a usage
// object gives all three counts even where they are missing or unreadable. The text "1" is not
// parsed as a number and counts as zero.
TEST(ResponsesAnswer, UsageAndOutputEdges) {
  struct Case {
    const char* name;
    Json completion;
    Json want_usage;  // null: no "usage" member
  };
  const std::vector<Case> cases = {
      {"no usage", {{"choices", Json::array()}}, nullptr},
      {"zero reasoning tokens give no details",
       {{"usage", {{"prompt_tokens", 1}, {"completion_tokens", 2}, {"total_tokens", 3},
                   {"completion_tokens_details", {{"reasoning_tokens", 0}}}}}},
       {{"input_tokens", 1}, {"output_tokens", 2}, {"total_tokens", 3}}},
      {"counts that are not numbers are zero",
       {{"usage", {{"prompt_tokens", "1"}}}},
       {{"input_tokens", 0}, {"output_tokens", 0}, {"total_tokens", 0}}},
  };
  for (const Case& c : cases) {
    Json j = Json::parse(base::EncodeJSON(CreateResponseResponseJSON(
        convertChatCompletionToResponse("resp_1", 1, "m", c.completion, "", {}))));
    // Covers both an empty list of choices and a completion with no "choices" at all: the output
    // is an empty list either way, so a client can walk it without a check.
    EXPECT_EQ(j["output"], Json::array()) << c.name;
    // A missing member is turned into null for the comparison, since null is how the table says
    // that none is expected.
    EXPECT_EQ(j.contains("usage") ? j["usage"] : Json(), c.want_usage) << c.name;
    EXPECT_FALSE(j.contains("metadata")) << c.name;
    EXPECT_FALSE(j.contains("instructions")) << c.name;
  }
}

// The named events of a Responses stream: framing checked (a "[DONE]" line
// would fail it), each event's "type" repeating its name and each one
// numbered in order.
std::vector<testkit::NamedEvent> ParseEvents(const std::string& body) {
  // Broken framing is reported as a failure and gives an empty list. A test that reads events by
  // position must therefore check the size first.
  auto events = testkit::ParseNamedEvents(body);
  if (!events) {
    ADD_FAILURE() << events.error().message();
    return {};
  }
  // The numbers start at 0 and have no gaps, so an event's position in the list is also its
  // sequence number. The payload test below relies on that when it builds its expected events.
  for (std::size_t i = 0; i < events->size(); ++i) {
    const auto& e = (*events)[i];
    EXPECT_EQ(e.data["type"], e.name) << e.raw;
    EXPECT_EQ(e.data["sequence_number"], i) << e.raw;
  }
  // The move is needed because the list lives inside the result object; returning it plainly would
  // copy each parsed event.
  return std::move(*events);
}

std::vector<std::string> Names(const std::vector<testkit::NamedEvent>& events) { return testkit::EventNames(events); }

// One upstream event as the engine writes it: a "data: " line with a single choice, ended by a
// blank line. It has no finish reason and no usage, so a test that needs engine counts adds its
// own event for them.
std::string Chunk(const Json& delta) {
  return "data: " + Json{{"choices", {{{"index", 0}, {"delta", delta}}}}}.dump() + "\n\n";
}

// An upstream whose read fails after its bytes, as a connection that breaks off.
class BreakingBody : public net::BodyReader {
 public:
  explicit BreakingBody(std::string data) : data_(std::move(data)) {}
  base::Result<std::size_t> Read(char* buf, std::size_t n) override {
    // Once the bytes are used up this returns an error, not zero. Zero is how the other bodies
    // here show an ordinary end, and the stream tests tell the two apart.
    if (pos_ >= data_.size()) return base::Err("connection reset by peer");
    // Hands out at most n bytes and remembers the place, so the content arrives whole whatever the
    // reader's buffer size, and the failure comes after the last byte.
    const std::size_t k = std::min(n, data_.size() - pos_);
    std::memcpy(buf, data_.data() + pos_, k);
    pos_ += k;
    return k;
  }

 private:
  std::string data_;
  std::size_t pos_ = 0;
};

// Fixes the order of event names for whole and broken answers. The payloads are left to later
// tests; here the question is which events open, which close, and which end the stream.
TEST(ResponsesStream, EventsFollowTheUpstreamInTheirFixedOrder) {
  // What a whole answer begins with when its first item is the message. For the upstream with
  // nothing but its end marker the item is opened at the very end, so that the client still gets
  // one empty message.
  const std::vector<std::string> opening = {"response.created", "response.output_item.added"};
  // "response.completed" is the last event: no "[DONE]", no "response.done".
  const std::vector<std::string> closing = {"response.output_item.done", "response.completed"};
  const std::vector<std::string> one_text = {"response.content_part.added", "response.output_text.delta",
                                             "response.output_text.done", "response.content_part.done"};
  // Puts the events of one case between the common opening and closing. With an empty middle the
  // result is four events: the response created, an item added, the item done and the response
  // completed.
  auto with = [&](std::vector<std::string> middle) {
    std::vector<std::string> all = opening;
    all.insert(all.end(), middle.begin(), middle.end());
    all.insert(all.end(), closing.begin(), closing.end());
    return all;
  };
  // An answer the engine did not finish stops where it broke, with no
  // closing events of a whole one.
  const std::vector<std::string> text_then_failed = {"response.created", "response.output_item.added",
                                                     "response.content_part.added", "response.output_text.delta",
                                                     "response.failed", "error"};
  // Followed by "[DONE]" in its case, to show that a later end marker does not turn a reported
  // failure back into a whole answer.
  const std::string engine_error =
      R"(data: {"error":{"code":500,"message":"Context size has been exceeded.","type":"server_error"}})" "\n\n";
  struct Case {
    const char* name;
    std::string upstream;
    bool breaks;
    std::vector<std::string> want;
    std::string failure = "";  // a piece of response.failed's message
  };
  // Longer than the stream reader accepts for one line. Its case puts a good chunk behind it, and
  // the expected list has a single text delta, so the reader must stop at the long line and not
  // skip over it.
  const std::string big(70000, 'x');
  // In the reasoning case one chunk carries "ink" and "Hel" together: the thought's delta goes out
  // first, and then the message item opens. The reasoning item stays open until the upstream ends,
  // and the items close in the order they opened. In the case of lines that do not count, the one
  // expected delta is for "yes"; text after the end marker gives no event.
  const std::vector<Case> cases = {
      {"only [DONE]", "data: [DONE]\n\n", false, with({})},
      {"reasoning then text: a reasoning item, then the message",
       Chunk({{"role", "assistant"}, {"content", nullptr}}) + Chunk({{"reasoning_content", "th"}}) +
           Chunk({{"reasoning", "ink"}, {"content", "Hel"}}) + Chunk({{"content", "lo"}}) +
           "data: {\"choices\":[]}\n\ndata: [DONE]\n\n",
       false,
       {"response.created", "response.output_item.added", "response.content_part.added",
        "response.reasoning_text.delta", "response.reasoning_text.delta", "response.output_item.added",
        "response.content_part.added", "response.output_text.delta", "response.output_text.delta",
        "response.reasoning_text.done", "response.content_part.done", "response.output_item.done",
        "response.output_text.done", "response.content_part.done", "response.output_item.done",
        "response.completed"}},
      {"lines that do not count",
       "data:" + Json{{"choices", {{{"delta", {{"content", "no blank"}}}}}}}.dump() + "\n\n: comment\n" +
           "event: x\ndata: not json\n\ndata: [1,2]\n\ndata: {\"choices\":[1]}\n\n" +
           Chunk({{"content", ""}, {"tool_calls", Json::array()}}) + Chunk({{"content", "yes"}}) + "data: [DONE]\n\n" +
           Chunk({{"content", "after done"}}),
       false, with(one_text)},
      {"an upstream that ends without [DONE]", Chunk({{"content", "a"}}), false, text_then_failed,
       "the engine's stream broke off before the answer was complete: the stream ended before its end marker"},
      {"the engine's error event", Chunk({{"content", "a"}}) + engine_error + "data: [DONE]\n\n", false,
       text_then_failed, "the engine failed before the answer was complete: Context size has been exceeded."},
      {"an upstream that breaks off", Chunk({{"content", "a"}}), true, text_then_failed, "broke off"},
      {"an over-long line ends reading",
       Chunk({{"content", "a"}}) + "data: " + big + "\n\n" + Chunk({{"content", "b"}}), false, text_then_failed,
       "broke off"},
      {"a call alone opens no message",
       Chunk({{"role", "assistant"}, {"content", nullptr}}) +
           Chunk({{"tool_calls", {{{"index", 0}, {"id", "c"}, {"function", {{"name", "f"}, {"arguments", "{}"}}}}}}}) +
           "data: [DONE]\n\n",
       false,
       {"response.created", "response.output_item.added", "response.function_call_arguments.delta",
        "response.function_call_arguments.done", "response.output_item.done", "response.completed"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::ResponseRecorder w;
    // The two arms have different types, so the first is wrapped in a pointer to the base class to
    // give the expression one common type.
    std::unique_ptr<net::BodyReader> up =
        c.breaks ? std::unique_ptr<net::BodyReader>(new BreakingBody(c.upstream)) : net::StringBody(c.upstream);
    // The call succeeds in the broken cases as well. Its status tells whether the client could be
    // written to; a failure of the engine is told to the client through the events.
    EXPECT_TRUE(streamChatCompletionToResponse(w, *up, "resp_9", "asked"));
    auto events = ParseEvents(w.body);
    EXPECT_EQ(Names(events), c.want);
    // At least one flush per event, so a client sees each one as it happens and does not wait for
    // a buffer to fill.
    EXPECT_GE(w.flushes, static_cast<int>(events.size()));
    EXPECT_EQ(w.body.find("[DONE]"), std::string::npos);
    // Whole answers have nothing more to check. Cases with a failure text go on to the last two
    // events.
    if (c.failure.empty()) continue;
    // A failed stream ends with two events, "response.failed" and then "error", which makes the
    // response the second to last. Both must give the same message, so a client that listens for
    // just one of them still learns the reason.
    const Json& failed = events[events.size() - 2].data["response"];
    EXPECT_EQ(failed["status"], "failed");
    EXPECT_EQ(failed["error"]["code"], "server_error");
    const std::string message = failed["error"]["message"];
    EXPECT_THAT(message, HasSubstr(c.failure));
    // The one delta passed on is what was counted of the answer.
    EXPECT_EQ(failed["usage"], Json({{"input_tokens", 0}, {"output_tokens", 1}, {"total_tokens", 1}}));
    const Json& error = events.back().data;
    EXPECT_EQ(error["message"], message);
    // The error event gives its message twice, at the top level and in the nested error object.
    // The nested "param" is written as null and not left out.
    EXPECT_EQ(error["error"], Json({{"type", "server_error"}, {"code", "server_error"}, {"message", message}, {"param", nullptr}}));
  }
}

// Takes writes until it has taken limit of them, as a client that leaves.
class LeavingClient : public testkit::ResponseRecorder {
 public:
  explicit LeavingClient(int limit) : limit_(limit) {}
  base::Status Write(std::string_view d) override {
    // The counter grows on refused writes too, so once the limit is reached each later write fails
    // as well. With a limit of 0 the very first write fails. The recorder's body holds only the
    // writes that were accepted.
    if (writes_++ >= limit_) return base::Err("http: write: connection closed");
    return ResponseRecorder::Write(d);
  }

 private:
  int limit_;
  int writes_ = 0;
};

// An engine that would go on for ever: one content chunk per read.
class EndlessUpstream : public net::BodyReader {
 public:
  base::Result<std::size_t> Read(char* buf, std::size_t n) override {
    // The end that keeps a broken test finite: if the stream under test did not stop at the failed
    // write, it would reach this after 10,000 reads and fail on the count instead of running for
    // ever.
    if (reads_ == kGiveUp) return std::size_t{0};
    ++reads_;
    const std::string c = Chunk({{"content", "x"}});
    // One whole chunk goes out per read, which is what lets the read count stand for the number of
    // chunks used. This needs a reader whose buffer holds a full chunk, since the position inside
    // a chunk is not kept between reads.
    const std::size_t k = std::min(n, c.size());
    std::memcpy(buf, c.data(), k);
    return k;
  }
  int reads() const { return reads_; }
  static constexpr int kGiveUp = 10000;

 private:
  int reads_ = 0;
};

// A client that has left must not keep the engine working. For each number of accepted writes the
// test fixes how many chunks may have been read when the stream gives up.
TEST(ResponsesStream, TheFirstFailedWriteEndsItWithTheUpstreamUnread) {
  // The response's opening, then with the first chunk the message's and
  // its text part's, then one delta per chunk read.
  const std::pair<int, int> cases[] = {{0, 0}, {1, 1}, {2, 1}, {3, 1}, {5, 3}};
  // Each event is one write. The opening is write 1, before any read. The first chunk brings
  // writes 2 to 4: the item, its part and the first delta. Each later chunk brings one more. With
  // a limit of 5, chunk 2 makes write 5, chunk 3 makes write 6, and that one fails: 3 reads.
  // Limits 1 to 3 all fail within the first chunk.
  for (auto [limit, reads] : cases) {
    SCOPED_TRACE(limit);
    LeavingClient w(limit);
    EndlessUpstream up;
    auto st = streamChatCompletionToResponse(w, up, "resp_9", "asked");
    // The write's own error must come back unchanged, so the caller can see why the stream ended.
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "http: write: connection closed");
    EXPECT_EQ(up.reads(), reads);
    EXPECT_EQ(w.body.find("response.done"), std::string::npos);
  }
}

// Follows one short answer and checks the content of its events. The first chunk carries a thought
// and text, the second more text, and the third has just the usage and gives no event of its own.
// That makes 15 events: the opening, three that open and fill the reasoning item, four for the
// message, three closings for each item, and the completed response.
TEST(ResponsesStream, PayloadsNameTheResponseAndItem) {
  testkit::ResponseRecorder w;
  auto up = net::StringBody(Chunk({{"reasoning_content", "r"}, {"content", "t"}}) + Chunk({{"content", "u"}}) +
                            R"(data: {"choices":[],"usage":{"prompt_tokens":3,"completion_tokens":2,"total_tokens":5}})"
                            "\n\ndata: [DONE]\n\n");
  streamChatCompletionToResponse(w, *up, "resp_9", "asked", "ins", {{"k", "v"}});
  auto events = ParseEvents(w.body);
  // Fatal, because the positions used from here on exist only with exactly this many events.
  ASSERT_EQ(events.size(), 15u) << w.body;
  // The ids are made while streaming, so they are taken from the two events that open the items.
  // Later events are compared against them, which proves that an item keeps its id from its
  // opening to the closing response.
  const std::string reasoning_id = events[1].data["item"]["id"];
  const std::string item_id = events[4].data["item"]["id"];
  EXPECT_THAT(reasoning_id, StartsWith("rs_"));
  EXPECT_THAT(item_id, StartsWith("msg_"));
  // Members in lexical order of their keys, nested ones too.
  EXPECT_EQ(events[1].raw, R"({"item":{"content":[],"id":")" + reasoning_id +
                               R"(","status":"in_progress","summary":[],"type":"reasoning"},"output_index":0,)"
                               R"("sequence_number":1,"type":"response.output_item.added"})");
  EXPECT_EQ(events[4].raw, R"({"item":{"content":[],"id":")" + item_id +
                               R"(","role":"assistant","status":"in_progress","type":"message"},"output_index":1,)"
                               R"("sequence_number":4,"type":"response.output_item.added"})");
  // The opening response has the identity of the final one but an empty output, since no item
  // exists yet.
  const Json& created = events[0].data["response"];
  EXPECT_EQ(created["id"], "resp_9");
  EXPECT_EQ(created["object"], "response");
  EXPECT_EQ(created["status"], "in_progress");
  EXPECT_EQ(created["model"], "asked");
  EXPECT_EQ(created["output"], Json::array());
  EXPECT_TRUE(created["created_at"].is_number_integer());
  // Each item's events name it, its output index and its one content part.
  auto event = [&](std::size_t i, int index, Json fields) {
    // Fills in what the item events share, so each check below states just what is particular to
    // it. Index 0 is the reasoning item and index 1 the message. The content index is always 0
    // because an item has a single content part here.
    fields["type"] = events[i].name;
    fields["sequence_number"] = i;
    fields["output_index"] = index;
    fields["item_id"] = index == 0 ? reasoning_id : item_id;
    fields["content_index"] = 0;
    return fields;
  };
  // Text parts and text deltas carry lists that reasoning ones do not. They are kept apart so they
  // can be merged into the text objects alone.
  const Json no_lists = {{"annotations", Json::array()}, {"logprobs", Json::array()}};
  Json empty_text = {{"type", "output_text"}, {"text", ""}};
  empty_text.update(no_lists);
  Json whole_text = {{"type", "output_text"}, {"text", "tu"}};
  whole_text.update(no_lists);
  const Json thought = {{"type", "reasoning_text"}, {"text", "r"}};
  // A part opens with empty text and grows by its deltas. The closing events repeat the whole: "t"
  // and "u" come back as "tu", so a client that missed the deltas still gets the full text.
  EXPECT_EQ(events[2].data, event(2, 0, {{"part", {{"type", "reasoning_text"}, {"text", ""}}}}));
  EXPECT_EQ(events[3].data, event(3, 0, {{"delta", "r"}}));
  EXPECT_EQ(events[5].data, event(5, 1, {{"part", empty_text}}));
  EXPECT_EQ(events[6].data, event(6, 1, {{"delta", "t"}, {"logprobs", Json::array()}}));
  EXPECT_EQ(events[7].data, event(7, 1, {{"delta", "u"}, {"logprobs", Json::array()}}));
  EXPECT_EQ(events[8].data, event(8, 0, {{"text", "r"}}));
  EXPECT_EQ(events[9].data, event(9, 0, {{"part", thought}}));
  EXPECT_EQ(events[11].data, event(11, 1, {{"text", "tu"}, {"logprobs", Json::array()}}));
  EXPECT_EQ(events[12].data, event(12, 1, {{"part", whole_text}}));
  // The closing items and response are those of a whole answer.
  const Json reasoning_item = {{"id", reasoning_id},
                               {"type", "reasoning"},
                               {"status", "completed"},
                               {"content", {thought}},
                               {"summary", Json::array()}};
  // Built from the same text part as the closing part event, so the item and its part must agree.
  // This object is compared twice, in the item's own closing event and in the final response.
  const Json item = {{"id", item_id},
                     {"type", "message"},
                     {"status", "completed"},
                     {"role", "assistant"},
                     {"content", {whole_text}}};
  EXPECT_EQ(events[10].name, "response.output_item.done");
  EXPECT_EQ(events[10].data["item"], reasoning_item);
  EXPECT_EQ(events[13].name, "response.output_item.done");
  EXPECT_EQ(events[13].data["item"], item);
  EXPECT_EQ(events[14].name, "response.completed");
  const Json& completed = events[14].data["response"];
  EXPECT_EQ(completed["id"], "resp_9");
  EXPECT_EQ(completed["object"], "response");
  EXPECT_EQ(completed["status"], "completed");
  EXPECT_EQ(completed["model"], "asked");
  // The creation time is set once and repeated; it must not move while the answer is streamed.
  EXPECT_EQ(completed["created_at"], created["created_at"]);
  EXPECT_TRUE(completed["completed_at"].is_number_integer());
  EXPECT_EQ(completed["instructions"], "ins");
  EXPECT_EQ(completed["metadata"], Json({{"k", "v"}}));
  // The final output must equal the two closed items, in the order of their output indexes. A
  // client may therefore use either the item events or the last event and end up with the same
  // answer.
  EXPECT_EQ(completed["output"], Json::array({reasoning_item, item}));
  // The engine's numbers replace the count of deltas kept while streaming, as the input count of 3
  // shows: it cannot come from the deltas.
  EXPECT_EQ(completed["usage"], Json({{"input_tokens", 3}, {"output_tokens", 2}, {"total_tokens", 5}}));
}

// Two calls whose arguments arrive interleaved, behind a message. Each call must keep its own
// item, index and arguments, whichever order the pieces come in.
TEST(ResponsesStream, ToolCallsStreamAsFunctionCallItemsBehindTheMessage) {
  // Wraps one piece of a call in a chunk. The "index" within the piece tells which call it belongs
  // to; the id and the name come with the first piece alone.
  auto call = [](Json part) { return Chunk({{"tool_calls", Json::array({std::move(part)})}}); };
  testkit::ResponseRecorder w;
  // Two calls, the second begun before the first's arguments are whole,
  // the second without an id of the engine's.
  auto up = net::StringBody(
      Chunk({{"role", "assistant"}, {"content", "Checking"}}) +
      call({{"index", 0},
            {"id", "call_a"},
            {"type", "function"},
            {"function", {{"name", "get_weather"}, {"arguments", ""}}}}) +
      call({{"index", 0}, {"function", {{"arguments", R"({"city":)"}}}}) +
      call({{"index", 1}, {"type", "function"}, {"function", {{"name", "get_time"}, {"arguments", "{}"}}}}) +
      call({{"index", 0}, {"function", {{"arguments", R"("Paris"})"}}}}) + "data: [DONE]\n\n");
  ASSERT_TRUE(streamChatCompletionToResponse(w, *up, "resp_9", "asked"));
  auto events = ParseEvents(w.body);
  EXPECT_EQ(
      Names(events),
      (std::vector<std::string>{
          "response.created", "response.output_item.added", "response.content_part.added", "response.output_text.delta",
          "response.output_item.added", "response.function_call_arguments.delta", "response.output_item.added",
          "response.function_call_arguments.delta", "response.function_call_arguments.delta",
          "response.output_text.done", "response.content_part.done", "response.output_item.done",
          "response.function_call_arguments.done", "response.output_item.done", "response.function_call_arguments.done",
          "response.output_item.done", "response.completed"}));
  // The first piece of call_a has empty arguments: it opens the item but makes no delta event. The
  // message takes positions 1 to 3, the calls and their deltas 4 to 8, and the closings 9 to 15.
  ASSERT_EQ(events.size(), 17u) << w.body;
  const Json& first_added = events[4].data;
  const Json& second_added = events[6].data;
  // The message has index 0, so the engine's call numbers 0 and 1 become output indexes 1 and 2.
  // The two numberings must not be mixed up when a piece is matched to its item.
  EXPECT_EQ(first_added["output_index"], 1);
  EXPECT_EQ(second_added["output_index"], 2);
  const std::string a = first_added["item"]["id"];
  const std::string b = second_added["item"]["id"];
  EXPECT_THAT(a, StartsWith("fc_"));
  EXPECT_NE(a, b);
  EXPECT_EQ(first_added["item"], Json({{"id", a},
                                       {"type", "function_call"},
                                       {"status", "in_progress"},
                                       {"call_id", "call_a"},
                                       {"name", "get_weather"},
                                       {"arguments", ""}}));
  // The second call came without an id, so one is made when its item opens. It is remembered here
  // because the closing item and the final response must show the same one: the client answers the
  // call by it.
  const std::string b_call = second_added["item"]["call_id"];
  EXPECT_THAT(b_call, ::testing::MatchesRegex("call_[0-9a-f]{32}"));
  // Each delta names the item it grows.
  struct Delta {
    std::size_t at;
    int output_index;
    std::string item_id;
    std::string delta;
  };
  // The middle entry belongs to the second call and falls between two pieces of the first. Joined
  // per item, the pieces give {"city":"Paris"} and {}, neither mixed with the other.
  const std::vector<Delta> deltas = {{5, 1, a, "{\"city\":"}, {7, 2, b, "{}"}, {8, 1, a, "\"Paris\"}"}};
  for (const Delta& d : deltas) {
    EXPECT_EQ(events[d.at].data["output_index"], d.output_index) << d.at;
    EXPECT_EQ(events[d.at].data["item_id"], d.item_id) << d.at;
    EXPECT_EQ(events[d.at].data["delta"], d.delta) << d.at;
  }
  EXPECT_EQ(events[11].data["output_index"], 0);
  // The first call closes with its arguments whole, the piece that came after the second call
  // began included.
  EXPECT_EQ(events[12].data["arguments"], R"({"city":"Paris"})");
  EXPECT_EQ(events[12].data["name"], "get_weather");
  EXPECT_EQ(events[12].data["item_id"], a);
  const Json a_done = {{"id", a},
                       {"type", "function_call"},
                       {"status", "completed"},
                       {"call_id", "call_a"},
                       {"name", "get_weather"},
                       {"arguments", R"({"city":"Paris"})"}};
  const Json b_done = {{"id", b},           {"type", "function_call"}, {"status", "completed"},
                       {"call_id", b_call}, {"name", "get_time"},      {"arguments", "{}"}};
  // The calls close in the order they opened, each still under the index it was given at the
  // start.
  EXPECT_EQ(events[13].data["item"], a_done);
  EXPECT_EQ(events[13].data["output_index"], 1);
  EXPECT_EQ(events[15].data["item"], b_done);
  EXPECT_EQ(events[15].data["output_index"], 2);
  // The closing response is what the whole answer would be, the ids those streamed.
  const Json& output = events[16].data["response"]["output"];
  ASSERT_EQ(output.size(), 3u);
  EXPECT_EQ(output[0]["id"], events[1].data["item"]["id"]);
  EXPECT_EQ(output[0]["content"], Json::parse(R"([{"type":"output_text","text":"Checking","annotations":[],"logprobs":[]}])"));
  EXPECT_EQ(output[1], a_done);
  EXPECT_EQ(output[2], b_done);
}

// ---- The routes over fake-llama-server ----

// The chat bodies the fake engine was sent, in order.
std::vector<Json> EngineRequests(const fs::path& log) {
  // The log holds one JSON body per line. When the file does not exist the loop reads nothing and
  // the list is empty, so a test can use that to show that no request reached the engine. A line
  // that is not JSON throws and fails the test.
  std::vector<Json> out;
  std::ifstream in(log);
  for (std::string line; std::getline(in, line);) out.push_back(Json::parse(line));
  return out;
}

net::FullResponse Send(ServedAPI& served, const std::string& method, const std::string& path,
                       const std::string& body = "") {
  // Sends the body as raw text, which lets a test send broken JSON or none at all, with any
  // method. The content type goes out only with a body.
  net::Client client;
  net::ClientRequest req;
  req.method = method;
  req.url = served.URL(path);
  if (!body.empty()) {
    req.header.Set("Content-Type", "application/json");
    req.body = body;
  }
  // Bounds the wait, so an answer that does not come fails one test instead of stopping the run.
  auto [ctx, cancel] = base::WithTimeout(base::Context(), testkit::Deadline(testkit::Slow::kEngineAnswer));
  auto resp = client.Do(ctx, req);
  EXPECT_TRUE(resp) << (resp ? "" : resp.error().message());
  // A failed exchange gives an empty response; the caller's own check of the status or the body
  // then fails as well.
  return resp ? *resp : net::FullResponse{};
}

class ResponsesRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    // Set before the engine is built, because the path is handed to it as one of its settings.
    log_ = scratch_.path() / "requests.log";
    // The fake engine answers with this fixed text and thought unless it makes a tool call. The
    // tests below compare against both strings literally.
    llama_.Build(kFakeLlama, testutil::FakeModelFile(scratch_.path()),
                 {{"reply", "Hello from the fake engine"}, {"reasoning", "Let me think"}, {"request_log", log_.string()}});
    served_ = std::make_unique<ServedAPI>(llama_.mgr());
  }

  // Members are destroyed in reverse order, so the API goes first, then the engine, and the folder
  // they use last. Moving the folder further down would remove it while they still work in it.
  testutil::TempDir scratch_;
  fs::path log_;
  LlamaChat llama_;
  // Held by pointer so that a test can end the API early with reset(). Two tests need this, to see
  // what is left on disk once its background work has finished.
  std::unique_ptr<ServedAPI> served_;
};

// Follows one plain request in both directions: the JSON the client gets, and the chat body the
// engine received for it.
TEST_F(ResponsesRoutes, AWholeAnswer) {
  auto resp = served_->Post("/v1/responses", {{"model", "tiny"},
                                              {"input", "Say hi"},
                                              {"instructions", "Be brief"},
                                              {"max_output_tokens", 64},
                                              {"metadata", {{"k", "v"}}},
                                              {"store", true}});
  ASSERT_EQ(resp.status, 200) << resp.body;
  EXPECT_EQ(resp.header.Get("Content-Type"), "application/json; charset=utf-8");
  Json j = Json::parse(resp.body);
  // 128 random bits: a stored response is read back by its id alone.
  EXPECT_THAT(j["id"].get<std::string>(), ::testing::MatchesRegex("resp_[0-9a-f]{32}"));
  EXPECT_EQ(j["model"], "tiny");
  EXPECT_EQ(j["status"], "completed");
  EXPECT_EQ(j["instructions"], "Be brief");
  EXPECT_EQ(j["metadata"], Json({{"k", "v"}}));
  // The thinking as a reasoning item, the text part with the lists stock clients read.
  ASSERT_EQ(j["output"].size(), 2u);
  EXPECT_EQ(j["output"][0]["type"], "reasoning");
  EXPECT_EQ(j["output"][0]["content"], Json::parse(R"([{"type":"reasoning_text","text":"Let me think"}])"));
  EXPECT_EQ(j["output"][0]["summary"], Json::array());
  EXPECT_EQ(j["output"][1]["content"],
            Json::parse(R"([{"type":"output_text","text":"Hello from the fake engine","annotations":[],"logprobs":[]}])"));
  EXPECT_GT(j["usage"]["total_tokens"].get<int>(), 0);

  // What the engine was sent. The instructions lead as a system message, and the client's
  // "max_output_tokens" arrives as "max_tokens". The metadata comes back to the client but is not
  // passed to the engine, and "stream" is left out because the client did not ask for it.
  auto sent = EngineRequests(log_);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["messages"], Json::parse(R"([{"role":"system","content":"Be brief"},{"role":"user","content":"Say hi"}])"));
  EXPECT_EQ(sent[0]["max_tokens"], 64);
  EXPECT_FALSE(sent[0].contains("metadata"));
  EXPECT_FALSE(sent[0].contains("stream"));
  // POST "/v1/responses" keeps nothing in the response store.
  EXPECT_EQ(*served_->api().responses().responseStore()->Count(), 0u);
}

// The same answer as a stream, over the real route. The number of deltas depends on how the engine
// cuts its text, so the test fixes the order of the kinds and the joined text but not the count.
TEST_F(ResponsesRoutes, AStreamedAnswer) {
  auto resp = served_->Post("/v1/responses", {{"model", "tiny"}, {"input", "Say hi"}, {"stream", true}});
  ASSERT_EQ(resp.status, 200) << resp.body;
  EXPECT_EQ(resp.header.Get("Content-Type"), "text/event-stream");
  EXPECT_EQ(resp.header.Get("Cache-Control"), "no-cache");
  auto events = ParseEvents(resp.body);
  ASSERT_GE(events.size(), 8u);
  // Only neighbours that are equal collapse into one. The closing events of the two items have the
  // same names but do not stand side by side, so both sets remain in the list.
  std::vector<std::string> names = Names(events);
  // Collapse the deltas to see the order of kinds.
  names.erase(std::unique(names.begin(), names.end()), names.end());
  EXPECT_THAT(names,
              ElementsAre("response.created", "response.output_item.added", "response.content_part.added",
                          "response.reasoning_text.delta", "response.output_item.added", "response.content_part.added",
                          "response.output_text.delta", "response.reasoning_text.done", "response.content_part.done",
                          "response.output_item.done", "response.output_text.done", "response.content_part.done",
                          "response.output_item.done", "response.completed"));
  std::string text;
  std::string thought;
  // Joining the deltas must give the engine's whole text and thought, and the closing response
  // must repeat both. A lost or doubled piece shows up in one of these comparisons.
  for (const auto& e : events) {
    if (e.name == "response.output_text.delta") text += e.data["delta"].get<std::string>();
    if (e.name == "response.reasoning_text.delta") thought += e.data["delta"].get<std::string>();
  }
  EXPECT_EQ(text, "Hello from the fake engine");
  EXPECT_EQ(thought, "Let me think");
  const Json& completed = events.back().data["response"];
  EXPECT_EQ(completed["output"][0]["content"][0]["text"], thought);
  EXPECT_EQ(completed["output"][1]["content"][0]["text"], text);
  EXPECT_GT(completed["usage"]["output_tokens"].get<int>(), 0) << "the engine's usage reaches the closing event";
  // The engine itself must be asked to stream; a whole answer cut up afterwards would pass the
  // checks on the events above.
  EXPECT_EQ(EngineRequests(log_).at(0)["stream"], true);
}

// The flat tool reaches the engine, its call comes back as an item, and the
// client's call and answer items go back as the chat's tool messages.
TEST_F(ResponsesRoutes, AToolLoopInTheResponsesForms) {
  // The flat form that stock clients send. The check at the end wants the engine to have received
  // it nested, with "strict" still there.
  const Json tools = {{{"type", "function"},
                       {"name", "get_weather"},
                       {"description", "The weather in a city"},
                       {"parameters", {{"type", "object"}, {"properties", {{"city", {{"type", "string"}}}}}}},
                       {"strict", true}}};
  auto asked = served_->Post(
      "/v1/responses", {{"model", "tiny"}, {"input", "Weather in Paris?"}, {"tools", tools}, {"tool_choice", "auto"}});
  ASSERT_EQ(asked.status, 200) << asked.body;
  const Json output = Json::parse(asked.body)["output"];
  // The engine said nothing beside its call.
  ASSERT_EQ(output.size(), 1u) << output;
  const Json& call = output[0];
  EXPECT_EQ(call["type"], "function_call");
  EXPECT_EQ(call["name"], "get_weather");
  EXPECT_EQ(call["arguments"], "{}");
  EXPECT_EQ(call["status"], "completed");
  // The link between the two turns. The client must repeat this id in its answer, and the second
  // chat body must show it both on the assistant's call and on the tool message.
  const std::string call_id = call["call_id"];
  ASSERT_FALSE(call_id.empty());

  // Built as an agent would build it: the question, the items of the answer exactly as they came,
  // then the tool's result. An item the API gives out must therefore also be one it takes back.
  Json input = Json::array({{{"role", "user"}, {"content", "Weather in Paris?"}}});
  for (const Json& item : output) input.push_back(item);
  input.push_back({{"type", "function_call_output"}, {"call_id", call_id}, {"output", "sunny"}});
  // Streamed, so the loop is tried on both roads. The fake engine makes its call again here
  // instead of using the result, which gives the test a streamed call to look at.
  auto answered =
      served_->Post("/v1/responses", {{"model", "tiny"}, {"input", input}, {"tools", tools}, {"stream", true}});
  ASSERT_EQ(answered.status, 200) << answered.body;
  auto events = ParseEvents(answered.body);
  ASSERT_GE(events.size(), 4u);
  const Json& streamed_output = events.back().data["response"]["output"];
  ASSERT_EQ(streamed_output.size(), 1u) << streamed_output;
  const Json& streamed_call = streamed_output[0];
  EXPECT_EQ(streamed_call["type"], "function_call");
  EXPECT_EQ(streamed_call["name"], "get_weather");
  // Looks for the event that opened output 0. It must already have been a function call, under the
  // id that the closing response shows.
  bool announced = false;
  for (const auto& e : events) {
    if (e.name == "response.output_item.added" && e.data["output_index"] == 0) {
      announced = e.data["item"]["type"] == "function_call" && e.data["item"]["id"] == streamed_call["id"];
    }
  }
  EXPECT_TRUE(announced) << answered.body;

  auto sent = EngineRequests(log_);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0]["tools"], Json::parse(R"([{"type":"function","function":{"name":"get_weather",
      "description":"The weather in a city","parameters":{"type":"object","properties":{"city":{"type":"string"}}},
      "strict":true}}])"));
  EXPECT_EQ(sent[0]["tool_choice"], "auto");
  // Three messages from three input items. The call opens an assistant message with null content,
  // as the user's question stands before it, and the tool's answer follows under the same id.
  EXPECT_EQ(
      sent[1]["messages"],
      Json::array(
          {{{"role", "user"}, {"content", "Weather in Paris?"}},
           {{"role", "assistant"},
            {"content", nullptr},
            {"tool_calls",
             {{{"id", call_id}, {"type", "function"}, {"function", {{"name", "get_weather"}, {"arguments", "{}"}}}}}}},
           {{"role", "tool"}, {"tool_call_id", call_id}, {"content", "sunny"}}}));
}

// Requests that are refused before the engine is asked. The error code tells the stages apart:
// "invalid_request" when the body does not decode, "invalid_input" when it decodes but its input
// cannot become messages, "model_not_found" with status 404 when the model is not known.
TEST_F(ResponsesRoutes, RefusalsAndRelayedEngineErrors) {
  struct Case {
    const char* name;
    std::string body;
    int status;
    std::string message_prefix;
    std::string code;
  };
  const std::vector<Case> cases = {
      {"no body", "", 400, "Invalid request: ", "invalid_request"},
      {"no model", R"({"input":"hi"})", 400, "Invalid request: ", "invalid_request"},
      {"a bare conversation id", R"({"model":"tiny","conversation":"conv_1"})", 400,
       "Invalid request: ", "invalid_request"},
      {"a number as input", R"({"model":"tiny","input":5})", 400,
       "Invalid input: unsupported input type: ", "invalid_input"},
      {"an input nested 100,000 deep", R"({"model":"tiny","input":)" + testutil::NestedObjects(100000) + "}", 400,
       "Invalid request: ", "invalid_request"},
      {"an input item of a type the chat has no form for",
       R"({"model":"tiny","input":[{"role":"user","content":"hi"},{"type":"web_search_call","id":"ws_1"}]})", 400,
       "Invalid input: unsupported input item type: web_search_call", "invalid_input"},
      {"an input item with no role", R"({"model":"tiny","input":[{"content":"hi"}],"stream":true})", 400,
       "Invalid input: input item has neither a type nor a role", "invalid_input"},
      // Nothing is kept here to go on from: the earlier turn must not be lost in silence.
      {"a previous response to go on from", R"({"model":"tiny","input":"hi","previous_response_id":"resp_1"})", 400,
       "Invalid request: previous_response_id is not supported", "invalid_request"},
      {"a previous response, streamed", R"({"model":"tiny","input":"hi","previous_response_id":"r","stream":true})",
       400, "Invalid request: previous_response_id is not supported", "invalid_request"},
      {"a text format of no known type", R"({"model":"tiny","input":"hi","text":{"format":{"type":"yaml"}}})", 400,
       "Invalid request: text.format must be", "invalid_request"},
      {"a json_schema format without its schema",
       R"({"model":"tiny","input":"hi","text":{"format":{"type":"json_schema","name":"x"}}})", 400,
       "Invalid request: text.format of type json_schema needs", "invalid_request"},
      {"an unknown model, whole", R"({"model":"nope","input":"hi"})", 404, "Model not found: nope", "model_not_found"},
      {"an unknown model, streamed", R"({"model":"nope","input":"hi","stream":true})", 404, "Model not found: nope",
       "model_not_found"},
  };
  for (const Case& c : cases) {
    // The streamed cases must also come back with the error status and as JSON. A refusal has to
    // be decided before the event stream starts, because the status can no longer be changed after
    // that.
    auto resp = Send(*served_, "POST", "/v1/responses", c.body);
    EXPECT_EQ(resp.status, c.status) << c.name << ": " << resp.body;
    auto j = base::ParseJSON(resp.body);
    ASSERT_TRUE(j && j->is_object()) << c.name << ": " << resp.body;
    EXPECT_THAT((*j)["error"]["message"].get<std::string>(), StartsWith(c.message_prefix)) << c.name;
    EXPECT_EQ((*j)["error"]["code"], c.code) << c.name;
    EXPECT_THAT(resp.header.Get("Content-Type"), StartsWith("application/json")) << c.name;
  }
  // The log is still empty after the whole table, so no refused request reached the engine.
  EXPECT_TRUE(EngineRequests(log_).empty());
}

// The response store is filled by chat completions that ask for it, and read through the responses
// routes. The test covers what is kept, how it is listed page by page, and how it is deleted.
TEST_F(ResponsesRoutes, StoredChatCompletionsAreListedReadAndDeleted) {
  ResponseStore& store = *served_->api().responses().responseStore();
  Json chat = {{"model", "tiny"}, {"messages", {{{"role", "user"}, {"content", "hi"}}}}};
  // Neither an unstored nor a streamed answer is kept.
  ASSERT_EQ(served_->Post("/v1/chat/completions", chat).status, 200);
  Json streamed = chat;
  streamed["stream"] = true;
  streamed["store"] = true;
  ASSERT_EQ(served_->Post("/v1/chat/completions", streamed).status, 200);

  Json stored = chat;
  stored["store"] = true;
  stored["metadata"] = {{"user", "u1"}};
  auto first = served_->Post("/v1/chat/completions", stored);
  ASSERT_EQ(first.status, 200);
  const std::string id1 = Json::parse(first.body)["id"];
  // The save happens after the answer has gone out, so the test waits for it. Two completions were
  // sent before this one; a count of 1 means that neither of them had been kept.
  ASSERT_TRUE(testkit::Eventually([&] { return store.Count().value_or(0) == 1; }, 10s));

  auto got = Send(*served_, "GET", "/v1/responses/" + id1);
  ASSERT_EQ(got.status, 200) << got.body;
  EXPECT_EQ(got.header.Get("Content-Type"), "application/json; charset=utf-8");
  // The record is the completion as the chat gave it, with the request's metadata and the time of
  // storing added. The engine does send a thought, but the stored message must not have it.
  Json rec = Json::parse(got.body);
  EXPECT_EQ(rec["id"], id1);
  EXPECT_EQ(rec["object"], "chat.completion");
  EXPECT_EQ(rec["metadata"], Json({{"user", "u1"}}));
  EXPECT_EQ(rec["choices"][0]["message"]["content"], "Hello from the fake engine");
  EXPECT_FALSE(rec["choices"][0]["message"].contains("reasoning_content"));
  EXPECT_TRUE(base::ParseRFC3339(rec["stored_at"].get<std::string>()));

  // A body that carries its own metadata keeps it when the request has none.
  Json own = Json::parse(first.body);
  // Made from the first answer with changes that each serve a check: a creation time of 1 makes it
  // the oldest record, so it is listed last; the empty "object" must be filled in; and the
  // metadata in the body must survive.
  own["id"] = "own-meta";
  own["created"] = 1;
  own["object"] = "";
  own["metadata"] = {{"from", "body"}};
  // Without a value for the request's metadata, the body's own is used. The call stores before it
  // returns, so the record can be read on the next line without waiting.
  served_->api().responses().storeCompletionResponse(own.dump(), std::nullopt);
  EXPECT_EQ(store.Get("own-meta")->Metadata, (std::map<std::string, std::string>{{"from", "body"}}));
  EXPECT_EQ(store.Get("own-meta")->Object, "chat.completion");

  // The newest record comes first. With room for one, the page holds id1 alone and says that there
  // is more; its first and last ids are then the same.
  auto list = Json::parse(Send(*served_, "GET", "/v1/responses?limit=1").body);
  EXPECT_EQ(list["object"], "list");
  ASSERT_EQ(list["data"].size(), 1u);
  EXPECT_EQ(list["data"][0]["id"], id1);
  EXPECT_EQ(list["has_more"], true);
  EXPECT_EQ(list["first_id"], id1);
  EXPECT_EQ(list["last_id"], id1);
  // "after" names the last record already seen, and the page starts behind it. The encoded blanks
  // around the id must be trimmed, or it would match nothing.
  auto rest = Json::parse(Send(*served_, "GET", "/v1/responses?after=%20" + id1 + "%20").body);
  ASSERT_EQ(rest["data"].size(), 1u);
  EXPECT_EQ(rest["data"][0]["id"], "own-meta");
  // Behind the oldest record there is nothing. That is an empty page, not an error, and it has no
  // first id.
  auto none = Json::parse(Send(*served_, "GET", "/v1/responses?after=own-meta").body);
  EXPECT_EQ(none["data"], Json::array());
  EXPECT_EQ(none["has_more"], false);
  EXPECT_FALSE(none.contains("first_id"));

  auto del = Send(*served_, "DELETE", "/v1/responses/" + id1);
  ASSERT_EQ(del.status, 200);
  EXPECT_EQ(del.body, R"({"id":")" + id1 + R"(","object":"response.deleted","deleted":true})");
  // Deleting twice is an error the second time, with the id named in the message.
  auto again = Send(*served_, "DELETE", "/v1/responses/" + id1);
  EXPECT_EQ(again.status, 404);
  EXPECT_EQ(Json::parse(again.body)["error"]["message"], "Response not found: " + id1);
  EXPECT_EQ(Json::parse(again.body)["error"]["code"], "response_not_found");
  EXPECT_EQ(Send(*served_, "GET", "/v1/responses/" + id1).status, 404);
  // An id of blanks is refused with 400 as missing, which is told apart from the 404 for an id
  // that is not stored.
  auto blank = Send(*served_, "GET", "/v1/responses/%20");
  EXPECT_EQ(blank.status, 400);
  EXPECT_EQ(Json::parse(blank.body)["error"]["message"], "Response ID is required");
}

TEST_F(ResponsesRoutes, ListLimits) {
  ResponseStore& store = *served_->api().responses().responseStore();
  EXPECT_EQ(Json::parse(Send(*served_, "GET", "/v1/responses").body)["data"], Json::array());
  // 105 records, so that even the largest page leaves some over: 500 is cut down to 100, and
  // "has_more" is still true. The creation times rise with the number, which makes r104 the
  // newest.
  for (int i = 0; i < 105; ++i) {
    served_->api().responses().storeCompletionResponse(
        Json{{"id", "r" + std::to_string(i)}, {"created", i}, {"model", "m"}, {"choices", Json::array()}}.dump(),
        std::nullopt);
  }
  ASSERT_EQ(*store.Count(), 105u);
  struct Case {
    std::string query;
    std::size_t count;
  };
  // No limit, and one that is not a positive number ("abc", 0, -3), give the default page of 20. A
  // limit in range is taken as it is, as 7 shows.
  for (const Case& c : std::vector<Case>{{"", 20}, {"?limit=500", 100}, {"?limit=abc", 20}, {"?limit=0", 20},
                                         {"?limit=-3", 20}, {"?limit=7", 7}}) {
    auto j = Json::parse(Send(*served_, "GET", "/v1/responses" + c.query).body);
    EXPECT_EQ(j["data"].size(), c.count) << c.query;
    EXPECT_EQ(j["data"][0]["id"], "r104") << c.query;
    EXPECT_EQ(j["has_more"], true) << c.query;
  }
}

// One dialogue over three turns and a restart. It checks what each turn sends to the engine, what
// is saved from it, and that a new API object reads the same items back.
TEST_F(ResponsesRoutes, AConversationGrowsOverTurnsAndOutlivesTheAPIObject) {
  auto created = Send(*served_, "POST", "/v1/conversations", R"({"metadata":{"topic":"greetings"}})");
  ASSERT_EQ(created.status, 200) << created.body;
  EXPECT_EQ(created.header.Get("Content-Type"), "application/json; charset=utf-8");
  Json conv = Json::parse(created.body);
  const std::string id = conv["id"];
  EXPECT_THAT(id, StartsWith("conv_"));
  EXPECT_EQ(conv["items"], Json::array());
  EXPECT_EQ(conv["metadata"], Json({{"topic", "greetings"}}));

  ConversationStore& store = *served_->api().responses().conversationStore();
  // Reads the stored conversation anew on each call, so it can be polled. A conversation that is
  // not there counts as having no items.
  auto items = [&] { return store.Get(id).value_or(Conversation{}).Items.size(); };
  auto turn1 = served_->Post("/v1/responses", {{"model", "tiny"}, {"input", "First"}, {"conversation", {{"id", id}}}});
  ASSERT_EQ(turn1.status, 200) << turn1.body;
  // The first turn adds two items, the user's text and the answer. They are saved in the
  // background, and the next turn must wait for them or its history would be incomplete.
  ASSERT_TRUE(testkit::Eventually([&] { return items() == 2; }, 10s));
  // A streamed turn reads the history but adds nothing.
  auto streamed = served_->Post("/v1/responses", {{"model", "tiny"}, {"input", "Aside"}, {"stream", true},
                                                  {"conversation", {{"id", id}}}});
  ASSERT_EQ(streamed.status, 200);
  // The second turn sends the first as history; its list input saves only the text user message.
  auto turn2 = served_->Post(
      "/v1/responses",
      {{"model", "tiny"},
       {"instructions", "Be kind"},
       {"input", {{{"role", "user"}, {"content", "Second"}},
                  {{"role", "user"}, {"content", {{{"type", "input_text"}, {"text", "parts"}}}}},
                  {{"role", "assistant"}, {"content", "said before"}}}},
       {"conversation", {{"id", id}}}});
  ASSERT_EQ(turn2.status, 200) << turn2.body;
  // Two items more, though the input had three messages: "Second" and the answer. The message made
  // of parts and the assistant's own line go to the engine but are not saved. The total would also
  // be higher had the streamed turn saved anything.
  ASSERT_TRUE(testkit::Eventually([&] { return items() == 4; }, 10s));

  auto sent = EngineRequests(log_);
  ASSERT_EQ(sent.size(), 3u);
  const Json first = {{"role", "user"}, {"content", "First"}};
  const Json answer = {{"role", "assistant"}, {"content", "Hello from the fake engine"}};
  // The streamed turn, second in the log, was sent the first turn as history ahead of its own
  // text.
  EXPECT_EQ(sent[1]["messages"], Json::array({first, answer, {{"role", "user"}, {"content", "Aside"}}}));
  // The instructions belong to the turn, not to the conversation, and lead the list even when
  // there is history. Then come the two saved messages and the three of this input.
  Json want2 = Json::array({{{"role", "system"}, {"content", "Be kind"}}, first, answer});
  for (const Json& m : Json::array({{{"role", "user"}, {"content", "Second"}},
                                    {{"role", "user"}, {"content", {{{"type", "text"}, {"text", "parts"}}}}},
                                    {{"role", "assistant"}, {"content", "said before"}}})) {
    want2.push_back(m);
  }
  EXPECT_EQ(sent[2]["messages"], want2);

  // A new API object over the same folder (a restart) finds the whole dialogue.
  // The thinking is the first item of an answer and is not kept: the chat has no place for it.
  const std::string answer1_id = Json::parse(turn1.body)["output"][1]["id"];
  const std::string answer2_id = Json::parse(turn2.body)["output"][1]["id"];
  // The old object must be gone before the new one opens the folder, so that what it still had to
  // save is on disk and two objects do not work on the same files.
  served_.reset();
  ServedAPI restarted(llama_.mgr());
  auto got = Send(restarted, "GET", "/v1/conversations/" + id);
  ASSERT_EQ(got.status, 200) << got.body;
  Json after = Json::parse(got.body);
  ASSERT_EQ(after["items"].size(), 4u);
  const Json& it = after["items"];
  EXPECT_THAT(it[0]["id"].get<std::string>(), StartsWith("item_"));
  EXPECT_EQ(it[0]["type"], "message");
  EXPECT_EQ(it[0]["role"], "user");
  EXPECT_EQ(it[0]["content"], Json::parse(R"([{"type":"input_text","text":"First"}])"));
  EXPECT_GT(it[0]["created_at"].get<std::int64_t>(), 0);
  // A saved answer keeps the id the client got for it in the response, so the two can be matched
  // later. The user's text had no id of its own and was given one with the "item_" prefix.
  EXPECT_EQ(it[1]["id"], answer1_id);
  EXPECT_EQ(it[1]["role"], "assistant");
  EXPECT_EQ(it[1]["content"],
            Json::parse(R"([{"type":"output_text","text":"Hello from the fake engine","annotations":[],"logprobs":[]}])"));
  // The status belongs to the answer's item in the response; the saved copy leaves it out.
  EXPECT_FALSE(it[1].contains("status"));
  EXPECT_EQ(it[2]["content"], Json::parse(R"([{"type":"input_text","text":"Second"}])"));
  EXPECT_EQ(it[3]["id"], answer2_id);
  EXPECT_EQ(after["metadata"], Json({{"topic", "greetings"}}));

  auto del = Send(restarted, "DELETE", "/v1/conversations/" + id);
  ASSERT_EQ(del.status, 200);
  EXPECT_EQ(del.body, R"({"deleted":true,"id":")" + id + R"(","object":"conversation.deleted"})");
  auto again = Send(restarted, "DELETE", "/v1/conversations/" + id);
  EXPECT_EQ(again.status, 404);
  EXPECT_EQ(Json::parse(again.body)["error"]["message"], "Conversation not found: " + id);
  EXPECT_EQ(Json::parse(again.body)["error"]["code"], "conversation_not_found");
}

// A tool loop kept in a conversation: the model's call and the client's
// answer to it are items, and the next turn's model sees both.
TEST_F(ResponsesRoutes, AConversationKeepsToolCallsAndTheirAnswers) {
  const Json tools = {{{"type", "function"}, {"name", "get_weather"}, {"parameters", {{"type", "object"}}}}};
  const std::string id = Json::parse(Send(*served_, "POST", "/v1/conversations", "{}").body)["id"];
  ConversationStore& store = *served_->api().responses().conversationStore();
  // Gives back a copy of the items, so a later save cannot change the list while a test looks at
  // it.
  auto items = [&] { return store.Get(id).value_or(Conversation{}).Items; };
  auto asked = served_->Post("/v1/responses", {{"model", "tiny"},
                                               {"input", "Weather in Oslo?"},
                                               {"tools", tools},
                                               {"conversation", {{"id", id}}}});
  ASSERT_EQ(asked.status, 200) << asked.body;
  // The call is the first item because the engine sent neither a thought nor text beside it.
  const Json call = Json::parse(asked.body)["output"][0];
  ASSERT_EQ(call["type"], "function_call") << asked.body;
  // The question and the call. Without this wait, the next turn could send the tool's answer
  // before the call it answers is in the history.
  ASSERT_TRUE(testkit::Eventually([&] { return items().size() == 2; }, 10s));

  // The client answers the call alone, as a stock agent does in a conversation.
  auto answered = served_->Post(
      "/v1/responses",
      {{"model", "tiny"},
       {"input", {{{"type", "function_call_output"}, {"call_id", call["call_id"]}, {"output", "cold"}}}},
       {"tools", tools},
       {"tool_choice", "none"},
       {"conversation", {{"id", id}}}});
  ASSERT_EQ(answered.status, 200) << answered.body;
  // The tool's answer and the model's text are added to the first two. With "tool_choice" set to
  // "none", the engine answers in words and makes no second call.
  ASSERT_TRUE(testkit::Eventually([&] { return items().size() == 4; }, 10s));

  const Json tool_call = {{"id", call["call_id"]},
                          {"type", "function"},
                          {"function", {{"name", "get_weather"}, {"arguments", call["arguments"]}}}};
  auto sent = EngineRequests(log_);
  ASSERT_EQ(sent.size(), 2u);
  // The input of this turn held the tool's answer alone. The question and the call come from the
  // stored conversation, and the three together form a chat the engine can follow.
  EXPECT_EQ(sent[1]["messages"], Json::array({{{"role", "user"}, {"content", "Weather in Oslo?"}},
                                              {{"role", "assistant"}, {"content", nullptr}, {"tool_calls", {tool_call}}},
                                              {{"role", "tool"}, {"tool_call_id", call["call_id"]}, {"content", "cold"}}}));
  const Json kept = ConversationJSON(store.Get(id).value());
  const Json& it = kept["items"];
  std::vector<std::string> types;
  for (const Json& item : it) types.push_back(item["type"]);
  // The four items in the order they happened. The call must stay ahead of its answer, because the
  // history is replayed in this order.
  EXPECT_EQ(types, (std::vector<std::string>{"message", "function_call", "function_call_output", "message"}));
  EXPECT_EQ(it[1]["id"], call["id"]);
  EXPECT_EQ(it[1]["call_id"], call["call_id"]);
  EXPECT_EQ(it[1]["name"], "get_weather");
  EXPECT_EQ(it[1]["arguments"], call["arguments"]);
  EXPECT_EQ(it[2]["call_id"], call["call_id"]);
  EXPECT_EQ(it[2]["output"], "cold");
}

TEST_F(ResponsesRoutes, ATurnOnAMissingConversationIsAnsweredAndRecreatesNothing) {
  auto resp = served_->Post("/v1/responses", {{"model", "tiny"}, {"input", "hi"}, {"conversation", {{"id", "conv_1"}}}});
  ASSERT_EQ(resp.status, 200) << resp.body;
  EXPECT_EQ(Json::parse(resp.body)["output"][1]["content"][0]["text"], "Hello from the fake engine");
  // Taken before the API is ended, since the store that knows the path goes away with it.
  const fs::path file = served_->api().responses().conversationStore()->getFilename("conv_1");
  served_.reset();  // joins the background save
  // Checked after the save has been joined. Looking earlier could pass just because the save had
  // not run yet.
  EXPECT_FALSE(fs::exists(file));
}

// Refusals of the conversation routes. An id made of blanks gives 400 with "invalid_id", and an
// unknown one gives 404, so a client can tell a malformed call from a conversation that is gone.
TEST_F(ResponsesRoutes, ConversationRouteRefusals) {
  struct Case {
    const char* name;
    std::string method;
    std::string path;
    std::string body;
    int status;
    std::string message_prefix;
    std::string code;
  };
  const std::vector<Case> cases = {
      {"create without a body", "POST", "/v1/conversations", "", 400, "Invalid request: ", "invalid_request"},
      {"create with metadata of numbers", "POST", "/v1/conversations", R"({"metadata":{"n":1}})", 400,
       "Invalid request: ", "invalid_request"},
      {"get with a blank id", "GET", "/v1/conversations/%20%20", "", 400, "Conversation ID is required", "invalid_id"},
      {"delete with a blank id", "DELETE", "/v1/conversations/%20", "", 400, "Conversation ID is required",
       "invalid_id"},
      {"get of an unknown id", "GET", "/v1/conversations/conv_404", "", 404, "Conversation not found: conv_404",
       "conversation_not_found"},
  };
  for (const Case& c : cases) {
    auto resp = Send(*served_, c.method, c.path, c.body);
    EXPECT_EQ(resp.status, c.status) << c.name << ": " << resp.body;
    auto j = base::ParseJSON(resp.body);
    ASSERT_TRUE(j && j->is_object()) << c.name << ": " << resp.body;
    EXPECT_THAT((*j)["error"]["message"].get<std::string>(), StartsWith(c.message_prefix)) << c.name;
    EXPECT_EQ((*j)["error"]["type"], "invalid_request_error") << c.name;
    EXPECT_EQ((*j)["error"]["code"], c.code) << c.name;
  }
  // The counterpart to the refused empty body: an empty object is a valid request. Its
  // conversation has an empty list of items, and no "metadata" member since none was given.
  auto plain = Json::parse(Send(*served_, "POST", "/v1/conversations", "{}").body);
  EXPECT_EQ(plain["items"], Json::array());
  EXPECT_FALSE(plain.contains("metadata"));
}

}  // namespace
}  // namespace brindell::api::openai
