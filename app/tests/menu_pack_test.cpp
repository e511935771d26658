// options.txt edits and the generated menu resource pack, on small fixture game folders.
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include <gtest/gtest.h>

#include "ui_settings/menu_pack.hpp"
#include "ui_settings/options_txt.hpp"
#include "zarvo_core/base/image.hpp"
#include "zarvo_fakes/test_support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace zarvo_app::ui_settings;
using zarvo_core::image::decode_png;

// Tests options.txt edits first on plain strings, then on files, and after that the menu pack as a
// folder tree on disk. slurp returns an empty string for a file it cannot open, so comparing with
// a non-empty text also proves that the file exists. apply_menu_theme covers the whole path from
// the settings to the pack and its entry in options.txt, while write_menu_pack is called directly
// where only the pack matters. Its result tells whether it wrote: a matching .zarvo-theme together
// with a present pack.mcmeta makes it return false, so tests expecting true start without one of
// them.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Creates the parent folders and replaces any earlier content. The stream is a temporary that
// closes at the end of the statement, so the text is on disk before the next call reads it.
void spit(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

TEST(OptionsTxt, PatchReplacesTheFirstLineAndAppendsMissingKeys) {
  // CRLF input comes back with LF endings once a patch is made.
  EXPECT_EQ(patch_options_txt("fullscreen:false\r\nguiScale:2\r\n", {{"fullscreen", "true"}}),
            "fullscreen:true\nguiScale:2\n");
  // Only the first of two equal keys changes. The key must match up to the colon, so
  // fullscreenResolution is left alone, and the missing final line break is added.
  EXPECT_EQ(patch_options_txt("fullscreen:false\nfullscreen:false\nfullscreenResolution:x", {{"fullscreen", "true"}}),
            "fullscreen:true\nfullscreen:false\nfullscreenResolution:x\n");
  // The first pair appends the line and the second then finds and replaces it, leaving one line
  // with the last value.
  EXPECT_EQ(patch_options_txt("a:1", {{"overrideWidth", "854"}, {"overrideWidth", "900"}}), "a:1\noverrideWidth:900\n");
  EXPECT_EQ(patch_options_txt("", {}), "\n");
  // A carriage return is dropped only at the end of a line, and the final line break does not
  // produce an empty last line.
  EXPECT_EQ(split_lines("a\r\nb\rc\n"), (std::vector<std::string>{"a", "b\rc"}));
}

TEST(OptionsTxt, PackListOrders) {
  struct Case {
    std::string line;
    bool add;
    bool after_vanilla;
    std::string want;
  };
  // With after_vanilla the entry goes right behind "vanilla" when that leads the list, and to the
  // front when "vanilla" comes later or the list is empty. Without it, the entry goes last.
  // Removal takes out every copy, and an edited list is written without its extra spaces.
  const Case cases[] = {
      {R"(resourcePacks:["vanilla","fabric"])", true, true, R"(resourcePacks:["vanilla","file/ZarvoMenu","fabric"])"},
      {R"(resourcePacks:["fabric","vanilla"])", true, true, R"(resourcePacks:["file/ZarvoMenu","fabric","vanilla"])"},
      {R"(resourcePacks:[])", true, true, R"(resourcePacks:["file/ZarvoMenu"])"},
      {R"(resourcePacks:[ "a" ] )", true, false, R"(resourcePacks:["a","file/ZarvoMenu"])"},
      {R"(resourcePacks:["file/ZarvoMenu","x","file/ZarvoMenu"])", false, true, R"(resourcePacks:["x"])"},
      {R"(resourcePacks:["file/ZarvoMenu"])", false, true, R"(resourcePacks:[])"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> lines{"other:1", c.line};
    EXPECT_TRUE(edit_pack_list(lines, "resourcePacks", kMenuPackEntry, c.add, c.after_vanilla)) << c.line;
    EXPECT_EQ(lines[1], c.want) << c.line;
  }
  // With no such line, one is appended that lists "vanilla" before the entry.
  std::vector<std::string> none{"a:1"};
  EXPECT_TRUE(edit_pack_list(none, "resourcePacks", kMenuPackEntry, true, true));
  EXPECT_EQ(none.back(), R"(resourcePacks:["vanilla","file/ZarvoMenu"])");
  // A value that is not a JSON array of strings is reported with false and the line stays as it
  // was, so a user's list is not lost to a failed parse.
  std::vector<std::string> broken{"resourcePacks:not json"};
  EXPECT_FALSE(edit_pack_list(broken, "resourcePacks", kMenuPackEntry, true, true));
  EXPECT_EQ(broken[0], "resourcePacks:not json");
  std::vector<std::string> numbers{"resourcePacks:[1]"};
  EXPECT_FALSE(edit_pack_list(numbers, "resourcePacks", kMenuPackEntry, true, true));
}

TEST(OptionsTxt, VersionTestTable) {
  // The range ends at 1.20.1. A suffix after the patch number is ignored, and a plus sign before
  // the minor number is accepted.
  for (const char* v : {"1.8.9", "1.16.5", "1.19.4", "1.20", "1.20.1", "1.20.1-rc1", "1.+19"}) {
    EXPECT_TRUE(needs_incompatible_listing(v)) << v;
  }
  // Parts compare as numbers, so 1.20.10 is above 1.20.1. A minor part that is missing, too large
  // or followed by a suffix, as in 1.20-pre1, counts as not needing the listing.
  for (const char* v : {"1.20.2", "1.20.10", "1.21", "1.21.4", "1.20-pre1", "1", "23w14a", "b1.7.3", "1.99999999999"}) {
    EXPECT_FALSE(needs_incompatible_listing(v)) << v;
  }
}

// set_menu_pack_enabled is given the current text by its caller, so each step passes in what the
// step before left on disk.
TEST(OptionsTxt, MenuPackListingWritesOnlyWhatChanged) {
  zarvo_fakes::TempDir tmp;
  const fs::path game = tmp.path() / "game";
  // Missing file, pack on, old version: both lines are created.
  set_menu_pack_enabled(game, "", true, "1.20.1");
  EXPECT_EQ(slurp(game / "options.txt"),
            "resourcePacks:[\"vanilla\",\"file/ZarvoMenu\"]\nincompatibleResourcePacks:[\"file/ZarvoMenu\"]\n");
  // 1.21: the entry leaves the incompatible list, stays in the other.
  set_menu_pack_enabled(game, slurp(game / "options.txt"), true, "1.21");
  EXPECT_EQ(slurp(game / "options.txt"), "resourcePacks:[\"vanilla\",\"file/ZarvoMenu\"]\nincompatibleResourcePacks:[]\n");
  // Off: both lists lose it; the lines stay.
  set_menu_pack_enabled(game, slurp(game / "options.txt"), false, "1.21");
  EXPECT_EQ(slurp(game / "options.txt"), "resourcePacks:[\"vanilla\"]\nincompatibleResourcePacks:[]\n");
  // A file already right keeps its CRLF endings and missing final line break.
  const std::string crlf = "a:1\r\nresourcePacks:[\"vanilla\"]";
  spit(game / "options.txt", crlf);
  // The entry is already absent, so the lines are not joined again; doing so would turn the CRLF
  // into LF and add a final break.
  set_menu_pack_enabled(game, crlf, false, "1.21");
  EXPECT_EQ(slurp(game / "options.txt"), crlf);
  // An unreadable resourcePacks line: nothing is written.
  const std::string broken = "resourcePacks:vanilla\n";
  spit(game / "options.txt", broken);
  set_menu_pack_enabled(game, broken, true, "1.20.1");
  // The incompatible list is not added either, although 1.20.1 would call for it: a failed edit of
  // the first list stops the whole write.
  EXPECT_EQ(slurp(game / "options.txt"), broken);
  // Missing file with the pack off: no file appears.
  const fs::path other = tmp.path() / "other";
  set_menu_pack_enabled(other, "", false, "1.20.1");
  EXPECT_FALSE(fs::exists(other / "options.txt"));
}

nlohmann::json settings_with(const nlohmann::json& in_game, const nlohmann::json& instances = nlohmann::json::object()) {
  return {{"inGame", in_game}, {"instances", instances}};
}

TEST(MenuPack, DefaultStampFilesAndNoSecondWrite) {
  zarvo_fakes::TempDir tmp;
  const fs::path game = tmp.path() / "game";
  apply_menu_theme(game, settings_with({{"menuTheme", true}, {"colors", {{"bg", "#0d0b14"}, {"accent", "#8b5cf6"}}}}), "x",
                   "1.20.1");
  const fs::path pack = game / "resourcepacks" / "ZarvoMenu";
  // The marker holds the colours in decimal: 0d, 0b, 14 is 13, 11, 20 and 8b, 5c, f6 is 139, 92,
  // 246. These equal the default colours, which the second write below relies on.
  EXPECT_EQ(slurp(pack / ".zarvo-theme"), "v2 Rgb(13, 11, 20) Rgb(139, 92, 246)");
  EXPECT_EQ(nlohmann::json::parse(slurp(pack / "pack.mcmeta"))["pack"]["pack_format"], 34);
  const fs::path gui = pack / "assets/minecraft/textures/gui";
  // Compared as text, so the key order and the lack of spaces count too.
  EXPECT_EQ(slurp(gui / "sprites/widget/button.png.mcmeta"),
            R"({"gui":{"scaling":{"border":3,"height":20,"type":"nine_slice","width":200}}})");
  EXPECT_EQ(slurp(gui / "header_separator.png"), slurp(gui / "footer_separator.png"));
  const auto panorama = decode_png(slurp(gui / "title/background/panorama_0.png"));
  EXPECT_EQ(panorama.width, 512u);
  const auto button = decode_png(slurp(gui / "sprites/widget/button.png"));
  // Each pixel takes four bytes with alpha last, in rows of 200. The corner (199, 19) is pixel 19
  // * 200 + 199 = 3999, whose alpha is byte 15999. All four corners must be transparent.
  for (auto [x, y] : {std::pair{0, 0}, {199, 0}, {0, 19}, {199, 19}}) EXPECT_EQ(button.rgba[(y * 200 + x) * 4 + 3], 0);
  const auto edition = decode_png(slurp(gui / "title/edition.png"));
  for (int y = 0; y < 16; ++y) {
    // Rows 7 and 8 may hold visible pixels; the rest of the image must be transparent.
    if (y == 7 || y == 8) continue;
    for (int x = 0; x < 128; ++x) EXPECT_EQ(edition.rgba[(y * 128 + x) * 4 + 3], 0);
  }
  EXPECT_NE(slurp(game / "options.txt").find("file/ZarvoMenu"), std::string::npos);

  // Same colours again: no file of the pack is touched.
  std::map<fs::path, fs::file_time_type> times;
  // Folders are recorded as well. Creating or renaming a file changes its folder's time, so even a
  // temporary that came and went would show.
  for (const auto& e : fs::recursive_directory_iterator(pack)) times[e.path()] = e.last_write_time();
  EXPECT_FALSE(write_menu_pack(pack, kDefaultMenuBg, kDefaultMenuAccent));
  for (const auto& e : fs::recursive_directory_iterator(pack)) EXPECT_EQ(times.at(e.path()), e.last_write_time());
  // Without pack.mcmeta the pack is built again although the marker matches.
  fs::remove(pack / "pack.mcmeta");
  EXPECT_TRUE(write_menu_pack(pack, kDefaultMenuBg, kDefaultMenuAccent));
}

// A write of the pack cut short by a kill left temporaries, marked or (by the earlier version) not: the next
// writing of the pack takes them, and its files are whole.
TEST(MenuPack, AWriteAfterAKillLeavesNoTemporaryOfTheOneBefore) {
  zarvo_fakes::TempDir tmp;
  const fs::path pack = tmp.path() / "game" / "resourcepacks" / "ZarvoMenu";
  const fs::path widget = pack / "assets/minecraft/textures/gui/sprites/widget";
  spit(pack / "pack.tmp", "{\"pack\":");
  spit(pack / ".zarvo-theme.tmp", "v2");
  spit(widget / "button.png.tmp", "{");
  EXPECT_TRUE(write_menu_pack(pack, kDefaultMenuBg, kDefaultMenuAccent));
  // The leftovers lie at different depths, so the whole tree is searched.
  for (const auto& e : fs::recursive_directory_iterator(pack)) EXPECT_NE(e.path().extension(), ".tmp") << e.path();
  EXPECT_EQ(nlohmann::json::parse(slurp(pack / "pack.mcmeta"))["pack"]["pack_format"], 34);
}

TEST(MenuPack, ColourChoiceAndSwitches) {
  zarvo_fakes::TempDir tmp;
  struct Case {
    const char* bg;
    const char* accent;
    std::string stamp;
  };
  // A grey background of 89 per channel is kept and one of 90 is replaced by the default. A colour
  // name is not read as an accent and gives the default too, while the three-digit form is
  // expanded, so #fff becomes 255, 255, 255.
  const Case cases[] = {
      {"#595959", "#8b5cf6", "v2 Rgb(89, 89, 89) Rgb(139, 92, 246)"},
      {"#5a5a5a", "#8b5cf6", "v2 Rgb(13, 11, 20) Rgb(139, 92, 246)"},
      {"#ffffff", "red", "v2 Rgb(13, 11, 20) Rgb(139, 92, 246)"},
      {"#000", "#fff", "v2 Rgb(0, 0, 0) Rgb(255, 255, 255)"},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Each case has its own game folder, so no marker from an earlier case is there to compare
    // with.
    const fs::path game = tmp.path() / std::to_string(n++);
    // The settings carry no menuTheme here, and the pack is still built: an absent switch counts
    // as on.
    apply_menu_theme(game, settings_with({{"colors", {{"bg", c.bg}, {"accent", c.accent}}}}), "x", "1.21");
    EXPECT_EQ(slurp(game / "resourcepacks/ZarvoMenu/.zarvo-theme"), c.stamp) << c.bg;
  }
  // Instance off with the global switch on: nothing is built and the entry leaves the lists.
  const fs::path off = tmp.path() / "off";
  spit(off / "options.txt", "resourcePacks:[\"vanilla\",\"file/ZarvoMenu\"]\n");
  // The instance's own value outranks the global one, in this direction and in the opposite one
  // below.
  apply_menu_theme(off, settings_with({{"menuTheme", true}}, {{"x", {{"menuTheme", "off"}}}}), "x", "1.21");
  EXPECT_FALSE(fs::exists(off / "resourcepacks"));
  EXPECT_EQ(slurp(off / "options.txt"), "resourcePacks:[\"vanilla\"]\n");
  // Instance on with the global switch off: built.
  const fs::path on = tmp.path() / "on";
  apply_menu_theme(on, settings_with({{"menuTheme", false}}, {{"x", {{"menuTheme", "on"}}}}), "x", "1.21");
  EXPECT_TRUE(fs::exists(on / "resourcepacks/ZarvoMenu/.zarvo-theme"));
}

TEST(MenuPack, StarsStayInTheirBandsAndLinksAreNeverFollowed) {
  // Above the hills every sky pixel of a row has the same colour, so a star shows as a pixel that differs.
  for (int face = 0; face < 4; ++face) {
    const auto side = paint_panorama(face, kDefaultMenuBg, kDefaultMenuAccent);
    for (std::uint32_t y = 0; y < 390; ++y) {
      // Stars may appear in rows 4 to 321 from column 4 on. Columns 0 to 3 stay free of them,
      // which makes column 0 a fair reference for the colour of its row.
      const bool star_band = y >= 4 && y < 322;
      for (std::uint32_t x = 1; x < 512; ++x) {
        if (star_band && x >= 4) continue;
        EXPECT_EQ(side.at(x, y), side.at(0, y)) << "face " << face << " at " << x << "," << y;
      }
    }
  }
  // Face 4 has one sky colour along its first four rows and columns, so a star reaching into that
  // margin would differ from the corner pixel.
  const auto top = paint_panorama(4, kDefaultMenuBg, kDefaultMenuAccent);
  const auto zenith = top.at(0, 0);
  for (std::uint32_t y = 0; y < 512; ++y) {
    for (std::uint32_t x = 0; x < 4; ++x) EXPECT_EQ(top.at(x, y), zenith);
    if (y < 4) for (std::uint32_t x = 0; x < 512; ++x) EXPECT_EQ(top.at(x, y), zenith);
  }

  zarvo_fakes::TempDir tmp;
  const fs::path outside = tmp.path() / "outside";
  fs::create_directories(outside);
  spit(outside / "keep.png", "precious");
  const fs::path pack = tmp.path() / "game/resourcepacks/ZarvoMenu";
  const fs::path gui = pack / "assets/minecraft/textures/gui";
  fs::create_directories(gui / "title");
  fs::create_symlink(outside / "keep.png", gui / "title/minecraft.png");
  // One link stands where a texture goes and this one where a folder goes. Writing through them
  // would overwrite keep.png or create a widget folder outside the pack.
  fs::create_symlink(outside, gui / "sprites");
  EXPECT_TRUE(write_menu_pack(pack, kDefaultMenuBg, kDefaultMenuAccent));
  EXPECT_EQ(slurp(outside / "keep.png"), "precious");
  EXPECT_FALSE(fs::exists(outside / "widget"));
  EXPECT_FALSE(fs::is_symlink(gui / "title/minecraft.png"));

  // A ZarvoMenu that is a link is replaced by a real folder; a linked resourcepacks folder is refused.
  const fs::path game2 = tmp.path() / "game2";
  fs::create_directories(game2 / "resourcepacks");
  fs::create_directory_symlink(outside, game2 / "resourcepacks/ZarvoMenu");
  EXPECT_TRUE(write_menu_pack(game2 / "resourcepacks/ZarvoMenu", kDefaultMenuBg, kDefaultMenuAccent));
  EXPECT_FALSE(fs::is_symlink(game2 / "resourcepacks/ZarvoMenu"));
  EXPECT_FALSE(fs::exists(outside / "pack.mcmeta"));
  const fs::path game3 = tmp.path() / "game3";
  fs::create_directories(game3);
  fs::create_directory_symlink(outside, game3 / "resourcepacks");
  // Only the pack folder itself may be swapped for a real one. A link higher up is an error, and
  // nothing may be created behind it.
  EXPECT_THROW(write_menu_pack(game3 / "resourcepacks/ZarvoMenu", kDefaultMenuBg, kDefaultMenuAccent), zarvo_core::Error);
  EXPECT_FALSE(fs::exists(outside / "ZarvoMenu"));
}

}  // namespace
