/*
 * Serves fixed answers for the Paper, Purpur and Fabric download services, each on its own
 * loopback server, and uses a VendorFake for the plain game server. One jar, read from disk once,
 * is the body of each server download, so the hashes and sizes in the documents are computed from
 * that same text. The constructor sets up a small default catalogue through the same setters a
 * test can call later to add or change answers. A client finds the servers through the variables
 * environment() lists, so those have to be set before it picks its addresses.
 */
#include "zarvo_fakes/hosting.hpp"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "zarvo_core/base/hashing.hpp"

namespace zarvo_fakes {
namespace {

std::string sha256_hex(const std::string& data) {
  return zarvo_core::hashing::hex_digest(zarvo_core::hashing::Algorithm::sha256, data);
}

std::string md5_hex(const std::string& data) {
  return zarvo_core::hashing::hex_digest(zarvo_core::hashing::Algorithm::md5, data);
}

}  // namespace

// The static is filled on the first call, and later calls return the same string. If the jar
// cannot be opened the initializer throws, which leaves the static unset, so the next call tries
// the file again. ZARVO_FAKE_SERVER_JAR has to be a string literal, because the message is joined
// to it by the preprocessor's literal concatenation.
const std::string& fake_server_jar() {
  static const std::string bytes = [] {
    std::ifstream in(ZARVO_FAKE_SERVER_JAR, std::ios::binary);
    if (!in) throw std::runtime_error("the fake server jar was not built: " ZARVO_FAKE_SERVER_JAR);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }();
  return bytes;
}

// The three servers start before the steps below, since paper_build() writes base_url() into the
// documents it returns.
HostingFake::HostingFake() : vendor_(std::make_unique<VendorFake>()) {
  paper_.start();
  purpur_.start();
  fabric_.start();
  const std::string& jar = fake_server_jar();

  // The keys are version groups and the values their versions. The list and the builds are
  // separate documents: 1.21.1 is listed here, but only 1.21.4 and 1.20.1 get a builds document
  // below.
  set_paper_versions("paper", {{"1.21", {"1.21.4", "1.21.1"}}, {"1.20", {"1.20.1"}}});
  set_paper_builds("paper", "1.21.4", nlohmann::json::array({paper_build(7, "STABLE", "/jars/paper-1.21.4-7.jar")}));
  set_paper_builds("paper", "1.20.1", nlohmann::json::array({paper_build(196, "STABLE", "/jars/paper-1.20.1-196.jar")}));
  set_paper_versions("folia", {{"1.21", {"1.21.4"}}});
  set_paper_builds("folia", "1.21.4", nlohmann::json::array({paper_build(3, "STABLE", "/jars/folia-1.21.4-3.jar")}));

  // This version list is fixed text that add_purpur() does not touch. A version added later is
  // reachable at its own path but is not named here.
  purpur_.serve("/v2/purpur", nlohmann::json{{"project", "purpur"}, {"versions", {"1.20.1", "1.21.4"}}}.dump(),
                "application/json");
  add_purpur("1.21.4", "2416", md5_hex(jar));

  fabric_.serve("/v2/versions/game",
                nlohmann::json::array({{{"version", "1.21.4"}, {"stable", true}},
                                       {{"version", "25w02a"}, {"stable", false}},
                                       {{"version", "1.20.1"}, {"stable", true}}})
                    .dump(),
                "application/json");
  set_fabric_lists(nlohmann::json::array({{{"separator", "."}, {"build", 1}, {"maven", "net.fabricmc:fabric-loader:0.16.10"},
                                           {"version", "0.16.10"}, {"stable", true}}}),
                   nlohmann::json::array({{{"url", "x"}, {"maven", "net.fabricmc:fabric-installer:1.0.1"},
                                           {"version", "1.0.1"}, {"stable", true}}}));
  // The path joins game, loader and installer version, so 0.16.10 and 1.0.1 must stay equal to the
  // versions in the lists above. The snapshot 25w02a is listed but gets no jar.
  for (const char* game : {"1.21.4", "1.20.1"}) {
    fabric_.serve(std::string("/v2/versions/loader/") + game + "/0.16.10/1.0.1/server/jar", jar,
                  "application/java-archive");
  }

  add_vanilla("1.21.4", sha1_hex(jar));
  add_vanilla("1.20.1", sha1_hex(jar));
}

void HostingFake::set_paper_versions(const std::string& project, const nlohmann::json& groups) {
  paper_.serve("/v3/projects/" + project,
               nlohmann::json{{"project", {{"id", project}, {"name", project}}}, {"versions", groups}}.dump(),
               "application/json");
}

void HostingFake::set_paper_builds(const std::string& project, const std::string& version,
                                   const nlohmann::json& builds) {
  paper_.serve("/v3/projects/" + project + "/versions/" + version + "/builds", builds.dump(), "application/json");
}

// Serves the jar at `path` as a side effect and returns the record that describes it. The build is
// not listed until the caller passes that record to set_paper_builds().
nlohmann::json HostingFake::paper_build(int id, const std::string& channel, const std::string& path,
                                        bool with_sha256) {
  const std::string& jar = fake_server_jar();
  paper_.serve(path, jar, "application/java-archive");
  // The name is what follows the last slash: "/jars/paper-1.21.4-7.jar" gives
  // "paper-1.21.4-7.jar". Without a slash, rfind gives npos, which wraps to 0 when 1 is added, and
  // the whole path is the name.
  nlohmann::json download{{"name", path.substr(path.rfind('/') + 1)}, {"size", jar.size()},
                          {"url", paper_.base_url() + path}};
  // Without the hash the "checksums" key is absent altogether, not empty.
  if (with_sha256) download["checksums"] = {{"sha256", sha256_hex(jar)}};
  return {{"id", id},
          {"time", "2025-01-01T00:00:00Z"},
          {"channel", channel},
          {"commits", nlohmann::json::array()},
          {"downloads", {{"server:default", download}}}};
}

// `build` must start with a number, because std::stoi throws otherwise. Build "2416" gives
// "latest" 2416 and "all" 2415 and 2416, but only 2416 gets a document and a download. `md5` goes
// out as given, so a test can pass one that does not match the jar.
void HostingFake::add_purpur(const std::string& version, const std::string& build, const std::string& md5) {
  const std::string path = "/v2/purpur/" + version;
  purpur_.serve(path,
                nlohmann::json{{"project", "purpur"},
                               {"version", version},
                               {"builds", {{"latest", build}, {"all", {std::to_string(std::stoi(build) - 1), build}}}}}
                    .dump(),
                "application/json");
  purpur_.serve(path + "/" + build,
                nlohmann::json{{"project", "purpur"},
                               {"version", version},
                               {"build", build},
                               {"result", "SUCCESS"},
                               {"timestamp", 1734567890123},
                               {"duration", 61234},
                               {"commits", nlohmann::json::array({{{"author", "builder"},
                                                                   {"email", "builder@example.org"},
                                                                   {"description", "Updated upstream"},
                                                                   {"hash", std::string(40, 'c')},
                                                                   {"timestamp", 1734567000000}}})},
                               {"md5", md5}}
                    .dump(),
                "application/json");
  purpur_.serve(path + "/" + build + "/download", fake_server_jar(), "application/java-archive");
}

// The jar goes on the vendor's meta server, and the version document carries only a "server"
// download. A given `sha1` is written unchecked, and nullopt leaves the key out.
void HostingFake::add_vanilla(const std::string& id, const std::optional<std::string>& sha1) {
  const std::string path = "/v1/objects/server-" + id + ".jar";
  vendor_->meta().serve(path, fake_server_jar(), "application/java-archive");
  nlohmann::json server{{"size", fake_server_jar().size()}, {"url", vendor_->meta().base_url() + path}};
  if (sha1) server["sha1"] = *sha1;
  vendor_->add_version({{"id", id}, {"type", "release"}, {"mainClass", "net.minecraft.client.main.Main"},
                        {"downloads", {{"server", server}}}});
}

void HostingFake::set_fabric_lists(const nlohmann::json& loaders, const nlohmann::json& installers) {
  fabric_.serve("/v2/versions/loader", loaders.dump(), "application/json");
  fabric_.serve("/v2/versions/installer", installers.dump(), "application/json");
}

// Starts from the vendor's own variables, so a client sees the vanilla metadata and the three
// other services together.
std::vector<std::pair<std::string, std::string>> HostingFake::environment() const {
  auto env = vendor_->environment();
  env.emplace_back("ZARVO_PAPER_API_URL", paper_.base_url());
  env.emplace_back("ZARVO_PURPUR_API_URL", purpur_.base_url());
  env.emplace_back("ZARVO_FABRIC_META_URL", fabric_.base_url());
  return env;
}

// Overwrites values already set, for the whole process. Nothing here puts the old ones back.
void HostingFake::apply_environment() const {
  for (const auto& [name, value] : environment()) ::setenv(name.c_str(), value.c_str(), 1);
}

}  // namespace zarvo_fakes
