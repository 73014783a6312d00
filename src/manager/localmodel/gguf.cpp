/*
 * Reads the header of a GGUF model file and turns it into facts, names and sidecar suggestions for
 * importing a local model. readHeader opens the file and walks it in on-disk order through one
 * HeaderReader; its metadata map then feeds the lookups, ReadGGUFFacts and ProbeLocalModel. Each
 * count or length read from the file is checked against the bytes left before memory is reserved
 * for it. CachedGGUFFacts adds a process-wide memo behind a mutex. The probe also scans the
 * model's directory, so its answer depends on neighbouring files as well as on the header.
 */
#include "manager/localmodel/gguf.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <tuple>

#include <nlohmann/json.hpp>

#include "base/error/invalid_request.h"
#include "base/text/number.h"
#include "base/text/text.h"
#include "config/paths.h"

namespace brindell::manager::localmodel {

namespace fs = std::filesystem;

namespace {

constexpr std::uint32_t kGGUFMagic = 0x46554747;  // "GGUF" read little-endian
constexpr std::uint32_t kMaxTypeCode = 12;
constexpr std::uint32_t kTypeString = 8;
constexpr std::uint32_t kTypeArray = 9;

// The fewest bytes one value of the type takes in the file; 1 for codes that
// fail anyway when read, so that the bound never hides that failure.
std::uint64_t MinValueBytes(std::uint32_t type) {
  switch (type) {
    case 0: case 1: case 7: return 1;
    case 2: case 3: return 2;
    case 4: case 5: case 6: return 4;
    case 8: return 8;    // the length alone
    case 9: return 12;   // element type and count
    case 10: case 11: case 12: return 8;
    default: return 1;
  }
}

// A sequential, buffered pass over the header that knows how many bytes of
// the file are left, so no length read from the file reserves more than that.
class HeaderReader {
 public:
  // Borrows the stream and does not close it. The size is the one measured at open, against which
  // the remaining bytes are counted.
  HeaderReader(std::FILE* f, std::uint64_t size, std::string path) : f_(f), size_(size), path_(std::move(path)) {}

  // Yields 0 instead of wrapping around when more bytes were read than the measured size, as can
  // happen if the file grows meanwhile.
  std::uint64_t remaining() const { return size_ > pos_ ? size_ - pos_ : 0; }
  const std::string& path() const { return path_; }

  // Reads exactly n bytes or fails. The position moves by what really arrived, even on a short
  // read, and ferror separates an I/O error from a file that simply ends too early.
  base::Status Bytes(void* dst, std::size_t n) {
    if (n == 0) return base::Ok();
    std::size_t got = std::fread(dst, 1, n, f_);
    pos_ += got;
    if (got != n) {
      if (std::ferror(f_)) return base::Err("read {}: {}", path_, std::strerror(errno));
      return base::Err("read {}: unexpected EOF in gguf header", path_);
    }
    return base::Ok();
  }

  template <typename T>
  base::Result<T> Scalar() {
    unsigned char buf[sizeof(T)];
    if (auto st = Bytes(buf, sizeof(T)); !st) return tl::unexpected(st.error());
    // Little-endian on disk whatever the host.
    std::uint64_t u = 0;
    // Folds from the last byte to the first, so the first byte on disk ends up lowest: bytes 01 02
    // give 0x0201. The memcpy below then carries the bit pattern over unchanged, which keeps
    // negative numbers and floats intact.
    for (std::size_t i = sizeof(T); i-- > 0;) u = (u << 8) | buf[i];
    T out;
    if constexpr (sizeof(T) == 1) {
      std::uint8_t b = static_cast<std::uint8_t>(u);
      std::memcpy(&out, &b, 1);
    } else if constexpr (sizeof(T) == 2) {
      std::uint16_t b = static_cast<std::uint16_t>(u);
      std::memcpy(&out, &b, 2);
    } else if constexpr (sizeof(T) == 4) {
      std::uint32_t b = static_cast<std::uint32_t>(u);
      std::memcpy(&out, &b, 4);
    } else {
      std::memcpy(&out, &u, 8);
    }
    return out;
  }

 private:
  std::FILE* f_;
  std::uint64_t size_;
  std::uint64_t pos_ = 0;
  std::string path_;
};

// A string is a 64-bit length followed by that many raw bytes, with no terminator. The length is
// checked before the allocation, so a corrupt one fails with a message instead of asking for a
// huge buffer.
base::Result<std::string> readGGUFString(HeaderReader& r) {
  auto n = r.Scalar<std::uint64_t>();
  if (!n) return tl::unexpected(n.error());
  if (*n > r.remaining()) {
    return base::Err("read {}: gguf string length {} exceeds the {} bytes left in the file", r.path(), *n,
                     r.remaining());
  }
  std::string s(static_cast<std::size_t>(*n), '\0');
  if (auto st = r.Bytes(s.data(), s.size()); !st) return tl::unexpected(st.error());
  return s;
}

// Reads one value of the given type code, calling itself for array elements. The reader is left
// just past the value on success; after an error its position is of no use, and callers give up on
// the whole header.
base::Result<GGUFValue> readGGUFValue(HeaderReader& r, std::uint32_t type, int depth) {
  // Lifts a typed result into a GGUFValue result and passes an error through unchanged.
  auto wrap = [](auto res) -> base::Result<GGUFValue> {
    if (!res) return tl::unexpected(res.error());
    return GGUFValue{*res};
  };
  switch (type) {
    case 0: return wrap(r.Scalar<std::uint8_t>());
    case 1: return wrap(r.Scalar<std::int8_t>());
    case 2: return wrap(r.Scalar<std::uint16_t>());
    case 3: return wrap(r.Scalar<std::int16_t>());
    case 4: return wrap(r.Scalar<std::uint32_t>());
    case 5: return wrap(r.Scalar<std::int32_t>());
    case 6: return wrap(r.Scalar<float>());
    case 7: {
      auto b = r.Scalar<std::uint8_t>();
      if (!b) return tl::unexpected(b.error());
      return GGUFValue{*b != 0};
    }
    case 8: return wrap(readGGUFString(r));
    case 9: {
      // Bounds the recursion, since the nesting is chosen by the file. The outermost array arrives
      // with depth 0, so exactly kMaxGGUFArrayDepth levels are accepted.
      if (depth >= kMaxGGUFArrayDepth) {
        return base::Err("read {}: gguf arrays nested deeper than {} levels", r.path(), kMaxGGUFArrayDepth);
      }
      auto elem = r.Scalar<std::uint32_t>();
      if (!elem) return tl::unexpected(elem.error());
      auto count = r.Scalar<std::uint64_t>();
      if (!count) return tl::unexpected(count.error());
      // An empty array may name an unknown element type, because no element of it has to be
      // decoded.
      if (*count > 0 && *elem > kMaxTypeCode) return base::Err("unsupported gguf metadata type: {}", *elem);
      // Divides rather than multiplying count by size, which could overflow. With 800 bytes left,
      // an array of strings may claim at most 800 / 8 = 100 elements.
      if (*count > r.remaining() / MinValueBytes(*elem)) {
        return base::Err("read {}: gguf array of {} elements exceeds the {} bytes left in the file", r.path(), *count,
                         r.remaining());
      }
      GGUFArray out;
      out.reserve(static_cast<std::size_t>(*count));
      for (std::uint64_t i = 0; i < *count; ++i) {
        auto v = readGGUFValue(r, *elem, depth + 1);
        if (!v) return tl::unexpected(v.error());
        out.push_back(std::move(*v));
      }
      return GGUFValue{std::move(out)};
    }
    case 10: return wrap(r.Scalar<std::uint64_t>());
    case 11: return wrap(r.Scalar<std::int64_t>());
    case 12: return wrap(r.Scalar<double>());
    default: return base::Err("unsupported gguf metadata type: {}", type);
  }
}

// Closing the stream also closes the descriptor that fdopen took over. unique_ptr does not call
// its deleter for a null pointer, so fclose never sees one.
struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

std::optional<std::int64_t> FloatToInt(double d) {
  if (!std::isfinite(d)) return std::nullopt;
  // Converting a double outside the int64 range is undefined, so the limit sits a little under
  // 2^63 (about 9.223e18). Within it 4096.7 becomes 4096 and -3.9 becomes -3.
  if (d >= 9.2e18 || d <= -9.2e18) return std::nullopt;
  return static_cast<std::int64_t>(d);  // toward zero
}

std::string JoinPath(const std::string& dir, const std::string& name) {
  // For the current directory the name stands alone, so no "./" is put in front of it.
  if (dir.empty() || dir == ".") return config::CleanPath(name);
  return config::CleanPath(dir + "/" + name);
}

// Lists the .gguf files in dir whose name contains word, leaving out the main file. Names are
// lowered before the comparison, so word must be given in lower case.
std::vector<std::string> ScanCandidates(const std::string& dir, const std::string& main_path, std::string_view word) {
  std::vector<std::string> out;
  const std::string main_lower = base::ToLowerASCII(PathBase(main_path));
  std::error_code ec;
  for (fs::directory_iterator it(dir.empty() ? "." : dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code type_ec;
    // Looks at the entry itself without following links: a real directory named like a model is
    // skipped, while a symbolic link is kept whatever it points to.
    if (it->symlink_status(type_ec).type() == fs::file_type::directory) continue;
    const std::string name = it->path().filename().string();
    const std::string lower = base::ToLowerASCII(name);
    if (!base::HasSuffix(lower, ".gguf") || lower == main_lower) continue;
    if (lower.find(word) == std::string::npos) continue;
    out.push_back(JoinPath(dir, name));
  }
  // A failure to open or to advance through the directory discards the names gathered so far, so
  // callers get a complete list or none.
  if (ec) return {};
  // Directory order is unspecified. Sorting makes the first candidate, which the probe suggests by
  // default, the same on each run.
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

// ---- Paths ----

std::string PathExt(std::string_view path) {
  // Backslashes count as separators here as well, unlike in PathDir and PathBase, which split at
  // "/" alone.
  std::size_t sep = path.find_last_of("/\\");
  std::size_t start = sep == std::string_view::npos ? 0 : sep + 1;
  std::size_t dot = path.rfind('.');
  if (dot == std::string_view::npos || dot < start) return {};
  return std::string(path.substr(dot));
}

std::string PathDir(std::string_view path) {
  std::size_t sep = path.rfind('/');
  if (sep == std::string_view::npos) return ".";
  // Keeps the separator in the part that is cleaned, so the directory of "/a" is taken from "/"
  // and not from an empty string.
  return config::CleanPath(path.substr(0, sep + 1));
}

std::string PathBase(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  std::size_t sep = path.rfind('/');
  // A lone "/" is its own base name, as the loop above stops at one character; "a/b/" gives "b".
  if (sep == std::string_view::npos || path.size() == 1) return std::string(path);
  return std::string(path.substr(sep + 1));
}

namespace {

// The error of a stat of a path the caller named: one to nothing is theirs
// (not found).
base::Error StatError(const std::string& path, int err) {
  // Takes the errno as an argument because the string building here could overwrite the global
  // one.
  base::Error e = base::ErrnoError("stat " + path, err);
  return err == ENOENT || err == ENOTDIR ? base::AsClientFault(e, base::kRequestNotFoundCode) : e;
}

}  // namespace

// Checks existence and nothing more: links are followed, and a directory passes too.
base::Status StatPath(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return base::Err(StatError(path, errno));
  return base::Ok();
}

// ---- Metadata ----

namespace {

// A value as a whole number: integers (unsigned 64-bit only up to the signed
// range), floats truncated, decimal texts; nullopt for the rest.
std::optional<std::int64_t> ValueAsInt(const GGUFValue& value) {
  return std::visit(
      [](const auto& v) -> std::optional<std::int64_t> {
        using T = std::decay_t<decltype(v)>;
        // A flag is not taken as 0 or 1, and a list has no single number; LargestInt unpacks lists
        // itself.
        if constexpr (std::is_same_v<T, bool> || std::is_same_v<T, GGUFArray>) {
          return std::nullopt;
        } else if constexpr (std::is_same_v<T, std::string>) {
          // Lets a header that stores a number as text, such as " 4096 ", still count as 4096.
          return base::ParseInt<std::int64_t>(base::TrimSpace(v));
        } else if constexpr (std::is_floating_point_v<T>) {
          return FloatToInt(static_cast<double>(v));
        } else if constexpr (std::is_same_v<T, std::uint64_t>) {
          if (v > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
          return static_cast<std::int64_t>(v);
        } else if constexpr (std::is_same_v<T, std::int64_t>) {
          if (v < 0) return std::nullopt;
          return v;
        } else {
          return static_cast<std::int64_t>(v);
        }
      },
      value.v);
}

// Sums in floating point, so the dimensions claimed by a header cannot overflow an integer; the
// result serves as a rounded parameter count, not an exact one.
struct TensorTotals {
  double elements = 0;
};

// The header of the file at path: the key/value pairs, and when totals is
// given the tensor descriptions after them.
base::Result<ggufMetadata> readHeader(const std::string& path, TensorTotals* totals) {
  // Opened without waiting, and read only when it is a regular file: the
  // open of a FIFO would otherwise wait for a writer that never comes, and
  // a device has no header to read.
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return base::Err(base::ErrnoError("open " + path, errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    // Saved before close, which may set errno itself and hide the real cause.
    const int err = errno;
    ::close(fd);
    return base::Err(base::ErrnoError("stat " + path, err));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return base::Err("gguf path is not a regular file: {}", path);
  }
  // On success the stream owns the descriptor and closes it on each later return. On failure
  // ownership stays here, hence the close by hand below.
  std::unique_ptr<std::FILE, FileCloser> f(::fdopen(fd, "rb"));
  if (!f) {
    const int err = errno;
    ::close(fd);
    return base::Err(base::ErrnoError("open " + path, err));
  }
  std::vector<char> buffer(1 << 16);
  std::setvbuf(f.get(), buffer.data(), _IOFBF, buffer.size());
  HeaderReader r(f.get(), st.st_size > 0 ? static_cast<std::uint64_t>(st.st_size) : 0, path);

  auto magic = r.Scalar<std::uint32_t>();
  if (!magic) return tl::unexpected(magic.error());
  if (*magic != kGGUFMagic) return base::Err("invalid gguf magic: {}", path);
  auto version = r.Scalar<std::uint32_t>();
  if (!version) return tl::unexpected(version.error());
  if (*version != 2 && *version != 3) return base::Err("unsupported gguf version: {}", *version);
  // The tensor count precedes the pair count on disk, although the pairs themselves come before
  // the tensor descriptions. These reads must keep this order.
  auto tensors = r.Scalar<std::uint64_t>();
  if (!tensors) return tl::unexpected(tensors.error());
  auto pairs = r.Scalar<std::uint64_t>();
  if (!pairs) return tl::unexpected(pairs.error());
  // A pair is at least a key length, a type code and one value byte.
  constexpr std::uint64_t kMinPairBytes = 8 + 4 + 1;
  // Refuses an impossible count before the loop starts. At 13 bytes a pair, 1300 bytes left allow
  // at most 100 pairs.
  if (*pairs > r.remaining() / kMinPairBytes) {
    return base::Err("read {}: gguf key/value count {} exceeds the {} bytes left in the file", path, *pairs,
                     r.remaining());
  }
  ggufMetadata meta;
  for (std::uint64_t i = 0; i < *pairs; ++i) {
    auto key = readGGUFString(r);
    if (!key) return tl::unexpected(key.error());
    auto type = r.Scalar<std::uint32_t>();
    if (!type) return tl::unexpected(type.error());
    auto value = readGGUFValue(r, *type, 0);
    if (!value) return tl::unexpected(value.error());
    // When a key appears twice, the later value wins.
    meta.values.insert_or_assign(std::move(*key), std::move(*value));
  }
  // Without totals the tensor section is neither read nor checked, so plain metadata can be read
  // from a file whose tensor descriptions are damaged.
  if (totals == nullptr) return meta;

  // A description is at least a name length, a dimension count, one
  // dimension, a type and an offset.
  constexpr std::uint64_t kMinTensorBytes = 8 + 4 + 8 + 4 + 8;
  if (*tensors > r.remaining() / kMinTensorBytes) {
    return base::Err("read {}: gguf tensor count {} exceeds the {} bytes left in the file", path, *tensors,
                     r.remaining());
  }
  for (std::uint64_t i = 0; i < *tensors; ++i) {
    auto name = readGGUFString(r);
    if (!name) return tl::unexpected(name.error());
    auto dims = r.Scalar<std::uint32_t>();
    if (!dims) return tl::unexpected(dims.error());
    if (*dims > kMaxGGUFTensorDims) {
      return base::Err("read {}: gguf tensor with {} dimensions (at most {})", path, *dims, kMaxGGUFTensorDims);
    }
    // The product starts at 1, so a tensor without dimensions counts as one element; dimensions
    // 4096 and 32000 give 131,072,000. A zero dimension makes the tensor count for nothing.
    double elements = 1;
    for (std::uint32_t d = 0; d < *dims; ++d) {
      auto n = r.Scalar<std::uint64_t>();
      if (!n) return tl::unexpected(n.error());
      elements *= static_cast<double>(*n);
    }
    // The type and offset are not used, but they must be read to bring the reader to the next
    // description.
    auto type = r.Scalar<std::uint32_t>();
    if (!type) return tl::unexpected(type.error());
    auto offset = r.Scalar<std::uint64_t>();
    if (!offset) return tl::unexpected(offset.error());
    totals->elements += elements;
  }
  return meta;
}

}  // namespace

base::Result<ggufMetadata> readGGUFMetadata(const std::string& path) { return readHeader(path, nullptr); }

std::string FileTypeName(std::int64_t file_type) {
  // The codes model files carry in "general.file_type"; retired codes name nothing.
  static const std::map<std::int64_t, const char*> kNames = {
      {0, "F32"},      {1, "F16"},     {2, "Q4_0"},    {3, "Q4_1"},    {7, "Q8_0"},     {8, "Q5_0"},
      {9, "Q5_1"},     {10, "Q2_K"},   {11, "Q3_K_S"}, {12, "Q3_K_M"}, {13, "Q3_K_L"},  {14, "Q4_K_S"},
      {15, "Q4_K_M"},  {16, "Q5_K_S"}, {17, "Q5_K_M"}, {18, "Q6_K"},   {19, "IQ2_XXS"}, {20, "IQ2_XS"},
      {21, "Q2_K_S"},  {22, "IQ3_XS"}, {23, "IQ3_XXS"}, {24, "IQ1_S"}, {25, "IQ4_NL"},  {26, "IQ3_S"},
      {27, "IQ3_M"},   {28, "IQ2_S"},  {29, "IQ2_M"},  {30, "IQ4_XS"}, {31, "IQ1_M"},   {32, "BF16"},
      {36, "TQ1_0"},   {37, "TQ2_0"},  {38, "MXFP4"}};
  // An unlisted code gives an empty name, not an error: 15 gives "Q4_K_M", while 4 or 33 gives "".
  auto it = kNames.find(file_type);
  return it == kNames.end() ? std::string() : std::string(it->second);
}

namespace {

// The largest whole number of a key that holds one, or a list of them (a
// per-layer head count); 0 when absent.
std::int64_t LargestInt(const ggufMetadata& meta, const std::string& key) {
  auto it = meta.values.find(key);
  if (it == meta.values.end()) return 0;
  std::int64_t best = 0;
  // For a list such as [0, 8, 4] the answer is 8. Entries that are not whole numbers are passed
  // over, and since best starts at 0 negative ones never win.
  if (const auto* list = std::get_if<GGUFArray>(&it->second.v)) {
    for (const auto& v : *list) {
      if (auto n = ValueAsInt(v); n && *n > best) best = *n;
    }
  } else if (auto n = ValueAsInt(it->second); n && *n > 0) {
    best = *n;
  }
  return best;
}

}  // namespace

// Fails only when the header cannot be read. A fact the header lacks keeps the default from
// GGUFFacts, so a caller must expect partly filled results.
base::Result<GGUFFacts> ReadGGUFFacts(const std::string& path) {
  TensorTotals totals;
  auto meta = readHeader(path, &totals);
  if (!meta) return tl::unexpected(meta.error());
  GGUFFacts out;
  if (auto ft = meta->uintAsInt("general.file_type")) out.Quantization = FileTypeName(*ft);
  out.ParameterCountB = totals.elements / 1e9;
  if (auto ctx = meta->contextLength(); ctx && *ctx > 0) out.ContextLength = *ctx;

  const std::string arch = meta->stringValue("general.architecture");
  if (!arch.empty()) {
    const std::int64_t layers = LargestInt(*meta, arch + ".block_count");
    const std::int64_t heads = LargestInt(*meta, arch + ".attention.head_count");
    std::int64_t kv_heads = LargestInt(*meta, arch + ".attention.head_count_kv");
    // Without a separate key/value head count, each attention head is taken to have its own.
    if (kv_heads == 0) kv_heads = heads;
    const std::int64_t embedding = LargestInt(*meta, arch + ".embedding_length");
    std::int64_t key_len = LargestInt(*meta, arch + ".attention.key_length");
    std::int64_t value_len = LargestInt(*meta, arch + ".attention.value_length");
    // Lengths given in the header take precedence; missing ones are derived by splitting the
    // embedding evenly. An embedding of 4096 over 32 heads gives 128. The check on heads also
    // prevents a division by zero.
    if (heads > 0 && embedding > 0) {
      if (key_len == 0) key_len = embedding / heads;
      if (value_len == 0) value_len = embedding / heads;
    }
    // Sizes a header could make up are held far below an overflow.
    constexpr std::int64_t kMaxShape = 1 << 20;
    // Each factor must be positive and below 2^20, so the product stays under 2^20 * 2^20 * 2^21 *
    // 2 = 2^62 and fits a signed 64-bit integer. Otherwise the field is left at its default.
    if (layers > 0 && layers < kMaxShape && kv_heads > 0 && kv_heads < kMaxShape && key_len > 0 &&
        key_len < kMaxShape && value_len > 0 && value_len < kMaxShape) {
      // With 32 layers, 8 key/value heads and lengths of 128 each this is 32 * 8 * 256 * 2 =
      // 131072 bytes per token.
      out.KVBytesPerToken = layers * kv_heads * (key_len + value_len) * 2;
    }
  }
  return out;
}

// Gives the facts of a regular file, parsing it again only when its path, size or modification
// time is new to the memo. Paths that cannot be examined or are not regular files return early and
// are not remembered.
std::optional<GGUFFacts> CachedGGUFFacts(const std::string& path) {
  struct stat st {};
  if (path.empty() || ::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  // Size and time are part of the key, so a rewritten file misses its old entry. The old entry is
  // not removed at that point; it stays until the memo is emptied.
  struct Key {
    std::string path;
    std::int64_t size;
    std::int64_t mtime_ns;
    bool operator<(const Key& o) const { return std::tie(path, size, mtime_ns) < std::tie(o.path, o.size, o.mtime_ns); }
  };
  static std::mutex mu;
  static std::map<Key, std::optional<GGUFFacts>> memo;
  const Key key{path, static_cast<std::int64_t>(st.st_size),
                static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
  {
    // The lock covers the lookup and not the parsing, so a slow file does not hold up callers
    // asking for others. Two threads may therefore parse the same new file at once, and the later
    // store replaces an equal key.
    std::lock_guard lock(mu);
    if (auto it = memo.find(key); it != memo.end()) return it->second;
  }
  std::optional<GGUFFacts> facts;
  // A failed read leaves facts empty, and that is stored too: a broken file is not parsed again on
  // each call while its entry lasts.
  if (auto read = ReadGGUFFacts(path)) facts = *read;
  std::lock_guard lock(mu);
  // Caps the memory used by dropping everything at 256 entries. Results are handed out as copies,
  // so clearing does not affect earlier callers.
  if (memo.size() >= 256) memo.clear();
  memo.insert_or_assign(key, facts);
  return facts;
}

// Adds file size, key/value cache and a buffer allowance of 64 MiB plus a twentieth of the file. A
// 4 GiB file with 131072 bytes per token and a context of 8192 gives 4 + 1 + 0.2625 = 5.2625 GiB.
// Unknown inputs, zero or negative, add nothing.
double EstimateGGUFMemoryGiB(std::int64_t file_bytes, std::int64_t kv_bytes_per_token, std::int64_t context) {
  constexpr double kGiB = 1024.0 * 1024.0 * 1024.0;
  const double weights = file_bytes > 0 ? static_cast<double>(file_bytes) : 0;
  const double kv = kv_bytes_per_token > 0 && context > 0
                        ? static_cast<double>(kv_bytes_per_token) * static_cast<double>(context)
                        : 0;
  const double buffers = 64.0 * 1024 * 1024 + weights / 20;
  return (weights + kv + buffers) / kGiB;
}

// A missing key, a value that is not text and a blank text all come back empty, so callers treat
// empty as absent.
std::string ggufMetadata::stringValue(std::string_view key) const {
  auto it = values.find(key);
  if (it == values.end()) return {};
  const auto* s = std::get_if<std::string>(&it->second.v);
  return s ? std::string(base::TrimSpace(*s)) : std::string();
}

std::optional<std::int64_t> ggufMetadata::uintAsInt(std::string_view key) const {
  auto it = values.find(key);
  if (it == values.end()) return std::nullopt;
  return ValueAsInt(it->second);
}

std::optional<std::int64_t> ggufMetadata::contextLength() const {
  static const char* const kKeys[] = {
      "llama.context_length",    "qwen2.context_length",     "qwen3.context_length",     "gemma.context_length",
      "gemma2.context_length",   "gemma3.context_length",    "gemma4.context_length",    "mistral.context_length",
      "mixtral.context_length",  "deepseek2.context_length", "deepseek3.context_length", "phi3.context_length",
      "phi4.context_length",     "general.context_length"};
  // The list order is the priority: the first key with a positive number wins, even if another key
  // holds a larger one. The scan below runs only when none of them does.
  for (const char* key : kKeys) {
    if (auto n = uintAsInt(key); n && *n > 0) return n;
  }
  struct candidate {
    std::string key;
    std::int64_t ctx;
  };
  std::vector<candidate> found;
  for (const auto& [raw, value] : values) {
    const std::string key = base::ToLowerASCII(base::TrimSpace(raw));
    const bool context_like = key == "context_length" || base::HasSuffix(key, ".context_length") ||
                              base::HasSuffix(key, ".max_position_embeddings") ||
                              base::HasSuffix(key, ".max_sequence_length") || base::HasSuffix(key, ".sliding_window");
    if (!context_like) continue;
    // Looks up the key as stored, because the lowered and trimmed form may not exist in the map.
    if (auto n = uintAsInt(raw); n && *n > 0) found.push_back({key, *n});
  }
  if (found.empty()) return std::nullopt;
  // The largest value wins, so a sliding window of 4096 does not hide a context length of 8192. If
  // the window is the sole match, it is what gets returned.
  std::sort(found.begin(), found.end(), [](const candidate& a, const candidate& b) {
    if (a.ctx != b.ctx) return a.ctx > b.ctx;
    return a.key < b.key;
  });
  return found.front().ctx;
}

// ---- Names, type, candidates ----

std::string defaultModelName(std::string_view path) {
  std::string base = PathBase(path);
  std::string ext = PathExt(base);
  // Cuts the last extension alone: "Foo.Q4_K_M.gguf" becomes "Foo.Q4_K_M". A file named just
  // ".gguf" leaves nothing and gets the fixed fallback.
  std::string stem(base::TrimSpace(std::string_view(base).substr(0, base.size() - ext.size())));
  return stem.empty() ? "imported-model" : stem;
}

// Recognises names that look like a hash: 16 to 128 characters, all hexadecimal digits. A short
// word such as "cafe" stays a proper name.
bool isOpaqueModelName(std::string_view name) {
  std::string_view t = base::TrimSpace(name);
  if (t.size() < 16 || t.size() > 128) return false;
  return std::all_of(t.begin(), t.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  });
}

// The order of names is the order of preference; blank and hash-like ones are skipped.
std::string readableModelName(const std::vector<std::string>& names) {
  for (const auto& n : names) {
    std::string_view t = base::TrimSpace(n);
    if (!t.empty() && !isOpaqueModelName(t)) return std::string(t);
  }
  return {};
}

std::vector<std::string> scanMMProjCandidates(const std::string& dir, const std::string& main_path) {
  return ScanCandidates(dir, main_path, "mmproj");
}

std::vector<std::string> scanDFlashCandidates(const std::string& dir, const std::string& main_path) {
  return ScanCandidates(dir, main_path, "dflash");
}

// Tries the evidence in turn: telling keys, then the architecture name, then a projector file
// beside the model. The last step reads the directory, so the same model can change type when such
// a file is added or removed.
std::string detectModelType(const ggufMetadata& meta, const std::string& main_path) {
  for (const char* key :
       {"mmproj", "clip.has_vision_encoder", "vision.has_llava_projector", "general.mmproj", "llava.projector_type"}) {
    // The presence of the key decides; its value is not looked at.
    if (meta.values.count(std::string_view(key)) != 0) return "multimodal";
  }
  const std::string arch = base::ToLowerASCII(meta.stringValue("general.architecture"));
  for (const char* word : {"llava", "vl", "vision"}) {
    if (arch.find(word) != std::string::npos) return "multimodal";
  }
  if (!scanMMProjCandidates(PathDir(main_path), main_path).empty()) return "multimodal";
  return "text-generation";
}

// ---- Probe and checks ----

base::Result<ProbeResult> ProbeLocalModel(std::string_view raw_path) {
  std::string_view trimmed = base::TrimSpace(raw_path);
  if (trimmed.empty()) return base::Err("main gguf path is required");
  const std::string path = config::CleanPath(trimmed);
  if (base::ToLowerASCII(PathExt(path)) != ".gguf") return base::Err("main gguf path must be a .gguf file: {}", path);
  // Comes before the header is opened, so that a missing file is reported as a not-found client
  // fault; the open error in readHeader carries no such mark.
  if (auto st = StatPath(path); !st) return tl::unexpected(st.error());
  auto meta = readGGUFMetadata(path);
  if (!meta) return tl::unexpected(meta.error());

  ProbeResult out;
  out.MainGGUFPath = path;
  out.DefaultName = defaultModelName(path);
  std::string display =
      readableModelName({meta->stringValue("general.name"), meta->stringValue("general.basename")});
  // Falls back to the file name, and to a fixed label when that looks like a hash as well.
  if (display.empty()) display = isOpaqueModelName(out.DefaultName) ? "本地导入模型" : out.DefaultName;
  // The English label is chosen by comparing with the Chinese one, so the literal here must stay
  // identical to the one assigned above. A real name is used for both languages.
  out.DisplayName = {{"zh", display}, {"en", display == "本地导入模型" ? "Imported local model" : display}};
  const std::string arch = meta->stringValue("general.architecture");
  if (arch.empty()) {
    out.Description = {{"zh", "本地导入 GGUF 模型"}, {"en", "Imported local GGUF model"}};
  } else {
    out.Description = {{"zh", fmt::format("本地导入 GGUF 模型 ({})", arch)},
                       {"en", fmt::format("Imported local GGUF model ({})", arch)}};
  }
  if (auto ctx = meta->contextLength(); ctx && *ctx > 0) out.DetectedParameters["context_size"] = *ctx;
  if (!arch.empty()) out.DetectedParameters["architecture"] = arch;
  if (auto basename = meta->stringValue("general.basename"); !basename.empty()) {
    out.DetectedParameters["basename"] = basename;
  }
  if (auto q = meta->stringValue("general.quantization_version"); !q.empty()) {
    out.DetectedParameters["quantization_version"] = q;
  }
  out.Type = detectModelType(*meta, path);
  const std::string dir = PathDir(path);
  out.MMProjCandidates = scanMMProjCandidates(dir, path);
  out.DFlashCandidates = scanDFlashCandidates(dir, path);
  // The lists are sorted, so the suggestion is the first name in byte order.
  if (!out.MMProjCandidates.empty()) out.AutoDetectedMMProj = out.MMProjCandidates.front();
  if (!out.DFlashCandidates.empty()) out.AutoDetectedDFlash = out.DFlashCandidates.front();
  out.DetectedArchitecture = arch;
  return out;
}

base::Status ValidateMMProjPair(std::string_view main_path, std::string_view mmproj_path) {
  std::string_view main = base::TrimSpace(main_path);
  std::string_view mmproj = base::TrimSpace(mmproj_path);
  if (mmproj.empty()) return base::Err("mmproj path is required");
  const std::string main_clean = config::CleanPath(main);
  const std::string mmproj_clean = config::CleanPath(mmproj);
  if (base::ToLowerASCII(PathExt(mmproj_clean)) != ".gguf") return base::Err("mmproj path must be a .gguf file");
  if (auto st = StatPath(mmproj_clean); !st) return st;
  // Compares the cleaned path texts without regard to ASCII case or better knowledge of the disk:
  // links are not resolved, so two spellings of one directory through a link do not match.
  if (!base::EqualFold(PathDir(main_clean), PathDir(mmproj_clean))) {
    return base::Err("mmproj must be in the same directory as main gguf");
  }
  return base::Ok();
}

base::Status ValidateDFlashPair(std::string_view main_path, std::string_view dflash_path) {
  const std::string main_clean = config::CleanPath(base::TrimSpace(main_path));
  std::string_view dflash = base::TrimSpace(dflash_path);
  // An empty path means that none was chosen and is accepted, whereas ValidateMMProjPair treats it
  // as an error.
  if (dflash.empty()) return base::Ok();
  const std::string dflash_clean = config::CleanPath(dflash);
  if (base::ToLowerASCII(PathExt(dflash_clean)) != ".gguf") return base::Err("dflash path must be a .gguf file");
  struct stat st {};
  if (::stat(dflash_clean.c_str(), &st) != 0) return base::Err(StatError(dflash_clean, errno));
  // Stricter than StatPath, which would let a directory through. As stat follows links, a link to
  // a regular file is accepted.
  if (!S_ISREG(st.st_mode)) return base::Err("dflash path must be a regular file");
  if (!base::EqualFold(PathDir(main_clean), PathDir(dflash_clean))) {
    return base::Err("dflash must be in the same directory as main gguf");
  }
  // The directories are known to match by now, so equal base names mean the model was paired with
  // itself.
  if (base::EqualFold(PathBase(main_clean), PathBase(dflash_clean))) {
    return base::Err("dflash path must differ from main gguf");
  }
  return base::Ok();
}

// Fields that were not detected are left out instead of being written empty, so a reader must
// treat those keys as optional; the first five are present in each result.
void to_json(base::OrderedJson& j, const ProbeResult& v) {
  j = base::OrderedJson::object();
  j["main_gguf_path"] = v.MainGGUFPath;
  j["default_name"] = v.DefaultName;
  j["display_name"] = v.DisplayName;
  j["description"] = v.Description;
  j["type"] = v.Type;
  if (!v.AutoDetectedMMProj.empty()) j["auto_detected_mmproj"] = v.AutoDetectedMMProj;
  if (!v.MMProjCandidates.empty()) j["mmproj_candidates"] = v.MMProjCandidates;
  if (!v.AutoDetectedDFlash.empty()) j["auto_detected_dflash"] = v.AutoDetectedDFlash;
  if (!v.DFlashCandidates.empty()) j["dflash_candidates"] = v.DFlashCandidates;
  if (v.DetectedParameters.is_object() && !v.DetectedParameters.empty()) {
    // Goes through text to rebuild the parameters as the ordered JSON type used for the output.
    j["detected_parameters"] = base::OrderedJson::parse(v.DetectedParameters.dump());
  }
  if (!v.DetectedArchitecture.empty()) j["detected_architecture"] = v.DetectedArchitecture;
}

}  // namespace brindell::manager::localmodel
