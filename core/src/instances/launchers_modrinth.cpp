// The Modrinth App's data folder: its database first, the profile.json of each profile folder when that gives
// nothing, in each of the places the app keeps its data.

#include <exception>
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "instances/launchers_shared.hpp"
#include "zarvo_core/base/error.hpp"
#include "zarvo_core/base/text.hpp"

namespace zarvo_core::launchers {
namespace {

namespace fs = std::filesystem;

// Needs a "metadata" object with a game version; each earlier return carries the reason that
// detection reports for the folder. The profile folder itself is the game folder.
Looked read_profile_json(const fs::path& entry) {
  const auto document = read_document(entry / "profile.json");
  if (!document.value) return Looked{std::nullopt, document.reason};
  const auto& doc = document.value;
  if (!doc->is_object()) return Looked{std::nullopt, no_game_version};
  const auto meta = doc->find("metadata");
  if (meta == doc->end() || !meta->is_object()) return Looked{std::nullopt, no_game_version};
  const auto game = string_at(*meta, "game_version");
  if (!game) return Looked{std::nullopt, no_game_version};
  // Lowercased before the check, so "Fabric" is accepted as "fabric" and stored that way. A
  // profile that names no loader counts as vanilla.
  const auto loader = text::to_lower_ascii(string_at(*meta, "loader").value_or("vanilla"));
  if (!is_known_loader(loader)) return Looked{std::nullopt, unsupported_loader};
  std::optional<std::string> loader_version;
  // The version is either a plain string or an object that holds it under "id"; both forms are
  // read.
  if (const auto lv = meta->find("loader_version"); lv != meta->end()) {
    if (lv->is_string()) {
      loader_version = lv->get<std::string>();
    } else {
      loader_version = string_at(*lv, "id");
    }
  }
  // Filled by position, so a change to the field order of ExternalInstance has to be followed
  // here.
  return Looked{ExternalInstance{string_at(*meta, "name").value_or(entry_name(entry)), *game, loader, loader_version,
                                 path_text(entry)}};
}

}  // namespace

// The first candidate folder with instances wins and later ones are not read, so the order of the
// names below is their priority. Without such a folder, the first one whose profiles were all left
// out is shown, and failing that a note.
ExternalLauncher detect_modrinth_app() {
  std::vector<fs::path> candidates;
  if (const auto data = data_root()) {
    for (const char* name : {"ModrinthApp", "com.modrinth.theseus", "Modrinth App"}) candidates.push_back(*data / name);
  }
  std::optional<std::string> note;
  // A folder whose every profile was left out is still the one to show, with each profile and its reason.
  std::optional<ExternalLauncher> all_left_out;
  for (const auto& candidate : candidates) {
    if (!is_dir(candidate)) continue;
    auto read = read_modrinth_root(candidate);
    if (!read.instances.empty()) {
      return ExternalLauncher{"Modrinth App", std::move(read.instances), std::nullopt, false, std::move(read.skipped)};
    }
    if (!read.skipped.empty()) {
      if (!all_left_out) all_left_out = ExternalLauncher{"Modrinth App", {}, read.note, false, std::move(read.skipped)};
      continue;
    }
    // Reached only for a folder that exists but gave neither instances nor skipped profiles. A
    // later folder of this kind replaces the note, and the path tells the user which one it is
    // about.
    note = fmt::format("{} ({})", read.note.value_or(""), path_text(candidate));
  }
  if (all_left_out) return std::move(*all_left_out);
  // Still unset here only if none of the candidates is an existing folder, so the places searched
  // are listed instead.
  if (!note) {
    std::vector<std::string> looked;
    for (const auto& candidate : candidates) looked.push_back(path_text(candidate));
    note = fmt::format("Not found. Looked in: {}", joined(looked, ", "));
  }
  return ExternalLauncher{"Modrinth App", {}, note, false};
}

// When the database gives instances, they are the whole answer and the profile folders are not
// read. An empty or failing database leads on to the folders.
ModrinthProfiles read_modrinth_root(const fs::path& folder) {
  std::optional<std::string> note;
  if (is_file(folder / "app.db")) {
    // An error from the database must not end detection for the other launchers. Its text is kept
    // as the note and is returned only if the profile folders give no instance either.
    try {
      auto found = read_modrinth_db(folder);
      if (!found.empty()) return ModrinthProfiles{std::move(found), std::nullopt};
    } catch (...) {
      note = error_text(std::current_exception());
    }
  }
  std::vector<ExternalInstance> found;
  std::vector<Skipped> skipped;
  for (const auto& entry : entries_of(folder / "profiles")) {
    auto looked = read_profile_json(entry);
    if (looked.found) found.push_back(std::move(*looked.found));
    else note_skipped(&skipped, entry, looked.reason);
  }
  if (!found.empty()) return ModrinthProfiles{std::move(found), std::nullopt, std::move(skipped)};
  // Profiles that were left out say why themselves; "none found" would be untrue.
  if (!note && skipped.empty()) note = "No profiles found in this folder.";
  // The note can still be empty here, when profiles were skipped and the database raised no error.
  return ModrinthProfiles{{}, std::move(note), std::move(skipped)};
}

}  // namespace zarvo_core::launchers
