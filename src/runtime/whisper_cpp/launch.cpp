/*
 * Turns loosely typed JSON options into what a whisper-server start needs, and spots in the
 * server's output the moment it listens. Small readers map a missing key, a wrong type or a table
 * that is not an object to an empty value, so the functions built on them simply fall through to
 * the next source. The start language is worked out first and then handed to the argument builder,
 * which passes it on as given. The output watcher stands apart: it keeps state between writes and
 * may be called from several threads.
 */
#include "runtime/whisper_cpp/launch.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>

#include "base/text/text.h"
#include "runtime/server/option_bounds.h"

namespace brindell::runtime::whisper_cpp {

namespace {

// The result points into table, so it must not outlive the table or a change to it.
const base::Json* Value(const base::Json& table, std::string_view key) {
  if (!table.is_object()) return nullptr;
  auto it = table.find(key);
  return it == table.end() ? nullptr : &*it;
}

std::string Text(const base::Json& table, std::string_view key) {
  const base::Json* v = Value(table, key);
  return v && v->is_string() ? v->get<std::string>() : "";
}

bool True(const base::Json& table, std::string_view key) {
  const base::Json* v = Value(table, key);
  return v && v->is_boolean() && v->get<bool>();
}

// An integer, or a floating value truncated toward zero; nullopt for any
// other type and for floating values no 64-bit integer holds.
std::optional<std::int64_t> Whole(const base::Json& table, std::string_view key) {
  const base::Json* v = Value(table, key);
  if (!v) return std::nullopt;
  if (v->is_number_integer()) {
    if (v->is_number_unsigned() && v->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return v->get<std::int64_t>();
  }
  if (v->is_number_float()) {
    double t = std::trunc(v->get<double>());
    // Written as a negated range so that NaN fails it too. The upper bound is exclusive because
    // 2^63 itself does not fit, and casting an out-of-range double is undefined behaviour.
    if (!(t >= -9223372036854775808.0 && t < 9223372036854775808.0)) return std::nullopt;
    return static_cast<std::int64_t>(t);
  }
  return std::nullopt;
}

bool Chosen(const std::string& language) { return !language.empty() && language != "auto"; }

}  // namespace

std::string whisperStartLanguage(const base::Json& options, const base::Json& settings) {
  std::string language = Text(options, "language");
  if (!Chosen(language)) {
    std::string setting = Text(settings, "language");
    if (Chosen(setting)) language = setting;
  }
  language = base::ToLower(language);
  // A dash at index 0 is left alone, since cutting there would leave an empty language: "-x-y"
  // stays whole.
  std::size_t dash = language.find('-');
  if (dash != std::string::npos && dash > 0) language.resize(dash);
  return language;
}

std::vector<std::string> whisperServerArgs(const std::string& model_file, int port, const std::string& language,
                                           const base::Json& options, const base::Json& settings,
                                           int processor_limit) {
  std::vector<std::string> args = {"-m", model_file, "--host", "127.0.0.1", "--port", std::to_string(port)};
  if (!language.empty()) {
    args.push_back("-l");
    args.push_back(language);
  }
  std::optional<std::int64_t> threads = Whole(options, "threads");
  args.push_back("-t");
  const base::Json* raw_threads = Value(options, "threads");
  bool above_zero = raw_threads && raw_threads->is_number() && raw_threads->get<double>() > 0;
  // Never more threads than processors: they wait on each other by spinning.
  const int fallback = std::min(UsableProcessors(processor_limit), 4);
  // A count above zero that no 64-bit integer holds, such as 1e30, also gets the fallback.
  args.push_back(std::to_string(above_zero && threads ? *threads : fallback));
  if (True(options, "translate")) args.push_back("-tr");
  if (std::optional<std::int64_t> device = Whole(options, "device")) {
    args.push_back("-dev");
    args.push_back(std::to_string(*device));
  } else if (std::optional<std::int64_t> setting = Whole(settings, "device"); setting && *setting > 0) {
    args.push_back("-dev");
    args.push_back(std::to_string(*setting));
  }
  if (True(options, "no_gpu") || True(settings, "no_gpu")) args.push_back("--no-gpu");
  return args;
}

void whisperReadyWriter::Write(std::string_view chunk) {
  bool fire = false;
  {
    std::lock_guard lock(mu_);
    // Searching the kept tail together with the new chunk finds a phrase cut in two: "server lis"
    // and then "tening" become one text.
    std::string text = base::ToLowerASCII(tail_ + std::string(chunk));
    if (!fired_ && (text.find("server listening") != std::string::npos ||
                    text.find("listening on") != std::string::npos || text.find("running on") != std::string::npos)) {
      fired_ = true;
      fire = true;
    }
    tail_ = text.size() > kTailBytes ? text.substr(text.size() - kTailBytes) : std::move(text);
  }
  // Outside the lock: ready may wake a waiter that writes more output.
  if (fire && ready_) ready_();
}

}  // namespace brindell::runtime::whisper_cpp
