// The standard streams of a child: the small fd and line types, the Stdio
// choices, the pipes and files prepared before a start, and the output pump
// that hands a child's Writer/Lines output to its sinks.
#include "platform/process/process.h"

#include "platform/process/process_internal.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

namespace brindell::platform {

// Closes the descriptor held so far before taking the new one, so fd must not be the number
// already held. A negative number means empty and is not closed.
void UniqueFd::reset(int fd) {
  if (fd_ >= 0) close(fd_);
  fd_ = fd;
}

// Cuts whole lines out of each chunk and keeps the unfinished tail in partial_ for the next call.
// on_line_ gets a view into bytes or partial_ that is good during the call alone, so a sink that
// keeps a line must copy it.
void LineSplitter::Write(std::string_view bytes) {
  std::size_t start = 0;
  while (true) {
    std::size_t nl = bytes.find('\n', start);
    if (nl == std::string_view::npos) break;
    std::string_view piece = bytes.substr(start, nl - start);
    if (partial_.empty()) {
      if (!piece.empty() && piece.back() == '\r') piece.remove_suffix(1);
      on_line_(piece);
    } else {
      // The carriage return is looked for after joining, because it may have come with the chunk
      // before: with "g\r" pending and "\n" arriving, piece is empty and the line is still "g".
      partial_.append(piece);
      if (!partial_.empty() && partial_.back() == '\r') partial_.pop_back();
      on_line_(partial_);
      partial_.clear();
    }
    start = nl + 1;
  }
  partial_.append(bytes.substr(start));
}

void LineSplitter::Finish() {
  if (partial_.empty()) return;
  // Emptying partial_ before the callback makes a second Finish do nothing, even if the callback
  // throws.
  std::string last;
  last.swap(partial_);
  if (!last.empty() && last.back() == '\r') last.pop_back();
  on_line_(last);
}

// Gives the next line, an empty optional at the end of input, or an error. Lines already buffered
// go out before ctx is looked at, so a cancelled context still yields them.
base::Result<std::optional<std::string>> LineReader::ReadLine(const base::Context& ctx) {
  while (true) {
    std::size_t nl = buffer_.find('\n');
    if (nl != std::string::npos) {
      std::string line = buffer_.substr(0, nl);
      buffer_.erase(0, nl + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return std::optional<std::string>(std::move(line));
    }
    if (eof_ || !fd_) {
      if (buffer_.empty()) return std::optional<std::string>();
      std::string line;
      line.swap(buffer_);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return std::optional<std::string>(std::move(line));
    }
    if (auto st = ctx.Err(); !st) return tl::unexpected(st.error());
    // The context cannot wake this poll, so it is kept short: a cancel is noticed within about 50
    // ms.
    pollfd p{fd_.get(), POLLIN, 0};
    int r = poll(&p, 1, 50);
    if (r < 0) {
      if (errno == EINTR) continue;
      return base::Err(base::ErrnoError("poll", errno));
    }
    if (r == 0) continue;
    char buf[16384];
    ssize_t n = read(fd_.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return base::Err(base::ErrnoError("read", errno));
    }
    if (n == 0) {
      eof_ = true;
    } else {
      buffer_.append(buf, static_cast<std::size_t>(n));
    }
  }
}

Stdio Stdio::Null() { return Stdio(); }

Stdio Stdio::Inherit() {
  Stdio s;
  s.kind_ = Kind::kInherit;
  return s;
}

Stdio Stdio::File(std::filesystem::path path, bool append) {
  Stdio s;
  s.kind_ = Kind::kFile;
  s.path_ = std::move(path);
  s.append_ = append;
  return s;
}

Stdio Stdio::Pipe() {
  Stdio s;
  s.kind_ = Kind::kPipe;
  return s;
}

Stdio Stdio::Writer(std::function<void(std::string_view)> sink) {
  Stdio s;
  s.kind_ = Kind::kWriter;
  s.sink_ = std::move(sink);
  return s;
}

Stdio Stdio::Lines(std::function<void(std::string_view)> on_line) {
  // Shared by both closures, so that finish_ flushes the tail sink_ left pending; copies of this
  // Stdio share it too.
  auto splitter = std::make_shared<LineSplitter>(std::move(on_line));
  Stdio s;
  s.kind_ = Kind::kWriter;
  s.sink_ = [splitter](std::string_view bytes) { splitter->Write(bytes); };
  s.finish_ = [splitter] { splitter->Finish(); };
  return s;
}

Stdio Stdio::SameAsStdout() {
  Stdio s;
  s.kind_ = Kind::kSameAsStdout;
  return s;
}

namespace internal {

// Opens what the child will use as child_end and, for pipes, our side as parent_end. Both stay
// empty for the inherit and same-as-stdout kinds, which need nothing opened here.
base::Result<PreparedStream> PrepareStream(const Stdio& stdio, bool input) {
  PreparedStream p;
  switch (stdio.kind()) {
    case Stdio::Kind::kInherit:
    case Stdio::Kind::kSameAsStdout:
      return p;
    case Stdio::Kind::kNull:
      p.child_end.reset(open("/dev/null", O_RDWR | O_CLOEXEC));
      if (!p.child_end) return base::Err(base::ErrnoError("open /dev/null", errno));
      return p;
    case Stdio::Kind::kFile: {
      int flags = input ? O_RDONLY : (O_WRONLY | O_CREAT | (stdio.append() ? O_APPEND : O_TRUNC));
      p.child_end.reset(open(stdio.path().c_str(), flags | O_CLOEXEC, 0644));
      if (!p.child_end) return base::Err(base::ErrnoError(fmt::format("open {}", stdio.path().string()), errno));
      return p;
    }
    case Stdio::Kind::kPipe:
    case Stdio::Kind::kWriter: {
      int fds[2];
      if (pipe2(fds, O_CLOEXEC) < 0) return base::Err(base::ErrnoError("pipe", errno));
      if (input) {
        p.child_end.reset(fds[0]);
        p.parent_end.reset(fds[1]);
      } else {
        p.child_end.reset(fds[1]);
        p.parent_end.reset(fds[0]);
      }
      return p;
    }
  }
  return p;
}

void ReaderLoop(std::stop_token st, std::vector<OutputStream> streams, std::mutex* mu, std::condition_variable* cv,
                bool* done) {
  std::vector<char> buf(65536);
  auto finish = [](OutputStream& s) {
    s.fd.reset();
    if (s.finish) {
      // A throwing callback must not end the loop, or the other streams would no longer be drained
      // and the waiter never told.
      try {
        s.finish();
      } catch (...) {
      }
    }
  };
  // Once asked to stop, what is still coming gets the drain time: a child that
  // never stops writing (a detached one, or a grandchild that left the group
  // with the pipe) must not keep the handle's owner waiting for ever.
  std::optional<Clock::time_point> stop_deadline;
  while (true) {
    if (st.stop_requested()) {
      if (!stop_deadline) stop_deadline = Clock::now() + Process::kOutputDrainTimeout;
      if (Clock::now() >= *stop_deadline) break;
    }
    std::vector<pollfd> fds;
    std::vector<std::size_t> index;
    for (std::size_t i = 0; i < streams.size(); ++i) {
      if (streams[i].fd) {
        fds.push_back({streams[i].fd.get(), POLLIN, 0});
        index.push_back(i);
      }
    }
    if (fds.empty()) break;
    // Poll does not see the stop request, so the timeout bounds how long it goes unnoticed.
    int r = poll(fds.data(), fds.size(), 100);
    if (r < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (r == 0) {
      // Asked to stop: leave once nothing more arrives.
      if (st.stop_requested()) break;
      continue;
    }
    for (std::size_t k = 0; k < fds.size(); ++k) {
      // A hang-up counts as ready too: the read takes the bytes still in the pipe and gets 0 after
      // them.
      if (fds[k].revents == 0) continue;
      OutputStream& s = streams[index[k]];
      ssize_t n = read(s.fd.get(), buf.data(), buf.size());
      if (n > 0) {
        try {
          s.sink(std::string_view(buf.data(), static_cast<std::size_t>(n)));
        } catch (...) {
        }
      } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
        finish(s);
      }
    }
  }
  // After a stop or a poll failure some streams are still open; finishing them delivers a pending
  // partial line.
  for (auto& s : streams) {
    if (s.fd) finish(s);
  }
  // Set after the last sink and finish call, so whoever sees done has all the output this loop
  // delivers. Notifying under the lock keeps the waiter from going on, and perhaps destroying cv,
  // before notify_all has returned.
  std::lock_guard lock(*mu);
  *done = true;
  cv->notify_all();
}

}  // namespace internal

}  // namespace brindell::platform
