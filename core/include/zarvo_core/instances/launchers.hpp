#pragma once
// Other launchers' instances: finding them on this machine or in a folder the user picked, and importing one as a
// new instance with a copy of its game folder. Their files are only ever read; nothing is cached, every call reads
// them afresh.
//
// The home folder is USERPROFILE when that is set (even empty), else HOME; an empty value means there is none.
// The data folder is the home folder joined with ".local/share" (other launchers' place, not our own data root).

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "zarvo_core/game/paths.hpp"
#include "zarvo_core/instances/instance.hpp"

namespace zarvo_core::launchers {

struct ExternalInstance {
  std::string name;
  std::string mc_version;
  std::string loader;  // "vanilla", "fabric", "quilt", "forge" or "neoforge"
  std::optional<std::string> loader_version;
  std::string game_dir;  // the path as text, invalid UTF-8 replaced; the key the import finds it by

  bool operator==(const ExternalInstance&) const = default;
};

// An instance folder that is not offered for import, and why: one of the texts below, which the page translates.
struct Skipped {
  std::string name;  // the folder's name
  std::string reason;

  bool operator==(const Skipped&) const = default;
};

inline constexpr const char* unreadable_instance_file = "Its instance file could not be read.";
inline constexpr const char* damaged_instance_file = "Its instance file is damaged.";
inline constexpr const char* no_game_version = "Its instance file names no game version.";
inline constexpr const char* no_game_folder = "Its game folder is missing.";
inline constexpr const char* unsupported_loader = "Its mod loader is not supported.";

struct ExternalLauncher {
  std::string name;
  std::vector<ExternalInstance> instances;
  std::optional<std::string> note;  // why nothing was found
  bool custom = false;              // from a picked folder
  std::vector<Skipped> skipped;     // instance folders left out of `instances`

  bool operator==(const ExternalLauncher&) const = default;
};

// The instances of one Modrinth App data folder; `note` says why there are none, unless the profiles that are
// there were all left out (each in `skipped` with its reason) and the database gave no failure of its own.
struct ModrinthProfiles {
  std::vector<ExternalInstance> instances;
  std::optional<std::string> note;
  std::vector<Skipped> skipped;  // profile folders whose profile.json was read and left out
};

std::optional<std::filesystem::path> home_folder();
std::optional<std::filesystem::path> data_root();

// Every launcher in its usual place (the Modrinth App always first, with a note when it has nothing to list; the others only when
// they have instances), then one to three entries per picked folder. Never fails; blocks on file access.
std::vector<ExternalLauncher> detect(const std::vector<std::filesystem::path>& picked);
ExternalLauncher detect_modrinth_app();
// A Prism Launcher, PolyMC or MultiMC folder (the one holding "instances"). Instance folders that are left out
// are added to `skipped` with their reason.
std::vector<ExternalInstance> detect_mmc(const std::filesystem::path& root, std::vector<Skipped>* skipped = nullptr);
// CurseForge's instances folder, likewise.
std::vector<ExternalInstance> detect_curseforge(const std::filesystem::path& folder,
                                                std::vector<Skipped>* skipped = nullptr);
// The official launcher's profiles in the home folder's ".minecraft".
std::vector<ExternalInstance> detect_official();

// The files detection reads (instance files, configuration, profiles) are regular files of at most this size;
// anything else (a FIFO, a device, a larger file) is passed over like an unreadable file.
inline constexpr std::uint64_t max_detected_file_bytes = 64ull * 1024 * 1024;

// How far a read of someone's app.db may go: the query ends after `time` ("reading the database took longer
// than {} ms") and after `rows` rows (the rest is not read).
struct DbLimits {
  std::chrono::milliseconds time{5000};
  std::size_t rows = 10000;
};

// app.db first (read from a private copy), the per-profile profile.json files as the fallback. Never fails.
ModrinthProfiles read_modrinth_root(const std::filesystem::path& folder);
// The profiles of the folder's app.db; failures carry "could not read the Modrinth App database" in front, except
// a failed copy of the database, which is the file system's error alone. The copy is opened read-only and with
// its schema untrusted; `profiles` must be a table (a view reads as missing).
std::vector<ExternalInstance> read_modrinth_db(const std::filesystem::path& folder, const DbLimits& limits = {});

// The first instance with this game folder text among the launchers of this name, compared byte for byte.
std::optional<ExternalInstance> find_instance(const std::vector<ExternalLauncher>& launchers,
                                              std::string_view launcher, std::string_view game_dir);

// Copies a game folder without the logs, caches, shared game files and the other launcher's own files at its top
// level. Links are followed, but a folder reached before (a link loop), the source or a folder above it, the
// destination and the `never_enter` folders (our data root) are not entered; only regular files are copied.
// Refuses a source that contains the destination. The first error stops the copy; what was copied stays.
void copy_game_dir(const std::filesystem::path& source, const std::filesystem::path& destination,
                   const std::vector<std::filesystem::path>& never_enter = {});
// True for the top-level names copy_game_dir leaves out.
bool is_excluded_top_level(std::string_view name);

// Detects again with the picked folders, finds the instance and makes a new instance from it with a copy of its
// game folder. The instance is staged (instance::Staged) until the copy is whole: a failed copy removes it, and
// one cut short by a kill is cleared at the next start; it is never listed half copied.
instance::Instance import(const paths::Dirs& dirs, std::string_view launcher, std::string_view game_dir,
                          const std::vector<std::filesystem::path>& picked);

nlohmann::ordered_json to_json(const ExternalInstance& instance);
nlohmann::ordered_json to_json(const ExternalLauncher& launcher);
nlohmann::ordered_json to_json(const std::vector<ExternalLauncher>& launchers);

}  // namespace zarvo_core::launchers
