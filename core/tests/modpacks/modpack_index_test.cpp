// A pack's index, read from .mrpack fixtures written with libzip: the rules its entries and paths are held to,
// and an index that cannot be read.

#include <gtest/gtest.h>

#include "zarvo_core/modpacks/modpack.hpp"

#include "modpack_fixtures.hpp"

using namespace modpack_tests;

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
