/*
 * Keeps RGBA pixels in memory, mixes and parses colours, and reads and writes PNG through libpng.
 * Each PNG direction is split in two: an outer function owns the buffers, the error text and the
 * libpng structs, and an inner one makes the calls that may jump. A libpng error reaches
 * on_png_error, which stores the message and jumps to the setjmp of the inner function. That
 * function returns false, and the outer one frees the structs before it throws.
 */
#include "zarvo_core/base/image.hpp"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <system_error>

#include <fmt/format.h>
#include <png.h>

#include "zarvo_core/base/error.hpp"
#include "zarvo_core/base/fsio.hpp"

namespace zarvo_core::image {

std::string to_text(Rgb colour) { return fmt::format("Rgb({}, {}, {})", colour.r, colour.g, colour.b); }

Canvas::Canvas(std::uint32_t width, std::uint32_t height) : Canvas(width, height, 255) {}

// Pixels lie row by row, four bytes each, starting as black. Widening before the multiplication
// matters: 40000 x 40000 x 4 is 6.4 billion, more than 32 bits hold.
Canvas::Canvas(std::uint32_t width, std::uint32_t height, std::uint8_t alpha)
    : width_(width), height_(height), pixels_(std::size_t{width} * height * 4, 0) {
  for (std::size_t i = 3; i < pixels_.size(); i += 4) pixels_[i] = alpha;
}

Canvas Canvas::transparent(std::uint32_t width, std::uint32_t height) { return Canvas(width, height, 0); }

void Canvas::set(std::int64_t x, std::int64_t y, Rgb colour, std::uint8_t alpha) {
  // Points outside the canvas are dropped, so a caller may draw shapes that cross its edges.
  // Inside, the old pixel is replaced, not blended.
  if (x < 0 || y < 0 || x >= width_ || y >= height_) return;
  auto* p = &pixels_[(static_cast<std::size_t>(y) * width_ + static_cast<std::size_t>(x)) * 4];
  p[0] = colour.r;
  p[1] = colour.g;
  p[2] = colour.b;
  p[3] = alpha;
}

// Unlike set, this does no range check: x must be below the width and y below the height. The same
// holds for alpha_at.
Rgb Canvas::at(std::uint32_t x, std::uint32_t y) const {
  const auto* p = &pixels_[(std::size_t{y} * width_ + x) * 4];
  return {p[0], p[1], p[2]};
}

std::uint8_t Canvas::alpha_at(std::uint32_t x, std::uint32_t y) const {
  return pixels_[(std::size_t{y} * width_ + x) * 4 + 3];
}

// Alpha is dropped without blending, so a fully transparent pixel still yields its stored colour.
std::vector<std::uint8_t> Canvas::rgb() const {
  std::vector<std::uint8_t> out;
  out.reserve(std::size_t{width_} * height_ * 3);
  for (std::size_t i = 0; i < pixels_.size(); i += 4) out.insert(out.end(), &pixels_[i], &pixels_[i] + 3);
  return out;
}

std::uint8_t to_channel(float value) {
  const float rounded = std::round(value);  // halves away from zero
  // Written as a negation so that NaN, which fails every comparison, also becomes 0 instead of
  // reaching the cast, where it would be undefined.
  if (!(rounded > 0.0f)) return 0;
  if (rounded > 255.0f) return 255;
  return static_cast<std::uint8_t>(rounded);
}

namespace {

// Moves from a towards b by the share k: 100 and 200 at 0.25 give 100 + 25 = 125. A k outside 0 to
// 1 overshoots and is then clamped by to_channel.
std::uint8_t mix_channel(std::uint8_t a, std::uint8_t b, float k) {
  const float fa = static_cast<float>(a);
  const float diff = static_cast<float>(b) - fa;
  const float product = diff * k;
  return to_channel(fa + product);
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

Rgb mix(Rgb a, Rgb b, float k) { return {mix_channel(a.r, b.r, k), mix_channel(a.g, b.g, k), mix_channel(a.b, b.b, k)}; }

// Takes "#rgb" or "#rrggbb" in either letter case. The short form doubles each digit, so "#f80"
// becomes "ff8800" and then 255, 136, 0. Both forms leave exactly six digits for the loop below.
std::optional<Rgb> parse_hex(std::string_view text) {
  if (text.empty() || text[0] != '#') return std::nullopt;
  std::string digits;
  if (text.size() == 4) {
    for (char c : text.substr(1)) digits.append(2, c);
  } else if (text.size() == 7) {
    digits = std::string(text.substr(1));
  } else {
    return std::nullopt;
  }
  int values[6];
  for (int i = 0; i < 6; ++i) {
    values[i] = hex_digit(digits[static_cast<std::size_t>(i)]);
    if (values[i] < 0) return std::nullopt;
  }
  return Rgb{static_cast<std::uint8_t>(values[0] * 16 + values[1]), static_cast<std::uint8_t>(values[2] * 16 + values[3]),
             static_cast<std::uint8_t>(values[4] * 16 + values[5])};
}

namespace {

// libpng reports errors through a callback that must not return; the text is kept and the call unwinds by longjmp.
struct PngErrors {
  std::string first;
};

void on_png_error(png_structp png, png_const_charp message) {
  auto* errors = static_cast<PngErrors*>(png_get_error_ptr(png));
  if (errors && errors->first.empty()) errors->first = message ? message : "png error";
  png_longjmp(png, 1);
}

void on_png_warning(png_structp, png_const_charp) {}

struct ReadCursor {
  std::string_view data;
  std::size_t at = 0;
};

void read_from_memory(png_structp png, png_bytep out, png_size_t length) {
  auto* cursor = static_cast<ReadCursor*>(png_get_io_ptr(png));
  // Compares with what remains, since at + length could overflow while at never passes the size.
  // png_error does not return, so the copy runs only when enough bytes are left.
  if (cursor->data.size() - cursor->at < length) png_error(png, "unexpected end of PNG data");
  std::memcpy(out, cursor->data.data() + cursor->at, length);
  cursor->at += length;
}

// The body of write_png that may longjmp: no objects with destructors may live in it.
bool encode(png_structp png, png_infop info, std::FILE* file, std::uint32_t width, std::uint32_t height,
            bool with_alpha, const std::uint8_t* bytes, png_bytepp rows) {
  // Returns 0 when first called. After a libpng error, control arrives here a second time with a
  // nonzero value.
  if (setjmp(png_jmpbuf(png))) return false;
  png_init_io(png, file);
  png_set_IHDR(png, info, width, height, 8, with_alpha ? PNG_COLOR_TYPE_RGB_ALPHA : PNG_COLOR_TYPE_RGB,
               PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  const std::size_t stride = std::size_t{width} * (with_alpha ? 4 : 3);
  // libpng's row type is not const, though writing only reads the rows.
  for (std::uint32_t y = 0; y < height; ++y) rows[y] = const_cast<png_bytep>(bytes + stride * y);
  png_write_image(png, rows);
  png_write_end(png, nullptr);
  return true;
}

// Results go through pointers to objects that decode_with owns, because a longjmp would skip the
// destructors of any created here. After a failure `out` may be half filled, and decode_with
// discards it by throwing.
bool decode(png_structp png, png_infop info, ReadCursor* cursor, Decoded* out, std::vector<png_bytep>* rows) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_set_read_fn(png, cursor, read_from_memory);
  png_read_info(png, info);
  const png_uint_32 width = png_get_image_width(png, info);
  const png_uint_32 height = png_get_image_height(png, info);
  const int type = png_get_color_type(png, info);
  // Records whether the file itself carries transparency; the opaque filler added below does not
  // count.
  out->alpha = (type & PNG_COLOR_MASK_ALPHA) != 0 || png_get_valid(png, info, PNG_INFO_tRNS) != 0;
  // From here to the filler, every colour type is brought to 8-bit RGBA, because the rows below
  // are laid out at four bytes per pixel. A 4-bit grey image without tRNS is widened to 8 bits,
  // spread to three channels and given alpha 255.
  if (png_get_bit_depth(png, info) == 16) png_set_strip_16(png);
  if (type == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(png);
  if (type == PNG_COLOR_TYPE_GRAY && png_get_bit_depth(png, info) < 8) png_set_expand_gray_1_2_4_to_8(png);
  if (png_get_valid(png, info, PNG_INFO_tRNS)) png_set_tRNS_to_alpha(png);
  if (type == PNG_COLOR_TYPE_GRAY || type == PNG_COLOR_TYPE_GRAY_ALPHA) png_set_gray_to_rgb(png);
  if (!(type & PNG_COLOR_MASK_ALPHA) && !png_get_valid(png, info, PNG_INFO_tRNS)) {
    png_set_filler(png, 0xff, PNG_FILLER_AFTER);
  }
  // Lets png_read_image run all passes of an interlaced file. This and the conversions must be
  // requested before png_read_update_info, which puts them into effect.
  png_set_interlace_handling(png);
  png_read_update_info(png, info);
  out->width = width;
  out->height = height;
  out->rgba.assign(std::size_t{width} * height * 4, 0);
  rows->resize(height);
  // The rows point into rgba, so it must have its final size before this loop and not be resized
  // until reading ends.
  for (png_uint_32 y = 0; y < height; ++y) (*rows)[y] = out->rgba.data() + std::size_t{y} * width * 4;
  png_read_image(png, rows->data());
  png_read_end(png, nullptr);
  return true;
}

// Must run before decode: libpng checks width and height while reading the header, so an oversized
// image fails before its pixel buffer is allocated.
void apply_limits(png_structp png, const DecodeLimits& limits) {
  png_set_user_limits(png, limits.max_width, limits.max_height);
  png_set_chunk_malloc_max(png, limits.max_chunk_bytes);
  png_set_chunk_cache_max(png, limits.max_chunks);
  // Faults libpng would only warn about (a chunk that unpacks past the cap among them) end the decode.
  png_set_benign_errors(png, 0);
}

}  // namespace

void write_png(const std::filesystem::path& path, std::uint32_t width, std::uint32_t height, bool with_alpha,
               const std::vector<std::uint8_t>& bytes) {
  if (path.has_parent_path()) {
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    throw_if(ec);
  }
  // encode reads height full rows from this buffer without knowing its length; 2x2 with alpha
  // needs 16 bytes. Checking before the fopen also keeps a mismatch from truncating an existing
  // file.
  if (bytes.size() != std::size_t{width} * height * (with_alpha ? 4 : 3)) {
    throw Error(fmt::format("image data of {} bytes does not fit {}x{}", bytes.size(), width, height));
  }
  const fsio::File file(std::fopen(path.c_str(), "wb"));
  if (!file) throw io_error(errno);
  PngErrors errors;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &errors, on_png_error, on_png_warning);
  if (!png) throw Error("could not start the PNG encoder");
  png_infop info = png_create_info_struct(png);
  std::vector<png_bytep> rows(height);
  const bool ok = info && encode(png, info, file.get(), width, height, with_alpha, bytes.data(), rows.data());
  png_destroy_write_struct(&png, &info);
  if (!ok) throw Error(errors.first.empty() ? "could not encode the PNG" : errors.first);
  // Bytes still buffered may reach the system only now, so a full disk can first show here.
  if (std::fflush(file.get()) != 0 || std::ferror(file.get())) throw io_error(errno);
}

namespace {

Decoded decode_with(std::string_view bytes, const DecodeLimits* limits) {
  // The length is tested first because png_sig_cmp reads eight bytes. The cursor still starts at
  // 0, as libpng expects to read the signature itself.
  if (bytes.size() < 8 || png_sig_cmp(reinterpret_cast<png_const_bytep>(bytes.data()), 0, 8) != 0) {
    throw Error("not a PNG image");
  }
  PngErrors errors;
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &errors, on_png_error, on_png_warning);
  if (!png) throw Error("could not start the PNG decoder");
  png_infop info = png_create_info_struct(png);
  ReadCursor cursor{bytes, 0};
  Decoded out;
  std::vector<png_bytep> rows;
  if (limits) apply_limits(png, *limits);
  const bool ok = info && decode(png, info, &cursor, &out, &rows);
  png_destroy_read_struct(&png, &info, nullptr);
  if (!ok) throw Error(errors.first.empty() ? "could not decode the PNG" : errors.first);
  return out;
}

}  // namespace

Decoded decode_png(std::string_view bytes) { return decode_with(bytes, nullptr); }

Decoded decode_png(std::string_view bytes, const DecodeLimits& limits) { return decode_with(bytes, &limits); }

}  // namespace zarvo_core::image
