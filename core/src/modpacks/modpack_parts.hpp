#pragma once
// What the pack module's files share: the limits and names several of them use, the download plan of an index,
// the owned-files record's text and the steps that import, install and update all take.

#include <array>
#include <cstdint>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zarvo_core/game/paths.hpp"
#include "zarvo_core/instances/instance.hpp"
#include "zarvo_core/modpacks/modpack.hpp"
#include "zarvo_core/net/download.hpp"
#include "zarvo_core/net/http_client.hpp"

namespace zarvo_core::modpack::parts {

constexpr std::size_t max_downloads = 8;
constexpr std::string_view owned_file = "modpack_files.json";

// ---- the download plan ----

struct Plan {
  std::vector<download::DownloadTask> tasks;  // one per destination: a later entry replaces an earlier one
  std::vector<std::string> owned;
};

// Every client file of the index as one download below `game_dir`; refuses, before anything is fetched, an
// unsafe path, a file without an allowed source and a path no file can be written to.
Plan plan_files(const Index& index, const std::filesystem::path& game_dir);

// The owned-files record as written: compact JSON.
std::string owned_text(const std::vector<std::string>& owned);

// Identifies the instance's mods through the job's hook, or directly; a failure leaves them unrecorded.
void identify_mods(const Job& job, const http::Client& client, const paths::Dirs& dirs,
                   const instance::Instance& inst);

std::vector<modrinth::Version> pack_versions(const http::Client& client, std::string_view project_id);

// The mods records with those of `names` (files the update puts into the mods folder) left out, so the
// identification that follows records what is there now; none when nothing changes or they cannot be read.
std::optional<std::string> renewed_records(const paths::Dirs& dirs, const instance::Instance& inst,
                                           const std::vector<std::string>& names);

// The stage an update of the program's earlier version made beside the instances.
inline constexpr std::string_view legacy_stage_prefix = ".zarvo-update-";
// Undoes or finishes the update such a stage journalled (the caller holds the stage's lock), under its
// instance's lock, taken without waiting; where that cannot be done safely, moves the stage into the instance's
// folder and leaves the instance needing repair. True when the stage is gone from beside the instances.
bool recover_legacy_update(const paths::Dirs& dirs, const std::filesystem::path& stage);

inline constexpr std::string_view no_version = "this modpack has no version for a loader Zarvo supports";
// An update whose kept files went on changing under it, round after round of fetching them again.
inline constexpr std::string_view kept_changing =
    "the instance kept changing while its update was downloading; update it again";
// What a file at a path is now (device, inode, size, change times; the links on the way followed), to tell a
// change of it after it was read without reading it again. A missing file has its own value.
using FileIdentity = std::array<std::int64_t, 5>;
FileIdentity identity_of(const std::filesystem::path& path);

// An export whose files changed while their versions were looked up: the pack would mix two states.
inline constexpr std::string_view changed_while_exporting =
    "the instance changed while it was being exported; export it again";

}  // namespace zarvo_core::modpack::parts
