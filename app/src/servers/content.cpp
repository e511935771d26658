/*
 * Finds, installs, lists and removes the plugins or mods of a hosted server, with Modrinth as the
 * source. A server's software decides the folder word and the loaders, and a kind without a folder
 * word takes no content. An install walks a queue of projects: for each it picks a version,
 * downloads the jar, then updates the record in content.json and writes it out before the next
 * project starts. Listing merges that record with what lies in the folder, so jars put there by
 * hand show up too. Install and remove read, change and rewrite the record under content_lock_,
 * while the reading calls go without it.
 */
#include "servers/content.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <optional>
#include <set>

#include <fmt/format.h>

#include "err.hpp"
#include "servers/net.hpp"
#include "servers/servers.hpp"
#include "zarvo_core/base/error.hpp"
#include "zarvo_core/base/fsio.hpp"
#include "zarvo_core/base/json.hpp"
#include "zarvo_core/base/text.hpp"
#include "zarvo_core/net/config.hpp"

namespace zarvo_app::servers {
namespace fs = std::filesystem;
namespace json = zarvo_core::json;
namespace text = zarvo_core::text;
namespace config = zarvo_core::config;
namespace {

// The size limit for reading content.json: 4194304 bytes.
constexpr std::uint64_t content_cap = 4 * 1024 * 1024;
// Counted per install and including the project asked for, so the 26th distinct project in one
// queue ends the install.
constexpr std::size_t max_projects = 25;
// Larger search offsets are lowered to this. It has the type of the offset parameter because
// std::min takes two arguments of one type.
constexpr std::uint32_t max_offset = 9900;

// Throws CommandError, the one type content_updates skips over. Being noreturn, it lets callers
// use a checked value straight after the check.
[[noreturn]] void fail(std::string message) { throw CommandError(std::move(message)); }

// Maps the keys of content.json to the members of Content. The keys must stay the same as those
// write_content puts out, or a record written here no longer reads back. The entries without the
// required mark are the ones Content can do without: a missing one leaves the member at its
// default.
constexpr json::Field<Content> content_fields[] = {
    {"project_id", json::assign<&Content::project_id, json::as_string>, json::required},
    {"slug", json::assign<&Content::slug, json::as_string>},
    {"title", json::assign<&Content::title, json::as_string>, json::required},
    {"icon_url", json::assign<&Content::icon_url, json::as_string>},
    {"version_id", json::assign<&Content::version_id, json::as_string>, json::required},
    {"version_number", json::assign<&Content::version_number, json::as_string>},
    {"file", json::assign<&Content::file, json::as_string>, json::required},
    {"dependency", json::assign<&Content::dependency, json::as_bool>},
};

// Tells a missing record from a broken one: both come with no entries, but only the broken one
// sets the flag, and set_aside_unreadable acts on that flag.
struct ContentFile {
  std::vector<Content> entries;
  bool unreadable = false;  // there is a file, but not one we can use
};

// The record lies in the server's own folder, outside data, where content_dir places the jars.
fs::path content_file(const Servers& srv, std::string_view id) { return srv.dir(id) / "content.json"; }

// Turns a failure to read, parse or convert into the unreadable flag instead of an exception, so
// one bad item discards the whole list rather than giving part of it.
ContentFile read_content_file(const fs::path& path) {
  std::error_code ec;
  // symlink_status looks at the link itself, so a link whose target is gone still counts as
  // present and goes on to the read below.
  if (!fs::exists(fs::symlink_status(path, ec))) return {};
  try {
    const auto node = json::parse(zarvo_core::fsio::read_limited(path, content_cap));
    return {json::read_list(node, [](const json::Node& item) {
              return json::read_fields(item, "struct Content", content_fields);
            }),
            false};
  } catch (...) {
    return {{}, true};
  }
}

// An unreadable record is kept beside under another name before a rewrite replaces it, so what it tracked can
// still be recovered by hand.
void set_aside_unreadable(const fs::path& path) {
  // Must run before write_content: read_content gives an empty list for a broken file, and the
  // rewrite would then replace the old text with almost nothing. A missing or readable record is
  // left where it is.
  if (!read_content_file(path).unreadable) return;
  std::error_code ec;
  // The error code is taken but not looked at, so a failed rename does not stop the install or
  // removal. An earlier content.json.damaged is replaced.
  fs::rename(path, fs::path(path).replace_filename("content.json.damaged"), ec);
}

// Accepts 1 to 64 ASCII letters, digits, "-" and "_". The ranges are spelled out so that the
// locale has no say. It is applied to the id a caller passes in and to the ids found in a
// version's dependencies.
bool valid_project_id(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

// Gives an empty string for a value that is no object, so answers of an unexpected shape can be
// read field by field without a check at each call.
std::string text_of(const nlohmann::json& doc, std::string_view key) {
  if (!doc.is_object()) return {};
  return s(doc, key);
}

// The result is a view into the argument and must not outlive it. For "  maps \n" the first kept
// index is 2 and the last is 5, so the length is 5 - 2 + 1 = 4.
std::string_view trim(std::string_view t) {
  constexpr std::string_view blanks = " \t\r\n\f\v";
  const auto first = t.find_first_not_of(blanks);
  if (first == std::string_view::npos) return {};
  // This search cannot come up empty, because a character outside the blanks was found above.
  return t.substr(first, t.find_last_not_of(blanks) - first + 1);
}

// dump without an indent puts out no line breaks or padding, which keeps the facets short in the
// search address.
std::string compact(const nlohmann::json& value) { return value.dump(); }

// Copies just the fields the search result needs. A hit that is no object still yields an entry,
// with empty texts, a null icon and 0 downloads.
nlohmann::json hit_of(const nlohmann::json& hit) {
  nlohmann::json out;
  out["project_id"] = text_of(hit, "project_id");
  out["slug"] = text_of(hit, "slug");
  out["title"] = text_of(hit, "title");
  out["description"] = text_of(hit, "description");
  out["author"] = text_of(hit, "author");
  const auto icon = hit.is_object() ? hit.find("icon_url") : hit.end();
  // A missing icon becomes null here, whereas content_entry stores it as an empty string.
  out["icon_url"] = hit.is_object() && icon != hit.end() && icon->is_string() ? *icon : nlohmann::json(nullptr);
  const auto downloads = hit.is_object() ? hit.find("downloads") : hit.end();
  std::uint64_t count = 0;
  if (hit.is_object() && downloads != hit.end()) {
    // The signed case is read only after its sign is checked, because a negative number read as
    // unsigned would turn into a huge count. Negative numbers, fractions and other types leave the
    // count at 0.
    if (downloads->is_number_unsigned()) count = downloads->get<std::uint64_t>();
    else if (downloads->is_number_integer() && downloads->get<std::int64_t>() >= 0) count = downloads->get<std::uint64_t>();
  }
  out["downloads"] = count;
  return out;
}

// ---- the steps of an install ----

bool tracked(const std::vector<Content>& entries, std::string_view project_id) {
  return std::any_of(entries.begin(), entries.end(), [&](const Content& e) { return e.project_id == project_id; });
}

// The projects one install takes, breadth first from the one asked for: each once, a required one only while it
// is not tracked yet, and no more than max_projects.
class InstallQueue {
 public:
  // The project asked for enters with false, so next hands it out even when it is tracked already;
  // that is how a repeated install replaces a project's jar.
  explicit InstallQueue(std::string_view project_id) : queue_{{std::string(project_id), false}} {}

  // The next project with whether another one requires it; none once the queue is empty.
  std::optional<std::pair<std::string, bool>> next(const std::vector<Content>& entries) {
    // The entries are passed anew on each call because the install loop adds to them between
    // calls. If A requires B and C, and B is tracked, the calls give A with false, then C with
    // true, then none.
    while (!queue_.empty()) {
      auto [p, dep] = queue_.front();
      queue_.pop_front();
      // The insert both tests and marks the project, so two projects that require each other do
      // not loop. The first appearance decides the flag.
      if (!taken_.insert(p).second) continue;
      if (dep && tracked(entries, p)) continue;
      // The set also holds required projects skipped as tracked, so those count toward the limit
      // too.
      if (taken_.size() > max_projects) fail("This project needs too many other projects");
      return std::pair{std::move(p), dep};
    }
    return std::nullopt;
  }

  // Queues the projects a version names as required.
  void add_required(const nlohmann::json& version) {
    // A version without a dependency list is no error; it simply adds nothing.
    if (!version.is_object() || !version.contains("dependencies") || !version["dependencies"].is_array()) return;
    for (const auto& d : version["dependencies"]) {
      // Optional, incompatible and embedded dependencies are passed over. So is a required one
      // without a project_id string, since there is no project to look up.
      if (!d.is_object() || text_of(d, "dependency_type") != "required") continue;
      const auto required = d.find("project_id");
      if (required == d.end() || !required->is_string()) continue;
      const auto rid = required->get<std::string>();
      if (valid_project_id(rid)) queue_.emplace_back(rid, true);
    }
  }

 private:
  // Projects still to look at, in the order they were named, each with whether another project
  // requires it.
  std::deque<std::pair<std::string, bool>> queue_;
  // Every id taken from the queue so far, including those that next then skipped.
  std::set<std::string> taken_;
};

// The newest version of the project for the server, with whether it is for the server's game version.
std::pair<nlohmann::json, bool> version_to_install(const Servers& srv, const std::string& p, bool dep,
                                                   const Meta& meta, bool any_version) {
  // The bool in the result is false when latest_version fell back to a version for another game
  // version, which it does only with any_version set.
  auto found = srv.latest_version(p, meta, any_version);
  if (!found) {
    // Names the project when it came in as a dependency, since the user did not pick that one and
    // would not know which is meant.
    const std::string subject = dep ? fmt::format("A required project ({})", p) : std::string("This project");
    fail(fmt::format("{} has no version for {} {}", subject, srvlabel(meta.software), meta.mc_version));
  }
  return std::move(*found);
}

// The file of a version to download into the content folder.
struct JarFile {
  std::string name;
  std::string url;
  std::optional<std::string> sha1;
};

// The version's primary file, else its first; none when it lists none.
const nlohmann::json* primary_file(const nlohmann::json& version) {
  // The result points into the version given, so that document must outlive its use.
  if (!version.is_object() || !version.contains("files") || !version["files"].is_array()) return nullptr;
  const auto& files = version["files"];
  for (const auto& f : files) {
    // The type is checked before get, because get<bool> throws on a value that is not a boolean.
    if (f.is_object() && f.contains("primary") && f["primary"].is_boolean() && f["primary"].get<bool>()) return &f;
  }
  return files.empty() ? nullptr : &files.front();
}

// The version's file, refused unless it is a plugin or mod file served from `cdn_prefix`.
JarFile jar_of(const nlohmann::json& version, std::string_view cdn_prefix) {
  const nlohmann::json* file = primary_file(version);
  if (!file) fail("The version has no file");
  JarFile jar{text_of(*file, "filename"), text_of(*file, "url"), std::nullopt};
  // Checked before the name is joined to the content folder: the name comes from the service's
  // answer and must stay a single file name.
  if (!valid_jar_name(jar.name)) fail(fmt::format("\"{}\" is not a plugin or mod file (.jar)", jar.name));
  // The prefix ends with a slash, so the whole host has to match and not just the beginning of a
  // longer host name.
  if (!jar.url.starts_with(cdn_prefix)) fail("The download address is not from Modrinth");
  if (file->is_object() && file->contains("hashes") && (*file)["hashes"].is_object()) {
    // Without a published sha1 the field stays empty and the download is given no checksum.
    if (auto h = s((*file)["hashes"], "sha1"); !h.empty()) jar.sha1 = std::move(h);
  }
  return jar;
}

// The project's own record, for its slug, title and icon; null when it cannot be had.
nlohmann::json project_or_null(const Servers& srv, const std::string& p) {
  // Slug, title and icon are for display, so a failed request must not undo an install whose jar
  // is already down. content_entry copes with the null.
  try {
    return srv.get_json(config::url(config::Service::modrinth_api, "/v2/project/" + text::url_segment(p)));
  } catch (...) {
    return nullptr;
  }
}

// Takes the ids and version from the version document and the display texts from the project,
// which may be null.
Content content_entry(const std::string& p, const nlohmann::json& project, const nlohmann::json& version,
                      const std::string& file, bool dependency) {
  Content entry;
  entry.project_id = p;
  entry.slug = text_of(project, "slug");
  entry.title = text_of(project, "title");
  // The record needs a title, so the jar's name stands in when the project gave none.
  if (entry.title.empty()) entry.title = file;
  entry.icon_url = text_of(project, "icon_url");
  entry.version_id = text_of(version, "id");
  entry.version_number = text_of(version, "version_number");
  entry.file = file;
  entry.dependency = dependency;
  return entry;
}

// Tracks `entry` in place of its project's earlier entry, whose file goes when it had another name.
void track(std::vector<Content>& entries, const Content& entry, const fs::path& folder) {
  // Runs after the new jar is down, so the old file goes only once its successor exists. The
  // replaced entry moves to the end of the list and takes the new dependency flag.
  const auto old = std::find_if(entries.begin(), entries.end(),
                                [&](const Content& e) { return e.project_id == entry.project_id; });
  if (old != entries.end()) {
    // With an unchanged name the download has already replaced the file, and an unlink would
    // delete the new jar. The recorded name is checked again because content.json can be edited by
    // hand.
    if (old->file != entry.file && valid_jar_name(old->file)) ::unlink((folder / old->file).c_str());
    entries.erase(old);
  }
  entries.push_back(entry);
}

}  // namespace

// Unknown software gets the same empty answer as a kind without content. Callers test for it
// before content_dir, which would otherwise name the data folder itself.
std::string_view content_kind(std::string_view software) {
  for (const auto& kind : server_kinds()) {
    if (kind.id == software) return kind.kind;
  }
  return {};
}

// The lists are static so that the returned reference stays valid. latest_version spells out the
// same loaders in its own query, so a change here has to be made there as well.
const std::vector<std::string>& content_loaders(std::string_view software) {
  static const std::vector<std::string> paper = {"paper", "spigot", "bukkit"};
  static const std::vector<std::string> purpur = {"purpur", "paper", "spigot", "bukkit"};
  static const std::vector<std::string> folia = {"folia"};
  static const std::vector<std::string> fabric = {"fabric"};
  static const std::vector<std::string> none;
  if (software == "paper") return paper;
  if (software == "purpur") return purpur;
  if (software == "folia") return folia;
  if (software == "fabric") return fabric;
  return none;
}

bool valid_jar_name(std::string_view name) {
  // The length is counted in bytes, so a name in a non-Latin script reaches the limit with fewer
  // characters.
  if (name.empty() || name.size() > 150) return false;
  if (!text::to_lower_ascii(name).ends_with(".jar")) return false;
  // Refuses a name with a folder part: "a/b.jar" has the filename "b.jar", which differs from the
  // whole.
  if (fs::path(std::string(name)).filename().string() != name) return false;
  if (!text::is_valid_utf8(name)) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const auto c = static_cast<unsigned char>(name[i]);
    // Control bytes and the characters Windows does not allow in file names are refused on every
    // platform. The cast to unsigned matters, since bytes from 0x80 up could otherwise be negative
    // and pass for control bytes.
    if (c < 0x20 || c == 0x7f || std::string_view("\"*/:<>?\\|").find(static_cast<char>(c)) != std::string_view::npos) {
      return false;
    }
    // U+0080 to U+009F are the two bytes C2 80 to C2 9F.
    if (c == 0xc2 && i + 1 < name.size()) {
      const auto next = static_cast<unsigned char>(name[i + 1]);
      if (next >= 0x80 && next <= 0x9f) return false;
    }
  }
  return true;
}

// Used for the results of install and list, which add their own keys: "exact" for the one,
// "manual" for the other.
nlohmann::json content_json(const Content& entry) {
  nlohmann::json out;
  out["project_id"] = entry.project_id;
  out["slug"] = entry.slug;
  out["title"] = entry.title;
  out["icon_url"] = entry.icon_url;
  out["version_id"] = entry.version_id;
  out["version_number"] = entry.version_number;
  out["file"] = entry.file;
  out["dependency"] = entry.dependency;
  return out;
}

// For the kind "mods" this is data/mods inside the server's folder. The kind must not be empty.
fs::path Servers::content_dir(std::string_view id, std::string_view kind) const {
  return dir(id) / "data" / std::string(kind);
}

// A missing record and an unreadable one both give an empty list. Whoever writes the list back
// must call set_aside_unreadable first.
std::vector<Content> Servers::read_content(std::string_view id) const {
  return read_content_file(content_file(*this, id)).entries;
}

// Replaces the whole record, so the caller passes the complete list. It takes no lock: install and
// remove hold content_lock_ from their read to this write, or one could drop the other's entry.
void Servers::write_content(std::string_view id, const std::vector<Content>& entries) const {
  // ordered_json keeps the keys as inserted, where the plain json type would sort them by name.
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& e : entries) {
    nlohmann::ordered_json item;
    item["project_id"] = e.project_id;
    item["slug"] = e.slug;
    item["title"] = e.title;
    item["icon_url"] = e.icon_url;
    item["version_id"] = e.version_id;
    item["version_number"] = e.version_number;
    item["file"] = e.file;
    item["dependency"] = e.dependency;
    out.push_back(std::move(item));
  }
  try {
    zarvo_core::fsio::write_atomic(content_file(*this, id), json::pretty(out));
  } catch (...) {
    fail(zarvo_core::error_text(std::current_exception()));
  }
}

nlohmann::json Servers::content_search(std::string_view id, std::string_view query, std::uint32_t offset,
                                       bool any_version) const {
  const Meta meta = load(id);
  const auto kind = content_kind(meta.software);
  if (kind.empty()) fail("Vanilla servers cannot use plugins or mods. Create a Paper or Fabric server instead.");
  // Modrinth joins the inner lists with "or" and the outer ones with "and". A Paper server on
  // 1.21.4 thus asks for a plugin or mod, for one of its three loaders, and for 1.21.4.
  auto facets = nlohmann::json::array();
  if (kind == "plugins") {
    facets.push_back(nlohmann::json::array({"project_type:plugin", "project_type:mod"}));
  } else {
    facets.push_back(nlohmann::json::array({"project_type:mod"}));
  }
  auto loaders = nlohmann::json::array();
  for (const auto& loader : content_loaders(meta.software)) loaders.push_back("categories:" + loader);
  facets.push_back(std::move(loaders));
  // Leaving this group out is what lets projects for other game versions into the hits.
  if (!any_version) facets.push_back(nlohmann::json::array({"versions:" + meta.mc_version}));
  if (kind == "mods") {
    // Drops mods marked as unsupported on the server side, while those of unknown support stay in.
    facets.push_back(nlohmann::json::array({"server_side:required", "server_side:optional", "server_side:unknown"}));
  }

  // A query of nothing but blanks counts as empty and is sorted by downloads, as relevance has no
  // words to go by.
  const std::string trimmed(trim(query));
  const char* index = trimmed.empty() ? "downloads" : "relevance";
  const auto answer = get_json(config::url(
      config::Service::modrinth_api,
      fmt::format("/v2/search?query={}&facets={}&limit=20&offset={}&index={}", text::url_segment(trimmed),
                  text::url_segment(compact(facets)), std::min(offset, max_offset), index)));
  // An answer of another shape gives no hits and a total of 0 rather than an error.
  nlohmann::json out;
  out["hits"] = nlohmann::json::array();
  if (answer.is_object() && answer.contains("hits") && answer["hits"].is_array()) {
    for (const auto& hit : answer["hits"]) out["hits"].push_back(hit_of(hit));
  }
  std::uint64_t total = 0;
  if (answer.is_object() && answer.contains("total_hits")) {
    const auto& t = answer["total_hits"];
    if (t.is_number_unsigned() || (t.is_number_integer() && t.get<std::int64_t>() >= 0)) total = t.get<std::uint64_t>();
  }
  out["total_hits"] = total;
  return out;
}

nlohmann::json Servers::content_install(std::string_view id, std::string_view project_id, bool any_version) {
  const Meta meta = load(id);
  const auto kind = content_kind(meta.software);
  if (kind.empty()) fail("Vanilla servers cannot use plugins or mods");
  if (!valid_project_id(project_id)) fail("Unknown project");

  // Held through the downloads as well, so a second install or a removal waits until this one
  // ends.
  std::lock_guard lock(content_lock_);
  const fs::path folder = content_dir(id, kind);
  try {
    zarvo_core::fsio::Folder::open_or_create(folder);
  } catch (...) {
    fail(zarvo_core::error_text(std::current_exception()));
  }
  const fs::path record = content_file(*this, id);
  // Read under the lock and kept for the whole loop; track changes this list and each round writes
  // it out.
  std::vector<Content> entries = read_content(id);
  // The CDN check is against the configured file host, so the address must be that host's https form in use.
  const std::string cdn_prefix = config::base_url(config::Service::modrinth_cdn) + "/";

  InstallQueue queue(project_id);
  nlohmann::json result = nlohmann::json::array();
  // Each round leaves a complete record, so when a later project fails, the ones before it stay
  // installed and tracked.
  while (const auto next = queue.next(entries)) {
    const auto& [p, dep] = *next;
    const auto [version, exact] = version_to_install(*this, p, dep, meta, any_version);
    // Queued before the download, but taken up in later rounds, so the project asked for is
    // installed ahead of what it requires.
    queue.add_required(version);
    const JarFile jar = jar_of(version, cdn_prefix);
    // Comes before track and the record, so a failed download leaves the earlier jar's entry as it
    // was.
    download("", jar.url, jar.sha1, std::nullopt, folder / jar.name, jar.name);
    const Content entry = content_entry(p, project_or_null(*this, p), version, jar.name, dep);
    track(entries, entry, folder);
    set_aside_unreadable(record);
    write_content(id, entries);
    auto item = content_json(entry);
    item["exact"] = exact;
    result.push_back(std::move(item));
  }
  return result;
}

nlohmann::json Servers::content_list(std::string_view id) const {
  const Meta meta = load(id);
  const auto kind = content_kind(meta.software);
  nlohmann::json out = nlohmann::json::array();
  if (kind.empty()) return out;
  const fs::path folder = content_dir(id, kind);
  // Names already listed from the record, so the pass over the folder does not list them a second
  // time.
  std::set<std::string> named;
  std::vector<nlohmann::json> list;
  for (const auto& entry : read_content(id)) {
    std::error_code ec;
    // An entry whose jar was deleted by hand is left out of the list but stays in the record.
    if (!valid_jar_name(entry.file) || !fs::is_regular_file(fs::symlink_status(folder / entry.file, ec))) continue;
    named.insert(entry.file);
    auto item = content_json(entry);
    item["manual"] = false;
    list.push_back(std::move(item));
  }
  std::error_code ec;
  // A folder that does not exist yet sets the error code and the loop does not run, so the list is
  // merely empty.
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = text::lossy_utf8(it->path().filename().string());
    if (!valid_jar_name(name) || named.contains(name)) continue;
    // The ending is cut repeatedly and in lower case only: "a.jar.jar" becomes "a", while "a.JAR"
    // keeps its name.
    std::string title = name;
    while (title.ends_with(".jar")) title.resize(title.size() - 4);
    nlohmann::json item;
    item["project_id"] = "";
    item["title"] = title;
    item["file"] = name;
    item["version_number"] = "";
    item["icon_url"] = "";
    item["dependency"] = false;
    item["manual"] = true;
    list.push_back(std::move(item));
  }
  // Sorts small pairs of lowered title and index, so each title is lowered once and the objects
  // move once. Equal titles keep their order, recorded entries before manual ones.
  std::vector<std::pair<std::string, std::size_t>> keys;
  for (std::size_t i = 0; i < list.size(); ++i) keys.emplace_back(text::unicode_lower(s(list[i], "title")), i);
  std::stable_sort(keys.begin(), keys.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& [key, i] : keys) out.push_back(std::move(list[i]));
  return out;
}

void Servers::content_remove(std::string_view id, std::string_view file) {
  const Meta meta = load(id);
  const auto kind = content_kind(meta.software);
  if (kind.empty()) fail("Vanilla servers cannot use plugins or mods");
  if (!valid_jar_name(file)) fail("Unknown file");
  // The jar of a running server is in use, so removal waits for the stopped state.
  if (state_of(id) != "stopped") fail("Stop the server first: its files are in use");
  std::lock_guard lock(content_lock_);
  // The file goes before its entry. If the unlink fails, the record is untouched; if the record
  // cannot be written afterwards, content_list hides the entry because its file is gone.
  if (::unlink((content_dir(id, kind) / std::string(file)).c_str()) != 0) {
    fail(zarvo_core::error_text(std::make_exception_ptr(zarvo_core::io_error(errno))));
  }
  const fs::path record = content_file(*this, id);
  std::vector<Content> entries = read_content(id);
  // Matches by file name and not by project, so a jar added by hand matches nothing and is still
  // removed.
  std::erase_if(entries, [&](const Content& e) { return e.file == file; });
  set_aside_unreadable(record);
  write_content(id, entries);
}

nlohmann::json Servers::content_updates(std::string_view id) const {
  const Meta meta = load(id);
  nlohmann::json out = nlohmann::json::array();
  for (const auto& entry : read_content(id)) {
    std::optional<std::pair<nlohmann::json, bool>> found;
    try {
      // Passes true, so a version for another game version is offered when none fits the server's
      // own.
      found = latest_version(entry.project_id, meta, true);
    } catch (const CommandError&) {
      // One project that cannot be looked up must not hide the updates of the others. For software
      // without loaders each lookup ends here and the list stays empty.
      continue;
    }
    if (!found) continue;
    // Compares ids for being different, not for being newer: whatever latest_version picks now
    // counts as the update.
    if (text_of(found->first, "id") == entry.version_id) continue;
    nlohmann::json item;
    item["project_id"] = entry.project_id;
    item["title"] = entry.title;
    item["version_number"] = text_of(found->first, "version_number");
    out.push_back(std::move(item));
  }
  return out;
}

}  // namespace zarvo_app::servers
