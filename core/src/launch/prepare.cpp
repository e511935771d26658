/*
 * Builds the command line of a game from its version, its installed files and the launch options,
 * and starts it. Preparing creates the game folder, unpacks the native libraries, joins the
 * classpath and fills a placeholder table, in that order, because the table holds the natives
 * folder and the classpath. The version's arguments are then expanded with the table and set
 * between the launcher's own. Starting is a separate call that takes only the finished command and
 * an environment.
 */
#include "zarvo_core/launch/prepare.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "zarvo_core/base/archive.hpp"
#include "zarvo_core/base/error.hpp"
#include "zarvo_core/base/text.hpp"

namespace zarvo_core::launch {
namespace fs = std::filesystem;
namespace {

std::string path_text(const fs::path& path) { return text::lossy_utf8(path.native()); }

}  // namespace

// Keeps the first of equal paths and puts the client jar last, unless the list already had it
// earlier. With a.jar, b.jar, a.jar and client.jar the result is "a.jar:b.jar:client.jar".
std::string join_classpath(const install::Installed& installed) {
  std::vector<fs::path> kept;
  const auto keep = [&kept](const fs::path& path) {
    if (std::find(kept.begin(), kept.end(), path) == kept.end()) kept.push_back(path);
  };
  for (const auto& jar : installed.classpath) keep(jar);
  keep(installed.client_jar);
  std::string joined;
  for (const auto& path : kept) {
    // A classpath has no way to escape its separator: Java would read such a path as two entries,
    // so the launch ends here with an error.
    if (path.native().find(':') != std::string::npos) throw Error("path segment contains separator `:`");
    if (!joined.empty()) joined += ':';
    joined += path.native();
  }
  return text::lossy_utf8(joined);
}

// Keys are written without "${" and "}", as the expansion looks them up. The table holds the
// access token, so arguments expanded from it can carry it too and must not be logged as they are.
Placeholders placeholder_table(const version::VersionJson& version, const install::Installed& installed,
                               const paths::Dirs& dirs, const LaunchOptions& options, const fs::path& natives,
                               const std::string& classpath) {
  return {
      {"auth_player_name", options.player_name},
      {"auth_uuid", options.uuid},
      {"auth_access_token", options.access_token},
      {"auth_session", "token:" + options.access_token + ":" + options.uuid},
      {"auth_xuid", ""},
      {"clientid", ""},
      {"user_type", options.user_type},
      {"user_properties", "{}"},
      {"version_name", version.id},
      {"version_type", version.type},
      {"game_directory", path_text(options.game_dir)},
      {"assets_root", path_text(dirs.assets_root())},
      {"game_assets", path_text(dirs.assets_root())},
      {"assets_index_name", installed.asset_index},
      {"natives_directory", path_text(natives)},
      {"library_directory", path_text(dirs.libraries_root())},
      {"classpath_separator", ":"},
      {"classpath", classpath},
      {"launcher_name", "Zarvo"},
      {"launcher_version", "0.1.0"},
  };
}

LaunchCommand prepare_launch(const version::VersionJson& version, const install::Installed& installed,
                             const paths::Dirs& dirs, const LaunchOptions& options,
                             const rules::RuleContext& platform) {
  std::error_code code;
  // The folder must exist before the start, because it becomes the game's working directory.
  fs::create_directories(options.game_dir, code);
  throw_if(code);
  // The id names a folder; a merged profile's id came from outside.
  version::check_version_id(version.id);
  const fs::path natives = dirs.natives(version.id);
  // Without natives nothing is unpacked, yet the placeholder still names the folder.
  if (!installed.natives.empty()) extract_natives(installed.natives, natives);
  const std::string classpath = join_classpath(installed);
  const Placeholders table = placeholder_table(version, installed, dirs, options, natives, classpath);
  // Left empty, so the rules are told of no optional feature being switched on.
  const rules::FeatureMap features;

  std::vector<std::string> jvm;
  std::vector<std::string> game;
  // The structured lists win when a version has both forms.
  if (version.arguments) {
    jvm = collect_args(version.arguments->jvm, platform, features, table);
    game = collect_args(version.arguments->game, platform, features, table);
  } else if (version.minecraft_arguments) {
    // The old form describes game arguments only, so the library path and the classpath for Java
    // are supplied here. "-cp" and its value are two separate arguments.
    jvm = {expand("-Djava.library.path=${natives_directory}", table), "-cp", expand("${classpath}", table)};
    game = old_style_args(*version.minecraft_arguments, table);
  } else {
    throw Error(fmt::format("version {} has no launch arguments", version.id));
  }

  LaunchCommand command{options.java, {}, options.game_dir};
  auto& args = command.args;
  // The order matters: Java takes what stands before the main class as its own options and hands
  // everything after it to the game. A minimum of 512 and a maximum of 2048 give "-Xms512M" and
  // "-Xmx2048M".
  args.push_back(fmt::format("-Xms{}M", options.min_mem_mb));
  args.push_back(fmt::format("-Xmx{}M", options.max_mem_mb));
  args.insert(args.end(), options.extra_jvm_args.begin(), options.extra_jvm_args.end());
  args.insert(args.end(), jvm.begin(), jvm.end());
  args.push_back(version.main_class);
  args.insert(args.end(), game.begin(), game.end());
  args.insert(args.end(), options.extra_game_args.begin(), options.extra_game_args.end());
  return command;
}

void extract_natives(const std::vector<fs::path>& jars, const fs::path& folder) {
  archive::Unpack how;
  how.modes = false;
  how.mtimes = false;
  how.links = false;
  how.keep_same_size = true;
  // Names the place of each entry below the folder, or none for an entry that is not wanted:
  // anything but a plain file, a name that yields no relative parts, and the jar's own metadata,
  // such as "META-INF/MANIFEST.MF".
  how.place = [](const archive::Entry& entry) -> std::optional<std::vector<std::string>> {
    if (entry.kind != archive::Kind::file) return std::nullopt;
    auto parts = archive::relative_parts(entry.name);
    if (!parts || parts->front() == "META-INF") return std::nullopt;
    return parts;
  };
  // All jars are unpacked into the same folder, and the first one that cannot be read ends the
  // launch with its path in the message.
  for (const auto& jar : jars) {
    try {
      archive::unzip(jar, folder, how);
    } catch (const archive::ReadError& failure) {
      throw failure.with_context(fmt::format("opening {}", jar.string()));
    }
  }
}

process::Child spawn_game(const LaunchCommand& command, const java::Environment& environment) {
  process::Command child(command.java.string(), command.args);
  child.cwd = command.cwd;
  child.env_set = environment;
  // The game shares the launcher's own input and output streams, so nothing here has to read its
  // output.
  child.stdin_mode = process::Stdio::inherit;
  child.stdout_mode = process::Stdio::inherit;
  child.stderr_mode = process::Stdio::inherit;
  // Its own group, so stopping the game also ends whatever it started.
  child.new_process_group = true;
  return process::spawn(child);
}

}  // namespace zarvo_core::launch
