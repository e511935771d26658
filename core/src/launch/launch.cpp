/*
 * Takes an instance from its version document to a running game, as a fixed list of steps over one
 * shared Launch object. Each step reads what earlier ones left there and stores its own result, so
 * their order matters: the Java choice needs the vanilla document, the Forge installer needs Java,
 * and the command needs the final version, the installed files and the options. The loader step
 * decides which version is finally installed; for Forge and NeoForge it also installs vanilla
 * first.
 */
#include "zarvo_core/launch/launch.hpp"

#include "zarvo_core/base/error.hpp"
#include "zarvo_core/game/profile.hpp"
#include "zarvo_core/loaders/fabric.hpp"
#include "zarvo_core/loaders/forge.hpp"

namespace zarvo_core::launch {
namespace fs = std::filesystem;
namespace {

using instance::Loader;

bool is_forge_like(Loader loader) { return loader == Loader::forge || loader == Loader::neoforge; }

// The plain game's document, without the loader, is the base for verification, the Java choice and
// the loader step.
void load_version_document(Launch& launch) {
  launch.vanilla = version::load_version_by_id(launch.client, launch.dirs, launch.instance.mc_version);
}

// Plans, reads and hashes only, so it may run while Java is chosen: nothing is fetched or written before that
// succeeds.
void verify_installed_files(Launch& launch) {
  launch.verification.emplace(launch.dirs, launch.vanilla, launch.platform);
}

// What the verification found, for the first install after it; later installs check for themselves, since
// a loader installer may have changed files in between.
install::Prechecked take_checked(Launch& launch) {
  // An empty result stands for "nothing checked". It is given when no verification is there, and
  // also on a second call, because the reset below lets the result be used only once.
  if (!launch.verification) return {};
  install::Prechecked checked = launch.verification->wait();
  launch.verification.reset();
  return checked;
}

// Runs before the loader step, since a Forge installer is handed this Java. The major version
// therefore comes from the vanilla document; the final one does not exist yet.
void choose_java(Launch& launch) {
  launch.java_major = java::required_major(launch.vanilla);
  launch.java = java::choose_java(launch.client, launch.dirs, launch.instance.mc_version, launch.java_major,
                                  launch.platform, launch.environment);
}

void bring_in_loader(Launch& launch) {
  const Loader loader = launch.instance.loader;
  if (loader == Loader::vanilla) {
    launch.final_version = launch.vanilla;
    return;
  }
  if (is_forge_like(loader)) {
    // The installer works on top of an installed vanilla version.
    install::install_version(launch.client, launch.dirs, launch.vanilla, launch.platform, launch.progress,
                             take_checked(launch));
  }
  const std::string loader_version =
      instance::pinned_loader_version(launch.instance, launch.dirs, launch.client);
  if (is_forge_like(loader)) {
    forge::InstallerControl control;
    control.environment = launch.environment;
    // The installer receives the Java chosen earlier and the same environment the game is started
    // with.
    launch.final_version = forge::load(
        launch.client, launch.dirs, loader == Loader::forge ? forge::ForgeFlavor::forge : forge::ForgeFlavor::neoforge,
        launch.instance.mc_version, loader_version, launch.java, launch.vanilla, launch.progress, control);
    return;
  }
  const auto meta = loader == Loader::fabric ? fabric::fabric_meta() : fabric::quilt_meta();
  launch.final_version = fabric::load_version(launch.client, launch.dirs, meta, launch.vanilla.id, loader_version,
                                              launch.vanilla);
}

// For vanilla, Fabric and Quilt this is the only install here, and the one that receives the
// verification's findings.
void install_final(Launch& launch) {
  launch.installed = install::install_version(launch.client, launch.dirs, launch.final_version, launch.platform,
                                              launch.progress, take_checked(launch));
}

// Forge and NeoForge versions start from a client jar under their own name.
void copy_client_jar(Launch& launch) {
  if (!is_forge_like(launch.instance.loader)) return;
  // The id becomes part of a path just below, so it is checked before the path is built.
  version::check_version_id(launch.final_version.id);
  const fs::path own = launch.dirs.client_jar(launch.final_version.id);
  std::error_code code;
  const auto status = fs::symlink_status(own, code);
  // A jar that is not there yet may also be reported through the error code; that is the normal
  // first launch, so only other failures end the step.
  if (code && status.type() != fs::file_type::not_found) throw_if(code);
  code.clear();
  // A jar already in place is kept and not copied again. The status is that of the entry itself,
  // so a link counts as present too.
  if (!fs::exists(status)) {
    fs::create_directories(own.parent_path(), code);
    throw_if(code);
    fs::copy_file(launch.installed.client_jar, own, code);
    throw_if(code);
  }
  // From here on the classpath names this copy instead of the jar the install reported.
  launch.installed.client_jar = own;
}

void build_options(Launch& launch) {
  const fs::path game_dir = launch.instance.game_dir(launch.dirs);
  const auth::Account* account = launch.player.microsoft();
  // A null account means the player is not signed in with Microsoft, and the name alone is used.
  auto options = account ? LaunchOptions::online(launch.java, game_dir, *account)
                         : LaunchOptions::offline(launch.java, game_dir, launch.player.name());
  options.min_mem_mb = launch.instance.min_mem_mb;
  options.max_mem_mb = launch.instance.max_mem_mb;
  options.extra_jvm_args = launch.instance.extra_jvm_args;
  // These are placed after the version's own game arguments when the command is put together.
  if (launch.world) options.extra_game_args = {"--quickPlaySingleplayer", *launch.world};
  launch.options = std::move(options);
}

void prepare(Launch& launch) {
  launch.command = prepare_launch(launch.final_version, launch.installed, launch.dirs, launch.options,
                                  launch.platform);
}

void start(Launch& launch) { launch.game.emplace(spawn_game(launch.command, launch.environment)); }

}  // namespace

// A step added here must come after those that fill the fields it reads. The client jar step, for
// example, needs the installed files and must still precede "prepare", which writes the jar's path
// into the classpath.
std::vector<Step> launch_steps() {
  return {
      {"version document", load_version_document},
      // Without it the install checks every file itself.
      {"verification", verify_installed_files, false},
      {"java", choose_java},
      {"loader", bring_in_loader},
      {"install", install_final},
      {"client jar", copy_client_jar},
      {"options", build_options},
      {"prepare", prepare},
      {"start", start},
  };
}

process::Child launch_instance(const http::Client& client, const paths::Dirs& dirs, instance::Instance& instance,
                               const accounts::Identity& player, const std::optional<std::string>& world,
                               const java::Environment& environment, const download::Progress& progress) {
  Launch launch{client, dirs, instance, player, world, environment, progress};
  steps::run(launch_steps(), launch);
  // The game is filled by the last step, and the dereference relies on that step having run.
  return std::move(*launch.game);
}

}  // namespace zarvo_core::launch
