/*
 * Paints the menu resource pack from a background and an accent colour and keeps it listed in
 * options.txt. apply_menu_theme drives a launch: it reads options.txt, picks the colours, lets
 * write_menu_pack build the folder and then hands the text it read to set_menu_pack_enabled.
 * write_menu_pack returns early when the marker holds the current stamp; otherwise it clears links
 * out of the folder, writes metadata and images, and puts the marker down last. The paint
 * functions depend on their arguments alone, with fixed seeds for their random draws, so the same
 * colours give the same pixels.
 */
#include "ui_settings/menu_pack.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "ui_settings/options_txt.hpp"
#include "zarvo_core/base/error.hpp"
#include "zarvo_core/base/fsio.hpp"

namespace zarvo_app::ui_settings {

namespace fs = std::filesystem;
using zarvo_core::image::black;
using zarvo_core::image::Canvas;
using zarvo_core::image::mix;
using zarvo_core::image::parse_hex;
using zarvo_core::image::Rgb;
using zarvo_core::image::to_channel;
using zarvo_core::image::white;
using zarvo_core::image::write_png;

namespace {

// Part of the stamp: raise it when a painter or a metadata value changes, or packs already built
// with the same two colours keep their old look.
constexpr int kDesignVersion = 2;
// options.txt is small; anything larger is not the game's file and is left alone.
constexpr std::uint64_t kOptionsCap = 4 * 1024 * 1024;

// The generator of the stars and the background grain: a 64-bit LCG; each draw is the new state >> 33.
class Lcg {
 public:
  explicit Lcg(std::uint64_t seed) : state_(seed) {}
  std::uint64_t next() {
    // Unsigned overflow wraps modulo 2^64, which is the generator's modulus, so no reduction step
    // is needed.
    state_ = state_ * 6364136223846793005ULL + 1442695040888963407ULL;
    // The low bits of such a generator repeat after short periods, and callers take small
    // remainders; the shift leaves the upper 31 bits.
    return state_ >> 33;
  }

 private:
  std::uint64_t state_;
};

float clamp01(float v) { return std::clamp(v, 0.0f, 1.0f); }

Rgb scale(Rgb c, float v) {
  return {to_channel(static_cast<float>(c.r) * v), to_channel(static_cast<float>(c.g) * v),
          to_channel(static_cast<float>(c.b) * v)};
}

// Each star takes exactly five draws in a fixed order (column, row, brightness, colour, size), so
// adding or moving a draw changes every star after it.
void draw_stars(Canvas& canvas, int face, Rgb accent) {
  Lcg rng(static_cast<std::uint64_t>(face) * 977 + 24301);
  // Face 4 is plain sky and takes stars down to row 507. The side faces stop at row 320, well
  // above the highest hill top, which paint_panorama can put no higher than about row 397.
  const std::uint64_t rows = face == 4 ? 504 : 317;
  for (int star = 0; star < 90; ++star) {
    // Columns run from 4 to 507, so even a star two pixels wide ends at 508 and is not cut at the
    // edge between two faces.
    const auto x = static_cast<std::int64_t>(rng.next() % 504 + 4);
    const auto y = static_cast<std::int64_t>(rng.next() % rows + 4);
    // Brightness runs from 120/255, about 0.47, up to 1, so no star fades into the sky entirely.
    const float v = std::min(static_cast<float>(rng.next() % 136 + 120) / 255.0f, 1.0f);
    const Rgb base = rng.next() % 6 == 0 ? accent : white;
    const int size = rng.next() % 12 == 0 ? 2 : 1;
    const Rgb colour = scale(base, v);
    for (int dy = 0; dy < size; ++dy) {
      for (int dx = 0; dx < size; ++dx) {
        const auto px = x + dx;
        const auto py = y + dy;
        if (px >= canvas.width() || py >= canvas.height()) continue;
        const Rgb old = canvas.at(static_cast<std::uint32_t>(px), static_cast<std::uint32_t>(py));
        // Taking the larger value per channel means a star can only brighten what is there; a dim
        // star over a bright one leaves it as it was.
        canvas.set(px, py, {std::max(old.r, colour.r), std::max(old.g, colour.g), std::max(old.b, colour.b)});
      }
    }
  }
}

struct Point {
  float x;
  float y;
};
using Stroke = std::pair<Point, Point>;

// Projects the point on the stroke's line and clamps the position to the two ends, which gives
// strokes round caps. For a stroke from (0,0) to (10,0) and the point (13,4), t is 1.3, clamped to
// 1, and the distance is sqrt(9 + 16) = 5.
float distance_to_segment(Point p, Stroke s) {
  const float dx = s.second.x - s.first.x;
  const float dy = s.second.y - s.first.y;
  const float len2 = dx * dx + dy * dy;
  // A stroke of zero length would divide by zero; it counts as its first point instead.
  float t = len2 > 0 ? ((p.x - s.first.x) * dx + (p.y - s.first.y) * dy) / len2 : 0.0f;
  t = clamp01(t);
  const float cx = s.first.x + t * dx - p.x;
  const float cy = s.first.y + t * dy - p.y;
  return std::sqrt(cx * cx + cy * cy);
}

// The strokes of "ZARVO": each letter joins points of its box (corners, top and bottom middles, centre).
std::vector<Stroke> logo_strokes() {
  constexpr float kBoxWidth = 36;
  constexpr float kGap = 10;
  constexpr float kTop = 4;
  constexpr float kHeight = 34;
  // Centres the word in the 256 pixels of the logo: five boxes and four gaps take 220, which
  // leaves 18 on either side. Letters start 46 apart, so the last box runs from 202 to 238.
  constexpr float kLeft = (256 - (5 * kBoxWidth + 4 * kGap)) / 2;
  std::vector<Stroke> strokes;
  const std::array<const char*, 5> letters = {"Z", "A", "R", "V", "O"};
  for (std::size_t i = 0; i < letters.size(); ++i) {
    const float l = kLeft + static_cast<float>(i) * (kBoxWidth + kGap);
    const float r = l + kBoxWidth;
    const float m = (l + r) / 2;
    const float t = kTop;
    const float b = kTop + kHeight;
    const Point tl{l, t}, tr{r, t}, bl{l, b}, br{r, b}, tm{m, t}, bm{m, b}, c{m, (t + b) / 2};
    const std::string_view letter = letters[i];
    if (letter == "Z") strokes.insert(strokes.end(), {{tl, tr}, {tr, bl}, {bl, br}});
    else if (letter == "A") strokes.insert(strokes.end(), {{bl, tm}, {tm, br}, {c, br}});
    else if (letter == "R") strokes.insert(strokes.end(), {{bl, tl}, {tl, tr}, {tr, c}, {c, tl}, {c, br}});
    else if (letter == "V") strokes.insert(strokes.end(), {{tl, bm}, {bm, tr}});
    else strokes.insert(strokes.end(), {{tl, tr}, {tr, br}, {br, bl}, {bl, tl}});
  }
  return strokes;
}

// The pack's folder is the program's own: what a write of one of its files cut short by a kill left under that
// file's temporary name goes first, marked by today's writes or not by an earlier version's, so no leftover
// outlives the next writing of the pack. A write in progress holds its temporary and stays.
void clear_leftover(const fs::path& path) { zarvo_core::fsio::remove_if_stale(zarvo_core::fsio::temporary_path(path)); }

// An indent of -1 makes dump() write everything on one line, as the button metadata does; the
// ordered type keeps keys in the order they were set.
void write_json(const fs::path& path, const nlohmann::ordered_json& doc, int indent) {
  clear_leftover(path);
  zarvo_core::fsio::write_atomic(path, doc.dump(indent));
}

// The flag picks both the PNG's format and the buffer, and the two must agree: four bytes a pixel
// with alpha, three without.
void write_image(const fs::path& path, const Canvas& canvas, bool with_alpha) {
  write_png(path, canvas.width(), canvas.height(), with_alpha, with_alpha ? canvas.rgba() : canvas.rgb());
}

// A folder that must be a real folder of ours: a link (or a file) in its place is removed, never followed.
void ensure_real_dir(const fs::path& dir) {
  std::error_code ec;
  // symlink_status describes the entry itself, so a link to a folder is not taken for a folder
  // here.
  const auto status = fs::symlink_status(dir, ec);
  if (!ec && fs::exists(status) && !fs::is_directory(status)) {
    // Removing a link deletes the link and leaves its target alone. A folder entry never reaches
    // this line, so no contents are lost.
    fs::remove(dir, ec);
    zarvo_core::throw_if(ec);
  }
  fs::create_directories(dir, ec);
  zarvo_core::throw_if(ec);
}

// Removes every symbolic link inside the pack folder, so no write of the pack lands outside it.
void remove_links(const fs::path& pack_dir) {
  std::error_code ec;
  // Links are collected first and removed after the walk, so the tree does not change under the
  // iterator.
  std::vector<fs::path> links;
  // The iterator does not descend into linked folders by default: a link is seen as an entry, and
  // what lies behind it is not visited.
  for (fs::recursive_directory_iterator it(pack_dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_symlink(ec)) links.push_back(it->path());
  }
  // An error ends the loop early; throwing here stops the build before it goes on with a
  // half-checked folder.
  zarvo_core::throw_if(ec);
  for (const auto& link : links) {
    fs::remove(link, ec);
    zarvo_core::throw_if(ec);
  }
}

// A marker that cannot be read gives an empty text, which equals no stamp, so the pack is built
// again.
std::string read_marker(const fs::path& path) {
  try {
    return zarvo_core::fsio::read_limited(path, 4096);
  } catch (const std::exception&) {
    return {};
  }
}

// Perceived brightness from 0 to 1; the three weights add up to 1. The default background (13, 11,
// 20) gives 12.6 / 255, about 0.05.
float luminance(Rgb c) {
  return ((static_cast<float>(c.g) * 0.587f + static_cast<float>(c.r) * 0.299f) + static_cast<float>(c.b) * 0.114f) /
         255.0f;
}

// Each level is checked for its type before it is entered, so a settings document of another shape
// gives no colour instead of an exception. find() on a value that is not an object returns end().
std::optional<Rgb> colour_at(const nlohmann::json& settings, const char* key) {
  const auto game = settings.find("inGame");
  if (game == settings.end() || !game->is_object()) return std::nullopt;
  const auto colours = game->find("colors");
  if (colours == game->end() || !colours->is_object()) return std::nullopt;
  const auto value = colours->find(key);
  if (value == colours->end() || !value->is_string()) return std::nullopt;
  return parse_hex(value->get_ref<const std::string&>());
}

// The instance's own "on" or "off" wins over the global switch; another value there counts as no
// choice. With "off" for the instance and true globally the pack is off. Without a usable answer
// in either place it is on.
bool pack_on(const nlohmann::json& settings, std::string_view instance_id) {
  if (settings.is_object()) {
    const auto instances = settings.find("instances");
    if (instances != settings.end() && instances->is_object()) {
      const auto own = instances->find(std::string(instance_id));
      if (own != instances->end() && own->is_object()) {
        const auto choice = own->find("menuTheme");
        if (choice != own->end() && *choice == "on") return true;
        if (choice != own->end() && *choice == "off") return false;
      }
    }
    const auto game = settings.find("inGame");
    if (game != settings.end() && game->is_object()) {
      const auto global = game->find("menuTheme");
      if (global != game->end() && global->is_boolean()) return global->get<bool>();
    }
  }
  return true;
}

}  // namespace

std::string menu_stamp(Rgb bg, Rgb accent) {
  return fmt::format("v{} {} {}", kDesignVersion, zarvo_core::image::to_text(bg), zarvo_core::image::to_text(accent));
}

// Faces 0 to 3 are the sides, going round in order, 4 is the top and 5 the bottom. The sides'
// first row has almost no glow and equals the zenith colour, so they meet the top face without a
// seam.
Canvas paint_panorama(int face, Rgb bg, Rgb accent) {
  Canvas canvas(512, 512);
  const Rgb zenith = mix(bg, black, 0.45f);
  const Rgb horizon = mix(bg, accent, 0.38f);
  const Rgb ground = mix(bg, black, 0.6f);
  for (std::uint32_t y = 0; y < 512; ++y) {
    const float t = static_cast<float>(y) / 511.0f;
    // The glow is a bell curve centred 78% of the way down, near row 399, just behind the hills;
    // it adds at most 28% of the accent.
    const float u = (t - 0.78f) / 0.12f;
    const float glow = std::min(0.28f * std::exp(-(u * u)), 1.0f);
    // The power keeps the upper sky dark for longer: halfway down, 0.5 to the power 1.6 is about
    // 0.33, so just a third of the horizon colour is mixed in.
    const Rgb sky = mix(mix(zenith, horizon, clamp01(std::pow(t, 1.6f))), accent, glow);
    for (std::uint32_t x = 0; x < 512; ++x) {
      if (face == 4) {
        canvas.set(x, y, zenith);
        continue;
      }
      if (face == 5) {
        canvas.set(x, y, ground);
        continue;
      }
      // The column's angle around all four sides: 1/2048 of a turn per pixel, times two pi. The
      // waves below use whole multiples (3, 7, 17), so the hill line at the end of face 3 meets
      // the start of face 0.
      const float a = static_cast<float>(face * 512 + static_cast<int>(x)) * 0.00048828125f * 6.2831855f;
      // The height where the ground starts, measured from the top. The waves add up to at most
      // 0.093 around 0.13, so h stays between 0.777 and 0.963 and every column has both sky and
      // ground.
      const float h = 1.0f - ((0.03f * std::sin(7.0f * a + 1.3f) + (0.045f * std::sin(3.0f * a) + 0.13f)) +
                              0.018f * std::sin(17.0f * a + 0.4f));
      canvas.set(x, y, t > h ? mix(ground, accent, clamp01((t - h) * 0.1f + 0.05f)) : sky);
    }
  }
  // Stars come last because they are blended with the pixels already painted; the ground face gets
  // none.
  if (face <= 4) draw_stars(canvas, face, accent);
  return canvas;
}

// Works in two passes, since the colour of a pixel depends on whether its neighbours belong to a
// letter: first the mask of the strokes, then highlight, shade and shadow.
Canvas paint_logo(Rgb bg, Rgb accent) {
  constexpr std::uint32_t kW = 256;
  constexpr std::uint32_t kH = 64;
  const auto strokes = logo_strokes();
  std::vector<bool> mask(kW * kH, false);
  for (std::uint32_t y = 0; y < kH; ++y) {
    for (std::uint32_t x = 0; x < kW; ++x) {
      const Point centre{static_cast<float>(x) + 0.5f, static_cast<float>(y) + 0.5f};
      for (const auto& s : strokes) {
        // A radius of 5 around each stroke makes lines about ten pixels thick.
        if (distance_to_segment(centre, s) <= 5.0f) {
          mask[y * kW + x] = true;
          break;
        }
      }
    }
  }
  // Positions outside the image count as empty and are ruled out before the mask is indexed.
  const auto in = [&](std::int64_t x, std::int64_t y) {
    return x >= 0 && y >= 0 && x < kW && y < kH && mask[static_cast<std::size_t>(y) * kW + static_cast<std::size_t>(x)];
  };
  Canvas canvas = Canvas::transparent(kW, kH);
  const Rgb shadow = mix(bg, black, 0.7f);
  const Rgb shine = mix(accent, white, 0.4f);
  const Rgb shade = mix(accent, black, 0.35f);
  for (std::int64_t y = 0; y < kH; ++y) {
    for (std::int64_t x = 0; x < kW; ++x) {
      if (in(x, y)) {
        // The upper edge is tested first, so a pixel with nothing above or below it gets the
        // highlight.
        if (y == 0 || !in(x, y - 1)) canvas.set(x, y, shine);
        else if (y == kH - 1 || !in(x, y + 1)) canvas.set(x, y, shade);
        else canvas.set(x, y, accent);
      } else if (x >= 3 && y >= 3 && in(x - 3, y - 3)) {
        // The shadow is the word moved three pixels right and down, painted where no letter is:
        // the letter pixel (50, 20) darkens (53, 23) if that is free.
        canvas.set(x, y, shadow);
      }
    }
  }
  return canvas;
}

Canvas paint_edition(Rgb bg, Rgb accent) {
  Canvas canvas = Canvas::transparent(128, 16);
  const Rgb bright = mix(accent, white, 0.5f);
  for (int x = 12; x <= 115; ++x) {
    // The line is brightest at column 64 and fades to the plain background colour at column 12,
    // where d is 52 / 52 = 1 and the weight is 0.
    const float d = std::fabs(static_cast<float>(x - 64)) / 52.0f;
    const float w = clamp01(1.0f - d * d);
    canvas.set(x, 7, mix(bg, bright, w));
    canvas.set(x, 8, mix(bg, accent, clamp01(0.6f * w)));
  }
  return canvas;
}

// The size must stay equal to the width and height that write_menu_pack puts in the scaling
// metadata. The loops leave the four corner pixels transparent, which rounds the button off.
Canvas paint_button(Rgb fill, Rgb edge) {
  Canvas canvas = Canvas::transparent(200, 20);
  const Rgb light = mix(fill, white, 0.08f);
  const Rgb dark = mix(fill, black, 0.25f);
  for (int x = 1; x <= 198; ++x) {
    canvas.set(x, 0, edge);
    canvas.set(x, 19, edge);
    canvas.set(x, 1, light);
    canvas.set(x, 18, dark);
    for (int y = 2; y <= 17; ++y) canvas.set(x, y, fill);
  }
  for (int y = 1; y <= 18; ++y) {
    canvas.set(0, y, edge);
    canvas.set(199, y, edge);
  }
  return canvas;
}

Canvas paint_menu_background(Rgb bg, Rgb accent) {
  Canvas canvas(16, 16);
  const Rgb base = mix(bg, black, 0.5f);
  Lcg rng(7);
  for (int y = 0; y < 16; ++y) {
    for (int x = 0; x < 16; ++x) {
      // The accent's share runs from 3% to about 5.5% (99 / 4000 + 0.03), a faint grain over the
      // darkened background.
      const float k = std::min(static_cast<float>(rng.next() % 100) / 4000.0f + 0.03f, 1.0f);
      canvas.set(x, y, mix(base, accent, k));
    }
  }
  return canvas;
}

Canvas paint_separator(Rgb bg, Rgb accent) {
  Canvas canvas(32, 2);
  for (int x = 0; x < 32; ++x) {
    canvas.set(x, 0, mix(bg, accent, 0.25f));
    canvas.set(x, 1, accent);
  }
  return canvas;
}

namespace {

// These names must match the buttons in write_menu_pack, or game_folder_temporaries names
// temporaries that no write uses.
constexpr std::array<const char*, 3> kButtons = {"button", "button_highlighted", "button_disabled"};

fs::path menu_pack_dir(const fs::path& game_dir) { return game_dir / "resourcepacks" / "ZarvoMenu"; }
// The same path as the sprites get in write_menu_pack; change both together.
fs::path widget_dir(const fs::path& pack_dir) {
  return pack_dir / "assets" / "minecraft" / "textures" / "gui" / "sprites" / "widget";
}

}  // namespace

std::vector<fs::path> game_folder_temporaries(const fs::path& game_dir) {
  using zarvo_core::fsio::temporary_path;
  const auto pack_dir = menu_pack_dir(game_dir);
  std::vector<fs::path> out = {temporary_path(game_dir / "options.txt"), temporary_path(pack_dir / "pack.mcmeta"),
                               temporary_path(pack_dir / ".zarvo-theme")};
  for (const auto* name : kButtons) out.push_back(temporary_path(widget_dir(pack_dir) / fmt::format("{}.png.mcmeta", name)));
  return out;
}

bool write_menu_pack(const fs::path& pack_dir, Rgb bg, Rgb accent) {
  const std::string stamp = menu_stamp(bg, accent);
  std::error_code ec;
  // pack.mcmeta is looked at without following links, so a link in its place leads to a rebuild.
  // The images are not checked here.
  if (read_marker(pack_dir / ".zarvo-theme") == stamp && fs::is_regular_file(fs::symlink_status(pack_dir / "pack.mcmeta", ec))) {
    return false;
  }
  std::error_code parent_ec;
  // ensure_real_dir looks at the pack folder alone and would pass through a linked parent, so that
  // case is refused before anything is created.
  if (fs::is_symlink(fs::symlink_status(pack_dir.parent_path(), parent_ec))) {
    throw zarvo_core::Error(fmt::format("{} is a symbolic link; the menu pack is not written there",
                                        pack_dir.parent_path().filename().string()));
  }
  // This must come before remove_links: walking a pack folder that is itself a link would delete
  // links in the folder it points to.
  ensure_real_dir(pack_dir);
  remove_links(pack_dir);

  nlohmann::ordered_json pack;
  pack["description"] = "Zarvo menu theme (made by the launcher)";
  pack["max_format"] = 1000;
  pack["min_format"] = 15;
  pack["pack_format"] = 34;
  pack["supported_formats"] = {15, 1000};
  write_json(pack_dir / "pack.mcmeta", nlohmann::ordered_json{{"pack", pack}}, 2);

  const fs::path gui = pack_dir / "assets" / "minecraft" / "textures" / "gui";
  for (int face = 0; face < 6; ++face) {
    write_image(gui / "title" / "background" / fmt::format("panorama_{}.png", face), paint_panorama(face, bg, accent), false);
  }
  write_image(gui / "title" / "minecraft.png", paint_logo(bg, accent), true);
  write_image(gui / "title" / "edition.png", paint_edition(bg, accent), true);

  // Buttons start from this fixed dark colour rather than from bg, and their states differ by the
  // share of accent: 20% normal, 55% highlighted, 6% disabled.
  constexpr Rgb kBase{16, 14, 24};
  const std::array<std::tuple<const char*, Rgb, Rgb>, 3> buttons = {{
      {"button", mix(kBase, accent, 0.2f), mix(kBase, accent, 0.6f)},
      {"button_highlighted", mix(kBase, accent, 0.55f), mix(accent, white, 0.35f)},
      {"button_disabled", mix(kBase, accent, 0.06f), mix(kBase, accent, 0.18f)},
  }};
  nlohmann::ordered_json scaling;
  // Three pixels cover the edge line and the light or dark row that paint_button draws inside it,
  // so these stay unstretched at other button sizes.
  scaling["border"] = 3;
  scaling["height"] = 20;
  scaling["type"] = "nine_slice";
  scaling["width"] = 200;
  const nlohmann::ordered_json nine_slice = {{"gui", {{"scaling", scaling}}}};
  for (const auto& [name, fill, edge] : buttons) {
    const fs::path sprite = gui / "sprites" / "widget" / fmt::format("{}.png", name);
    write_image(sprite, paint_button(fill, edge), true);
    write_json(fs::path(sprite.string() + ".mcmeta"), nine_slice, -1);
  }
  write_image(gui / "menu_background.png", paint_menu_background(bg, accent), false);
  const Canvas separator = paint_separator(bg, accent);
  write_image(gui / "header_separator.png", separator, false);
  write_image(gui / "footer_separator.png", separator, false);
  clear_leftover(pack_dir / ".zarvo-theme");
  zarvo_core::fsio::write_atomic(pack_dir / ".zarvo-theme", stamp);
  return true;
}

void apply_menu_theme(const fs::path& game_dir, const nlohmann::json& settings, std::string_view instance_id,
                      std::string_view mc_version) {
  const bool on = pack_on(settings, instance_id);
  const fs::path options = game_dir / "options.txt";
  std::string text;
  std::error_code ec;
  // A dangling link counts as present too, so it is read as a file rather than taken for a missing
  // options.txt.
  if (fs::exists(fs::symlink_status(options, ec))) {
    // A file we cannot read is never replaced by one holding only the pack lists.
    text = zarvo_core::with_context("options.txt", [&] { return zarvo_core::fsio::read_limited(options, kOptionsCap); });
  }
  if (on) {
    const auto read_bg = colour_at(settings, "bg");
    // A background of luminance 0.35 or more gives way to the default: mid grey (128, 128, 128) is
    // about 0.5 and is not used. The stamp is made from the colour chosen here.
    const Rgb bg = read_bg && luminance(*read_bg) < 0.35f ? *read_bg : kDefaultMenuBg;
    const Rgb accent = colour_at(settings, "accent").value_or(kDefaultMenuAccent);
    write_menu_pack(menu_pack_dir(game_dir), bg, accent);
  }
  // Runs whether or not the pack was painted again, since the lists may have changed on their own.
  // When the pack is off, its folder stays and just the listing goes.
  set_menu_pack_enabled(game_dir, text, on, mc_version);
}

}  // namespace zarvo_app::ui_settings
