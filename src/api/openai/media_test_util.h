// Test set-up of the media endpoints: an inference manager over fake
// runtimes that offer the speech, document and OCR capabilities, the API
// served on loopback in front of it, and a small multipart form builder that
// can leave a part's Content-Type out.
#pragma once

#include "api/openai/chat_test_util.h"
#include "testing/runtime/fake_media_runtime.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace brindell::api::openai::testutil {

// A model of that type on engine; running on port when port is above 0.
inline runtime::ModelInfo MediaModel(const std::string& name, const std::string& engine, const std::string& type,
                                     int port = 0) {
  runtime::ModelInfo m = testkit::FakeModel(name, engine);
  m.Type = type;
  // A launch wants the model's folder to exist; the fakes read nothing in it.
  m.InstallPath = fs::temp_directory_path().string();
  if (port > 0) {
    m.RuntimeInfo.RunStatus = "running";
    m.RuntimeInfo.Port = port;
  }
  return m;
}

// A multipart/form-data body built by hand, so that a part may go without
// a Content-Type header at all.
class Form {
 public:
  Form& Field(const std::string& name, const std::string& value) {
    body_ += "--" + kBoundary + "\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" + value + "\r\n";
    return *this;
  }
  Form& File(const std::string& name, const std::string& filename, std::optional<std::string> type,
             const std::string& data) {
    body_ += "--" + kBoundary + "\r\nContent-Disposition: form-data; name=\"" + name + "\"; filename=\"" + filename +
             "\"\r\n";
    if (type) body_ += "Content-Type: " + *type + "\r\n";
    body_ += "\r\n" + data + "\r\n";
    return *this;
  }
  std::string Body() const { return body_ + "--" + kBoundary + "--\r\n"; }
  static std::string ContentType() { return "multipart/form-data; boundary=" + kBoundary; }

 private:
  inline static const std::string kBoundary = "brindell-test-boundary-7d1";
  std::string body_;
};

// POSTs body with that content type to the served API.
inline net::FullResponse PostRaw(ServedAPI& served, const std::string& path, const std::string& content_type,
                                 const std::string& body) {
  net::Client client;
  auto [ctx, cancel] = base::WithTimeout(base::Context(), std::chrono::seconds(60));
  auto r = client.Post(ctx, served.URL(path), content_type, body);
  EXPECT_TRUE(r) << (r ? "" : r.error().message());
  return r ? *r : net::FullResponse{};
}

// The "error" member of an answer, or null.
inline base::Json ErrorOf(const net::FullResponse& r) {
  auto j = base::ParseJSON(r.body);
  if (!j || !j->is_object() || !j->contains("error")) return nullptr;
  return (*j)["error"];
}

// A short silent mono 16 kHz WAV file.
inline std::string TinyWAV() {
  std::string wav = "RIFF";
  auto put32 = [&](std::uint32_t v) {
    for (int i = 0; i < 4; ++i) wav.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  };
  auto put16 = [&](std::uint16_t v) {
    for (int i = 0; i < 2; ++i) wav.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  };
  const std::uint32_t samples = 1600;
  put32(36 + samples * 2);
  wav += "WAVEfmt ";
  put32(16);
  put16(1);
  put16(1);
  put32(16000);
  put32(32000);
  put16(2);
  put16(16);
  wav += "data";
  put32(samples * 2);
  wav.append(samples * 2, '\0');
  return wav;
}

}  // namespace brindell::api::openai::testutil
