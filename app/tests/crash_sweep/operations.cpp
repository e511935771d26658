// The rows of the crash-point sweep: each prepares its fixture and names the command swept.

#include "crash_sweep/operations.hpp"

#include <zip.h>

#include <fstream>

#include <gtest/gtest.h>

#include "zarvo_core/base/hashing.hpp"
#include "zarvo_fakes/images.hpp"

namespace crash_sweep {

using zarvo_fakes::sha1_hex;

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

// Settings and mod configuration copied from one instance into another that has settings of its own: the copies
// keep their files' modes, the replaced settings are backed up, and the target's world stays.
Prepared instance_import(Sweep& sweep) {
  Prepared prepared;
  const auto from = made_instance(sweep, prepared, "From");
  auto player = prepared.player;
  const auto to = made_instance(sweep, prepared, "To");
  prepared.player.insert(player.begin(), player.end());
  const auto game = [&](const std::string& id) { return sweep.fixture().base / "data/Zarvo/instances" / id / "game"; };
  zarvo_fakes::write_text(game(from) / "options.txt", "fov:70");
  zarvo_fakes::write_text(game(from) / "config/a.cfg", "a");
  zarvo_fakes::write_text(game(from) / "config/tool.sh", "#!/bin/sh\n");
  fs::permissions(game(from) / "config/tool.sh", fs::perms::owner_all | fs::perms::group_read);
  prepared.player["data/Zarvo/instances/" + from + "/game/options.txt"] = "fov:70";
  prepared.player.erase("data/Zarvo/instances/" + to + "/game/options.txt");
  prepared.command = "import_from_instance";
  prepared.args = {{"fromId", from}, {"toId", to}, {"categories", {"options", "config"}}};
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

// A server moved to another game version: the new jar, the old one as its backup and the record arrive together.
Prepared server_version_change(Sweep& sweep) {
  sweep.hosting();
  const auto made = sweep.run(sweep.fixture(), "server_create",
                              {{"name", "Moved"}, {"software", "paper"}, {"mcVersion", "1.20.1"}, {"memoryMb", 1024}});
  EXPECT_TRUE(made.ok()) << made.outcome.out << made.outcome.err;
  const std::string id = made.line["value"]["id"];
  const std::string data = "data/net.pellorin.zarvo/servers/" + id + "/data/";
  // The jar installed before differs from the new one, so the old and the new state can be told apart.
  zarvo_fakes::write_text(sweep.fixture().base / (data + "server.jar"), "the jar before");
  Prepared prepared{"server_change_version", {{"id", id}, {"mcVersion", "1.21.4"}}};
  prepared.player = {{data + "world/level.dat", "played"}};
  for (const auto& [rel, bytes] : prepared.player) zarvo_fakes::write_text(sweep.fixture().base / rel, bytes);
  prepared.compared.push_back("data/net.pellorin.zarvo");
  return prepared;
}

// The first offline account on a new home: the data root is made with it.
Prepared first_offline_account(Sweep&) { return {"add_offline_account", {{"name", "Steve"}}}; }

// The first Microsoft sign-in on a new home.
Prepared first_sign_in(Sweep& sweep) {
  sweep.sign_in().pending_polls = 0;
  Prepared prepared{"login", json::object()};
  // The sign-in's expiry is counted from the time it is made.
  prepared.masked = [](std::string bytes) {
    return std::regex_replace(bytes, std::regex("\"mc_expires_at\": *[0-9]+"), "\"mc_expires_at\": 0");
  };
  return prepared;
}

// The first Bedrock instance on a new home: the configuration folder is made with it.
Prepared first_bedrock_instance(Sweep&) {
  Prepared prepared{"bedrock_create", {{"name", "Pocket"}}};
  prepared.masked = [](std::string bytes) {
    return std::regex_replace(bytes, std::regex("\"id\": *\"b[0-9a-f]+\""), "\"id\": \"<new>\"");
  };
  return prepared;
}

// A stage the program's earlier version left in instances/ when a kill cut its update short, taken from the
// fixtures of that version's own runs, recovered by a start. Its journal names the data root of then. A file the
// update moved is told to be its own by a change time not later than the stage's: every copy of a trial's folder
// makes its files anew, in the order the fixture's folder lists them, so the stage is named to be listed after
// the instance (its journal along with it).
Prepared legacy_update(Sweep& sweep, const std::string& fixture) {
  const auto from = fs::path(ZARVO_SOURCE_DIR) / "core/tests/modpacks/legacy_update" / fixture;
  const auto instances = sweep.fixture_root() / "instances";
  fs::create_directories(instances);
  fs::copy(from / "instances", instances, fs::copy_options::recursive);
  std::ifstream folders(from / "folders");
  for (std::string rel; std::getline(folders, rel);) {
    if (!rel.empty()) fs::create_directories(instances / rel);
  }
  fs::path stage;
  for (const auto& entry : fs::directory_iterator(instances)) {
    if (entry.path().filename().string().starts_with(".zarvo-update-")) stage = entry.path();
  }
  for (int n = 0;; ++n) {
    std::vector<std::string> listed;
    for (const auto& entry : fs::directory_iterator(instances)) listed.push_back(entry.path().filename().string());
    if (listed.back() == stage.filename().string()) break;
    if (n == 64) {
      ADD_FAILURE() << "no stage name is listed after the instance";
      break;
    }
    const auto renamed = instances / fmt::format(".zarvo-update-{:016x}", 0x1000 + n);
    auto journal = zarvo_fakes::read_text(stage / "journal");
    const auto from = zarvo_core::hashing::hex("/" + stage.filename().string() + "/");
    const auto to = zarvo_core::hashing::hex("/" + renamed.filename().string() + "/");
    for (auto at = journal.find(from); at != std::string::npos; at = journal.find(from, at + to.size())) {
      journal.replace(at, from.size(), to);
    }
    zarvo_fakes::write_text(stage / "journal", journal);
    fs::rename(stage, renamed);
    stage = renamed;
  }
  const auto game = instances / "test-pack/game";
  const auto move_back = [&](const std::string& rel, const std::string& staged, bool keep_placed) {
    fs::create_directories((stage / staged).parent_path());
    fs::copy_file(game / rel, stage / staged);
    if (!keep_placed) fs::remove(game / rel);
  };
  if (fixture == "third-move") {
    // Killed with its first move's file set aside and not yet replaced, its second copied onto another disk and
    // not yet removed from the stage, its third done.
    move_back("config/edited.cfg", "overrides/config/edited.cfg", false);
    move_back("mods/a-2.jar", "overrides/mods/a-2.jar", true);
  } else {
    // Killed once its records were saved and the dropped files were gone.
    fs::remove(game / "mods/a-1.jar");
    fs::remove(game / "mods/x-1.jar");
  }
  Prepared prepared{"", nullptr};
  const std::string kept = "data/Zarvo/instances/test-pack/game/";
  prepared.player = {{kept + "mods/mine.jar", "mine"}, {kept + "saves/World/level.dat", "world"}};
  // An instance noted for its report stays noted once the report is cleared: a note only says where to look.
  prepared.ignored = [](const std::string& rel) {
    return lock_file(rel) || owner_file(rel) || rel.starts_with("data/Zarvo/reports");
  };
  return prepared;
}

std::vector<Operation> operations() {
  return {
      {"pack update", pack_update, 2, {}},
      {"instance create", instance_create, 1, {}},
      {"instance rename", instance_rename, 1, {}},
      {"instance duplicate", instance_duplicate, 1, {}},
      // A backup of a replaced setting that fails is passed over, and the copy answers success without it.
      {"instance import", instance_import, 1, {Fault::success_despite_failure}},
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
      {"server version change", server_version_change, 1, {}},
      {"first offline account", first_offline_account, 1, {}},
      {"first sign-in", first_sign_in, 1, {}},
      {"first Bedrock instance", first_bedrock_instance, 1, {}},
      {"legacy update undo", [](Sweep& sweep) { return legacy_update(sweep, "third-move"); }, 1, {}},
      {"legacy update finish", [](Sweep& sweep) { return legacy_update(sweep, "saved"); }, 1, {}},
  };
}

}  // namespace crash_sweep
