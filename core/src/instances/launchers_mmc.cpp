// Prism Launcher, PolyMC and MultiMC instance folders: mmc-pack.json for the game and its loader, instance.cfg
// for the name.

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "instances/launchers_shared.hpp"
#include "zarvo_core/base/text.hpp"

namespace zarvo_core::launchers {
namespace {

namespace fs = std::filesystem;
using text::lossy_utf8;

// The rest of the first line beginning with "name=", trimmed; none without such a line.
std::optional<std::string> cfg_name(const fs::path& cfg) {
  // No readable text means no name, and read_mmc_instance then falls back to the folder's name.
  const auto text = read_small_file(cfg);
  if (!text) return std::nullopt;
  std::string_view rest = *text;
  // Editors on Windows may put a byte-order mark before the first line.
  if (rest.starts_with("\xEF\xBB\xBF")) rest.remove_prefix(3);
  while (!rest.empty()) {
    // The last line may lack a newline: find then gives npos, substr takes all that remains, and
    // rest becomes empty, which ends the loop.
    const auto end = rest.find('\n');
    auto line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    // Files with Windows line endings leave a '\r' before each '\n'.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.substr(0, 5) != "name=") continue;
    line.remove_prefix(5);
    constexpr std::string_view blanks = " \t\r\n\f\v";
    const auto first = line.find_first_not_of(blanks);
    // A blank value ends the search with an empty string, which is not the same as none: the
    // caller's fallback applies only to none.
    if (first == std::string_view::npos) return std::string();
    // For "name=  My Pack " the text after "=" has its first non-blank at 2 and its last at 8, so
    // 8 - 2 + 1 = 7 characters are kept: "My Pack".
    return lossy_utf8(line.substr(first, line.find_last_not_of(blanks) - first + 1));
  }
  return std::nullopt;
}

// The game and its loader are entries in one component list, told apart by uid, so the whole list
// is walked before deciding. A missing game version or game folder rejects the instance; a missing
// loader means vanilla.
Looked read_mmc_instance(const fs::path& entry) {
  const auto document = read_document(entry / "mmc-pack.json");
  if (document.missing) {
    // A folder with only its configuration has lost its instance file.
    return Looked{std::nullopt, is_file(entry / "instance.cfg") ? unreadable_instance_file : nullptr};
  }
  if (!document.value) return Looked{std::nullopt, document.reason};
  const auto& pack = document.value;
  ExternalInstance found;
  found.loader = "vanilla";
  std::optional<std::string> game;
  const auto components = pack->is_object() ? pack->find("components") : pack->end();
  if (pack->is_object() && components != pack->end() && components->is_array()) {
    for (const auto& component : *components) {
      const auto version = string_at(component, "version");
      const auto uid = string_at(component, "uid");
      if (!uid) continue;
      if (*uid == "net.minecraft") {
        // Copied even when the component has no version; game then stays empty and the check after
        // the loop rejects the instance.
        game = version;
        continue;
      }
      const char* loader = *uid == "net.fabricmc.fabric-loader" ? "fabric"
                           : *uid == "org.quiltmc.quilt-loader" ? "quilt"
                           : *uid == "net.minecraftforge"       ? "forge"
                           : *uid == "net.neoforged"            ? "neoforge"
                                                                : nullptr;
      // Components other than the game and the four loaders do not affect the result.
      if (!loader) continue;
      found.loader = loader;
      // May be none. The instance is still listed, but import refuses a modded instance whose
      // loader version is unknown.
      found.loader_version = version;
    }
  }
  if (!game) return Looked{std::nullopt, no_game_version};
  found.mc_version = *game;
  // The game folder lies inside the instance folder under one of two names; "minecraft" is
  // preferred when both exist.
  fs::path game_dir = entry / "minecraft";
  if (!is_dir(game_dir)) game_dir = entry / ".minecraft";
  if (!is_dir(game_dir)) return Looked{std::nullopt, no_game_folder};
  found.game_dir = path_text(game_dir);
  found.name = cfg_name(entry / "instance.cfg").value_or(entry_name(entry));
  return Looked{std::move(found)};
}

}  // namespace

std::vector<ExternalInstance> detect_mmc(const fs::path& root, std::vector<Skipped>* skipped) {
  std::vector<ExternalInstance> out;
  for (const auto& entry : entries_of(root / "instances")) {
    const auto name = entry_name(entry);
    // Hidden folders, those starting with '_' and plain files are passed over without a skipped
    // note. The empty check must come first, because name[0] is read after it.
    if (name.empty() || name[0] == '.' || name[0] == '_' || !is_dir(entry)) continue;
    auto looked = read_mmc_instance(entry);
    if (looked.found) out.push_back(std::move(*looked.found));
    else note_skipped(skipped, entry, looked.reason);
  }
  return out;
}

}  // namespace zarvo_core::launchers
