#pragma once
// Installed content of an instance: mods, resource packs, shader packs and per-world data packs in the game
// folder, and one record file per kind beside the instance that remembers which Modrinth project and version
// each file came from.
//
// A file is switched off by ".disabled" after its name; a record names the file without it (its base name), so
// switching never touches the records. Record files are written whole and atomically, and never recreate the
// folder of an instance deleted meanwhile. Callers that change records hand in a RecordLock: it is taken around
// each read-change-write of a record file only, never across a request or a download.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "zarvo_core/game/paths.hpp"
#include "zarvo_core/instances/instance.hpp"
#include "zarvo_core/net/http_client.hpp"

namespace zarvo_core::mods {

enum class Kind { mod, resourcepack, shader, datapack };

struct KindInfo {
  std::string_view text;          // the command argument
  std::string_view folder;        // in the game folder ("saves/<world>/datapacks" for data packs)
  std::string_view records_file;  // in the instance folder
  std::string_view project_type;  // what Modrinth calls it
  std::string_view noun;          // in messages
  std::string_view suffix;        // of its files
};
const KindInfo& info(Kind kind);
// The kind a command argument names, compared exactly.
std::optional<Kind> parse_kind(std::string_view text);

struct InstalledMod {
  std::string project_id;
  std::string version_id;
  std::string version_number;
  std::string title;
  std::string filename;  // the base name of the file
  std::optional<std::string> icon_url;
  bool dependency = false;
  std::optional<std::string> world;

  bool operator==(const InstalledMod&) const = default;
};

struct ScanEntry {
  std::string name;  // on disk
  std::string base;  // without ".disabled"
  bool enabled = true;
};

// One row of the content listing.
struct ModEntry {
  std::string filename;
  bool enabled = true;
  std::optional<std::string> title;
  std::optional<std::string> project_id;
  std::optional<std::string> version_id;
  std::string version_number;
  std::optional<std::string> icon_url;
  bool dependency = false;
};

struct UpdateInfo {
  std::string filename;
  std::string project_id;
  std::string version_id;
  std::string version_number;
  bool up_to_date = false;
};

struct VersionInfo {
  std::string id;
  std::string version_number;
  std::string version_type;
  std::string date_published;
};

// Taken around each read-change-write of a record file; the returned handle holds it. Empty: no lock.
using RecordLock = std::function<std::shared_ptr<void>()>;

// ---- the store ----
// "pick a world for datapacks"; "invalid file name: {}" for a bad world. Creates nothing.
std::filesystem::path content_dir(const paths::Dirs& dirs, const instance::Instance& inst, Kind kind,
                                  const std::optional<std::string>& world);
std::filesystem::path records_path(const paths::Dirs& dirs, const instance::Instance& inst, Kind kind);
// "invalid file name: {}" for an empty name, one starting with '.', or one holding '/', '\' or a NUL.
void safe_name(std::string_view name);
// The name without a trailing ".disabled" (only when something is left before it).
std::string base_name(std::string_view name);
bool is_disabled(std::string_view name);
// A missing file is no records; anything unreadable or not an array of records is an error.
std::vector<InstalledMod> load_records(const paths::Dirs& dirs, const instance::Instance& inst, Kind kind);
// Written pretty and atomically; an instance folder that is gone is the system's not-found error.
void save_records(const paths::Dirs& dirs, const instance::Instance& inst, Kind kind,
                  const std::vector<InstalledMod>& records);
std::string records_text(const std::vector<InstalledMod>& records);
std::vector<InstalledMod> parse_records(std::string_view text);
// The kind's files in listing order: regular files only (links skipped), UTF-8 names, the kind's suffix.
std::vector<ScanEntry> scan(const std::filesystem::path& folder, Kind kind);

// Removes the part files of content downloads that no running download holds, from the content folders of every
// instance (the data packs of every world included); what a killed or failed download left. Links are never
// entered or removed through. Returns how many went; what cannot be read is passed over.
std::size_t remove_stale_downloads(const paths::Dirs& dirs);

// ---- listing ----
std::vector<ModEntry> list(const paths::Dirs& dirs, const instance::Instance& inst, Kind kind,
                           const std::optional<std::string>& world);
std::vector<std::string> list_worlds(const paths::Dirs& dirs, const instance::Instance& inst);

// ---- changes (the caller holds the content lock, but for install) ----
// The newest fitting release (else version) of the project and, for mods, its required dependencies breadth
// first; answers the records added, none when the project is recorded already. A call that fails saves no record
// and removes the files it fetched into places that were empty, part files included. It takes `content` (the
// content lock) itself, only once its files are fetched: under it the files are checked again and the records
// saved, so no other content change waits for its downloads.
std::vector<InstalledMod> install(const paths::Dirs& dirs, const http::Client& client, const instance::Instance& inst,
                                  Kind kind, const std::optional<std::string>& world, const std::string& project_id,
                                  const RecordLock& lock = {}, const RecordLock& content = {});
// Renames between the base name and the disabled name; never over another file.
void set_enabled(const paths::Dirs& dirs, const instance::Instance& inst, Kind kind,
                 const std::optional<std::string>& world, const std::string& filename, bool enabled);
// Deletes that one name and drops the records of its base name in this world.
void remove(const paths::Dirs& dirs, const instance::Instance& inst, Kind kind, const std::optional<std::string>& world,
            const std::string& filename, const RecordLock& lock = {});
// Replaces a file by the file of another version, keeping its state; answers its record as saved.
InstalledMod set_version(const paths::Dirs& dirs, const http::Client& client, const instance::Instance& inst,
                         Kind kind, const std::optional<std::string>& world, const std::string& filename,
                         const std::string& version_id, const RecordLock& lock = {});
// Drops records whose file is gone and records the unrecorded files Modrinth knows by their SHA-1.
void identify_installed(const http::Client& client, const paths::Dirs& dirs, const instance::Instance& inst,
                        Kind kind, const std::optional<std::string>& world, const RecordLock& lock = {});

// ---- questions to Modrinth ----
// `lock` is held while the files are read and hashed, and let go before Modrinth is asked.
std::vector<UpdateInfo> check_updates(const paths::Dirs& dirs, const http::Client& client,
                                      const instance::Instance& inst, Kind kind,
                                      const std::optional<std::string>& world, const RecordLock& lock = {});
std::vector<VersionInfo> list_versions(const http::Client& client, const instance::Instance& inst, Kind kind,
                                       const std::string& project_id);

// ---- for the page (compact, keys in record order) ----
nlohmann::ordered_json to_json(const InstalledMod& record);
nlohmann::ordered_json to_json(const ModEntry& entry);
nlohmann::ordered_json to_json(const UpdateInfo& row);
nlohmann::ordered_json to_json(const VersionInfo& row);
template <class T>
nlohmann::ordered_json to_json_list(const std::vector<T>& items) {
  auto out = nlohmann::ordered_json::array();
  for (const auto& item : items) out.push_back(to_json(item));
  return out;
}

}  // namespace zarvo_core::mods
