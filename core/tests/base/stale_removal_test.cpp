// Removing a leftover temporary file while other programs work beside it. The moment between finding the file
// unheld and removing it is staged: a step of the other program runs just before the lock is tried.

#include "zarvo_core/base/fsio.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <functional>
#include <utility>

#include <gtest/gtest.h>

#include "zarvo_fakes/test_support.hpp"

namespace fs = std::filesystem;
using zarvo_core::fsio::remove_if_stale;
using zarvo_fakes::read_text;
using zarvo_fakes::TempDir;
using zarvo_fakes::write_text;

namespace {
std::function<void()> before_next_try;  // runs once, at the next lock attempt that does not wait
}  // namespace

// Every flock of this test program comes here first.
extern "C" int flock(int fd, int operation) noexcept {
  if ((operation & LOCK_NB) != 0 && before_next_try) std::exchange(before_next_try, nullptr)();
  return static_cast<int>(::syscall(SYS_flock, fd, operation));
}

TEST(StaleRemoval, OnlyTheFileFoundUnheldGoes) {
  TempDir dir;

  // The leftover is swept by someone else and a new write takes its name: that write's file stays.
  const auto part = dir / "a.jar.part";
  write_text(part, "left over");
  zarvo_core::fsio::Fd live;
  before_next_try = [&] {
    ASSERT_EQ(::unlink(part.c_str()), 0);
    live = zarvo_core::fsio::Fd(::open(part.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    ASSERT_TRUE(live);
    ASSERT_EQ(::flock(live.get(), LOCK_EX), 0);
    ASSERT_EQ(::write(live.get(), "live", 4), 4);
  };
  EXPECT_FALSE(remove_if_stale(part));
  EXPECT_EQ(read_text(part), "live");

  // A linked folder on the way is followed, and the removal stays in the folder it found the file in even when
  // the link is pointed elsewhere meanwhile.
  write_text(dir / "real" / "b.jar.part", "left over");
  write_text(dir / "other" / "b.jar.part", "someone else's");
  fs::create_directory_symlink(dir / "real", dir / "on-the-way");
  before_next_try = [&] {
    fs::remove(dir / "on-the-way");
    fs::create_directory_symlink(dir / "other", dir / "on-the-way");
  };
  EXPECT_TRUE(remove_if_stale(dir / "on-the-way" / "b.jar.part"));
  EXPECT_FALSE(fs::exists(dir / "real" / "b.jar.part"));
  EXPECT_EQ(read_text(dir / "other" / "b.jar.part"), "someone else's");
}
