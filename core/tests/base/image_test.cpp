/*
 * Checks colours, canvases and PNG files from the smallest piece up: parsing and mixing single
 * colours, then pixel buffers, then a canvas written to disk and decoded again. The round trip
 * compares whole RGBA buffers, so a lost alpha value or a shifted row would show.
 */
#include "zarvo_core/base/image.hpp"

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "zarvo_fakes/test_support.hpp"

namespace {

using namespace zarvo_core::image;
namespace fs = std::filesystem;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

TEST(Image, ParseHexTable) {
  struct Case {
    const char* text;
    std::optional<Rgb> want;
  };
  // Three digits are shorthand in which each is doubled: #abc reads as aa, bb, cc, which is 170,
  // 187, 204.
  const Case cases[] = {
      {"#0d0b14", Rgb{13, 11, 20}}, {"#8b5cf6", Rgb{139, 92, 246}}, {"#8B5CF6", Rgb{139, 92, 246}},
      {"#abc", Rgb{170, 187, 204}}, {"0d0b14", std::nullopt},        {"#0d0b1", std::nullopt},
      {"#0d0b1400", std::nullopt},  {" #0d0b14", std::nullopt},      {"#0d0b14 ", std::nullopt},
      {"#0g0b14", std::nullopt},    {"#", std::nullopt},             {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_hex(c.text), c.want) << c.text;
}

TEST(Image, TextFormAndMix) {
  EXPECT_EQ(to_text(Rgb{0, 0, 0}), "Rgb(0, 0, 0)");
  EXPECT_EQ(to_text(Rgb{255, 255, 255}), "Rgb(255, 255, 255)");
  // Halfway from 0 to 255 is 127.5, which rounds up to 128.
  EXPECT_EQ(mix(black, white, 0.5f), (Rgb{128, 128, 128}));
  const Rgb c{13, 200, 77};
  for (float k : {0.0f, 0.3f, 1.0f, 2.5f}) EXPECT_EQ(mix(c, c, k), c);
  EXPECT_EQ(mix(Rgb{100, 100, 100}, white, 2.0f), white);   // only the final clamp bounds a factor outside 0..1
  // 100 + (255 - 100) * -1 is -55, which the clamp raises to 0.
  EXPECT_EQ(mix(Rgb{100, 100, 100}, white, -1.0f), (Rgb{0, 0, 0}));
  EXPECT_EQ(to_channel(127.5f), 128);
  EXPECT_EQ(to_channel(-0.4f), 0);
}

TEST(Image, CanvasBytesAndPngRoundTrip) {
  Canvas opaque(16, 16);
  // 16 * 16 pixels take 3 bytes each without alpha and 4 with it.
  EXPECT_EQ(opaque.rgb().size(), 768u);
  EXPECT_EQ(opaque.rgba().size(), 1024u);
  EXPECT_EQ(opaque.alpha_at(3, 3), 255);
  EXPECT_EQ(Canvas::transparent(2, 2).alpha_at(1, 1), 0);

  Canvas canvas = Canvas::transparent(5, 3);
  canvas.set(0, 0, Rgb{255, 0, 0});
  canvas.set(4, 2, Rgb{1, 2, 3}, 128);
  canvas.set(-1, 0, white);   // outside: ignored
  canvas.set(5, 0, white);
  zarvo_fakes::TempDir tmp;
  // Neither folder exists yet, so write_png has to create both.
  const fs::path file = tmp.path() / "new" / "folder" / "x.png";
  write_png(file, 5, 3, true, canvas.rgba());
  const Decoded back = decode_png(slurp(file));
  EXPECT_EQ(back.width, 5u);
  EXPECT_EQ(back.height, 3u);
  EXPECT_EQ(back.rgba, canvas.rgba());

  // Without alpha the file is RGB and decodes opaque; writing again replaces the file.
  write_png(file, 5, 3, false, canvas.rgb());
  const Decoded rgb = decode_png(slurp(file));
  // Index 3 is the first pixel's alpha and index 0 its red, set to 255 above.
  EXPECT_EQ(rgb.rgba[3], 255);
  EXPECT_EQ(rgb.rgba[0], 255);
  // An RGBA buffer of 60 bytes does not match the 45 that 5 * 3 RGB pixels need.
  EXPECT_THROW(write_png(file, 5, 3, false, canvas.rgba()), zarvo_core::Error);
  EXPECT_THROW(decode_png("not a png"), zarvo_core::Error);
}

}  // namespace
