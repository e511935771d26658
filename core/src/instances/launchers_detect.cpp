// The launchers offered for import: every launcher in its usual place, then what each picked folder holds; the
// lookup of one instance among them, and the list as the page reads it.

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "instances/launchers_shared.hpp"

namespace zarvo_core::launchers {
namespace {

namespace fs = std::filesystem;

// A launcher in its usual place is listed when it has instances, or instance folders it left out.
void add_if_any(std::vector<ExternalLauncher>& out, std::string name, std::vector<ExternalInstance> found,
                std::vector<Skipped> skipped = {}) {
  // Entries with only skipped folders pass this test too, so their reasons reach the page.
  if (found.empty() && skipped.empty()) return;
  out.push_back(ExternalLauncher{std::move(name), std::move(found), std::nullopt, false, std::move(skipped)});
}

// The picked folder without trailing slashes, so its last component is its label and its parent is the folder
// above it.
fs::path without_trailing_slashes(const fs::path& folder) {
  // The size check keeps "/" itself from becoming an empty path.
  std::string text = folder.native();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

// The last component, or the whole path where that says nothing: "/" has an empty filename, and
// "." or ".." would not tell the user which folder was meant.
std::string label_of(const fs::path& folder) {
  const auto name = folder.filename();
  if (name.empty() || name == "." || name == "..") return path_text(folder);
  return path_text(name);
}

// Tries the folder as each kind of launcher in turn. The checks do not exclude one another, so one
// folder can add several entries, each named after its kind with the label in brackets.
void detect_picked(std::vector<ExternalLauncher>& out, const fs::path& given) {
  const auto folder = without_trailing_slashes(given);
  const auto label = label_of(folder);
  // Compared with the size at the end to learn whether any of the checks added an entry.
  const auto before = out.size();
  if (is_file(folder / "app.db") || is_dir(folder / "profiles")) {
    auto read = read_modrinth_root(folder);
    out.push_back(ExternalLauncher{fmt::format("Modrinth App ({})", label), std::move(read.instances),
                                   std::move(read.note), true, std::move(read.skipped)});
  }
  std::vector<Skipped> mmc_skipped;
  auto mmc = detect_mmc(folder, &mmc_skipped);
  // detect_mmc appends "instances" to the folder it gets. When the user picked that folder itself,
  // the search has to start one level up: for /games/Prism/instances it is given /games/Prism and
  // reads the picked folder.
  if (mmc.empty() && mmc_skipped.empty() && label == "instances") mmc = detect_mmc(folder.parent_path(), &mmc_skipped);
  if (!mmc.empty() || !mmc_skipped.empty()) {
    out.push_back(ExternalLauncher{fmt::format("Prism / MultiMC ({})", label), std::move(mmc), std::nullopt, true,
                                   std::move(mmc_skipped)});
  }
  std::vector<Skipped> curse_skipped;
  if (auto curse = detect_curseforge(folder, &curse_skipped); !curse.empty() || !curse_skipped.empty()) {
    out.push_back(ExternalLauncher{fmt::format("CurseForge ({})", label), std::move(curse), std::nullopt, true,
                                   std::move(curse_skipped)});
  }
  // A picked folder always gets an entry, if only to tell the user that nothing was recognised in
  // it.
  if (out.size() == before) {
    out.push_back(ExternalLauncher{label, {}, "No supported launcher data found in this folder.", true});
  }
}

}  // namespace

// Builds the list afresh from disk on every call. import runs it again with the picked folders and
// looks its instance up by launcher name and game folder, so the names made here serve as keys as
// well as labels.
std::vector<ExternalLauncher> detect(const std::vector<fs::path>& picked) {
  std::vector<ExternalLauncher> out;
  // Added without add_if_any, so this launcher is listed even with no instances; its note then
  // says why.
  out.push_back(detect_modrinth_app());
  if (const auto data = data_root()) {
    for (const auto& [name, folder] : {std::pair{"Prism Launcher", "PrismLauncher"}, std::pair{"PolyMC", "PolyMC"}}) {
      std::vector<Skipped> skipped;
      auto found = detect_mmc(*data / folder, &skipped);
      add_if_any(out, name, std::move(found), std::move(skipped));
    }
  }
  if (const auto home = home_folder()) {
    std::vector<Skipped> skipped;
    auto found = detect_curseforge(*home / "curseforge" / "minecraft" / "Instances", &skipped);
    add_if_any(out, "CurseForge", std::move(found), std::move(skipped));
  }
  // No skipped list is passed here, so this entry appears only when instances were found.
  add_if_any(out, "Minecraft Launcher", detect_official());
  for (const auto& folder : picked) detect_picked(out, folder);
  return out;
}

// Both texts must match exactly. Launcher names can repeat: picking /a/Instances and /b/Instances
// gives two entries called "CurseForge (Instances)". The search therefore goes on to later entries
// of the same name, and the game folder decides.
std::optional<ExternalInstance> find_instance(const std::vector<ExternalLauncher>& launchers,
                                              std::string_view launcher, std::string_view game_dir) {
  for (const auto& entry : launchers) {
    if (entry.name != launcher) continue;
    for (const auto& found : entry.instances) {
      if (found.game_dir == game_dir) return found;
    }
  }
  return std::nullopt;
}

nlohmann::ordered_json to_json(const ExternalInstance& instance) {
  nlohmann::ordered_json out;
  out["name"] = instance.name;
  out["mc_version"] = instance.mc_version;
  out["loader"] = instance.loader;
  // An unknown version is written as null, so the key is present either way.
  out["loader_version"] = instance.loader_version ? nlohmann::ordered_json(*instance.loader_version) : nullptr;
  out["game_dir"] = instance.game_dir;
  return out;
}

nlohmann::ordered_json to_json(const ExternalLauncher& launcher) {
  nlohmann::ordered_json out;
  out["name"] = launcher.name;
  // Set to an array before the loop so that a launcher without instances gives [] and not null;
  // "skipped" below is prepared the same way.
  out["instances"] = nlohmann::ordered_json::array();
  for (const auto& found : launcher.instances) out["instances"].push_back(to_json(found));
  out["note"] = launcher.note ? nlohmann::ordered_json(*launcher.note) : nullptr;
  out["custom"] = launcher.custom;
  out["skipped"] = nlohmann::ordered_json::array();
  for (const auto& left_out : launcher.skipped) {
    out["skipped"].push_back({{"name", left_out.name}, {"reason", left_out.reason}});
  }
  return out;
}

nlohmann::ordered_json to_json(const std::vector<ExternalLauncher>& launchers) {
  auto out = nlohmann::ordered_json::array();
  for (const auto& launcher : launchers) out.push_back(to_json(launcher));
  return out;
}

}  // namespace zarvo_core::launchers
