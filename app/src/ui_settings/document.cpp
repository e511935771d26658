/*
 * Turns the stored settings.json into a complete document and checks a document before it is
 * stored. load reads and parses the file, picks a fallback for each way that can fail, and passes
 * a usable document through migrate, which fills the gaps from defaults by way of merge_defaults.
 * save goes through settings_bytes, which refuses a wrong schema, an oversized document or a newer
 * file on disk. The schema number links both directions: 0 is the old form, 1 the current one, and
 * anything higher is shown but not overwritten.
 */
#include "ui_settings/document.hpp"

#include <sys/stat.h>

#include <chrono>
#include <system_error>

#include <fmt/format.h>

#include "zarvo_core/base/clock.hpp"
#include "zarvo_core/base/error.hpp"
#include "zarvo_core/base/fsio.hpp"
#include "zarvo_core/base/json.hpp"

namespace zarvo_app::ui_settings {
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

json visible_entries(std::initializer_list<const char*> ids) {
  // Starting from an explicit array makes an empty list of ids come out as [] and not as null.
  json out = json::array();
  for (const char* id : ids) out.push_back({{"id", id}, {"visible", true}});
  return out;
}

// Moves a top-level key of an old document into the object `parent`, creating that object when it is missing,
// null or (having no other way to be read) of another kind.
void move_key(json& document, const char* key, const char* parent, const char* target) {
  const auto found = document.find(key);
  if (found == document.end()) return;
  // The value is moved out before the erase, which invalidates `found`. A value already at the
  // target is replaced.
  json value = std::move(*found);
  document.erase(key);
  json& holder = document[parent];
  if (!holder.is_object()) holder = json::object();
  holder[target] = std::move(value);
}

// Integers and fractions count as one kind, so a stored `uiScale` of 1 is kept although its
// default is 1.0.
bool same_kind(const json& a, const json& b) {
  if (a.is_number() && b.is_number()) return true;
  return a.type() == b.type();
}

// The schema of the stored document; 0 when it is missing, unreadable, too large or not a JSON object, none of
// which stops a save.
std::uint64_t stored_schema(const fs::path& file) {
  try {
    return schema_version(zarvo_core::json::parse_value(zarvo_core::fsio::read_limited(file, settings_cap)));
  } catch (...) {
    return 0;
  }
}

}  // namespace

// The values also set the kinds that merge_defaults accepts. The null `accent` lets a stored value
// of any kind through, and the empty `instances` object keeps each stored instance as an unknown
// key, without filling in its inner fields.
json defaults() {
  return {
      {"appearance",
       {{"accent", nullptr},
        {"animations", true},
        {"background",
         {{"blur", 12},
          {"gradient", {{"angle", 135}, {"from", "#2a1458"}, {"to", "#0d0b14"}}},
          {"instanceBanner", true},
          {"panelOpacity", 0.85},
          {"type", "none"},
          {"value", ""}}},
        {"buttonStyle", "3d"},
        {"customFont", ""},
        {"density", "comfortable"},
        {"followSystem", false},
        {"fontFamily", "system"},
        {"fontSize", 14},
        {"radius", 12},
        {"theme", "zarvo-violet"},
        {"uiScale", 1.0}}},
      {"behavior",
       {{"autoShowLogs", false},
        {"confirmDialogs", {{"delete", true}, {"update", true}}},
        {"notifyOnCrash", true},
        {"notifyOnExit", true},
        {"onLaunch", "keep"},
        {"updates", {{"autoUpdateMods", false}, {"checkOnStart", false}, {"intervalHours", 0}, {"lastCheck", 0}}}}},
      {"favorites", {{"items", json::array()}, {"onCreate", "ask"}}},
      {"home",
       {{"recentCount", 5}, {"sections", visible_entries({"recent", "updates", "packs"})}, {"startTab", "home"}}},
      {"inGame", {{"colors", {{"accent", "#8b5cf6"}, {"bg", "#0d0b14"}}}, {"menuTheme", true}}},
      {"instancePage",
       {{"contentColumns", json::array({"version"})},
        {"defaultTab", "content"},
        {"layout", "modern"},
        {"visibleTabs", json::array({"content", "worlds", "screenshots", "files", "logs", "options"})}}},
      {"instanceSync",
       {{"beforeLaunch", false},
        {"categories", json::array({"options", "servers"})},
        {"onCreate", "ask"},
        {"source", ""}}},
      {"instances", json::object()},
      {"language", "en"},
      {"library",
       {{"cardFields", json::array({"playtime", "loader", "version"})},
        {"cardSize", 220},
        {"favoritesFirst", true},
        {"groups", json::array()},
        {"order", json::array()},
        {"showToolbar", false},
        {"sortBy", "lastPlayed"},
        {"tagFilter", ""},
        {"view", "cards"}}},
      {"schemaVersion", 1},
      {"search", {{"mode", "infinite"}}},
      {"shortcuts",
       {{"checkUpdates", ""},
        {"goDiscover", ""},
        {"goHome", ""},
        {"goLibrary", ""},
        {"goSettings", ""},
        {"newInstance", ""},
        {"quickSearch", "Ctrl+K"}}},
      // The page inserts the servers entry itself when it normalises the list.
      {"sidebar",
       {{"iconsOnly", true},
        {"items", visible_entries({"home", "instances", "discover", "skins", "stats", "settings"})},
        {"pinnedInstances", json::array()}}},
      {"skins",
       {{"collapsed", {{"capes", false}, {"customCapes", false}, {"defaults", false}, {"your", false}}},
        {"sort", "added"}}},
  };
}

std::uint64_t schema_version(const json& document) {
  if (!document.is_object()) return 0;
  const auto found = document.find("schemaVersion");
  if (found == document.end()) return 0;
  // Unsigned values are taken first, since one above the signed range would look negative in the
  // test below. That test serves numbers held as signed, such as the plain 1 that defaults() sets.
  if (found->is_number_unsigned()) return found->get<std::uint64_t>();
  if (found->is_number_integer() && found->get<std::int64_t>() >= 0) return found->get<std::uint64_t>();
  return 0;
}

// Recurses only where both sides are objects. With {"home": {"recentCount": 8}} the 8 stays and
// `startTab` comes from the fallback, while {"home": 3} is replaced by the whole default object.
json merge_defaults(const json& document, const json& fallback) {
  if (document.is_object() && fallback.is_object()) {
    json out = json::object();
    for (const auto& [key, value] : fallback.items()) {
      const auto found = document.find(key);
      out[key] = found == document.end() ? value : merge_defaults(*found, value);
    }
    // Keys unknown to the fallback are carried over, so settings this program does not know
    // survive a load and save.
    for (const auto& [key, value] : document.items()) {
      if (!out.contains(key)) out[key] = value;
    }
    return out;
  }
  // A null fallback sets no kind, so this test has to come before the comparison of kinds, which
  // would reject every non-null value.
  if (fallback.is_null()) return document;
  if (document.is_null() || !same_kind(document, fallback)) return fallback;
  return document;
}

json migrate(json document) {
  if (!document.is_object()) return defaults();
  // The old keys move before the merge; otherwise they would stay at the top level as unknown keys
  // and the defaults would fill their new places.
  if (schema_version(document) == 0) {
    move_key(document, "accent", "appearance", "accent");
    move_key(document, "layout", "instancePage", "layout");
  }
  // Set whatever the document declared, so callers must sort out schemas above 1 beforehand, as
  // load and import_backup do.
  document["schemaVersion"] = 1;
  return merge_defaults(document, defaults());
}

fs::path settings_path(const fs::path& dir) { return dir / "settings.json"; }

fs::path move_aside(const fs::path& file) {
  fs::path target = file;
  target += fmt::format(".corrupt-{}", zarvo_core::clock::unix_seconds());
  std::error_code ignored;
  fs::rename(file, target, ignored);
  return target;
}

Loaded load(const fs::path& dir) {
  const fs::path file = settings_path(dir);
  std::string bytes;
  try {
    bytes = zarvo_core::fsio::read_limited(file, settings_cap);
  } catch (...) {
    struct stat info {};
    // No file to be found is the normal first start: defaults without a notice, and saving is
    // allowed. A file that is there but cannot be read makes the page read-only instead, so that
    // defaults do not replace it.
    if (::stat(file.c_str(), &info) != 0) return Loaded{defaults(), std::nullopt, false, false};
    return Loaded{defaults(), zarvo_core::error_text(std::current_exception()), true, true};
  }
  json document;
  try {
    document = zarvo_core::json::parse_value(bytes);
  } catch (const std::exception&) {
    // Null is not an object, so broken JSON and valid JSON of another kind, such as a list, both
    // end in the branch below.
    document = nullptr;
  }
  if (!document.is_object()) {
    const fs::path aside = move_aside(file);
    return Loaded{defaults(), fmt::format("settings.json could not be read. It was moved to {}", aside.string()),
                  true, false};
  }
  const std::uint64_t schema = schema_version(document);
  if (schema > 1) {
    // Merged without migrate, so the document keeps its higher schema number and settings_bytes
    // would refuse it even if the page tried to save.
    return Loaded{merge_defaults(document, defaults()),
                  fmt::format("settings.json was written by a newer version of Zarvo (schema {}). It is used "
                              "read-only.",
                              schema),
                  true, true};
  }
  if (schema == 0) {
    fs::path backup = file;
    // Turns "settings.json" into "settings.json.v0.bak". The copy comes before the migration, and
    // the file itself keeps its old form until the next save, so each load until then renews the
    // copy. A failed copy does not stop the load.
    backup.replace_extension("json.v0.bak");
    std::error_code ignored;
    fs::copy_file(file, backup, fs::copy_options::overwrite_existing, ignored);
  }
  return Loaded{migrate(std::move(document)), std::nullopt, true, false};
}

void save(const fs::path& dir, const json& document) {
  zarvo_core::fsio::write_atomic(settings_path(dir), settings_bytes(dir, document));
}

std::string settings_bytes(const fs::path& dir, const json& document) {
  using zarvo_core::Error;
  if (!document.is_object()) throw Error("The settings must be a JSON object");
  const std::uint64_t schema = schema_version(document);
  if (schema != 1) throw Error(fmt::format("Unsupported schema version {}", schema));
  std::string bytes;
  try {
    // dump throws when a text is not valid UTF-8; the page gets that as an Error like the other
    // refusals.
    bytes = document.dump(2);
  } catch (const json::exception& e) {
    throw Error(e.what());
  }
  if (bytes.size() > settings_cap) throw Error("The settings are too large");

  // The file is read again at each save, because a newer program may have written it since this
  // one loaded it.
  if (stored_schema(settings_path(dir)) > 1) {
    throw Error("settings.json was written by a newer version of Zarvo and is not overwritten");
  }
  return bytes;
}

}  // namespace zarvo_app::ui_settings
