#pragma once
// Edits of the game's options.txt made before a launch: plain values, and the resource pack lists that carry the
// generated menu pack. Every other line stays as the game wrote it.

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zarvo_app::ui_settings {

// The menu pack's entry in the game's pack lists.
inline constexpr std::string_view kMenuPackEntry = "file/ZarvoMenu";

// Lines cut at "\n"; a "\r" right before it is dropped; a final "\n" makes no empty last line.
std::vector<std::string> split_lines(std::string_view text);
// The lines joined with "\n", plus one "\n" at the end.
std::string join_lines(const std::vector<std::string>& lines);

// Sets key:value for each pair in order: the first line of the key is replaced, else a line is appended.
std::string patch_options_txt(std::string_view text, const std::vector<std::pair<std::string, std::string>>& pairs);

// Adds `entry` to (or removes it from) the JSON string list of `key`. After vanilla, an added entry goes right
// after a leading "vanilla" (else first); otherwise last. False only when the key's value is not such a list.
bool edit_pack_list(std::vector<std::string>& lines, std::string_view key, std::string_view entry, bool add,
                    bool after_vanilla);

// Whether game versions before 1.20.2 still need the pack listed as incompatible.
bool needs_incompatible_listing(std::string_view mc_version);

// Lists the menu pack in options.txt (or unlists it) and writes the file only when its text changed.
// `text` is the file as read before the pack was written (empty when missing). Failures are Errors.
void set_menu_pack_enabled(const std::filesystem::path& game_dir, std::string_view text, bool on,
                           std::string_view mc_version);

}  // namespace zarvo_app::ui_settings
