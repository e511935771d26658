#pragma once
// The core settings: memory defaults for new instances, an optional Java executable that replaces the automatic
// choice, and an optional sign-in client id, kept in settings.json of the data root.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "zarvo_core/game/paths.hpp"

namespace zarvo_core::settings {

struct Settings {
  std::uint32_t default_min_mem_mb = 512;
  std::uint32_t default_max_mem_mb = 2048;
  std::optional<std::string> java_path;
  std::optional<std::string> client_id;

  bool operator==(const Settings&) const = default;

  // The record in settings.json, or the defaults when the file cannot be read or does not parse. Never fails.
  static Settings load(const paths::Dirs& dirs);
  // Writes settings.json atomically (a temporary file renamed over it). Failures are I/O errors.
  void save(const paths::Dirs& dirs) const;
  // Load, change, save, under an exclusive lock on settings.lock in the data root, so two changes at once (in
  // this process or another) never lose one another's fields. Returns the saved record.
  static Settings update(const paths::Dirs& dirs, const std::function<void(Settings&)>& change);
};

// Reads the text of settings.json: any key order, missing keys take their defaults, unknown keys are ignored;
// a repeated key, a value of the wrong type or anything after the object fails.
Settings parse_settings(std::string_view text);
// The four keys in the record's order, null for an absent text.
nlohmann::ordered_json to_json(const Settings& settings);
// The file's text: two-space pretty JSON without a line break after the closing brace.
std::string to_file_text(const Settings& settings);

// The texts save_settings refuses with.
inline constexpr std::string_view memory_message =
    "Memory: min must be at least 256 MB, not above max, and max at most 65536 MB";
inline constexpr std::string_view not_java_message = "This is not a working Java executable";

// The bounds of every memory pair, the defaults' and each instance's: memory_message unless min is at least
// lowest_min_mem_mb, not above max, and max at most highest_max_mem_mb.
inline constexpr std::uint32_t lowest_min_mem_mb = 256;
inline constexpr std::uint32_t highest_max_mem_mb = 65536;
void check_memory(std::uint32_t min_mem_mb, std::uint32_t max_mem_mb);

// What the settings commands answer: `get_settings` and `save_settings`.
Settings get_settings(const paths::Dirs& dirs);
// Checks the memory bounds (before anything is read), trims the Java path (blank is none) and probes a non-empty
// one for a Java version, then stores the three values, keeping the stored client id.
Settings save_settings(const paths::Dirs& dirs, std::uint32_t min_mem_mb, std::uint32_t max_mem_mb,
                       const std::optional<std::string>& java_path);

}  // namespace zarvo_core::settings
