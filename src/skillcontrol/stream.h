// Socket reading and writing for the skill socket's byte stream: one JSON
// value read up to a byte limit, and whole writes, each waiting with poll
// so that a wake-up descriptor or a deadline can end it.
#pragma once

#include "base/error/error.h"

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace brindell::skillcontrol {

struct StreamWait {
  int wake_fd = -1;  // readable: stop waiting
  std::optional<std::chrono::steady_clock::time_point> deadline;
  std::function<base::Error()> interrupted;  // the error once woken or past the deadline
};

// Finds where the first JSON value of a stream ends without parsing it:
// containers at their closing bracket, strings at their closing quote, other
// values at the next delimiter or the end of the stream. Linear in the bytes
// fed; a malformed value ends somewhere and is left for the parser to name.
class JSONValueFramer {
 public:
  // Feeds bytes; returns how many of them belong to the value once it is
  // complete, nullopt while it needs more.
  std::optional<std::size_t> Feed(std::string_view bytes);
  // The stream ended: true iff what was fed is a complete value (a number
  // or literal ends here).
  bool End() const;
  // True once a byte other than a blank has been fed.
  bool Started() const { return state_ != State::kBefore; }

 private:
  enum class State { kBefore, kContainer, kString, kScalar, kDone };
  State state_ = State::kBefore;
  int depth_ = 0;
  bool in_string_ = false;
  bool escaped_ = false;
};

// Reads from the non-blocking socket fd until its first JSON value is
// complete and returns that value's text. Whatever follows it is not
// consumed beyond the last read. Ends with "EOF" when the stream ends before
// anything, "unexpected EOF" when it ends (or limit bytes are read) inside
// the value, or the wait's error.
base::Result<std::string> ReadOneJSONValue(int fd, std::size_t limit, const StreamWait& wait);

// Writes all of data to the non-blocking socket fd.
base::Status WriteAllToStream(int fd, std::string_view data, const StreamWait& wait);

}  // namespace brindell::skillcontrol
