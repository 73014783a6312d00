#include "service/visualmonitor/png.h"

#include "base/crypto.h"
#include "base/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <vector>

namespace brindell::service::visualmonitor {
namespace {

// Deflated bytes go out as IDAT chunks of at most this size.
constexpr std::size_t kChunkBytes = std::size_t{64} << 10;
constexpr int kFilters = 5;  // none, sub, up, average, Paeth

void PutU32(std::string& out, std::uint32_t v) {
  out.push_back(static_cast<char>(v >> 24));
  out.push_back(static_cast<char>(v >> 16));
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v));
}

// A whole chunk: length, type, data and the CRC over type and data.
base::Status PutChunk(const pngSink& sink, std::string_view type, std::string_view data) {
  std::string head;
  PutU32(head, static_cast<std::uint32_t>(data.size()));
  head.append(type);
  uLong crc = crc32(0, reinterpret_cast<const Bytef*>(type.data()), static_cast<uInt>(type.size()));
  crc = crc32(crc, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size()));
  if (auto st = sink(head); !st) return st;
  if (!data.empty()) {
    if (auto st = sink(data); !st) return st;
  }
  std::string tail;
  PutU32(tail, static_cast<std::uint32_t>(crc));
  return sink(tail);
}

unsigned char Paeth(int a, int b, int c) {
  const int p = a + b - c;
  const int pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
  if (pa <= pb && pa <= pc) return static_cast<unsigned char>(a);
  if (pb <= pc) return static_cast<unsigned char>(b);
  return static_cast<unsigned char>(c);
}

// Fills out (1 + n bytes) with filter f of row cur over prev (the row above,
// zeros for the first), pixels of kPixel bytes, and returns the usual
// estimate of how well it will compress: the sum of the bytes read as signed.
template <std::size_t kPixel>
std::uint64_t Filter(int f, const unsigned char* cur, const unsigned char* prev, std::size_t n, unsigned char* out) {
  out[0] = static_cast<unsigned char>(f);
  unsigned char* o = out + 1;
  std::uint64_t cost = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const int a = i >= kPixel ? cur[i - kPixel] : 0;
    const int b = prev[i];
    const int c = i >= kPixel ? prev[i - kPixel] : 0;
    int v = cur[i];
    switch (f) {
      case 1: v -= a; break;
      case 2: v -= b; break;
      case 3: v -= (a + b) >> 1; break;
      case 4: v -= Paeth(a, b, c); break;
      default: break;
    }
    o[i] = static_cast<unsigned char>(v);
    cost += static_cast<std::uint64_t>(std::abs(static_cast<int>(static_cast<signed char>(o[i]))));
  }
  return cost;
}

// Ends the deflate stream however the encode leaves.
struct deflateEnder {
  z_stream* zs;
  ~deflateEnder() { deflateEnd(zs); }
};

}  // namespace

base::Status streamPNG(const shell::FrameImage& image, const ChangeRect& r, const pngSink& sink) {
  const ChangeRect b = frameBounds(image);
  if (r.Empty() || r.Left < b.Left || r.Top < b.Top || r.Right > b.Right || r.Bottom > b.Bottom) {
    return base::Err("png: rectangle {},{} {}x{} is not inside the {}x{} picture", r.Left, r.Top, r.Width(),
                     r.Height(), b.Width(), b.Height());
  }
  if (image.channels != 3 && image.channels != 4) {
    return base::Err("png: pictures of {} channels are not supported", image.channels);
  }
  const auto pixel = static_cast<std::size_t>(image.channels);
  const auto stride = static_cast<std::size_t>(image.width) * pixel;
  if (image.rgba.size() < stride * static_cast<std::size_t>(image.height)) {
    return base::Err("png: the picture holds fewer bytes than {}x{} pixels", image.width, image.height);
  }
  std::string head("\x89PNG\r\n\x1a\n", 8);
  if (auto st = sink(head); !st) return st;
  std::string ihdr;
  PutU32(ihdr, static_cast<std::uint32_t>(r.Width()));
  PutU32(ihdr, static_cast<std::uint32_t>(r.Height()));
  // 8 bits, RGBA (6) or RGB (2), deflate, adaptive filters, no interlace.
  const char colour = pixel == 4 ? '\x06' : '\x02';
  ihdr.append({'\x08', colour, '\x00', '\x00', '\x00'});
  if (auto st = PutChunk(sink, "IHDR", ihdr); !st) return st;

  z_stream zs{};
  if (deflateInit(&zs, Z_DEFAULT_COMPRESSION) != Z_OK) return base::Err("png: cannot set up deflate");
  deflateEnder ender{&zs};
  std::string out(kChunkBytes, '\0');
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  // Deflates what zs holds; a full output buffer goes out as one chunk.
  auto pump = [&](int flush) -> base::Status {
    for (;;) {
      const int rc = deflate(&zs, flush);
      if (rc == Z_STREAM_ERROR) return base::Err("png: deflate failed");
      if (rc == Z_STREAM_END) return base::Ok();
      if (zs.avail_out == 0) {
        if (auto st = PutChunk(sink, "IDAT", out); !st) return st;
        zs.next_out = reinterpret_cast<Bytef*>(out.data());
        zs.avail_out = static_cast<uInt>(out.size());
        continue;
      }
      if (flush != Z_FINISH && zs.avail_in == 0) return base::Ok();
    }
  };

  const auto n = static_cast<std::size_t>(r.Width()) * pixel;
  const std::vector<unsigned char> zeros(n, 0);
  std::array<std::vector<unsigned char>, kFilters> rows;
  for (auto& row : rows) row.resize(n + 1);
  for (std::int64_t y = r.Top; y < r.Bottom; ++y) {
    const unsigned char* cur =
        image.rgba.data() + static_cast<std::size_t>(y) * stride + static_cast<std::size_t>(r.Left) * pixel;
    const unsigned char* prev = y == r.Top ? zeros.data() : cur - stride;
    int best = 0;
    std::uint64_t best_cost = UINT64_MAX;
    for (int f = 0; f < kFilters; ++f) {
      unsigned char* filtered = rows[static_cast<std::size_t>(f)].data();
      const std::uint64_t cost =
          pixel == 4 ? Filter<4>(f, cur, prev, n, filtered) : Filter<3>(f, cur, prev, n, filtered);
      if (cost < best_cost) {
        best = f;
        best_cost = cost;
      }
    }
    zs.next_in = rows[static_cast<std::size_t>(best)].data();
    zs.avail_in = static_cast<uInt>(n + 1);
    if (auto st = pump(Z_NO_FLUSH); !st) return st;
  }
  if (auto st = pump(Z_FINISH); !st) return st;
  if (const std::size_t left = out.size() - zs.avail_out; left > 0) {
    if (auto st = PutChunk(sink, "IDAT", std::string_view(out.data(), left)); !st) return st;
  }
  return PutChunk(sink, "IEND", {});
}

base::Result<storedPNG> writePNGFile(const std::string& path, const shell::FrameImage& image, const ChangeRect& r,
                                     unsigned mode) {
  const std::filesystem::path target(path);
  // A name the start-up's sweep of half-written files knows.
  std::string tmp;
  int fd = -1;
  for (int attempt = 0; attempt < 8 && fd < 0; ++attempt) {
    std::string random;
    for (char c : base::NewUUID()) {
      if (c != '-' && random.size() < 6) random.push_back(c);
    }
    tmp = (target.parent_path() / ("." + target.filename().string() + ".tmp-" + random)).string();
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, static_cast<mode_t>(mode));
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) return tl::unexpected(base::ErrnoError("create temporary file for " + path, errno));
  auto fail = [&](base::Error err) -> base::Result<storedPNG> {
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    return tl::unexpected(std::move(err));
  };
  storedPNG out;
  base::Sha256 sha;
  auto written = streamPNG(image, r, [&](std::string_view bytes) -> base::Status {
    if (auto st = base::WriteAll(fd, bytes); !st) return st;
    sha.Update(bytes);
    out.bytes += static_cast<std::int64_t>(bytes.size());
    return base::Ok();
  });
  if (!written) return fail(written.error());
  if (::fsync(fd) != 0) return fail(base::ErrnoError("sync " + path, errno));
  const int closed = ::close(fd);
  fd = -1;
  if (closed != 0) return fail(base::ErrnoError("close " + path, errno));
  if (::rename(tmp.c_str(), path.c_str()) != 0) return fail(base::ErrnoError("rename " + path, errno));
  // Make the rename itself durable.
  if (const int dir = ::open(target.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  out.sha256 = sha.FinalHex();
  return out;
}

}  // namespace brindell::service::visualmonitor
