// Runs the loopback fakes by hand: prints the environment that points Zarvo at them, then serves until stopped.
#include <csignal>
#include <cstdio>
#include <thread>

#include "zarvo_fakes/game.hpp"
#include "zarvo_fakes/java.hpp"
#include "zarvo_fakes/loaders.hpp"
#include "zarvo_fakes/server.hpp"
#include "zarvo_fakes/sign_in.hpp"
#include "zarvo_fakes/vendor.hpp"

int main() {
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
  for (const auto& list : {fabric.environment(), quilt.environment(), forge.environment(), sign_in.environment()}) {
    for (const auto& [name, value] : list) std::printf("%s=%s\n", name.c_str(), value.c_str());
  }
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
