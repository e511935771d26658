#pragma once
// The page's settings document: its built-in defaults, and how the stored settings.json is loaded, completed,
// migrated from the old form, protected against a newer program and saved.
//
// Documents are nlohmann::json values, whose objects keep their keys in ascending byte order, so every written
// document lists its keys sorted whatever order the page sent.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace zarvo_app::ui_settings {

// The largest settings.json that is read or written.
inline constexpr std::uint64_t settings_cap = 2 * 1024 * 1024;

// The whole document with every key at its default value; a fresh value on each call.
nlohmann::json defaults();

// The schema a document declares: its `schemaVersion` when that is a non-negative integer, else 0 (absent,
// negative, fractional such as 1.0, or not a number).
std::uint64_t schema_version(const nlohmann::json& document);

// The document completed from `fallback`: values of the right kind stay, missing keys are filled in, keys the
// fallback lacks are kept, and a value of the wrong kind gives way to the fallback's. Arrays are taken whole.
nlohmann::json merge_defaults(const nlohmann::json& document, const nlohmann::json& fallback);

// A schema-1 document from a stored one: the old top-level `accent` and `layout` move to their places, then the
// document is completed with the defaults. Anything but an object gives the defaults.
nlohmann::json migrate(nlohmann::json document);

struct Loaded {
  nlohmann::json settings;            // always a complete object
  std::optional<std::string> notice;  // for the user, shown at start-up
  bool existed = false;               // a settings.json was there
  bool read_only = false;             // the page must not save
};

// The document in `dir` (the configuration folder). Never fails and never writes the document; it may move an
// unreadable one aside and keeps a copy of an old-schema one. Callers that only read (the launch, instance sync)
// call it without the settings lock: every write replaces the file in one rename.
Loaded load(const std::filesystem::path& dir);

// Stores the document in `dir` as the page sent it. Throws zarvo_core::Error with the text for the page.
void save(const std::filesystem::path& dir, const nlohmann::json& document);
// The bytes save writes, after the same checks: for a change that writes the settings with other files.
std::string settings_bytes(const std::filesystem::path& dir, const nlohmann::json& document);

std::filesystem::path settings_path(const std::filesystem::path& dir);

// Renames a stored file that cannot be used to "<name>.corrupt-<Unix seconds>", so it is kept for the user
// instead of being overwritten; the new path (the rename may have failed).
std::filesystem::path move_aside(const std::filesystem::path& file);

}  // namespace zarvo_app::ui_settings
