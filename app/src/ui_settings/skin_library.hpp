#pragma once
// The player's skin and cape library in the configuration folder: skins/ and capes/, each an index.json of
// entries (newest first) beside one PNG per entry named after its content id. Entries are kept as generic JSON
// objects, so members this program does not know survive every rewrite. No state in memory: every operation
// reads the index from disk and writes it back whole. Writers hold the settings lock (UiState::lock).
//
// Every failure is a zarvo_core::Error whose text is the one the page shows.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace zarvo_app::ui_settings {

inline constexpr std::size_t max_skins = 200;
inline constexpr std::size_t max_capes = 100;

// The entries of an index; empty when the file is missing, unreadable or damaged. Never fails.
std::vector<nlohmann::json> skin_index(const std::filesystem::path& dir);
std::vector<nlohmann::json> cape_index(const std::filesystem::path& dir);
void write_skin_index(const std::filesystem::path& dir, const std::vector<nlohmann::json>& entries);
void write_cape_index(const std::filesystem::path& dir, const std::vector<nlohmann::json>& entries);

// The text without the control characters U+0000 to U+001F and U+007F to U+009F.
std::string without_control_chars(std::string_view text);
// Control characters out, white space trimmed, the first 32 characters; "Skin" ("Cape") when nothing is left.
std::string clean_skin_name(std::string_view name);
std::string clean_cape_name(std::string_view name);

// The entry with `existed`: true (and nothing written) when the image is already in the library.
nlohmann::json skin_add(const std::filesystem::path& dir, std::string_view png, std::string_view name,
                        const std::optional<std::string>& model, std::string_view source);
// `replace`: the id of the cape an edit replaces in place (its position and `added` are kept).
nlohmann::json cape_add(const std::filesystem::path& dir, std::string_view png, std::string_view name,
                        const std::optional<std::string>& replace);

// The entries with a valid id and a readable image, each with `image` (a data URL) added.
nlohmann::json skins_list(const std::filesystem::path& dir);
nlohmann::json capes_list(const std::filesystem::path& dir);

nlohmann::json skin_update(const std::filesystem::path& dir, std::string_view id,
                           const std::optional<std::string>& name, const std::optional<std::string>& model);
nlohmann::json cape_rename(const std::filesystem::path& dir, std::string_view id, std::string_view name);
void skin_remove(const std::filesystem::path& dir, std::string_view id);
void cape_remove(const std::filesystem::path& dir, std::string_view id);
// Marks the skin as put on the account now; never fails.
void skin_touch(const std::filesystem::path& dir, std::string_view id);

struct StoredSkin {
  std::string png;
  std::string model;  // the entry's variant, "classic" when it has none
};
StoredSkin skin_bytes(const std::filesystem::path& dir, std::string_view id);
std::string cape_bytes(const std::filesystem::path& dir, std::string_view id);
// Writes a stored cape to a place the user chose.
void cape_export(const std::filesystem::path& dir, std::string_view id, const std::filesystem::path& target);

// An image file the user picked: a regular file named *.png (any case) of at most `cap` bytes, read whole
// without blocking. `too_large` is the text for a file over the cap.
std::string read_picked_png(const std::filesystem::path& path, std::uint64_t cap, std::string_view too_large);
// The file name without its extension, or `fallback` when there is none or it is not valid text.
std::string picked_name(const std::filesystem::path& path, std::string_view fallback);

}  // namespace zarvo_app::ui_settings
