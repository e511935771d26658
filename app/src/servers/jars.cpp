// Server jars: the version lists of the five kinds, where a version's jar comes from, installing it, and the
// creation and version change built on that.

#include <algorithm>
#include <charconv>
#include <set>

#include <fmt/format.h>

#include "err.hpp"
#include "servers/catalogue.hpp"
#include "servers/creation.hpp"
#include "servers/net.hpp"
#include "servers/servers.hpp"
#include "zarvo_core/base/clock.hpp"
#include "zarvo_core/base/error.hpp"
#include "zarvo_core/base/fsio.hpp"
#include "zarvo_core/base/hashing.hpp"
#include "zarvo_core/base/staged_change.hpp"
#include "zarvo_core/base/text.hpp"
#include "zarvo_core/net/config.hpp"

namespace zarvo_app::servers {
namespace fs = std::filesystem;
namespace config = zarvo_core::config;
using config::Service;
using zarvo_core::text::url_segment;
namespace {

// Throws CommandError. Inside create and change_version it is caught as a std::exception and
// raised again once the cleanup is done.
[[noreturn]] void fail(std::string text) { throw CommandError(std::move(text)); }

// A disk failure, naming what it was doing and the file it hit.
[[noreturn]] void fail_io(const std::error_code& ec, std::string_view doing, const fs::path& path) {
  // Builds the message from the error number, then the action and the path, so the user sees which
  // file was meant.
  fail(zarvo_core::io_error(ec.value()).with_context(fmt::format("{} {}", doing, path.string())).what());
}

// Lets create refuse an unknown kind before it makes an id or a folder.
bool is_kind(std::string_view kind) {
  const auto& all = server_kinds();
  return std::any_of(all.begin(), all.end(), [&](const ServerKind& k) { return k.id == kind; });
}

// Compares by number and not by text, so "1.21.10" comes before "1.21.9", and "1.21.4" before
// "1.21". Versions that compare equal keep the order of the source.
void sort_newest_first(std::vector<std::string>& versions) {
  std::stable_sort(versions.begin(), versions.end(),
                   [](const std::string& a, const std::string& b) { return cmp_versions(a, b) > 0; });
}

// A build id as a non-negative integer, or none.
std::optional<std::uint64_t> build_id(const nlohmann::json& build) {
  if (!build.is_object()) return std::nullopt;
  const auto it = build.find("id");
  if (it == build.end() || !it->is_number_integer()) return std::nullopt;
  // Unsigned values are read first, because an id above the signed range would not survive the
  // signed read below.
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  const auto value = it->get<std::int64_t>();
  if (value < 0) return std::nullopt;
  return static_cast<std::uint64_t>(value);
}

// Gives null for a missing key and for a value that is no object, which lets lookups be chained.
// The pointer reaches into the document, so callers keep that in a named variable while they use
// it.
const nlohmann::json* member(const nlohmann::json& value, std::string_view key) {
  if (!value.is_object()) return nullptr;
  const auto it = value.find(key);
  return it == value.end() ? nullptr : &*it;
}

// A downloaded file whose MD5 is not the published one is removed; it never becomes the server's jar.
void check_md5(const fs::path& file, std::string_view expected) {
  // The failure is noted first and thrown last, so the file is removed both when the sums differ
  // and when it could not be read.
  std::optional<std::string> failure;
  try {
    const auto actual = zarvo_core::hashing::file_hex_digest(zarvo_core::hashing::Algorithm::md5, file);
    // Hex digits may be published in upper or lower case, so the case does not count.
    if (!zarvo_core::text::equal_ignore_ascii_case(actual, expected)) failure = std::string(damaged_download);
  } catch (...) {
    failure = zarvo_core::error_text(std::current_exception());
  }
  if (!failure) return;
  zarvo_core::fsio::remove_quietly(file);
  fail(std::move(*failure));
}

// The first stable entry's "version", else the first entry's; none for an empty or non-array list.
std::optional<std::string> pick_fabric(const nlohmann::json& list) {
  // Goes by the order of the list: with an unstable entry first and a stable one second, the
  // second wins; with no stable entry at all, the first does.
  if (!list.is_array() || list.empty()) return std::nullopt;
  for (const auto& entry : list) {
    const auto* stable = member(entry, "stable");
    if (stable && stable->is_boolean() && stable->get<bool>()) return s(entry, "version");
  }
  return s(list.front(), "version");
}

}  // namespace

// Asks the service of the kind and keeps what counts as a release there. An answer of another
// shape gives an empty list, while an unknown kind is an error.
std::vector<std::string> Servers::versions(std::string_view kind) const {
  std::vector<std::string> out;
  if (kind == "paper" || kind == "folia") {
    const auto doc = get_json(config::url(Service::paper_api, fmt::format("/v3/projects/{}", kind)));
    if (const auto* groups = member(doc, "versions"); groups && groups->is_object()) {
      // The versions come in groups, and the json object hands the groups out sorted by name as
      // text, with "1.10" before "1.9". The sort after the loop is therefore needed.
      for (const auto& [group, list] : groups->items()) {
        if (!list.is_array()) continue;
        for (const auto& v : list) {
          // Drops pre-releases: in "1.21-rc1" the part "21-rc1" is not all digits.
          if (v.is_string() && is_release(v.get<std::string>())) out.push_back(v.get<std::string>());
        }
      }
    }
    sort_newest_first(out);
  } else if (kind == "purpur") {
    const auto doc = get_json(config::url(Service::purpur_api, "/v2/purpur"));
    if (const auto* list = member(doc, "versions"); list && list->is_array()) {
      for (const auto& v : *list) {
        if (v.is_string() && is_release(v.get<std::string>())) out.push_back(v.get<std::string>());
      }
    }
    sort_newest_first(out);
  } else if (kind == "fabric") {
    const auto doc = get_json(config::url(Service::fabric_meta, "/v2/versions/game"));
    if (doc.is_array()) {
      for (const auto& entry : doc) {
        const auto* stable = member(entry, "stable");
        // An entry without a boolean "stable" counts as not stable. The list is not sorted
        // afterwards and keeps the order of the service.
        if (!stable || !stable->is_boolean() || !stable->get<bool>()) continue;
        const auto* version = member(entry, "version");
        if (version && version->is_string() && is_release(version->get<std::string>())) {
          out.push_back(version->get<std::string>());
        }
      }
    }
  } else if (kind == "vanilla") {
    const auto doc = get_json(config::url(Service::version_meta, "/mc/game/version_manifest_v2.json"));
    if (const auto* list = member(doc, "versions"); list && list->is_array()) {
      for (const auto& entry : *list) {
        const auto* id = member(entry, "id");
        // The manifest states the type itself, so the id is not put through is_release here. The
        // order of the manifest is kept.
        if (s(entry, "type") == "release" && id && id->is_string()) out.push_back(id->get<std::string>());
      }
    }
  } else {
    fail("Unknown server software");
  }
  return out;
}

// Looks up the address without downloading the jar. Which checksum gets filled in depends on the
// kind: sha256 for Paper and Folia, md5 for Purpur, sha1 for vanilla, none for Fabric.
Download Servers::resolve(std::string_view kind, std::string_view version) const {
  Download out;
  if (kind == "paper" || kind == "folia") {
    const auto builds = get_json(config::url(
        Service::paper_api, fmt::format("/v3/projects/{}/versions/{}/builds", kind, url_segment(version))));
    if (!builds.is_array()) fail(fmt::format("{} has no builds for {}", kind, version));
    // Points into builds, which has to stay alive until the end of this branch.
    const nlohmann::json* chosen = nullptr;
    std::uint64_t best = 0;
    for (const auto& build : builds) {
      if (s(build, "channel") != "STABLE") continue;
      const std::uint64_t id = build_id(build).value_or(0);
      // Picks the highest id whatever the order of the list. With stable builds 10 and 11 and a
      // beta 12, build 11 is chosen. A build without a usable id counts as 0, and of equal ids the
      // later one wins.
      if (!chosen || id >= best) {
        chosen = &build;
        best = id;
      }
    }
    if (!chosen) {
      fail(fmt::format("There is no stable {} build for Minecraft {} yet. Pick another version.", kind, version));
    }
    const auto* downloads = member(*chosen, "downloads");
    const auto* server = downloads ? member(*downloads, "server:default") : nullptr;
    const auto* url = server ? member(*server, "url") : nullptr;
    if (!url || !url->is_string()) fail(fmt::format("{} has no download for {}", kind, version));
    out.url = url->get<std::string>();
    // A missing checksum is not an error; the download then goes without one.
    if (const auto* sums = member(*server, "checksums")) {
      if (auto sum = s(*sums, "sha256"); !sum.empty()) out.sha256 = std::move(sum);
    }
    // Left empty when the chosen build has no usable id, so that the 0 used for comparing does not
    // get into the record.
    if (const auto id = build_id(*chosen)) out.build = std::to_string(*id);
  } else if (kind == "purpur") {
    const auto doc = get_json(config::url(Service::purpur_api, fmt::format("/v2/purpur/{}", url_segment(version))));
    const auto* builds = member(doc, "builds");
    // Purpur takes two requests: this one names the latest build, the next one gives the md5 of
    // that build.
    std::string latest = builds ? s(*builds, "latest") : std::string();
    if (latest.empty()) fail(fmt::format("Purpur has no build for Minecraft {}", version));
    const auto build_doc = get_json(
        config::url(Service::purpur_api, fmt::format("/v2/purpur/{}/{}", url_segment(version), url_segment(latest))));
    if (auto sum = s(build_doc, "md5"); !sum.empty()) out.md5 = std::move(sum);
    out.url = config::url(Service::purpur_api,
                          fmt::format("/v2/purpur/{}/{}/download", url_segment(version), url_segment(latest)));
    // Moved last, because the addresses above still need the build's name.
    out.build = std::move(latest);
  } else if (kind == "fabric") {
    // The jar's address is made of the game version, a loader and an installer, so both lists are
    // needed before it can be built.
    const auto loaders = get_json(config::url(Service::fabric_meta, "/v2/versions/loader"));
    const auto installers = get_json(config::url(Service::fabric_meta, "/v2/versions/installer"));
    const auto loader = pick_fabric(loaders);
    if (!loader) fail("Could not find a Fabric loader version");
    const auto installer = pick_fabric(installers);
    if (!installer) fail("Could not find a Fabric installer version");
    out.url = config::url(Service::fabric_meta,
                          fmt::format("/v2/versions/loader/{}/{}/{}/server/jar", url_segment(version),
                                      url_segment(*loader), url_segment(*installer)));
    // Only the loader's version is recorded; the installer's appears in the address alone.
    out.build = *loader;
  } else if (kind == "vanilla") {
    const auto manifest = get_json(config::url(Service::version_meta, "/mc/game/version_manifest_v2.json"));
    const nlohmann::json* entry = nullptr;
    if (const auto* list = member(manifest, "versions"); list && list->is_array()) {
      for (const auto& candidate : *list) {
        const auto* id = member(candidate, "id");
        // The id has to match exactly. The pointer set here reaches into the manifest, which
        // outlives its use below.
        if (id && id->is_string() && id->get<std::string>() == version) {
          entry = &candidate;
          break;
        }
      }
    }
    if (!entry) fail(fmt::format("Minecraft {} does not exist", version));
    // The manifest holds no jar address, only the address of a second document for the version,
    // which lists the downloads.
    const auto doc = get_json(s(*entry, "url"));
    const auto* downloads = member(doc, "downloads");
    const auto* server = downloads ? member(*downloads, "server") : nullptr;
    const auto* url = server ? member(*server, "url") : nullptr;
    if (!url || !url->is_string()) fail(fmt::format("Mojang has no server download for {}", version));
    out.url = url->get<std::string>();
    if (auto sum = s(*server, "sha1"); !sum.empty()) out.sha1 = std::move(sum);
  } else {
    fail("Unknown server software");
  }
  return out;
}

// Downloads the jar that fits meta's software and version to the target, then fills in the build
// and the Java version. Both callers pass a file of a staged change, so a failure here leaves the
// server's current files alone.
void Servers::fetch_jar(Meta& meta, const fs::path& target) {
  const Download jar = resolve(meta.software, meta.mc_version);
  std::string label = "Server";
  for (const auto& kind : server_kinds()) {
    if (kind.id == meta.software) label = std::string(kind.label);
  }
  download(meta.id, jar.url, jar.sha1, jar.sha256, target, fmt::format("{} {}", label, meta.mc_version));
  // download is handed sha1 and sha256 but no md5, so that sum is checked here, once the file is
  // complete.
  if (jar.md5) check_md5(target, *jar.md5);
  // Set after the download and the check, so meta does not name a build that failed to arrive.
  meta.build = jar.build;
  meta.java_major = required_java(meta.mc_version);
}

// Looks at the ports of the other servers as well as at open listeners, because a stopped server
// has its port set but does not listen on it. create calls this under lock_ports and keeps the
// lock until the port is written.
std::uint16_t Servers::free_port(std::string_view id) const {
  std::set<std::int64_t> used;
  for (const auto& view : list()) {
    // The server's own entry is skipped, so its present port does not count against it.
    if (s(view, "id") == id) continue;
    if (const auto* port = member(view, "port"); port && port->is_number_integer() && port->get<std::int64_t>() >= 0) {
      used.insert(port->get<std::int64_t>());
    }
  }
  // Takes the lowest port that passes both tests: with 25565 and 25566 in use by other servers and
  // 25567 open, the result is 25567. The range covers 100 ports.
  for (int port = first_port; port <= last_port; ++port) {
    if (used.contains(port)) continue;
    if (port_free(port)) return static_cast<std::uint16_t>(port);
  }
  return first_port;
}

nlohmann::json Servers::create(std::string_view name, std::string_view kind, std::string_view mc_version,
                               std::uint32_t memory_mb) {
  // The name, kind, version and memory are checked before anything is put on disk, so a refused
  // request leaves nothing to undo.
  const std::string clean = clean_name(name);
  if (!is_kind(kind)) fail("Unknown server software");
  if (!is_release(mc_version)) fail("Choose a Minecraft version");
  if (memory_mb < 512 || memory_mb > 65536) fail("The memory must be between 512 MB and 64 GB");
  Meta meta;
  meta.id = new_id();
  meta.name = clean;
  meta.software = std::string(kind);
  meta.mc_version = std::string(mc_version);
  meta.memory_mb = memory_mb;
  meta.created = zarvo_core::clock::unix_seconds();
  const fs::path servers = base_ / "servers";
  // Held until the server is whole: till then another program's start-up sees the half-made folder as a
  // creation under way, and once this one is killed, as a leftover to undo and remove.
  std::optional<CreationMark> mark;
  // The servers folder has to exist first, as the mark is a file inside it.
  try {
    zarvo_core::with_context(fmt::format("creating {}", servers.string()),
                             [&] { zarvo_core::fsio::create_folders(servers); });
  } catch (...) {
    fail(zarvo_core::error_text(std::current_exception()));
  }
  try {
    // Comes before the server's own folder is made, because take refuses an id whose folder is
    // already there.
    mark.emplace(CreationMark::take(servers, meta.id));
  } catch (...) {
    fail(zarvo_core::error_text(std::current_exception()));
  }
  // Paired with clear below. Exceptions in between are kept in failure, so the installing state is
  // ended on both ways out.
  begin(meta.id, "installing");
  std::optional<std::string> failure;
  try {
    zarvo_core::with_context(fmt::format("creating {}", dir(meta.id).string()),
                             [&] { zarvo_core::fsio::create_folders(dir(meta.id)); });
    // The jar, the properties and the record arrive in one change: a server is listed only whole.
    zarvo_core::staged_change::Change change(dir(meta.id), {});
    const fs::path jar = change.new_file();
    // Runs before lock_ports is taken, so a long download does not hold up creations in other
    // programs. It also fills in the build and Java version that go into the record.
    fetch_jar(meta, jar);
    change.put("data/server.jar", jar);
    // Chosen and published under one lock across programs: the next creation anywhere sees this port as taken.
    const auto ports = lock_ports(servers);
    const auto port = free_port(meta.id);
    change.put_bytes("data/server.properties",
                     new_properties({{"server-port", std::to_string(port)},
                                     {"motd", fmt::format("{} - hosted with Zarvo", clean)}}));
    change.put_bytes("server.json", meta_text(meta));
    change.apply();
  } catch (const std::exception& e) {
    failure = e.what();
  }
  clear(meta.id);
  if (failure) {
    // remove_all takes links in the folder away and never descends through them.
    zarvo_core::fsio::remove_quietly(dir(meta.id));
    // Follows the removal of the folder: while the mark is held, no sweep elsewhere touches the
    // half-made folder.
    mark.reset();
    fail(*failure);
  }
  mark.reset();
  // Sent once the record is in place and the installing state is over.
  emit_status(meta.id);
  return view(load(meta.id));
}

nlohmann::json Servers::change_version(std::string_view id, std::string_view mc_version) {
  // Loads the record before the version check and the installing state, so an id that cannot be
  // loaded ends here with nothing changed.
  Meta meta = load(id);
  if (!is_release(mc_version)) fail("Choose a Minecraft version");
  begin(id, "installing");
  std::optional<std::string> failure;
  try {
    // Changes the copy in memory alone; the record on disk keeps the old version until apply.
    meta.mc_version = std::string(mc_version);
    // The new jar, the old one as server.jar.bak and the record arrive in one change: a kill or a power cut
    // leaves the server on its old version or on its new one, never without a jar.
    zarvo_core::staged_change::Change change(dir(id), {});
    const fs::path jar = change.new_file();
    fetch_jar(meta, jar);
    const fs::path current = data_dir(id) / "server.jar";
    std::error_code ec;
    // A server without a jar gets the new one and no backup.
    if (fs::is_regular_file(current, ec)) {
      const fs::path kept = change.new_file();
      // A copy and not a move, so the current jar stays in place until the change is applied, even
      // if a later step fails.
      fs::copy_file(current, kept, ec);
      if (ec) fail_io(ec, "reading", current);
      change.put("data/server.jar.bak", kept);
    }
    change.put("data/server.jar", jar);
    // Only the fields the installation set go in: a settings change saved during the download stays.
    Meta stored = load(id);
    stored.mc_version = meta.mc_version;
    stored.build = meta.build;
    stored.java_major = meta.java_major;
    change.put_bytes("server.json", meta_text(stored));
    change.apply();
  } catch (const std::exception& e) {
    failure = e.what();
  }
  // Runs after success and failure alike, so the status sent next no longer shows the
  // installation.
  clear(id);
  emit_status(id);
  // Thrown only after the state is cleared and the status sent, or the server would go on being
  // shown as installing.
  if (failure) fail(*failure);
  return view(load(id));
}

// Asks for versions that fit the server's game version first. The bool is true for such a match
// and false for one found without that filter; no result means the project has nothing that fits
// the request.
std::optional<std::pair<nlohmann::json, bool>> Servers::latest_version(std::string_view project, const Meta& meta,
                                                                       bool any_version) const {
  // Written as JSON text, which is the form the query takes. The loaders must agree with
  // content_loaders, which the search uses.
  std::string loaders;
  if (meta.software == "paper") {
    loaders = R"(["paper","spigot","bukkit"])";
  } else if (meta.software == "purpur") {
    loaders = R"(["purpur","paper","spigot","bukkit"])";
  } else if (meta.software == "folia") {
    loaders = R"(["folia"])";
  } else if (meta.software == "fabric") {
    loaders = R"(["fabric"])";
  } else {
    fail("Vanilla servers cannot use plugins or mods");
  }
  const std::string base =
      config::url(Service::modrinth_api,
                  fmt::format("/v2/project/{}/version?loaders={}", url_segment(project), url_segment(loaders)));
  // Takes the first entry marked as a release, else the first of the list. With a beta followed by
  // a release, the release is picked although it comes second.
  const auto pick = [](const nlohmann::json& list) -> std::optional<nlohmann::json> {
    if (!list.is_array() || list.empty()) return std::nullopt;
    for (const auto& v : list) {
      if (s(v, "version_type") == "release") return v;
    }
    return list.front();
  };
  // For 1.21.4 this gives ["1.21.4"], a list of one, which is then escaped for the address.
  const std::string game = nlohmann::json::array({meta.mc_version}).dump();
  if (auto found = pick(get_json(fmt::format("{}&game_versions={}", base, url_segment(game))))) {
    return std::make_pair(std::move(*found), true);
  }
  // Without any_version the search ends here, and the caller decides whether that is an error.
  // With it, a second request goes out that leaves the game version open.
  if (!any_version) return std::nullopt;
  if (auto found = pick(get_json(base))) return std::make_pair(std::move(*found), false);
  return std::nullopt;
}

}  // namespace zarvo_app::servers
