// Opening addresses and folders: the allow-list, the desktop opener as a child process, the machine's memory.

#include <gtest/gtest.h>

#include "zarvo_fakes/test_support.hpp"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "err.hpp"
#include "services/opener.hpp"
#include "zarvo_core/base/fsio.hpp"

namespace zarvo_app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using zarvo_fakes::child_processes;

// Checks which targets reach the desktop opener and how the child process behaves, plus the memory
// arithmetic at the end. SetUp points PATH at an empty bin folder inside a temporary folder named
// after the process id, so the opener that gets found is the one a test puts there, or none. An
// installed script leaves its arguments in `record`, which wait_for_record polls for, while
// refusal turns a thrown CommandError into its text. PATH belongs to the whole process, so
// TearDown has to put it back.
class OpenerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() / ("zarvo-opener-" + std::to_string(getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir / "bin");
    const char* path = std::getenv("PATH");
    saved_path = path ? path : "";
    setenv("PATH", (dir / "bin").c_str(), 1);
  }
  void TearDown() override {
    setenv("PATH", saved_path.c_str(), 1);
    fs::remove_all(dir);
  }

  // An opener that writes each argument it got on a line of its own into `record`.
  void install_recording_opener() {
    const auto script = dir / "bin" / "xdg-open";
    // The argument count goes on the first line, then the arguments. Output goes to record.part
    // and is renamed, so a polling test cannot read half a record. PATH leads only to the test's
    // bin folder, hence the full path of mv.
    zarvo_core::fsio::write_atomic(script, "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$@\" > \"" + (dir / "record").string() +
                                               ".part\"\n/bin/mv \"" + (dir / "record").string() + ".part\" \"" +
                                               (dir / "record").string() + "\"\n");
    fs::permissions(script, fs::perms::owner_all);
  }

  // Polls every 10 ms for about 5 seconds at most, because the opener runs as a separate process.
  // A timeout gives empty text, so the caller's comparison fails instead of hanging.
  std::string wait_for_record() {
    for (int i = 0; i < 500 && !fs::exists(dir / "record"); ++i) std::this_thread::sleep_for(10ms);
    return fs::exists(dir / "record") ? zarvo_core::fsio::read_file(dir / "record") : "";
  }

  // Only CommandError counts as a refusal; another exception escapes and fails the test. The
  // fallback text matches no expected message, so an action that went through is noticed too.
  std::string refusal(const std::function<void()>& action) {
    try {
      action();
    } catch (const CommandError& e) {
      return e.what();
    }
    return "(no refusal)";
  }

  fs::path dir;
  std::string saved_path;
};

TEST_F(OpenerTest, TheOpenerGetsTheTargetAsItsOneArgumentAndIsReaped) {
  install_recording_opener();
  // Spaces, a semicolon, $(...) and backticks would split or run if a shell saw this text. A
  // recorded count of 1 and the unchanged line rule that out.
  const std::string target = "/tmp/My Worlds/$(touch pwned); echo `id`";
  open_with_system(target);
  EXPECT_EQ(wait_for_record(), "1\n" + target + "\n");
  EXPECT_FALSE(fs::exists("pwned"));
  // Once the opener has exited, nothing of it is left: no zombie, no child at all.
  auto children = child_processes();
  // The record can appear while the script is still exiting, so the child list gets up to 5
  // seconds to become empty.
  for (int i = 0; i < 500 && !children.empty(); ++i) {
    std::this_thread::sleep_for(10ms);
    children = child_processes();
  }
  EXPECT_TRUE(children.empty()) << children.size() << " child processes left";
}

TEST_F(OpenerTest, AMissingOrBrokenOpenerIsReported) {
  EXPECT_EQ(refusal([] { open_with_system("/tmp"); }), "Could not open it: \"xdg-open\" is not installed");
  // A file that is executable but no program the system can start.
  const auto broken = dir / "bin" / "xdg-open";
  // The literal is split because E is a hex digit and would be read as part of \x7f. One byte plus
  // the 11 of "ELF garbage" gives the length 12.
  zarvo_core::fsio::write_atomic(broken, std::string("\x7f" "ELF garbage", 12));
  fs::permissions(broken, fs::perms::owner_all);
  EXPECT_EQ(refusal([] { open_with_system("/tmp"); }), "Exec format error (os error 8)");
}

TEST_F(OpenerTest, OnlyAddressesOfTheKnownSitesOpen) {
  install_recording_opener();
  const std::string allowed[] = {
      "https://modrinth.com/mod/sodium",
      "https://www.minecraft.net/en-us/eula",
      "https://www.microsoft.com/link",
      "https://microsoft.com/devicelogin",
      "https://login.microsoftonline.com/common/oauth2/deviceauth",
  };
  for (const auto& url : allowed) EXPECT_TRUE(url_allowed(url)) << url;

  // Covers scheme, letter case, a missing slash after the host, hosts that merely contain an
  // allowed one, and blanks or control characters in the path. The no-break space literal is split
  // since b would extend the hex escape.
  const std::string refused[] = {
      "http://modrinth.com/mod/sodium",
      "HTTPS://modrinth.com/mod/sodium",
      "https://Modrinth.com/mod/sodium",
      "https://modrinth.com",
      "https://modrinth.com@evil.example/",
      "https://modrinth.com.evil.example/",
      "https://evil.example/https://modrinth.com/",
      "https://www.modrinth.com/mod/x",
      "file:///etc/passwd",
      "",
      "https://modrinth.com/mod/a b",
      "https://modrinth.com/mod/a\tb",
      "https://modrinth.com/mod/a\nb",
      "https://modrinth.com/mod/a\rb",
      "https://modrinth.com/mod/a\xC2\xA0"
      "b",                                            // no-break space
      "https://modrinth.com/mod/a\xE2\x80\x82",       // en space
      "https://modrinth.com/mod/a\xE2\x80\x83",       // em space
      "https://modrinth.com/mod/a\xE3\x80\x80",       // ideographic space
      "https://modrinth.com/mod/a\xC2\x85",           // next line
      "https://modrinth.com/mod/a\x7f",               // delete
      "https://modrinth.com/mod/a\xC2\x9B",           // a C1 control
      std::string("https://modrinth.com/mod/a\0b", 29),
      "https://modrinth.com/mod/a\xFF",               // not UTF-8
  };
  for (const auto& url : refused) {
    EXPECT_FALSE(url_allowed(url)) << url;
    EXPECT_EQ(refusal([&] { open_url(url); }), "This address is not allowed") << url;
  }
  // An opener started by mistake would write its record a little later, so checking at once would
  // prove little.
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(fs::exists(dir / "record")) << "a refused address reached the opener";

  // An accepted address through the same script shows that the missing record above was no fault
  // of the recorder.
  open_url(allowed[0]);
  EXPECT_EQ(wait_for_record(), "1\n" + allowed[0] + "\n");
}

TEST_F(OpenerTest, TheAllowListFollowsTheConfiguredSites) {
  // The configured site replaces the default one instead of joining it. The answers change with
  // the variable inside one process, so the list must not be kept from an earlier call.
  setenv("ZARVO_MODRINTH_WEB_URL", "https://staging.modrinth.example", 1);
  EXPECT_TRUE(url_allowed("https://staging.modrinth.example/mod/x"));
  EXPECT_FALSE(url_allowed("https://modrinth.com/mod/x"));
  unsetenv("ZARVO_MODRINTH_WEB_URL");
  EXPECT_TRUE(url_allowed("https://modrinth.com/mod/x"));
}

TEST(MemoryTest, WholeMebibytesRoundedDown) {
  // 16 GiB is 16 * 1024 = 16384 MiB; one byte less no longer fills the last mebibyte and gives
  // 16383.
  EXPECT_EQ(memory_mb(16ULL << 30), 16384u);
  EXPECT_EQ(memory_mb((16ULL << 30) - 1), 16383u);
  EXPECT_EQ(memory_mb(0), 0u);
  const auto pages = static_cast<std::uint64_t>(sysconf(_SC_PHYS_PAGES));
  const auto page = static_cast<std::uint64_t>(sysconf(_SC_PAGE_SIZE));
  EXPECT_EQ(system_memory_mb(), (pages * page) >> 20);
}

}  // namespace
}  // namespace zarvo_app
