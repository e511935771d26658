// Exporting an instance as a .mrpack: what it links to Modrinth and what it includes, and how it fails.

#include <algorithm>
#include <fstream>

#include <gtest/gtest.h>

#include "zarvo_core/base/archive.hpp"
#include "zarvo_core/base/hashing.hpp"
#include "zarvo_core/modpacks/modpack.hpp"

#include "modpack_fixtures.hpp"

using namespace modpack_tests;

// ---- export ----------------------------------------------------------------------------------------------------

class Exports : public Packs {
 protected:
  // Creates the instance with no loader version; a test calls `pin` before it exports.
  Exports() { inst_ = Instance::create(dirs_, "Exp", "1.20.1", Loader::fabric); }
  fs::path game() const { return inst_.game_dir(dirs_); }
  // Export is given only the instance's id, so the loader version has to be saved to disk and not
  // just set on `inst_`. It comes out as the index's "fabric-loader" dependency.
  void pin() {
    inst_.loader_version = "0.15.0";
    inst_.save(dirs_);
  }
  // Names come in the archive's own order, which the tests below rely on to see what was written
  // first.
  std::vector<std::string> names(const fs::path& zip) const { return zarvo_core::archive::ZipReader(zip).names(); }
  Instance inst_;
};

TEST_F(Exports, AnEmptyInstanceIsTheIndexAlone) {
  pin();
  const auto out = dir_ / "out.mrpack";
  const auto summary = modpack::export_mrpack(dirs_, client_, inst_.id, out);
  EXPECT_EQ(modpack::to_json(summary).dump(), R"({"linked":0,"included":0})");
  EXPECT_EQ(names(out), std::vector<std::string>{"modrinth.index.json"});
  // With no mod files there is nothing to look up, so an empty instance exports without a single
  // request.
  EXPECT_TRUE(fake_.requests().empty());
  // Compared as text, so key order and indentation are pinned along with the values.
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

// Of the eight files written below, one is linked, three are included and four are left out: the
// disabled jar, the upper-case extension, the file inside a folder named like a zip, and the
// world.
TEST_F(Exports, LinksWhatModrinthKnowsAndIncludesTheRest) {
  pin();
  fake_.add_project({"modproj", "A Mod", std::nullopt, "mod"});
  fake_.add_version({"modv1", "modproj", "1.0", {{"known.jar", "known"}}});
  write_text(game() / "mods/known.jar", "known");
  write_text(game() / "mods/own.jar", "own");
  // Same bytes as the published jar, so a match by hash alone would link it too; `linked` staying
  // at 1 shows it is passed over.
  write_text(game() / "mods/off.jar.disabled", "known");
  write_text(game() / "mods/UPPER.JAR", "x");
  write_text(game() / "resourcepacks/folder.zip/inner.txt", "x");
  write_text(game() / "saves/World/level.dat", "w");
  // Also the published bytes, but outside `mods`: it goes in as an override instead of being
  // linked.
  write_text(game() / "config/known.jar", "known");
  write_text(game() / "options.txt", "fov:90");
  fs::create_directories(game() / "config/loop");
  // The link points back at its own ancestor, so an export that followed it would meet `config`
  // again inside itself.
  fs::create_directory_symlink(game() / "config", game() / "config/loop/back");
  const auto out = dir_ / "out.mrpack";
  const auto summary = modpack::export_mrpack(dirs_, client_, inst_.id, out);
  EXPECT_EQ(summary.linked, 1u);
  EXPECT_EQ(summary.included, 3u);
  auto listed = names(out);
  // The index must be the first entry; the overrides after it may come in any order.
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
  // Holds only while nothing that varies between runs, such as the time of export, gets into the
  // archive.
  EXPECT_EQ(read_text(dir_ / "again.mrpack"), read_text(out));
}

TEST_F(Exports, FailuresLeaveWhatTheyShould) {
  pin();
  // A jar is needed here, since without one the lookup that is made to fail would not be sent.
  write_text(game() / "mods/a.jar", "a");
  fake_.fail_api("/v2/version_files", {Failure::status, 503});
  const auto out = dir_ / "out.mrpack";
  EXPECT_TRUE(error_of([&] { modpack::export_mrpack(dirs_, client_, inst_.id, out); })
                  .starts_with("could not look the files up on Modrinth (no internet?): "));
  // A failed lookup leaves no output file behind, unlike the failed write below.
  EXPECT_FALSE(fs::exists(out));

  // A broken link below config fails the write, and the archive keeps the entries before it.
  fake_.fail_api("/v2/version_files", {});
  // With the jar gone there is nothing to look up, so the export gets as far as writing.
  fs::remove(game() / "mods/a.jar");
  write_text(game() / "options.txt", "fov:90");
  fs::create_directories(game() / "config");
  fs::create_symlink(game() / "nowhere", game() / "config/broken.txt");
  EXPECT_NE(error_of([&] { modpack::export_mrpack(dirs_, client_, inst_.id, out); }), "<no error>");
  // `options.txt` is missing although it is readable: `config` is written before it, and the
  // export stops at the first failure.
  EXPECT_EQ(names(out), std::vector<std::string>{"modrinth.index.json"});
}

// An included file past the 4 GB a plain ZIP entry can hold is refused (a sparse file: its size is refused before
// a byte of it is read), and the archive keeps the entries before it.
TEST_F(Exports, AFilePastTheZipLimitIsRefusedKeepingTheEntriesBefore) {
  pin();
  write_text(game() / "config/a.txt", "a");
  {
    // `resize_file` needs an existing file, and the block closes the stream before the size
    // changes.
    std::ofstream(game() / "options.txt");
  }
  // 2^32 is 4294967296, one more than a 32-bit size field can hold. The 64-bit operand matters, as
  // shifting a 32-bit int that far is undefined.
  fs::resize_file(game() / "options.txt", std::uint64_t{1} << 32);
  const auto out = dir_ / "big.mrpack";
  EXPECT_EQ(error_of([&] { modpack::export_mrpack(dirs_, client_, inst_.id, out); }),
            "Can't open file: File too large");
  EXPECT_EQ(names(out), (std::vector<std::string>{"modrinth.index.json", "overrides/config/a.txt"}));
  // Reading the entry back shows the archive was still closed properly, with its directory in
  // place.
  EXPECT_EQ(zarvo_core::archive::ZipReader(out).read("overrides/config/a.txt", 16), "a");
  // Even 4 GB of zeros would deflate to some 4 MB, so staying under 64 KB shows that the big
  // file's data never went in.
  EXPECT_LT(fs::file_size(out), 64u * 1024);
}
