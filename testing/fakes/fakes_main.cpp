// Runs the loopback fakes by hand: prints the environment that points Zarvo at them, then serves until stopped.
//
//   zarvo-fakes [--update-package FILE --update-version V [--update-notes TEXT] [--update-chunked]]
//
// With --update-package the update server offers release V with FILE as its package and FILE.minisig as its
// signature; --update-chunked sends the package without a Content-Length.
#include <csignal>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <thread>


#include "zarvo_fakes/game.hpp"
#include "zarvo_fakes/java.hpp"
#include "zarvo_fakes/loaders.hpp"
#include "zarvo_fakes/players.hpp"
#include "zarvo_fakes/server.hpp"
#include "zarvo_fakes/sign_in.hpp"
#include "zarvo_fakes/test_support.hpp"
#include "zarvo_fakes/updates.hpp"
#include "zarvo_fakes/vendor.hpp"

int main(int argc, char** argv) {
  std::optional<zarvo_fakes::UpdateServerFake::Release> release;
  std::string package_file;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool has_value = i + 1 < argc;
    if (!release) release.emplace();
    if (arg == "--update-package" && has_value) package_file = argv[++i];
    else if (arg == "--update-version" && has_value) release->version = argv[++i];
    else if (arg == "--update-notes" && has_value) release->notes = argv[++i];
    else if (arg == "--update-chunked") release->known_length = false;
    else {
      std::fprintf(stderr, "usage: zarvo-fakes [--update-package FILE --update-version V [--update-notes TEXT] "
                           "[--update-chunked]]\n");
      return 2;
    }
  }
  if (release && (package_file.empty() || release->version.empty())) {
    std::fprintf(stderr, "--update-package and --update-version go together\n");
    return 2;
  }

  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  zarvo_fakes::FakeServer generic;
  generic.serve("/hello.txt", "hello from the fake\n", "text/plain");
  generic.start();
  std::printf("generic fake at %s\n", generic.base_url().c_str());
  // The game vendor's services, one NAME=value line per variable that points Zarvo at them.
  const auto vendor = zarvo_fakes::make_default_vendor();
  for (const auto& [name, value] : vendor->environment()) std::printf("%s=%s\n", name.c_str(), value.c_str());
  // The mod loaders' metadata services and file hosts, with their installers.
  zarvo_fakes::FabricMetaFake fabric(zarvo_fakes::FabricMetaFake::Flavor::fabric);
  zarvo_fakes::FabricMetaFake quilt(zarvo_fakes::FabricMetaFake::Flavor::quilt);
  zarvo_fakes::ForgeFake forge;
  fabric.add_defaults();
  quilt.add_defaults();
  forge.add_defaults();
  // The Microsoft sign-in family: a device code that is signed in after one poll.
  zarvo_fakes::SignInFake sign_in;
  sign_in.pending_polls = 1;
  // The player services: the name lookup, the session service and the texture server, with no players yet.
  zarvo_fakes::PlayerServicesFake players;
  for (const auto& list : {fabric.environment(), quilt.environment(), forge.environment(), sign_in.environment(),
                           players.environment()}) {
    for (const auto& [name, value] : list) std::printf("%s=%s\n", name.c_str(), value.c_str());
  }
  // The maker's update server: a manifest only when a release was given.
  zarvo_fakes::UpdateServerFake updates;
  if (release) {
    release->package = zarvo_fakes::read_text(package_file);
    release->signature = zarvo_fakes::read_text(package_file + ".minisig");
    updates.publish(*release);
  }
  for (const auto& [name, value] : updates.environment()) std::printf("%s=%s\n", name.c_str(), value.c_str());
  // The Java runtime API with runtimes 17 and 21 (their java answers as that version and runs the machine's),
  // and a version whose client is the fake game.
  zarvo_fakes::TemurinFake temurin;
  for (const std::uint32_t major : {17u, 21u}) {
    temurin.add_runtime(major, zarvo_fakes::runtime_archive(major, zarvo_fakes::system_java()));
  }
  for (const auto& [name, value] : temurin.environment()) std::printf("%s=%s\n", name.c_str(), value.c_str());
  zarvo_fakes::add_fake_game_version(*vendor, {});
  std::fflush(stdout);

  int received = 0;
  sigwait(&signals, &received);
  return 0;
}
