#pragma once
// One-file backups of the personalisation: the settings document, every custom theme and the background image.

#include <cstddef>
#include <filesystem>

#include <nlohmann/json.hpp>

namespace zarvo_app::ui_settings {

// The largest backup file that is read: room for a background of the largest size in Base64.
inline constexpr std::uint64_t backup_cap = 50 * 1024 * 1024;

// Writes the backup of `settings` (as the page holds it), the themes and the background of `dir` to `target`.
void export_backup(const std::filesystem::path& dir, const nlohmann::json& settings,
                   const std::filesystem::path& target);

struct ImportedBackup {
  nlohmann::json settings;          // the document as stored
  std::size_t themes = 0;           // themes written
  std::size_t launch_dropped = 0;   // instances whose launch commands or environment were left out
};

// Checks the whole backup before it writes anything, then stores its themes, its image and its settings. A
// backup never brings launch commands or environment variables along: they would run at the next start of a
// game on this machine. Throws zarvo_core::Error with the page's text.
ImportedBackup import_backup(const std::filesystem::path& dir, const std::filesystem::path& source);

}  // namespace zarvo_app::ui_settings
