#pragma once
// PNG fixtures for the skin and cape tests, made with libpng: skins whose arm columns are transparent or not,
// palette and grey images, other sizes, and extra chunks put in front of the pixels.

#include <png.h>
#include <zlib.h>

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

namespace zarvo_fakes {

struct PngPixels {
  std::uint32_t width = 64;
  std::uint32_t height = 64;
  int color_type = PNG_COLOR_TYPE_RGBA;
  // Rows of 8-bit samples as the colour type has them (palette indices for a palette image).
  std::vector<std::uint8_t> pixels;
  std::vector<png_color> palette;
  std::vector<png_byte> trns;  // palette alpha values
};

namespace detail {
inline void append_png(png_structp png, png_bytep data, png_size_t length) {
  static_cast<std::string*>(png_get_io_ptr(png))->append(reinterpret_cast<const char*>(data), length);
}
inline void no_flush(png_structp) {}
}  // namespace detail

inline std::string encode_png(const PngPixels& image) {
  std::string out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    throw std::runtime_error("could not encode the fixture");
  }
  png_set_write_fn(png, &out, detail::append_png, detail::no_flush);
  png_set_IHDR(png, info, image.width, image.height, 8, image.color_type, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  if (!image.palette.empty()) png_set_PLTE(png, info, image.palette.data(), static_cast<int>(image.palette.size()));
  if (!image.trns.empty()) png_set_tRNS(png, info, image.trns.data(), static_cast<int>(image.trns.size()), nullptr);
  png_write_info(png, info);
  const std::size_t stride = image.pixels.size() / image.height;
  for (std::uint32_t y = 0; y < image.height; ++y) {
    png_write_row(png, const_cast<png_bytep>(image.pixels.data() + stride * y));
  }
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

// The columns a 3-pixel arm leaves unused (inclusive bounds): x0, x1, y0, y1.
inline constexpr std::uint32_t slim_columns[4][4] = {{50, 51, 16, 19}, {54, 55, 20, 31}, {42, 43, 48, 51}, {46, 47, 52, 63}};

inline bool in_slim_columns(std::uint32_t x, std::uint32_t y) {
  for (const auto& r : slim_columns) {
    if (x >= r[0] && x <= r[1] && y >= r[2] && y <= r[3]) return true;
  }
  return false;
}

// An RGBA skin, opaque everywhere but the slim columns when `slim`; `seed` makes different images.
inline std::string skin_image(bool slim, std::uint32_t height = 64, std::uint8_t seed = 0) {
  PngPixels image;
  image.height = height;
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < 64; ++x) {
      const bool clear = slim && in_slim_columns(x, y);
      image.pixels.insert(image.pixels.end(), {static_cast<std::uint8_t>(x * 4), static_cast<std::uint8_t>(y * 4), seed,
                                             static_cast<std::uint8_t>(clear ? 0 : 255)});
    }
  }
  return encode_png(image);
}

// A 64x32 RGBA cape.
inline std::string cape_image(std::uint8_t seed = 0) {
  PngPixels image;
  image.height = 32;
  for (std::uint32_t i = 0; i < 64 * 32; ++i) image.pixels.insert(image.pixels.end(), {seed, 40, 90, 255});
  return encode_png(image);
}

// The PNG with a chunk of the given type and data put right after IHDR.
inline std::string with_chunk(const std::string& png, const std::string& type, const std::string& data) {
  std::string chunk;
  const auto put_u32 = [&](std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) chunk += static_cast<char>((v >> shift) & 0xff);
  };
  put_u32(static_cast<std::uint32_t>(data.size()));
  const std::string body = type + data;
  chunk += body;
  put_u32(static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size()))));
  // Signature (8) and IHDR (4 + 4 + 13 + 4).
  return png.substr(0, 33) + chunk + png.substr(33);
}

}  // namespace zarvo_fakes
