#include "zarvo_core/launch/game_log.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "zarvo_core/base/error.hpp"
#include "zarvo_fakes/test_support.hpp"

namespace {

namespace fs = std::filesystem;
using zarvo_core::game_log::kWindow;
using zarvo_core::game_log::read_window;
using zarvo_core::game_log::utf8_lossy;

void spit(const fs::path& p, const std::string& bytes) { std::ofstream(p, std::ios::binary) << bytes; }

TEST(GameLog, WindowStartsAtALineStart) {
  zarvo_fakes::TempDir tmp;
  const fs::path log = tmp.path() / "latest.log";
  EXPECT_EQ(read_window(log), "");  // no file yet
  spit(log, "");
  EXPECT_EQ(read_window(log), "");

  // Exactly the window: answered whole, first line included.
  std::string exact = "first line\n" + std::string(kWindow - 11, 'x');
  spit(log, exact);
  EXPECT_EQ(read_window(log), exact);
  // One byte more: the partial first line of the window goes.
  spit(log, "a" + exact);
  EXPECT_EQ(read_window(log), std::string(kWindow - 11, 'x'));
  // A window without a line feed gives nothing.
  spit(log, std::string(kWindow + 5, 'y'));
  EXPECT_EQ(read_window(log), "");
  // A window that starts inside a multi-byte character: no replacement character from the cut.
  std::string cut = "\xC3\xA4\xC3\xA4" + std::string("rest\nkept ") + "\xFF" + " line\n";
  cut = std::string(1, 'z') + cut.substr(0) + std::string(kWindow - cut.size() + 1, 'q');
  spit(log, "\xC3" + cut.substr(1));
  const std::string got = read_window(log);
  EXPECT_EQ(got.rfind("kept \xEF\xBF\xBD line\n", 0), 0u) << got.substr(0, 20);
}

TEST(GameLog, RegularFilesOnly) {
  zarvo_fakes::TempDir tmp;
  fs::create_directory(tmp.path() / "latest.log");
  EXPECT_THROW(read_window(tmp.path() / "latest.log"), zarvo_core::Error);
  ASSERT_EQ(::mkfifo((tmp.path() / "fifo.log").c_str(), 0600), 0);
  EXPECT_THROW(read_window(tmp.path() / "fifo.log"), zarvo_core::Error);  // returns at once, never blocks
  spit(tmp.path() / "secret", "secret\n");
  fs::create_symlink(tmp.path() / "secret", tmp.path() / "link.log");
  EXPECT_THROW(read_window(tmp.path() / "link.log"), zarvo_core::Error);
}

TEST(GameLog, LossyDecoding) {
  EXPECT_EQ(utf8_lossy("plain"), "plain");
  EXPECT_EQ(utf8_lossy("\xC3\xA4"), "\xC3\xA4");
  EXPECT_EQ(utf8_lossy("a\xFF" "b"), "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(utf8_lossy("\xE2\x82"), "\xEF\xBF\xBD");             // a cut sequence is one replacement
  EXPECT_EQ(utf8_lossy("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");  // surrogates are refused
  EXPECT_EQ(utf8_lossy("\xF0\x9F\x98\x80"), "\xF0\x9F\x98\x80");
}

}  // namespace
