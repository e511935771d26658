/*
 * Imitates the Fabric, Quilt, Forge and NeoForge download services on local servers, so that a
 * client can be tested against them. Setters build a JSON document and hand it to a server under
 * the path a client asks for; library helpers serve a jar and return the JSON entry with its hash
 * and size. For Forge and NeoForge an Installer value is filled first, then packed into a copy of
 * a base jar and served. Both constructors start their servers, whose base addresses then go into
 * the library entries and the environment variables that lead the client to them.
 */
#include "zarvo_fakes/loaders.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <stdexcept>

#include <zip.h>

#include "zarvo_core/net/config.hpp"
#include "zarvo_fakes/vendor.hpp"

#ifndef ZARVO_FAKE_INSTALLER_JAR
#error "ZARVO_FAKE_INSTALLER_JAR must name the base jar built in testing/installers"
#endif

namespace zarvo_fakes {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Used for both time and releaseTime in the profiles; a fixed moment keeps them from changing
// between runs.
constexpr const char* release_time = "2024-10-15T08:12:44+00:00";

// Binary mode matters because a jar's bytes must come through unchanged. A file that cannot be
// opened throws, so a caller cannot mistake it for an empty one.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// One loader-list entry as the services send it.
json loader_entry(FabricMetaFake::Flavor flavor, const std::string& game,
                  const FabricMetaFake::LoaderVersion& loader) {
  const bool fabric = flavor == FabricMetaFake::Flavor::fabric;
  json info = {{"separator", "."},
               {"build", 1},
               {"maven", (fabric ? "net.fabricmc:fabric-loader:" : "org.quiltmc:quilt-loader:") + loader.version},
               {"version", loader.version}};
  // An unset stable leaves the key out altogether, which is not the same as sending false. The
  // Quilt defaults rely on this.
  if (loader.stable) info["stable"] = *loader.stable;
  json entry = {{"loader", info},
                {"intermediary",
                 {{"maven", "net.fabricmc:intermediary:" + game}, {"version", game}, {"stable", true}}},
                {"launcherMeta", {{"version", fabric ? 2 : 1}, {"min_java_version", 8}}}};
  if (!fabric) entry["hashed"] = {{"maven", "org.quiltmc:hashed:" + game}, {"version", game}};
  return entry;
}

}  // namespace

// Turns group:artifact:version, with an optional classifier, into the jar's path in a Maven
// repository: org.ow2.asm:asm:9.5 gives org/ow2/asm/asm/9.5/asm-9.5.jar. There is no leading
// slash; callers add one for a server path and use the result bare in artifact entries.
std::string maven_file_of(const std::string& name) {
  std::vector<std::string> pieces;
  std::size_t start = 0;
  // The piece is stored before the end test, so the text after the last colon is kept too. A name
  // without a colon yields one piece and fails the count below.
  while (true) {
    const auto colon = name.find(':', start);
    pieces.push_back(name.substr(start, colon == std::string::npos ? std::string::npos : colon - start));
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  if (pieces.size() < 3) throw std::invalid_argument("not a maven name: " + name);
  // Only the group's dots become directories; those in a version such as 9.7.1 stay.
  std::string group = pieces[0];
  for (auto& c : group) {
    if (c == '.') c = '/';
  }
  // A fourth piece goes after the version: net.neoforged:neoforge:21.1.77:universal ends in
  // neoforge-21.1.77-universal.jar. Further pieces are ignored.
  const std::string file = pieces.size() > 3 ? pieces[1] + "-" + pieces[2] + "-" + pieces[3] + ".jar"
                                             : pieces[1] + "-" + pieces[2] + ".jar";
  return group + "/" + pieces[1] + "/" + pieces[2] + "/" + file;
}

// ---- Fabric and Quilt ----

FabricMetaFake::FabricMetaFake(Flavor flavor) : flavor_(flavor) {
  meta_.start();
  maven_.start();
  // An empty list gives the game path a valid JSON answer before a test sets anything.
  set_game_versions({});
}

// Loader lists and profiles both hang below this prefix, so a change here moves them together.
std::string FabricMetaFake::loader_path() const {
  return flavor_ == Flavor::fabric ? "/v2/versions/loader" : "/v3/versions/loader";
}

std::string FabricMetaFake::game_path() const {
  return flavor_ == Flavor::fabric ? "/v2/versions/game" : "/v3/versions/game";
}

std::string FabricMetaFake::loader_name() const {
  return flavor_ == Flavor::fabric ? "fabric-loader" : "quilt-loader";
}

void FabricMetaFake::set_game_versions(const std::vector<std::string>& versions) {
  json list = json::array();
  for (const auto& version : versions) list.push_back({{"version", version}, {"stable", true}});
  meta_.serve(game_path(), list.dump(), "application/json");
}

// Covers one game, in the caller's order; for Fabric and 1.20.1 the path is
// /v2/versions/loader/1.20.1. Profiles are separate documents, so a loader listed here still needs
// add_profile.
void FabricMetaFake::set_loaders(const std::string& game, const std::vector<LoaderVersion>& loaders) {
  json list = json::array();
  for (const auto& loader : loaders) list.push_back(loader_entry(flavor_, game, loader));
  meta_.serve(loader_path() + "/" + game, list.dump(), "application/json");
}

// For example /v2/versions/loader/1.20.1/0.16.9/profile/json on Fabric.
std::string FabricMetaFake::profile_path(const std::string& game, const std::string& loader) const {
  return loader_path() + "/" + game + "/" + loader + "/profile/json";
}

// Returns the exact text that is served, so a caller can compare it byte for byte with what a
// client stored.
std::string FabricMetaFake::add_profile(const std::string& game, const std::string& loader,
                                        const nlohmann::json& profile) {
  std::string text = profile.dump();
  meta_.serve(profile_path(game, loader), text, "application/json");
  return text;
}

// Serving and describing the jar together keeps hash and size in step with the body. The url is
// only the repository root, so a client has to derive the path from the name by the same rule as
// maven_file_of.
nlohmann::json FabricMetaFake::library(const std::string& name, const std::string& body) {
  const std::string path = maven_file_of(name);
  maven_.serve("/" + path, body, "application/java-archive");
  return {{"name", name}, {"url", maven_.base_url() + "/"}, {"sha1", sha1_hex(body)}, {"size", body.size()}};
}

// Not a pure builder: library() puts each jar on maven_, so the returned document refers to files
// already served. The game is only named in inheritsFrom, and its own version document has to come
// from elsewhere.
nlohmann::json FabricMetaFake::default_profile(const std::string& game, const std::string& loader) {
  const bool fabric = flavor_ == Flavor::fabric;
  const std::string loader_lib =
      (fabric ? "net.fabricmc:fabric-loader:" : "org.quiltmc:quilt-loader:") + loader;
  json libraries = json::array();
  for (const std::string& name : {std::string("org.ow2.asm:asm:9.7.1"), "net.fabricmc:intermediary:" + game,
                                 loader_lib}) {
    // The number grows with the name's length: org.ow2.asm:asm:9.7.1 has 21 characters, which
    // gives 2000 + 21 * 13 = 2273.
    libraries.push_back(library(name, fake_bytes(name, 2000 + name.size() * 13)));
  }
  return {{"id", loader_name() + "-" + loader + "-" + game},
          {"inheritsFrom", game},
          {"releaseTime", release_time},
          {"time", release_time},
          {"type", "release"},
          {"mainClass", fabric ? "net.fabricmc.loader.impl.launch.knot.KnotClient"
                               : "org.quiltmc.loader.impl.launch.knot.KnotClient"},
          {"arguments", {{"game", json::array()}, {"jvm", {"-DFabricMcEmu= net.minecraft.client.main.Main "}}}},
          {"libraries", libraries}};
}

// Only the meta server needs a variable, because the maven server's address reaches the client
// inside the library entries.
std::vector<std::pair<std::string, std::string>> FabricMetaFake::environment() const {
  using zarvo_core::config::Service;
  const auto service = flavor_ == Flavor::fabric ? Service::fabric_meta : Service::quilt_meta;
  return {{zarvo_core::config::env_name(service), meta_.base_url()}};
}

// The final 1 makes setenv replace a value that is already set. The change holds for the whole
// process, so call this before the code under test reads its configuration.
void FabricMetaFake::apply_environment() const {
  for (const auto& [name, value] : environment()) ::setenv(name.c_str(), value.c_str(), 1);
}

void FabricMetaFake::add_defaults() {
  const bool fabric = flavor_ == Flavor::fabric;
  const std::vector<LoaderVersion> loaders =
      fabric ? std::vector<LoaderVersion>{{"0.17.0-beta.1", false}, {"0.16.9", true}, {"0.16.5", true}}
             : std::vector<LoaderVersion>{{"0.27.0-beta.1", std::nullopt}, {"0.26.4", std::nullopt},
                                          {"0.26.3", std::nullopt}};
  // 1.21.1 and 23w31a are listed as games but get no loaders below, which leaves games that exist
  // without loader support.
  set_game_versions({"1.21.1", "1.20.1", "1.12.2", "23w31a"});
  for (const std::string game : {"1.20.1", "1.12.2"}) {
    set_loaders(game, loaders);
    // Two games with three loaders each make six profiles, so each loader listed here can also be
    // fetched.
    for (const auto& loader : loaders) add_profile(game, loader.version, default_profile(game, loader.version));
  }
}

// ---- Forge and NeoForge ----

ForgeFake::ForgeFake() {
  forge_.start();
  neoforge_.start();
  // Empty documents keep the three version lists valid JSON until a test fills them.
  set_forge_metadata(json::object());
  set_promotions({{"homepage", "https://files.minecraftforge.net/"}, {"promos", json::object()}});
  set_neoforge_versions({});
}

void ForgeFake::set_forge_metadata(const nlohmann::json& metadata) {
  forge_.serve("/net/minecraftforge/forge/maven-metadata.json", metadata.dump(), "application/json");
}

void ForgeFake::set_promotions(const nlohmann::json& promos) {
  forge_.serve("/net/minecraftforge/forge/promotions_slim.json", promos.dump(), "application/json");
}

void ForgeFake::set_neoforge_versions(const std::vector<std::string>& versions) {
  neoforge_.serve("/api/maven/versions/releases/net/neoforged/neoforge",
                  json{{"isSnapshot", false}, {"versions", versions}}.dump(), "application/json");
}

// Unlike the Fabric entries, these spell out the path and the full address, so a client need not
// derive either from the name.
nlohmann::json ForgeFake::library_on(FakeServer& server, const std::string& name, const std::string& body) {
  const std::string path = maven_file_of(name);
  server.serve("/" + path, body, "application/java-archive");
  return {{"name", name},
          {"downloads",
           {{"artifact",
             {{"path", path}, {"url", server.base_url() + "/" + path}, {"sha1", sha1_hex(body)},
              {"size", body.size()}}}}}};
}

nlohmann::json ForgeFake::forge_library(const std::string& name, const std::string& body) {
  return library_on(forge_, name, body);
}

nlohmann::json ForgeFake::neoforge_library(const std::string& name, const std::string& body) {
  return library_on(neoforge_, name, body);
}

namespace {

// A library the installer puts in place itself: its document gives the path and hash but no address.
json bundled_library(ForgeFake::Installer& installer, const std::string& name) {
  // One path serves as the entry's path and as the key in installer.bundled; build_installer_jar
  // later writes the body below maven/ at that same path. Hash and size come from that body too,
  // so the unpacked file matches its entry.
  const std::string path = maven_file_of(name);
  const std::string body = fake_bytes(name, 4096 + name.size());
  installer.bundled[path] = body;
  return {{"name", name},
          {"downloads",
           {{"artifact", {{"path", path}, {"url", ""}, {"sha1", sha1_hex(body)}, {"size", body.size()}}}}}};
}

}  // namespace

// Fills the value but does not serve the installer; that takes add_forge_installer, and a test may
// change fields in between. The two downloadable libraries are already served on forge_ by then.
// For 1.20.1 and 47.1.0 the id is 1.20.1-forge-47.1.0.
ForgeFake::Installer ForgeFake::forge_installer(const std::string& game, const std::string& version) {
  Installer installer;
  installer.flag = "--installClient";
  installer.id = game + "-forge-" + version;
  json libraries = json::array();
  libraries.push_back(bundled_library(installer, "net.minecraftforge:forge:" + game + "-" + version + ":universal"));
  libraries.push_back(forge_library("cpw.mods:securejarhandler:2.1.10", fake_bytes("securejarhandler", 3000)));
  libraries.push_back(forge_library("org.ow2.asm:asm:9.5", fake_bytes("forge-asm", 2500)));
  // ${library_directory} stays unexpanded in the document, since it is for the launcher to fill in
  // when it starts the game.
  installer.profile = {
      {"_comment_", {"Please do not automate the download and installation of Forge."}},
      {"id", installer.id},
      {"time", release_time},
      {"releaseTime", release_time},
      {"inheritsFrom", game},
      {"type", "release"},
      {"logging", json::object()},
      {"mainClass", "cpw.mods.bootstraplauncher.BootstrapLauncher"},
      {"libraries", libraries},
      {"arguments",
       {{"game", {"--launchTarget", "forgeclient", "--fml.forgeVersion", version, "--fml.mcVersion", game}},
        {"jvm", {"-Djava.net.preferIPv6Addresses=system", "-DlibraryDirectory=${library_directory}"}}}}};
  return installer;
}

// The id holds only the loader version, as in neoforge-21.1.77, so the game must be read from
// inheritsFrom or --fml.mcVersion.
ForgeFake::Installer ForgeFake::neoforge_installer(const std::string& game, const std::string& version) {
  Installer installer;
  installer.flag = "--install-client";
  installer.id = "neoforge-" + version;
  json libraries = json::array();
  libraries.push_back(bundled_library(installer, "net.neoforged:neoforge:" + version + ":universal"));
  libraries.push_back(neoforge_library("net.neoforged.fancymodloader:loader:4.0.24", fake_bytes("fml", 3100)));
  installer.profile = {{"id", installer.id},
                       {"time", release_time},
                       {"releaseTime", release_time},
                       {"inheritsFrom", game},
                       {"type", "release"},
                       {"mainClass", "cpw.mods.bootstraplauncher.BootstrapLauncher"},
                       {"libraries", libraries},
                       {"arguments",
                        {{"game", {"--fml.neoForgeVersion", version, "--fml.mcVersion", game,
                                   "--launchTarget", "forgeclient"}},
                         {"jvm", json::array()}}}};
  return installer;
}

// 1.20.1 and 47.1.0 give
// /net/minecraftforge/forge/1.20.1-47.1.0/forge-1.20.1-47.1.0-installer.jar.
std::string ForgeFake::forge_installer_path(const std::string& game, const std::string& version) {
  const std::string full = game + "-" + version;
  return "/net/minecraftforge/forge/" + full + "/forge-" + full + "-installer.jar";
}

// Installers sit below /releases, while neoforge_library serves jars from the root; those are
// found through the full address in their entries.
std::string ForgeFake::neoforge_installer_path(const std::string& version) {
  return "/releases/net/neoforged/neoforge/" + version + "/neoforge-" + version + "-installer.jar";
}

namespace {

void serve_jar(FakeServer& server, const std::string& path, const std::string& jar,
               const ForgeFake::Installer& installer) {
  server.serve(path, jar, "application/java-archive");
  // A set published_sha1 replaces the real hash, which lets a test publish one that does not match
  // the jar. With publish_sha1 off, no hash file is added.
  if (installer.publish_sha1) server.serve(path + ".sha1", installer.published_sha1.value_or(sha1_hex(jar)), "text/plain");
}

}  // namespace

// Game and version only choose the path and are not compared with the installer's contents. The
// jar's bytes are returned for comparison.
std::string ForgeFake::add_forge_installer(const std::string& game, const std::string& version,
                                           const Installer& installer) {
  std::string jar = build_installer_jar(installer);
  serve_jar(forge_, forge_installer_path(game, version), jar, installer);
  return jar;
}

std::string ForgeFake::add_neoforge_installer(const std::string& version, const Installer& installer) {
  std::string jar = build_installer_jar(installer);
  serve_jar(neoforge_, neoforge_installer_path(version), jar, installer);
  return jar;
}

// Copies the base jar to a temporary file, adds the entries that tell it how to behave, and
// returns the finished bytes. The base jar itself is not touched, so one build can serve many
// installers.
std::string ForgeFake::build_installer_jar(const Installer& installer) {
  std::random_device random;
  // copy_file throws if the target exists, so even a clash of random names cannot overwrite
  // another file.
  const fs::path path = fs::temp_directory_path() /
                        ("zarvo-fake-installer-" + std::to_string(random()) + std::to_string(random()) + ".jar");
  fs::copy_file(ZARVO_FAKE_INSTALLER_JAR, path);
  // Deletes the copy on normal return and on each throw below. The error code overload is used
  // because an exception leaving a destructor during unwinding would end the program.
  struct Remove {
    fs::path path;
    ~Remove() {
      std::error_code ignored;
      fs::remove(path, ignored);
    }
  } remove{path};

  // These strings must stay alive and unchanged until zip_close, because libzip reads the buffers
  // only when it writes the archive.
  std::vector<std::pair<std::string, std::string>> entries = {
      {"fake/flag", installer.flag}, {"fake/id", installer.id}, {"fake/profile.json", installer.profile.dump(2)}};
  if (!installer.mode.empty()) entries.emplace_back("fake/mode", installer.mode);
  // Normally version.json has the same text as fake/profile.json; version_json makes the two
  // differ.
  if (installer.include_version_json) {
    entries.emplace_back("version.json", installer.version_json.value_or(installer.profile.dump(2)));
  }
  if (installer.install_profile_json) entries.emplace_back("install_profile.json", *installer.install_profile_json);
  for (const auto& [library, body] : installer.bundled) entries.emplace_back("maven/" + library, body);

  int code = 0;
  zip_t* archive = zip_open(path.c_str(), 0, &code);
  if (!archive) throw std::runtime_error("cannot open the base installer jar");
  for (const auto& [name, body] : entries) {
    zip_source_t* source = zip_source_buffer(archive, body.data(), body.size(), 0);
    // Once added, the source belongs to the archive; after a failure it is still ours and must be
    // freed first. The overwrite flag replaces an entry of the same name instead of failing.
    if (!source || zip_file_add(archive, name.c_str(), source, ZIP_FL_OVERWRITE) < 0) {
      if (source) zip_source_free(source);
      zip_discard(archive);
      throw std::runtime_error("cannot add " + name + " to the installer jar");
    }
  }
  // A successful close writes the file and frees the archive. A failed one leaves it open, hence
  // the discard.
  if (zip_close(archive) != 0) {
    zip_discard(archive);
    throw std::runtime_error("cannot write the installer jar");
  }
  // The result is read before the locals are destroyed, so the file still exists here.
  return read_file(path);
}

// One server plays both Forge services, so two variables carry the same address.
std::vector<std::pair<std::string, std::string>> ForgeFake::environment() const {
  using zarvo_core::config::env_name;
  using zarvo_core::config::Service;
  return {{env_name(Service::forge_files), forge_.base_url()},
          {env_name(Service::forge_maven), forge_.base_url()},
          {env_name(Service::neoforge_maven), neoforge_.base_url()}};
}

void ForgeFake::apply_environment() const {
  for (const auto& [name, value] : environment()) ::setenv(name.c_str(), value.c_str(), 1);
}

void ForgeFake::add_defaults() {
  set_forge_metadata({{"1.12.2", {"1.12.2-14.23.5.2859", "1.12.2-14.23.5.2860"}},
                      {"1.20.1", {"1.20.1-47.0.0", "1.20.1-47.1.0", "1.20.1-47.3.0"}}});
  // Latest and recommended differ for both games, so a client that mixes them up picks a visibly
  // wrong version.
  set_promotions({{"homepage", "https://files.minecraftforge.net/"},
                  {"promos",
                   {{"1.12.2-latest", "14.23.5.2860"},
                    {"1.12.2-recommended", "14.23.5.2859"},
                    {"1.20.1-latest", "47.3.0"},
                    {"1.20.1-recommended", "47.1.0"}}}});
  for (const std::string version : {"47.1.0", "47.3.0"}) {
    add_forge_installer("1.20.1", version, forge_installer("1.20.1", version));
  }
  set_neoforge_versions({"20.2.3-beta", "20.2.86", "21.1.1", "21.1.77"});
  // Only 21.1.77 gets an installer; the other listed versions serve for choosing and sorting.
  add_neoforge_installer("21.1.77", neoforge_installer("1.21.1", "21.1.77"));
}

}  // namespace zarvo_fakes
