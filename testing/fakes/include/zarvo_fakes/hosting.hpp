#pragma once
// Fakes of the services hosted servers get their jars from, in their real wire shapes: the Paper build API
// (version groups, builds with channels and SHA-256s), the Purpur API (builds with their MD5s), the Fabric
// metadata API's server-jar route and the game vendor's version documents with a server download. Every jar
// they serve is the fake dedicated server (testing/server), so an installed server really starts.

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "zarvo_fakes/server.hpp"
#include "zarvo_fakes/vendor.hpp"

namespace zarvo_fakes {

// The fake dedicated server's jar.
const std::string& fake_server_jar();

class HostingFake {
 public:
  // Starts the servers with Paper 1.21.4/1.20.1, Purpur 1.21.4, Fabric for any game version and vanilla
  // 1.21.4 and 1.20.1, all serving fake_server_jar() with true checksums.
  HostingFake();

  FakeServer& paper() { return paper_; }
  FakeServer& purpur() { return purpur_; }
  FakeServer& fabric() { return fabric_; }
  VendorFake& vendor() { return *vendor_; }

  // The project document's version groups ("versions") of paper or folia.
  void set_paper_versions(const std::string& project, const nlohmann::json& groups);
  // The build list of a Paper-style project and version, as given.
  void set_paper_builds(const std::string& project, const std::string& version, const nlohmann::json& builds);
  // A build entry whose server:default download is the fake jar at `path` (served there).
  nlohmann::json paper_build(int id, const std::string& channel, const std::string& path,
                             bool with_sha256 = true);
  // A Purpur version whose latest build is `build`: its build document publishes `md5` ("" for none, or a wrong
  // one) and its download route serves the fake jar.
  void add_purpur(const std::string& version, const std::string& build, const std::string& md5);
  // A vanilla version whose server download carries `sha1` ("" for none, or a wrong one).
  void add_vanilla(const std::string& id, const std::optional<std::string>& sha1);
  // Fabric's loader and installer lists, as given.
  void set_fabric_lists(const nlohmann::json& loaders, const nlohmann::json& installers);

  // ZARVO_PAPER_API_URL, ZARVO_PURPUR_API_URL, ZARVO_FABRIC_META_URL and the vendor's variables.
  std::vector<std::pair<std::string, std::string>> environment() const;
  void apply_environment() const;

 private:
  FakeServer paper_;
  FakeServer purpur_;
  FakeServer fabric_;
  std::unique_ptr<VendorFake> vendor_;
};

}  // namespace zarvo_fakes
