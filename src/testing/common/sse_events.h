// Named server-sent events as tests read them back from a whole stream
// ("event: <name>\ndata: <json>\n\n" each), with the framing checked.
//
//   auto events = brindell::testkit::ParseNamedEvents(body);
//   ASSERT_TRUE(events) << events.error().message();
//   EXPECT_EQ(brindell::testkit::EventNames(*events), (std::vector<std::string>{"message_start", ...}));
#pragma once

#include "base/error/error.h"

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>
#include <vector>

namespace brindell::testkit {

struct NamedEvent {
  std::string name;
  nlohmann::json data;
  std::string raw;  // the data line as written
};

// Every event of body in order; an unterminated event, a frame that is not
// one event line and one data line, or data that is not JSON fails.
base::Result<std::vector<NamedEvent>> ParseNamedEvents(std::string_view body);

std::vector<std::string> EventNames(const std::vector<NamedEvent>& events);

}  // namespace brindell::testkit
