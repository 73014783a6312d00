/*
 * Carries finished record text to a descriptor, to a group of outputs or into memory. A group
 * hands the same bytes to its members one after another, so a slow output delays those behind it.
 */
#include "logger/writer.h"

#include <unistd.h>

#include <cerrno>

namespace brindell::logger {

base::Status FdWriter::Write(std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0) {
      // Interrupted before any byte was taken, so the same bytes are tried again.
      if (errno == EINTR) continue;
      return tl::unexpected(base::ErrnoError("write", errno));
    }
    // A write may be partial: with 60 of 100 bytes taken, the next round sends the remaining 40.
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return base::Ok();
}

std::shared_ptr<Writer> StdoutWriter() {
  static const auto writer = std::make_shared<FdWriter>(STDOUT_FILENO);
  return writer;
}

std::shared_ptr<Writer> StderrWriter() {
  static const auto writer = std::make_shared<FdWriter>(STDERR_FILENO);
  return writer;
}

MultiWriter::MultiWriter(std::vector<std::shared_ptr<Writer>> outputs) : outputs_(std::move(outputs)) {}

base::Status MultiWriter::Write(std::string_view data) {
  std::lock_guard lock(write_mu_);
  base::Status first = base::Ok();
  for (const auto& out : outputs_) {
    if (!out) continue;
    base::Status s = out->Write(data);
    if (!s && first) first = s;
  }
  return first;
}

base::Status StringWriter::Write(std::string_view data) {
  std::lock_guard lock(contents_mu_);
  contents_.append(data);
  return base::Ok();
}

std::string StringWriter::Contents() const {
  std::lock_guard lock(contents_mu_);
  return contents_;
}

}  // namespace brindell::logger
