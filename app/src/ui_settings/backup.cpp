/*
 * Packs the settings, the themes and the background picture into one JSON file, and unpacks such a
 * file again. Export embeds the picture as a data address. Import runs in two halves: it first
 * parses, checks, migrates and strips everything in memory, where a problem ends it with an Error,
 * and only then collects the resulting files in one staged change and applies it. New checks
 * therefore belong before the change is applied.
 */
#include "ui_settings/backup.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "ui_settings/backgrounds.hpp"
#include "ui_settings/document.hpp"
#include "ui_settings/themes.hpp"
#include "zarvo_core/base/clock.hpp"
#include "zarvo_core/base/error.hpp"
#include "zarvo_core/base/fsio.hpp"
#include "zarvo_core/base/json.hpp"
#include "zarvo_core/base/hashing.hpp"
#include "zarvo_core/base/staged_change.hpp"

namespace zarvo_app::ui_settings {
namespace fs = std::filesystem;
using nlohmann::json;
using zarvo_core::Error;

namespace {

constexpr std::string_view base64_marker = ";base64,";

// The pointer leads into `settings`, so it holds only while that document lives unchanged. Null
// means that some level on the way is absent or not an object.
const json* background_of(const json& settings) {
  if (!settings.is_object()) return nullptr;
  const auto appearance = settings.find("appearance");
  if (appearance == settings.end() || !appearance->is_object()) return nullptr;
  const auto background = appearance->find("background");
  return background != appearance->end() && background->is_object() ? &*background : nullptr;
}

// Gives JSON null when no picture is named or it cannot be read; checked_image takes that null as
// a backup without an image.
json exported_background(const fs::path& dir, const json& settings) {
  const json* background = background_of(settings);
  if (!background) return nullptr;
  const auto value = background->find("value");
  if (value == background->end() || !value->is_string() || value->get_ref<const std::string&>().empty()) return nullptr;
  const std::string& name = value->get_ref<const std::string&>();
  try {
    return json{{"name", name}, {"dataUrl", background_data_url(dir, name)}};
  } catch (...) {
    // A picture that has gone missing is no reason to refuse the rest of the backup.
    return nullptr;
  }
}

struct Image {
  std::string name;
  std::string bytes;
};

// Without a background object or a text name there is no image, and the import goes on. Once a
// name is there, the rest must be right: a missing or non-text `dataUrl` becomes an empty text,
// has no marker and is refused as damaged.
std::optional<Image> checked_image(const json& backup) {
  const auto background = backup.find("background");
  if (background == backup.end() || !background->is_object()) return std::nullopt;
  const auto name = background->find("name");
  if (name == background->end() || !name->is_string()) return std::nullopt;
  const auto url_value = background->find("dataUrl");
  const std::string url = url_value != background->end() && url_value->is_string() ? url_value->get<std::string>() : "";
  const auto marker = url.find(base64_marker);
  if (marker == std::string::npos) throw Error("The background image in the backup is damaged");
  Image image{name->get<std::string>(), {}};
  try {
    // In "data:image/png;base64,AAAA" the marker is found at 14 and is 8 long, so decoding starts
    // at 22. The type before the marker is not looked at; the name's extension decides below.
    image.bytes = zarvo_core::hashing::base64_decode(std::string_view(url).substr(marker + base64_marker.size()));
  } catch (...) {
    throw Error("The background image in the backup is damaged");
  }
  // The size limit applies to the decoded bytes, as Base64 text is about a third longer. The name
  // must pass before import_backup appends it to "backgrounds/".
  if (!safe_file_name(image.name) || image.bytes.size() > background_cap ||
      !image_mime(lower_extension(fs::path(image.name)))) {
    throw Error("The background image in the backup is not valid");
  }
  return image;
}

// A backup without an image cannot show one: the document is told so.
void forget_image(json& settings) {
  json& background = settings["appearance"]["background"];
  if (!background.is_object()) background = json::object();
  background["value"] = "";
  // Only the type "image" depends on the value just emptied, so another type, such as a gradient,
  // stays.
  if (background.value("type", json()) == "image") background["type"] = "none";
}

// Removes `pre`, `post` and `env` from every instance's launch object; the number of instances that had any.
std::size_t drop_launch_commands(json& settings) {
  std::size_t dropped = 0;
  const auto instances = settings.find("instances");
  if (instances == settings.end() || !instances->is_object()) return 0;
  for (auto& [id, entry] : instances->items()) {
    if (!entry.is_object()) continue;
    const auto launch = entry.find("launch");
    if (launch == entry.end() || !launch->is_object()) continue;
    std::size_t removed = 0;
    // erase returns 1 for a key that was there and 0 otherwise. An instance with `pre` and `env`
    // gives 2 here but adds one to the result; its other launch keys, such as the window size,
    // stay.
    for (const char* key : {"pre", "post", "env"}) removed += launch->erase(key);
    if (removed) ++dropped;
  }
  return dropped;
}

}  // namespace

void export_backup(const fs::path& dir, const json& settings, const fs::path& target) {
  // `format` and `version` are what import_backup tests first, so both functions must agree on
  // them.
  const json backup{
      {"format", "zarvo-backup"},
      {"version", 1},
      {"created", zarvo_core::clock::unix_seconds()},
      {"settings", settings},
      {"themes", list_themes(dir)},
      {"background", exported_background(dir, settings)},
  };
  zarvo_core::fsio::write_atomic(target, pretty(backup));
}

ImportedBackup import_backup(const fs::path& dir, const fs::path& source) {
  const std::string bytes = zarvo_core::fsio::read_limited(source, backup_cap);
  json backup;
  try {
    backup = zarvo_core::json::parse_value(bytes);
  } catch (const zarvo_core::json::ValueLimitExceeded&) {
    throw Error(fmt::format("This file holds too many values to read (more than {})", zarvo_core::json::max_values));
  } catch (const std::exception&) {
    throw Error("This file is not valid JSON");
  }
  // The object test comes first because value() throws on any other kind of JSON.
  if (!backup.is_object() || backup.value("format", json()) != "zarvo-backup") {
    throw Error("This is not a Zarvo backup file");
  }
  const auto version = backup.find("version");
  if (version == backup.end() || !version->is_number_integer() || *version != 1) {
    throw Error("This backup was made by a different version of Zarvo");
  }
  const auto stored = backup.find("settings");
  // A schema of 0 passes, since migrate lifts old settings to schema 1; only higher ones are
  // refused.
  if (stored == backup.end() || !stored->is_object() || schema_version(*stored) > 1) {
    throw Error("The settings in this backup are from a newer version of Zarvo");
  }
  json settings = migrate(*stored);

  std::vector<json> themes;
  if (const auto list = backup.find("themes"); list != backup.end() && list->is_array()) {
    for (const json& theme : *list) themes.push_back(clean_theme(theme));
  }
  const std::optional<Image> image = checked_image(backup);
  // This follows migrate, which guarantees that the appearance and background objects exist.
  if (!image) forget_image(settings);
  const std::size_t dropped = drop_launch_commands(settings);

  // All of the backup or none of it: the themes, the picture and the settings arrive in one change.
  fs::create_directories(dir);
  zarvo_core::staged_change::Change change(dir, {});
  for (const json& theme : themes) {
    change.put_bytes(fmt::format("themes/{}.json", theme["id"].get<std::string>()), pretty(theme));
  }
  if (image) change.put_bytes("backgrounds/" + image->name, image->bytes);
  // settings_bytes can still refuse, for example when the settings.json already in `dir` has a
  // newer schema. Calling it before apply means such a refusal stops the import while the change
  // is still only staged.
  change.put_bytes("settings.json", settings_bytes(dir, settings));
  change.apply();
  return ImportedBackup{std::move(settings), themes.size(), dropped};
}

}  // namespace zarvo_app::ui_settings
