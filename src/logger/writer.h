// Byte sinks for log records: the interface every log output implements, a
// writer on a file descriptor (the console) and the writer that copies each
// record to several outputs in turn.
#pragma once

#include "base/error/error.h"

#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

namespace brindell::logger {

class Writer {
 public:
  virtual ~Writer() = default;
  // Writes all of data (one or more whole records); an error when it could not.
  // Must be safe to call from several threads.
  virtual base::Status Write(std::string_view data) = 0;
};

// Writes straight to a descriptor it does not own, unbuffered, so nothing is
// lost when the process ends abruptly.
class FdWriter : public Writer {
 public:
  explicit FdWriter(int fd) : fd_(fd) {}
  base::Status Write(std::string_view data) override;

 private:
  int fd_;
};

// The process's standard output / standard error.
std::shared_ptr<Writer> StdoutWriter();
std::shared_ptr<Writer> StderrWriter();

// Writes each record to every output in turn, under one lock so every output
// sees the records in the same order. A failing output does not keep the
// record from the later ones; the first error is returned.
class MultiWriter : public Writer {
 public:
  explicit MultiWriter(std::vector<std::shared_ptr<Writer>> outputs);
  base::Status Write(std::string_view data) override;
  const std::vector<std::shared_ptr<Writer>>& outputs() const { return outputs_; }

 private:
  std::mutex write_mu_;  // serialises whole records across the outputs
  std::vector<std::shared_ptr<Writer>> outputs_;
};

// Appends everything written to a string; tests and in-memory capture.
class StringWriter : public Writer {
 public:
  base::Status Write(std::string_view data) override;
  std::string Contents() const;

 private:
  mutable std::mutex contents_mu_;  // guards contents_
  std::string contents_;
};

}  // namespace brindell::logger
