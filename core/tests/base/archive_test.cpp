/*
 * Drives the ZIP writer, the ZIP reader and the ZIP and tar.gz unpackers through real files in
 * temporary folders, then compares what is on disk and the exact error texts. Tests of unpacking
 * build an archive from a list of tar entries, write it in either format, unpack it and read the
 * target back as a map from relative name to content. Tables of cases run through nested loops
 * over format and starting state, with a fresh temporary folder for each run, so no run sees files
 * left by another. Errors are compared as strings, where "<no error>" means that the call went
 * through.
 */
#include "zarvo_core/base/archive.hpp"

#include <sys/stat.h>

#include <limits>
#include <map>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "zarvo_fakes/java.hpp"
#include "zarvo_fakes/test_support.hpp"

namespace fs = std::filesystem;
namespace archive = zarvo_core::archive;
using archive::ZipReader;
using zarvo_fakes::error_of;
using zarvo_fakes::TarEntry;
using zarvo_fakes::TempDir;
using Kind = TarEntry::Kind;

namespace {

// The call to finish is what puts the archive at the path; until then nothing exists there, so a
// helper that left it out would hand its caller a missing file.
void write_zip(const fs::path& path, const std::vector<std::pair<std::string, std::string>>& entries) {
  archive::ZipWriter zip(path);
  for (const auto& [name, body] : entries) zip.add(name, body);
  zip.finish();
}

// What a folder holds: files by their bytes, folders as "/", links as "-> target".
std::map<std::string, std::string> contents_of(const fs::path& root) {
  std::map<std::string, std::string> out;
  // With an error code the iterator for a missing folder equals the end iterator instead of
  // throwing, so a target that was never made reads as an empty map. The tests of refused archives
  // rely on this.
  std::error_code ignored;
  for (auto it = fs::recursive_directory_iterator(root, ignored); it != fs::recursive_directory_iterator(); ++it) {
    const auto name = it->path().lexically_relative(root).string();
    // Links must be asked about first: is_directory follows a link, so one that points to a folder
    // would be recorded as "/". The iterator does not descend into linked folders either, so a
    // link counts as one name.
    if (it->is_symlink()) {
      out[name] = "-> " + fs::read_symlink(it->path()).string();
    } else if (it->is_directory()) {
      out[name] = "/";
    } else {
      out[name] = zarvo_fakes::read_text(it->path());
    }
  }
  return out;
}

// Each byte goes through unsigned char because a plain char may be signed, and a byte of 0x80 or
// more would then spread its sign over the high half. The low byte comes first: 0x21 0x00 reads as
// 33. The caller keeps both positions in range.
std::uint16_t le16(const std::string& bytes, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(bytes[at]) |
                                    (static_cast<unsigned char>(bytes[at + 1]) << 8));
}
// The high half is widened before the shift, since a 16-bit value would otherwise be promoted to a
// signed int and 0x81A4 shifted by 16 does not fit in one.
std::uint32_t le32(const std::string& bytes, std::size_t at) {
  return le16(bytes, at) | (static_cast<std::uint32_t>(le16(bytes, at + 2)) << 16);
}

// The central directory as written: name, method, DOS time, DOS date and the Unix mode of each entry.
struct Record {
  std::string name;
  std::uint16_t method, time, date;
  std::uint32_t mode;
  // Lets a whole list of records be compared in one expectation, so a difference in order fails as
  // well as one in a field.
  bool operator==(const Record&) const = default;
};
// Reads the ZIP format by hand, so what the writer produced is judged without the project's own
// reader. It tries each position for the signature of a central directory header, and goes no
// further than where the 46 fixed bytes of a header still fit.
std::vector<Record> central_directory(const std::string& zip) {
  std::vector<Record> out;
  for (std::size_t at = 0; at + 46 <= zip.size(); ++at) {
    if (zip.compare(at, 4, "PK\1\2") != 0) continue;
    // The offsets are those of the ZIP central header: the name follows the 46 fixed bytes and its
    // length is at 28. The Unix mode is the upper half of the external attributes, so 0x81A4 there
    // comes out as 0100644, a regular file.
    out.push_back({zip.substr(at + 46, le16(zip, at + 28)), le16(zip, at + 10), le16(zip, at + 12),
                   le16(zip, at + 14), le32(zip, at + 38) >> 16});
  }
  return out;
}

}  // namespace

TEST(ZipReader, ReadsNamedEntriesUnderTheCap) {
  TempDir dir;
  // Twenty megabytes of zeros deflate to a few kilobytes: the cap must hold against what they inflate to.
  write_zip(dir / "a.jar", {{"version.json", R"({"id":"x"})"},
                            {"dir/exact", std::string(1024, 'e')},
                            {"bomb", std::string(20u << 20, '\0')}});
  const ZipReader jar(dir / "a.jar");
  EXPECT_EQ(jar.read("version.json", 1024), R"({"id":"x"})");
  // The cap is inclusive: 1024 bytes pass under a cap of 1024, and the same entry fails below
  // under 1023.
  EXPECT_EQ(jar.read("dir/exact", 1024)->size(), 1024u);
  // An entry that is not there is an empty result, not an error; only an entry over the cap
  // throws.
  EXPECT_EQ(jar.read("missing.json", 1024), std::nullopt);
  EXPECT_EQ(jar.read("Version.json", 1024), std::nullopt) << "names match exactly";
  // The message gives the cap in whole kilobytes, rounded down, so 1023 bytes show as 0 KB.
  EXPECT_EQ(error_of([&] { jar.read("dir/exact", 1023); }), "the archive entry dir/exact is too large (at most 0 KB)");
  EXPECT_EQ(error_of([&] { jar.read("bomb", 1u << 20); }), "the archive entry bomb is too large (at most 1024 KB)");
}

TEST(ZipReader, RefusesWhatIsNoArchive) {
  TempDir dir;
  zarvo_fakes::write_text(dir / "text.jar", "not a zip at all");
  // Both failures come from the constructor, so a reader that exists has already opened its file.
  // A missing file gives the system's error text, a file of another kind the archive's own.
  EXPECT_EQ(error_of([&] { ZipReader(dir / "missing.jar"); }), "No such file or directory (os error 2)");
  EXPECT_EQ(error_of([&] { ZipReader(dir / "text.jar"); }), "Not a zip archive");
}

TEST(ZipWriter, WritesEntriesInOrderWithFixedTimesAndModes) {
  TempDir dir;
  zarvo_fakes::write_text(dir / "options.txt", "fov:90\n");
  // Writes the same four entries to whichever path it is given, so that two runs can be compared
  // byte for byte.
  const auto write = [&](const fs::path& path, int level) {
    archive::ZipWriter zip(path, level);
    zip.add("modrinth.index.json", R"({"formatVersion":1})");
    zip.add_folder("overrides");
    zip.add_file("overrides/options.txt", dir / "options.txt");
    zip.add("a-last.txt", std::string(4096, 'a'));
    EXPECT_FALSE(fs::exists(path)) << "nothing appears before finish";
    zip.finish();
  };
  write(dir / "one.zip", 9);
  const auto bytes = zarvo_fakes::read_text(dir / "one.zip");
  // A DOS date packs the years since 1980 from bit 9, the month from bit 5 and the day below them,
  // so the first of January 1980 is 0, 1 and 1, which makes 33.
  const std::uint16_t dos_1980 = (0 << 9) | (1 << 5) | 1;
  // The entries stand in the order they were added, with "a-last.txt" at the end although it would
  // sort first. The folder gains a trailing slash and is stored (method 0), while the files are
  // deflated (method 8).
  EXPECT_EQ(central_directory(bytes), (std::vector<Record>{
                                          {"modrinth.index.json", 8, 0, dos_1980, 0100644},
                                          {"overrides/", 0, 0, dos_1980, 040755},
                                          {"overrides/options.txt", 8, 0, dos_1980, 0100644},
                                          {"a-last.txt", 8, 0, dos_1980, 0100644},
                                      }));
  // Stored as it is, the last entry alone would take 4096 bytes.
  EXPECT_LT(bytes.size(), 1024u) << "the long run of one letter is deflated";

  // The same input gives the same bytes, whenever and wherever it is written.
  {
    // A zone fourteen hours ahead of UTC would shift any local time that found its way into the
    // headers. The C library takes up a changed TZ at tzset, hence the call inside the block and
    // another once the block has ended.
    const zarvo_fakes::ScopedEnv zone("TZ", "Pacific/Kiritimati");
    ::tzset();
    write(dir / "two.zip", 9);
  }
  ::tzset();
  EXPECT_EQ(zarvo_fakes::read_text(dir / "two.zip"), bytes);

  // The reader has to accept the same file that the hand-written parse above took apart.
  const ZipReader back(dir / "one.zip");
  EXPECT_EQ(back.read("overrides/options.txt", 1024), "fov:90\n");
}

TEST(ZipWriter, FailsOnWhatItCannotReadAndLeavesNothing) {
  TempDir dir;
  zarvo_fakes::write_text(dir / "secret", "no");
  // The link leads to a readable file, so a writer that followed links would succeed here and pack
  // the bytes of "secret".
  fs::create_symlink(dir / "secret", dir / "link");
  for (const auto& source : {dir / "missing", dir / "link"}) {
    SCOPED_TRACE(source.string());
    archive::ZipWriter zip(dir / "out.zip");
    zip.add("first", "1");
    // Only finish runs inside error_of, so a source that cannot be used must not throw here; the
    // failure is kept until finish. The good entry added before it does not save the archive.
    zip.add_file("second", source);
    EXPECT_NE(error_of([&] { zip.finish(); }), "<no error>");
    EXPECT_FALSE(fs::exists(dir / "out.zip"));
  }
  archive::ZipWriter twice(dir / "twice.zip");
  twice.add("same", "1");
  // A repeated name is refused at once by add, unlike a bad source file, which shows only at
  // finish.
  EXPECT_EQ(error_of([&] { twice.add("same", "2"); }), "adding same: File already exists");
  EXPECT_EQ(error_of([&] { archive::ZipWriter(dir / "x.zip", 0); }), "the Deflate level 0 is not between 1 and 9");
}

TEST(EntryNames, RelativePartsAndTheTopItself) {
  using Parts = std::optional<std::vector<std::string>>;
  // Empty and "." components are dropped, and a name with nothing left gives no parts. Any ".." is
  // refused, even in "a/../b", which would resolve to a place inside. The name with a zero byte is
  // given its length, as the literal would otherwise end at "a".
  const std::vector<std::pair<std::string, Parts>> cases = {
      {"a/./b//c", Parts({"a", "b", "c"})}, {"jre/", Parts({"jre"})}, {"./a", Parts({"a"})},
      {"../x", std::nullopt},               {"a/../b", std::nullopt}, {"/abs", std::nullopt},
      {std::string("a\0b", 3), std::nullopt}, {"./", std::nullopt},   {"", std::nullopt},
  };
  for (const auto& [name, parts] : cases) EXPECT_EQ(archive::relative_parts(name), parts) << name;
  // relative_parts gives no result for "./" just as it does for "../x"; names_top is what tells
  // the harmless name of the top folder from one that is refused.
  EXPECT_TRUE(archive::names_top("./"));
  EXPECT_TRUE(archive::names_top("."));
  EXPECT_FALSE(archive::names_top("/"));
  EXPECT_FALSE(archive::names_top(".."));
  EXPECT_FALSE(archive::names_top("a/"));
}

// Hostile archives in both formats. "OUT" stands for the folder beside the target, which holds "keep" and must
// never change; each row says what the target holds afterwards, per format, and whether the entry that climbs
// or is absolute ends the unpack when the caller refuses such entries.
TEST(Unpacking, HostileArchivesWriteNothingOutside) {
  using Contents = std::map<std::string, std::string>;
  // The two formats have separate expectations because the same entries end differently: a tar
  // link stays a link if it leads inside, while in a ZIP it becomes a plain file.
  struct Case {
    const char* name;
    std::vector<TarEntry> entries;
    Contents tar;
    Contents zip;
    std::string refused;  // the entry named in "the entry {} would leave {}" under Unsafe::refuse
    std::string tar_error = "<no error>";
    std::string zip_error = "<no error>";
    bool planted = false;  // a link to OUT already sits in the target as "planted"
  };
  // In "links out" the target "in/../.." climbs one level above the root once "in" and the first
  // ".." cancel out. In "larger than declared" the entry claims 10 bytes but carries 4096, so a
  // tar reader that moves on by the declared size meets data where the next header should be.
  const std::vector<Case> cases = {
      {"climbs out",
       {{"ok", Kind::file, "ok"}, {"../outside/x", Kind::file, "x"}, {"a/../../outside/y", Kind::file, "y"}},
       {{"ok", "ok"}},
       {{"ok", "ok"}},
       "../outside/x"},
      {"absolute", {{"OUT/abs", Kind::file, "x"}, {"ok", Kind::file, "ok"}}, {{"ok", "ok"}}, {{"ok", "ok"}}, "OUT/abs"},
      {"links out",
       {{"up", Kind::symlink, "../outside"}, {"abs", Kind::symlink, "OUT"}, {"twisty", Kind::symlink, "in/../.."},
        {"in", Kind::symlink, "ok"}, {"ok", Kind::file, "ok"}},
       {{"in", "-> ok"}, {"ok", "ok"}},
       // ZIP keeps no links: each is a plain file holding its target.
       {{"up", "../outside"}, {"abs", "OUT"}, {"twisty", "in/../.."}, {"in", "ok"}, {"ok", "ok"}},
       ""},
      {"a link then a file of its name",
       {{"inner", Kind::file, "inner"}, {"link", Kind::symlink, "inner"}, {"link", Kind::file, "new"},
        {"out", Kind::symlink, "OUT/keep"}, {"out", Kind::file, "new"}},
       {{"inner", "inner"}, {"link", "new"}, {"out", "new"}},
       {{"inner", "inner"}, {"link", "new"}, {"out", "new"}},
       ""},
      {"a link already in the target",
       {{"planted/keep", Kind::file, "new"}, {"ok", Kind::file, "ok"}},
       {{"planted", "-> OUT"}, {"ok", "ok"}},
       {{"planted", "-> OUT"}, {"ok", "ok"}},
       "planted/keep",
       "<no error>",
       "<no error>",
       true},
      {"hard links out",
       {{"a", Kind::file, "a"}, {"b", Kind::hardlink, "a"}, {"c", Kind::hardlink, "../outside/keep"},
        {"d", Kind::hardlink, "OUT/keep"}, {"e", Kind::hardlink, "missing"}},
       {{"a", "a"}, {"b", "a"}},
       {{"a", "a"}},
       ""},
      {"larger than declared",
       {{"big", Kind::file, std::string(4096, 'x'), 0644, 10}},
       {},
       {},
       "",
       "Damaged tar archive",
       "the archive entry big is larger than it declares"},
  };
  // Each row runs four times, for both formats and both rules on unsafe entries.
  for (const auto& c : cases) {
    for (const bool zip : {false, true}) {
      for (const auto unsafe : {archive::Unsafe::skip, archive::Unsafe::refuse}) {
        SCOPED_TRACE(std::string(c.name) + (zip ? " (zip)" : " (tar.gz)") +
                     (unsafe == archive::Unsafe::refuse ? " refusing" : " skipping"));
        TempDir temp;
        // The two folders are siblings, so "../outside/x" taken from the root really would land in
        // the folder that holds "keep".
        const fs::path root = temp / "root";
        const fs::path outside = temp / "outside";
        fs::create_directories(outside);
        zarvo_fakes::write_text(outside / "keep", "keep");
        fs::create_directories(root);
        if (c.planted) fs::create_directory_symlink(outside, root / "planted");
        // The absolute path of the outside folder is known only once the temporary folder exists,
        // so the rows carry the mark "OUT" and it is filled in for each run.
        const auto fill = [&](std::string text) {
          for (auto at = text.find("OUT"); at != std::string::npos; at = text.find("OUT", at)) {
            text.replace(at, 3, outside.string());
          }
          return text;
        };
        // The rows are const and shared by four runs with different temporary paths, so the marks
        // are replaced in a copy.
        std::vector<TarEntry> entries = c.entries;
        for (auto& entry : entries) {
          entry.name = fill(entry.name);
          entry.body = fill(entry.body);
        }
        const fs::path file = temp / (zip ? "hostile.zip" : "hostile.tar.gz");
        zarvo_fakes::write_text(file, zip ? zarvo_fakes::zip_of(entries) : zarvo_fakes::tar_gz(entries));
        archive::Unpack how;
        how.unsafe = unsafe;
        const auto error = error_of([&] {
          zip ? archive::unzip(file, root, how) : archive::untar_gz(file, root, how);
        });

        EXPECT_EQ(contents_of(outside), (Contents{{"keep", "keep"}}));
        // The four are the root, the outside folder, its "keep" and the archive file. Whatever
        // else turns up under the temporary folder makes the count differ, even if it lies in
        // neither folder.
        EXPECT_EQ(contents_of(temp.path()).size(), contents_of(root).size() + 4) << "nothing beside the two folders";
        // Rows with an empty name here expect the same result under both rules: links that lead
        // outside are left out without ending the unpack, even when unsafe entries are refused.
        if (unsafe == archive::Unsafe::refuse && !c.refused.empty()) {
          EXPECT_EQ(error, "the entry " + fill(c.refused) + " would leave " + root.string());
          // The expected contents describe an unpack that skips and carries on, so they do not
          // apply to one that was stopped.
          continue;
        }
        EXPECT_EQ(error, zip ? c.zip_error : c.tar_error);
        Contents expected;
        // Only the values are filled in, because the mark occurs in link targets and bodies but in
        // no expected name.
        for (const auto& [name, body] : zip ? c.zip : c.tar) expected[name] = fill(body);
        EXPECT_EQ(contents_of(root), expected);
      }
    }
  }
}

TEST(Unpacking, CallersPlaceEntriesAndChooseModes) {
  TempDir temp;
  const fs::path file = temp / "runtime.tar.gz";
  zarvo_fakes::write_text(file, zarvo_fakes::tar_gz({{"jdk-21/", Kind::folder, "", 0755},
                                                     {"jdk-21/bin/java", Kind::file, "#!/bin/sh\n", 0750},
                                                     {"jdk-21/META-INF/x", Kind::file, "m"},
                                                     {"jdk-21/lib/big", Kind::file, std::string(2048, 'b')}}));
  archive::Unpack how;
  // Drops the top folder and META-INF, the way a runtime or a jar is laid out.
  how.place = [](const archive::Entry& entry) -> std::optional<std::vector<std::string>> {
    // "jdk-21/bin/java" becomes "bin" and "java". The entry "jdk-21/" has a single part and is
    // left out, and checking the size first is also what makes looking at the second part valid.
    auto parts = archive::relative_parts(entry.name);
    if (!parts || parts->size() < 2 || (*parts)[1] == "META-INF") return std::nullopt;
    parts->erase(parts->begin());
    return parts;
  };
  archive::untar_gz(file, temp / "kept", how);
  // No entry names "bin" or "lib" as a folder, so the unpack has to make the parents of the files
  // it places.
  EXPECT_EQ(contents_of(temp / "kept"),
            (std::map<std::string, std::string>{
                {"bin", "/"}, {"bin/java", "#!/bin/sh\n"}, {"lib", "/"}, {"lib/big", std::string(2048, 'b')}}));
  struct stat info {};
  ASSERT_EQ(::stat((temp / "kept/bin/java").c_str(), &info), 0);
  // The mask removes the file type bits that stat puts into the same field.
  EXPECT_EQ(info.st_mode & 0777, 0750u);
  EXPECT_EQ(info.st_mtime, 1700000000);

  // With modes off, the same entry that came out as 0750 above gets 0644, and with times off it no
  // longer carries the time from the archive.
  how.modes = false;
  how.mtimes = false;
  archive::untar_gz(file, temp / "plain", how);
  ASSERT_EQ(::stat((temp / "plain/bin/java").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0644u);
  EXPECT_NE(info.st_mtime, 1700000000);

  // Leaving files of the right size alone: a second unpack keeps the very same file.
  how.keep_same_size = true;
  struct stat before {};
  ::stat((temp / "plain/lib/big").c_str(), &before);
  archive::untar_gz(file, temp / "plain", how);
  struct stat after {};
  ::stat((temp / "plain/lib/big").c_str(), &after);
  // An equal inode shows that the file on disk is the same one; equal contents alone would not
  // tell it from a rewritten copy.
  EXPECT_EQ(before.st_ino, after.st_ino);

  // A placement that hands back a climbing component falls under the unsafe rule too.
  how.place = [](const archive::Entry&) { return std::optional<std::vector<std::string>>({"..", "x"}); };
  // Every entry now gets the same climbing place, so the first one, "jdk-21/", ends the unpack.
  // The message gives the entry's name in the archive, not the place it was handed.
  how.unsafe = archive::Unsafe::refuse;
  EXPECT_EQ(error_of([&] { archive::untar_gz(file, temp / "bad", how); }),
            "the entry jdk-21/ would leave " + (temp / "bad").string());

  // A new set of options, so the climbing placement above does not refuse the archive before the
  // cap is reached. Of its entries only "jdk-21/lib/big", with 2048 bytes, is over 1024.
  archive::Unpack capped;
  capped.entry_cap = 1024;
  EXPECT_EQ(error_of([&] { archive::untar_gz(file, temp / "capped", capped); }),
            "the archive entry jdk-21/lib/big is too large (at most 1 KB)");
  zarvo_fakes::write_text(temp / "text.tar.gz", "not an archive");
  EXPECT_EQ(error_of([&] { archive::untar_gz(temp / "text.tar.gz", temp / "none"); }),
            "Unrecognized archive format");
}

// The tar reader stops at its end marker; the gzip trailer after it (CRC-32, then the length) is checked all the
// same, and a stream that fails it leaves nothing, as a ZIP entry whose CRC fails does.
TEST(Unpacking, ADamagedGzipTrailerRefusesTheWholeArchive) {
  using Contents = std::map<std::string, std::string>;
  const std::string good = zarvo_fakes::tar_gz({{"bin/", Kind::folder, ""},
                                                {"bin/java", Kind::file, "#!/bin/sh\n"},
                                                {"release", Kind::file, "JAVA_VERSION=21"}});
  // Counted from the end, bytes 8 to 5 hold the CRC and 4 to 1 the length, so 8 hits the first CRC
  // byte and 2 the third length byte. Flipping one bit is certain to change the value.
  const auto flipped = [&](std::size_t from_end) {
    std::string bytes = good;
    bytes[bytes.size() - from_end] ^= 0x01;
    return bytes;
  };
  struct Case {
    const char* name;
    std::string bytes;
    std::string error;
  };
  // A gzip file may consist of several members in a row, so a second whole one after the first is
  // no damage.
  const std::vector<Case> cases = {
      {"a CRC byte flipped", flipped(8), "the gzip stream is damaged (incorrect data check)"},
      {"a length byte flipped", flipped(2), "the gzip stream is damaged (incorrect length check)"},
      {"the trailer cut off", good.substr(0, good.size() - 8), "the gzip stream ends before its end"},
      {"whole", good, "<no error>"},
      {"whole, with a second member after it", good + good, "<no error>"},
  };
  for (const auto& c : cases) {
    for (const bool existing : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (existing ? " into a filled folder" : " into a new one"));
      TempDir temp;
      // Two levels that do not exist yet, so the check at the end also catches a parent folder
      // that was made on the way and left behind.
      const fs::path root = temp / "runtime" / "jdk";
      if (existing) zarvo_fakes::write_text(root / "release", "JAVA_VERSION=17");
      zarvo_fakes::write_text(temp / "jdk.tar.gz", c.bytes);
      EXPECT_EQ(error_of([&] { archive::untar_gz(temp / "jdk.tar.gz", root, {}); }), c.error);
      if (c.error == "<no error>") {
        EXPECT_EQ(contents_of(root), (Contents{{"bin", "/"}, {"bin/java", "#!/bin/sh\n"}, {"release", "JAVA_VERSION=21"}}));
      } else if (existing) {
        // The archive has a "release" of its own, so the old text here means that the file was
        // kept or put back, and that "bin" is gone.
        EXPECT_EQ(contents_of(root), (Contents{{"release", "JAVA_VERSION=17"}}));
      } else {
        EXPECT_FALSE(fs::exists(temp / "runtime"));
      }
    }
  }
}

// Archives out of proportion to their size, in both formats, with the thresholds lowered to a megabyte so small
// fixtures show them. A ZIP declares every entry's sizes in its central directory, so it is refused before
// anything of it is written; a tar.gz is stopped as its stream inflates past the ratio, and what it wrote till
// then is taken away again. Each row lists the files there afterwards.
TEST(Unpacking, WhatIsOutOfProportionIsRefused) {
  constexpr std::uint64_t mb = 1u << 20;
  // The fixed seed gives the same bytes on every run, so the compressed sizes do not vary between
  // runs.
  std::mt19937 random(7);
  // Random bytes hardly compress, so these entries stay in proportion and can reach the total cap
  // without tripping the ratio.
  const auto noise = [&](std::size_t size) {
    std::string out(size, '\0');
    for (auto& c : out) c = static_cast<char>(random());
    return out;
  };
  struct Case {
    const char* name;
    std::vector<TarEntry> entries;
    std::uint64_t ratio_from = mb;
    std::uint64_t total_cap = std::numeric_limits<std::uint64_t>::max();
    std::string zip_error;  // a prefix; empty for none
    std::set<std::string> zip;
    std::string tar_error;
    std::set<std::string> tar;
  };
  // The text stops before the compressed size, which depends on the deflater; that is why errors
  // in this test are compared by their beginning.
  const std::string zeros_error = "the archive entry zeros is out of proportion to its compressed size (2 MB from ";
  const std::string whole_error = "the archive is out of proportion to its compressed size (";
  // Four entries of 400 KB are each below the megabyte but make 1600 KB together. In "past the
  // total" a half and a third of a megabyte still fit, and the second third goes over; its ratio
  // threshold is at the maximum so that only the total can refuse. "In proportion" needs a little
  // over 2 MB and has a cap of 3.
  const std::vector<Case> cases = {
      {"one entry of zeros",
       {{"ok", Kind::file, "ok"}, {"zeros", Kind::file, std::string(2 * mb, '\0')}, {"after", Kind::file, "a"}},
       mb, std::numeric_limits<std::uint64_t>::max(),
       zeros_error, {},
       whole_error, {}},
      {"many entries of zeros, each under the threshold",
       {{"z1", Kind::file, std::string(400 << 10, '\0')}, {"z2", Kind::file, std::string(400 << 10, '\0')},
        {"z3", Kind::file, std::string(400 << 10, '\0')}, {"z4", Kind::file, std::string(400 << 10, '\0')}},
       mb, std::numeric_limits<std::uint64_t>::max(),
       whole_error, {},
       whole_error, {}},
      {"past the total",
       {{"a", Kind::file, noise(mb / 2)}, {"b", Kind::file, noise(mb / 3)}, {"c", Kind::file, noise(mb / 3)}},
       std::numeric_limits<std::uint64_t>::max(), mb,
       "the archive unpacks to more than 1 MB", {},
       "the archive unpacks to more than 1 MB", {}},
      {"in proportion", {{"big", Kind::file, noise(2 * mb)}, {"text", Kind::file, std::string(mb / 64, 't')}},
       mb, 3 * mb, "", {"big", "text"}, "", {"big", "text"}},
  };
  for (const auto& c : cases) {
    for (const bool zip : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (zip ? " (zip)" : " (tar.gz)"));
      TempDir temp;
      const fs::path file = temp / "archive";
      zarvo_fakes::write_text(file, zip ? zarvo_fakes::zip_of(c.entries) : zarvo_fakes::tar_gz(c.entries));
      archive::Unpack how;
      how.ratio_from = c.ratio_from;
      how.total_cap = c.total_cap;
      const auto unpack = [&] {
        zip ? archive::unzip(file, temp / "out", how) : archive::untar_gz(file, temp / "out", how);
      };
      const std::string& expected = zip ? c.zip_error : c.tar_error;
      const auto error = error_of(unpack);
      if (expected.empty()) {
        EXPECT_EQ(error, "<no error>");
      } else {
        EXPECT_TRUE(error.starts_with(expected)) << error;
        // Unpacks a second time into the same target, since error_of gives only the text and the
        // type of the exception matters too. The listing below therefore shows what is left after
        // both attempts.
        EXPECT_THROW(unpack(), archive::ReadError) << "an archive not to trust, as a damaged one";
      }
      std::set<std::string> names;
      // A refused archive may leave no "out" folder at all; contents_of then gives an empty map,
      // which matches the empty set in the row.
      for (const auto& [name, body] : contents_of(temp / "out")) names.insert(name);
      EXPECT_EQ(names, zip ? c.zip : c.tar);
    }
  }
}

// What a ZIP's central directory declares is held to the rule at the real thresholds before the first entry is
// written, so an archive that would unpack to gigabytes is refused having written nothing, not after 8 GB.
TEST(Unpacking, AZipIsRefusedOnWhatItDeclaresBeforeAnythingIsWritten) {
  constexpr std::uint64_t gb = 1ull << 30;
  // The fifth value is the declared size: each of the three carries one byte but claims 3 GB, so
  // the fixture stays tiny. The first entry is an honest one that would be written if the check
  // came only as each entry is reached.
  const std::vector<TarEntry> entries = {{"first", Kind::file, "a small file before the rest"},
                                         {"one", Kind::file, "x", 0644, 3 * gb},
                                         {"two", Kind::file, "x", 0644, 3 * gb},
                                         {"three", Kind::file, "x", 0644, 3 * gb}};
  struct Case {
    const char* name;
    std::uint64_t ratio;
    std::string error;  // a prefix
  };
  // The first row keeps the default ratio and fails on "one", where 3 GB show as 3072 MB. The
  // second lifts the ratio to its maximum, so only the sum counts: 3 times 3072 is 9216 MB, over
  // the default total of 8192.
  for (const auto& c : std::vector<Case>{
           {"each entry out of proportion", archive::Unpack{}.ratio,
            "the archive entry one is out of proportion to its compressed size (3072 MB from 0 KB)"},
           {"together past the total", std::numeric_limits<std::uint64_t>::max(),
            "the archive unpacks to more than 8192 MB"},
       }) {
    SCOPED_TRACE(c.name);
    TempDir temp;
    zarvo_fakes::write_text(temp / "bomb.zip", zarvo_fakes::zip_of(entries));
    archive::Unpack how;
    how.ratio = c.ratio;
    EXPECT_EQ(error_of([&] { archive::unzip(temp / "bomb.zip", temp / "out", how); }), c.error);
    EXPECT_FALSE(fs::exists(temp / "out")) << "not even the folder is made";
  }
}

// An archive refused half-way, after entries before the bad one were written, leaves the target as it was: the
// files and folders it made are gone (the partial one too), and a file it replaced is back. "big" carries more
// data than its header declares, which a ZIP shows only as it inflates and a tar as the header that follows.
TEST(Unpacking, ARefusedArchiveLeavesNothing) {
  using Contents = std::map<std::string, std::string>;
  // "replaced" comes twice, so undoing must bring back the file from before the unpack and not the
  // first version from the archive. "old/new" goes into a folder that may already exist, which
  // then has to stay while the new file goes.
  const std::vector<TarEntry> entries = {{"replaced", Kind::file, "from the archive"},
                                         {"sub/", Kind::folder, ""},
                                         {"sub/deeper/a", Kind::file, "a"},
                                         {"replaced", Kind::file, "written twice"},
                                         {"old/new", Kind::file, "n"},
                                         {"big", Kind::file, std::string(40000, 'x'), 0644, 10},
                                         {"after", Kind::file, "never reached"}};
  for (const bool zip : {false, true}) {
    for (const bool existing : {false, true}) {
      SCOPED_TRACE(std::string(zip ? "zip" : "tar.gz") + (existing ? " into a filled folder" : " into a new one"));
      TempDir temp;
      const fs::path root = temp / "game" / "target";
      // Describes the three files written below, with "old" listed as a folder because contents_of
      // reports folders too.
      const Contents before = {{"kept", "the player's"}, {"old", "/"}, {"old/file", "old"}, {"replaced", "old"}};
      if (existing) {
        zarvo_fakes::write_text(root / "kept", "the player's");
        zarvo_fakes::write_text(root / "old" / "file", "old");
        zarvo_fakes::write_text(root / "replaced", "old");
      }
      const fs::path file = temp / "archive";
      zarvo_fakes::write_text(file, zip ? zarvo_fakes::zip_of(entries) : zarvo_fakes::tar_gz(entries));
      const auto error = error_of([&] {
        zip ? archive::unzip(file, root, {}) : archive::untar_gz(file, root, {});
      });
      // The texts differ because the excess shows at different points: while the ZIP entry
      // inflates, but in the tar only once the next header is read.
      EXPECT_EQ(error, zip ? "the archive entry big is larger than it declares" : "Damaged tar archive");
      if (existing) {
        EXPECT_EQ(contents_of(root), before);
      } else {
        EXPECT_FALSE(fs::exists(temp / "game")) << "not even the folders on the way stay";
      }
    }
  }
}
