// Builds GGUF headers byte by byte for tests and benchmarks (header only, so
// production code never links it): the magic, a version, counts
// and key/value pairs of any type code, including broken ones (a wrong
// count, a cut-off value, an unknown type).
//
//   GGUFWriter w;
//   w.String("general.name", "Tiny").U32("llama.context_length", 4096);
//   WriteFile(path, w.Bytes());
#pragma once

#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

namespace brindell::manager::localmodel::testutil {

class GGUFWriter {
 public:
  explicit GGUFWriter(std::uint32_t version = 3) : version_(version) {}

  // Raw little-endian pieces, for values built by hand.
  static void PutU32(std::string& out, std::uint32_t v) { Put(out, v); }
  static void PutU64(std::string& out, std::uint64_t v) { Put(out, v); }
  static void PutString(std::string& out, std::string_view s) {
    Put<std::uint64_t>(out, s.size());
    out.append(s);
  }

  GGUFWriter& String(std::string_view key, std::string_view value) {
    return Pair(key, 8, [&](std::string& out) { PutString(out, value); });
  }
  GGUFWriter& U32(std::string_view key, std::uint32_t v) { return Pair(key, 4, [&](std::string& o) { Put(o, v); }); }
  GGUFWriter& I32(std::string_view key, std::int32_t v) { return Pair(key, 5, [&](std::string& o) { Put(o, v); }); }
  GGUFWriter& U64(std::string_view key, std::uint64_t v) { return Pair(key, 10, [&](std::string& o) { Put(o, v); }); }
  GGUFWriter& I64(std::string_view key, std::int64_t v) { return Pair(key, 11, [&](std::string& o) { Put(o, v); }); }
  GGUFWriter& F32(std::string_view key, float v) { return Pair(key, 6, [&](std::string& o) { Put(o, v); }); }
  GGUFWriter& F64(std::string_view key, double v) { return Pair(key, 12, [&](std::string& o) { Put(o, v); }); }
  GGUFWriter& Bool(std::string_view key, bool v) {
    return Pair(key, 7, [&](std::string& o) { o.push_back(v ? 1 : 0); });
  }
  GGUFWriter& StringArray(std::string_view key, const std::vector<std::string>& items) {
    return Pair(key, 9, [&](std::string& o) {
      Put<std::uint32_t>(o, 8);
      Put<std::uint64_t>(o, items.size());
      for (const auto& s : items) PutString(o, s);
    });
  }
  // A pair whose type code and value bytes are given as they are.
  GGUFWriter& Raw(std::string_view key, std::uint32_t type, std::string value_bytes) {
    return Pair(key, type, [&](std::string& o) { o += value_bytes; });
  }
  // A tensor description after the pairs: a name, its dimensions, a type
  // code and an offset (the data itself is never written).
  GGUFWriter& Tensor(std::string_view name, const std::vector<std::uint64_t>& dims, std::uint32_t type = 0) {
    PutString(tensors_, name);
    Put<std::uint32_t>(tensors_, static_cast<std::uint32_t>(dims.size()));
    for (std::uint64_t d : dims) Put<std::uint64_t>(tensors_, d);
    Put<std::uint32_t>(tensors_, type);
    Put<std::uint64_t>(tensors_, 0);
    ++tensor_count_;
    return *this;
  }
  // Writes count instead of the number of tensors added.
  GGUFWriter& TensorCount(std::uint64_t count) {
    tensor_count_override_ = count;
    return *this;
  }
  // Writes count instead of the number of pairs added.
  GGUFWriter& PairCount(std::uint64_t count) {
    count_override_ = count;
    return *this;
  }

  std::string Bytes() const {
    std::string out = "GGUF";
    Put(out, version_);
    Put<std::uint64_t>(out, tensor_count_override_ ? tensor_count_override_ : tensor_count_);
    Put<std::uint64_t>(out, count_override_ ? count_override_ : pairs_);
    return out + body_ + tensors_;
  }
  void WriteTo(const std::string& path) const {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << Bytes();
  }

 private:
  template <typename T>
  static void Put(std::string& out, T v) {
    char buf[sizeof(T)];
    std::memcpy(buf, &v, sizeof(T));  // the hosts we build on are little-endian
    out.append(buf, sizeof(T));
  }
  template <typename F>
  GGUFWriter& Pair(std::string_view key, std::uint32_t type, F&& value) {
    PutString(body_, key);
    Put(body_, type);
    value(body_);
    ++pairs_;
    return *this;
  }

  std::uint32_t version_;
  std::uint64_t pairs_ = 0;
  std::uint64_t count_override_ = 0;
  std::string body_;
  std::uint64_t tensor_count_ = 0;
  std::uint64_t tensor_count_override_ = 0;
  std::string tensors_;
};

}  // namespace brindell::manager::localmodel::testutil
