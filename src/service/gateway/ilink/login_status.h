// What each status word of an iLink QR login means to the gateway: the
// session status, the label and message the panel shows, and the credential
// status of a connector's binding session. The QR login adapter and the
// WeChat connector both read a poll's answer through this one table.
#pragma once

#include "service/gateway/state/records.h"

#include <string_view>

namespace brindell::service::gateway::ilink {

struct LoginStatus {
  std::string_view word;        // iLink's word; "" in the row of every unknown word
  std::string_view status;      // "pending", "scanned", "expired", "bound" or "failed"
  CodedText label;
  CodedText message;
  std::string_view credential;  // "pending", "expired", "ready" or "error"
  // True for "scaned_but_redirect": the answer's redirect host moves the next poll.
  bool redirect = false;
  // True for "confirmed": the answer carries the bot's id, token and base URL.
  bool confirmed = false;
};

// The row of word, compared exactly; the "failed" row for any unknown word.
const LoginStatus& LoginStatusFor(std::string_view word);

}  // namespace brindell::service::gateway::ilink
