// The crash-point sweep: an operation is run as the program runs it (a start, then the command) under the
// crash-point library, killed at every N-th disk change, its power cut there (what no flush made durable is lost
// too), or with that change failing, and what it leaves must be the old state or the new one, byte for byte and
// mode for mode.
//
// How to add a sweep for an operation: add one row to `operations()` below.
//   - `prepare` builds the fixture: it runs commands through `sweep.run(sweep.fixture(), ...)` (or writes files)
//     below `sweep.fixture().base`, publishes what the fakes must serve, writes the player's files and returns
//     the command to sweep with its arguments ("{base}" in them stands for the trial's folder), the player's
//     files (paths below the trial's folder with their bytes, which every state must keep), the folders compared
//     (the data root and the configuration folder; add a folder of the user's the command writes to), scratch a kill may leave in such a
//     folder until the next write, and what the comparison leaves out (the program's lock files by default).
//   - `every` is the step k of the sweep (every k-th call of the operation, the last one always included); pick
//     it so the row's two sweeps stay within a minute or so.
//   - `known` lists the faults the operation has today, each reported on standard output instead of failing the
//     test; take one out when the operation is mended, and the sweep holds it to that from then on.
// The old state is the fixture, the new one what an undisturbed run of the command leaves. After a kill or a power
// cut at N (and a start killed or cut at a few points of its own recovery), a start must leave one of the two, and
// from the old one the retry must reach the new one; after a power cut once the command has answered success, the
// new one. A failing call must give an error naming the file it hit and leave the old
// state and nothing else, or, once a change is committed and cannot be taken back, the new state whole; either is
// judged after the next start, which settles what a change's own machinery left, and the program must still answer.

#include <fmt/format.h>
#include <zip.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "crashpoint/run.hpp"
#include "zarvo_core/base/hashing.hpp"
#include "zarvo_fakes/hosting.hpp"
#include "zarvo_fakes/images.hpp"
#include "zarvo_fakes/modrinth.hpp"
#include "zarvo_fakes/test_support.hpp"

namespace fs = std::filesystem;
using crashpoint::Action;
using nlohmann::json;
using zarvo_fakes::ModrinthFake;
using zarvo_fakes::ScopedEnv;
using zarvo_fakes::sha1_hex;
using zarvo_fakes::TempDir;

namespace {

// The faults the sweep tells apart.
enum class Fault {
  neither_state_after_kill,    // after a kill (or a power cut) and a start, neither the old state nor the new one
  lost_after_success,          // a power cut after the command answered success, and the change is not whole
  retry_not_new,               // the retry after a kill did not reach the new state
  player_file_changed,         // a file of the player's was changed or lost
  success_despite_failure,     // a call of the command failed and the command answered success anyway
  bare_error,                  // the error of a failed call does not name the file it hit
  not_old_after_failure,       // a failed command left something else than the old state
  not_answering,               // the program answered no further command after a failure
};

std::string fault_name(Fault fault) {
  switch (fault) {
    case Fault::neither_state_after_kill: return "neither the old nor the new state after a kill";
    case Fault::lost_after_success: return "a power cut after its success lost the change";
    case Fault::retry_not_new: return "the retry after a kill did not reach the new state";
    case Fault::player_file_changed: return "a file of the player's changed";
    case Fault::success_despite_failure: return "a failed call answered as success";
    case Fault::bare_error: return "an error that names no file";
    case Fault::not_old_after_failure: return "not the old state after a failure";
    case Fault::not_answering: return "no answer after a failure";
  }
  return "?";
}

struct Entry {
  std::string bytes;  // a file's; "<folder>", "<link to …>"
  unsigned mode = 0;  // its permission bits, with the sticky bit that marks a temporary
  bool operator==(const Entry&) const = default;
};
using Tree = std::map<std::string, Entry>;

// Every entry below `root`, links not followed: a file with its bytes, a folder and a link marked as such.
Tree tree_of(const fs::path& root, const std::function<bool(const std::string&)>& ignored) {
  Tree out;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    const auto rel = it->path().lexically_relative(root).generic_string();
    if (ignored && ignored(rel)) continue;
    const auto mode = static_cast<unsigned>(it->symlink_status().permissions() & fs::perms::mask);
    if (it->is_symlink()) {
      out[rel] = {"<link to " + fs::read_symlink(it->path()).string() + ">"};
    } else if (it->is_directory()) {
      out[rel + "/"] = {"<folder>", mode};
    } else {
      out[rel] = {zarvo_fakes::read_text(it->path()), mode};
    }
  }
  return out;
}

// What differs between two trees, briefly.
std::string difference(const Tree& got, const Tree& want) {
  std::string out;
  int shown = 0;
  for (const auto& [name, entry] : got) {
    const auto other = want.find(name);
    if (other == want.end()) {
      out += " +" + name;
    } else if (other->second.bytes != entry.bytes) {
      out += " ~" + name;
    } else if (other->second.mode != entry.mode) {
      out += fmt::format(" ~{} (mode {:o}, not {:o})", name, entry.mode, other->second.mode);
    } else {
      continue;
    }
    if (++shown == 8) return out + " ...";
  }
  for (const auto& [name, entry] : want) {
    if (!got.count(name)) out += " -" + name;
    if (++shown == 8) return out + " ...";
  }
  return out;
}

// A save publishes its temporary with the temporary's mark (the sticky bit) and takes the mark off right after: a
// kill or a failure in between leaves it on the published file, where it means nothing. Once the save is done it
// is gone, on disk too.
Tree without_marks_on_published_files(Tree tree) {
  for (auto& [name, entry] : tree) {
    if (!name.ends_with("/") && !name.ends_with(".tmp")) entry.mode &= ~01000u;
  }
  return tree;
}

class Sweep;

// The program's lock files stay once made (the data root's "*.lock" and its folder "locks"): a lock taken is not
// a change of state.
bool lock_file(const std::string& rel) {
  return rel == "data/Zarvo/locks" || rel.starts_with("data/Zarvo/locks/") ||
         (rel.starts_with("data/Zarvo/") && rel.ends_with(".lock") && rel.find('/', 11) == std::string::npos);
}

// The random id a folder gets the first time it is changed: it differs from run to run, not in what it means.
bool owner_file(const std::string& rel) { return rel == ".zarvo-id" || rel.ends_with("/.zarvo-id"); }

struct Prepared {
  std::string command;
  json args;
  std::map<std::string, std::string> player;             // below the trial's folder, with their bytes
  // entries left out of comparisons
  std::function<bool(const std::string&)> ignored = [](const std::string& rel) {
    return lock_file(rel) || owner_file(rel);
  };
  // The folders compared, below the trial's folder: the data root, the configuration folder, and a folder of the
  // user's a command writes to.
  std::vector<std::string> compared = {"data/Zarvo", "config/net.pellorin.zarvo"};
  // Scratch a kill may leave in a folder of the user's, where no start looks: the next write of the same file
  // removes it (the retry is held to that).
  std::set<std::string> left_for_the_next_write;
  // What a file holds that differs from run to run (a time), masked before files are compared.
  std::function<std::string(std::string)> masked;
  // What a path holds that differs from run to run (a random id), masked before paths are compared.
  std::function<std::string(std::string)> named;
};

struct Operation {
  std::string name;
  std::function<Prepared(Sweep&)> prepare;
  long every = 1;
  std::set<Fault> known;
};

// One trial folder: the home, the data and the configuration of one run of the program.
struct Place {
  fs::path base;
  fs::path data_root() const { return base / "data/Zarvo"; }
};

struct Answer {
  crashpoint::Outcome outcome;
  json line;  // the driver's last line; null when it printed none (killed)
  bool ok() const { return line.is_object() && line.value("ok", false); }
  std::string error() const { return line.is_object() ? line.value("error", "") : ""; }
};

class Sweep {
 public:
  Sweep() {
    for (const auto& [name, value] : fake_.environment()) env_.push_back(std::make_unique<ScopedEnv>(name, value));
    fs::create_directories(fixture_.base);
  }

  ModrinthFake& fake() { return fake_; }
  // The hosting services, started (and named to the program) only for the rows that make a server.
  zarvo_fakes::HostingFake& hosting() {
    if (!hosting_) {
      hosting_ = std::make_unique<zarvo_fakes::HostingFake>();
      for (const auto& [name, value] : hosting_->environment()) {
        env_.push_back(std::make_unique<ScopedEnv>(name, value));
      }
    }
    return *hosting_;
  }
  const Place& fixture() const { return fixture_; }
  fs::path fixture_root() const { return fixture_.data_root(); }

  // A start and the command (none: a start alone) in `place`, with the trial's action at its call `at`.
  Answer run(const Place& place, const std::string& command, const json& args, Action action = Action::none,
             long at = 0, const std::string& calls = {}) const {
    std::vector<std::string> argv = {CRASH_DRIVER};
    if (!command.empty()) argv.insert(argv.end(), {command, in_place(args.dump(), place)});
    crashpoint::Trial trial{place.base, at, action, calls,
                            {{"HOME", (place.base / "home").string()},
                             {"XDG_DATA_HOME", (place.base / "data").string()},
                             {"XDG_CONFIG_HOME", (place.base / "config").string()}}};
    Answer answer{crashpoint::run(argv, trial), nullptr};
    const auto& out = answer.outcome.out;
    const auto start = out.rfind('\n', out.size() > 1 ? out.size() - 2 : 0);
    const auto last = out.substr(start == std::string::npos ? 0 : start + 1);
    if (!last.empty()) answer.line = json::parse(last, nullptr, false);
    return answer;
  }

  // Arguments name a path of the trial's own folder as "{base}/…".
  static std::string in_place(std::string text, const Place& place) {
    for (auto at = text.find("{base}"); at != std::string::npos; at = text.find("{base}", at)) {
      text.replace(at, 6, place.base.string());
    }
    return text;
  }

  // A fresh copy of the fixture.
  Place copy(const std::string& name) const { return copy_of(fixture_, name); }
  // A fresh copy of another trial's folder.
  Place copy_of(const Place& from, const std::string& name) const {
    const Place place{dir_ / name};
    fs::remove_all(place.base);
    fs::copy(from.base, place.base, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    return place;
  }

 private:
  ModrinthFake fake_;
  std::unique_ptr<zarvo_fakes::HostingFake> hosting_;
  std::vector<std::unique_ptr<ScopedEnv>> env_;
  TempDir dir_;
  Place fixture_{dir_ / "fixture"};
};

// ---- the operations --------------------------------------------------------------------------------------------

std::string pack_archive(const fs::path& at, const json& files, const std::map<std::string, std::string>& overrides,
                         const json& deps) {
  const json index = {{"formatVersion", 1}, {"game", "minecraft"}, {"versionId", "1"}, {"name", "Swept Pack"},
                      {"files", files}, {"dependencies", deps}};
  const std::string text = index.dump();
  int code = 0;
  zip_t* zip = zip_open(at.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
  zip_file_add(zip, "modrinth.index.json", zip_source_buffer(zip, text.data(), text.size(), 0), 0);
  for (const auto& [name, bytes] : overrides) {
    zip_file_add(zip, ("overrides/" + name).c_str(), zip_source_buffer(zip, bytes.data(), bytes.size(), 0), 0);
  }
  zip_close(zip);
  return zarvo_fakes::read_text(at);
}

// A pack installed at v1, played (a world, a config and a mod of the player's, options.txt, a pack config the
// player edited), with v2 published: a changed mod, a dropped one, new ones, a changed and a new config.
Prepared pack_update(Sweep& sweep) {
  auto& fake = sweep.fake();
  const auto jar = [&](const std::string& name, const std::string& bytes) {
    fake.cdn().serve("/data/sweep/" + name, bytes);
    return json{{"path", "mods/" + name}, {"hashes", {{"sha1", sha1_hex(bytes)}, {"sha512", "00"}}},
                {"downloads", {fake.file_url("sweep", name)}}, {"fileSize", bytes.size()}};
  };
  const auto publish = [&](const std::string& id, const json& files, const std::map<std::string, std::string>& over,
                           const json& deps) {
    const auto bytes = pack_archive(sweep.fixture().base / (id + ".mrpack"), files, over, deps);
    fs::remove(sweep.fixture().base / (id + ".mrpack"));
    fake.add_version({id, "sweptpack", id, {{id + ".mrpack", bytes}}, {"1.20.1"}, {"fabric"}});
  };
  fake.add_project({"sweptpack", "Swept Pack", std::nullopt, "modpack"});
  publish("v1", {jar("a-1.jar", "a1"), jar("same.jar", "same v1"), jar("b.jar", "b")},
          {{"config/c.txt", "c1"}, {"config/edited.cfg", "as shipped"}, {"config/dropped.cfg", "dropped"}},
          {{"minecraft", "1.20.1"}, {"fabric-loader", "0.15.0"}});
  const auto installed = sweep.run(sweep.fixture(), "install_modpack", {{"projectId", "sweptpack"}});
  EXPECT_TRUE(installed.ok()) << installed.outcome.out << installed.outcome.err;
  const std::string id = installed.line["value"]["id"];
  const std::string game = "data/Zarvo/instances/" + id + "/game/";
  // The id a first change of a folder makes is random: an instance that has had its first change holds it, so
  // the old and the new state can be told byte for byte.
  zarvo_fakes::write_text(sweep.fixture().base / ("data/Zarvo/instances/" + id + "/.zarvo-id"), "0123456789abcdef\n");
  Prepared prepared{"update_modpack", {{"id", id}}};
  prepared.player = {{game + "saves/World/level.dat", "played"},
                     {game + "saves/World/region/r.0.0.mca", "region"},
                     {game + "config/mine.cfg", "my settings"},
                     {game + "mods/mine.jar", "my own mod"},
                     {game + "options.txt", "fov:90"}};
  for (const auto& [rel, bytes] : prepared.player) zarvo_fakes::write_text(sweep.fixture().base / rel, bytes);
  zarvo_fakes::write_text(sweep.fixture().base / game / "config/edited.cfg", "edited by the player");
  publish("v2",
          {jar("a-2.jar", "a2"), jar("same.jar", "same v2"), jar("b.jar", "b"), jar("c.jar", "c"),
           jar("d.jar", "d")},
          {{"config/c.txt", "c2"}, {"config/edited.cfg", "as shipped"}, {"config/new.txt", "new"}},
          {{"minecraft", "1.20.4"}, {"fabric-loader", "0.16.0"}});
  return prepared;
}

// An instance made through the program, with a world and a mod in its game folder.
std::string made_instance(Sweep& sweep, Prepared& prepared, const std::string& name) {
  const auto made = sweep.run(sweep.fixture(), "create_instance",
                              {{"name", name}, {"mcVersion", "1.20.1"}, {"loader", "vanilla"}});
  EXPECT_TRUE(made.ok()) << made.outcome.out << made.outcome.err;
  const std::string id = made.line["value"]["id"];
  const std::string game = "data/Zarvo/instances/" + id + "/game/";
  prepared.player = {{game + "saves/World/level.dat", "played"}, {game + "mods/mine.jar", "my own mod"},
                     {game + "options.txt", "fov:90"}};
  for (const auto& [rel, bytes] : prepared.player) zarvo_fakes::write_text(sweep.fixture().base / rel, bytes);
  return id;
}

Prepared instance_create(Sweep& sweep) {
  Prepared prepared{"create_instance", {{"name", "Swept"}, {"mcVersion", "1.20.1"}, {"loader", "vanilla"}}};
  made_instance(sweep, prepared, "Already There");
  return prepared;
}

Prepared instance_rename(Sweep& sweep) {
  Prepared prepared;
  const auto id = made_instance(sweep, prepared, "Swept");
  prepared.command = "rename_instance";
  prepared.args = {{"id", id}, {"name", "Renamed"}};
  return prepared;
}

Prepared instance_duplicate(Sweep& sweep) {
  Prepared prepared;
  const auto id = made_instance(sweep, prepared, "Swept");
  prepared.command = "duplicate_instance";
  prepared.args = {{"id", id}};
  return prepared;
}

// An instance deleted beside another one the player keeps playing.
Prepared instance_delete(Sweep& sweep) {
  Prepared prepared;
  const auto id = made_instance(sweep, prepared, "Doomed");
  zarvo_fakes::write_text(sweep.fixture().base / "data/Zarvo/instances" / id / "game/config/a.cfg", "a");
  made_instance(sweep, prepared, "Kept");
  prepared.command = "delete_instance";
  prepared.args = {{"id", id}};
  return prepared;
}

// A small pack, published, with two mods and a config; the player already has an instance.
std::string published_pack(Sweep& sweep) {
  auto& fake = sweep.fake();
  json files = json::array();
  for (const std::string name : {"a.jar", "b.jar"}) {
    const std::string bytes = "jar " + name;
    fake.cdn().serve("/data/fresh/" + name, bytes);
    files.push_back({{"path", "mods/" + name}, {"hashes", {{"sha1", sha1_hex(bytes)}, {"sha512", "00"}}},
                     {"downloads", {fake.file_url("fresh", name)}}, {"fileSize", bytes.size()}});
  }
  const auto at = sweep.fixture().base / "fresh.mrpack";
  const auto bytes = pack_archive(at, files, {{"config/c.txt", "c1"}}, {{"minecraft", "1.20.1"}, {"fabric-loader", "0.15.0"}});
  fs::remove(at);
  // The downloads folder an earlier install left, as it stays once made.
  fs::create_directories(sweep.fixture().data_root() / "downloads");
  fake.add_project({"freshpack", "Fresh Pack", std::nullopt, "modpack"});
  fake.add_version({"f1", "freshpack", "1.0", {{"fresh.mrpack", bytes}}, {"1.20.1"}, {"fabric"}});
  return bytes;
}

// The identification of the new instance's mods comes once it is listed, and its failure is passed over: the
// instance is whole without it.
bool mods_record(const std::string& path) { return path.ends_with("/mods.json") || path.ends_with("/mods.tmp"); }

Prepared pack_install(Sweep& sweep) {
  Prepared prepared;
  made_instance(sweep, prepared, "Mine");
  published_pack(sweep);
  prepared.command = "install_modpack";
  prepared.args = {{"projectId", "freshpack"}};
  prepared.ignored = [](const std::string& rel) { return lock_file(rel) || mods_record(rel); };
  return prepared;
}

// A pack file the player picked from a folder of theirs.
Prepared pack_import(Sweep& sweep) {
  Prepared prepared;
  made_instance(sweep, prepared, "Mine");
  const auto bytes = published_pack(sweep);
  zarvo_fakes::write_text(sweep.fixture().base / "home/Downloads/fresh.mrpack", bytes);
  prepared.player["home/Downloads/fresh.mrpack"] = bytes;
  prepared.compared.push_back("home/Downloads");
  prepared.command = "import_modpack";
  prepared.args = {{"path", "{base}/home/Downloads/fresh.mrpack"}};
  prepared.ignored = [](const std::string& rel) { return lock_file(rel) || mods_record(rel); };
  return prepared;
}

Prepared core_settings_save(Sweep& sweep) {
  return {"save_settings", {{"defaultMinMemMb", 1024}, {"defaultMaxMemMb", 4096}, {"javaPath", nullptr}}};
}

// A backup written to a folder of the user's, where a file of theirs stands beside it.
Prepared backup_export(Sweep& sweep) {
  Prepared prepared{"export_backup",
                    {{"settings", {{"schemaVersion", 1}}},
                     {"path", "{base}/home/Documents/zarvo-backup.json"}},
                    {{"home/Documents/notes.txt", "the user's"}}};
  prepared.compared.push_back("home/Documents");
  prepared.left_for_the_next_write = {"home/Documents/zarvo-backup.tmp"};
  prepared.masked = [](std::string bytes) {
    return std::regex_replace(bytes, std::regex("\"created\": [0-9]+"), "\"created\": 0");
  };
  zarvo_fakes::write_text(sweep.fixture().base / "home/Documents/notes.txt", "the user's");
  return prepared;
}

// A backup of the settings, two themes and a background picture, read from a folder of the user's over a
// configuration that already holds settings and a theme.
Prepared backup_import(Sweep& sweep) {
  const auto theme = [](const std::string& id, const std::string& bg) {
    return json{{"format", "zarvo-theme"}, {"version", 1}, {"id", id}, {"name", id}, {"base", "dark"},
                {"colors", {{"bg", bg}, {"panel", "#111111"}, {"card", "#222222"}, {"line", "#333333"},
                            {"text", "#ffffff"}, {"dim", "#999999"}, {"accent", "#3b82f6"}, {"danger", "#ef4444"}}}};
  };
  const json backup = {{"format", "zarvo-backup"},
                       {"version", 1},
                       {"created", 1},
                       {"settings", {{"schemaVersion", 1}, {"language", "de"}}},
                       {"themes", {theme("ocean", "#102030"), theme("forest", "#103010")}},
                       {"background", {{"name", "bg-1.png"}, {"dataUrl", "data:image/png;base64,aGVsbG8="}}}};
  zarvo_fakes::write_text(sweep.fixture().base / "home/Documents/zarvo-backup.json", backup.dump());
  const std::string config = "config/net.pellorin.zarvo/";
  zarvo_fakes::write_text(sweep.fixture().base / config / "settings.json", R"({"schemaVersion": 1})");
  zarvo_fakes::write_text(sweep.fixture().base / config / "themes/ocean.json", theme("ocean", "#000000").dump(2));
  Prepared prepared{"import_backup", {{"path", "{base}/home/Documents/zarvo-backup.json"}},
                    {{"home/Documents/zarvo-backup.json", backup.dump()}}};
  prepared.compared.push_back("home/Documents");
  return prepared;
}

// A skin added to a library that holds one already: the image and the index entry arrive together.
Prepared skin_add(Sweep& sweep) {
  const auto png = [](std::uint8_t seed) {
    return zarvo_core::hashing::base64_encode(zarvo_fakes::skin_image(false, 64, seed));
  };
  const auto first = sweep.run(sweep.fixture(), "skin_add_data", {{"data", png(1)}, {"name", "First"}});
  EXPECT_TRUE(first.ok()) << first.outcome.out << first.outcome.err;
  Prepared prepared{"skin_add_data", {{"data", png(2)}, {"name", "Second"}}};
  prepared.masked = [](std::string bytes) {
    return std::regex_replace(bytes, std::regex("\"added\": [0-9]+"), "\"added\": 0");
  };
  return prepared;
}

// A Fabric instance made through the program, played, with one mod installed through the program (so it holds
// what content changes keep), and the mods the rows install published: a mod needing a library, and a mod of two
// versions.
std::string content_instance(Sweep& sweep, Prepared& prepared) {
  const auto id = made_instance(sweep, prepared, "Modded");
  const auto record = sweep.fixture().base / ("data/Zarvo/instances/" + id + "/instance.json");
  auto doc = json::parse(zarvo_fakes::read_text(record));
  doc["loader"] = "fabric";
  doc["loader_version"] = "0.15.0";
  zarvo_fakes::write_text(record, doc.dump(2));
  auto& fake = sweep.fake();
  const auto mod = [&](const std::string& project, const std::string& version, const std::string& file,
                       std::vector<ModrinthFake::Dependency> deps) {
    ModrinthFake::Version v{version, project, version, {{file, "bytes of " + file}}};
    v.dependencies = std::move(deps);
    fake.add_version(std::move(v));
  };
  for (const auto* project : {"first", "swept", "sweptlib", "clock"}) fake.add_project({project, project});
  mod("first", "first1", "first.jar", {});
  mod("swept", "swept1", "swept.jar", {{"sweptlib", std::nullopt, "required"}});
  mod("sweptlib", "sweptlib1", "sweptlib.jar", {});
  mod("clock", "clock1", "clock-1.0.jar", {});
  for (const auto* project : {"first", "clock"}) {
    const auto installed = sweep.run(sweep.fixture(), "install_mod", {{"id", id}, {"kind", "mod"}, {"projectId", project}});
    EXPECT_TRUE(installed.ok()) << installed.outcome.out << installed.outcome.err;
  }
  mod("clock", "clock2", "clock-2.0.jar", {});
  return id;
}

Prepared content_install(Sweep& sweep) {
  Prepared prepared;
  const auto id = content_instance(sweep, prepared);
  prepared.command = "install_mod";
  prepared.args = {{"id", id}, {"kind", "mod"}, {"projectId", "swept"}};
  return prepared;
}

Prepared content_removal(Sweep& sweep) {
  Prepared prepared;
  const auto id = content_instance(sweep, prepared);
  prepared.command = "remove_mod";
  prepared.args = {{"id", id}, {"kind", "mod"}, {"filename", "first.jar"}};
  return prepared;
}

Prepared content_version_change(Sweep& sweep) {
  Prepared prepared;
  const auto id = content_instance(sweep, prepared);
  prepared.command = "set_version";
  prepared.args = {{"id", id}, {"kind", "mod"}, {"filename", "clock-1.0.jar"}, {"versionId", "clock2"}};
  return prepared;
}

// A server made beside one that is there already: its jar, its settings and its record arrive together, and its
// port is one no other server holds.
Prepared server_create(Sweep& sweep) {
  sweep.hosting();
  const json args = {{"software", "paper"}, {"mcVersion", "1.20.1"}, {"memoryMb", 1024}};
  auto first = args;
  first["name"] = "First";
  const auto made = sweep.run(sweep.fixture(), "server_create", first);
  EXPECT_TRUE(made.ok()) << made.outcome.out << made.outcome.err;
  auto second = args;
  second["name"] = "Swept";
  Prepared prepared{"server_create", second};
  prepared.compared.push_back("data/net.pellorin.zarvo");
  // A new server's id is random and its record holds the time it was made: the first server keeps its own id.
  const std::string kept = made.line["value"]["id"];
  const std::regex other_id("servers/(?!" + kept + ")[^/]+");
  prepared.named = [other_id](const std::string& path) { return std::regex_replace(path, other_id, "servers/<new>"); };
  // The new server takes the first port free on this machine at the time, and tests running beside the sweep
  // hold ports now and then: any port but the first server's is as good. Taking the first server's own port is
  // still caught.
  const std::string kept_port = std::to_string(made.line["value"].value("port", 25565));
  prepared.masked = [kept, kept_port](std::string bytes) {
    bytes = std::regex_replace(bytes, std::regex("\"created\": *[0-9]+"), "\"created\": 0");
    bytes = std::regex_replace(bytes, std::regex("server-port=(?!" + kept_port + "\\b)[0-9]+"), "server-port=<free>");
    return std::regex_replace(bytes, std::regex("\"id\": *\"(?!" + kept + ")[^\"]*\""), "\"id\": \"<new>\"");
  };
  return prepared;
}

// A server deleted beside one the player keeps: the deleted one leaves the list whole, with its world, and the
// kept one keeps its port and its world.
Prepared server_delete(Sweep& sweep) {
  sweep.hosting();
  const auto make = [&](const std::string& name) -> std::string {
    const auto made = sweep.run(sweep.fixture(), "server_create",
                                {{"name", name}, {"software", "paper"}, {"mcVersion", "1.20.1"}, {"memoryMb", 1024}});
    EXPECT_TRUE(made.ok()) << made.outcome.out << made.outcome.err;
    return made.line["value"]["id"];
  };
  const auto data = [](const std::string& id) { return "data/net.pellorin.zarvo/servers/" + id + "/data/"; };
  const auto kept = make("Kept");
  const auto doomed = make("Doomed");
  Prepared prepared{"server_delete", {{"id", doomed}}};
  prepared.player = {{data(kept) + "world/level.dat", "kept world"},
                     {data(kept) + "world/region/r.0.0.mca", "kept region"}};
  for (const auto& [rel, bytes] : prepared.player) zarvo_fakes::write_text(sweep.fixture().base / rel, bytes);
  for (const std::string rel : {"world/level.dat", "world/region/r.0.0.mca", "logs/latest.log"}) {
    zarvo_fakes::write_text(sweep.fixture().base / (data(doomed) + rel), "doomed " + rel);
  }
  prepared.compared.push_back("data/net.pellorin.zarvo");
  return prepared;
}

std::vector<Operation> operations() {
  return {
      {"pack update", pack_update, 2, {}},
      {"instance create", instance_create, 1, {}},
      {"instance rename", instance_rename, 1, {}},
      {"instance duplicate", instance_duplicate, 1, {}},
      {"instance delete", instance_delete, 1, {}},
      {"pack install", pack_install, 1, {}},
      {"pack import", pack_import, 1, {}},
      {"core settings save", core_settings_save, 1, {}},
      {"backup export", backup_export, 1, {}},
      {"backup import", backup_import, 1, {}},
      {"skin add", skin_add, 1, {}},
      {"content install", content_install, 1, {}},
      {"content removal", content_removal, 1, {}},
      {"content version change", content_version_change, 1, {}},
      {"server create", server_create, 1, {}},
      {"server delete", server_delete, 1, {}},
  };
}

// ---- the sweep -------------------------------------------------------------------------------------------------

// Collects what a sweep finds: an unexpected fault fails the test, a known one is reported.
class Findings {
 public:
  // `looked_for`: the faults this sweep can see, of which a known one not seen is reported as perhaps mended.
  Findings(const Operation& op, std::set<Fault> looked_for) : op_(op), looked_for_(std::move(looked_for)) {}
  void add(Fault fault, const std::string& what) {
    auto& list = found_[fault];
    list.push_back(what);
    if (!op_.known.count(fault)) ADD_FAILURE() << op_.name << ": " << fault_name(fault) << ": " << what;
  }
  ~Findings() {
    for (const auto& [fault, list] : found_) {
      if (!op_.known.count(fault)) continue;
      std::cout << "[ known    ] " << op_.name << ": " << fault_name(fault) << " (" << list.size() << "x), e.g. "
                << list.front() << "\n";
    }
    for (const auto fault : op_.known) {
      if (looked_for_.count(fault) && !found_.count(fault)) {
        std::cout << "[ mended?  ] " << op_.name << ": " << fault_name(fault) << " was not seen\n";
      }
    }
  }

 private:
  const Operation& op_;
  std::set<Fault> looked_for_;
  std::map<Fault, std::vector<std::string>> found_;
};

class CrashSweep : public ::testing::TestWithParam<Operation> {
 protected:
  void SetUp() override {
    prepared_ = GetParam().prepare(sweep_);
    ASSERT_FALSE(HasFailure());
    old_ = state(sweep_.fixture());
    // The start alone on the fixture, then the whole command: what each costs, and the new state.
    const auto place = sweep_.copy("learn");
    start_calls_ = sweep_.run(place, "", nullptr).outcome.calls;
    const auto learned = sweep_.run(place, prepared_.command, prepared_.args);
    ASSERT_TRUE(learned.ok()) << learned.outcome.out << learned.outcome.err;
    calls_ = learned.outcome.calls;
    new_ = state(place);
    ASSERT_NE(old_, new_);
    ASSERT_GT(calls_, start_calls_);
  }

  Tree state(const Place& place) const {
    Tree out;
    for (const auto& folder : prepared_.compared) {
      const auto ignored = [&](const std::string& rel) {
        return prepared_.ignored && prepared_.ignored(folder + "/" + rel);
      };
      for (auto& [rel, entry] : tree_of(place.base / folder, ignored)) {
        // A new instance's change id is random by design: that it is there is what counts.
        if (rel.ends_with("/.zarvo-id")) entry.bytes = "<change id>";
        if (prepared_.masked) entry.bytes = prepared_.masked(entry.bytes);
        const auto path = folder + "/" + rel;
        out[prepared_.named ? prepared_.named(path) : path] = entry;
      }
    }
    return out;
  }

  // The call numbers to sweep: every k-th, and the last.
  std::vector<long> points() const {
    std::vector<long> out;
    for (long n = 1; n <= calls_; n += GetParam().every) out.push_back(n);
    if (out.back() != calls_) out.push_back(calls_);
    return out;
  }

  void check_player(const Tree& tree, const std::string& when, Findings& findings) const {
    for (const auto& [rel, bytes] : prepared_.player) {
      const auto it = tree.find(rel);
      if (it == tree.end() || it->second.bytes != bytes) findings.add(Fault::player_file_changed, rel + " " + when);
    }
  }

  // Kills or cuts the power at every point, and once more after the command's success for a power cut.
  void interrupt_everywhere(Action action) const {
    Findings findings(GetParam(), {Fault::neither_state_after_kill, Fault::retry_not_new, Fault::player_file_changed,
                                   Fault::lost_after_success});
    auto at = points();
    if (action == Action::powercut) at.push_back(crashpoint::at_end);
    long sweeps = 0, recovery_kills = 0;
    for (const long n : at) {
      const auto place = sweep_.copy("kill");
      const auto killed = sweep_.run(place, prepared_.command, prepared_.args, action, n);
      const std::string when =
          fmt::format("({} at {}: {}{})", crashpoint::action_name(action), n, killed.outcome.hit, lost(killed, place));
      // The start after the kill is interrupted itself at one of its own calls, a different one from trial to
      // trial (counted on a copy), and then runs whole.
      const long recovery_calls = sweep_.run(sweep_.copy_of(place, "recovery"), "", nullptr).outcome.calls;
      if (recovery_calls > 0) {
        const long recovery_kill = 1 + (std::abs(n) / GetParam().every * 7) % recovery_calls;
        sweep_.run(place, "", nullptr, action, recovery_kill);
        ++recovery_kills;
      }
      sweep_.run(place, "", nullptr);
      auto after = n == crashpoint::at_end ? state(place) : without_marks_on_published_files(state(place));
      const bool whole = after == new_;
      for (const auto& rel : prepared_.left_for_the_next_write) after.erase(rel);
      if (n == crashpoint::at_end) {
        // The command answered success before the power went: its change must be on disk whole.
        if (!killed.ok()) ADD_FAILURE() << when << " the command failed: " << killed.error();
        if (after != new_) findings.add(Fault::lost_after_success, when + ":" + difference(after, new_));
      } else if (after != old_ && after != new_) {
        findings.add(Fault::neither_state_after_kill,
                     when + " against the old:" + difference(after, old_) + "; the new:" + difference(after, new_));
      }
      check_player(after, when, findings);
      ++sweeps;
      // Once done, a command is done: a second create would make a second instance.
      if (whole) continue;
      const auto retry = sweep_.run(place, prepared_.command, prepared_.args);
      const auto retried = state(place);
      if (retried != new_) {
        findings.add(Fault::retry_not_new, when + " " + retry.error() + ":" + difference(retried, new_));
      }
    }
    std::cout << "[ swept    ] " << GetParam().name << ": " << calls_ << " calls (" << start_calls_
              << " of them the start), " << crashpoint::action_name(action) << " at " << sweeps
              << ", and in the start after it at " << recovery_kills << "\n";
  }

  // What a power cut took back, briefly, with paths below the trial's folder.
  static std::string lost(const Answer& answer, const Place& place) {
    const auto& dropped = answer.outcome.dropped;
    if (dropped.empty()) return "";
    std::string out = "; lost:";
    for (std::size_t i = 0; i < dropped.size() && i < 6; ++i) {
      auto line = dropped[i];
      if (const auto at = line.find(place.base.string() + "/"); at != std::string::npos) {
        line.erase(at, place.base.string().size() + 1);
      }
      out += " " + line + (i + 1 < dropped.size() ? "," : "");
    }
    return dropped.size() > 6 ? out + fmt::format(" … ({} in all)", dropped.size()) : out;
  }

  Sweep sweep_;
  Prepared prepared_;
  Tree old_, new_;
  long start_calls_ = 0;
  long calls_ = 0;
};

TEST_P(CrashSweep, AKillAtAnyCallLeavesTheOldOrTheNewState) { interrupt_everywhere(Action::kill); }

TEST_P(CrashSweep, APowerCutAtAnyCallLeavesTheOldOrTheNewState) { interrupt_everywhere(Action::powercut); }

TEST_P(CrashSweep, AFailingCallIsAnErrorNamingTheFileAndChangesNothing) {
  Findings findings(GetParam(), {Fault::player_file_changed, Fault::success_despite_failure, Fault::bare_error,
                                 Fault::not_old_after_failure, Fault::not_answering, Fault::retry_not_new});
  const Action actions[] = {Action::enospc, Action::eio, Action::eacces};
  long swept = 0;
  for (const long n : points()) {
    const auto action = actions[(n / GetParam().every) % 3];
    const auto place = sweep_.copy("fail");
    const auto failed = sweep_.run(place, prepared_.command, prepared_.args, action, n);
    if (!failed.outcome.reached()) continue;
    ++swept;
    const std::string when = fmt::format("({} at {}: {})", crashpoint::action_name(action), n, failed.outcome.hit);
    const auto after = without_marks_on_published_files(state(place));
    check_player(after, when, findings);
    if (!failed.line.is_object() || !failed.line.value("answering", false)) {
      findings.add(Fault::not_answering, when + " " + failed.outcome.out + failed.outcome.err);
      continue;
    }
    // What a staged change's own machinery leaves after a failure (its stage, the tidying after its commit) is
    // the next start's to settle: such states are judged after one.
    const auto settled = [&] {
      if (after == old_ || after == new_) return after;
      sweep_.run(place, "", nullptr);
      return without_marks_on_published_files(state(place));
    };
    if (failed.ok()) {
      // A failure during the start is passed over by design; the command then does its whole work. After a
      // change's commit only its own tidying is left, which may fail: the change was made, and the next start
      // finishes the tidying. Anything less than the whole new state answered as success is a lie.
      const auto later = settled();
      if (later != new_) {
        findings.add(n > start_calls_ ? Fault::success_despite_failure : Fault::not_old_after_failure,
                     when + " answered success:" + difference(later, new_));
      }
      continue;
    }
    const fs::path hit = failed.outcome.hit.substr(failed.outcome.hit.find('/'));
    const std::string error = failed.error();
    // The file hit by its name, or a file of the folder hit by its path (a save names its target, not the
    // temporary beside it, nor the folder it flushes). A name of a letter or two (a staged file's number) says
    // little alone: its folder must come with it.
    const std::string name = hit.filename().string().size() > 2
                                 ? hit.filename().string()
                                 : (hit.parent_path().filename() / hit.filename()).string();
    // A change's staged copy or its own id file are names the player never saw: the error names the file they
    // were for instead ("writing themes/ocean.json: …").
    // A folder's flush alike may name the file it was flushed for.
    const bool machinery = hit.string().find("/.zarvo-change-") != std::string::npos ||
                           hit.filename().string().starts_with(".zarvo-") ||
                           failed.outcome.hit.find(" sync /") != std::string::npos ||
                           failed.outcome.hit.find(" syncfs /") != std::string::npos;
    static const std::regex names_a_file("^[a-z ]+ [^ :]*[^ :.][^ :]*: ");
    const bool named = error.find(name) != std::string::npos ||
                       error.find(hit.parent_path().string() + "/") != std::string::npos ||
                       error.find(hit.string() + "/") != std::string::npos ||
                       (machinery && std::regex_search(error, names_a_file));
    if (!named) findings.add(Fault::bare_error, when + " \"" + error + "\"");
    // Once a change is made it cannot be taken back: a failure after it (a late flush, a drop the next start
    // finishes) leaves the new state, and the error is all that can be asked then.
    const auto later = settled();
    if (later != old_ && later != new_) {
      findings.add(Fault::not_old_after_failure, when + ":" + difference(later, old_));
      continue;
    }
    if (later != old_) continue;
    const auto retry = sweep_.run(place, prepared_.command, prepared_.args);
    if (state(place) != new_) findings.add(Fault::retry_not_new, when + " " + retry.error());
  }
  EXPECT_GT(swept, 0);
  std::cout << "[ swept    ] " << GetParam().name << ": " << swept << " failing calls\n";
}

// ---- what is published is on disk first ------------------------------------------------------------------------

// The calls of the given kinds a command makes, in order, as "{kind} {path}": one trial killed at each of them.
std::vector<std::string> calls_in_order(Sweep& sweep, const Prepared& prepared, const std::string& kinds) {
  auto place = sweep.copy("order");
  const long total = sweep.run(place, prepared.command, prepared.args, Action::none, 0, kinds).outcome.calls;
  std::vector<std::string> out;
  for (long n = 1; n <= total; ++n) {
    place = sweep.copy("order");
    const auto hit = sweep.run(place, prepared.command, prepared.args, Action::kill, n, kinds).outcome.hit;
    out.push_back(hit.substr(hit.find(' ') + 1));
  }
  return out;
}

// A new instance is listed the moment its unfinished mark goes: every file in it must be on disk by then, or a
// power cut right after could leave a listed instance with empty mods and worlds. A file is on disk after a flush
// of its own, or after a syncfs of its file system that came once its last byte was written.
TEST(Publishing, EveryFileOfANewInstanceIsFlushedBeforeItIsListed) {
  const std::vector<std::pair<std::string, std::function<Prepared(Sweep&)>>> cases = {
      {"duplicate", instance_duplicate}, {"pack install", pack_install}};
  for (const auto& [name, prepare] : cases) {
    SCOPED_TRACE(name);
    Sweep sweep;
    const auto prepared = prepare(sweep);
    const auto learn = sweep.copy("order");
    const auto made = sweep.run(learn, prepared.command, prepared.args);
    ASSERT_TRUE(made.ok()) << made.outcome.out << made.outcome.err;
    const std::string folder = "instances/" + made.line["value"]["id"].get<std::string>() + "/";
    std::vector<std::string> files;
    for (const auto& [rel, bytes] : tree_of(learn.data_root() / folder, nullptr)) {
      if (!rel.ends_with("/") && rel != "instance.json" && rel != "mods.json") files.push_back(rel);
    }
    ASSERT_GE(files.size(), 3u);
    const auto calls = calls_in_order(sweep, prepared, "sync,unlink,write");
    const auto listed = std::find_if(calls.begin(), calls.end(), [&](const std::string& call) {
      return call.starts_with("unlink ") && call.ends_with(folder + ".zarvo-unfinished");
    });
    ASSERT_NE(listed, calls.end());
    // The record is saved after the files are flushed, and flushed by its own save.
    const auto filled = [&](const std::string& call) {
      return call.starts_with("write ") && call.find(folder) != std::string::npos &&
             !fs::path(call).filename().string().starts_with("instance.");
    };
    const auto last_write = std::find_if(std::make_reverse_iterator(listed), calls.rend(), filled);
    const auto whole = std::find_if(last_write.base(), listed, [&](const std::string& call) {
      return call.starts_with("syncfs ") && (call + "/").find(folder) != std::string::npos;
    });
    for (const auto& rel : files) {
      const bool flushed = whole != listed || std::any_of(calls.begin(), listed, [&](const std::string& call) {
        return call.starts_with("sync ") && call.ends_with(folder + rel);
      });
      EXPECT_TRUE(flushed) << rel << " is listed before it is flushed";
    }
  }
}

// A new instance's folder takes its name in instances/ by a rename, and a pack fetched for it its name in
// downloads/: neither name may be lost to a power cut after the answer, so each folder is flushed after the rename
// into it, and the fetched pack's bytes before it.
TEST(Publishing, TheNameOfANewInstanceAndOfAFetchedPackIsFlushed) {
  const std::vector<std::pair<std::string, std::function<Prepared(Sweep&)>>> cases = {
      {"create", instance_create}, {"duplicate", instance_duplicate}, {"pack import", pack_import},
      {"pack install", pack_install}};
  for (const auto& [name, prepare] : cases) {
    SCOPED_TRACE(name);
    Sweep sweep;
    const auto prepared = prepare(sweep);
    const auto calls = calls_in_order(sweep, prepared, "sync,rename");
    // A call of `kind` on the trial's `rel`, or on a name that begins so when `prefix`.
    const auto is = [](const std::string& call, const std::string& kind, const std::string& rel, bool prefix = false) {
      const auto at = call.find("/order/" + rel);
      return call.starts_with(kind + " ") && at != std::string::npos &&
             (prefix || at + 7 + rel.size() == call.size());
    };
    const auto flushed_after_rename = [&](const std::string& renamed_prefix, const std::string& folder) {
      const auto renamed = std::find_if(calls.begin(), calls.end(),
                                        [&](const std::string& call) { return is(call, "rename", renamed_prefix, true); });
      EXPECT_NE(renamed, calls.end()) << "no rename of " << renamed_prefix;
      return renamed != calls.end() &&
             std::any_of(renamed, calls.end(), [&](const std::string& call) { return is(call, "sync", folder); });
    };
    EXPECT_TRUE(flushed_after_rename("data/Zarvo/instances/.zarvo-new-", "data/Zarvo/instances"))
        << "instances/ is not flushed";
    if (name != "pack install") continue;
    const std::string part = "data/Zarvo/downloads/fresh.mrpack.part";
    const auto renamed = std::find_if(calls.begin(), calls.end(), [&](const std::string& call) { return is(call, "rename", part); });
    ASSERT_NE(renamed, calls.end());
    EXPECT_TRUE(std::any_of(calls.begin(), renamed, [&](const std::string& call) { return is(call, "sync", part); }))
        << "the pack is named before it is flushed";
    EXPECT_TRUE(flushed_after_rename(part, "data/Zarvo/downloads")) << "downloads/ is not flushed";
  }
}

// The flushes of a new instance follow its folders, not its files: a pack of many more files in the same folders
// costs no more flushes.
TEST(Publishing, AnImportFlushesPerFolderNotPerFile) {
  const auto syncs_for = [](std::size_t files) {
    Sweep sweep;
    std::map<std::string, std::string> overrides;
    for (std::size_t i = 0; i < files; ++i) {
      overrides[fmt::format("config/{}/f{}.cfg", i % 2 ? "odd" : "even", i)] = fmt::format("file {}", i);
    }
    const auto pack = sweep.fixture().base / "home/Downloads/many.mrpack";
    fs::create_directories(pack.parent_path());
    pack_archive(pack, json::array(), overrides, {{"minecraft", "1.20.1"}, {"fabric-loader", "0.15.0"}});
    const auto imported = sweep.run(sweep.copy("count"), "import_modpack",
                                    {{"path", "{base}/home/Downloads/many.mrpack"}}, Action::none, 0, "sync");
    EXPECT_TRUE(imported.ok()) << imported.outcome.out << imported.outcome.err;
    return imported.outcome.calls;
  };
  const long few = syncs_for(4);
  const long many = syncs_for(60);
  EXPECT_GT(few, 0);
  EXPECT_EQ(many, few) << "a pack of 60 files takes " << many << " flushes, one of 4 files " << few;
}

// A file copied into a game folder (from another instance, or picked by the player) replaces the old one by a
// rename: its bytes go to disk first, and its folder after.
TEST(Publishing, ACopiedGameFileIsFlushedBeforeItReplacesTheOldOne) {
  struct Copy {
    const char* command;
    long renames;
  };
  for (const auto& copy : {Copy{"import_from_instance", 2}, Copy{"add_files", 2}}) {
    SCOPED_TRACE(copy.command);
    Sweep sweep;
    Prepared prepared;
    const auto from = made_instance(sweep, prepared, "From");
    const auto to = made_instance(sweep, prepared, "To");
    const auto game = [&](const std::string& id) { return sweep.fixture().data_root() / "instances" / id / "game"; };
    zarvo_fakes::write_text(game(from) / "config/a.cfg", "theirs");
    zarvo_fakes::write_text(game(from) / "config/deep/b.cfg", "theirs too");
    zarvo_fakes::write_text(game(to) / "config/a.cfg", "old");
    prepared.command = copy.command;
    if (prepared.command == "import_from_instance") {
      prepared.args = {{"fromId", from}, {"toId", to}, {"categories", {"config"}}};
    } else {
      zarvo_fakes::write_text(sweep.fixture().base / "home/Downloads/a.cfg", "picked");
      zarvo_fakes::write_text(sweep.fixture().base / "home/Downloads/c.cfg", "picked too");
      prepared.args = {{"id", to}, {"rel", "config"},
                       {"paths", {"{base}/home/Downloads/a.cfg", "{base}/home/Downloads/c.cfg"}}};
    }
    const auto calls = calls_in_order(sweep, prepared, "sync,rename");
    long renames = 0;
    for (auto call = calls.begin(); call != calls.end(); ++call) {
      if (!call->starts_with("rename ") || call->find("/.zarvo-") == std::string::npos) continue;
      ++renames;
      // Each trial names its temporary afresh: the flush of one in the same folder must come right before.
      const auto folder = fs::path(call->substr(7)).parent_path().string();
      EXPECT_TRUE(call != calls.begin() && (call - 1)->starts_with("sync " + folder + "/.zarvo-"))
          << *call << " without a flush before";
      // The name it takes is on disk only with its folder.
      EXPECT_NE(std::find(call, calls.end(), "sync " + folder), calls.end()) << *call << " without a flush after";
    }
    EXPECT_EQ(renames, copy.renames);
  }
}

// A save is done only once its folder is flushed too: a failure there is an error that names the file, never a
// success.
TEST(SingleFileSaves, AFailedFlushIsAnErrorNamingTheFile) {
  Sweep sweep;
  const auto settings = core_settings_save(sweep);
  fs::create_directories(sweep.fixture().data_root());
  const auto learned = sweep.run(sweep.copy("learn"), settings.command, settings.args, Action::none, 0, "sync");
  ASSERT_TRUE(learned.ok()) << learned.outcome.err;
  ASSERT_EQ(learned.outcome.calls, 3) << "the file's flush, its flush once published and its folder's";
  for (const long at : {1L, 2L, 3L}) {
    SCOPED_TRACE(at);
    const auto place = sweep.copy("flush");
    const auto failed = sweep.run(place, settings.command, settings.args, Action::eio, at, "sync");
    EXPECT_EQ(failed.line.value("error", ""),
              "writing " + (place.data_root() / "settings.json").string() + ": Input/output error (os error 5)");
    EXPECT_TRUE(failed.line.value("answering", false));
    EXPECT_EQ(fs::exists(place.data_root() / "settings.json"), at >= 2) << "the flush of the file comes first";
    EXPECT_FALSE(fs::exists(place.data_root() / "settings.tmp"));
  }
}

INSTANTIATE_TEST_SUITE_P(Operations, CrashSweep, ::testing::ValuesIn(operations()),
                         [](const ::testing::TestParamInfo<Operation>& info) {
                           std::string name;
                           for (const char c : info.param.name) name += std::isalnum(c) ? c : '_';
                           return name;
                         });

}  // namespace
