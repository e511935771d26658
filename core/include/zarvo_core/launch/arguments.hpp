#pragma once
// Who plays and how the game starts, and the expansion of a version document's argument templates into the
// game's command line. The command line carries the player's access token: it is built here, handed to the
// child process and never written anywhere.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "zarvo_core/accounts/auth.hpp"
#include "zarvo_core/game/rules.hpp"
#include "zarvo_core/game/version.hpp"

namespace zarvo_core::launch {

// Built per launch, never stored.
struct LaunchOptions {
  std::filesystem::path java;
  std::filesystem::path game_dir;
  std::string player_name;
  std::string uuid;
  std::string access_token;
  std::string user_type;
  std::vector<std::string> extra_jvm_args;   // before the version's JVM arguments, never expanded
  std::vector<std::string> extra_game_args;  // after the version's game arguments, never expanded
  std::uint32_t min_mem_mb = 512;
  std::uint32_t max_mem_mb = 2048;

  static LaunchOptions offline(std::filesystem::path java, std::filesystem::path game_dir, std::string_view name);
  static LaunchOptions online(std::filesystem::path java, std::filesystem::path game_dir,
                              const auth::Account& account);
};

// Placeholder name (without "${" and "}") -> value.
using Placeholders = std::map<std::string, std::string, std::less<>>;

// Replaces every "${name}" whose name is in the table, in one pass from left to right: a substituted value is
// never scanned again, so a value holding "${...}" (a folder name, a player name) stays as it is and can never
// pull another value (the access token) into this argument. Unknown placeholders stay unchanged.
std::string expand(std::string_view text, const Placeholders& table);

// The texts of one argument list: plain ones always, conditional ones when their rules allow on the platform
// with the features; each text expanded by itself, list values in order.
std::vector<std::string> collect_args(const std::vector<version::Argument>& list, const rules::RuleContext& platform,
                                      const rules::FeatureMap& features, const Placeholders& table);

// The game arguments of the older one-string form: split at runs of white space first, then each piece
// expanded, so a value with blanks stays one argument.
std::vector<std::string> old_style_args(std::string_view minecraft_arguments, const Placeholders& table);

}  // namespace zarvo_core::launch
