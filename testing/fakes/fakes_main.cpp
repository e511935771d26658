// Runs the loopback fakes by hand: prints the environment that points Zarvo at them, then serves until stopped.
//
//   zarvo-fakes [--update-package FILE --update-version V [--update-notes TEXT] [--update-chunked]]
//               [--owned-cape FILE]...
//
// With --update-package the update server offers release V with FILE as its package and FILE.minisig as its
// signature; --update-chunked sends the package without a Content-Length. Each --owned-cape gives the signed-in
// profile a cape (not worn) with FILE as its texture and the file's name as its alias.
//
// A control server ("fakes control at URL") lets browser tests set the signed-in profile's skin while it runs
// (POST /player-skin with the PNG as body, ?slim=1 for the slim model) and read what the services were asked
// (GET /counts). Browser tests also publish Modrinth versions while it runs (POST /modrinth-version?project=P&id=V
// &number=N&file=F with the file's bytes as body: a pack version for 1.20.1 and Fabric) and make a Modrinth API path
// fail (POST /modrinth-fail?path=/v2/search&status=503; status 0 lets it answer again). A loader's list of game
// versions is replaced while it runs (POST /loader-list?loader=fabric|quilt|forge|neoforge with the document the
// service serves as body: Fabric's and Quilt's game list, Forge's version metadata, NeoForge's version list; an
// empty body brings back the defaults) or made to fail (&status=503; status 0 lets it answer again).
#include <csignal>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <filesystem>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>


#include "zarvo_fakes/game.hpp"
#include "zarvo_fakes/hosting.hpp"
#include "zarvo_fakes/images.hpp"
#include "zarvo_fakes/java.hpp"
#include "zarvo_fakes/loaders.hpp"
#include "zarvo_fakes/modrinth.hpp"
#include "zarvo_fakes/players.hpp"
#include "zarvo_fakes/server.hpp"
#include "zarvo_fakes/sign_in.hpp"
#include "zarvo_fakes/test_support.hpp"
#include "zarvo_fakes/updates.hpp"
#include "zarvo_fakes/vendor.hpp"

int main(int argc, char** argv) {
  std::optional<zarvo_fakes::UpdateServerFake::Release> release;
  std::string package_file;
  std::vector<std::string> owned_capes;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool has_value = i + 1 < argc;
    if (arg == "--owned-cape" && has_value) {
      owned_capes.push_back(argv[++i]);
      continue;
    }
    if (!release) release.emplace();
    if (arg == "--update-package" && has_value) package_file = argv[++i];
    else if (arg == "--update-version" && has_value) release->version = argv[++i];
    else if (arg == "--update-notes" && has_value) release->notes = argv[++i];
    else if (arg == "--update-chunked") release->known_length = false;
    else {
      std::fprintf(stderr, "usage: zarvo-fakes [--update-package FILE --update-version V [--update-notes TEXT] "
                           "[--update-chunked]] [--owned-cape FILE]...\n");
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
  // The player services: the name lookup, the session service and the texture server, knowing the signed-in
  // player with a slim skin.
  zarvo_fakes::PlayerServicesFake players;
  players.add_player(sign_in.profile_name, sign_in.profile_id, zarvo_fakes::skin_image(true), true);
  for (const auto& list : {fabric.environment(), quilt.environment(), forge.environment(), sign_in.environment(),
                           players.environment()}) {
    for (const auto& [name, value] : list) std::printf("%s=%s\n", name.c_str(), value.c_str());
  }
  for (std::size_t i = 0; i < owned_capes.size(); ++i) {
    const std::string texture = "cape-" + std::to_string(i);
    players.texture(texture, zarvo_fakes::read_text(owned_capes[i]));
    sign_in.capes.push_back({{"id", fmt::format("{:08x}-0000-4000-8000-000000000000", i + 1)},
                             {"state", "INACTIVE"},
                             {"url", players.texture_url(texture)},
                             {"alias", std::filesystem::path(owned_capes[i]).stem().string()}});
  }
  zarvo_fakes::FakeServer control;
  control.compute("/player-skin", [&](const httplib::Request& req, httplib::Response& res) {
    players.add_player(sign_in.profile_name, sign_in.profile_id, req.body, req.get_param_value("slim") == "1");
    res.set_content("{}", "application/json");
  });
  control.compute("/counts", [&](const httplib::Request&, httplib::Response& res) {
    using Step = zarvo_fakes::SignInFake::Step;
    const nlohmann::json counts = {{"lookup", players.lookup_server().requests()},
                                   {"session", players.session_server().requests()},
                                   {"textures", players.texture_server().requests()},
                                   {"profile", sign_in.count(Step::mc_profile)},
                                   {"skin_upload", sign_in.count(Step::skin_upload)},
                                   {"cape_active", sign_in.count(Step::cape_active)}};
    res.set_content(counts.dump(), "application/json");
  });
  control.compute("/loader-list", [&](const httplib::Request& req, httplib::Response& res) {
    const std::string loader = req.get_param_value("loader");
    const auto document = req.body.empty() ? std::optional<nlohmann::json>()
                                           : std::optional<nlohmann::json>(nlohmann::json::parse(req.body));
    zarvo_fakes::FakeServer* host = nullptr;
    std::string path;
    if (loader == "fabric" || loader == "quilt") {
      auto& meta = loader == "fabric" ? fabric : quilt;
      if (document) meta.set_game_versions(document->get<std::vector<std::string>>());
      else meta.add_defaults();
      host = &meta.meta();
      path = meta.game_path();
    } else if (loader == "forge" || loader == "neoforge") {
      if (!document) forge.add_defaults();
      else if (loader == "forge") forge.set_forge_metadata(*document);
      else forge.set_neoforge_versions(document->get<std::vector<std::string>>());
      host = loader == "forge" ? &forge.forge() : &forge.neoforge();
      path = loader == "forge" ? "/net/minecraftforge/forge/maven-metadata.json"
                               : "/api/maven/versions/releases/net/neoforged/neoforge";
    } else {
      res.status = 400;
      return;
    }
    const int status = std::atoi(req.get_param_value("status").c_str());
    if (status != 0) host->set_behaviour(path, {zarvo_fakes::Failure::status, status});
    else host->clear_behaviour(path);
    res.set_content("{}", "application/json");
  });
  control.start();
  std::printf("fakes control at %s\n", control.base_url().c_str());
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
  // Modrinth with a small catalogue of each content kind.
  zarvo_fakes::ModrinthFake modrinth;
  modrinth.add_defaults();
  control.compute("/modrinth-version", [&](const httplib::Request& req, httplib::Response& res) {
    zarvo_fakes::ModrinthFake::Version version;
    version.id = req.get_param_value("id");
    version.project_id = req.get_param_value("project");
    version.version_number = req.get_param_value("number");
    zarvo_fakes::ModrinthFake::File file;
    file.filename = req.get_param_value("file");
    file.bytes = req.body;
    version.files.push_back(std::move(file));
    modrinth.add_version(std::move(version));
    res.set_content("{}", "application/json");
  });
  control.compute("/modrinth-fail", [&](const httplib::Request& req, httplib::Response& res) {
    const int status = std::atoi(req.get_param_value("status").c_str());
    zarvo_fakes::Behaviour behaviour;
    if (status != 0) behaviour = {zarvo_fakes::Failure::status, status};
    modrinth.fail_api(req.get_param_value("path"), behaviour);
    res.set_content("{}", "application/json");
  });
  for (const auto& [name, value] : modrinth.environment()) std::printf("%s=%s\n", name.c_str(), value.c_str());
  // The server jar hosts, every jar the fake dedicated server. Their own vendor and Fabric stand-ins stay
  // unannounced: the ones above already answer for those services.
  zarvo_fakes::HostingFake hosting;
  for (const auto& [name, value] : hosting.environment()) {
    if (name == "ZARVO_PAPER_API_URL" || name == "ZARVO_PURPUR_API_URL") {
      std::printf("%s=%s\n", name.c_str(), value.c_str());
    }
  }
  std::fflush(stdout);

  int received = 0;
  sigwait(&signals, &received);
  return 0;
}
