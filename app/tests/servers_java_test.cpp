// Java for hosted servers: the major rules, the probe, the choice in its order, and the runtime download and
// unpack against the runtime service's fake.

#include <sys/stat.h>

#include <atomic>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "err.hpp"
#include "servers/java.hpp"
#include "servers/servers.hpp"
#include "zarvo_fakes/java.hpp"
#include "zarvo_fakes/test_support.hpp"
#include "zarvo_fakes/vendor.hpp"

namespace fs = std::filesystem;
using namespace zarvo_app;
using namespace std::chrono_literals;
using zarvo_app::servers::Meta;
using zarvo_app::servers::Servers;
using zarvo_fakes::read_text;
using zarvo_fakes::TarEntry;
using zarvo_fakes::TempDir;
using zarvo_fakes::write_text;

namespace {

// An executable script at `path` answering "-version" with `output` on standard error.
fs::path fake_java(const fs::path& path, const std::string& output, const std::string& tail = "") {
  // Quoting the heredoc marker stops the shell from expanding anything in the output, so it
  // arrives as written. The tail runs after the answer, which lets a test add an exit code or a
  // delay.
  write_text(path, "#!/bin/sh\ncat >&2 <<'EOF'\n" + output + "\nEOF\n" + tail);
  fs::permissions(path, fs::perms::owner_all);
  return path;
}

// Lays out a folder the way a Java installation looks, so major 17 answers with "17.0.2" from
// bin/java.
fs::path java_of(const fs::path& folder, std::uint32_t major) {
  return fake_java(folder / "bin" / "java", fmt::format("openjdk version \"{}.0.2\" 2024-01-16", major));
}

// Each test puts scripts posing as Java into a temporary folder, calls ensure_java with a
// hand-made record, and checks the returned path or the error. The record is passed in directly
// and never saved. Runtimes come from the Temurin fake, and the search of the machine is replaced
// by candidates_, so the Java installed on the test machine cannot change a choice.
class ServerJava : public ::testing::Test {
 protected:
  ServerJava() {
    // The game vendor's metadata is not reachable: the built-in rule answers.
    ::setenv("ZARVO_VERSION_META_URL", ("http://127.0.0.1:" + std::to_string(closed_.port())).c_str(), 1);
    temurin_.apply_environment();
    // The lambda reads candidates_ at the time of the search, so a test may fill the list after
    // the fixture is built.
    srv_->set_java_search({[this] { return candidates_; }, 2s});
  }
  // The environment belongs to the whole process, so a leftover address would reach the tests that
  // run after this one.
  ~ServerJava() override { ::unsetenv("ZARVO_VERSION_META_URL"); }

  // A major of 0 leaves the needed version to be worked out from mc_version, and a blank path
  // means automatic choice.
  Meta record(const std::string& mc_version, std::uint32_t major = 0, const std::string& java_path = "") {
    Meta meta;
    meta.id = "s1";
    meta.name = "One";
    meta.software = "paper";
    meta.mc_version = mc_version;
    meta.java_major = major;
    meta.java_path = java_path;
    return meta;
  }
  // Only CommandError is turned into text. Any other exception escapes and fails the test, so
  // these checks also pin the error type.
  std::string choice_error(const Meta& meta) {
    try {
      srv_->ensure_java("s1", meta);
    } catch (const CommandError& e) {
      return e.what();
    }
    return "<chosen>";
  }

  TempDir dir_;
  zarvo_fakes::RefusingPort closed_;
  zarvo_fakes::TemurinFake temurin_;
  std::vector<fs::path> candidates_;
  std::shared_ptr<Servers> srv_ = Servers::create(dir_.path() / "hosting", zarvo_core::http_client(), nullptr);
};

// A download that arrives whole but does not unpack leaves neither the archive nor a half-filled folder.
TEST_F(ServerJava, ARuntimeThatDoesNotUnpackLeavesNothingBehind) {
  // Pseudo-random bytes hardly compress, so this 1 MiB entry makes up nearly all of the archive.
  // Cutting the archive in half then lands inside it, after bin/java has already been unpacked.
  // The fixed seed gives the same bytes on each run.
  std::string noise(1 << 20, '\0');
  std::uint32_t state = 7;
  for (auto& c : noise) c = static_cast<char>((state = state * 1103515245u + 12345u) >> 24);
  const std::string whole = zarvo_fakes::tar_gz({{"jdk/", TarEntry::Kind::folder, "", 0755},
                                                 {"jdk/bin/java", TarEntry::Kind::file, "#!/bin/sh\n", 0755},
                                                 {"jdk/lib/modules", TarEntry::Kind::file, noise, 0644}});
  temurin_.add_runtime(21, whole.substr(0, whole.size() / 2));
  EXPECT_NE(choice_error(record("1.21", 21)), "<chosen>");
  // An empty folder rules out the archive, the partial folder and a finished runtime in one check.
  EXPECT_TRUE(fs::is_empty(srv_->runtimes_dir()));
}

// The steps lie at 1.17 (17), 1.20.5 (21) and 26 (25). Anything that does not read as such a
// version, like a snapshot name or an empty text, falls back to 8. A plus sign before the number
// is tolerated, so "1.+18" counts as 1.18.
TEST(ServerJavaRules, RequiredAndRuntimeMajors) {
  const struct {
    const char* version;
    std::uint32_t major;
  } versions[] = {{"1.20.4", 17}, {"1.20.5", 21}, {"1.20.6", 21}, {"1.21", 21}, {"1.21.4", 21}, {"1.17", 17},
                  {"1.16.5", 8},  {"1.8.9", 8},   {"26.1", 25},   {"25.1", 8},  {"24w14a", 8},  {"1.+18", 17},
                  {"", 8},        {"1.x", 8}};
  for (const auto& item : versions) EXPECT_EQ(servers::java_for_version(item.version), item.major) << item.version;

  // Maps a required major to the one to download: 9 to 16 become 17, 18 to 20 become 21, while 8
  // and anything from 21 up stay as they are.
  const std::pair<std::uint32_t, std::uint32_t> runtimes[] = {{8, 8}, {9, 17}, {16, 17}, {17, 17},
                                                              {18, 21}, {21, 21}, {22, 22}, {25, 25}};
  for (const auto& [required, runtime] : runtimes) EXPECT_EQ(servers::runtime_major(required), runtime) << required;

  // The first argument is the Java found, the second the one required. A newer Java is accepted
  // only up to a limit: 25 for a required 17, and 29 for a required 25. For 16 and 8, even 17 is
  // too new.
  EXPECT_TRUE(servers::acceptable_major(17, 17));
  EXPECT_TRUE(servers::acceptable_major(25, 17));
  EXPECT_FALSE(servers::acceptable_major(26, 17));
  EXPECT_FALSE(servers::acceptable_major(16, 17));
  EXPECT_TRUE(servers::acceptable_major(29, 25));
  EXPECT_FALSE(servers::acceptable_major(30, 25));
  EXPECT_FALSE(servers::acceptable_major(17, 16));
  EXPECT_FALSE(servers::acceptable_major(17, 8));
}

// The major is read from the text between the first two quotes. A leading "1." marks the old
// scheme, so "1.8.0_392" gives 8, while a lone "1" gives nothing. Reading stops at the first
// character that is not a digit, so "21-ea" gives 21, and a number too large for 32 bits gives
// nothing.
TEST(ServerJavaRules, ProbeReadsTheQuotedVersion) {
  const struct {
    const char* output;
    std::optional<std::uint32_t> major;
  } outputs[] = {
      {"java version \"1.8.0_392\"", 8}, {"openjdk version \"17.0.9\" 2023-10-17", 17},
      {"openjdk version \"21-ea\"", 21}, {"openjdk version \"1\"", std::nullopt},
      {"no quotes at all", std::nullopt}, {"one \" quote", std::nullopt},
      {"openjdk version \"\"", std::nullopt}, {"x \"99999999999.1\"", std::nullopt},
  };
  for (const auto& item : outputs) EXPECT_EQ(servers::probe_major(item.output), item.major) << item.output;

  TempDir dir;
  EXPECT_EQ(servers::java_major(fake_java(dir / "a", "java version \"1.8.0_392\"")), 8u);
  // The exit code is ignored as long as a version was printed.
  EXPECT_EQ(servers::java_major(fake_java(dir / "b", "openjdk version \"21-ea\"", "exit 3\n")), 21u);
  EXPECT_EQ(servers::java_major(fake_java(dir / "c", "openjdk version 17")), std::nullopt);
  EXPECT_EQ(servers::java_major(dir / "missing"), std::nullopt);
  const auto started = std::chrono::steady_clock::now();
  // This script prints a valid version but does not end within 300 ms, and that counts as no
  // answer. With exec the sleep replaces the shell, so no child is left behind holding the output
  // open. The 10 s bound below is loose for slow machines yet well under the 30 s sleep.
  EXPECT_EQ(servers::java_major(fake_java(dir / "d", "openjdk version \"17\"", "exec sleep 30\n"), 300ms),
            std::nullopt);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
}

TEST(ServerJavaRules, FolderSearchAndCandidates) {
  TempDir dir;
  java_of(dir / "a" / "b" / "c", 17);
  // The number is how many folder levels below the start are searched: c lies three down, so 3
  // finds it and 2 does not. With 0 only the start folder itself is tried.
  EXPECT_EQ(servers::find_java_in(dir.path(), 3), dir / "a" / "b" / "c" / "bin" / "java");
  EXPECT_EQ(servers::find_java_in(dir.path(), 2), std::nullopt);
  EXPECT_EQ(servers::find_java_in(dir / "a" / "b" / "c", 0), dir / "a" / "b" / "c" / "bin" / "java");
  EXPECT_EQ(servers::find_java_in(dir / "none", 3), std::nullopt);

  java_of(dir / "home" / ".jdks" / "temurin-21", 21);
  // HOME and JAVA_HOME lead to the same Java, which makes it turn up twice in the search.
  zarvo_fakes::ScopedEnv home("HOME", (dir / "home").string());
  zarvo_fakes::ScopedEnv java_home("JAVA_HOME", (dir / "home" / ".jdks" / "temurin-21").string());
  const auto list = servers::system_java_candidates();
  // The entries are read by index below, so a shorter list must stop the test here.
  ASSERT_GE(list.size(), 2u);
  EXPECT_EQ(list[0], dir / "home" / ".jdks" / "temurin-21" / "bin" / "java");
  // A bare name, left for the system to look up on the PATH, comes right after JAVA_HOME.
  EXPECT_EQ(list[1], "java");
  EXPECT_EQ(std::count(list.begin(), list.end(), list[0]), 1);  // found again under ~/.jdks, listed once
}

TEST_F(ServerJava, AUserPathIsProbedAndDecidesAlone) {
  const fs::path java17 = java_of(dir_ / "j17", 17);
  const fs::path java21 = java_of(dir_ / "j21", 21);
  // A suitable Java 21 is on offer throughout, yet the two failing cases below do not fall back to
  // it: a chosen path either works or is an error.
  candidates_ = {java21};
  // Blanks around the path are trimmed, and a Java newer than the needed 17 is accepted.
  EXPECT_EQ(srv_->ensure_java("s1", record("1.20.1", 0, "  " + java21.string() + " ")), java21);
  EXPECT_EQ(choice_error(record("1.21", 0, java17.string())),
            "The Java you chose is version 17, but Minecraft 1.21 needs Java 21 or newer");
  EXPECT_EQ(choice_error(record("1.21", 0, (dir_ / "missing").string())),
            "The Java you chose does not work. Clear the Java field to let Zarvo pick one.");
  // Blank is automatic: the machine's Java 21 serves a 1.20.1 server.
  EXPECT_EQ(srv_->ensure_java("s1", record("1.20.1", 0, "   ")), java21);
}

TEST_F(ServerJava, TheFirstAcceptableJavaOfTheMachineWins) {
  // For a required 17, Java 16 is too old and 26 lies above the limit of 25. 21 comes next and
  // wins, although an exact 17 follows: order decides, not closeness.
  candidates_ = {java_of(dir_ / "j16", 16), java_of(dir_ / "j26", 26), java_of(dir_ / "j21", 21),
                 java_of(dir_ / "j17", 17)};
  EXPECT_EQ(srv_->ensure_java("s1", record("1.20.1", 17)), dir_ / "j21" / "bin" / "java");
  // A cached runtime that answers goes before the machine's.
  const fs::path cached = java_of(srv_->runtimes_dir() / "java-17" / "jdk-17", 17);
  EXPECT_EQ(srv_->ensure_java("s1", record("1.20.1", 17)), cached);
  EXPECT_EQ(temurin_.api().requests(), 0u);
}

TEST_F(ServerJava, VersionDocumentsNameTheMajor) {
  auto vendor = zarvo_fakes::make_default_vendor();
  // The built-in rule would give 17 for 1.19.2, so an answer of 21 can only come from the
  // document.
  vendor->add_version({{"id", "1.19.2"}, {"type", "release"}, {"javaVersion", {{"majorVersion", 21}}}});
  vendor->add_version({{"id", "1.19.3"}, {"type", "release"}, {"javaVersion", {{"majorVersion", 17.0}}}});
  // Replaces the closed port set by the fixture, so version documents can be fetched in this test.
  vendor->apply_environment();
  EXPECT_EQ(srv_->required_java("1.19.2"), 21u);
  EXPECT_EQ(srv_->required_java("1.19.3"), 17u);  // 17.0 is not a whole number: the built-in rule
  EXPECT_EQ(srv_->required_java("1.21"), 21u);     // not listed
  EXPECT_EQ(srv_->required_java("1.12.2"), 8u);
  EXPECT_EQ(vendor->meta().last_user_agent(),
            "Zarvo-Launcher/0.1.0 (Minecraft launcher, local server hosting; " ZARVO_CONTACT_URL ")");
}

// Two servers that need Java 8 start at once. One downloads while the other waits and then uses
// the finished runtime, so there is a single request and a single pair of log lines.
TEST_F(ServerJava, TwoStartsNeedingOneMajorDownloadItOnce) {
  const std::string archive = zarvo_fakes::runtime_archive(8, zarvo_fakes::system_java());
  temurin_.add_runtime(8, archive);
  temurin_.files().set_latency(300ms);  // both starts are waiting before the first download ends
  candidates_ = {java_of(dir_ / "j17", 17)};  // not acceptable for Java 8
  std::vector<std::string> lines;
  std::mutex mutex;
  // The fixture's instance has no event callback, so this test makes its own. Events may arrive
  // from either thread, hence the mutex around the list.
  auto srv = Servers::create(dir_ / "hosting", zarvo_core::http_client(),
                             [&](const std::string& name, const nlohmann::json& payload) {
                               std::lock_guard lock(mutex);
                               if (name == "server-log") lines.push_back(payload["line"]);
                             });
  srv->set_java_search({[this] { return candidates_; }, 5s});
  fs::path first, second;
  // The two records reach major 8 by different ways, one through the game version and one through
  // the stored number, so sharing has to go by the major and not by the server.
  std::thread a([&] { first = srv->ensure_java("s1", record("1.16.5")); });
  std::thread b([&] { second = srv->ensure_java("s1", record("1.12.2", 8)); });
  // Both paths and the log lines are read without the mutex from here on, which needs both threads
  // to have ended.
  a.join();
  b.join();
  const fs::path java = srv->runtimes_dir() / "java-8" / "bin" / "java";
  EXPECT_EQ(first, java);
  EXPECT_EQ(second, java);
  EXPECT_EQ(temurin_.api().requests_for(zarvo_fakes::TemurinFake::binary_path(8)), 1u);
  EXPECT_EQ(servers::java_major(java), 8u);
  EXPECT_EQ(lines, (std::vector<std::string>{"[Zarvo] Downloading Java 8 (Eclipse Temurin)...",
                                             "[Zarvo] Unpacking Java..."}));
  // None of the names used along the way may remain: the archive, the folder being unpacked and
  // the unfinished download.
  EXPECT_FALSE(fs::exists(srv->runtimes_dir() / "java-8.tar.gz"));
  EXPECT_FALSE(fs::exists(srv->runtimes_dir() / "java-8.partial"));
  EXPECT_FALSE(fs::exists(srv->runtimes_dir() / "java-8.tar.part"));
  struct stat info {};
  ASSERT_EQ(::stat(java.c_str(), &info), 0);
  // The mask removes the file type bits, leaving the permissions to compare in full.
  EXPECT_EQ(info.st_mode & 0777, 0755u);
}

TEST_F(ServerJava, ARuntimeNotMatchingItsPublishedChecksumIsRefused) {
  // The last argument publishes a checksum that does not belong to the archive, so the download
  // completes and is then refused.
  temurin_.add_runtime(17, zarvo_fakes::runtime_archive(17, zarvo_fakes::system_java()), std::string(64, 'a'));
  EXPECT_EQ(choice_error(record("1.20.1", 17)),
            "The downloaded file is damaged (checksum does not match). Try again.");
  EXPECT_FALSE(fs::exists(srv_->runtimes_dir() / "java-17"));
  EXPECT_FALSE(fs::exists(srv_->runtimes_dir() / "java-17.tar.part"));

  // A broken cached runtime is replaced by a good download.
  temurin_.add_runtime(17, zarvo_fakes::runtime_archive(17, zarvo_fakes::system_java()));
  // This answer has no quoted version, so the probe gets no major from it and the cached folder
  // counts as unusable. The checks below show that the new runtime takes its place at the same
  // path.
  fake_java(srv_->runtimes_dir() / "java-17" / "bin" / "java", "broken");
  const fs::path java = srv_->ensure_java("s1", record("1.20.1", 17));
  EXPECT_EQ(java, srv_->runtimes_dir() / "java-17" / "bin" / "java");
  EXPECT_EQ(servers::java_major(java), 17u);
}

// The first part of an entry's path is dropped, as archives wrap everything in one top folder. For
// "/opt/x" the root is that first part, which leaves "opt/x". Single dots and doubled slashes
// vanish, while ".." anywhere, or nothing left after the first part, means the entry is skipped.
TEST(ServerRuntimeUnpack, EntriesMapBelowTheRuntimeFolder) {
  const struct {
    const char* entry;
    std::optional<fs::path> relative;
  } entries[] = {
      {"jdk-21.0.5+11-jre/bin/java", fs::path("bin/java")},
      {"jdk-21.0.5+11-jre/", std::nullopt},
      {"jdk-21.0.5+11-jre/../x", std::nullopt},
      {"jdk/a/../../x", std::nullopt},
      {"/opt/x", fs::path("opt/x")},
      {"top/./lib//a.so", fs::path("lib/a.so")},
      {"", std::nullopt},
  };
  for (const auto& item : entries) EXPECT_EQ(servers::safe_relative(item.entry), item.relative) << item.entry;
}

TEST(ServerRuntimeUnpack, HostileTarEntriesWriteNothingOutside) {
  TempDir dir;
  // The destination lies one level below runtimes, so an entry climbing one step would show up as
  // runtimes/x, which is checked below.
  const fs::path dest = dir / "runtimes" / "java-21.partial";
  const fs::path outside = dir / "outside";
  write_text(outside / "victim.txt", "untouched");
  const std::string top = "jdk-21.0.5+11-jre/";
  // The order of entries matters: each link comes before the entry that would write through it or
  // reuse its name. Hard link targets carry the top folder as well, so it has to be dropped from
  // them too.
  const std::string archive = zarvo_fakes::tar_gz({
      {top, TarEntry::Kind::folder, "", 0755},
      {top + "bin/java", TarEntry::Kind::file, "#!/bin/sh\n", 0755},
      {top + "../x", TarEntry::Kind::file, "climbs", 0644},
      {"/opt/x", TarEntry::Kind::file, "absolute", 0644},
      {top + "escape", TarEntry::Kind::symlink, "../../outside", 0777},
      {top + "escape/victim.txt", TarEntry::Kind::file, "through the link", 0644},
      {top + "abs", TarEntry::Kind::symlink, outside.string(), 0777},
      {top + "bin/inner", TarEntry::Kind::symlink, "java", 0777},
      {top + "lib/then", TarEntry::Kind::symlink, "../bin/java", 0777},
      {top + "lib/then", TarEntry::Kind::file, "a file of the link's name", 0644},
      {top + "lib/hard", TarEntry::Kind::hardlink, top + "bin/java", 0755},
      {top + "lib/hard-out", TarEntry::Kind::hardlink, "../../outside/victim.txt", 0644},
      {top + "lib/hard-abs", TarEntry::Kind::hardlink, outside.string() + "/victim.txt", 0644},
  });
  write_text(dir / "java-21.tar.gz", archive);
  // A file left from an earlier attempt, which must be gone afterwards: the destination is emptied
  // before unpacking.
  write_text(dest / "stale", "from a failed unpack");
  servers::extract_runtime(dir / "java-21.tar.gz", dest);

  EXPECT_EQ(read_text(outside / "victim.txt"), "untouched");
  // The count catches new files beside the victim, which comparing its text alone would miss.
  EXPECT_EQ(std::distance(fs::directory_iterator(outside), fs::directory_iterator()), 1);
  EXPECT_FALSE(fs::exists(dir / "runtimes" / "x"));
  EXPECT_FALSE(fs::exists(dest / "stale"));
  EXPECT_EQ(read_text(dest / "bin" / "java"), "#!/bin/sh\n");
  EXPECT_EQ(read_text(dest / "opt" / "x"), "absolute");
  EXPECT_FALSE(fs::is_symlink(dest / "escape"));
  EXPECT_FALSE(fs::exists(dest / "abs"));
  // Links are not dropped altogether: one whose target stays inside the runtime is kept with its
  // target unchanged.
  EXPECT_TRUE(fs::is_symlink(dest / "bin" / "inner"));
  EXPECT_EQ(fs::read_symlink(dest / "bin" / "inner"), "java");
  // The later file replaces the link of the same name. Had it been written through the link,
  // bin/java would now hold its text, which the check after next rules out.
  EXPECT_FALSE(fs::is_symlink(dest / "lib" / "then"));
  EXPECT_EQ(read_text(dest / "lib" / "then"), "a file of the link's name");
  EXPECT_EQ(read_text(dest / "bin" / "java"), "#!/bin/sh\n");
  // Equivalence means the same file on disk, so an inner hard link is a real link and not a copy.
  EXPECT_TRUE(fs::equivalent(dest / "lib" / "hard", dest / "bin" / "java"));
  EXPECT_FALSE(fs::exists(dest / "lib" / "hard-out"));
  EXPECT_FALSE(fs::exists(dest / "lib" / "hard-abs"));
}

TEST(ServerRuntimeUnpack, AZipByItsNameKeepsNoStoredModesAndSkipsRootedNames) {
  TempDir dir;
  // The format is picked by the file name, and the upper-case ending shows that case does not
  // matter.
  write_text(dir / "RUNTIME.ZIP", zarvo_fakes::zip_of({
                                      {"jdk/", TarEntry::Kind::folder, "", 0755},
                                      {"jdk/bin/java", TarEntry::Kind::file, "#!/bin/sh\n", 0755},
                                      {"/abs/x", TarEntry::Kind::file, "rooted", 0644},
                                      {"jdk/../../x", TarEntry::Kind::file, "climbs", 0644},
                                  }));
  servers::extract_runtime(dir / "RUNTIME.ZIP", dir / "out");
  EXPECT_EQ(read_text(dir / "out" / "bin" / "java"), "#!/bin/sh\n");
  // The entry was stored with mode 0755, but for a zip that mode is not applied, so the file is
  // not executable.
  EXPECT_EQ(fs::status(dir / "out" / "bin" / "java").permissions() & fs::perms::owner_exec, fs::perms::none);
  // A rooted name is skipped in a zip, unlike in a tar, where "/opt/x" lands below the
  // destination.
  EXPECT_FALSE(fs::exists(dir / "out" / "abs"));
  EXPECT_FALSE(fs::exists(dir / "x"));
}

// Both formats report unreadable input by throwing, so a caller cannot mistake it for an empty
// runtime.
TEST(ServerRuntimeUnpack, AnArchiveThatDoesNotReadEndsTheUnpack) {
  TempDir dir;
  write_text(dir / "java-17.tar.gz", "not an archive");
  EXPECT_THROW(servers::extract_runtime(dir / "java-17.tar.gz", dir / "out"), std::exception);
  write_text(dir / "RUNTIME.ZIP", "not a zip either");
  EXPECT_THROW(servers::extract_runtime(dir / "RUNTIME.ZIP", dir / "out"), std::exception);
}

}  // namespace
