// The official launcher's profiles: launcher_profiles.json in the home folder's ".minecraft", each naming the
// version it plays, whose id tells the game and its loader.

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "instances/launchers_shared.hpp"
#include "zarvo_core/game/paths.hpp"

namespace zarvo_core::launchers {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The reason a document could not be had is dropped here, so a missing, an unreadable and a
// damaged file all come out as none.
std::optional<json> read_json(const fs::path& path) { return read_document(path).value; }

struct ParsedId {
  std::string loader;
  std::optional<std::string> loader_version;
  std::string game;
};

// The empty check is needed because the search also returns npos for an empty id. "1.20.1" passes,
// while a snapshot such as "23w14a" does not and its profile is left out.
bool only_digits_and_dots(std::string_view id) {
  return !id.empty() && id.find_first_not_of("0123456789.") == std::string_view::npos;
}

// Tries the loader forms first and plain digits last; none means the caller skips the profile.
// "fabric-loader-0.15.0-1.20.1" is cut at its last dash into loader version "0.15.0" and game
// "1.20.1".
std::optional<ParsedId> parse_version_id(std::string_view id, const fs::path& dot_minecraft) {
  for (const auto& [prefix, loader] : {std::pair{"fabric-loader-", "fabric"}, std::pair{"quilt-loader-", "quilt"}}) {
    const std::string_view p = prefix;
    if (id.substr(0, p.size()) != p) continue;
    const auto rest = id.substr(p.size());
    const auto dash = rest.rfind('-');
    if (dash == std::string_view::npos) return std::nullopt;
    return ParsedId{loader, std::string(rest.substr(0, dash)), std::string(rest.substr(dash + 1))};
  }
  if (const auto at = id.find("-forge-"); at != std::string_view::npos) {
    // For "1.20.1-forge-47.2.0" the match is at 6: the game is what stands before it, and adding 7
    // steps over "-forge-" to "47.2.0".
    return ParsedId{"forge", std::string(id.substr(at + 7)), std::string(id.substr(0, at))};
  }
  if (id.substr(0, 9) == "neoforge-") {
    // The id names a file under versions/: one plain folder name, so it never reads outside that folder.
    if (!paths::is_plain_component(id)) return std::nullopt;
    const auto doc = read_json(dot_minecraft / "versions" / std::string(id) / (std::string(id) + ".json"));
    // A "neoforge-" id carries only the loader's version, so the game version has to come from the
    // version document it inherits from.
    const auto parent = doc ? string_at(*doc, "inheritsFrom") : std::nullopt;
    if (!parent) return std::nullopt;
    return ParsedId{"neoforge", std::string(id.substr(9)), *parent};
  }
  if (only_digits_and_dots(id)) return ParsedId{"vanilla", std::nullopt, std::string(id)};
  return std::nullopt;
}

}  // namespace

// Whatever is absent or of the wrong shape on the way to the profiles gives an empty list, not an
// error.
std::vector<ExternalInstance> detect_official() {
  std::vector<ExternalInstance> out;
  const auto home = home_folder();
  if (!home) return out;
  const auto dot_minecraft = *home / ".minecraft";
  const auto doc = read_json(dot_minecraft / "launcher_profiles.json");
  if (!doc || !doc->is_object()) return out;
  const auto profiles = doc->find("profiles");
  if (profiles == doc->end() || !profiles->is_object()) return out;
  // nlohmann's objects iterate in ascending key order.
  for (const auto& [key, profile] : profiles->items()) {
    const auto id = string_at(profile, "lastVersionId");
    if (!id) continue;
    const auto parsed = parse_version_id(*id, dot_minecraft);
    if (!parsed) continue;
    const auto given_dir = string_at(profile, "gameDir");
    // Profiles without a folder of their own share ".minecraft", so several results may name the
    // same folder.
    const fs::path game_dir = given_dir ? fs::path(*given_dir) : dot_minecraft;
    if (!is_dir(game_dir)) continue;
    auto name = string_at(profile, "name").value_or("");
    if (name.empty()) name = "Profile";
    // The id in brackets tells apart profiles with equal or empty names, as in "Profile (1.20.1)".
    out.push_back(ExternalInstance{fmt::format("{} ({})", name, *id), parsed->game, parsed->loader,
                                   parsed->loader_version, path_text(game_dir)});
  }
  return out;
}

}  // namespace zarvo_core::launchers
