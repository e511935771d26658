/*
 * Reads, checks and writes the settings document. A change goes through `update`, which takes a
 * lock, reads the file afresh, applies the caller's change and writes the whole document back.
 * Input from a caller is checked before that starts, so a refused value leaves the file alone. One
 * field table serves both parsing and writing.
 */
#include "zarvo_core/game/settings.hpp"

#include <exception>

#include <fmt/format.h>

#include "zarvo_core/base/error.hpp"
#include "zarvo_core/base/fsio.hpp"
#include "zarvo_core/base/json.hpp"
#include "zarvo_core/base/text.hpp"
#include "zarvo_core/game/java_probe.hpp"

namespace zarvo_core::settings {
namespace fs = std::filesystem;
namespace {

constexpr json::Field<Settings> settings_fields[] = {
    json::field<&Settings::default_min_mem_mb, json::as_u32>("default_min_mem_mb"),
    json::field<&Settings::default_max_mem_mb, json::as_u32>("default_max_mem_mb"),
    json::field<&Settings::java_path, json::nullable<json::as_string>>("java_path"),
    json::field<&Settings::client_id, json::nullable<json::as_string>>("client_id"),
};

}  // namespace

Settings parse_settings(std::string_view text) {
  return json::read_fields(json::parse_object(text, "struct Settings"), "struct Settings", settings_fields);
}

nlohmann::ordered_json to_json(const Settings& settings) { return json::write_fields(settings, settings_fields); }

std::string to_file_text(const Settings& settings) { return json::pretty(to_json(settings)); }

Settings Settings::load(const paths::Dirs& dirs) {
  // Any failure to read or parse gives the defaults as a whole, not a half-filled record.
  try {
    return parse_settings(fsio::read_limited(dirs.settings_file(), fsio::document_cap));
  } catch (const std::exception&) {
    return Settings{};
  }
}

void Settings::save(const paths::Dirs& dirs) const { fsio::write_atomic(dirs.settings_file(), to_file_text(*this)); }

Settings Settings::update(const paths::Dirs& dirs, const std::function<void(Settings&)>& change) {
  with_context(fmt::format("creating {}", dirs.root.string()), [&] { fsio::create_folders(dirs.root); });
  // The lock spans the read, the change and the write, so two updates cannot overwrite each
  // other's fields. Its file lives in the root folder, which therefore has to be created first.
  // `save` alone takes no lock.
  const fsio::FileLock lock(dirs.root / "settings.lock");
  Settings settings = load(dirs);
  change(settings);
  settings.save(dirs);
  return settings;
}

void check_memory(std::uint32_t min_mem_mb, std::uint32_t max_mem_mb) {
  // Both limits are inclusive, and a minimum equal to the maximum passes.
  if (min_mem_mb < lowest_min_mem_mb || max_mem_mb < min_mem_mb || max_mem_mb > highest_max_mem_mb) {
    throw Error(std::string(memory_message));
  }
}

Settings get_settings(const paths::Dirs& dirs) { return Settings::load(dirs); }

Settings save_settings(const paths::Dirs& dirs, std::uint32_t min_mem_mb, std::uint32_t max_mem_mb,
                       const std::optional<std::string>& java_path) {
  check_memory(min_mem_mb, max_mem_mb);
  std::optional<std::string> java;
  if (java_path) {
    auto trimmed = text::trim_unicode(*java_path);
    // A blank path is treated like no path: `java` stays empty and the stored path is cleared
    // below.
    if (!trimmed.empty()) {
      if (!java::java_major(trimmed)) throw Error(std::string(not_java_message));
      java = std::move(trimmed);
    }
  }
  // Only these three fields are set; `client_id` keeps the value just read from the file.
  return Settings::update(dirs, [&](Settings& settings) {
    settings.default_min_mem_mb = min_mem_mb;
    settings.default_max_mem_mb = max_mem_mb;
    settings.java_path = java;
  });
}

}  // namespace zarvo_core::settings
