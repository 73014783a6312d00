// Small images of every format for tests; links stb and libwebp's encoder.
#pragma once

#include "utils/image/image.h"

#include <stb/stb_image_write.h>
#include <webp/encode.h>

#include <algorithm>
#include <cstdint>
#include <string>

namespace brindell::utils::image::testutil {

// An opaque w x h picture whose colour varies across it.
inline Picture Gradient(int w, int h) {
  Picture pic;
  pic.width = w;
  pic.height = h;
  pic.rgba.resize(static_cast<std::size_t>(w) * h * 4);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      unsigned char* p = &pic.rgba[(static_cast<std::size_t>(y) * w + x) * 4];
      p[0] = static_cast<unsigned char>(x * 255 / std::max(w - 1, 1));
      p[1] = static_cast<unsigned char>(y * 255 / std::max(h - 1, 1));
      p[2] = 128;
      p[3] = 255;
    }
  }
  return pic;
}

inline std::string PNG(int w, int h) { return *EncodePNG(Gradient(w, h)); }
inline std::string JPEG(int w, int h) { return *EncodeJPEG(Gradient(w, h), 90); }

inline std::string BMP(int w, int h) {
  Picture pic = Gradient(w, h);
  std::string out;
  auto append = [](void* ctx, void* data, int size) {
    static_cast<std::string*>(ctx)->append(static_cast<const char*>(data), static_cast<std::size_t>(size));
  };
  stbi_write_bmp_to_func(append, &out, w, h, 4, pic.rgba.data());
  return out;
}

inline std::string WebP(int w, int h) {
  Picture pic = Gradient(w, h);
  std::uint8_t* enc = nullptr;
  std::size_t n = WebPEncodeLosslessRGBA(pic.rgba.data(), w, h, w * 4, &enc);
  std::string out(reinterpret_cast<const char*>(enc), n);
  WebPFree(enc);
  return out;
}

// A w x h GIF of one colour (w, h below 65536). The LZW stream sends a clear
// code before every pair of pixels, so its codes stay three bits wide.
inline std::string GIF(int w, int h) {
  auto le16 = [](int v) { return std::string{static_cast<char>(v & 0xff), static_cast<char>((v >> 8) & 0xff)}; };
  std::string out = "GIF89a" + le16(w) + le16(h) + std::string("\x80\x00\x00", 3);
  out += std::string("\xff\x00\x00\x00\x00\xff", 6);  // two colours: red, blue
  out += "," + le16(0) + le16(0) + le16(w) + le16(h) + std::string("\x00\x02", 2);
  std::string data;
  std::uint32_t acc = 0;
  int bits = 0;
  auto put = [&](int code) {
    acc |= static_cast<std::uint32_t>(code) << bits;
    bits += 3;
    while (bits >= 8) {
      data += static_cast<char>(acc & 0xff);
      acc >>= 8;
      bits -= 8;
    }
  };
  const long pixels = static_cast<long>(w) * h;
  for (long i = 0; i < pixels; ++i) {
    if (i % 2 == 0) put(4);  // clear
    put(0);
  }
  put(5);  // end of information
  if (bits > 0) data += static_cast<char>(acc & 0xff);
  for (std::size_t i = 0; i < data.size(); i += 255) {
    std::string block = data.substr(i, 255);
    out += static_cast<char>(block.size());
    out += block;
  }
  out += std::string("\x00;", 2);
  return out;
}

// The first bytes of a PNG that declares w x h; no pixel data follows.
inline std::string PNGHeader(std::uint32_t w, std::uint32_t h) {
  auto be32 = [](std::uint32_t v) {
    return std::string{static_cast<char>(v >> 24), static_cast<char>((v >> 16) & 0xff),
                       static_cast<char>((v >> 8) & 0xff), static_cast<char>(v & 0xff)};
  };
  return std::string("\x89PNG\r\n\x1a\n", 8) + be32(13) + "IHDR" + be32(w) + be32(h) +
         std::string("\x08\x06\x00\x00\x00", 5) + be32(0);
}

}  // namespace brindell::utils::image::testutil
