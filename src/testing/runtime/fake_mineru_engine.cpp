/*
 * Answers document-parse POSTs in place of a real engine, from inside one handler lambda that the
 * constructor registers on the router. A request is first read to the end of its form into a local
 * Call; then, under mu_, the Call is appended to the record and the images and scripted answer are
 * copied out. Image writing and answering follow without the lock. A form that fails to read gets
 * a 400 and leaves no record.
 */
#include "testing/runtime/fake_mineru_engine.h"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>

#include "base/crypto.h"
#include "net/http/multipart.h"

namespace brindell::testkit {

namespace fs = std::filesystem;

FakeMinerUEngine::FakeMinerUEngine(net::Router& router) {
  router.Handle("POST", "/v1/documents/parse", [this](net::ResponseWriter& w, net::Request& r) {
    Call call;
    call.content_type = r.header.Get("Content-Type");
    call.content_length = r.content_length;
    auto reader = net::MultipartReader::FromRequest(r);
    if (!reader) return net::WriteJSON(w, 400, {{"error", reader.error().message()}});
    for (;;) {
      // A null part marks the end of the form, while a failed result is a read error. The two are
      // tested apart, error first.
      auto part = (*reader)->NextPart();
      if (!part) return net::WriteJSON(w, 400, {{"error", part.error().message()}});
      if (*part == nullptr) break;
      net::MultipartPart& p = **part;
      if (p.filename.empty()) {
        auto v = net::ReadAll(p, 1u << 20);
        if (!v) return net::WriteJSON(w, 400, {{"error", v.error().message()}});
        call.fields[p.name] = *v;
        continue;
      }
      call.file_field = p.name;
      call.filename = p.filename;
      call.file_type = p.content_type;
      base::Sha256 sum;
      char buf[65536];
      for (;;) {
        auto n = p.Read(buf, sizeof buf);
        if (!n) return net::WriteJSON(w, 400, {{"error", n.error().message()}});
        if (*n == 0) break;
        sum.Update(std::string_view(buf, *n));
        // file_size still holds the total before this chunk, so the limit is checked against the
        // sum. With 1048570 bytes counted, a 10-byte chunk is hashed and counted but not appended,
        // and the kept prefix is cleared after the loop.
        if (call.file_size + *n <= kKeepBytes) call.file.append(buf, *n);
        call.file_size += *n;
      }
      if (call.file_size > kKeepBytes) call.file.clear();
      call.file_sha256 = sum.FinalHex();
    }
    std::map<std::string, std::string> images;
    std::function<Reply(const Call&)> answer;
    {
      std::lock_guard<std::mutex> lock(mu_);
      // Copies let the scripted answer run without mu_, so it may itself call Calls() or
      // SetAnswer().
      images = images_;
      answer = answer_;
      calls_.push_back(call);
    }
    if (!images.empty() && !call.fields["output_dir"].empty()) {
      const fs::path dir = fs::path(call.fields["output_dir"]) / "images";
      std::error_code ec;
      fs::create_directories(dir, ec);
      for (const auto& [name, data] : images) std::ofstream(dir / name, std::ios::binary) << data;
    }
    if (answer) return SendReply(w, r, answer(call));
    net::WriteJSON(w, 200, {{"markdown", "# " + call.filename}});
  });
}

void FakeMinerUEngine::SetImages(std::map<std::string, std::string> images) {
  std::lock_guard<std::mutex> lock(mu_);
  images_ = std::move(images);
}

void FakeMinerUEngine::SetAnswer(std::function<Reply(const Call&)> answer) {
  std::lock_guard<std::mutex> lock(mu_);
  answer_ = std::move(answer);
}

std::vector<FakeMinerUEngine::Call> FakeMinerUEngine::Calls() {
  std::lock_guard<std::mutex> lock(mu_);
  return calls_;
}

}  // namespace brindell::testkit
