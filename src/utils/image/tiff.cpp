// TIFF through libtiff, read from memory.
#include "utils/image/image.h"

#include <tiffio.h>

#include <algorithm>
#include <cstring>
#include <utility>

namespace brindell::utils::image::internal {

namespace {

// The read cursor libtiff gets as its client handle. It holds only a view, and libtiff keeps a
// pointer to it, so both the struct and the bytes must outlive the TIFF.
struct TIFFMemory {
  std::string_view bytes;
  toff_t pos = 0;
};

tsize_t TIFFMemRead(thandle_t h, tdata_t buf, tsize_t n) {
  auto* m = static_cast<TIFFMemory*>(h);
  // Seeking can leave pos past the end; testing it first keeps the unsigned subtraction below from
  // wrapping. With 10 bytes and pos 8, a request for 4 returns 2.
  if (m->pos >= m->bytes.size()) return 0;
  tsize_t take = std::min<tsize_t>(n, static_cast<tsize_t>(m->bytes.size() - m->pos));
  std::memcpy(buf, m->bytes.data() + m->pos, static_cast<std::size_t>(take));
  m->pos += static_cast<toff_t>(take);
  return take;
}
tsize_t TIFFMemWrite(thandle_t, tdata_t, tsize_t) { return -1; }
toff_t TIFFMemSeek(thandle_t h, toff_t off, int whence) {
  auto* m = static_cast<TIFFMemory*>(h);
  toff_t base = whence == SEEK_CUR ? m->pos : whence == SEEK_END ? m->bytes.size() : 0;
  // The position is not clamped here; TIFFMemRead answers 0 for one beyond the end.
  m->pos = base + off;
  return m->pos;
}
int TIFFMemClose(thandle_t) { return 0; }
toff_t TIFFMemSize(thandle_t h) { return static_cast<TIFFMemory*>(h)->bytes.size(); }
// Returning 0 reports that no mapping is available, so data comes through TIFFMemRead.
int TIFFMemMap(thandle_t, tdata_t*, toff_t*) { return 0; }
void TIFFMemUnmap(thandle_t, tdata_t, toff_t) {}

TIFF* Open(TIFFMemory& mem) {
  // "r" opens for reading and "m" turns memory mapping off.
  return TIFFClientOpen("image", "rm", &mem, TIFFMemRead, TIFFMemWrite, TIFFMemSeek, TIFFMemClose, TIFFMemSize,
                        TIFFMemMap, TIFFMemUnmap);
}

std::pair<std::uint32_t, std::uint32_t> Size(TIFF* tif) {
  // A missing tag leaves its side at 0, which DecodeTIFF rejects as an invalid format.
  std::uint32_t w = 0, h = 0;
  TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &w);
  TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &h);
  return {w, h};
}

}  // namespace

base::Result<Info> ReadTIFFInfo(std::string_view bytes) {
  TIFFMemory mem{bytes};
  TIFF* tif = Open(mem);
  if (tif == nullptr) return base::Err("tiff: invalid format");
  const auto [w, h] = Size(tif);
  TIFFClose(tif);
  // The tags are unsigned 32-bit, while Info holds int, so larger values are refused before the
  // casts.
  if (w > static_cast<std::uint32_t>(INT32_MAX) || h > static_cast<std::uint32_t>(INT32_MAX)) {
    return base::Err("tiff: invalid format");
  }
  return Info{"tiff", static_cast<int>(w), static_cast<int>(h)};
}

base::Result<Picture> DecodeTIFF(std::string_view bytes, std::int64_t max_pixels) {
  TIFFMemory mem{bytes};
  TIFF* tif = Open(mem);
  if (tif == nullptr) return base::Err("tiff: invalid format");
  const auto [w, h] = Size(tif);
  // Checked before the raster is allocated; exactly max_pixels still passes.
  if (static_cast<std::int64_t>(w) * h > max_pixels) {
    TIFFClose(tif);
    return base::Err("tiff: image of {}x{} pixels is too large", w, h);
  }
  std::vector<std::uint32_t> raster(static_cast<std::size_t>(w) * h);
  // Picture wants the top row first, whereas libtiff's plain RGBA read starts at the bottom, hence
  // the explicit orientation. The final 0 asks libtiff not to stop at the first read error.
  const bool ok = w > 0 && h > 0 && TIFFReadRGBAImageOriented(tif, w, h, raster.data(), ORIENTATION_TOPLEFT, 0) != 0;
  TIFFClose(tif);
  if (!ok) return base::Err("tiff: invalid format");
  Picture pic;
  pic.format = "tiff";
  pic.width = static_cast<int>(w);
  pic.height = static_cast<int>(h);
  pic.rgba.resize(raster.size() * 4);
  for (std::size_t i = 0; i < raster.size(); ++i) {
    // Each raster word packs one pixel with red in the low byte and alpha in the high one:
    // 0xFF0000C8 becomes 200, 0, 0, 255.
    pic.rgba[i * 4] = static_cast<unsigned char>(TIFFGetR(raster[i]));
    pic.rgba[i * 4 + 1] = static_cast<unsigned char>(TIFFGetG(raster[i]));
    pic.rgba[i * 4 + 2] = static_cast<unsigned char>(TIFFGetB(raster[i]));
    pic.rgba[i * 4 + 3] = static_cast<unsigned char>(TIFFGetA(raster[i]));
  }
  return pic;
}

}  // namespace brindell::utils::image::internal
