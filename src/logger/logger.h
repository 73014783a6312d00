// The process logger: leveled records with key/value attributes, and the
// printf-style helpers Debugf..Fatalf that every subsystem logs through.
// Messages use fmt syntax: Infof("model {} started on port {}", id, port).
// This core needs nothing but base; the set-ups that point it at files from the
// configuration live above the configuration, in logger/setup/setup.h.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace brindell::logger {

enum class Level : int { kDebug = -4, kInfo = 0, kWarn = 4, kError = 8 };

// "DEBUG", "INFO", "WARN", "ERROR".
std::string_view LevelName(Level level);

// One attribute value; texts, integers, floats and flags cover every record.
using AttrValue = std::variant<std::string, std::int64_t, std::uint64_t, double, bool>;

struct Attr {
  std::string key;
  AttrValue value;

  Attr(std::string k, std::string v) : key(std::move(k)), value(std::move(v)) {}
  Attr(std::string k, std::string_view v) : key(std::move(k)), value(std::string(v)) {}
  Attr(std::string k, const char* v) : key(std::move(k)), value(std::string(v)) {}
  Attr(std::string k, bool v) : key(std::move(k)), value(v) {}
  Attr(std::string k, double v) : key(std::move(k)), value(v) {}
  Attr(std::string k, float v) : key(std::move(k)), value(static_cast<double>(v)) {}
  template <typename T, typename = std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>>>
  Attr(std::string k, T v) : key(std::move(k)) {
    if constexpr (std::is_signed_v<T>) {
      value = static_cast<std::int64_t>(v);
    } else {
      value = static_cast<std::uint64_t>(v);
    }
  }
};

struct Record {
  std::int64_t unix_nano = 0;
  Level level = Level::kInfo;
  std::string message;
  std::vector<Attr> attrs;
  // Where the record was logged; an empty file means unknown.
  std::string_view source_file;
  std::uint32_t source_line = 0;
};

// Turns records into output. Handlers are shared between threads and must
// serialise their own writes.
class Handler {
 public:
  virtual ~Handler() = default;
  virtual bool Enabled(Level level) const = 0;
  virtual void Handle(const Record& record) = 0;
};

class Logger {
 public:
  explicit Logger(std::shared_ptr<Handler> handler);

  bool Enabled(Level level) const { return handler_->Enabled(level); }
  void Log(Level level, std::string_view msg, std::vector<Attr> attrs = {},
           std::source_location loc = std::source_location::current()) const;
  void Debug(std::string_view msg, std::vector<Attr> attrs = {},
             std::source_location loc = std::source_location::current()) const {
    Log(Level::kDebug, msg, std::move(attrs), loc);
  }
  void Info(std::string_view msg, std::vector<Attr> attrs = {},
            std::source_location loc = std::source_location::current()) const {
    Log(Level::kInfo, msg, std::move(attrs), loc);
  }
  void Warn(std::string_view msg, std::vector<Attr> attrs = {},
            std::source_location loc = std::source_location::current()) const {
    Log(Level::kWarn, msg, std::move(attrs), loc);
  }
  void Error(std::string_view msg, std::vector<Attr> attrs = {},
             std::source_location loc = std::source_location::current()) const {
    Log(Level::kError, msg, std::move(attrs), loc);
  }

  const std::shared_ptr<Handler>& handler() const { return handler_; }

 private:
  std::shared_ptr<Handler> handler_;
};

// The process logger. Until a set-up installs another, records at info and
// above go to standard error as text.
std::shared_ptr<Logger> ProcessLogger();
void SetProcessLogger(std::shared_ptr<Logger> logger);

// Sees every message of Debugf..Errorf with its level name, whatever the
// process level; records logged directly and Fatal messages are not shown to
// it. The logger set-up installs the search-audit mirror here; null removes it.
using MessageMirror = void (*)(std::string_view level_name, std::string_view message);
void SetMessageMirror(MessageMirror mirror);

// Logs a formatted message through the process logger, after showing it to
// the message mirror, if one is installed.
void LogMessage(Level level, std::string message);

// Logs message at error level and ends the process with status 1, without
// running static destructors (not shown to the message mirror).
[[noreturn]] void LogFatal(std::string message);

template <typename... Args>
void Debugf(fmt::format_string<Args...> format, Args&&... args) {
  LogMessage(Level::kDebug, fmt::format(format, std::forward<Args>(args)...));
}
template <typename... Args>
void Infof(fmt::format_string<Args...> format, Args&&... args) {
  LogMessage(Level::kInfo, fmt::format(format, std::forward<Args>(args)...));
}
template <typename... Args>
void Warnf(fmt::format_string<Args...> format, Args&&... args) {
  LogMessage(Level::kWarn, fmt::format(format, std::forward<Args>(args)...));
}
template <typename... Args>
void Errorf(fmt::format_string<Args...> format, Args&&... args) {
  LogMessage(Level::kError, fmt::format(format, std::forward<Args>(args)...));
}

namespace detail {

template <typename T>
inline constexpr bool kIsText = std::is_convertible_v<const T&, std::string_view>;

// The arguments in their default form, a blank between two neighbours when
// neither is text: Sprint("a", 1, 2, "b") == "a1 2b".
template <typename... Args>
std::string Sprint(const Args&... args) {
  std::string out;
  bool prev_text = true;
  bool first = true;
  auto add = [&](const auto& arg) {
    constexpr bool text = kIsText<std::decay_t<decltype(arg)>>;
    if (!first && !text && !prev_text) out += ' ';
    fmt::format_to(std::back_inserter(out), "{}", arg);
    prev_text = text;
    first = false;
  };
  (add(args), ...);
  return out;
}

}  // namespace detail

template <typename... Args>
[[noreturn]] void Fatal(const Args&... args) {
  LogFatal(detail::Sprint(args...));
}
template <typename... Args>
[[noreturn]] void Fatalf(fmt::format_string<Args...> format, Args&&... args) {
  LogFatal(fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace brindell::logger
