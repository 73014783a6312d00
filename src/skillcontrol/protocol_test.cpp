/*
 * Pins the checks, the exact wire text and the strict decoding of the skill envelope, and the
 * framer that finds where a JSON value ends in a stream. Validation cases start from one valid
 * request and change a field or two, so each expected message belongs to that change. Encoded
 * documents are compared as whole strings, so key order, omitted keys, escapes and the final line
 * feed all count.
 */
#include "skillcontrol/protocol.h"

#include "skillcontrol/stream.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace brindell::skillcontrol {
namespace {

Request Valid() { return Request{.Version = 1, .RequestID = "r-1", .Operation = "env.check"}; }

TEST(Validate, ChecksInOrderAndStopsAtTheFirstFailure) {
  struct Case {
    const char* name;
    Request req;
    const char* want;  // "" for no error
  };
  auto with = [](auto change) {
    Request r = Valid();
    change(r);
    return r;
  };
  // Cases with two faults fix the order of the checks. 3600 and 3601 sit on either side of the
  // limit; as unsigned numbers -1 becomes 2^64-1 and INT64_MIN becomes 2^63, so both land far
  // above it.
  const Case cases[] = {
      {"valid", Valid(), ""},
      {"version 2", with([](Request& r) { r.Version = 2; }), "unsupported protocol version 2"},
      {"version 0 and no id reports the version",
       with([](Request& r) {
         r.Version = 0;
         r.RequestID.clear();
       }),
       "unsupported protocol version 0"},
      {"no id", with([](Request& r) { r.RequestID.clear(); }), "request_id is required"},
      {"no id and no operation reports the id",
       with([](Request& r) {
         r.RequestID.clear();
         r.Operation.clear();
       }),
       "request_id is required"},
      {"no operation", with([](Request& r) { r.Operation.clear(); }), "operation is required"},
      {"blank id passes", with([](Request& r) { r.RequestID = "   "; }), ""},
      {"blank operation passes", with([](Request& r) { r.Operation = " "; }), ""},
      {"3600", with([](Request& r) { r.TimeoutSeconds = 3600; }), ""},
      {"3601", with([](Request& r) { r.TimeoutSeconds = 3601; }), "timeout_seconds must be between 0 and 3600"},
      {"-1", with([](Request& r) { r.TimeoutSeconds = -1; }), "timeout_seconds must be between 0 and 3600"},
      {"most negative", with([](Request& r) { r.TimeoutSeconds = INT64_MIN; }),
       "timeout_seconds must be between 0 and 3600"},
  };
  for (const auto& c : cases) {
    auto st = Validate(c.req);
    if (std::string(c.want).empty()) {
      EXPECT_TRUE(st) << c.name << ": " << st.error().message();
    } else {
      // Fatal, because error() may not be read from a result that succeeded.
      ASSERT_FALSE(st) << c.name;
      EXPECT_EQ(st.error().message(), c.want) << c.name;
    }
  }
}

TEST(Envelope, WritesFieldsInOrderWithTheirOmissions) {
  Request bare = Valid();
  EXPECT_EQ(EncodeDocument(bare), "{\"version\":1,\"request_id\":\"r-1\",\"operation\":\"env.check\"}\n");
  Request full = Valid();
  full.TimeoutSeconds = 900;
  full.Input = base::OrderedJson::parse(R"({"prompt":"<a&b>","n":2})");
  EXPECT_EQ(EncodeDocument(full),
            "{\"version\":1,\"request_id\":\"r-1\",\"operation\":\"env.check\",\"timeout_seconds\":900,"
            "\"input\":{\"prompt\":\"\\u003ca\\u0026b\\u003e\",\"n\":2}}\n");

  // An empty id drops its key, but an empty message is still written.
  EXPECT_EQ(EncodeDocument(NewErrorResponse("", "unavailable")),
            "{\"version\":1,\"ok\":false,\"error\":{\"code\":\"unavailable\",\"message\":\"\"}}\n");
  EXPECT_EQ(EncodeDocument(NewErrorResponse("r-9", kCodeInvalidRequest, base::Error("bad"))),
            "{\"version\":1,\"request_id\":\"r-9\",\"ok\":false,\"error\":{\"code\":\"invalid_request\","
            "\"message\":\"bad\"}}\n");
  // Here b comes before a, so an encoder that sorted keys would fail the comparison.
  Response ok{.Version = 1, .RequestID = "r", .OK = true, .Result = base::OrderedJson::parse(R"({"b":1,"a":2})")};
  EXPECT_EQ(EncodeDocument(ok), "{\"version\":1,\"request_id\":\"r\",\"ok\":true,\"result\":{\"b\":1,\"a\":2}}\n");

  auto back = DecodeResponse(EncodeDocument(NewErrorResponse("r-9", "not_found", base::Error("gone"))));
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back->RequestID, "r-9");
  EXPECT_FALSE(back->OK);
  EXPECT_EQ(back->Error, (Error{"not_found", "gone"}));
  EXPECT_FALSE(back->Result);
}

TEST(Envelope, DecodingIsStrictByTypeAndIgnoresUnknownKeys) {
  auto req = DecodeRequest(R"({"version":1,"request_id":"x","operation":"o","extra":[1],"input":{"k":"v"}})");
  ASSERT_TRUE(req) << req.error().message();
  EXPECT_EQ(req->Input, base::OrderedJson::parse(R"({"k":"v"})"));
  // An explicit null time-out keeps the default 0, and without an input key Input stays
  // disengaged.
  auto no_input = DecodeRequest(R"({"version":1,"request_id":"x","operation":"o","timeout_seconds":null})");
  ASSERT_TRUE(no_input);
  EXPECT_FALSE(no_input->Input);
  EXPECT_EQ(no_input->TimeoutSeconds, 0);
  auto whole_float = DecodeRequest(R"({"version":1.0,"request_id":"x","operation":"o","timeout_seconds":5e1})");
  ASSERT_TRUE(whole_float) << whole_float.error().message();
  EXPECT_EQ(whole_float->Version, 1);
  EXPECT_EQ(whole_float->TimeoutSeconds, 50);

  // Three kinds of failure: a field of the wrong type, valid JSON that is not an object, and text
  // that is no JSON at all. 1.5 fails because it has a fraction, where 1.0 above passes.
  for (const char* bad : {R"({"version":"1"})", R"({"version":1.5})", R"({"request_id":7})", R"({"timeout_seconds":true})",
                          R"([1])", R"("text")", "not json"}) {
    EXPECT_FALSE(DecodeRequest(bad)) << bad;
  }
  EXPECT_FALSE(DecodeResponse(R"({"ok":"yes"})"));
  EXPECT_FALSE(DecodeResponse(R"({"ok":false,"error":"boom"})"));
}

TEST(JSONValueFramer, FindsTheEndOfTheFirstValueAcrossPieces) {
  struct Case {
    std::vector<std::string> pieces;
    // Counted within the last piece fed, not from the start of the stream: in the second case the
    // closing brace is the third byte of its piece, so 3.
    std::optional<std::size_t> end_in_last;  // nullopt: needs the end of the stream
    // What End reports: true for a value already closed or a number that the end of the stream
    // completes, false for blanks or an unclosed value.
    bool whole_at_end;
  };
  // In the fourth case the two backslashes are one escaped backslash, so the next quote closes the
  // string at 5. For 12, then 34 and a space, the number ends at 2, before the space.
  const Case cases[] = {
      {{"  {\"a\":\"}\\\"", "]\""}, std::nullopt, false},  // brackets and quotes inside strings
      {{"  {\"a\":\"}\\\"", "]\"}tail"}, 3, true},
      {{"[[1,2],", "[3]]xyz"}, 4, true},
      {{"\"a\\\\\"rest"}, 5, true},
      {{"12", "34 "}, 2, true},
      {{"12", "34"}, std::nullopt, true},  // a number ends with the stream
      {{"   "}, std::nullopt, false},
      {{"{\"a\":1"}, std::nullopt, false},
  };
  for (const auto& c : cases) {
    // New for each case, as the framer carries its state from one piece to the next.
    JSONValueFramer f;
    std::optional<std::size_t> end;
    for (const auto& p : c.pieces) {
      end = f.Feed(p);
      if (end) break;
    }
    EXPECT_EQ(end, c.end_in_last) << c.pieces.front();
    EXPECT_EQ(f.End(), c.whole_at_end) << c.pieces.front();
  }
}

}  // namespace
}  // namespace brindell::skillcontrol
