/*
 * Starts a llama-server process through ServerChild and sends its output two ways: without
 * terminal escapes into a line buffer of this child's own, and unaltered to the logger. LogText
 * reads that buffer back as one text.
 */
#include "runtime/llama_cpp/child.h"

#include "base/text.h"

namespace brindell::runtime::llama_cpp {

base::Result<std::unique_ptr<LlamaServerChild>> LlamaServerChild::Start(ChildSpec spec,
                                                                        std::shared_ptr<logger::Logger> log) {
  std::unique_ptr<LlamaServerChild> child(new LlamaServerChild());
  child->lines_ = std::make_shared<RecentLogLinesBuffer>();
  // The callbacks share ownership of the buffer, so it stays valid for output that arrives after
  // this object is gone.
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
  s.std_out = sink(std::make_shared<LogWriter>(log, logger::Level::kInfo));
  s.std_err = sink(std::make_shared<LogWriter>(log, logger::Level::kError));
  auto started = ServerChild::Start(std::move(s));
  if (!started) return tl::unexpected(started.error());
  child->child_ = std::move(*started);
  return child;
}

std::string LlamaServerChild::LogText() const { return base::Join(lines_->SnapshotLines(), "\n"); }

}  // namespace brindell::runtime::llama_cpp
