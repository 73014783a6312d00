/*
 * Reads a GGUF file whole, walks its key-value metadata once to find the token strings and the
 * offset of their type array, then overwrites selected 4-byte types in the buffer and writes the
 * buffer out. The reader lambdas share one cursor and one failure flag, so they have to be called
 * in file order. The patch changes no length, so all other data keeps its offset.
 */
#include "testing/tiny_model.h"

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "base/file.h"

namespace brindell::testkit {

base::Status WriteWholeCharacterModel(const std::filesystem::path& from, const std::filesystem::path& to) {
  auto file = base::ReadFile(from);
  if (!file) return tl::unexpected(file.error());
  std::string d = std::move(*file);
  std::size_t at = 0;
  bool ok = true;
  // Once ok is false it stays false: later readers return zero or an empty view and leave the
  // cursor alone, so ok can be tested after several reads.
  auto need = [&](std::size_t n) {
    if (at + n > d.size()) ok = false;
    return ok;
  };
  auto u32 = [&]() -> std::uint32_t {
    std::uint32_t v = 0;
    if (need(4)) std::memcpy(&v, d.data() + at, 4), at += 4;
    return v;
  };
  auto u64 = [&]() -> std::uint64_t {
    std::uint64_t v = 0;
    if (need(8)) std::memcpy(&v, d.data() + at, 8), at += 8;
    return v;
  };
  auto str = [&]() -> std::string_view {
    const std::uint64_t n = u64();
    if (!ok || !need(n)) return {};
    std::string_view s(d.data() + at, n);
    at += n;
    return s;
  };
  // The sizes of GGUF's fixed-size value types, by type number (8 is a
  // string, 9 an array).
  auto fixed = [](std::uint32_t type) -> std::size_t {
    // A 0 covers strings, arrays and unknown numbers alike, so the walk handles 8 and 9 before
    // asking; an array nested in an array gets 0 and fails.
    static constexpr std::size_t sizes[] = {1, 1, 2, 2, 4, 4, 4, 1, 0, 0, 8, 8, 8};
    return type < std::size(sizes) ? sizes[type] : 0;
  };
  // The 24 bytes are the magic, version, tensor count and key-value count; the cursor then starts
  // at 8, past the first two.
  if (!need(24) || d.compare(0, 4, "GGUF") != 0) return base::Err(base::Error(from.string() + " is no GGUF file"));
  at = 8;
  (void)u64();
  const std::uint64_t kv = u64();
  std::vector<std::string_view> tokens;
  std::size_t types_at = 0;
  std::uint64_t types_count = 0;
  for (std::uint64_t i = 0; i < kv && ok; ++i) {
    const std::string_view key = str();
    const std::uint32_t type = u32();
    if (type == 8) {
      (void)str();
    } else if (type == 9) {
      const std::uint32_t elem = u32();
      const std::uint64_t count = u64();
      if (elem == 8) {
        for (std::uint64_t j = 0; j < count && ok; ++j) {
          const std::string_view s = str();
          if (key == "tokenizer.ggml.tokens") tokens.push_back(s);
        }
      } else if (fixed(elem) == 0 || count > d.size()) {
        ok = false;
      } else {
        // Only 4-byte elements qualify, because the patch loop steps through the types by 4.
        if (key == "tokenizer.ggml.token_type" && elem == 5) types_at = at, types_count = count;
        // With count held to the file's size, the product is at most 8 times that size and cannot
        // overflow.
        if (need(fixed(elem) * count)) at += fixed(elem) * count;
      }
    } else if (fixed(type) == 0) {
      ok = false;
    } else if (need(fixed(type))) {
      at += fixed(type);
    }
  }
  // Offset 0 means the type array was not found, as any real one lies past the header. Equal
  // counts let index i address both a token and its type.
  if (!ok || types_at == 0 || types_count != tokens.size()) {
    return base::Err(base::Error(from.string() + " has no readable token list"));
  }
  constexpr std::int32_t kNormal = 1, kByte = 6, kControl = 3;
  const std::string_view hex = "0123456789ABCDEF";
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    const std::string_view t = tokens[i];
    std::int32_t type = 0;
    // Copied bytewise because the array can start at an offset unaligned for a 32-bit read.
    std::memcpy(&type, d.data() + types_at + 4 * i, 4);
    // "<0xHH>" with HH from 80 to FF.
    const bool high_byte = type == kByte && t.size() == 6 && t.substr(0, 3) == "<0x" && t[5] == '>' &&
                           hex.find(t[3]) != std::string_view::npos && hex.find(t[3]) >= 8 &&
                           hex.find(t[4]) != std::string_view::npos;
    // Random words now and then open a code fence they never close, which
    // the notes' validation rightly refuses: the copy writes no backquote.
    const bool backquote = type == kNormal && t.find('`') != std::string_view::npos;
    // For "<0x80>" the digit 8 has index 8 and the type changes; for "<0x7F>" index 7 is too low
    // and it stays. The write touches only the type array, so the token views into d remain valid.
    if (high_byte || backquote) std::memcpy(d.data() + types_at + 4 * i, &kControl, 4);
  }
  return base::WriteFileAtomic(to, d);
}

}  // namespace brindell::testkit
