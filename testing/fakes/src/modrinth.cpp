/*
 * Imitates the Modrinth API and its file host, with further servers for GitHub and GitLab
 * addresses. Projects and versions live in shared containers, and API handlers build their JSON
 * from these at request time. Each handler first logs the request, then lets a configured failure
 * take over, and only then locks mutex_ to read the data. The order in which versions are added
 * decides which counts as newest. Requests end up in a log that tests can query, and the
 * destructor releases replies that are being held open.
 */
#include "zarvo_fakes/modrinth.hpp"

#include <algorithm>
#include <thread>

namespace zarvo_fakes {
namespace {

using nlohmann::json;

// Keeps two cases apart: a missing parameter gives nullopt, meaning no filter, while one that is
// not a JSON array gives an empty list, which matches nothing in fits(). Items that are not
// strings are dropped, so ["fabric",3] gives just fabric.
std::optional<std::vector<std::string>> json_list_param(const httplib::Request& req, const std::string& key) {
  if (!req.has_param(key.c_str())) return std::nullopt;
  // With exceptions turned off, bad JSON yields a discarded value, which fails the array test
  // below.
  const auto value = json::parse(req.get_param_value(key.c_str()), nullptr, false);
  if (!value.is_array()) return std::vector<std::string>{};
  std::vector<std::string> out;
  for (const auto& item : value) {
    if (item.is_string()) out.push_back(item.get<std::string>());
  }
  return out;
}

// One shared element is enough. An empty list on either side gives false.
bool overlaps(const std::vector<std::string>& have, const std::vector<std::string>& wanted) {
  return std::any_of(wanted.begin(), wanted.end(),
                     [&](const std::string& w) { return std::find(have.begin(), have.end(), w) != have.end(); });
}

void reply_json(httplib::Response& res, const json& body) {
  res.status = 200;
  res.set_content(body.dump(), "application/json");
}

void reply_not_found(httplib::Response& res) {
  res.status = 404;
  res.set_content(R"({"error":"not_found","description":"the requested route does not exist"})", "application/json");
}

// A project as a search lists it, in the reply's shape.
json search_hit(const ModrinthFake::Project& p) {
  return {{"project_id", p.id},
          {"project_type", p.project_type},
          {"slug", p.slug.empty() ? p.id : p.slug},
          {"author", p.author},
          {"title", p.title},
          {"description", p.description.empty() ? p.title + " for tests" : p.description},
          {"categories", {"utility"}},
          {"display_categories", {"utility"}},
          {"versions", {"1.20.1"}},
          {"downloads", p.downloads},
          {"follows", 3},
          {"icon_url", p.icon_url ? json(*p.icon_url) : json("")},
          {"date_created", "2023-01-01T00:00:00Z"},
          {"date_modified", "2024-01-01T00:00:00Z"},
          {"latest_version", "1.0"},
          {"license", "MIT"},
          {"client_side", "required"},
          {"server_side", "optional"},
          {"gallery", json::array()}};
}

}  // namespace

ModrinthFake::ModrinthFake() {
  // record() and failing() each lock mutex_ themselves, so the handlers take it only after both
  // have returned; taking it earlier would lock it twice in one thread.
  api_.compute("/v2/search", [this](const httplib::Request& req, httplib::Response& res) {
    record(req);
    if (failing(req, res)) return;
    std::string type = "mod";
    if (req.has_param("facets")) {
      const auto facets = json::parse(req.get_param_value("facets"), nullptr, false);
      // Only the first item of the first group is looked at.
      // [["project_type:modpack"],["versions:1.20.1"]] searches modpacks and ignores the version;
      // anything without the 13-character prefix falls back to mod.
      if (facets.is_array() && !facets.empty() && facets[0].is_array() && !facets[0].empty() &&
          facets[0][0].is_string()) {
        const auto first = facets[0][0].get<std::string>();
        if (first.starts_with("project_type:")) type = first.substr(13);
      }
    }
    const std::string query = req.has_param("query") ? req.get_param_value("query") : "";
    const std::size_t offset = req.has_param("offset") ? std::stoul(req.get_param_value("offset")) : 0;
    std::lock_guard lock(mutex_);
    json hits = json::array();
    std::size_t total = 0;
    for (const auto& [id, p] : projects_) {
      // The title match is a case-sensitive substring search, and an empty query is found in each
      // title.
      if (p.project_type != type || p.title.find(query) == std::string::npos) continue;
      // total goes up for each match, including those before the offset or past the page of 20, so
      // total_hits is the full count. With offset 1 and three matches the first is skipped, two
      // are returned and total_hits is 3.
      if (total++ < offset || hits.size() >= 20) continue;
      hits.push_back(search_hit(p));
    }
    reply_json(res, {{"hits", hits}, {"offset", offset}, {"limit", 20}, {"total_hits", total}});
  });
  api_.compute("/v2/projects", [this](const httplib::Request& req, httplib::Response& res) {
    record(req);
    if (failing(req, res)) return;
    const auto ids = json_list_param(req, "ids").value_or(std::vector<std::string>{});
    std::lock_guard lock(mutex_);
    json out = json::array();
    for (const auto& id : ids) {
      // Unknown ids are left out of the reply rather than reported, so it can be shorter than the
      // request. Its order follows the requested ids.
      if (const auto it = projects_.find(id); it != projects_.end()) out.push_back(project_json(it->second));
    }
    reply_json(res, out);
  });
  // Makes the handler for both hash lookups. With latest false it returns the version that holds
  // the file; with latest true it returns the newest version of the same project that fits the
  // filters. The flag is captured by value because the handlers outlive the constructor's locals.
  const auto by_hash = [this](bool latest) {
    return [this, latest](const httplib::Request& req, httplib::Response& res) {
      record(req);
      if (failing(req, res)) return;
      const auto body = json::parse(req.body, nullptr, false);
      if (!body.is_object() || !body.contains("hashes")) {
        res.status = 400;
        res.set_content(R"({"error":"invalid_input","description":"missing hashes"})", "application/json");
        return;
      }
      // Filters count only for the update lookup; for the plain one they stay unset even if the
      // body has them.
      std::optional<std::vector<std::string>> loaders, games;
      if (latest && body.contains("loaders")) loaders = body["loaders"].get<std::vector<std::string>>();
      if (latest && body.contains("game_versions")) games = body["game_versions"].get<std::vector<std::string>>();
      std::lock_guard lock(mutex_);
      json out = json::object();
      for (const auto& hash : body["hashes"]) {
        const auto wanted = hash.get<std::string>();
        for (const auto& v : versions_) {
          // A file with with_sha1 off cannot be found by its hash, just as version_json leaves
          // that hash out.
          const bool holds = std::any_of(v.files.begin(), v.files.end(), [&](const File& f) {
            return f.with_sha1 && sha1_hex(f.bytes) == wanted;
          });
          if (!holds) continue;
          if (!latest) {
            out[wanted] = version_json(v);
          } else {
            // versions_of lists the newest first, so the first fit is the answer. If nothing fits,
            // the hash is missing from the reply, as it is for an unknown file.
            for (const auto* newer : versions_of(v.project_id)) {
              if (fits(*newer, loaders, games)) {
                out[wanted] = version_json(*newer);
                break;
              }
            }
          }
          // The first version holding the file settles the hash, even when another version has the
          // same bytes.
          break;
        }
      }
      reply_json(res, out);
    };
  };
  api_.compute("/v2/version_files", by_hash(false));
  api_.compute("/v2/version_files/update", by_hash(true));
  api_.start();
  cdn_.start();
  github_.start();
  github_raw_.start();
  gitlab_.start();
}

// stopped_ must be set before the servers stop: stalled and trickling replies loop until they see
// it, and would otherwise keep their handlers busy during shutdown.
ModrinthFake::~ModrinthFake() {
  stopped_ = true;
  api_.stop();
  cdn_.stop();
  github_.stop();
  github_raw_.stop();
  gitlab_.stop();
}

// The id is copied first because the project is moved into the map. Adding the same id again
// replaces the stored project.
void ModrinthFake::add_project(Project project) {
  const std::string id = project.id;
  {
    std::lock_guard lock(mutex_);
    projects_[id] = std::move(project);
  }
  // Routed only after the project is stored, so the handler's projects_.at(id) finds it.
  route_project(id);
}

// Add a project's versions from oldest to newest, since versions_of goes by this order and not by
// date_published.
void ModrinthFake::add_version(Version version) {
  // Files are served before the version becomes visible, so a client cannot learn an address that
  // is not yet answered.
  for (const auto& file : version.files) cdn_.serve(file_path(version.id, file.filename), file.bytes, "application/java-archive");
  const std::string id = version.id;
  {
    std::lock_guard lock(mutex_);
    if (version.date_published.empty()) {
      // Seconds run from 10 to 59, which keeps them at two digits: the first version gets 10, the
      // third 12, and the 51st starts again at 10.
      version.date_published = "2024-01-01T00:00:" + std::to_string(10 + versions_.size() % 50) + "Z";
    }
    versions_.push_back(std::move(version));
  }
  route_version(id);
}

// add_version, file_url and fail_file share this path, so a failure set for a file hits the
// address that the API hands out.
std::string ModrinthFake::file_path(const std::string& version_id, const std::string& filename) const {
  return "/data/" + version_id + "/" + filename;
}

std::string ModrinthFake::file_url(const std::string& version_id, const std::string& filename) const {
  return cdn_.base_url() + file_path(version_id, filename);
}

// Adds the two routes under the project's id; the slug gets no route of its own. The handlers keep
// the id rather than a pointer, so they see data added later.
void ModrinthFake::route_project(const std::string& id) {
  api_.compute("/v2/project/" + id, [this, id](const httplib::Request& req, httplib::Response& res) {
    record(req);
    if (failing(req, res)) return;
    std::lock_guard lock(mutex_);
    reply_json(res, project_json(projects_.at(id)));
  });
  api_.compute("/v2/project/" + id + "/version", [this, id](const httplib::Request& req, httplib::Response& res) {
    record(req);
    if (failing(req, res)) return;
    // The parameters are parsed before the lock is taken, as this needs no shared state.
    const auto loaders = json_list_param(req, "loaders");
    const auto games = json_list_param(req, "game_versions");
    std::lock_guard lock(mutex_);
    json out = json::array();
    for (const auto* v : versions_of(id)) {
      if (fits(*v, loaders, games)) out.push_back(version_json(*v));
    }
    reply_json(res, out);
  });
}

void ModrinthFake::route_version(const std::string& id) {
  api_.compute("/v2/version/" + id, [this, id](const httplib::Request& req, httplib::Response& res) {
    record(req);
    if (failing(req, res)) return;
    std::lock_guard lock(mutex_);
    for (const auto& v : versions_) {
      if (v.id == id) return reply_json(res, version_json(v));
    }
    reply_not_found(res);
  });
}

// The path is compared without its query, so /v2/search affects each search whatever its
// parameters. A later call for the same path replaces the earlier behaviour.
void ModrinthFake::fail_api(const std::string& path, Behaviour behaviour) {
  std::lock_guard lock(mutex_);
  api_failures_[path] = behaviour;
}

void ModrinthFake::fail_file(const std::string& version_id, const std::string& filename, Behaviour behaviour) {
  cdn_.set_behaviour(file_path(version_id, filename), behaviour);
}

void ModrinthFake::set_latency(std::chrono::milliseconds latency) {
  api_.set_latency(latency);
  cdn_.set_latency(latency);
}

// Returns true if it has set up the reply, in which case the handler must return at once. False
// means that the normal answer follows, which is also the outcome for failure kinds not handled
// here.
bool ModrinthFake::failing(const httplib::Request& req, httplib::Response& res) {
  // Copied out so that the lock is released before a reply is prepared.
  Behaviour behaviour;
  {
    std::lock_guard lock(mutex_);
    const auto it = api_failures_.find(req.path);
    if (it == api_failures_.end()) return false;
    behaviour = it->second;
  }
  if (behaviour.failure == Failure::status) {
    res.status = behaviour.status;
    res.set_content(R"({"error":"not_found","description":"the requested item was not found"})", "application/json");
    return true;
  }
  if (behaviour.failure == Failure::trickle) {
    // A search on a line that barely moves: the reply's start, then one more hit each `delay`, without end.
    res.set_chunked_content_provider("application/json", [this, delay = behaviour.delay, sent = std::size_t{0}](
                                                             size_t, httplib::DataSink& sink) mutable {
      // sent lives in the mutable lambda and carries the state from one call to the next: 0 sends
      // the opening, and later values number the hits.
      if (sent == 0) {
        ++sent;
        return sink.write("{\"hits\":[", 9);
      }
      // Waits in steps of 10 ms so that shutdown is noticed quickly. A delay of 25 ms takes three
      // steps, about 30 ms.
      for (auto waited = std::chrono::milliseconds(0); waited < delay && !stopped_;
           waited += std::chrono::milliseconds(10)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      if (stopped_) return false;
      const std::string id = "trickle" + std::to_string(sent);
      // The id above is built before sent goes up. The first hit, trickle1, gets no comma and
      // later ones do, so the text stays a valid beginning of a JSON array.
      const std::string hit = (sent++ == 1 ? "" : ",") + search_hit({id, "Trickled " + id}).dump();
      return sink.write(hit.data(), hit.size());
    });
    return true;
  }
  if (behaviour.failure == Failure::stall || behaviour.failure == Failure::status_stall) {
    if (behaviour.failure == Failure::status_stall) res.status = behaviour.status;
    // The reply announces two bytes but sends one, so the client has its headers and a partial
    // body and keeps waiting for the rest. The second call arrives with offset 1 and blocks until
    // shutdown.
    res.set_content_provider(2, "application/json", [this](size_t offset, size_t, httplib::DataSink& sink) {
      if (offset == 0) {
        sink.write("[", 1);
        return true;
      }
      // Nothing more until the fake goes away.
      while (!stopped_) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      return false;
    });
    return true;
  }
  return false;
}

// Runs before failing(), so requests that are made to fail are logged as well. The query is kept
// as sent, still encoded; no question mark gives nullopt, while a bare one gives an empty string.
void ModrinthFake::record(const httplib::Request& req) {
  std::optional<std::string> query;
  if (const auto mark = req.target.find('?'); mark != std::string::npos) query = req.target.substr(mark + 1);
  std::lock_guard lock(mutex_);
  log_.push_back(Recorded{req.method, req.path, query, req.body});
}

// Returns a copy, so a test can go through it while further requests arrive.
std::vector<ModrinthFake::Recorded> ModrinthFake::requests() const {
  std::lock_guard lock(mutex_);
  return log_;
}

// The path must be given without a query, since the two are stored apart.
std::size_t ModrinthFake::count(const std::string& method, const std::string& path) const {
  std::lock_guard lock(mutex_);
  return static_cast<std::size_t>(std::count_if(
      log_.begin(), log_.end(), [&](const Recorded& r) { return r.method == method && r.path == path; }));
}

// Clears only the log; projects, versions and configured failures stay.
void ModrinthFake::clear_requests() {
  std::lock_guard lock(mutex_);
  log_.clear();
}

std::vector<std::pair<std::string, std::string>> ModrinthFake::environment() const {
  return {{"ZARVO_MODRINTH_API_URL", api_.base_url()},
          {"ZARVO_MODRINTH_CDN_URL", cdn_.base_url()},
          {"ZARVO_GITHUB_URL", github_.base_url()},
          {"ZARVO_GITHUB_RAW_URL", github_raw_.base_url()},
          {"ZARVO_GITLAB_URL", gitlab_.base_url()}};
}

// A missing icon is null here but an empty string in search_hit, so a client has to cope with both
// forms.
json ModrinthFake::project_json(const Project& p) const {
  return {{"id", p.id},
          {"slug", p.slug.empty() ? p.id : p.slug},
          {"project_type", p.project_type},
          {"team", "team1"},
          {"title", p.title},
          {"description", p.description.empty() ? p.title + " for tests" : p.description},
          {"body", "A longer text."},
          {"categories", {"utility"}},
          {"client_side", "required"},
          {"server_side", "optional"},
          {"downloads", p.downloads},
          {"followers", 3},
          {"icon_url", p.icon_url ? json(*p.icon_url) : json(nullptr)},
          {"game_versions", {"1.20.1"}},
          {"loaders", {"fabric"}},
          {"versions", json::array()},
          {"gallery", json::array()}};
}

json ModrinthFake::version_json(const Version& v) const {
  json files = json::array();
  for (const auto& f : v.files) {
    json hashes = {{"sha512", std::string(128, '0')}};
    if (f.with_sha1) hashes["sha1"] = sha1_hex(f.bytes);
    // A file with its own url is listed under that address; the others point to the path where
    // add_version served them.
    files.push_back({{"hashes", hashes},
                     {"url", f.url ? *f.url : file_url(v.id, f.filename)},
                     {"filename", f.filename},
                     {"primary", f.primary},
                     {"size", f.bytes.size()},
                     {"file_type", nullptr}});
  }
  json deps = json::array();
  for (const auto& d : v.dependencies) {
    deps.push_back({{"version_id", d.version_id ? json(*d.version_id) : json(nullptr)},
                    {"project_id", d.project_id ? json(*d.project_id) : json(nullptr)},
                    {"file_name", nullptr},
                    {"dependency_type", d.type}});
  }
  return {{"id", v.id},
          {"project_id", v.project_id},
          {"author_id", "author1"},
          {"featured", false},
          {"name", v.version_number},
          {"version_number", v.version_number},
          {"changelog", "Changes."},
          {"date_published", v.date_published},
          {"downloads", 10},
          {"version_type", v.version_type},
          {"status", "listed"},
          {"files", files},
          {"dependencies", deps},
          {"game_versions", v.game_versions},
          {"loaders", v.loaders}};
}

// Newest first, meaning last added first. The pointers lead into versions_, so callers must hold
// mutex_ for as long as they use them.
std::vector<const ModrinthFake::Version*> ModrinthFake::versions_of(const std::string& project_id) const {
  std::vector<const Version*> out;
  for (auto it = versions_.rbegin(); it != versions_.rend(); ++it) {
    if (it->project_id == project_id) out.push_back(&*it);
  }
  return out;
}

// An unset filter allows anything, and both filters must pass. A version for fabric and quilt fits
// a request for quilt or forge, because one common loader is enough.
bool ModrinthFake::fits(const Version& v, const std::optional<std::vector<std::string>>& loaders,
                        const std::optional<std::vector<std::string>>& game_versions) {
  if (loaders && !overlaps(v.loaders, *loaders)) return false;
  if (game_versions && !overlaps(v.game_versions, *game_versions)) return false;
  return true;
}

void ModrinthFake::add_defaults() {
  add_project({"AANobbMI", "Sodium", "https://cdn.example/sodium.png", "mod", "sodium", "", 5000});
  add_project({"P7dR8mSH", "Fabric API", std::nullopt, "mod", "fabric-api", "", 9000});
  add_project({"clockhud", "Clock HUD", std::nullopt, "resourcepack", "clock-hud", "", 40});
  add_project({"shadeone", "Shade One", std::nullopt, "shader", "shade-one", "", 30});
  add_project({"mapdata", "Map Data", std::nullopt, "datapack", "map-data", "", 20});
  add_project({"removemod", "Remove", std::nullopt, "mod", "remove", "", 10});
  const std::string markup = "<img src=x onerror=\"window.__ran=1\">";
  // Puts markup into the text fields, a script address into the icon and path characters into the
  // slug. A page that runs any of it sets window.__ran, which a test can check.
  add_project({"hostile1", markup, "javascript:window.__ran=2", "shader", "../x?y", markup, 1, markup});
  add_project({"packone", "Pack One", "https://cdn.example/pack.png", "modpack", "pack-one", "", 1200});
  add_project({"packtwo", "Pack Two", std::nullopt, "modpack", "pack-two", "", 800});
  // 0.90.0 goes in before 0.91.0, so an update lookup for the older jar finds the newer one.
  add_version({"fapi1000", "P7dR8mSH", "0.90.0", {{"fabric-api-0.90.0.jar", "fabric api 0.90"}}});
  add_version({"fapi1001", "P7dR8mSH", "0.91.0", {{"fabric-api-0.91.0.jar", "fabric api 0.91"}}});
  // Both Sodium versions require the Fabric API project without naming a version, which leaves the
  // choice to the client.
  add_version({"sodi0500", "AANobbMI", "0.5.0", {{"sodium-0.5.0.jar", "sodium 0.5.0"}}, {"1.20.1"}, {"fabric", "quilt"},
               "release", {{std::string("P7dR8mSH"), std::nullopt, "required"}}});
  add_version({"sodi0510", "AANobbMI", "0.5.1", {{"sodium-0.5.1.jar", "sodium 0.5.1"}}, {"1.20.1"}, {"fabric", "quilt"},
               "release", {{std::string("P7dR8mSH"), std::nullopt, "required"}}});
  // Gives each of the three non-mod projects an old and a new version. The ids use four letters of
  // the stem, so clockhud becomes clocv100 and clocv110; stems added here must differ in those
  // letters. Their loader is minecraft, so a filter for fabric leaves them out.
  for (const auto& [project, stem] : std::vector<std::pair<std::string, std::string>>{
           {"clockhud", "clockhud"}, {"shadeone", "shadeone"}, {"mapdata", "mapdata"}}) {
    add_version({stem.substr(0, 4) + "v100", project, "1.0", {{stem + "-1.0.zip", stem + " 1.0"}}, {"1.20.1"},
                 {"minecraft"}});
    add_version({stem.substr(0, 4) + "v110", project, "1.1", {{stem + "-1.1.zip", stem + " 1.1"}}, {"1.20.1"},
                 {"minecraft"}});
  }
  add_version({"remv0090", "removemod", "0.9", {{"remove-0.9.jar", "remove 0.9"}}});
  add_version({"remv0100", "removemod", "1.0", {{"remove-1.0.jar", "remove 1.0"}}});
}

}  // namespace zarvo_fakes
