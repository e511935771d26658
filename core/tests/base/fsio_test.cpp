#include "zarvo_core/base/fsio.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <optional>
#include <set>
#include <thread>

#include "zarvo_core/base/error.hpp"
#include "zarvo_fakes/test_support.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using zarvo_core::fsio::read_limited;
using zarvo_core::fsio::temporary_path;
using zarvo_core::fsio::write_atomic;
using zarvo_fakes::read_text;
using zarvo_fakes::TempDir;
using zarvo_fakes::write_text;
using zarvo_fakes::error_of;


// The size rounds up and the cap down, so a file a byte over the cap never reads as being the cap.
TEST(ReadLimited, CapIsInclusiveAndTheFiguresDiffer) {
  TempDir dir;
  write_text(dir / "exact", std::string(65536, 'x'));
  write_text(dir / "big", std::string(2097153, 'x'));
  EXPECT_EQ(read_limited(dir / "exact", 65536).size(), 65536u);
  EXPECT_EQ(error_of([&] { read_limited(dir / "big", 2097152); }),
            "The file is too large (2049 KB, at most 2048 KB)");
  EXPECT_EQ(error_of([&] { read_limited(dir / "exact", 65535); }), "The file is too large (64 KB, at most 63 KB)");
  EXPECT_EQ(error_of([&] { read_limited(dir / "big", 2096129); }),
            "The file is too large (2049 KB, at most 2047 KB)");
  EXPECT_EQ(error_of([&] { read_limited(dir / "missing", 1); }), "No such file or directory (os error 2)");
}

TEST(ReadLimited, FilesWithoutAMeaningfulLengthStayBounded) {
  TempDir dir;
  ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
  // A pipe nobody writes to reads as empty instead of blocking; a device of endless bytes hits the cap.
  EXPECT_EQ(read_limited(dir / "pipe", 65536), "");
  EXPECT_EQ(error_of([&] { read_limited("/dev/zero", 65536); }).rfind("The file is too large (", 0), 0u);
  EXPECT_EQ(error_of([&] { read_limited(dir.path(), 1 << 20); }), "Is a directory (os error 21)");
}

TEST(ReadFile, OnlyARegularFileIsReadWhole) {
  TempDir dir;
  ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
  // A pipe nobody writes to would block the read for good, a device would never end.
  EXPECT_EQ(error_of([&] { zarvo_core::fsio::read_file(dir / "pipe"); }), "not a regular file");
  EXPECT_EQ(error_of([&] { zarvo_core::fsio::read_file("/dev/zero"); }), "not a regular file");
  EXPECT_EQ(error_of([&] { zarvo_core::fsio::read_file(dir.path()); }), "Is a directory (os error 21)");
  write_text(dir / "plain", "bytes");
  EXPECT_EQ(zarvo_core::fsio::read_file(dir / "plain"), "bytes");
}

TEST(WriteAtomic, TemporaryNames) {
  EXPECT_EQ(temporary_path("/c/settings.json"), "/c/settings.tmp");
  EXPECT_EQ(temporary_path("/c/bg-00ff12ab34cd56ef.png"), "/c/bg-00ff12ab34cd56ef.tmp");
  EXPECT_EQ(temporary_path("/c/theme"), "/c/theme.tmp");
  EXPECT_EQ(temporary_path("/c/.config"), "/c/.config.tmp");
}

TEST(WriteAtomic, CreatesFoldersAndLeavesNoTemporaryFile) {
  TempDir dir;
  write_atomic(dir / "themes" / "ocean.json", "{}");
  EXPECT_EQ(read_text(dir / "themes" / "ocean.json"), "{}");
  EXPECT_FALSE(fs::exists(dir / "themes" / "ocean.tmp"));
  write_atomic(dir / "themes" / "ocean.json", "new");
  EXPECT_EQ(read_text(dir / "themes" / "ocean.json"), "new");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir / "themes"), fs::directory_iterator()), 1);
}

TEST(WriteAtomic, FailedRenameRemovesTemporaryAndKeepsTarget) {
  TempDir dir;
  fs::create_directories(dir / "target.json" / "inside");
  const std::string text = error_of([&] { write_atomic(dir / "target.json", "data"); });
  EXPECT_NE(text.find("(os error"), std::string::npos) << text;
  EXPECT_FALSE(fs::exists(dir / "target.tmp"));
  EXPECT_TRUE(fs::is_directory(dir / "target.json" / "inside"));
}

TEST(WriteAtomic, UnrelatedFileWithTheTemporaryNameSurvives) {
  TempDir dir;
  write_text(dir / "backup.tmp", "not ours");
  write_atomic(dir / "backup.json", "mine");
  EXPECT_EQ(read_text(dir / "backup.tmp"), "not ours");
  EXPECT_EQ(read_text(dir / "backup.json"), "mine");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 2);
}

TEST(WriteAtomic, ParentThatIsAFileFailsWithoutWriting) {
  TempDir dir;
  write_text(dir / "plain", "x");
  const std::string text = error_of([&] { write_atomic(dir / "plain" / "child.json", "data"); });
  EXPECT_NE(text.find("(os error"), std::string::npos) << text;
  EXPECT_EQ(read_text(dir / "plain"), "x");
}

TEST(FileLock, HeldUntilTheHolderGoesAndCreatesItsFile) {
  TempDir dir;
  const auto path = dir / "x.lock";
  // A second open description asks without waiting, as another holder (thread or process) would.
  const auto free_now = [&] {
    zarvo_core::fsio::Fd probe(::open(path.c_str(), O_RDWR | O_CLOEXEC));
    if (!probe || ::flock(probe.get(), LOCK_EX | LOCK_NB) != 0) return false;
    return true;
  };
  {
    const zarvo_core::fsio::FileLock lock(path);
    EXPECT_TRUE(fs::exists(path));
    EXPECT_FALSE(free_now());
  }
  EXPECT_TRUE(free_now());
  EXPECT_EQ(error_of([&] { zarvo_core::fsio::FileLock(dir / "missing" / "x.lock"); }),
            "locking " + (dir / "missing" / "x.lock").string() + ": No such file or directory (os error 2)");
}

// Whether a third user coming now (its own open, creating the file as FileLock does) would get the lock at once.
bool lockable_now(const fs::path& path) {
  zarvo_core::fsio::Fd probe(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
  return probe && ::flock(probe.get(), LOCK_EX | LOCK_NB) == 0;
}

// Whether some flock waits on the file with inode `ino`: /proc/locks lists a waiter as "N: -> FLOCK ...".
bool someone_waits_on(ino_t ino) {
  std::ifstream locks("/proc/locks");
  const std::string inode = ":" + std::to_string(ino) + " ";
  for (std::string line; std::getline(locks, line);) {
    if (line.find("->") != std::string::npos && line.find(inode) != std::string::npos) return true;
  }
  return false;
}

// The holder removes the file while a second user waits on it: once the second one holds the lock, it must be
// the lock of the file at the path, or a third user would lock a new file and both would be inside.
TEST(FileLock, AWaiterOnARemovedFileEndsUpHoldingTheFileAtThePath) {
  TempDir dir;
  const auto path = dir / "x.lock";
  for (int round = 0; round < 3; ++round) {
    std::optional<zarvo_core::fsio::FileLock> first(std::in_place, path);
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    std::promise<void> inside;
    std::promise<void> leave;
    std::thread second([&] {
      const zarvo_core::fsio::FileLock lock(path);
      inside.set_value();
      leave.get_future().wait();
    });
    for (int i = 0; i < 1000 && !someone_waits_on(info.st_ino); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(someone_waits_on(info.st_ino)) << "the second user never waited";
    EXPECT_TRUE(first->remove());
    EXPECT_FALSE(fs::exists(path));
    first.reset();
    inside.get_future().wait();
    EXPECT_TRUE(fs::exists(path)) << "round " << round;
    EXPECT_FALSE(lockable_now(path)) << "round " << round << ": a third user got in beside the second";
    leave.set_value();
    second.join();
    EXPECT_TRUE(lockable_now(path));
  }
}

TEST(FileLock, RemovesAndTakesOnlyItsOwnFileNeverThroughALink) {
  using zarvo_core::fsio::FileLock;
  TempDir dir;
  const auto path = dir / "x.lock";
  write_text(dir / "outside", "keep");

  // A file put in its place meanwhile is someone else's: left alone.
  {
    const FileLock lock(path);
    ASSERT_EQ(::unlink(path.c_str()), 0);
    write_text(path, "another");
    EXPECT_FALSE(lock.remove());
    EXPECT_EQ(read_text(path), "another");
  }
  // A link at the lock's name is not written through, nor one in place of its folder removed through.
  fs::remove(path);
  fs::create_symlink(dir / "outside", path);
  EXPECT_EQ(error_of([&] { FileLock lock(path); }),
            "locking " + path.string() + ": Too many levels of symbolic links (os error 40)");
  fs::create_directories(dir / "real");
  fs::create_directory_symlink(dir / "real", dir / "linked");
  {
    const FileLock lock(dir / "linked" / "y.lock");
    EXPECT_FALSE(lock.remove());
  }
  EXPECT_TRUE(fs::exists(dir / "real" / "y.lock"));
  EXPECT_EQ(read_text(dir / "outside"), "keep");

  // try_existing: only a free regular file that is there, without waiting or creating anything.
  ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
  write_text(dir / "free.lock", "");
  write_text(dir / "held.lock", "");
  const FileLock holder(dir / "held.lock");
  struct Case {
    std::string name;
    bool taken;
  };
  for (const Case& c : {Case{"free.lock", true}, Case{"held.lock", false}, Case{"missing.lock", false},
                        Case{"x.lock", false}, Case{"pipe", false}, Case{"real", false}}) {
    const auto lock = FileLock::try_existing(dir / c.name);
    EXPECT_EQ(lock.has_value(), c.taken) << c.name;
    if (lock) EXPECT_TRUE(lock->remove()) << c.name;
  }
  EXPECT_FALSE(fs::exists(dir / "missing.lock"));
  EXPECT_FALSE(fs::exists(dir / "free.lock"));
  EXPECT_TRUE(fs::exists(dir / "held.lock"));
}

// try_now never waits: a free or a missing file is taken (the missing one created), a held one is none, and what
// cannot hold a lock is the system's error, with nothing written through a link.
TEST(FileLock, TryNowTakesAFreeFileAtOnceAndNeverWaitsOrFollowsALink) {
  using zarvo_core::fsio::FileLock;
  TempDir dir;
  write_text(dir / "free", "kept");
  write_text(dir / "held", "");
  write_text(dir / "outside", "keep");
  fs::create_symlink(dir / "outside", dir / "link");
  ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
  fs::create_directory(dir / "folder");
  const FileLock holder(dir / "held");
  struct Case {
    std::string name;
    bool taken;
    std::string error;
  };
  for (const Case& c : {Case{"free", true, "<no error>"}, Case{"missing", true, "<no error>"},
                        Case{"held", false, "<no error>"},
                        Case{"link", false, "Too many levels of symbolic links (os error 40)"},
                        Case{"pipe", false, "No such device or address (os error 6)"},
                        Case{"folder", false, "Is a directory (os error 21)"}}) {
    std::optional<FileLock> lock;
    EXPECT_EQ(error_of([&] { lock = FileLock::try_now(dir / c.name); }), c.error) << c.name;
    EXPECT_EQ(lock.has_value(), c.taken) << c.name;
    if (!lock) continue;
    // The holder writes the very file it holds through the lock's descriptor.
    zarvo_core::fsio::write_all(lock->fd(), "mine");
    EXPECT_EQ(read_text(dir / c.name), "mine") << c.name;
    EXPECT_FALSE(lockable_now(dir / c.name)) << c.name;
    lock.reset();
    EXPECT_TRUE(lockable_now(dir / c.name)) << c.name;
  }
  EXPECT_EQ(read_text(dir / "outside"), "keep");
}

// Copies of a file share a shared lock and keep an exclusive one out (and the other way round); a shared holder
// that waited on a file removed meanwhile ends up holding the file at the path, as the exclusive one does.
TEST(FileLock, SharedHoldersStandTogetherAndKeepAnExclusiveOneOut) {
  using zarvo_core::fsio::FileLock;
  TempDir dir;
  const auto path = dir / "mark";
  const auto first = FileLock::shared(path);
  const auto second = FileLock::shared(path);
  EXPECT_FALSE(FileLock::try_existing(path).has_value());
  EXPECT_FALSE(lockable_now(path));

  std::optional<FileLock> exclusive(std::in_place, dir / "other");
  struct stat info {};
  ASSERT_EQ(::stat((dir / "other").c_str(), &info), 0);
  std::promise<void> inside;
  std::thread waiter([&] {
    const auto lock = FileLock::shared(dir / "other");
    inside.set_value();
    // Still the file the path names once it is held, so an exclusive taker coming now is kept out.
    EXPECT_FALSE(FileLock::try_existing(dir / "other").has_value());
  });
  for (int i = 0; i < 1000 && !someone_waits_on(info.st_ino); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(someone_waits_on(info.st_ino)) << "the shared taker never waited";
  EXPECT_TRUE(exclusive->remove());
  exclusive.reset();
  inside.get_future().wait();
  waiter.join();
  EXPECT_TRUE(fs::exists(dir / "other"));

  EXPECT_EQ(error_of([&] { FileLock::shared(dir / "missing" / "mark"); }), "No such file or directory (os error 2)");
  fs::create_symlink(dir / "mark", dir / "link");
  EXPECT_EQ(error_of([&] { FileLock::shared(dir / "link"); }), "Too many levels of symbolic links (os error 40)");
}

// A lock on a descriptor the caller opened itself: a file it created or a folder it works in. The descriptor
// stays usable through fd(), the wait is the constructor's, the try never waits, and held_at tells whether the
// locked entry still stands at its name in an open folder.
TEST(FileLock, HoldsADescriptorTheCallerOpenedAndTellsWhetherItStillStandsAtItsName) {
  using zarvo_core::fsio::Fd;
  using zarvo_core::fsio::FileLock;
  TempDir dir;
  fs::create_directory(dir / "stage");
  const Fd root(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(root);
  const auto open_stage = [&] { return Fd(::open((dir / "stage").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); };

  std::optional<FileLock> stage = FileLock::hold(open_stage(), dir / "stage");
  EXPECT_TRUE(stage->held_at(root.get(), "stage"));
  EXPECT_FALSE(stage->held_at(root.get(), "missing"));
  EXPECT_FALSE(FileLock::try_hold(open_stage(), dir / "stage").has_value());
  EXPECT_FALSE(FileLock::try_hold(Fd(), dir / "stage").has_value());
  // The folder's descriptor still reaches into it.
  EXPECT_EQ(::mkdirat(stage->fd(), "new", 0700), 0);
  EXPECT_TRUE(fs::is_directory(dir / "stage" / "new"));
  // Moved away and another put at its name: the lock no longer stands at the name.
  fs::rename(dir / "stage", dir / "moved");
  fs::create_directory(dir / "stage");
  EXPECT_FALSE(stage->held_at(root.get(), "stage"));
  EXPECT_TRUE(stage->held_at(root.get(), "moved"));
  stage.reset();
  const auto again = FileLock::try_hold(Fd(::open((dir / "moved").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)),
                                        dir / "moved");
  EXPECT_TRUE(again.has_value());

  // A file just created: the holder writes through the lock, and remove() takes the path it was given.
  const auto lock = FileLock::hold(Fd(::open((dir / "made").c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600)),
                                   dir / "made");
  zarvo_core::fsio::write_all(lock.fd(), "mine");
  EXPECT_EQ(read_text(dir / "made"), "mine");
  EXPECT_FALSE(lockable_now(dir / "made"));
  EXPECT_TRUE(lock.remove());
  EXPECT_FALSE(fs::exists(dir / "made"));
  EXPECT_EQ(error_of([&] { FileLock::hold(Fd(), dir / "none"); }), "Bad file descriptor (os error 9)");
}

// remove_if_stale_at works in a folder the caller holds open: only a regular file no one holds goes, never what
// a link at the name leads to.
TEST(StaleFiles, RemovedInAnOpenFolderOnlyWhenFreeAndRegular) {
  using zarvo_core::fsio::FileLock;
  TempDir dir;
  write_text(dir / "free.part", "x");
  write_text(dir / "outside", "keep");
  fs::create_symlink(dir / "outside", dir / "link.part");
  fs::create_directory(dir / "folder.part");
  ASSERT_EQ(::mkfifo((dir / "pipe.part").c_str(), 0600), 0);
  const FileLock held(dir / "held.part");
  const zarvo_core::fsio::Fd folder(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(folder);
  struct Case {
    std::string name;
    bool removed;
  };
  for (const Case& c : {Case{"free.part", true}, Case{"held.part", false}, Case{"link.part", false},
                        Case{"folder.part", false}, Case{"pipe.part", false}, Case{"missing.part", false}}) {
    EXPECT_EQ(zarvo_core::fsio::remove_if_stale_at(folder.get(), c.name), c.removed) << c.name;
    EXPECT_EQ(fs::exists(fs::symlink_status(dir / c.name)), !c.removed && c.name != "missing.part") << c.name;
  }
  EXPECT_EQ(read_text(dir / "outside"), "keep");
}

TEST(FileLock, InfoIfHeldTellsAHeldFileWithoutTakingOrCreatingAnything) {
  using zarvo_core::fsio::FileLock;
  using zarvo_core::fsio::info_if_held;
  TempDir dir;
  write_text(dir / "free", "");
  const FileLock held(dir / "held");
  const FileLock outside(dir / "outside");
  fs::create_symlink(dir / "outside", dir / "link");
  struct stat expected {};
  ASSERT_EQ(::stat((dir / "held").c_str(), &expected), 0);
  const auto info = info_if_held(dir / "held");
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->st_ino, expected.st_ino);
  for (const char* name : {"free", "missing", "link"}) EXPECT_FALSE(info_if_held(dir / name).has_value()) << name;
  EXPECT_TRUE(lockable_now(dir / "free"));
  EXPECT_FALSE(fs::exists(dir / "missing"));
}

TEST(FileDescriptors, WriteAllAndReadUpToMoveEveryByte) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  zarvo_core::fsio::Fd read_end(fds[0]);
  zarvo_core::fsio::Fd write_end(fds[1]);
  // Larger than a pipe's buffer, so the writer meets short writes while the reader drains.
  const std::string data(300000, 'z');
  std::thread writer([&] {
    zarvo_core::fsio::write_all(write_end.get(), data);
    write_end.reset();
  });
  EXPECT_EQ(zarvo_core::fsio::read_up_to(read_end.get(), 1000).size(), 1000u);
  EXPECT_EQ(zarvo_core::fsio::read_up_to(read_end.get(), UINT64_MAX).size(), data.size() - 1000);
  writer.join();
  EXPECT_FALSE(write_end);
  EXPECT_EQ(error_of([] { zarvo_core::fsio::write_all(-1, "x"); }), "Bad file descriptor (os error 9)");
}

namespace {
std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> out;
  for (const auto& entry : fs::directory_iterator(folder)) out.push_back(entry.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}
}  // namespace

TEST(WriteAtomic, LeftoversOfKilledWritesGoWhileLiveWritesAndOtherFilesStay) {
  TempDir dir;
  const auto folder = dir.path();
  write_text(folder / "settings.tmp", "left by a kill, or a user's own file");
  write_text(folder / "settings.0123abcd.tmp", "left by a kill");
  write_text(folder / "settings.89abcdef.tmp", "a write in progress");
  write_text(folder / "other.0123abcd.tmp", "another target's");
  write_text(folder / "settings.0123abcd.tmp.keep", "not a temporary name");
  // A write in progress holds its temporary file locked until the rename.
  const int live = ::open((folder / "settings.89abcdef.tmp").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(live, 0);
  ASSERT_EQ(::flock(live, LOCK_EX), 0);

  // The next write of the target removes its own fallback leftovers only; the usual name may be a user's file.
  write_atomic(folder / "settings.json", "{}");
  EXPECT_EQ(read_text(folder / "settings.json"), "{}");
  EXPECT_EQ(names_in(folder), (std::vector<std::string>{"other.0123abcd.tmp", "settings.0123abcd.tmp.keep",
                                                         "settings.89abcdef.tmp", "settings.json",
                                                         "settings.tmp"}));

  // In a folder of the program's own, start-up removes every leftover, but never a live write.
  fs::create_directories(folder / "sub");
  write_text(folder / "sub" / "instance.tmp", "deeper: not this folder");
  EXPECT_EQ(zarvo_core::fsio::remove_stale_temporaries(folder), 2u);
  EXPECT_EQ(names_in(folder), (std::vector<std::string>{"settings.0123abcd.tmp.keep", "settings.89abcdef.tmp",
                                                         "settings.json", "sub"}));
  EXPECT_TRUE(fs::exists(folder / "sub" / "instance.tmp"));
  ::close(live);
  EXPECT_EQ(zarvo_core::fsio::remove_stale_temporaries(folder), 1u);
  EXPECT_EQ(zarvo_core::fsio::remove_stale_temporaries(folder / "missing"), 0u);
}

// Every failure of a save names the file it was saving, whatever step failed.
TEST(WriteAtomic, ErrorsNameTheTarget) {
  TempDir dir;
  write_text(dir / "plain", "x");
  fs::create_directories(dir / "folder.json" / "inside");
  struct Case {
    fs::path target;
    std::string cause;
  };
  for (const auto& c : {Case{dir / "plain" / "child.json", "Not a directory (os error 20)"},
                        Case{dir / "folder.json", "Is a directory (os error 21)"}}) {
    EXPECT_EQ(error_of([&] { write_atomic(c.target, "data"); }), "writing " + c.target.string() + ": " + c.cause);
  }
}

namespace {

// Starts a write of a large file in a child and kills the child once the temporary file has bytes: what a kill
// in the middle of a save leaves.
void killed_write(const fs::path& target) {
  const auto temporary = temporary_path(target);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    try {
      write_atomic(target, std::string(std::size_t{256} << 20, 'x'));
    } catch (...) {
    }
    ::_exit(0);
  }
  std::error_code ec;
  const auto bound = std::chrono::steady_clock::now() + zarvo_fakes::scaled(std::chrono::seconds(60));
  while ((fs::file_size(temporary, ec) == 0 || ec) && std::chrono::steady_clock::now() < bound) {
    std::this_thread::sleep_for(1ms);
  }
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  ASSERT_TRUE(fs::exists(temporary));
  ASSERT_FALSE(fs::exists(target));
}

}  // namespace

// Beside a target the user chose, the next save of the same file removes what a killed save of it left under the
// usual temporary name, while a file of the user's with that name stays. The sweep of a folder that is not the
// program's own takes the same care.
TEST(WriteAtomic, TheNextSaveRemovesWhatAKilledSaveLeftButNoFileOfTheUsers) {
  TempDir dir;
  killed_write(dir / "zarvo-backup.json");
  write_atomic(dir / "zarvo-backup.json", "whole");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"zarvo-backup.json"});
  EXPECT_EQ(read_text(dir / "zarvo-backup.json"), "whole");
  struct stat info {};
  ASSERT_EQ(::stat((dir / "zarvo-backup.json").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07000, 0u) << "a published file carries no mark";

  fs::create_directories(dir / "world");
  killed_write(dir / "world" / "options.txt");
  write_text(dir / "world" / "notes.tmp", "the user's");
  write_text(dir / "deep.tmp", "the user's too");
  EXPECT_EQ(zarvo_core::fsio::remove_write_leftovers(dir.path(), false), 0u);
  EXPECT_EQ(zarvo_core::fsio::remove_write_leftovers(dir.path(), true), 1u);
  EXPECT_EQ(names_in(dir / "world"), std::vector<std::string>{"notes.tmp"});
  EXPECT_TRUE(fs::exists(dir / "deep.tmp"));
}

// The names the program gives its own files, and the checks that tell them from names of the user's.
TEST(OwnNames, TemporaryAndLockNamesAreMadeAndToldExactly) {
  using namespace zarvo_core::fsio;
  EXPECT_EQ(hidden_temporary_name(0x1f), ".zarvo-000000000000001f.tmp");
  EXPECT_EQ(stem_temporary_name(".zarvo-id", "00ff00ff00ff00ff"), ".zarvo-id.00ff00ff00ff00ff.tmp");
  EXPECT_EQ(hidden_lock_name("pack.mrpack"), ".pack.mrpack.lock");
  EXPECT_EQ(Folder::copy_temporary_name().size(), hidden_temporary_name(0).size());
  EXPECT_TRUE(is_hidden_temporary(Folder::copy_temporary_name()));

  struct Case {
    std::string name;
    bool hidden;     // is_hidden_temporary
    bool stem_of_8;  // is_stem_temporary(name, "settings", 8)
  };
  for (const Case& c : {
           Case{".zarvo-0123456789abcdef.tmp", true, false},
           Case{".zarvo-0123456789ABCDEF.tmp", false, false},
           Case{".zarvo-0123456789abcde.tmp", false, false},
           Case{".zarvo-notes.tmp", false, false},
           Case{"x.zarvo-0123456789abcdef.tmp", false, false},
           Case{"settings.0badf00d.tmp", false, true},
           Case{"settings.0BADF00D.tmp", false, false},
           Case{"settings.0badf00.tmp", false, false},
           Case{"settings.notes.tmp", false, false},
           Case{"settings-0badf00d.tmp", false, false},
           Case{"other.0badf00d.tmp", false, false},
           Case{"settings.0badf00d.tmpx", false, false},
       }) {
    EXPECT_EQ(is_hidden_temporary(c.name), c.hidden) << c.name;
    EXPECT_EQ(is_stem_temporary(c.name, "settings", 8), c.stem_of_8) << c.name;
  }
}

TEST(OwnNames, RandomPartsAreFreshLowercaseHexOfTheLengthAsked) {
  using zarvo_core::fsio::random_hex;
  std::set<std::string> seen;
  for (const std::size_t digits : {std::size_t{8}, std::size_t{16}, std::size_t{32}}) {
    for (int i = 0; i < 50; ++i) {
      const auto hex = random_hex(digits);
      ASSERT_EQ(hex.size(), digits);
      EXPECT_EQ(hex.find_first_not_of("0123456789abcdef"), std::string::npos) << hex;
      EXPECT_TRUE(seen.insert(hex).second) << "drawn twice: " << hex;
    }
  }
}

TEST(FolderListing, NamesEveryEntryFromTheStartAndTellsAFailure) {
  TempDir dir;
  for (const char* name : {"a", "b", ".hidden"}) std::ofstream(dir / name) << "x";
  std::filesystem::create_directory(dir / "sub");
  zarvo_core::fsio::Fd folder(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(folder);
  for (int round = 0; round < 2; ++round) {  // a listing leaves the folder's position where another starts over
    auto names = zarvo_core::fsio::entry_names(folder.get());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{".hidden", "a", "b", "sub"}));
  }
  zarvo_core::fsio::Fd file(::open((dir / "a").c_str(), O_RDONLY | O_CLOEXEC));
  std::error_code ec;
  EXPECT_TRUE(zarvo_core::fsio::entry_names(file.get(), ec).empty());
  EXPECT_EQ(ec.value(), ENOTDIR);
  EXPECT_THROW(zarvo_core::fsio::entry_names(file.get()), zarvo_core::Error);
}

TEST(PathsWithin, ComparedNameByNameAndNeverClimbingOut) {
  struct Case {
    std::string path;
    std::string folder;
    bool within;
  };
  for (const Case& c : {
           Case{"/a/b", "/a/b", true},
           Case{"/a/b/c/d", "/a/b", true},
           Case{"/a/b/c", "/a/b/", true},
           Case{"/a/b/", "/a/b", true},
           Case{"/a/bc", "/a/b", false},
           Case{"/a", "/a/b", false},
           Case{"/x/b", "/a/b", false},
           Case{"a/b", "/a", false},
           Case{"/a/b/../c", "/a/b", false},
           Case{"/a/b/./c", "/a/b", false},
           Case{"/a/b/..", "/a/b", false},
           Case{"./data/x", "./data", true},
           Case{"/anything", "/", true},
       }) {
    EXPECT_EQ(zarvo_core::fsio::is_within(c.path, c.folder), c.within) << c.path << " in " << c.folder;
  }
}

TEST(RemoveQuietly, TakesAFileALinkOrAWholeFolderAndPassesOverWhatItCannot) {
  TempDir dir;
  write_text(dir / "file", "x");
  write_text(dir / "outside" / "kept", "keep");
  fs::create_directory_symlink(dir / "outside", dir / "link");
  write_text(dir / "folder" / "deep" / "f", "x");
  fs::create_directory_symlink(dir / "outside", dir / "folder" / "inner-link");
  for (const char* name : {"file", "link", "folder", "missing"}) {
    zarvo_core::fsio::remove_quietly(dir / name);
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir / name))) << name;
  }
  EXPECT_EQ(read_text(dir / "outside" / "kept"), "keep");
  // Below a file nothing can be removed: no throw all the same.
  zarvo_core::fsio::remove_quietly(dir / "outside" / "kept" / "below");
  EXPECT_TRUE(fs::exists(dir / "outside" / "kept"));
}

// Run once on the disk as it is and once with the no-replace flag refused (as NFS refuses it): the answers match,
// and nothing that stands at the name is ever replaced, an empty folder or a link to nowhere included.
TEST(MoveNoReplace, MovesFilesAndFoldersOnlyToAFreeName) {
  using zarvo_core::fsio::move_no_replace;
  if (const char* preload = std::getenv("LD_PRELOAD"); preload && std::strstr(preload, "refuse_noreplace")) {
    TempDir probe;
    write_text(probe / "a", "a");
    ASSERT_NE(::renameat2(AT_FDCWD, (probe / "a").c_str(), AT_FDCWD, (probe / "b").c_str(), RENAME_NOREPLACE), 0);
    ASSERT_EQ(errno, EINVAL) << "the preload does not refuse the flag";
  }
  enum class Entry { none, file, empty_folder, full_folder, dangling_link };
  const auto make = [](const fs::path& at, Entry entry, const std::string& text) {
    switch (entry) {
      case Entry::none: break;
      case Entry::file: write_text(at, text); break;
      case Entry::empty_folder: fs::create_directory(at); break;
      case Entry::full_folder: write_text(at / "inside", text); break;
      case Entry::dangling_link: fs::create_symlink("nowhere-" + text, at); break;
    }
  };
  const auto describe = [](const fs::path& at) {
    std::error_code ec;
    const auto status = fs::symlink_status(at, ec);
    if (status.type() == fs::file_type::not_found) return std::string("none");
    if (status.type() == fs::file_type::symlink) return "link " + fs::read_symlink(at).string();
    if (status.type() == fs::file_type::directory) {
      return fs::exists(at / "inside") ? "folder " + read_text(at / "inside") : std::string("empty folder");
    }
    return "file " + read_text(at);
  };
  struct Case {
    const char* what;
    Entry from, to;
    int error;  // 0: moved
  };
  const Case cases[] = {
      {"a file to a free name", Entry::file, Entry::none, 0},
      {"a folder with its files to a free name", Entry::full_folder, Entry::none, 0},
      {"a link itself to a free name", Entry::dangling_link, Entry::none, 0},
      {"a file onto a file", Entry::file, Entry::file, EEXIST},
      {"a file onto a link to nowhere", Entry::file, Entry::dangling_link, EEXIST},
      {"a folder onto an empty folder", Entry::full_folder, Entry::empty_folder, EEXIST},
      {"a folder onto a folder with files", Entry::full_folder, Entry::full_folder, EEXIST},
      {"an empty folder onto a file", Entry::empty_folder, Entry::file, EEXIST},
      {"nothing to a free name", Entry::none, Entry::none, ENOENT},
      {"nothing onto a file", Entry::none, Entry::file, ENOENT},
  };
  for (const auto& c : cases) {
    for (const bool by_path : {false, true}) {
      SCOPED_TRACE(std::string(c.what) + (by_path ? " (by path)" : " (in open folders)"));
      TempDir dir;
      fs::create_directories(dir / "from");
      fs::create_directories(dir / "to");
      const auto from = dir / "from" / "entry", to = dir / "to" / "entry";
      make(from, c.from, "source");
      make(to, c.to, "standing");
      const auto had_from = describe(from), had_to = describe(to);
      const zarvo_core::fsio::Fd from_folder(::open((dir / "from").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      const zarvo_core::fsio::Fd to_folder(::open((dir / "to").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      errno = 0;
      const int result = by_path ? move_no_replace(from, to) : move_no_replace(from_folder.get(), "entry", to_folder.get(), "entry");
      const int error = errno;
      if (c.error == 0) {
        EXPECT_EQ(result, 0) << std::strerror(error);
        EXPECT_EQ(describe(from), "none");
        EXPECT_EQ(describe(to), had_from);
      } else {
        EXPECT_EQ(result, -1);
        EXPECT_EQ(error, c.error) << std::strerror(error);
        EXPECT_EQ(describe(from), had_from);
        EXPECT_EQ(describe(to), had_to);
      }
    }
  }
}
