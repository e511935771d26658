/*
 * Tests picking, probing, downloading and unpacking a Java runtime, using shell scripts that pose
 * as Java and a fake download service. The fixture gives each test its own data root below a
 * temporary folder, directs requests to the fake through environment variables and unsets
 * JAVA_HOME. The choice tests run from a configured path or a list of candidates to the version
 * probe; the download tests run from the published checksum through the archive to the unpacked
 * executable. Request counters and the scripts' call files show whether work was repeated, which
 * the returned path alone would not tell.
 */
#include "zarvo_core/game/java.hpp"

#include <sys/stat.h>

#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "zarvo_core/base/hashing.hpp"
#include "zarvo_core/game/settings.hpp"
#include "zarvo_fakes/game.hpp"
#include "zarvo_fakes/java.hpp"
#include "zarvo_fakes/test_support.hpp"

namespace fs = std::filesystem;
namespace java = zarvo_core::java;
using zarvo_fakes::error_of;
using zarvo_fakes::read_text;
using zarvo_fakes::ScopedEnv;
using zarvo_fakes::TarEntry;
using zarvo_fakes::TempDir;
using zarvo_fakes::write_text;
using Kind = zarvo_fakes::TarEntry::Kind;

namespace {

// A stand-in Java: answers "-version" with `version_line` on standard error and notes every call.
fs::path fake_java(const fs::path& path, const std::string& version_line) {
  // $0 is the path the script was started by, so each fake keeps its own call file beside itself
  // for calls() to read. version_line lands inside single quotes in the shell: double quotes in it
  // pass through, while a single quote would end the string.
  write_text(path, "#!/bin/sh\necho \"$@\" >> \"$0.calls\"\necho '" + version_line + "' >&2\n");
  ::chmod(path.c_str(), 0755);
  return path;
}

// Gives the number of runs as long as no argument contains a line break. A script that never ran
// has no call file; the stream then fails to open, the loop body is not entered and the result is
// 0.
std::size_t calls(const fs::path& java) {
  std::ifstream in(java.string() + ".calls");
  std::size_t lines = 0;
  for (std::string line; std::getline(in, line);) ++lines;
  return lines;
}

// The major goes first in the quoted number, so version_line(99) yields openjdk version "99.0.2"
// and parse_major reads 99 back. The older 1.x form has to be written out by hand.
std::string version_line(std::uint32_t major) { return "openjdk version \"" + std::to_string(major) + ".0.2\""; }

// Every path below `root`, relative, sorted.
std::set<std::string> tree_of(const fs::path& root) {
  std::set<std::string> out;
  std::error_code ignored;
  // With the error code, a root that cannot be opened gives the end iterator, so a missing folder
  // looks the same as an empty one. Links to folders are listed but not entered, which is the
  // iterator's default.
  for (auto it = fs::recursive_directory_iterator(root, ignored); it != fs::recursive_directory_iterator(); ++it) {
    // Works on the path text alone, so a symbolic link appears under its own name and not under
    // that of its target.
    out.insert(it->path().lexically_relative(root).string());
  }
  return out;
}

// Members are built before SetUp runs, so the client already exists when the fake's addresses
// enter the environment. The tests therefore depend on those addresses being looked up later than
// the client's construction.
class JavaChoice : public ::testing::Test {
 protected:
  void SetUp() override { temurin.apply_environment(); }

  TempDir temp;
  // Built from temp, which must stay declared above it because members are initialised in order of
  // declaration.
  zarvo_core::paths::Dirs dirs{temp / "Zarvo"};
  zarvo_fakes::TemurinFake temurin;
  zarvo_core::http::Client client = zarvo_core::http_client();
  // Keeps a JAVA_HOME of the machine from adding a candidate. A test that needs one sets it with a
  // ScopedEnv of its own, which lasts until the end of its block.
  ScopedEnv no_java_home{"JAVA_HOME", std::nullopt};
};

}  // namespace

TEST(JavaVersionText, MajorFromTheProbeOutput) {
  // The first number counts, unless it is 1: then the second does, so "1.8.0_392" gives 8. Digits
  // end at the first other character, so "21-ea" gives 21. Nothing comes back for a lone "1", for
  // empty or unclosed quotes, for text that does not start with a digit, or for 99999999999, which
  // does not fit in 32 bits.
  const std::pair<std::string, std::optional<std::uint32_t>> cases[] = {
      {R"(openjdk version "17.0.8" 2023-07-18)", 17u},
      {R"(openjdk version "17.0.9" 2023-10-17)", 17u},
      {"java version \"1.8.0_392\"\nJava(TM) SE Runtime Environment", 8u},
      {R"(openjdk version "21" 2023-09-19)", 21u},
      {R"(openjdk version "21-ea" 2023-09-19)", 21u},
      {R"(openjdk version "11.0.2+9")", 11u},
      {R"(version "1")", std::nullopt},
      {R"(version "")", std::nullopt},
      {R"(version "x.1")", std::nullopt},
      {R"(version "99999999999.1")", std::nullopt},
      {R"(version "17.0.9)", std::nullopt},
      {"no quotes", std::nullopt},
  };
  for (const auto& [output, major] : cases) EXPECT_EQ(java::parse_major(output), major) << output;
  EXPECT_EQ(java::java_major(zarvo_fakes::system_java()), 17u);  // the machine's own Java
  // A program that cannot be started yields no value instead of an exception.
  EXPECT_EQ(java::java_major("/nonexistent/java"), std::nullopt);
}

TEST(JavaVersionText, TheProbeSeesTheLaunchEnvironment) {
  TempDir temp;
  const fs::path java = temp / "java";
  // The text is unescaped by C++ and then by the shell, which also fills in the variable: with 23
  // the script prints openjdk version "23.0.1". It then exits with 1, although the probe is still
  // expected to succeed.
  write_text(java, "#!/bin/sh\necho \"openjdk version \\\"$PROBE_MAJOR.0.1\\\"\" >&2\nexit 1\n");
  ::chmod(java.c_str(), 0755);
  // The exit status does not matter; the variable reaches the child without being set here.
  EXPECT_EQ(java::java_major(java, {{"PROBE_MAJOR", "23"}}), 23u);
  EXPECT_EQ(std::getenv("PROBE_MAJOR"), nullptr);
}

TEST_F(JavaChoice, FindsExecutablesOnlyBelowTheFolder) {
  const fs::path root = temp / "jvms";
  fake_java(root / "bin" / "java", version_line(99));  // the folder itself is never tested
  fake_java(root / "a" / "bin" / "java", version_line(99));
  fake_java(root / "b" / "Contents" / "Home" / "bin" / "java", version_line(99));
  fake_java(root / "c" / "d" / "bin" / "java", version_line(99));
  // The depth counts folder levels below the root. At 1 only a and b are looked into, and
  // Contents/Home does not count as extra levels; c/d needs a depth of 2.
  auto found = java::find_java_exes(root, 1);
  // The order of the search results is not part of what is checked, so they are sorted before the
  // comparison.
  std::sort(found.begin(), found.end());
  EXPECT_EQ(found, (std::vector<fs::path>{root / "a" / "bin" / "java", root / "b" / "Contents" / "Home" / "bin" / "java"}));
  EXPECT_EQ(java::find_java_exes(root, 2).size(), 3u);
  // A root that does not exist gives an empty list, not an error.
  EXPECT_TRUE(java::find_java_exes(temp / "missing", 4).empty());
}

TEST_F(JavaChoice, SearchTakesTheExactMajorAndProbesEachPathOnce) {
  // This one reports 100 where 99 is wanted, so returning it would show that a newer major was
  // accepted. Its folder name also sorts before "z-exact". The machine's own Java is a 17 and
  // cannot match either.
  const fs::path higher = fake_java(dirs.runtime(99) / "higher" / "bin" / "java", version_line(100));
  const fs::path exact = fake_java(dirs.runtime(99) / "z-exact" / "bin" / "java", version_line(99));
  // JAVA_HOME without bin/java is still a candidate; one naming the runtime folder leads to a path seen already.
  {
    ScopedEnv home("JAVA_HOME", (temp / "nothing-here").string());
    const auto list = java::candidates(dirs, 99);
    EXPECT_NE(std::find(list.begin(), list.end(), temp / "nothing-here" / "bin" / "java"), list.end());
    // The bare name comes last, so the PATH lookup is tried only after the explicit locations.
    EXPECT_EQ(list.back(), fs::path("java"));
  }
  // The same executable is now reachable through JAVA_HOME and through the runtime folder. Its
  // call count of 1 below shows that the second route did not start it again.
  ScopedEnv home("JAVA_HOME", (dirs.runtime(99) / "higher").string());
  EXPECT_EQ(java::find_java(dirs, 99), exact);
  EXPECT_EQ(calls(higher), 1u);
  EXPECT_EQ(calls(exact), 1u);
  fs::remove(exact);
  EXPECT_EQ(java::find_java(dirs, 99), std::nullopt);  // a higher major is no match
}

TEST_F(JavaChoice, SettingsJavaIsTrimmedAndMayBeNewer) {
  const fs::path newer = fake_java(temp / "java21", version_line(21));
  const fs::path older = fake_java(temp / "java8", "java version \"1.8.0_392\"");
  // choose_java receives only dirs, so the setting has to be saved there before each call. Every
  // save starts from fresh settings, and nothing carries over from the previous case.
  const auto with_settings = [&](std::optional<std::string> path) {
    zarvo_core::settings::Settings settings;
    settings.java_path = std::move(path);
    settings.save(dirs);
  };
  const auto choose = [&] { return java::choose_java(client, dirs, "1.20.1", 17, zarvo_core::rules::host_platform()); };

  // The configured Java only has to reach the required major: 21 passes for 17, whereas the search
  // insists on an exact match.
  with_settings("  " + newer.string() + "\n");
  EXPECT_EQ(choose(), newer);
  // A configured Java that is too old stops the choice with an error and is not silently replaced
  // by a search. "1.8.0_392" reads as 8, which is below 17.
  with_settings(older.string());
  EXPECT_EQ(error_of([&] { choose(); }),
            "The Java from your settings is version 8, but Minecraft 1.20.1 needs Java 17 or newer");
  with_settings(" " + (temp / "missing").string() + " ");
  // The message carries the trimmed path, without the blanks that were saved around it.
  EXPECT_EQ(error_of([&] { choose(); }), "The Java from your settings does not work: " + (temp / "missing").string());
  // Blank counts as unset: the machine's Java 17 is found (after the launcher's own runtime folder).
  with_settings("   ");
  EXPECT_EQ(java::java_major(choose()), 17u);
  // The counter has run since the start of the test, so this covers every choice above, the failed
  // ones included.
  EXPECT_EQ(temurin.api().requests(), 0u);
}

TEST_F(JavaChoice, DownloadsUnpacksAndReusesARuntime) {
  // The runtime in the archive answers with major 99. Since the machine's Java is a 17,
  // ensure_java finds no match at first and has to download.
  const std::string archive = zarvo_fakes::runtime_archive(99, zarvo_fakes::system_java());
  temurin.add_runtime(99, archive);
  const fs::path java = java::ensure_java(client, dirs, 99, zarvo_core::rules::host_platform());
  EXPECT_EQ(java, dirs.runtime(99) / "jdk-99.0.1+9-jre" / "bin" / "java");
  struct stat info {};
  ASSERT_EQ(::stat(java.c_str(), &info), 0);
  // The mask drops the file type bits and leaves the permissions. An exact 0755 and the fixed time
  // below hold only if unpacking sets both, instead of leaving them to the umask and the clock.
  EXPECT_EQ(info.st_mode & 0777, 0755u);
  EXPECT_EQ(info.st_mtime, 1700000000);
  EXPECT_EQ(java::java_major(java), 99u);
  // The archive goes away once it is unpacked, so one that is still there belongs to an unpack
  // that did not finish.
  EXPECT_FALSE(fs::exists(java::archive_path(dirs, 99, zarvo_core::rules::host_platform())));
  EXPECT_EQ(temurin.api().requests_for(zarvo_fakes::TemurinFake::binary_path(99)), 1u);
  EXPECT_EQ(temurin.files().requests(), 1u);  // the redirect was followed

  // Reset so that the zero below speaks for the second call alone. It has to find the unpacked
  // runtime without even asking for release data.
  temurin.api().reset_counters();
  EXPECT_EQ(java::ensure_java(client, dirs, 99, zarvo_core::rules::host_platform()), java);
  EXPECT_EQ(temurin.api().requests(), 0u);
}

TEST_F(JavaChoice, BadArchivesAreRemovedAndAGoodOneLeftBehindIsReused) {
  const auto platform = zarvo_core::rules::host_platform();
  const fs::path stored = java::archive_path(dirs, 99, platform);
  const std::string good = zarvo_fakes::runtime_archive(99, zarvo_fakes::system_java());

  // The announced checksum has the length of a SHA-256 in hex but does not belong to the archive,
  // so the download arrives whole and is refused afterwards.
  temurin.add_runtime(99, good, std::string(64, 'a'));
  const std::string mismatch = error_of([&] { java::download_java(client, dirs, 99, platform); });
  // rfind with position 0 finds the text only at the very start, which makes this a prefix test.
  // The digest that was actually computed is left open.
  EXPECT_EQ(mismatch.rfind("SHA256 mismatch for " + java::runtime_url(99, platform) + ": expected aaaa", 0), 0u)
      << mismatch;
  EXPECT_FALSE(fs::exists(stored));

  temurin.add_runtime(99, "not an archive", std::nullopt, false);
  // error_of gives "<no error>" when nothing is thrown, so this asks for some failure without
  // fixing its wording.
  EXPECT_NE(error_of([&] { java::download_java(client, dirs, 99, platform); }), "<no error>");
  // If the broken file stayed, the next call would take it for a leftover archive and fail on it
  // again instead of downloading.
  EXPECT_FALSE(fs::exists(stored));
  EXPECT_FALSE(fs::exists(dirs.runtime(99) / "jdk-99.0.1+9-jre"));

  // An archive that an interrupted unpack left behind is unpacked without being fetched again.
  write_text(stored, good);
  temurin.api().reset_counters();
  temurin.add_runtime(99, good);
  EXPECT_EQ(java::download_java(client, dirs, 99, platform), dirs.runtime(99) / "jdk-99.0.1+9-jre" / "bin" / "java");
  // Only requests for the archive itself are counted; asking for release data is still allowed
  // here.
  EXPECT_EQ(temurin.api().requests_for(zarvo_fakes::TemurinFake::binary_path(99)), 0u);

  // An archive holding no java.
  fs::remove_all(dirs.runtime(98));
  // A readable archive without a java fails only after unpacking, in the search of the folder.
  // Major 98 has a folder of its own, because the runtime unpacked for 99 would satisfy that
  // search.
  temurin.add_runtime(98, zarvo_fakes::tar_gz({{"readme.txt", Kind::file, "x"}}));
  EXPECT_EQ(error_of([&] { java::download_java(client, dirs, 98, platform); }),
            "no java executable found in " + dirs.runtime(98).string());
}

TEST_F(JavaChoice, TheArchiveIsHeldToTheChecksumOfThePackageItCameFrom) {
  const auto platform = zarvo_core::rules::host_platform();
  const std::string archive = zarvo_fakes::runtime_archive(99, zarvo_fakes::system_java());
  temurin.add_runtime(99, archive);
  const std::string name = zarvo_fakes::TemurinFake::package_name(99);
  // The address at which the file server hands out the archive after the redirect. The release
  // entry is picked by this address, so the text has to agree with the fake's layout.
  const std::string link =
      temurin.files().base_url() + "/adoptium/temurin99-binaries/releases/download/jdk-99.0.1+9/" + name;
  // Taken from the very bytes being served, so it is the right checksum. The run of "b" below has
  // the same length but matches no archive used here.
  const std::string sha256 = zarvo_core::hashing::hex_digest(zarvo_core::hashing::Algorithm::sha256, archive);
  const std::string other_sha256 = std::string(64, 'b');
  // nlohmann::json turns a braced list of pairs that start with a string into an object, so this
  // builds binary, then package, then its three fields. Nothing else is filled in.
  const auto release = [](const std::string& link, const std::string& name, const std::string& checksum) {
    return nlohmann::json{{"binary", {{"package", {{"link", link}, {"name", name}, {"checksum", checksum}}}}}};
  };
  // The answer lists another package first; the archive is checked against its own entry, found by its address.
  const auto other = release(temurin.files().base_url() + "/other/OpenJDK99U-jdk.tar.gz", "OpenJDK99U-jdk.tar.gz",
                             other_sha256);
  // Replaces the answer that add_runtime set up, so it must come after that call. Taking the first
  // entry in the list would compare against the wrong checksum and fail.
  temurin.api().serve(zarvo_fakes::TemurinFake::assets_path(99),
                      nlohmann::json::array({other, release(link, name, sha256)}).dump(), "application/json");
  EXPECT_EQ(java::download_java(client, dirs, 99, platform), dirs.runtime(99) / "jdk-99.0.1+9-jre" / "bin" / "java");

  // Its own entry with a wrong checksum fails, although another entry happens to carry the archive's.
  fs::remove_all(dirs.runtime(99));
  // The reverse case: accepting a checksum from just any entry would let this download through.
  temurin.api().serve(zarvo_fakes::TemurinFake::assets_path(99),
                      nlohmann::json::array({release("https://elsewhere.example/x.tar.gz", "x.tar.gz", sha256),
                                             release(link, name, other_sha256)})
                          .dump(),
                      "application/json");
  const std::string mismatch = error_of([&] { java::download_java(client, dirs, 99, platform); });
  // The address in the message is the one first requested, not the one the redirect led to. The
  // expected value comes from the entry, the other from the downloaded bytes.
  EXPECT_EQ(mismatch, "SHA256 mismatch for " + java::runtime_url(99, platform) + ": expected " + other_sha256 +
                          ", got " + sha256);
  EXPECT_FALSE(fs::exists(java::archive_path(dirs, 99, platform)));
}

TEST_F(JavaChoice, UnpackingNeverWritesOutsideTheRuntimeFolder) {
  const fs::path outside = temp / "outside";
  fs::create_directories(outside);
  const fs::path target = temp / "runtime";
  // A link already in the folder that points out of it.
  fs::create_directories(target);
  // The planted link exists before unpacking starts, so checking only the links an archive brings
  // would not catch a write through it.
  fs::create_directory_symlink(outside, target / "planted");
  const fs::path archive = temp / "hostile.tar.gz";
  // Order matters: the jre/escape link comes before the file below it, which would land in outside
  // if the link had been made. From target/jre, "../../outside" leads to temp/outside, while
  // "bin/../.." leads to the target folder itself, and that link is refused too. The java file,
  // the LICENSE link and java-copy stay inside and have to survive.
  write_text(archive, zarvo_fakes::tar_gz({
                          {"../climb.txt", Kind::file, "x"},
                          {"jre/../../climb2.txt", Kind::file, "x"},
                          {"/tmp/absolute-" + temp.path().filename().string(), Kind::file, "x"},
                          {"jre/escape", Kind::symlink, "../../outside"},
                          {"jre/escape/owned.txt", Kind::file, "x"},
                          {"jre/sneaky", Kind::symlink, "bin/../.."},
                          {"jre/absolute", Kind::symlink, "/etc"},
                          {"planted/owned.txt", Kind::file, "x"},
                          {"jre/bin/java", Kind::file, "#!/bin/sh\n", 0755},
                          {"jre/legal/LICENSE", Kind::symlink, "../bin/java"},
                          {"jre/bin/java-copy", Kind::hardlink, "jre/bin/java"},
                          {"jre/bin/escape-copy", Kind::hardlink, "../climb.txt"},
                      }));
  // In a tar archive an entry that would leave the folder is skipped and the rest is still
  // unpacked, so the call returns normally.
  java::extract_archive(archive, target);
  EXPECT_TRUE(tree_of(outside).empty());
  EXPECT_FALSE(fs::exists(temp / "climb.txt"));
  EXPECT_FALSE(fs::exists(temp.path().parent_path() / "climb2.txt"));
  EXPECT_FALSE(fs::exists("/tmp/absolute-" + temp.path().filename().string()));
  // The escaping link was never made, so "jre/escape" became a plain folder inside.
  EXPECT_EQ(tree_of(target), (std::set<std::string>{"jre", "jre/escape", "jre/escape/owned.txt", "jre/bin",
                                                    "jre/bin/java", "jre/bin/java-copy", "jre/legal",
                                                    "jre/legal/LICENSE", "planted"}));
  // The link keeps its relative text: read from jre/legal, "../bin/java" is jre/bin/java, which
  // lies inside the target.
  EXPECT_EQ(fs::read_symlink(target / "jre/legal/LICENSE"), "../bin/java");

  // In a ZIP the same kind of entry fails the unpack.
  const fs::path zip = temp / "hostile.zip";
  // The harmless entry comes first, so the failure is caused by the second one and not by the
  // archive as a whole.
  write_text(zip, zarvo_fakes::zip_bytes({{"ok.txt", "x"}, {"../climb.txt", "x"}}));
  EXPECT_EQ(error_of([&] { java::extract_archive(zip, temp / "zipped"); }),
            "the entry ../climb.txt would leave " + (temp / "zipped").string());
  EXPECT_FALSE(fs::exists(temp / "climb.txt"));
}
