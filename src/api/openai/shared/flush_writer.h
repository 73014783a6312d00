// flushWriter: the writer every streamed answer of the media endpoints hands
// to whatever produces its bytes (the audio conversion service, a runtime's
// streamed synthesis, a translation stream), so that each piece reaches the
// client the moment it is produced instead of waiting in the server's buffer.
#pragma once

#include "base/error/error.h"
#include "net/http/http.h"
#include "runtime/contract/capabilities.h"

#include <string_view>

namespace brindell::api::openai {

class flushWriter : public runtime::ByteWriter {
 public:
  explicit flushWriter(net::ResponseWriter& w) : w_(w) {}

  // Passes data on, then flushes the response (also after a failed write)
  // and returns the write's own result. Empty data is not written at all, so
  // that it never commits the status and headers of a response that has
  // produced no byte yet.
  base::Status Write(std::string_view data) override {
    if (data.empty()) return base::Ok();
    base::Status st = w_.Write(data);
    (void)w_.Flush();
    return st;
  }

 private:
  net::ResponseWriter& w_;
};

}  // namespace brindell::api::openai
