#pragma once
// Custom colour themes: one JSON file per theme in the folder "themes" of the configuration folder. Every theme
// that enters the program (from the page, a file or a backup) passes through clean_theme, which decides what a
// theme file may hold.

#include <filesystem>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "ui_settings/builtin_grounds.hpp"

namespace zarvo_app::ui_settings {

// The largest theme file that is read.
inline constexpr std::uint64_t theme_cap = 64 * 1024;

// 1 to 48 bytes of a-z, 0-9 and "-".
bool valid_id(std::string_view id);
// "#" and 3 or 6 hex digits of either case.
bool valid_color(std::string_view color);

// The cleaned theme: exactly the known keys, each checked or brought into range. Throws zarvo_core::Error with the
// first fault's text for the page.
nlohmann::json clean_theme(const nlohmann::json& value);

// The custom themes of `dir`, cleaned, sorted by lower-cased name; unreadable or invalid files are left out.
nlohmann::json list_themes(const std::filesystem::path& dir);
// Cleans and stores the theme under its id (replacing one of the same id); the cleaned theme.
nlohmann::json save_theme(const std::filesystem::path& dir, const nlohmann::json& value);
void delete_theme(const std::filesystem::path& dir, std::string_view id);
// Reads a .json theme file the user chose and stores it as save_theme does.
nlohmann::json import_theme(const std::filesystem::path& dir, const std::filesystem::path& source);
// Writes the cleaned theme to a path the user chose.
void export_theme(const nlohmann::json& value, const std::filesystem::path& target);

// The ground ("#rrggbb", lower case) of the built-in theme `id`; empty when there is no such built-in theme.
constexpr std::string_view builtin_ground(std::string_view id) {
  for (const BuiltinGround& builtin : builtin_grounds) {
    if (builtin.id == id) return builtin.ground;
  }
  return {};
}

// The ground colour of the default dark theme, "#rrggbb".
inline constexpr std::string_view default_ground = builtin_ground("zarvo-violet");
static_assert(!default_ground.empty(), "the built-in themes lack the default theme zarvo-violet");

// The ground colour ("#rrggbb", lower case) of the theme the page will draw, as the page picks it: the settings
// document's appearance.theme (followSystem or "system": the dark default when `prefers_dark`, else the Light
// theme), a built-in theme first, then a custom one of the themes folder. Reads `dir` (the configuration folder)
// and never changes it; an unreadable document or an unknown theme gives the default dark ground.
std::string ground_color(const std::filesystem::path& dir, bool prefers_dark);

// What the page needs to draw its first frame in the user's look before its settings have loaded: the settings
// document's appearance object ("appearance", null when there is none) and, when it names a custom theme, that
// theme cleaned ("theme", else null). The page resolves the theme from these as it does later. Reads `dir` and
// never changes it; nothing here throws.
nlohmann::json start_look(const std::filesystem::path& dir) noexcept;

// The pretty form every document of the folder is written in: two-space indentation, no final line break.
std::string pretty(const nlohmann::json& value);
// The lower-cased extension of a path without its dot; empty when there is none or it is not UTF-8.
std::string lower_extension(const std::filesystem::path& path);

}  // namespace zarvo_app::ui_settings
