// CurseForge's instance folders: minecraftinstance.json names the game, its loader and the instance.

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "instances/launchers_shared.hpp"

namespace zarvo_core::launchers {
namespace {

namespace fs = std::filesystem;

// Gives either an instance or the reason there is none. The game version is the one value that
// must be present: without a loader the instance counts as vanilla, and without a name it takes
// that of its folder.
Looked read_curseforge_instance(const fs::path& entry) {
  const auto document = read_document(entry / "minecraftinstance.json");
  if (!document.value) return Looked{std::nullopt, document.reason};
  const auto& doc = document.value;
  const auto game = string_at(*doc, "gameVersion");
  if (!game) return Looked{std::nullopt, no_game_version};
  ExternalInstance found;
  found.mc_version = *game;
  found.loader = "vanilla";
  // An absent baseModLoader, or a document that is not an object, ends up as end(), which must not
  // be dereferenced; the check on the next line turns both into "no loader name".
  const auto base = doc->is_object() ? doc->find("baseModLoader") : doc->end();
  const auto loader_name = doc->is_object() && base != doc->end() ? string_at(*base, "name") : std::nullopt;
  if (loader_name) {
    // neoforge- before forge-, which it does not begin with anyway; the order only keeps the table readable.
    for (const auto& [prefix, loader] : {std::pair{"neoforge-", "neoforge"}, std::pair{"forge-", "forge"},
                                        std::pair{"fabric-", "fabric"}, std::pair{"quilt-", "quilt"}}) {
      // A loader name with none of these prefixes matches nothing, so the instance stays vanilla
      // with no loader version.
      const std::string_view p = prefix;
      if (loader_name->compare(0, p.size(), p) != 0) continue;
      auto rest = loader_name->substr(p.size());
      // Some loader names end in the game version, which is not part of the loader's own. For game
      // 1.20.1, "fabric-0.15.7-1.20.1" loses its prefix, then "-1.20.1", and leaves "0.15.7";
      // "forge-47.2.0" has no such ending and gives "47.2.0".
      const auto ending = fmt::format("-{}", *game);
      if (rest.size() >= ending.size() && rest.compare(rest.size() - ending.size(), ending.size(), ending) == 0) {
        rest.erase(rest.size() - ending.size());
      }
      found.loader = loader;
      found.loader_version = rest;
      break;
    }
  }
  found.name = string_at(*doc, "name").value_or(entry_name(entry));
  found.game_dir = path_text(entry);
  return Looked{std::move(found)};
}

}  // namespace

std::vector<ExternalInstance> detect_curseforge(const fs::path& folder, std::vector<Skipped>* skipped) {
  std::vector<ExternalInstance> out;
  for (const auto& entry : entries_of(folder)) {
    auto looked = read_curseforge_instance(entry);
    if (looked.found) out.push_back(std::move(*looked.found));
    else note_skipped(skipped, entry, looked.reason);
  }
  return out;
}

}  // namespace zarvo_core::launchers
