/*
 * Starts a llama-server process through ServerChild and hands it one callback for each output
 * stream. Standard output goes to the log at a single level, while standard error first passes a
 * splitter that removes the level marks and picks the writer. Both streams end up in the same line
 * buffer, which LogText joins into one text.
 */
#include "runtime/llama_cpp/child/child.h"

#include "base/text/text.h"
#include "runtime/llama_cpp/child/log_levels.h"

#include <algorithm>

namespace brindell::runtime::llama_cpp {

base::Result<std::unique_ptr<LlamaServerChild>> LlamaServerChild::Start(ChildSpec spec,
                                                                        std::shared_ptr<logger::Logger> log) {
  std::unique_ptr<LlamaServerChild> child(new LlamaServerChild());
  child->lines_ = std::make_shared<RecentLogLinesBuffer>();
  auto sink = [lines = child->lines_](std::shared_ptr<LogWriter> writer) {
    return [lines, writer](std::string_view data) {
      (void)lines->Write(StripTerminalEscapes(data));
      writer->Write(data);
    };
  };
  ServerChildSpec s;
  s.executable = std::move(spec.executable);
  s.args = std::move(spec.args);
  s.dir = std::move(spec.dir);
  s.env = std::move(spec.env);
  // llama-server logs everything on standard error; its level marks say
  // which lines are errors.
  if (std::find(s.env.begin(), s.env.end(), kLogPrefixEnv) == s.env.end()) s.env.emplace_back(kLogPrefixEnv);
  s.std_out = sink(std::make_shared<LogWriter>(log, logger::Level::kInfo));
  // One splitter serves the whole stream, because a line's start may be spread over several writes
  // and must be remembered between them. The callback holds it through a shared pointer since its
  // mutex makes it uncopyable.
  s.std_err = [lines = child->lines_, splitter = std::make_shared<LogLevelSplitter>(),
               debug = std::make_shared<LogWriter>(log, logger::Level::kDebug),
               info = std::make_shared<LogWriter>(log, logger::Level::kInfo),
               warn = std::make_shared<LogWriter>(log, logger::Level::kWarn),
               error = std::make_shared<LogWriter>(log, logger::Level::kError)](std::string_view data) {
    // The splitter calls this lambda before its Write returns, so capturing by reference is sound.
    // Its lock is held meanwhile, so the lambda must not write to the same splitter.
    splitter->Write(data, [&](logger::Level level, std::string_view text) {
      (void)lines->Write(StripTerminalEscapes(text));
      LogWriter& writer = level == logger::Level::kError  ? *error
                          : level == logger::Level::kWarn ? *warn
                          : level == logger::Level::kDebug ? *debug
                                                          : *info;
      writer.Write(text);
    });
  };
  auto started = ServerChild::Start(std::move(s));
  if (!started) return tl::unexpected(started.error());
  child->child_ = std::move(*started);
  return child;
}

std::string LlamaServerChild::LogText() const { return base::Join(lines_->SnapshotLines(), "\n"); }

}  // namespace brindell::runtime::llama_cpp
