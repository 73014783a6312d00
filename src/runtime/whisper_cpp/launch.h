// What a whisper-server launch is made of: the language it is started with,
// its command line from the start options and the runtime's settings, and
// the watcher that sees the server say it listens. Start options and
// settings are JSON tables whose numbers may be integers or floating values;
// a value of another type than a key expects counts as absent.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/text/json.h"

namespace brindell::runtime::whisper_cpp {

// The server's language: the start option "language", else the setting
// "language" (each only when neither empty nor "auto"), else the option's
// own "auto" or empty; lower-cased, and cut before a "-" that follows the
// first character ("zh-CN" gives "zh"). Empty: no "-l".
std::string whisperStartLanguage(const base::Json& options, const base::Json& settings);

// The arguments after the program name: the model file, loopback host and
// port, "-l" when language is not empty, "-t" (4 unless "threads" is above
// 0; fewer when the processors the program may use are fewer: processor_limit
// where a cpuset or taskset holds it to fewer than the machine's, else the
// machine's own; the engine's threads wait on each other by spinning), "-tr", "-dev" (an
// explicit option of any value, else a setting above 0) and "--no-gpu"
// (option or setting).
std::vector<std::string> whisperServerArgs(const std::string& model_file, int port, const std::string& language,
                                           const base::Json& options, const base::Json& settings,
                                           int processor_limit = 0);

// Watches both output streams of a server for the phrase that says it
// listens, also when the phrase is split across writes or streams, and
// calls ready on the first sighting only.
class whisperReadyWriter {
 public:
  explicit whisperReadyWriter(std::function<void()> ready) : ready_(std::move(ready)) {}

  void Write(std::string_view chunk);

  // The lower-cased end of the output kept between writes.
  static constexpr std::size_t kTailBytes = 1024;

 private:
  std::function<void()> ready_;
  std::mutex mu_;  // guards tail_ and fired_
  std::string tail_;
  bool fired_ = false;
};

}  // namespace brindell::runtime::whisper_cpp
