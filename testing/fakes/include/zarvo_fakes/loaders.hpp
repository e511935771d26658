#pragma once
// Fakes of the mod loaders' services, in their real wire shapes:
// - a Fabric-shaped metadata service (Fabric's API version 2 or Quilt's version 3): the game list, the loader
//   list of each game version and the loader profile of each pair, with a Maven host for the profiles' libraries;
// - the Forge and NeoForge hosts: Forge's version metadata and promotions, NeoForge's version list, installer
//   jars with the SHA-1 published beside them, and library jars for the documents the installers write.
//
// The installers are real Java programs (testing/installers/FakeInstaller.java) that install what their jar
// carries; `java -jar` runs them as it runs the loaders' own.

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "zarvo_fakes/server.hpp"

namespace zarvo_fakes {

// group:artifact:version[:classifier] -> group/as/path/artifact/version/artifact-version[-classifier].jar
std::string maven_file_of(const std::string& name);

class FabricMetaFake {
 public:
  enum class Flavor { fabric, quilt };

  struct LoaderVersion {
    std::string version;
    std::optional<bool> stable;  // none: the entry carries no "stable" key (as Quilt's never do)
  };

  // Starts the servers; the game list is served at once (empty until set).
  explicit FabricMetaFake(Flavor flavor);

  FakeServer& meta() { return meta_; }
  FakeServer& maven() { return maven_; }
  // "/v2/versions/loader" (Fabric) or "/v3/versions/loader" (Quilt); likewise game_path.
  std::string loader_path() const;
  std::string game_path() const;
  // "fabric-loader" or "quilt-loader".
  std::string loader_name() const;

  // [{"version": v, "stable": true}, ...] in the order given.
  void set_game_versions(const std::vector<std::string>& versions);
  // The loader list of a game version, each entry shaped like the service's (loader, intermediary, ...).
  void set_loaders(const std::string& game, const std::vector<LoaderVersion>& loaders);
  // Serves the profile of a pair as given; returns the served text.
  std::string add_profile(const std::string& game, const std::string& loader, const nlohmann::json& profile);
  // A profile as the service builds it: the loader's id and main class, a JVM argument, and libraries on the
  // fake's Maven host (the loader jar, its intermediary mappings and an ASM jar).
  nlohmann::json default_profile(const std::string& game, const std::string& loader);
  std::string profile_path(const std::string& game, const std::string& loader) const;
  // A jar on the Maven host at the path of `name`: the profile library {"name","url","sha1","size"}.
  nlohmann::json library(const std::string& name, const std::string& body);

  // (ZARVO_FABRIC_META_URL, ...) or (ZARVO_QUILT_META_URL, ...).
  std::vector<std::pair<std::string, std::string>> environment() const;
  void apply_environment() const;

  // Releases 1.20.1 and 1.12.2 with a few loader versions each (a beta among them) and their profiles.
  void add_defaults();

 private:
  Flavor flavor_;
  FakeServer meta_;
  FakeServer maven_;
};

class ForgeFake {
 public:
  // What one installer jar does when it runs.
  struct Installer {
    std::string flag;        // the option it accepts: "--installClient" (Forge) or "--install-client" (NeoForge)
    std::string id;          // the version id it installs
    nlohmann::json profile;  // the version document it writes to versions/<id>/<id>.json
    // The jar's "version.json" and "install_profile.json" entries, which tell a launcher the id; by default
    // version.json is the profile and there is no install_profile.json.
    bool include_version_json = true;
    std::optional<std::string> version_json;
    std::optional<std::string> install_profile_json;
    std::map<std::string, std::string> bundled;  // library path -> bytes it installs into libraries/
    std::string mode;                            // "", "fail", "hang" or "silent" (see FakeInstaller.java)
    bool publish_sha1 = true;                    // serve "<jar>.sha1" beside the jar
    std::optional<std::string> published_sha1;   // a SHA-1 to publish instead of the jar's own
  };

  // Starts the Forge host (version lists and Maven) and the NeoForge Maven host.
  ForgeFake();

  FakeServer& forge() { return forge_; }
  FakeServer& neoforge() { return neoforge_; }

  // The documents as given.
  void set_forge_metadata(const nlohmann::json& metadata);
  void set_promotions(const nlohmann::json& promos);
  // {"isSnapshot": false, "versions": [...]}.
  void set_neoforge_versions(const std::vector<std::string>& versions);

  // Installers that install "{game}-forge-{version}" / "neoforge-{version}" like the real ones: a loader jar
  // bundled (its document gives it no download address) and a library fetched from this fake's Maven host.
  Installer forge_installer(const std::string& game, const std::string& version);
  Installer neoforge_installer(const std::string& game, const std::string& version);
  // Serves the jar (and its SHA-1) at the loader's installer address; returns the jar's bytes.
  std::string add_forge_installer(const std::string& game, const std::string& version, const Installer& installer);
  std::string add_neoforge_installer(const std::string& version, const Installer& installer);
  // The path of an installer on its host.
  static std::string forge_installer_path(const std::string& game, const std::string& version);
  static std::string neoforge_installer_path(const std::string& version);
  // The base jar with the installer's payload added.
  static std::string build_installer_jar(const Installer& installer);

  // A library jar on the Forge host: {"name", "downloads": {"artifact": {path, url, sha1, size}}}.
  nlohmann::json forge_library(const std::string& name, const std::string& body);
  nlohmann::json neoforge_library(const std::string& name, const std::string& body);

  // ZARVO_FORGE_FILES_URL and ZARVO_FORGE_MAVEN_URL (both the Forge host), ZARVO_NEOFORGE_MAVEN_URL.
  std::vector<std::pair<std::string, std::string>> environment() const;
  void apply_environment() const;

  // Forge 1.20.1 (47.x) and 1.12.2 with promotions, NeoForge 20.2.x and 21.1.x; installers for Forge
  // 1.20.1-47.1.0 and 1.20.1-47.3.0 and NeoForge 21.1.77.
  void add_defaults();

 private:
  nlohmann::json library_on(FakeServer& server, const std::string& name, const std::string& body);

  FakeServer forge_;
  FakeServer neoforge_;
};

}  // namespace zarvo_fakes
