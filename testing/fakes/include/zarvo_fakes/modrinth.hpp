#pragma once
// A fake of Modrinth: the v2 API (search, projects, versions, lookups by file hash) and the file host its
// versions point at, answering in the real reply shapes, extra keys included. Each API request is recorded with
// its method, path, raw query and body, so tests can check exactly what was sent.

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "zarvo_fakes/server.hpp"

namespace zarvo_fakes {

class ModrinthFake {
 public:
  struct Project {
    std::string id;
    std::string title;
    std::optional<std::string> icon_url;
    std::string project_type = "mod";
    std::string slug;         // the id when empty
    std::string description;  // "<title> for tests" when empty
    std::uint64_t downloads = 0;
    std::string author = "tester";
  };
  struct File {
    std::string filename;
    std::string bytes;
    bool primary = true;
    bool with_sha1 = true;
    std::optional<std::string> url;  // the address the version names instead of the file host's own
  };
  struct Dependency {
    std::optional<std::string> project_id;
    std::optional<std::string> version_id;
    std::string type = "required";
  };
  struct Version {
    std::string id;
    std::string project_id;
    std::string version_number;
    std::vector<File> files;
    std::vector<std::string> game_versions = {"1.20.1"};
    std::vector<std::string> loaders = {"fabric"};
    std::string version_type = "release";
    std::vector<Dependency> dependencies;
    std::string date_published;  // set from the order of adding when empty
  };
  struct Recorded {
    std::string method;
    std::string path;
    std::optional<std::string> query;  // raw, as sent, after the '?'; none without one
    std::string body;
  };

  // Starts both servers.
  ModrinthFake();
  ~ModrinthFake();
  ModrinthFake(const ModrinthFake&) = delete;
  ModrinthFake& operator=(const ModrinthFake&) = delete;

  FakeServer& api() { return api_; }
  FakeServer& cdn() { return cdn_; }
  // The other hosts a modpack may name as a file's source.
  FakeServer& github() { return github_; }
  FakeServer& github_raw() { return github_raw_; }
  FakeServer& gitlab() { return gitlab_; }

  void add_project(Project project);
  // Versions are listed newest first: a version added later is newer. Its files are served by the file host.
  void add_version(Version version);
  // The address the file host serves a file of a version at.
  std::string file_url(const std::string& version_id, const std::string& filename) const;
  std::string file_path(const std::string& version_id, const std::string& filename) const;

  // An API path ("/v2/project/x") answers this way from now on: Failure::status with its status, stall,
  // status_stall (its status, then a body that never ends), or trickle (a search whose hits never end, one more
  // each `delay`).
  void fail_api(const std::string& path, Behaviour behaviour);
  // A file of the host misbehaves (404 through Failure::status, stall, wrong_body, ...).
  void fail_file(const std::string& version_id, const std::string& filename, Behaviour behaviour);
  void set_latency(std::chrono::milliseconds latency);

  std::vector<Recorded> requests() const;
  // How many API requests had this method and path.
  std::size_t count(const std::string& method, const std::string& path) const;
  void clear_requests();

  // (ZARVO_MODRINTH_API_URL, ...), (ZARVO_MODRINTH_CDN_URL, ...) and the GitHub, raw GitHub and GitLab hosts.
  std::vector<std::pair<std::string, std::string>> environment() const;
  // A small catalogue for hand runs and browser tests: a Fabric mod needing a library, a resource pack, a
  // shader and a data pack, each with two versions; a mod titled "Remove" with two versions; a shader whose title, description
  // and author are markup, with a javascript: icon and a slug that climbs; and two modpacks.
  void add_defaults();

 private:
  void route_project(const std::string& id);
  void route_version(const std::string& id);
  bool failing(const httplib::Request& req, httplib::Response& res);
  void record(const httplib::Request& req);
  nlohmann::json project_json(const Project& project) const;
  nlohmann::json version_json(const Version& version) const;
  std::vector<const Version*> versions_of(const std::string& project_id) const;
  static bool fits(const Version& version, const std::optional<std::vector<std::string>>& loaders,
                   const std::optional<std::vector<std::string>>& game_versions);

  FakeServer api_;
  FakeServer cdn_;
  FakeServer github_;
  FakeServer github_raw_;
  FakeServer gitlab_;
  mutable std::mutex mutex_;
  std::map<std::string, Project> projects_;
  std::vector<Version> versions_;  // oldest first
  std::map<std::string, Behaviour> api_failures_;
  std::vector<Recorded> log_;
  std::atomic<bool> stopped_{false};
};

}  // namespace zarvo_fakes
