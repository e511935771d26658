#pragma once
// Background images: copies of the user's pictures in the folder "backgrounds" of the configuration folder, named
// after their content so the same picture is stored once, and handed to the page as data addresses.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace zarvo_app::ui_settings {

// The largest image that is stored or shown.
inline constexpr std::uint64_t background_cap = 25 * 1024 * 1024;

// The type of an already lower-cased extension (png, jpg, jpeg, webp, gif); none for anything else.
std::optional<std::string> image_mime(std::string_view extension);
// 1 to 80 characters of ASCII letters, digits, ".", "_" and "-", not starting with ".".
bool safe_file_name(std::string_view name);
// "bg-" + the content id of the bytes + "." + the extension.
std::string stored_background_name(std::string_view bytes, std::string_view extension);
std::filesystem::path background_path(const std::filesystem::path& dir, std::string_view name);

// Copies the picture into the folder; the stored name. Throws zarvo_core::Error with the page's text.
std::string import_background(const std::filesystem::path& dir, const std::filesystem::path& source);
// "data:<type>;base64,<bytes>" of a stored picture.
std::string background_data_url(const std::filesystem::path& dir, std::string_view name);
// Removes every file of the folder but `keep` (an empty text keeps nothing); never fails.
void prune_backgrounds(const std::filesystem::path& dir, std::string_view keep);

}  // namespace zarvo_app::ui_settings
