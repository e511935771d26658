/*
 * Turns a version's argument lists into finished command line arguments, and gathers the player's
 * details that go into them. The options are started from either an offline name or a signed-in
 * account; memory, extra arguments and the like are left for the caller to set. Both the
 * rule-guarded lists and the old single string end in the same placeholder expansion, which works
 * on one argument at a time against a table the caller supplies.
 */
#include "zarvo_core/launch/arguments.hpp"

#include <utility>

#include "zarvo_core/accounts/accounts.hpp"
#include "zarvo_core/base/text.hpp"

namespace zarvo_core::launch {

LaunchOptions LaunchOptions::offline(std::filesystem::path java, std::filesystem::path game_dir,
                                     std::string_view name) {
  LaunchOptions options;
  options.java = std::move(java);
  options.game_dir = std::move(game_dir);
  options.player_name = std::string(name);
  options.uuid = accounts::offline_uuid(name);
  // There is no session offline, so a fixed "0" fills the token's place in the arguments.
  options.access_token = "0";
  options.user_type = "legacy";
  return options;
}

LaunchOptions LaunchOptions::online(std::filesystem::path java, std::filesystem::path game_dir,
                                    const auth::Account& account) {
  LaunchOptions options;
  options.java = std::move(java);
  options.game_dir = std::move(game_dir);
  options.player_name = account.name;
  options.uuid = account.uuid;
  options.access_token = account.mc_access_token;
  options.user_type = "msa";
  return options;
}

// Makes a single pass and never looks again at what it inserted, so a value that itself contains
// "${" stays as it is. Unknown placeholders remain in the text. With b set to x, "${a${b}" becomes
// "${ax": the name "a${b" is unknown, so the search resumes just behind the first "${".
std::string expand(std::string_view text, const Placeholders& table) {
  std::string out;
  out.reserve(text.size());
  std::size_t at = 0;
  while (true) {
    const auto open = text.find("${", at);
    if (open == std::string_view::npos) break;
    out.append(text.substr(at, open - at));
    const auto close = text.find('}', open + 2);
    if (close == std::string_view::npos) {
      // Without a closing brace the rest, "${" included, is copied unchanged after the loop.
      at = open;
      break;
    }
    const auto found = table.find(text.substr(open + 2, close - open - 2));
    if (found == table.end()) {
      // Not ours: keep the "${" and look for a placeholder inside what follows.
      out.append("${");
      at = open + 2;
      continue;
    }
    out.append(found->second);
    at = close + 1;
  }
  out.append(text.substr(at));
  return out;
}

std::vector<std::string> collect_args(const std::vector<version::Argument>& list, const rules::RuleContext& platform,
                                      const rules::FeatureMap& features, const Placeholders& table) {
  std::vector<std::string> args;
  for (const auto& argument : list) {
    if (const auto* plain = std::get_if<std::string>(&argument.value)) {
      args.push_back(expand(*plain, table));
      continue;
    }
    const auto& conditional = std::get<version::Argument::Conditional>(argument.value);
    if (!rules::rules_allow(conditional.rules, platform, features)) continue;
    // One condition may guard several values, and each becomes an argument of its own.
    for (const auto& value : version::values_of(conditional.value)) args.push_back(expand(value, table));
  }
  return args;
}

std::vector<std::string> old_style_args(std::string_view minecraft_arguments, const Placeholders& table) {
  std::vector<std::string> args;
  // Splitting comes before expanding, so a game folder with spaces in its path stays one argument.
  for (const auto& piece : text::split_unicode_whitespace(minecraft_arguments)) args.push_back(expand(piece, table));
  return args;
}

}  // namespace zarvo_core::launch
