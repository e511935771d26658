// Modpacks against .mrpack fixtures written with libzip and the Modrinth fake: the index, import, install,
// update and its check, export and search.

#include "zarvo_core/modpacks/modpack.hpp"

#include "zarvo_core/base/staged_change.hpp"

#include <fcntl.h>
#include <signal.h>
#include <linux/fs.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zip.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <future>
#include <random>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "zarvo_core/base/archive.hpp"
#include "zarvo_core/base/hashing.hpp"
#include "zarvo_core/base/text.hpp"
#include "zarvo_core/content/mods.hpp"
#include "zarvo_fakes/modrinth.hpp"
#include "zarvo_fakes/test_support.hpp"

namespace fs = std::filesystem;
namespace modpack = zarvo_core::modpack;
using nlohmann::json;
using zarvo_core::instance::Instance;
using zarvo_core::instance::Loader;
using zarvo_core::instance::ModpackSource;
using zarvo_fakes::error_of;
using zarvo_fakes::Failure;
using zarvo_fakes::ModrinthFake;
using zarvo_fakes::read_text;
using zarvo_fakes::ScopedEnv;
using zarvo_fakes::sha1_hex;
using zarvo_fakes::TempDir;
using zarvo_fakes::wait_child;
using zarvo_fakes::write_text;

namespace {

using Entries = std::vector<std::pair<std::string, std::string>>;

// Sets how one entry is written (its compression, its encryption) once it is added.
using Shape = std::function<void(zip_t*, zip_uint64_t index, const std::string& name)>;

// A ZIP written with libzip itself, entry names exactly as given.
void write_zip(const fs::path& path, const Entries& entries, const Shape& shape = {}) {
  int code = 0;
  zip_t* zip = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
  ASSERT_NE(zip, nullptr);
  std::vector<std::string> held;
  held.reserve(entries.size());
  for (const auto& [name, bytes] : entries) {
    held.push_back(bytes);
    zip_source_t* source = zip_source_buffer(zip, held.back().data(), held.back().size(), 0);
    const zip_int64_t index = zip_file_add(zip, name.c_str(), source, ZIP_FL_ENC_UTF_8);
    ASSERT_GE(index, 0) << name;
    if (shape) shape(zip, static_cast<zip_uint64_t>(index), name);
  }
  ASSERT_EQ(zip_close(zip), 0);
}

// Stores the entry `name` uncompressed (so its bytes stand in the file as they are), or encrypts it.
Shape stored(const std::string& name) {
  return [name](zip_t* zip, zip_uint64_t index, const std::string& entry) {
    if (entry == name) ASSERT_EQ(zip_set_file_compression(zip, index, ZIP_CM_STORE, 0), 0);
  };
}
Shape encrypted(const std::string& name) {
  return [name](zip_t* zip, zip_uint64_t index, const std::string& entry) {
    if (entry == name) ASSERT_EQ(zip_file_set_encryption(zip, index, ZIP_EM_TRAD_PKWARE, "secret"), 0);
  };
}

// Marks the stored entry `name` in `bytes` as compressed by a method no reader here knows (imploded), in its
// local header and in the central directory alike.
void mark_imploded(std::string& bytes, const std::string& name) {
  int marked = 0;
  for (auto at = bytes.find(name); at != std::string::npos; at = bytes.find(name, at + 1)) {
    if (at >= 30 && bytes.compare(at - 30, 4, "PK\x03\x04") == 0) bytes[at - 30 + 8] = 6, ++marked;
    if (at >= 46 && bytes.compare(at - 46, 4, "PK\x01\x02") == 0) bytes[at - 46 + 10] = 6, ++marked;
  }
  EXPECT_EQ(marked, 2) << name;
}

json file_entry(const std::string& path, const std::string& bytes, std::vector<std::string> urls) {
  return {{"path", path}, {"hashes", {{"sha1", sha1_hex(bytes)}, {"sha512", "00"}}}, {"downloads", urls},
          {"fileSize", bytes.size()}};
}

json index_of(json files, json deps = {{"minecraft", "1.20.1"}, {"fabric-loader", "0.15.0"}},
              std::string name = "Test Pack") {
  return {{"formatVersion", 1}, {"game", "minecraft"}, {"versionId", "1"}, {"name", name},
          {"files", files}, {"dependencies", deps}};
}

std::set<std::string> tree_of(const fs::path& root) {
  std::set<std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (!it->is_directory()) out.insert(it->path().lexically_relative(root).string());
  }
  return out;
}

// ---- a deflate bomb, made in a moment ----

constexpr std::size_t mib = 1u << 20;

// `size` zero bytes (whole MiB) as raw deflate: one MiB compressed once and repeated. The piece ends in a full
// flush and refers to nothing before it, so the copies follow each other as they are; then an empty last block.
std::string deflated_zeros(std::uint64_t size) {
  const std::string zeros(mib, '\0');
  z_stream stream{};
  EXPECT_EQ(deflateInit2(&stream, 9, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY), Z_OK);
  std::string piece(deflateBound(&stream, mib) + 64, '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(zeros.data()));
  stream.avail_in = mib;
  stream.next_out = reinterpret_cast<Bytef*>(piece.data());
  stream.avail_out = static_cast<uInt>(piece.size());
  EXPECT_EQ(deflate(&stream, Z_FULL_FLUSH), Z_OK);
  piece.resize(piece.size() - stream.avail_out);
  deflateEnd(&stream);
  std::string out;
  for (std::uint64_t i = 0; i < size / mib; ++i) out += piece;
  return out + std::string("\x03\x00", 2);
}

std::uint32_t crc32_of(std::string_view bytes) {
  return static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(bytes.data()),
                                          static_cast<uInt>(bytes.size())));
}

std::uint32_t crc32_of_zeros(std::uint64_t size) {
  const uLong piece = crc32_of(std::string(mib, '\0'));
  uLong crc = 0;
  for (std::uint64_t i = 0; i < size / mib; ++i) crc = crc32_combine(crc, piece, mib);
  return static_cast<std::uint32_t>(crc);
}

void put16(std::string& out, std::uint32_t value) {
  out.push_back(static_cast<char>(value & 0xFF));
  out.push_back(static_cast<char>((value >> 8) & 0xFF));
}
void put32(std::string& out, std::uint32_t value) {
  put16(out, value & 0xFFFF);
  put16(out, value >> 16);
}

// A ZIP of stored entries and, last, the entry `name` holding `zeros` zero bytes deflated as above.
std::string zip_with_zeros(const Entries& stored, const std::string& name, std::uint64_t zeros) {
  struct Item {
    std::string name;
    std::uint16_t method;
    std::uint32_t crc;
    std::string data;
    std::uint64_t size;
  };
  std::vector<Item> items;
  for (const auto& [entry, bytes] : stored) items.push_back({entry, 0, crc32_of(bytes), bytes, bytes.size()});
  items.push_back({name, 8, crc32_of_zeros(zeros), deflated_zeros(zeros), zeros});
  std::string out;
  std::string central;
  for (const auto& item : items) {
    const auto offset = static_cast<std::uint32_t>(out.size());
    const auto header = [&](std::string& to, bool in_central) {
      put32(to, in_central ? 0x02014b50 : 0x04034b50);
      if (in_central) put16(to, 20);
      put16(to, 20);
      put16(to, 0);
      put16(to, item.method);
      put16(to, 0);
      put16(to, (0 << 9) | (1 << 5) | 1);
      put32(to, item.crc);
      put32(to, static_cast<std::uint32_t>(item.data.size()));
      put32(to, static_cast<std::uint32_t>(item.size));
      put16(to, static_cast<std::uint32_t>(item.name.size()));
      put16(to, 0);
      if (in_central) {
        for (int field = 0; field < 3; ++field) put16(to, 0);  // comment, disk, internal attributes
        put32(to, 0);
        put32(to, offset);
      }
      to += item.name;
    };
    header(out, false);
    out += item.data;
    header(central, true);
  }
  const auto at = static_cast<std::uint32_t>(out.size());
  out += central;
  put32(out, 0x06054b50);
  put32(out, 0);  // this disk, the directory's disk
  put16(out, static_cast<std::uint32_t>(items.size()));
  put16(out, static_cast<std::uint32_t>(items.size()));
  put32(out, static_cast<std::uint32_t>(central.size()));
  put32(out, at);
  put16(out, 0);
  return out;
}

class Packs : public ::testing::Test {
 protected:
  Packs() {
    for (const auto& [name, value] : fake_.environment()) env_.push_back(std::make_unique<ScopedEnv>(name, value));
  }

  // A mod file served by the CDN at /data/<id>/<name>.
  std::string cdn_file(const std::string& name, const std::string& bytes, const std::string& id = "files") {
    fake_.cdn().serve("/data/" + id + "/" + name, bytes);
    return fake_.file_url(id, name);
  }
  fs::path pack(const json& index, const Entries& extra = {}, const std::string& name = "pack.mrpack") {
    Entries entries{{"modrinth.index.json", index.dump()}};
    entries.insert(entries.end(), extra.begin(), extra.end());
    const auto path = dir_ / name;
    write_zip(path, entries);
    return path;
  }
  Instance import(const fs::path& path, std::vector<std::pair<std::size_t, std::size_t>>* events = nullptr) {
    modpack::Job job;
    job.progress = [events](std::size_t done, std::size_t total) {
      if (events) events->emplace_back(done, total);
    };
    return modpack::import_mrpack(client_, dirs_, path, job);
  }
  std::size_t instance_count() const { return Instance::list(dirs_).size(); }
  std::size_t cdn_downloads() {
    std::size_t n = 0;
    for (const auto& p : fake_.cdn().request_log()) n += p.starts_with("/data/files/");
    return n;
  }

  ModrinthFake fake_;
  std::vector<std::unique_ptr<ScopedEnv>> env_;
  TempDir dir_;
  zarvo_core::paths::Dirs dirs_{dir_.path() / "Zarvo"};
  zarvo_core::http::Client client_ = zarvo_core::http_client();
};

}  // namespace

// ---- the index -------------------------------------------------------------------------------------------------

TEST(SafeRel, PlainRelativeNamesPassAndEverythingElseFails) {
  for (const std::string path : {"a/b", "a/./b", "a//b", "a\\..\\b", "a/b/", "mods/x.jar"}) {
    EXPECT_EQ(modpack::safe_rel(path), fs::path(path)) << path;
  }
  for (const std::string path : {"", "/a", "./a", "../a", "a/../b", "a/..", "/"}) {
    EXPECT_EQ(error_of([&] { modpack::safe_rel(path); }), "unsafe path in modpack: " + path) << path;
  }
}

TEST_F(Packs, IndexReadingRules) {
  write_zip(dir_ / "case.mrpack", {{"Modrinth.Index.json", index_of(json::array()).dump()}});
  EXPECT_TRUE(error_of([&] { modpack::read_index(dir_ / "case.mrpack"); })
                  .starts_with("not a Modrinth modpack (modrinth.index.json is missing): "));
  write_text(dir_ / "plain.mrpack", "not a zip at all");
  const auto not_zip = error_of([&] { modpack::read_index(dir_ / "plain.mrpack"); });
  EXPECT_EQ(not_zip.find("not a Modrinth modpack"), std::string::npos) << not_zip;
  EXPECT_NE(not_zip, "<no error>");

  // env null, missing, {} and a client of another case keep the file; only "unsupported" drops it.
  json files = json::array();
  for (const json env : {json(nullptr), json::object(), json{{"client", "Unsupported"}}, json{{"client", "unsupported"}}}) {
    auto f = file_entry("mods/a.jar", "a", {"https://x/a"});
    f["env"] = env;
    files.push_back(f);
  }
  files.push_back(file_entry("mods/b.jar", "b", {}));
  const auto index = modpack::read_index(pack(index_of(files)));
  ASSERT_EQ(index.files.size(), 5u);
  std::vector<bool> client;
  for (const auto& f : index.files) client.push_back(modpack::for_client(f));
  EXPECT_EQ(client, (std::vector<bool>{true, true, true, false, true}));

  struct Case {
    json deps;
    Loader loader;
    std::optional<std::string> version;
  };
  for (const auto& c : std::vector<Case>{
           {{{"minecraft", "1.20.1"}, {"forge", "47"}, {"neoforge", "20.1"}}, Loader::neoforge, "20.1"},
           {{{"minecraft", "1.20.1"}, {"quilt-loader", "0.2"}, {"fabric-loader", "0.15"}}, Loader::fabric, "0.15"},
           {{{"minecraft", "1.20.1"}}, Loader::vanilla, std::nullopt}}) {
    const auto deps = modpack::parse_deps(modpack::parse_index(index_of(json::array(), c.deps).dump()));
    EXPECT_EQ(deps.loader, c.loader) << c.deps.dump();
    EXPECT_EQ(deps.loader_version, c.version);
    EXPECT_EQ(deps.mc_version, "1.20.1");
  }
  EXPECT_EQ(error_of([] { modpack::parse_deps(modpack::parse_index(index_of(json::array(), {{"forge", "1"}}).dump())); }),
            "the pack does not name a Minecraft version");
  auto no_sha1 = file_entry("a", "a", {});
  no_sha1["hashes"] = {{"sha512", "00"}};
  EXPECT_TRUE(error_of([&] { modpack::parse_index(index_of({no_sha1}).dump()); }).starts_with("missing field `sha1`"));
  EXPECT_TRUE(error_of([] { modpack::parse_index(R"({"name":"a","name":"b","files":[],"dependencies":{}})"); })
                  .starts_with("duplicate field `name`"));
  EXPECT_TRUE(error_of([] { modpack::parse_index(R"({"name":"a","files":[],"dependencies":{"minecraft":1}})"); })
                  .starts_with("invalid type"));
}

// A damaged index or one past its cap fails as such, not as a missing one; an index that is there but cannot be
// opened counts as missing. Each ends the import before an instance is made, overrides or not.
TEST_F(Packs, AnIndexThatCannotBeReadSaysWhy) {
  const std::string missing = "not a Modrinth modpack (modrinth.index.json is missing): ";
  const Entries overrides = {{"overrides/options.txt", "fov:90"}};
  Entries entries = {{"modrinth.index.json", index_of(json::array()).dump()}, overrides.front()};
  // Stored, and one letter of the name changed after its checksum was taken: still JSON, still UTF-8.
  write_zip(dir_ / "damaged.mrpack", entries, stored("modrinth.index.json"));
  auto damaged = read_text(dir_ / "damaged.mrpack");
  const auto letter = damaged.find("Test Pack");
  ASSERT_NE(letter, std::string::npos);
  damaged[letter] = 'B';
  write_text(dir_ / "damaged.mrpack", damaged);
  write_text(dir_ / "large.mrpack", zip_with_zeros(overrides, "modrinth.index.json", 17 * mib));
  write_zip(dir_ / "locked.mrpack", entries, encrypted("modrinth.index.json"));
  write_zip(dir_ / "none.mrpack", overrides);
  struct Case {
    std::string file;
    std::string error;
  };
  for (const auto& c : std::vector<Case>{
           {"damaged.mrpack", "CRC error"},
           {"large.mrpack", "the archive entry modrinth.index.json is too large (at most 16384 KB)"},
           {"locked.mrpack", missing + "No password provided"},
           {"none.mrpack", missing + "No such file"},
       }) {
    EXPECT_EQ(error_of([&] { modpack::read_index(dir_ / c.file); }), c.error) << c.file;
    EXPECT_EQ(error_of([&] { import(dir_ / c.file); }), c.error) << c.file;
  }
  EXPECT_EQ(instance_count(), 0u);
  EXPECT_TRUE(!fs::exists(dirs_.instances_dir()) || fs::is_empty(dirs_.instances_dir()));
}

// ---- import ----------------------------------------------------------------------------------------------------

TEST_F(Packs, HostilePacksWriteNothingOutsideTheGameFolder) {
  const auto jar = cdn_file("x.jar", "x bytes");
  const auto path = pack(index_of({file_entry("mods\\x.jar", "x bytes", {jar})}),
                         {{"overrides/../instance.json", "{}"},
                          {"client-overrides/a/../../b", "b"},
                          {"/abs", "abs"},
                          {"overrides\\..\\..\\escape", "e"},
                          {"overridesx/a.txt", "no"},
                          {"overrides/config\\c.txt", "c"}});
  const auto made = import(path);
  const auto game = made.game_dir(dirs_);
  EXPECT_EQ(tree_of(game), (std::set<std::string>{"mods/x.jar", "config/c.txt"}));
  EXPECT_EQ(read_text(dirs_.instance_dir(made.id) / "modpack_files.json"), R"(["mods/x.jar","config/c.txt"])");
  EXPECT_EQ(tree_of(dirs_.instance_dir(made.id)),
            (std::set<std::string>{".zarvo-id", "instance.json", "modpack_files.json", "mods.json", "game/mods/x.jar",
                                   "game/config/c.txt"}));
  EXPECT_FALSE(fs::exists(dirs_.root / "instances" / "b"));
  EXPECT_FALSE(fs::exists(dirs_.root / "escape"));
}

TEST_F(Packs, ImportFillsFromAcceptedSourcesReportsProgressAndRecordsWhatItOwns) {
  const auto a = cdn_file("a.jar", "a bytes");
  fake_.github().serve("/u/r/releases/download/1/b.jar", "b bytes");
  fake_.gitlab().serve("/u/r/-/raw/c.jar", "c bytes");
  json files = {file_entry("mods/a.jar", "a bytes", {"https://elsewhere.example/a.jar", a}),
                file_entry("mods/b.jar", "b bytes", {fake_.github().base_url() + "/u/r/releases/download/1/b.jar"}),
                file_entry("mods/c.jar", "c bytes", {fake_.gitlab().base_url() + "/u/r/-/raw/c.jar"})};
  auto skipped = file_entry("../server-only.jar", "s", {});
  skipped["env"] = {{"client", "unsupported"}};
  files.push_back(skipped);
  const auto path = pack(index_of(files, {{"minecraft", "1.20.1"}, {"fabric-loader", "0.15.0"}},
                                  "A pack whose name is longer than forty characters, ünicode"),
                         {{"overrides/config/b.txt", "from overrides"},
                          {"client-overrides/config/b.txt", "from client"},
                          {"overrides/", ""}});
  std::vector<std::pair<std::size_t, std::size_t>> events;
  const auto made = import(path, &events);
  EXPECT_EQ(events, (std::vector<std::pair<std::size_t, std::size_t>>{{1, 3}, {2, 3}, {3, 3}}));
  EXPECT_EQ(made.name, "A pack whose name is longer than forty c");
  EXPECT_EQ(made.mc_version, "1.20.1");
  EXPECT_EQ(made.loader, Loader::fabric);
  EXPECT_EQ(made.loader_version, "0.15.0");
  EXPECT_EQ(made.modpack, std::nullopt) << "the fake does not know this pack file";
  const auto game = made.game_dir(dirs_);
  EXPECT_EQ(read_text(game / "mods/b.jar"), "b bytes");
  EXPECT_EQ(read_text(game / "config/b.txt"), "from client");
  EXPECT_EQ(read_text(dirs_.instance_dir(made.id) / "modpack_files.json"),
            R"(["mods/a.jar","mods/b.jar","mods/c.jar","config/b.txt","config/b.txt"])");
  EXPECT_EQ(Instance::load(dirs_, made.id), made);

  // A pack with nothing to download sends no progress; its record is the override alone.
  events.clear();
  const auto bare = import(pack(index_of(json::array()), {{"overrides/options.txt", "fov:90"}}, "bare.mrpack"), &events);
  EXPECT_TRUE(events.empty());
  EXPECT_EQ(read_text(dirs_.instance_dir(bare.id) / "modpack_files.json"), R"(["options.txt"])");
}

TEST_F(Packs, ImportLinksAPackModrinthKnows) {
  const auto jar = cdn_file("a.jar", "a bytes");
  const auto path = pack(index_of({file_entry("mods/a.jar", "a bytes", {jar})}));
  fake_.add_project({"packproj", "The Pack", std::nullopt, "modpack"});
  fake_.add_project({"modproj", "A Mod", std::nullopt, "mod"});
  fake_.add_version({"packv1", "packproj", "1.0", {{"pack.mrpack", read_text(path)}}});
  fake_.add_version({"modv1", "modproj", "2.0", {{"a.jar", "a bytes"}}});
  const auto made = import(path);
  EXPECT_EQ(made.modpack, (ModpackSource{"packproj", "packv1", "1.0", "The Pack"}));
  EXPECT_EQ(Instance::load(dirs_, made.id).modpack, made.modpack);
  EXPECT_NE(read_text(dirs_.instance_dir(made.id) / "mods.json").find("modproj"), std::string::npos);
}

TEST_F(Packs, AnImportThatCannotFillLeavesNoInstance) {
  const auto a = cdn_file("a.jar", "a bytes");
  const auto b = cdn_file("b.jar", "other bytes");
  const auto c = cdn_file("c.jar", "c bytes");
  std::string long_path;
  while (long_path.size() < 4100) long_path += std::string(200, 'd') + "/";
  long_path += "x.jar";
  struct Case {
    std::string name;
    json files;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"http only", {file_entry("mods/h.jar", "h", {"http://cdn.modrinth.com/h.jar", "ftp://x/h.jar"})},
       "no allowed download source for mods/h.jar"},
      {"backslash climb", {file_entry("a\\..\\..\\b", "a", {a})}, "unsafe path in modpack: a\\..\\..\\b"},
      {"nul", {file_entry(std::string("mods/a\0.jar", 10), "a", {a})}, "unsafe path in modpack: mods/a"},
      {"a folder", {file_entry("mods/a.jar", "a bytes", {a}), file_entry("mods\\", "a", {a})},
       "the pack path mods\\ names a folder, not a file"},
      {"a folder by its dot", {file_entry("config/.", "a", {a})}, "the pack path config/. names a folder, not a file"},
      {"a folder another file needs", {file_entry("config", "a bytes", {a}), file_entry("config/b.txt", "b", {b})},
       "the pack path config names a folder, not a file"},
      {"a name too long", {file_entry("mods/" + std::string(256, 'n') + ".jar", "a", {a})},
       "the pack path mods/" + std::string(256, 'n') + ".jar is too long"},
      {"a path too long", {file_entry(long_path, "a", {a})}, "the pack path " + long_path + " is too long"},
      {"mismatch on the second",
       {file_entry("mods/a.jar", "a bytes", {a}), file_entry("mods/b.jar", "b bytes", {b}),
        file_entry("mods/c.jar", "c bytes", {c})},
       "SHA1 mismatch for " + b},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake_.cdn().reset_counters();
    const auto error = error_of([&] { import(pack(index_of(c.files))); });
    EXPECT_NE(error.find(c.error), std::string::npos) << error;
    EXPECT_EQ(instance_count(), 0u);
    EXPECT_TRUE(!fs::exists(dirs_.instances_dir()) || fs::is_empty(dirs_.instances_dir()));
    if (c.name != "mismatch on the second") EXPECT_EQ(fake_.cdn().requests(), 0u) << "checked before any download";
  }
}

// Every entry is opened before its name is looked at, so one that cannot be read (encrypted, or compressed in a
// way nothing here reads) fails the import wherever it lies, after the downloads, and leaves no instance.
TEST_F(Packs, AnEntryThatCannotBeOpenedFailsTheImportWhereverItLies) {
  const auto index = index_of({file_entry("mods/a.jar", "a bytes", {cdn_file("a.jar", "a bytes")})}).dump();
  int n = 0;
  for (const std::string name : {"extra/notes.txt", "overrides/config/a.txt", "client-overrides/options.txt"}) {
    const Entries entries = {{"modrinth.index.json", index}, {"overrides/config/b.txt", "b"}, {name, "unreadable"}};
    const auto locked = dir_ / fmt::format("locked{}.mrpack", n);
    write_zip(locked, entries, encrypted(name));
    const auto imploded = dir_ / fmt::format("imploded{}.mrpack", n++);
    write_zip(imploded, entries, stored(name));
    auto bytes = read_text(imploded);
    mark_imploded(bytes, name);
    write_text(imploded, bytes);
    for (const auto& [path, error] : std::vector<std::pair<fs::path, std::string>>{
             {locked, "No password provided"}, {imploded, "Compression method not supported"}}) {
      EXPECT_EQ(error_of([&] { import(path); }), error) << path.filename();
      EXPECT_EQ(instance_count(), 0u) << path.filename();
      EXPECT_TRUE(fs::is_empty(dirs_.instances_dir())) << path.filename();
    }
  }
}

// A gigabyte of zeros in a megabyte among the overrides is refused before a byte of it is written. The same
// hand-made entry at a sane size unpacks, so the refusal is the rule's and not a damaged archive's.
TEST_F(Packs, AnOverrideOutOfProportionIsRefusedBeforeItIsWritten) {
  const Entries before = {{"modrinth.index.json", index_of(json::array()).dump()}, {"overrides/config/a.txt", "a"}};
  write_text(dir_ / "sane.mrpack", zip_with_zeros(before, "overrides/zeros.bin", 2 * mib));
  const auto sane = import(dir_ / "sane.mrpack");
  EXPECT_EQ(read_text(sane.game_dir(dirs_) / "zeros.bin"), std::string(2 * mib, '\0'));
  Instance::remove(dirs_, sane.id);

  const auto bomb = zip_with_zeros(before, "overrides/zeros.bin", std::uint64_t{1} << 30);
  EXPECT_LT(bomb.size(), 2 * mib);
  write_text(dir_ / "bomb.mrpack", bomb);
  const std::string refused = "the archive entry overrides/zeros.bin is out of proportion to its compressed size "
                              "(1024 MB from ";
  const auto game = dir_ / "game";
  const auto extracted = error_of([&] { modpack::extract_overrides(dir_ / "bomb.mrpack", game); });
  EXPECT_TRUE(extracted.starts_with(refused)) << extracted;
  EXPECT_TRUE(tree_of(game).empty()) << "not even the entry before it";
  const auto imported = error_of([&] { import(dir_ / "bomb.mrpack"); });
  EXPECT_TRUE(imported.starts_with(refused)) << imported;
  EXPECT_EQ(instance_count(), 0u);
  EXPECT_TRUE(fs::is_empty(dirs_.instances_dir()));
}

// A game or loader version from a pack ends up in file names and request paths: the rule of every stored version
// holds, before an instance is made.
TEST_F(Packs, AVersionThatIsNoSafeNameIsRefused) {
  struct Case {
    json deps;
    std::string error;
  };
  for (const auto& c : std::vector<Case>{
           {{{"minecraft", "../../../../x"}}, "invalid version `../../../../x`"},
           {{{"minecraft", ""}, {"forge", "47.2.0"}}, "invalid version ``"},
           {{{"minecraft", "1.20.1"}, {"fabric-loader", "0.15/../../../x"}}, "invalid version `0.15/../../../x`"},
           {{{"minecraft", "1.20.1"}, {"neoforge", "20.1\\x"}}, "invalid version `20.1\\x`"},
       }) {
    EXPECT_EQ(error_of([&] { modpack::parse_deps(modpack::parse_index(index_of(json::array(), c.deps).dump())); }),
              c.error);
    EXPECT_EQ(error_of([&] { import(pack(index_of(json::array(), c.deps), {{"overrides/options.txt", "x"}})); }),
              c.error);
  }
  EXPECT_EQ(instance_count(), 0u);
  EXPECT_TRUE(!fs::exists(dirs_.instances_dir()) || fs::is_empty(dirs_.instances_dir()));
}

TEST_F(Packs, PackDownloadsStayHttpsThroughRedirects) {
  fake_.cdn().redirect("/data/files/r.jar", "http://198.51.100.7/r.jar");
  const auto error = error_of([&] {
    import(pack(index_of({file_entry("mods/r.jar", "r", {fake_.file_url("files", "r.jar")})})));
  });
  EXPECT_NE(error.find("leaves https"), std::string::npos) << error;
  EXPECT_EQ(instance_count(), 0u);
}

// The import is killed at random moments; after the next start's clearing only whole instances remain.
TEST_F(Packs, AKillDuringAnImportLeavesNoHalfInstance) {
  json files = json::array();
  constexpr int count = 60;
  for (int i = 0; i < count; ++i) {
    const std::string bytes(20000, static_cast<char>('a' + i % 26));
    files.push_back(file_entry(fmt::format("mods/m{}.jar", i), bytes, {cdn_file(fmt::format("m{}.jar", i), bytes)}));
  }
  const auto path = pack(index_of(files), {{"overrides/options.txt", "fov:90"}});
  fake_.cdn().set_latency(std::chrono::milliseconds(2));
  std::mt19937 random(26);
  for (int kill = 0; kill < 20; ++kill) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      try {
        while (true) import(path);
      } catch (...) {
      }
      ::_exit(3);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(5, 400)(random)));
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    Instance::remove_unfinished(dirs_);
    for (const auto& made : Instance::list(dirs_)) {
      ASSERT_EQ(tree_of(made.game_dir(dirs_)).size(), count + 1u) << "after kill " << kill << ": " << made.id;
      Instance::remove(dirs_, made.id);
    }
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(dirs_.instances_dir(), ec)) {
      ADD_FAILURE() << "left behind: " << entry.path();
    }
  }
}

// ---- install ---------------------------------------------------------------------------------------------------

TEST_F(Packs, InstallTakesTheNewestReleaseAndLeavesNoPackFile) {
  const auto jar = cdn_file("a.jar", "a bytes");
  const auto good = read_text(pack(index_of({file_entry("mods/a.jar", "a bytes", {jar})}), {}, "good.mrpack"));
  fake_.add_project({"packproj", "The Pack", std::nullopt, "modpack"});
  fake_.add_version({"rel1", "packproj", "1.0", {{"pack-1.0.mrpack", good}}});
  fake_.add_version({"beta2", "packproj", "2.0-beta", {{"pack-2.0.mrpack", "beta"}}, {"1.20.1"}, {"fabric"}, "beta"});
  const auto made = modpack::install_modpack({}, client_, dirs_, "packproj");
  EXPECT_EQ(made.modpack, (ModpackSource{"packproj", "rel1", "1.0", "The Pack"}));
  EXPECT_EQ(read_text(made.game_dir(dirs_) / "mods/a.jar"), "a bytes");
  EXPECT_TRUE(tree_of(dirs_.root / "downloads").size() <= 1u);  // at most the lock of the name
  EXPECT_FALSE(fs::exists(dirs_.root / "downloads" / "pack-1.0.mrpack"));
  const auto query = fake_.requests().front().query.value_or("");
  EXPECT_NE(query.find("loaders=%5B%22fabric%22%2C%22quilt%22%2C%22forge%22%2C%22neoforge%22%5D"), std::string::npos)
      << query;
  EXPECT_EQ(query.find("game_versions"), std::string::npos);

  // A failing import leaves no pack file either, and no instance.
  fake_.add_project({"broken", "Broken", std::nullopt, "modpack"});
  const auto bad = read_text(pack(index_of({file_entry("mods/z.jar", "z", {"http://x/z"})}), {}, "bad.mrpack"));
  fake_.add_version({"bad1", "broken", "1.0", {{"broken.mrpack", bad}}});
  EXPECT_EQ(error_of([&] { modpack::install_modpack({}, client_, dirs_, "broken"); }),
            "no allowed download source for mods/z.jar");
  EXPECT_FALSE(fs::exists(dirs_.root / "downloads" / "broken.mrpack"));
  EXPECT_EQ(instance_count(), 1u);

  struct Case {
    std::vector<ModrinthFake::File> files;
    std::string error;
  };
  int n = 0;
  for (const auto& c : std::vector<Case>{{{{"X.MRPACK", "x"}}, "unexpected file type: X.MRPACK"},
                                         {{{".mrpack", "x"}}, "invalid file name: .mrpack"},
                                         {{}, "this modpack version has no file"}}) {
    const auto id = fmt::format("odd{}", n++);
    fake_.add_project({id, "Odd", std::nullopt, "modpack"});
    fake_.add_version({id + "v", id, "1.0", c.files});
    EXPECT_EQ(error_of([&] { modpack::install_modpack({}, client_, dirs_, id); }), c.error);
  }
  fake_.add_project({"forgeonly", "Other", std::nullopt, "modpack"});
  fake_.add_version({"fo1", "forgeonly", "1.0", {{"a.mrpack", "x"}}, {"1.20.1"}, {"liteloader"}});
  EXPECT_EQ(error_of([&] { modpack::install_modpack({}, client_, dirs_, "forgeonly"); }),
            "this modpack has no version for a loader Zarvo supports");
  EXPECT_EQ(instance_count(), 1u);
}

// The lock of a pack file lasts as long as the run that holds it. A run that waited on it while the holder
// finished takes it anew under its name, so a third run waits for it instead of holding a lock of its own.
TEST_F(Packs, ThePackFileLockGoesWithItsRun) {
  const auto jar = cdn_file("a.jar", "a bytes");
  const auto bytes = read_text(pack(index_of({file_entry("mods/a.jar", "a bytes", {jar})})));
  fake_.add_project({"packproj", "The Pack", std::nullopt, "modpack"});
  fake_.add_version({"v1", "packproj", "1.0", {{"pack.mrpack", bytes}}});
  fake_.add_project({"goneproj", "Gone", std::nullopt, "modpack"});
  fake_.add_version({"gone", "goneproj", "1.0", {{"gone.mrpack", bytes}}});
  const auto version_of = [&](const std::string& project) {
    return zarvo_core::modrinth::project_versions(client_, project, modpack::pack_loaders(), {}).at(0);
  };
  const auto downloads = dirs_.root / "downloads";
  modpack::install_modpack({}, client_, dirs_, "packproj");
  EXPECT_TRUE(tree_of(downloads).empty());
  fake_.fail_file("gone", "gone.mrpack", {Failure::status, 404});
  EXPECT_NE(error_of([&] { modpack::fetch_pack_file(client_, dirs_, version_of("goneproj")); }), "<no error>");
  EXPECT_TRUE(tree_of(downloads).empty()) << "a failed download leaves no lock";
  const auto version = version_of("packproj");

  const auto lock_file = downloads / ".pack.mrpack.lock";
  // Whether the file at the lock's name is locked by someone right now.
  const auto held = [&] {
    const zarvo_core::fsio::Fd fd(::open(lock_file.c_str(), O_RDONLY | O_CLOEXEC));
    return fd && ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0;
  };
  auto first = std::make_unique<modpack::FetchedPack>(modpack::fetch_pack_file(client_, dirs_, version));
  EXPECT_TRUE(held());
  auto second = std::async(std::launch::async, [&] { return modpack::fetch_pack_file(client_, dirs_, version); });
  // Waits until the second run is queued on the first one's file (the kernel lists waiters with "->").
  const auto waiting = [&] {
    struct stat info {};
    ::stat(lock_file.c_str(), &info);
    const std::string locks = read_text("/proc/locks");
    const std::string tail = ":" + std::to_string(info.st_ino) + " ";
    std::size_t at = 0;
    for (std::string line; at < locks.size(); at += line.size() + 1) {
      line = locks.substr(at, locks.find('\n', at) - at);
      if (line.find("->") != std::string::npos && line.find(tail) != std::string::npos) return true;
    }
    return false;
  };
  for (int i = 0; i < 500 && !waiting(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(second.wait_for(std::chrono::seconds(0)), std::future_status::timeout) << "the second run waits";
  first.reset();
  {
    const auto taken = second.get();
    EXPECT_TRUE(held()) << "the second run holds the lock under its name";
    EXPECT_TRUE(fs::exists(taken.path()));
  }
  EXPECT_TRUE(tree_of(downloads).empty());
}

// A run that holds the pack file and never lets go holds up another run only up to the bound, which then fails
// with a text that names the file; once the lock is free the fetch goes through.
TEST_F(Packs, AHeldPackFileIsWaitedForUpToTheBound) {
  const auto bytes = read_text(pack(index_of({file_entry("mods/a.jar", "a bytes", {cdn_file("a.jar", "a bytes")})})));
  fake_.add_project({"packproj", "The Pack", std::nullopt, "modpack"});
  fake_.add_version({"v1", "packproj", "1.0", {{"pack.mrpack", bytes}}});
  const auto version = zarvo_core::modrinth::project_versions(client_, "packproj", modpack::pack_loaders(), {}).at(0);
  zarvo_core::http::Limits limits;
  limits.part_wait = std::chrono::seconds(1);
  client_.set_limits(limits);
  fs::create_directories(dirs_.root / "downloads");
  {
    const zarvo_core::fsio::FileLock other(dirs_.root / "downloads" / ".pack.mrpack.lock");
    EXPECT_EQ(error_of([&] { modpack::fetch_pack_file(client_, dirs_, version); }),
              "another program is using the pack file pack.mrpack; gave up after 1 s");
    EXPECT_EQ(error_of([&] { modpack::install_modpack({}, client_, dirs_, "packproj"); }),
              "another program is using the pack file pack.mrpack; gave up after 1 s");
  }
  EXPECT_EQ(read_text(modpack::install_modpack({}, client_, dirs_, "packproj").game_dir(dirs_) / "mods/a.jar"),
            "a bytes");
}

// What a killed run left is swept; what a running one holds, links and other files stay.
TEST_F(Packs, StaleLocksAreSweptAndHeldOnesStay) {
  const auto downloads = dirs_.root / "downloads";
  for (const auto* name : {".stale.mrpack.lock", ".held.mrpack.lock", "notes.lock", ".x.mrpack", "y.mrpack.lock"}) {
    write_text(downloads / name, "");
  }
  write_text(dir_ / "outside.lock", "keep");
  fs::create_symlink(dir_ / "outside.lock", downloads / ".link.mrpack.lock");
  const zarvo_core::fsio::Fd holder(::open((downloads / ".held.mrpack.lock").c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_EQ(::flock(holder.get(), LOCK_EX | LOCK_NB), 0);
  EXPECT_EQ(modpack::remove_stale_locks(dirs_), 1u);
  EXPECT_EQ(tree_of(downloads), (std::set<std::string>{".held.mrpack.lock", "notes.lock", ".x.mrpack", "y.mrpack.lock",
                                                       ".link.mrpack.lock"}));
  EXPECT_EQ(read_text(dir_ / "outside.lock"), "keep");
  EXPECT_EQ(modpack::remove_stale_locks(zarvo_core::paths::Dirs{dir_ / "none"}), 0u);
}

// The pack file of a version is its primary file, else its first; the other file here is no archive at all.
TEST_F(Packs, InstallTakesThePrimaryFileElseTheFirst) {
  const auto jar = cdn_file("a.jar", "a bytes");
  const auto good = read_text(pack(index_of({file_entry("mods/a.jar", "a bytes", {jar})})));
  struct Case {
    std::string id;
    std::vector<ModrinthFake::File> files;
  };
  for (const auto& c : std::vector<Case>{
           {"second", {{"notes.mrpack", "not a zip", false}, {"pack.mrpack", good, true}}},
           {"first", {{"pack.mrpack", good, false}, {"notes.mrpack", "not a zip", false}}},
       }) {
    fake_.add_project({c.id, "Pick " + c.id, std::nullopt, "modpack"});
    fake_.add_version({c.id + "v", c.id, "1.0", c.files});
    Instance made;
    ASSERT_NO_THROW(made = modpack::install_modpack({}, client_, dirs_, c.id)) << c.id;
    EXPECT_EQ(read_text(made.game_dir(dirs_) / "mods/a.jar"), "a bytes") << c.id;
    const auto log = fake_.cdn().request_log();
    EXPECT_EQ(std::count(log.begin(), log.end(), fake_.file_path(c.id + "v", "pack.mrpack")), 1) << c.id;
    EXPECT_EQ(std::count(log.begin(), log.end(), fake_.file_path(c.id + "v", "notes.mrpack")), 0) << c.id;
  }
}

// ---- update ----------------------------------------------------------------------------------------------------

class Updates : public Packs {
 protected:
  // A pack project whose version `id` carries these files and overrides; added versions are newer.
  void publish(const std::string& id, const json& files, const Entries& overrides = {},
               std::string type = "release",
               const json& deps = {{"minecraft", "1.20.1"}, {"fabric-loader", "0.15.0"}},
               const std::string& project = "packproj") {
    const auto bytes = read_text(pack(index_of(files, deps), overrides, id + ".mrpack"));
    fake_.add_version({id, project, id, {{id + ".mrpack", bytes}}, {"1.20.1"}, {"fabric"}, type});
  }
  Instance installed(const std::string& project = "packproj") {
    fake_.add_project({project, "The Pack", std::nullopt, "modpack"});
    return modpack::install_modpack({}, client_, dirs_, project);
  }
  // Every file below the game folder with its bytes.
  std::map<std::string, std::string> files_of(const Instance& inst) {
    std::map<std::string, std::string> out;
    for (const auto& name : tree_of(inst.game_dir(dirs_))) out[name] = read_text(inst.game_dir(dirs_) / name);
    return out;
  }
  // What the instances folder holds besides the instances, and the stages in them ("{id}/.zarvo-change-…"):
  // nothing, once an update is over.
  std::set<std::string> instances_folder() {
    std::set<std::string> out;
    for (const auto& entry : fs::directory_iterator(dirs_.instances_dir())) {
      const auto name = entry.path().filename().string();
      out.insert(name);
      if (!entry.is_directory() || entry.is_symlink()) continue;
      for (const auto& inner : fs::directory_iterator(entry.path())) {
        const auto inner_name = inner.path().filename().string();
        if (inner_name.starts_with(zarvo_core::staged_change::stage_prefix)) out.insert(name + "/" + inner_name);
      }
    }
    return out;
  }
  json jar(const std::string& name, const std::string& bytes) {
    return file_entry("mods/" + name, bytes, {cdn_file(name, bytes)});
  }
  // A fresh folder's path on another file system than the test's folder (a tmpfs); empty when there is none.
  fs::path folder_on_another_disk() const {
    struct stat here {}, shm {};
    if (::stat(dir_.path().c_str(), &here) != 0 || ::stat("/dev/shm", &shm) != 0 || here.st_dev == shm.st_dev) {
      return {};
    }
    return fs::path("/dev/shm") / fmt::format("zarvo-{}", std::random_device{}());
  }
  // How long an update's child may take to reach its point and end, a sanitizer's slower run included: one that
  // takes longer hangs.
  static constexpr std::chrono::seconds child_bound{120};
  // Runs the update of `inst` in a child process that is killed (ends at once) the `nth` time the update passes
  // `point`; no point stands for the progress of its downloads.
  void kill_update_at(const Instance& inst, std::optional<modpack::UpdatePoint> point, int nth = 1) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      int seen = 0;
      modpack::Job job;
      job.progress = [&](std::size_t, std::size_t) {
        if (!point && ++seen == nth) ::_exit(0);
      };
      job.passed = [&](modpack::UpdatePoint passed) {
        if (passed == point && ++seen == nth) ::_exit(0);
      };
      try {
        modpack::update_modpack(job, client_, dirs_, inst);
      } catch (...) {
      }
      ::_exit(1);
    }
    const auto status = wait_child(child, child_bound);
    ASSERT_TRUE(status) << "the update's child hung: it neither reached its point nor ended";
    ASSERT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "the update never reached its point";
  }
};

TEST_F(Updates, WithoutALinkNothingIsAsked) {
  const auto plain = Instance::create(dirs_, "Plain", "1.20.1", Loader::fabric);
  EXPECT_EQ(error_of([&] { modpack::update_modpack({}, client_, dirs_, plain); }),
            "this instance was not created from a Modrinth modpack");
  EXPECT_EQ(modpack::check_modpack_update(client_, plain), std::nullopt);
  EXPECT_TRUE(fake_.requests().empty());
}

TEST_F(Updates, TheCheckComparesPositionsAndTheUpdateMovesInPlace) {
  publish("v1", {jar("keep.jar", "keep"), jar("drop.jar", "drop")}, {{"overrides/config/a.txt", "a1"}});
  auto inst = installed();
  const auto game = inst.game_dir(dirs_);
  EXPECT_EQ(modpack::check_modpack_update(client_, inst), std::nullopt) << "installed is the newest";
  EXPECT_EQ(error_of([&] { modpack::update_modpack({}, client_, dirs_, inst); }), "the modpack is already up to date");

  // A beta newer than the newest release is no update for the check.
  publish("v2b", json::array({jar("keep.jar", "keep")}), {}, "beta");
  auto on_beta = inst;
  on_beta.modpack->version_id = "v2b";
  EXPECT_EQ(modpack::check_modpack_update(client_, on_beta), std::nullopt);

  // The user disabled a pack mod the new version drops, and added one of their own.
  fs::rename(game / "mods/drop.jar", game / "mods/drop.jar.disabled");
  write_text(game / "mods/mine.jar", "mine");
  write_text(game / "saves/World/level.dat", "world");
  publish("v3", {file_entry("mods\\keep.jar", "keep", {cdn_file("keep.jar", "keep")}), jar("new.jar", "new")},
          {{"overrides/config/a.txt", "a3"}});
  const auto update = modpack::check_modpack_update(client_, inst);
  ASSERT_TRUE(update);
  EXPECT_EQ(modpack::to_json(*update).dump(), R"({"title":"The Pack","current":"v1","latest":"v3"})");
  fake_.cdn().reset_counters();
  std::vector<std::pair<std::size_t, std::size_t>> events;
  modpack::Job job;
  job.progress = [&](std::size_t d, std::size_t t) { events.emplace_back(d, t); };
  const auto moved = modpack::update_modpack(job, client_, dirs_, inst);
  EXPECT_EQ(moved.modpack, (ModpackSource{"packproj", "v3", "v3", "The Pack"}));
  EXPECT_EQ(Instance::load(dirs_, inst.id), moved);
  EXPECT_EQ(tree_of(game), (std::set<std::string>{"mods/keep.jar", "mods/new.jar", "mods/mine.jar", "config/a.txt",
                                                  "saves/World/level.dat"}));
  EXPECT_EQ(read_text(game / "config/a.txt"), "a3");
  EXPECT_EQ(cdn_downloads(), 1u) << "only the new jar is fetched";
  EXPECT_EQ(events.back(), (std::pair<std::size_t, std::size_t>{2, 2}));
  EXPECT_EQ(read_text(modpack::owned_files_path(dirs_, inst.id)), R"(["mods/keep.jar","mods/new.jar","config/a.txt"])");
  EXPECT_FALSE(fs::exists(dirs_.root / "downloads" / "v3.mrpack"));
}

TEST_F(Updates, UnchangedFilesCostNoDownload) {
  json files = json::array();
  for (int i = 0; i < 300; ++i) files.push_back(jar(fmt::format("m{}.jar", i), fmt::format("mod {} v1", i)));
  publish("v1", files);
  const auto inst = installed();
  for (int i = 290; i < 300; ++i) files[i] = jar(fmt::format("m{}.jar", i), fmt::format("mod {} v2", i));
  publish("v2", files);
  fake_.cdn().reset_counters();
  modpack::update_modpack({}, client_, dirs_, inst);
  EXPECT_EQ(cdn_downloads(), 10u);
  EXPECT_EQ(read_text(inst.game_dir(dirs_) / "mods/m295.jar"), "mod 295 v2");
}

TEST_F(Updates, AMalformedRecordDeletesNothingAndAFailedDownloadChangesNothing) {
  publish("v1", {jar("a.jar", "a"), jar("b.jar", "b")}, {{"overrides/config/c.txt", "c1"}});
  const auto inst = installed();
  const auto game = inst.game_dir(dirs_);
  const auto record = modpack::owned_files_path(dirs_, inst.id);
  const auto before_record = read_text(record);
  const auto before_instance = read_text(dirs_.instance_dir(inst.id) / "instance.json");

  // The new version drops b.jar and fails to deliver its new file: nothing at all changes.
  publish("v2", {jar("a.jar", "a"), file_entry("mods/n.jar", "n", {cdn_file("n.jar", "other bytes")})},
          {{"overrides/config/c.txt", "c2"}});
  EXPECT_NE(error_of([&] { modpack::update_modpack({}, client_, dirs_, inst); }).find("SHA1 mismatch"),
            std::string::npos);
  EXPECT_EQ(tree_of(game), (std::set<std::string>{"mods/a.jar", "mods/b.jar", "config/c.txt"}));
  EXPECT_EQ(read_text(game / "config/c.txt"), "c1");
  EXPECT_EQ(read_text(record), before_record);
  EXPECT_EQ(read_text(dirs_.instance_dir(inst.id) / "instance.json"), before_instance);
  EXPECT_FALSE(fs::exists(dirs_.instance_dir(inst.id) / ".zarvo-update"));
  EXPECT_FALSE(fs::exists(dirs_.root / "downloads" / "v2.mrpack"));

  // A record that is not a list of strings counts as empty: b.jar is not deleted.
  for (const std::string damaged : {R"({"a":1})", "[1,2]", R"(["mods/b.ja)"}) {
    write_text(record, damaged);
    EXPECT_TRUE(modpack::read_owned(dirs_, inst.id).empty()) << damaged;
  }
  publish("v3", json::array({jar("a.jar", "a")}));
  modpack::update_modpack({}, client_, dirs_, inst);
  EXPECT_TRUE(fs::exists(game / "mods/b.jar"));
}

// The world a pack shipped is the player's once played: an update that no longer ships it deletes nothing below
// "saves", nor through a link the player put where a pack folder was that leads into it.
TEST_F(Updates, AWorldThePackNoLongerShipsStays) {
  publish("v1", json::array({jar("a.jar", "a")}),
          {{"overrides/saves/World/level.dat", "pack level"},
           {"overrides/saves/World/region/r.0.0.mca", "pack region"},
           {"overrides/maps/level.dat", "pack map"},
           {"overrides/config/c.txt", "c1"}});
  const auto inst = installed();
  const auto game = inst.game_dir(dirs_);
  write_text(game / "saves/World/level.dat", "played");
  fs::remove_all(game / "maps");
  fs::create_directory_symlink(game / "saves/World", game / "maps");

  publish("v2", json::array({jar("a.jar", "a")}), {{"overrides/config/c.txt", "c2"}});
  modpack::update_modpack({}, client_, dirs_, inst);
  EXPECT_EQ(read_text(game / "saves/World/level.dat"), "played");
  EXPECT_EQ(read_text(game / "saves/World/region/r.0.0.mca"), "pack region");
  EXPECT_EQ(read_text(game / "config/c.txt"), "c2");
  EXPECT_TRUE(fs::is_symlink(game / "maps")) << "a link at a name of the record would go, not one on its way";
  EXPECT_EQ(read_text(modpack::owned_files_path(dirs_, inst.id)), R"(["mods/a.jar","config/c.txt"])");
}

// A new version whose game version is no safe name changes nothing, as a refused import makes nothing.
TEST_F(Updates, AVersionThatIsNoSafeNameChangesNothing) {
  publish("v1", json::array({jar("a.jar", "a")}), {{"overrides/config/c.txt", "c1"}});
  const auto inst = installed();
  const auto before = read_text(dirs_.instance_dir(inst.id) / "instance.json");
  publish("v2", json::array(), {{"overrides/config/c.txt", "c2"}}, "release", {{"minecraft", "../../../../x"}});
  EXPECT_EQ(error_of([&] { modpack::update_modpack({}, client_, dirs_, inst); }), "invalid version `../../../../x`");
  EXPECT_EQ(read_text(dirs_.instance_dir(inst.id) / "instance.json"), before);
  EXPECT_EQ(tree_of(inst.game_dir(dirs_)), (std::set<std::string>{"mods/a.jar", "config/c.txt"}));
  EXPECT_EQ(read_text(inst.game_dir(dirs_) / "config/c.txt"), "c1");

  // Installed from Modrinth, such a pack leaves neither an instance nor its file.
  fake_.add_project({"badproj", "Bad", std::nullopt, "modpack"});
  const auto bad = read_text(pack(index_of(json::array(), {{"minecraft", "a/../../b"}}), {}, "bad.mrpack"));
  fake_.add_version({"bad1", "badproj", "1.0", {{"bad.mrpack", bad}}});
  EXPECT_EQ(error_of([&] { modpack::install_modpack({}, client_, dirs_, "badproj"); }), "invalid version `a/../../b`");
  EXPECT_EQ(instance_count(), 1u);
  EXPECT_TRUE(tree_of(dirs_.root / "downloads").empty());
}

// An update writes a world the player does not have yet, but never replaces or deletes a file below "saves":
// not one the new version ships again, as a pack file or an override, nor one reached through a folder the
// player linked into a world.
TEST_F(Updates, AnUpdateNeverReplacesOrDeletesAWorldFile) {
  publish("v1", {jar("a.jar", "a"), file_entry("saves/World/data.dat", "pack data", {cdn_file("d1", "pack data")})},
          {{"overrides/saves/World/level.dat", "pack level"}, {"overrides/resourcepacks/r.zip", "r1"}});
  const auto inst = installed();
  const auto game = inst.game_dir(dirs_);
  write_text(game / "saves/World/level.dat", "played");
  write_text(game / "saves/World/data.dat", "player data");
  fs::remove_all(game / "resourcepacks");
  fs::create_directory_symlink(game / "saves/World", game / "resourcepacks");
  write_text(game / "saves/World/r.zip", "the world's own");

  publish("v2", {jar("a.jar", "a"), file_entry("saves/World/data.dat", "v2 data", {cdn_file("d2", "v2 data")})},
          {{"overrides/saves/World/level.dat", "v2 level"},
           {"overrides/saves/New/level.dat", "new world"},
           {"overrides/resourcepacks/level.dat", "through the link"}});
  fake_.cdn().reset_counters();
  modpack::update_modpack({}, client_, dirs_, inst);
  EXPECT_EQ(read_text(game / "saves/World/level.dat"), "played");
  EXPECT_EQ(read_text(game / "saves/World/data.dat"), "player data");
  EXPECT_EQ(read_text(game / "saves/World/r.zip"), "the world's own") << "v2 drops resourcepacks/r.zip";
  EXPECT_EQ(read_text(game / "saves/New/level.dat"), "new world");
  EXPECT_EQ(cdn_downloads(), 0u) << "a world's file is not even fetched";
  EXPECT_EQ(Instance::load(dirs_, inst.id).modpack->version_id, "v2");
}

// An update is all or nothing. A version the archive's rules refuse (by the sizes it declares) is refused before
// the game folder changes or a file is fetched; a failure half-way through the change, once the new jar and a
// new config are in place, puts every old file and both records back, so the next try starts from the old version.
TEST_F(Updates, ARefusedOrFailedUpdateLeavesTheInstanceAsItWas) {
  publish("v1", {jar("a-1.jar", "a1"), jar("b.jar", "b")},
          {{"overrides/config/c.txt", "c1"}, {"overrides/config/d.txt", "d1"}});
  const auto inst = installed();
  const auto game = inst.game_dir(dirs_);
  fs::create_directories(game / "options.txt");
  write_text(game / "options.txt/mine", "the player's");
  const auto before = files_of(inst);
  const auto record = read_text(modpack::owned_files_path(dirs_, inst.id));
  const auto instance_json = read_text(dirs_.instance_dir(inst.id) / "instance.json");
  const auto unchanged = [&](const std::string& step) {
    EXPECT_EQ(files_of(inst), before) << step;
    EXPECT_EQ(read_text(modpack::owned_files_path(dirs_, inst.id)), record) << step;
    EXPECT_EQ(read_text(dirs_.instance_dir(inst.id) / "instance.json"), instance_json) << step;
    EXPECT_EQ(instances_folder(), std::set<std::string>{inst.id}) << step;
  };

  const Entries v2 = {{"modrinth.index.json", index_of({jar("a-2.jar", "a2")}).dump()},
                      {"overrides/config/c.txt", "c2"}};
  fake_.add_version({"v2", "packproj", "v2", {{"v2.mrpack", zip_with_zeros(v2, "overrides/zeros.bin", 64 * mib)}}});
  fake_.cdn().reset_counters();
  const auto refused = error_of([&] { modpack::update_modpack({}, client_, dirs_, inst); });
  EXPECT_TRUE(refused.starts_with("the archive entry overrides/zeros.bin is out of proportion")) << refused;
  EXPECT_EQ(cdn_downloads(), 0u);
  unchanged("refused");

  publish("v3", {jar("a-3.jar", "a3"), jar("b.jar", "b")},
          {{"overrides/config/c.txt", "c3"}, {"overrides/config/new.txt", "n3"}, {"overrides/options.txt", "o3"}});
  EXPECT_EQ(error_of([&] { modpack::update_modpack({}, client_, dirs_, inst); }),
            "writing options.txt: Is a directory (os error 21)");
  unchanged("failed half-way");

  fs::remove_all(game / "options.txt");
  modpack::update_modpack({}, client_, dirs_, inst);
  EXPECT_EQ(files_of(inst), (std::map<std::string, std::string>{{"mods/a-3.jar", "a3"}, {"mods/b.jar", "b"},
                                                                 {"config/c.txt", "c3"}, {"config/new.txt", "n3"},
                                                                 {"options.txt", "o3"}}));
  EXPECT_EQ(instances_folder(), std::set<std::string>{inst.id});
}

// A folder the player linked (their shared mods) is followed alike for writing and deleting, so an update never
// leaves two versions of a mod there; on another disk the new files are copied in whole.
TEST_F(Updates, ALinkedFolderIsFollowedForWritingAndDeletingAlike) {
  struct Case {
    std::string name;
    fs::path shared;
  };
  std::vector<Case> cases = {{"beside", dir_.path() / "shared"}};
  struct stat here {}, shm {};
  if (::stat(dir_.path().c_str(), &here) == 0 && ::stat("/dev/shm", &shm) == 0 && here.st_dev != shm.st_dev) {
    cases.push_back({"on-another-disk", fs::path("/dev/shm") / fmt::format("zarvo-{}", std::random_device{}())});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string project = "pp-" + c.name;
    publish(c.name + "-1", {jar("a-1.jar", "a1"), jar("b.jar", "b1")}, {}, "release", {{"minecraft", "1.20.1"}},
            project);
    const auto inst = installed(project);
    const auto game = inst.game_dir(dirs_);
    fs::create_directories(c.shared);
    write_text(c.shared / "theirs.jar", "theirs");
    for (const auto* name : {"a-1.jar", "b.jar"}) fs::copy_file(game / "mods" / name, c.shared / name);
    fs::remove_all(game / "mods");
    fs::create_directory_symlink(c.shared, game / "mods");

    publish(c.name + "-2", {jar("a-2.jar", "a2"), jar("b.jar", "b2")}, {}, "release", {{"minecraft", "1.20.1"}},
            project);
    modpack::update_modpack({}, client_, dirs_, inst);
    EXPECT_TRUE(fs::is_symlink(game / "mods"));
    EXPECT_EQ(tree_of(c.shared), (std::set<std::string>{"a-2.jar", "b.jar", "theirs.jar"}));
    EXPECT_EQ(read_text(c.shared / "a-2.jar"), "a2");
    EXPECT_EQ(read_text(c.shared / "b.jar"), "b2");
    EXPECT_EQ(instances_folder().count(inst.id), 1u);
    fs::remove_all(c.shared);
  }
}

// Another program deletes the instance while its update downloads: the update fails and leaves nothing, so the
// next instance of that name gets the id back. Two updates of one instance at once make one change.
TEST_F(Updates, AnUpdateRacingADeleteOrAnotherUpdate) {
  publish("v1", json::array({jar("a.jar", "a")}));
  const auto inst = installed();
  std::atomic<bool> deleted = false;
  fake_.cdn().compute("/data/files/b.jar", [&](const httplib::Request&, httplib::Response& res) {
    if (!deleted.exchange(true)) Instance::remove(dirs_, inst.id);
    res.set_content("b", "application/octet-stream");
  });
  publish("v2", {jar("a.jar", "a"), file_entry("mods/b.jar", "b", {fake_.file_url("files", "b.jar")})});
  const auto error = error_of([&] { modpack::update_modpack({}, client_, dirs_, inst); });
  EXPECT_TRUE(error.starts_with(fmt::format("instance '{}' not found", inst.id))) << error;
  EXPECT_TRUE(deleted);
  EXPECT_TRUE(instances_folder().empty());
  const auto again = installed();
  EXPECT_EQ(again.id, inst.id);

  publish("v3", {jar("a.jar", "a"), jar("c.jar", "c")}, {{"overrides/config/c.txt", "c3"}});
  const auto update = [&] { return error_of([&] { modpack::update_modpack({}, client_, dirs_, again); }); };
  auto first = std::async(std::launch::async, update);
  auto second = std::async(std::launch::async, update);
  const std::multiset<std::string> outcomes = {first.get(), second.get()};
  EXPECT_EQ(outcomes, (std::multiset<std::string>{"<no error>", "the modpack is already up to date"}));
  EXPECT_EQ(Instance::load(dirs_, again.id).modpack->version_id, "v3");
  EXPECT_EQ(files_of(again), (std::map<std::string, std::string>{
                                 {"mods/a.jar", "a"}, {"mods/c.jar", "c"}, {"config/c.txt", "c3"}}));
  EXPECT_EQ(instances_folder(), std::set<std::string>{again.id});
}

// What an update killed midway left beside the instances goes at the next start; a running update's stays.
TEST_F(Updates, TheNextStartSweepsWhatAKilledUpdateLeft) {
  const auto left = dirs_.instances_dir() / ".zarvo-update-0000000000000001";
  const auto running = dirs_.instances_dir() / ".zarvo-update-0000000000000002";
  fs::create_directories(left / "files");
  write_text(left / "files/0", "half");
  fs::create_directories(running);
  const zarvo_core::fsio::Fd held(::open(running.c_str(), O_RDONLY | O_DIRECTORY));
  ASSERT_EQ(::flock(held.get(), LOCK_EX), 0);
  EXPECT_EQ(modpack::remove_interrupted_updates(dirs_), 1u);
  EXPECT_EQ(instances_folder(), std::set<std::string>{running.filename().string()});
}

// A kill at any point of an update leaves, after the next start, the old version or the new one: the game
// folder and both records byte for byte, and every file of the player's (the world, their own mod and config).
TEST_F(Updates, AKilledUpdateIsUndoneOrCompletedAtTheNextStart) {
  struct Point {
    std::string name;
    std::optional<modpack::UpdatePoint> point;  // none for the progress of the downloads
    int nth;
    // Whether each record stands new at the kill, where the point tells: a point is passed once what it names
    // is in place, whatever order the update puts its files in.
    std::optional<bool> owned_written;
    std::optional<bool> record_written;
  };
  const std::vector<Point> points = {
      {"during the downloads", std::nullopt, 2, false, false},
      {"after the first move", modpack::UpdatePoint::moved, 1, {}, {}},
      {"half-way through the moves", modpack::UpdatePoint::moved, 3, {}, {}},
      {"after the owned list is written", modpack::UpdatePoint::owned_saved, 1, true, {}},
      {"after instance.json is saved", modpack::UpdatePoint::record_saved, 1, {}, true},
      {"once the change is recorded as saved", modpack::UpdatePoint::change_saved, 1, true, true},
  };
  const std::map<std::string, std::string> player = {
      {"saves/World/level.dat", "played"}, {"mods/mine.jar", "mine"}, {"config/mine.txt", "my config"}};
  for (std::size_t i = 0; i < points.size(); ++i) {
    const auto& p = points[i];
    SCOPED_TRACE(p.name);
    const std::string project = fmt::format("kill{}", i);
    publish(project + "-1", {jar("a-1.jar", "a1"), jar("same.jar", "same v1"), jar("b.jar", "b")},
            {{"overrides/config/c.txt", "c1"}, {"overrides/config/dropped.cfg", "dropped"},
             {"overrides/config/pack.txt", project}},
            "release",
            {{"minecraft", "1.20.1"}, {"fabric-loader", "0.15.0"}}, project);
    const auto inst = installed(project);
    for (const auto& [rel, bytes] : player) write_text(inst.game_dir(dirs_) / rel, bytes);
    const auto owned_path = modpack::owned_files_path(dirs_, inst.id);
    const auto record_path = dirs_.instance_dir(inst.id) / "instance.json";
    const auto old_files = files_of(inst);
    const auto old_owned = read_text(owned_path);
    const auto old_record = read_text(record_path);

    publish(project + "-2",
            {jar("a-2.jar", "a2"), jar("same.jar", "same v2"), jar("b.jar", "b"), jar("c.jar", "c"),
             jar("d.jar", "d")},
            {{"overrides/config/c.txt", "c2"},
             {"overrides/config/new.txt", "new"},
             {"overrides/config/pack.txt", project}},
            "release",
            {{"minecraft", "1.20.4"}, {"fabric-loader", "0.16.0"}}, project);
    auto new_files = player;
    new_files.insert({{"mods/a-2.jar", "a2"}, {"mods/same.jar", "same v2"}, {"mods/b.jar", "b"},
                      {"mods/c.jar", "c"}, {"mods/d.jar", "d"}, {"config/c.txt", "c2"}, {"config/new.txt", "new"},
                      {"config/pack.txt", project}});
    auto moved = Instance::load(dirs_, inst.id);
    moved.mc_version = "1.20.4";
    moved.loader_version = "0.16.0";
    moved.modpack = ModpackSource{project, project + "-2", project + "-2", "The Pack"};
    const auto new_record = zarvo_core::instance::to_file_text(moved);
    const std::string new_owned = R"(["mods/a-2.jar","mods/same.jar","mods/b.jar","mods/c.jar","mods/d.jar",)"
                                  R"("config/c.txt","config/new.txt","config/pack.txt"])";

    kill_update_at(inst, p.point, p.nth);
    if (HasFatalFailure()) return;
    if (p.owned_written) EXPECT_EQ(read_text(owned_path), *p.owned_written ? new_owned : old_owned);
    if (p.record_written) EXPECT_EQ(read_text(record_path), *p.record_written ? new_record : old_record);

    // A recovery killed before its stage went runs once more at the start after that: a copy of the stage
    // stands for it.
    fs::path stage;
    for (const auto& name : instances_folder()) {
      if (name.starts_with(inst.id + "/.zarvo-change-")) stage = dirs_.instances_dir() / name;
    }
    ASSERT_FALSE(stage.empty());
    const auto stage_copy = dir_ / "stage-copy";
    fs::copy(stage, stage_copy, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    for (const char* run : {"first recovery", "recovery run again"}) {
      SCOPED_TRACE(run);
      EXPECT_EQ(modpack::remove_interrupted_updates(dirs_), 1u);
      const bool is_new = Instance::load(dirs_, inst.id).modpack->version_id == project + "-2";
      EXPECT_EQ(is_new, p.point == modpack::UpdatePoint::change_saved);
      EXPECT_EQ(files_of(inst), is_new ? new_files : old_files);
      EXPECT_EQ(read_text(owned_path), is_new ? new_owned : old_owned);
      EXPECT_EQ(read_text(record_path), is_new ? new_record : old_record);
      EXPECT_EQ(instances_folder(), std::set<std::string>{inst.id});
      if (fs::exists(stage_copy)) fs::rename(stage_copy, stage);
    }
    Instance::remove(dirs_, inst.id);
  }
}

// The next start finishes a killed update only on the instance it was made on: one deleted and made anew under
// the same id meanwhile is left exactly as it is.
TEST_F(Updates, AKilledUpdateIsNotFinishedOnANewInstanceUnderItsId) {
  publish("v1", json::array({jar("a-1.jar", "a1")}), {{"overrides/config/c.txt", "c1"}});
  const auto inst = installed();
  publish("v2", {jar("a-2.jar", "a2"), jar("b.jar", "b")}, {{"overrides/config/c.txt", "c2"}});
  kill_update_at(inst, modpack::UpdatePoint::moved);
  if (HasFatalFailure()) return;

  Instance::remove(dirs_, inst.id);
  const auto again = import(dir_ / "v1.mrpack");
  ASSERT_EQ(again.id, inst.id);
  write_text(again.game_dir(dirs_) / "mods/a-2.jar", "theirs, under the name the update placed");
  const auto files = files_of(again);
  const auto record = read_text(dirs_.instance_dir(again.id) / "instance.json");
  // The delete took the instance's lock, which undid the change first: the stage went with the instance.
  EXPECT_EQ(modpack::remove_interrupted_updates(dirs_), 0u);
  EXPECT_EQ(files_of(again), files);
  EXPECT_EQ(read_text(dirs_.instance_dir(again.id) / "instance.json"), record);
  EXPECT_EQ(instances_folder(), std::set<std::string>{again.id});
}

// Another program holding the instance's lock does not hold up the start: the stage is left for a later start,
// which finishes it once the lock is free.
TEST_F(Updates, AKilledUpdateWaitsForALaterStartWhileItsInstanceIsHeld) {
  publish("v1", json::array({jar("a-1.jar", "a1")}), {{"overrides/config/c.txt", "c1"}});
  const auto inst = installed();
  const auto files = files_of(inst);
  publish("v2", {jar("a-2.jar", "a2"), jar("b.jar", "b")}, {{"overrides/config/c.txt", "c2"}});
  kill_update_at(inst, modpack::UpdatePoint::moved);
  if (HasFatalFailure()) return;

  {
    // Held as another program holds it in the middle of its own work (taking it through lock_instance would
    // settle the change first).
    const zarvo_core::fsio::FileLock held(dirs_.root / "locks" / fmt::format("instance-{}.lock", inst.id));
    EXPECT_EQ(modpack::remove_interrupted_updates(dirs_), 0u);
    EXPECT_EQ(instances_folder().size(), 2u);  // the instance and its stage, kept for later
  }
  EXPECT_EQ(modpack::remove_interrupted_updates(dirs_), 1u);
  EXPECT_EQ(files_of(inst), files);
  EXPECT_EQ(instances_folder(), std::set<std::string>{inst.id});
}

// A copy into a folder the player linked to another disk, killed half-way, leaves no hidden file there: the next
// start undoes the update and removes it.
TEST_F(Updates, ACopyKilledHalfWayOnAnotherDiskLeavesNoHiddenFile) {
  const auto shared = folder_on_another_disk();
  ASSERT_FALSE(shared.empty()) << "/dev/shm is not a file system of its own here";
  publish("v1", json::array({jar("a-1.jar", "a1")}));
  const auto inst = installed();
  const auto game = inst.game_dir(dirs_);
  fs::create_directories(shared);
  fs::copy_file(game / "mods/a-1.jar", shared / "a-1.jar");
  fs::remove_all(game / "mods");
  fs::create_directory_symlink(shared, game / "mods");
  const std::string big(2 * mib, 'z');
  publish("v2", json::array({jar("a-2.jar", big)}));

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    modpack::Job job;
    // Once everything is fetched, the first large write ends the program, as a kill in the middle of a copy.
    job.progress = [](std::size_t done, std::size_t total) {
      if (done != total) return;
      const rlimit no_core{0, 0}, small{64 * 1024, 64 * 1024};
      ::setrlimit(RLIMIT_CORE, &no_core);
      ::setrlimit(RLIMIT_FSIZE, &small);
    };
    try {
      modpack::update_modpack(job, client_, dirs_, inst);
    } catch (...) {
    }
    ::_exit(1);
  }
  const auto status = wait_child(child, child_bound);
  ASSERT_TRUE(status) << "the update's child hung: it neither wrote past its limit nor ended";
  ASSERT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGXFSZ) << *status;
  const auto hidden = [&] {
    std::size_t n = 0;
    for (const auto& entry : fs::directory_iterator(shared)) {
      n += entry.path().filename().string().starts_with(".zarvo-");
    }
    return n;
  };
  ASSERT_EQ(hidden(), 1u) << "the copy was cut short";

  modpack::remove_interrupted_updates(dirs_);
  EXPECT_EQ(hidden(), 0u);
  EXPECT_EQ(tree_of(shared), std::set<std::string>{"a-1.jar"});
  EXPECT_EQ(instances_folder(), std::set<std::string>{inst.id});
  modpack::update_modpack({}, client_, dirs_, inst);
  EXPECT_EQ(tree_of(shared), std::set<std::string>{"a-2.jar"});
  fs::remove_all(shared);
}

// Another program deletes the instance while its update downloads and makes a new one under the same id, from
// another pack or from the same one: the update fails and the new instance stays exactly as it was made.
TEST_F(Updates, AnUpdateNeverLandsOnANewInstanceThatTookTheId) {
  fake_.add_project({"packproj", "The Pack", std::nullopt, "modpack"});
  publish("v1", json::array({jar("a.jar", "a")}), {{"overrides/config/c.txt", "c1"}});
  publish("o1", json::array({jar("o.jar", "o")}), {{"overrides/config/o.txt", "o1"}}, "release",
          {{"minecraft", "1.19.2"}}, "otherproj");
  fake_.add_project({"otherproj", "Another Pack", std::nullopt, "modpack"});
  std::function<void()> swap;
  fake_.cdn().compute("/data/files/b.jar", [&](const httplib::Request&, httplib::Response& res) {
    if (swap) std::exchange(swap, nullptr)();
    res.set_content("b", "application/octet-stream");
  });
  publish("v2", {jar("a.jar", "a"), file_entry("mods/b.jar", "b", {fake_.file_url("files", "b.jar")})},
          {{"overrides/config/c.txt", "c2"}});

  for (const std::string other : {"o1.mrpack", "v1.mrpack"}) {
    SCOPED_TRACE(other);
    const auto inst = import(dir_ / "v1.mrpack");
    ASSERT_EQ(inst.modpack->version_id, "v1");
    std::map<std::string, std::string> files;
    std::string owned, record;
    swap = [&] {
      Instance::remove(dirs_, inst.id);
      const auto made = modpack::import_mrpack(client_, dirs_, dir_ / other, {});
      ASSERT_EQ(made.id, inst.id);
      write_text(made.game_dir(dirs_) / "mods/theirs.jar", "theirs");
      write_text(made.game_dir(dirs_) / "config/theirs.cfg", "theirs");
      files = files_of(made);
      owned = read_text(modpack::owned_files_path(dirs_, made.id));
      record = read_text(dirs_.instance_dir(made.id) / "instance.json");
    };
    EXPECT_EQ(error_of([&] { modpack::update_modpack({}, client_, dirs_, inst); }),
              "the instance was changed while its update was downloading");
    ASSERT_FALSE(swap);
    EXPECT_EQ(files_of(inst), files);
    EXPECT_EQ(read_text(modpack::owned_files_path(dirs_, inst.id)), owned);
    EXPECT_EQ(read_text(dirs_.instance_dir(inst.id) / "instance.json"), record);
    EXPECT_EQ(instances_folder(), std::set<std::string>{inst.id});
    Instance::remove(dirs_, inst.id);
  }
}

// A failed update has put every file back by the time another change can take the instance's lock: here the
// copy of the new mod onto another disk fails half-way, and the failure names the path it hit.
TEST_F(Updates, AFailedUpdateIsPutBackBeforeItLetsGoOfTheInstance) {
  const auto shared = folder_on_another_disk();
  ASSERT_FALSE(shared.empty()) << "/dev/shm is not a file system of its own here";
  const std::string old_bytes(16 * mib, 'o');
  publish("v1", json::array({jar("big.jar", old_bytes)}));
  const auto inst = installed();
  const auto game = inst.game_dir(dirs_);
  fs::create_directories(shared);
  fs::copy_file(game / "mods/big.jar", shared / "big.jar");
  fs::remove_all(game / "mods");
  fs::create_directory_symlink(shared, game / "mods");
  publish("v2", json::array({jar("big.jar", std::string(16 * mib, 'n'))}), {{"overrides/options.txt", "o2"}});

  // Once everything is fetched, no file of this program may grow past 1 MiB: the copy fails with EFBIG.
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
  const auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
  modpack::Job job;
  job.progress = [](std::size_t done, std::size_t total) {
    if (done != total) return;
    rlimit small{};
    ::getrlimit(RLIMIT_FSIZE, &small);
    small.rlim_cur = mib;
    ::setrlimit(RLIMIT_FSIZE, &small);
  };
  const auto lock_file = dirs_.root / "locks" / fmt::format("instance-{}.lock", inst.id);
  auto update = std::async(std::launch::async,
                           [&] { return error_of([&] { modpack::update_modpack(job, client_, dirs_, inst); }); });
  // Waits for the update to hold the lock, then takes it as soon as the update lets go.
  while (update.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready) {
    if (!zarvo_core::fsio::FileLock::try_existing(lock_file) && fs::exists(lock_file)) break;
  }
  const bool held_seen = update.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready;
  {
    const auto held = zarvo_core::instance::lock_instance(dirs_, inst.id);
    EXPECT_TRUE(fs::exists(shared / "big.jar") && read_text(shared / "big.jar") == old_bytes);
  }
  const auto error = update.get();
  ::setrlimit(RLIMIT_FSIZE, &before);
  ::signal(SIGXFSZ, old_handler);
  EXPECT_TRUE(held_seen) << "the lock was never held";
  EXPECT_EQ(error, "moving mods/big.jar: File too large (os error 27)");
  EXPECT_EQ(tree_of(shared), std::set<std::string>{"big.jar"});
  EXPECT_FALSE(fs::exists(game / "options.txt"));
  EXPECT_EQ(instances_folder(), std::set<std::string>{inst.id});
  fs::remove_all(shared);
}

// Under the lock the update looks again at what it fetched before: a world file the player made meanwhile at a
// path the new version ships stays theirs.
TEST_F(Updates, AWorldFileMadeDuringTheDownloadsStays) {
  publish("v1", json::array({jar("a.jar", "a")}));
  const auto inst = installed();
  const auto world = inst.game_dir(dirs_) / "saves/World/data.dat";
  fake_.cdn().compute("/data/files/data.dat", [&](const httplib::Request&, httplib::Response& res) {
    write_text(world, "played");
    res.set_content("pack data", "application/octet-stream");
  });
  publish("v2", {jar("a.jar", "a"), file_entry("saves/World/data.dat", "pack data",
                                                {fake_.file_url("files", "data.dat")})});
  modpack::update_modpack({}, client_, dirs_, inst);
  EXPECT_EQ(read_text(world), "played");
  EXPECT_EQ(Instance::load(dirs_, inst.id).modpack->version_id, "v2");
}

// A mod the player put in under the name the new version brings is replaced by the pack's, and its record then
// names what is there now, not the player's project.
TEST_F(Updates, TheRecordOfAReplacedModFollowsTheFile) {
  namespace mods = zarvo_core::mods;
  publish("v1", json::array({jar("a.jar", "a")}));
  const auto inst = installed();
  write_text(inst.game_dir(dirs_) / "mods/x.jar", "the player's x");
  mods::save_records(dirs_, inst, mods::Kind::mod,
                     {mods::InstalledMod{"theirs", "t1", "1.0", "Theirs", "x.jar", std::nullopt, false, std::nullopt}});
  fake_.add_project({"xproj", "X", std::nullopt, "mod"});
  fake_.add_version({"xv1", "xproj", "2.0", {{"x.jar", "the pack's x"}}});
  publish("v2", {jar("a.jar", "a"), file_entry("mods/x.jar", "the pack's x", {fake_.file_url("xv1", "x.jar")})});
  modpack::update_modpack({}, client_, dirs_, inst);
  EXPECT_EQ(read_text(inst.game_dir(dirs_) / "mods/x.jar"), "the pack's x");
  std::map<std::string, std::string> projects;
  for (const auto& r : mods::load_records(dirs_, inst, mods::Kind::mod)) projects[r.filename] = r.project_id;
  EXPECT_EQ(projects["x.jar"], "xproj");
}

// ---- export ----------------------------------------------------------------------------------------------------

class Exports : public Packs {
 protected:
  Exports() { inst_ = Instance::create(dirs_, "Exp", "1.20.1", Loader::fabric); }
  fs::path game() const { return inst_.game_dir(dirs_); }
  void pin() {
    inst_.loader_version = "0.15.0";
    inst_.save(dirs_);
  }
  std::vector<std::string> names(const fs::path& zip) const { return zarvo_core::archive::ZipReader(zip).names(); }
  Instance inst_;
};

TEST_F(Exports, AnEmptyInstanceIsTheIndexAlone) {
  pin();
  const auto out = dir_ / "out.mrpack";
  const auto summary = modpack::export_mrpack(dirs_, client_, inst_.id, out);
  EXPECT_EQ(modpack::to_json(summary).dump(), R"({"linked":0,"included":0})");
  EXPECT_EQ(names(out), std::vector<std::string>{"modrinth.index.json"});
  EXPECT_TRUE(fake_.requests().empty());
  EXPECT_EQ(*zarvo_core::archive::ZipReader(out).read("modrinth.index.json", 1 << 20),
            "{\n"
            "  \"dependencies\": {\n"
            "    \"fabric-loader\": \"0.15.0\",\n"
            "    \"minecraft\": \"1.20.1\"\n"
            "  },\n"
            "  \"files\": [],\n"
            "  \"formatVersion\": 1,\n"
            "  \"game\": \"minecraft\",\n"
            "  \"name\": \"Exp\",\n"
            "  \"summary\": \"Exported from Zarvo (Exp)\",\n"
            "  \"versionId\": \"1.0.0\"\n"
            "}");
}

TEST_F(Exports, LinksWhatModrinthKnowsAndIncludesTheRest) {
  pin();
  fake_.add_project({"modproj", "A Mod", std::nullopt, "mod"});
  fake_.add_version({"modv1", "modproj", "1.0", {{"known.jar", "known"}}});
  write_text(game() / "mods/known.jar", "known");
  write_text(game() / "mods/own.jar", "own");
  write_text(game() / "mods/off.jar.disabled", "known");
  write_text(game() / "mods/UPPER.JAR", "x");
  write_text(game() / "resourcepacks/folder.zip/inner.txt", "x");
  write_text(game() / "saves/World/level.dat", "w");
  write_text(game() / "config/known.jar", "known");
  write_text(game() / "options.txt", "fov:90");
  fs::create_directories(game() / "config/loop");
  fs::create_directory_symlink(game() / "config", game() / "config/loop/back");
  const auto out = dir_ / "out.mrpack";
  const auto summary = modpack::export_mrpack(dirs_, client_, inst_.id, out);
  EXPECT_EQ(summary.linked, 1u);
  EXPECT_EQ(summary.included, 3u);
  auto listed = names(out);
  std::sort(listed.begin() + 1, listed.end());
  EXPECT_EQ(listed, (std::vector<std::string>{"modrinth.index.json", "overrides/config/known.jar",
                                              "overrides/mods/own.jar", "overrides/options.txt"}));
  const auto index = json::parse(*zarvo_core::archive::ZipReader(out).read("modrinth.index.json", 1 << 20));
  ASSERT_EQ(index["files"].size(), 1u);
  EXPECT_EQ(index["files"][0]["path"], "mods/known.jar");
  EXPECT_EQ(index["files"][0]["downloads"], json::array({fake_.file_url("modv1", "known.jar")}));
  EXPECT_EQ(index["files"][0]["hashes"]["sha512"],
            zarvo_core::hashing::hex_digest(zarvo_core::hashing::Algorithm::sha512, "known"));

  // Exported twice, the archive is the same byte for byte.
  modpack::export_mrpack(dirs_, client_, inst_.id, dir_ / "again.mrpack");
  EXPECT_EQ(read_text(dir_ / "again.mrpack"), read_text(out));
}

TEST_F(Exports, FailuresLeaveWhatTheyShould) {
  pin();
  write_text(game() / "mods/a.jar", "a");
  fake_.fail_api("/v2/version_files", {Failure::status, 503});
  const auto out = dir_ / "out.mrpack";
  EXPECT_TRUE(error_of([&] { modpack::export_mrpack(dirs_, client_, inst_.id, out); })
                  .starts_with("could not look the files up on Modrinth (no internet?): "));
  EXPECT_FALSE(fs::exists(out));

  // A broken link below config fails the write, and the archive keeps the entries before it.
  fake_.fail_api("/v2/version_files", {});
  fs::remove(game() / "mods/a.jar");
  write_text(game() / "options.txt", "fov:90");
  fs::create_directories(game() / "config");
  fs::create_symlink(game() / "nowhere", game() / "config/broken.txt");
  EXPECT_NE(error_of([&] { modpack::export_mrpack(dirs_, client_, inst_.id, out); }), "<no error>");
  EXPECT_EQ(names(out), std::vector<std::string>{"modrinth.index.json"});
}

// An included file past the 4 GB a plain ZIP entry can hold is refused (a sparse file: its size is refused before
// a byte of it is read), and the archive keeps the entries before it.
TEST_F(Exports, AFilePastTheZipLimitIsRefusedKeepingTheEntriesBefore) {
  pin();
  write_text(game() / "config/a.txt", "a");
  {
    std::ofstream(game() / "options.txt");
  }
  fs::resize_file(game() / "options.txt", std::uint64_t{1} << 32);
  const auto out = dir_ / "big.mrpack";
  EXPECT_EQ(error_of([&] { modpack::export_mrpack(dirs_, client_, inst_.id, out); }),
            "Can't open file: File too large");
  EXPECT_EQ(names(out), (std::vector<std::string>{"modrinth.index.json", "overrides/config/a.txt"}));
  EXPECT_EQ(zarvo_core::archive::ZipReader(out).read("overrides/config/a.txt", 16), "a");
  EXPECT_LT(fs::file_size(out), 64u * 1024);
}

// ---- search ----------------------------------------------------------------------------------------------------

TEST_F(Packs, TheSearchFiltersByThePackLoaders) {
  zarvo_core::modrinth::search_page(client_, "modpack", "", std::nullopt, modpack::pack_loaders(), std::nullopt, 0);
  const auto query = fake_.requests().back().query.value_or("");
  const auto facets = json::array({json::array({"project_type:modpack"}),
                                   json::array({"categories:fabric", "categories:quilt", "categories:forge",
                                                "categories:neoforge"})});
  EXPECT_NE(query.find("facets=" + zarvo_core::text::form_component(facets.dump())), std::string::npos) << query;
}

// ---- an interrupted update, read back ---------------------------------------------------------------------------

class Interrupted : public Updates {
 protected:
  // v1 installed with the player's own files beside it, v2 published; answers the instance.
  Instance prepared() {
    publish("v1", {jar("a-1.jar", "a1"), jar("b.jar", "b")}, {{"overrides/config/c.txt", "c1"}});
    auto inst = installed();
    for (const auto& [rel, bytes] : player()) write_text(inst.game_dir(dirs_) / rel, bytes);
    publish("v2", {jar("a-2.jar", "a2"), jar("b.jar", "b"), jar("c.jar", "c")},
            {{"overrides/config/c.txt", "c2"}, {"overrides/config/new.txt", "new"}});
    return inst;
  }
  static std::map<std::string, std::string> player() {
    return {{"saves/World/level.dat", "played"}, {"config/edited.cfg", "edited"}, {"mods/mine.jar", "mine"}};
  }
  fs::path stage_of(const Instance& inst) {
    for (const auto& entry : fs::directory_iterator(dirs_.instance_dir(inst.id))) {
      if (entry.path().filename().string().starts_with(zarvo_core::staged_change::stage_prefix)) return entry.path();
    }
    return {};
  }
  std::string record_of(const Instance& inst) { return read_text(dirs_.instance_dir(inst.id) / "instance.json"); }
  std::string owned_of(const Instance& inst) { return read_text(modpack::owned_files_path(dirs_, inst.id)); }
};

// Whoever takes the instance's lock next settles the change before its own work: a rename made after the kill
// lands on the old version, whole, and stays; so does a copy, which never takes a half-made instance with it.
TEST_F(Interrupted, WhoeverTakesTheLockNextSettlesTheChangeFirst) {
  const auto inst = prepared();
  const auto files = files_of(inst);
  const auto owned = owned_of(inst);
  kill_update_at(inst, modpack::UpdatePoint::moved, 2);
  if (HasFatalFailure()) return;
  ASSERT_FALSE(stage_of(inst).empty());
  {
    const auto held = zarvo_core::instance::lock_instance(dirs_, inst.id);
    auto record = Instance::load(dirs_, inst.id);
    record.name = "Renamed";
    record.save(dirs_);
  }
  EXPECT_TRUE(stage_of(inst).empty());
  EXPECT_EQ(files_of(inst), files);
  EXPECT_EQ(owned_of(inst), owned);
  const auto record = Instance::load(dirs_, inst.id);
  EXPECT_EQ(record.name, "Renamed");
  EXPECT_EQ(record.modpack->version_id, "v1");

  // Killed once the change counts as made: the next holder finishes it, and a copy made then is of v2, whole.
  kill_update_at(inst, modpack::UpdatePoint::change_saved);
  if (HasFatalFailure()) return;
  Instance copy;
  {
    const auto held = zarvo_core::instance::lock_instance(dirs_, inst.id);
    copy = Instance::duplicate(dirs_, inst.id);
  }
  EXPECT_EQ(Instance::load(dirs_, inst.id).name, "Renamed");
  EXPECT_EQ(Instance::load(dirs_, inst.id).modpack->version_id, "v2");
  EXPECT_EQ(Instance::load(dirs_, copy.id).modpack->version_id, "v2");
  for (const auto& which : {inst, copy}) {
    SCOPED_TRACE(which.id);
    EXPECT_TRUE(stage_of(which).empty());
    auto expected = player();
    expected.insert({{"mods/a-2.jar", "a2"}, {"mods/b.jar", "b"}, {"mods/c.jar", "c"}, {"config/c.txt", "c2"},
                     {"config/new.txt", "new"}});
    EXPECT_EQ(files_of(which), expected);
  }
}

// A journal or a folder that cannot be trusted after the kill keeps the stage untouched, and the instance says
// it needs repair: nothing is half undone, the player's edited config stays, and nothing outside changes.
TEST_F(Interrupted, AJournalThatCannotBeTrustedKeepsTheStageAndAsksForRepair) {
  namespace change = zarvo_core::staged_change;
  const auto hex = [](std::string_view text) {
    std::string out;
    for (const unsigned char c : text) out += fmt::format("{:02x}", c);
    return out;
  };
  struct Case {
    std::string name;
    std::function<void(const Instance&, const fs::path& stage)> edit;
  };
  const auto in_journal = [&](std::function<void(std::vector<std::string>&)> edit) {
    return [=](const Instance&, const fs::path& stage) {
      std::vector<std::string> lines;
      std::ifstream in(stage / "journal");
      for (std::string line; std::getline(in, line);) lines.push_back(line);
      in.close();
      edit(lines);
      std::string text;
      for (const auto& line : lines) text += line + "\n";
      write_text(stage / "journal", text);
    };
  };
  // Line 2 puts mods/a-2.jar, line 4 config/c.txt over the old one.
  const auto path_of_put = [&](std::size_t n, std::string to) {
    return in_journal([=](std::vector<std::string>& lines) {
      auto& line = lines.at(n);
      const auto at = line.find("\"to\":\"") + 6;
      line.replace(at, line.find('"', at) - at, hex(to));
    });
  };
  std::vector<Case> cases = {
      {"a damaged middle line", in_journal([](std::vector<std::string>& lines) { lines.at(3) = "{\"put\":{\"to"; })},
      {"a journal of another version", in_journal([](std::vector<std::string>& lines) {
         lines.at(0) = "zarvo staged change 7";
       })},
      {"a path into another instance", path_of_put(2, "../other/game/mods/a.jar")},
      {"an absolute path", path_of_put(2, (dir_ / "outside.txt").string())},
      {"a replaced file in the world", path_of_put(4, "game/saves/World/level.dat")},
      {"a link in place of the config folder",
       [&](const Instance& inst, const fs::path&) {
         const auto config = inst.game_dir(dirs_) / "config";
         fs::copy(config, dir_ / "linked-config", fs::copy_options::recursive);
         fs::remove_all(config);
         fs::create_directory_symlink(dir_ / "linked-config", config);
       }},
  };
  write_text(dir_ / "outside.txt", "outside");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto inst = prepared();
    // Kills after both config files are in place, so the undo would have to touch the config folder.
    kill_update_at(inst, modpack::UpdatePoint::moved, 4);
    if (HasFatalFailure()) return;
    const auto stage = stage_of(inst);
    ASSERT_FALSE(stage.empty());
    c.edit(inst, stage);
    const auto kept = tree_of(stage);
    const auto files = files_of(inst);
    const auto outside = fs::exists(dir_ / "linked-config") ? tree_of(dir_ / "linked-config") : std::set<std::string>{};
    EXPECT_EQ(modpack::remove_interrupted_updates(dirs_), 0u);
    { const auto held = zarvo_core::instance::lock_instance(dirs_, inst.id); }
    EXPECT_EQ(tree_of(stage), kept);
    EXPECT_EQ(files_of(inst), files);
    EXPECT_EQ(read_text(inst.game_dir(dirs_) / "config/edited.cfg"), "edited");
    EXPECT_EQ(read_text(dir_ / "outside.txt"), "outside");
    if (fs::exists(dir_ / "linked-config")) EXPECT_EQ(tree_of(dir_ / "linked-config"), outside);
    const auto report = zarvo_core::instance::change_report(dirs_, inst.id);
    ASSERT_TRUE(report);
    EXPECT_EQ(report->outcome, change::Report::Outcome::needs_repair);
    EXPECT_EQ(report->stage, stage.filename().string());
    EXPECT_FALSE(report->what.empty());
    // Another update of the half-changed instance is refused, with the text saying what to do; nothing moves.
    EXPECT_EQ(error_of([&] { modpack::update_modpack({}, client_, dirs_, Instance::load(dirs_, inst.id)); }),
              std::string(zarvo_core::instance::needs_repair_message));
    EXPECT_EQ(tree_of(stage), kept);
    EXPECT_EQ(files_of(inst), files);
    Instance::remove(dirs_, inst.id);
    fs::remove_all(dir_ / "linked-config");
  }
}

// A file the player changed at a path the update had placed, between the kill and the next lock, is theirs:
// the undo keeps it and keeps the old version's file beside it, under a name that says so, and tells.
TEST_F(Interrupted, AFileChangedAfterTheKillIsKeptAndTheOldOneWaitsBesideIt) {
  const auto inst = prepared();
  const auto game = inst.game_dir(dirs_);
  kill_update_at(inst, modpack::UpdatePoint::record_saved);
  if (HasFatalFailure()) return;
  ASSERT_EQ(read_text(game / "config/c.txt"), "c2");
  write_text(game / "config/c.txt", "the player's own, written after the kill");
  write_text(game / "mods/c.jar", "c");  // rewritten with the very bytes placed: still the update's
  const auto old_record = [&] {
    auto record = Instance::load(dirs_, inst.id);
    return record.modpack->version_id;
  };
  EXPECT_EQ(modpack::remove_interrupted_updates(dirs_), 1u);
  auto expected = player();
  expected.insert({{"mods/a-1.jar", "a1"}, {"mods/b.jar", "b"},
                   {"config/c.txt", "the player's own, written after the kill"}, {"config/c.txt.zarvo-kept-1", "c1"}});
  EXPECT_EQ(files_of(inst), expected);
  EXPECT_EQ(old_record(), "v1");
  const auto report = zarvo_core::instance::change_report(dirs_, inst.id);
  ASSERT_TRUE(report);
  EXPECT_EQ(report->kept, std::vector<std::string>{"game/config/c.txt.zarvo-kept-1"});
}

// The instance is known by the id it carries, not by device and inode: a data folder copied away and back
// after a kill (as a restore or a remount makes it) is undone exactly.
TEST_F(Interrupted, ADataFolderCopiedAwayAndBackIsStillTheSameInstance) {
  const auto inst = prepared();
  const auto files = files_of(inst);
  const auto owned = owned_of(inst);
  const auto record = record_of(inst);
  kill_update_at(inst, modpack::UpdatePoint::record_saved);
  if (HasFatalFailure()) return;
  const auto away = dir_ / "away";
  fs::copy(dirs_.root, away, fs::copy_options::recursive);
  fs::remove_all(dirs_.root);
  fs::copy(away, dirs_.root, fs::copy_options::recursive);
  EXPECT_EQ(modpack::remove_interrupted_updates(dirs_), 1u);
  EXPECT_EQ(files_of(inst), files);
  EXPECT_EQ(owned_of(inst), owned);
  EXPECT_EQ(record_of(inst), record);
  EXPECT_EQ(instances_folder(), std::set<std::string>{inst.id});
}

// A file the new version drops that cannot be removed: the update is made and its answer says so, naming what is
// left to tidy, and the next taking of the lock removes the file.
TEST_F(Interrupted, ADropThatCannotBeRemovedFailsTheUpdateAndTheNextLockFinishesIt) {
  const auto inst = prepared();
  const auto old_jar = inst.game_dir(dirs_) / "mods/a-1.jar";
  const auto immutable = [&](bool on) {
    const zarvo_core::fsio::Fd fd(::open(old_jar.c_str(), O_RDONLY | O_CLOEXEC));
    int flags = 0;
    ASSERT_EQ(::ioctl(fd.get(), FS_IOC_GETFLAGS, &flags), 0);
    flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    ASSERT_EQ(::ioctl(fd.get(), FS_IOC_SETFLAGS, &flags), 0) << "no immutable files here";
  };
  immutable(true);
  if (HasFatalFailure()) return;
  EXPECT_EQ(error_of([&] { modpack::update_modpack({}, client_, dirs_, inst); }),
            "the change is made; left to tidy: removing mods/a-1.jar: Operation not permitted (os error 1)");
  EXPECT_TRUE(fs::exists(old_jar));
  EXPECT_EQ(Instance::load(dirs_, inst.id).modpack->version_id, "v2");
  immutable(false);
  { const auto held = zarvo_core::instance::lock_instance(dirs_, inst.id); }
  EXPECT_FALSE(fs::exists(old_jar));
  EXPECT_EQ(instances_folder(), std::set<std::string>{inst.id});
}
