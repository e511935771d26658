#pragma once
// The generated in-game menu resource pack: a title screen painted from the page's two in-game colours, built in
// the instance's resourcepacks/ZarvoMenu before a launch and listed in (or removed from) options.txt.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "zarvo_core/base/image.hpp"

namespace zarvo_app::ui_settings {

inline constexpr zarvo_core::image::Rgb kDefaultMenuBg{13, 11, 20};
inline constexpr zarvo_core::image::Rgb kDefaultMenuAccent{139, 92, 246};

// "v2 Rgb(..) Rgb(..)": a pack whose marker holds another stamp is painted again.
std::string menu_stamp(zarvo_core::image::Rgb bg, zarvo_core::image::Rgb accent);

// Builds the pack in `pack_dir` unless its marker already holds the stamp (and pack.mcmeta exists). True when it
// wrote the pack. The marker is written last, so an interrupted build starts again next time. Failures are Errors.
bool write_menu_pack(const std::filesystem::path& pack_dir, zarvo_core::image::Rgb bg, zarvo_core::image::Rgb accent);

// The temporaries that writes into a game folder (`game_dir`) go through, by name: options.txt's and those of
// the menu pack's files written whole through one (its images are written in place). The start removes the
// ones a kill left by these names alone, without listing the player's folders.
std::vector<std::filesystem::path> game_folder_temporaries(const std::filesystem::path& game_dir);

// The launch step: decides whether the pack is on for this instance, builds it when on, and brings the pack lists
// of options.txt in line. Failures are Errors; the launch reports them and goes on.
void apply_menu_theme(const std::filesystem::path& game_dir, const nlohmann::json& settings, std::string_view instance_id,
                      std::string_view mc_version);

// The painted images, for tests and for the pack writer.
zarvo_core::image::Canvas paint_panorama(int face, zarvo_core::image::Rgb bg, zarvo_core::image::Rgb accent);
zarvo_core::image::Canvas paint_logo(zarvo_core::image::Rgb bg, zarvo_core::image::Rgb accent);
zarvo_core::image::Canvas paint_edition(zarvo_core::image::Rgb bg, zarvo_core::image::Rgb accent);
zarvo_core::image::Canvas paint_button(zarvo_core::image::Rgb fill, zarvo_core::image::Rgb edge);
zarvo_core::image::Canvas paint_menu_background(zarvo_core::image::Rgb bg, zarvo_core::image::Rgb accent);
zarvo_core::image::Canvas paint_separator(zarvo_core::image::Rgb bg, zarvo_core::image::Rgb accent);

}  // namespace zarvo_app::ui_settings
