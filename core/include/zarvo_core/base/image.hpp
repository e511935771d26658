#pragma once
// A small raster kit: colours, an RGBA pixel buffer, the colour mix every painted image uses, and PNG files.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zarvo_core::image {

struct Rgb {
  std::uint8_t r = 0;
  std::uint8_t g = 0;
  std::uint8_t b = 0;
  bool operator==(const Rgb&) const = default;
};

// "Rgb(13, 11, 20)": this exact form ends up in files whose change means "paint again".
std::string to_text(Rgb colour);

inline constexpr Rgb black{0, 0, 0};
inline constexpr Rgb white{255, 255, 255};

// width × height pixels of r, g, b, a, row by row from the top.
class Canvas {
 public:
  // Opaque black.
  Canvas(std::uint32_t width, std::uint32_t height);
  static Canvas transparent(std::uint32_t width, std::uint32_t height);

  std::uint32_t width() const { return width_; }
  std::uint32_t height() const { return height_; }
  // Coordinates outside the canvas are ignored.
  void set(std::int64_t x, std::int64_t y, Rgb colour, std::uint8_t alpha = 255);
  Rgb at(std::uint32_t x, std::uint32_t y) const;
  std::uint8_t alpha_at(std::uint32_t x, std::uint32_t y) const;
  // The pixels without alpha (3 bytes each) or with it (4 bytes each).
  std::vector<std::uint8_t> rgb() const;
  const std::vector<std::uint8_t>& rgba() const { return pixels_; }

 private:
  Canvas(std::uint32_t width, std::uint32_t height, std::uint8_t alpha);
  std::uint32_t width_;
  std::uint32_t height_;
  std::vector<std::uint8_t> pixels_;
};

// The colour between a and b at factor k, in single precision per channel, rounded half away from zero, clamped.
Rgb mix(Rgb a, Rgb b, float k);
// One channel value brought to a byte the way mix does: rounded half away from zero, clamped to 0..255.
std::uint8_t to_channel(float value);
// "#rrggbb" or "#rgb" (hex digits of either case, nothing around them); none for anything else.
std::optional<Rgb> parse_hex(std::string_view text);

// Writes a PNG (8 bits, RGB or RGBA, not interlaced) in place, creating the parent folders. `bytes` are rgb() or
// rgba() of a canvas of that size. Failures are Errors with the first failing step's text.
void write_png(const std::filesystem::path& path, std::uint32_t width, std::uint32_t height, bool with_alpha,
               const std::vector<std::uint8_t>& bytes);

// A PNG decoded to 8-bit RGBA.
struct Decoded {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;
  bool alpha = false;  // the file carried transparency (an alpha channel or a tRNS chunk); else every alpha is 255
};
// Decodes PNG bytes of any colour type; a file that is not a PNG is an Error.
Decoded decode_png(std::string_view bytes);

// Bounds for decoding a file from outside, so a small file cannot unpack into a large amount of memory: the
// largest width and height, the most any one chunk may unpack to, and how many ancillary chunks are kept.
// A file over any of them, or with any fault the decoder would otherwise let pass, fails to decode.
struct DecodeLimits {
  std::uint32_t max_width = 0;
  std::uint32_t max_height = 0;
  std::size_t max_chunk_bytes = 0;
  std::uint32_t max_chunks = 0;
};
Decoded decode_png(std::string_view bytes, const DecodeLimits& limits);

}  // namespace zarvo_core::image
