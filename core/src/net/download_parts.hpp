#pragma once
// What the download sources share: the part-file writer, the wait for a part file another download holds, and
// the checking pool. The part file is flock'ed while it is written, so a clean-up tells a download in progress
// from a leftover; everything that writes a part file goes through PartFile.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include <sys/types.h>

#include "zarvo_core/base/error.hpp"
#include "zarvo_core/base/fsio.hpp"
#include "zarvo_core/base/hashing.hpp"

// Named, not included: download.cpp includes this header, so it must not lean back on download.cpp's own one.
namespace zarvo_core::http {
class Client;
}  // namespace zarvo_core::http

namespace zarvo_core::download {
struct DownloadTask;
struct CheckedFile;
enum class WriteOut;
using Checked = std::unordered_map<std::string, CheckedFile>;
}  // namespace zarvo_core::download

namespace zarvo_core::download::detail {

using Clock = std::chrono::steady_clock;

// How often a download waiting for a held part file looks at it again.
constexpr int part_look_ms = 100;
constexpr std::chrono::milliseconds part_look_interval{part_look_ms};

void create_parent(const std::filesystem::path& dest);

// A file as the system knows it, whatever name reached it.
struct FileId {
  dev_t dev;
  ino_t ino;
  auto operator<=>(const FileId&) const = default;
};

// The part file is being written by another download, of this batch or of another program; taking it over would
// mix two bodies in one file, and waiting for it would stall whichever thread drives the transfer.
class PartHeld : public Error {
 public:
  explicit PartHeld(const std::filesystem::path& part);
};

// A download's wait for a part file another download holds. The bound counts from the last time the holder made
// progress: ours when it took bytes (its own stall limit ends it otherwise), another program's when its file grew
// by the floor toward the size this download's answer announces, since that program's progress shows only on disk
// and times, a byte now and then or bytes past the file's size are no sign of an end. A wait on another program
// also ends once it has lasted the whole of Limits::part_wait_total. One watch serves a whole wait, however often
// the file is taken up again meanwhile.
class PartWatch {
 public:
  enum class State { free, moving, stuck };

  // `expected`: the length this download's own answer announced, none when it named none.
  PartWatch(const http::Client& client, std::filesystem::path dest, std::optional<std::uint64_t> expected);

  // Free when no download holds the part file (or there is none), found without waiting or creating it.
  State look(const std::filesystem::path& part);

  // Waits until the part file is free; throws the watch's error once the holder is stuck. Only for a caller that
  // drives its own single transfer: a thread that serves others never comes here.
  void wait_free(const std::filesystem::path& part);

  // The holder made no progress for the whole bound.
  Error stuck() const;

 private:
  void see_growth(const FileId& id, off_t size, Clock::time_point now);

  struct Counted {
    FileId id;
    std::uint64_t bytes;
  };

  const std::chrono::milliseconds bound_;
  const std::uint64_t floor_;
  const std::chrono::milliseconds total_;
  const std::optional<std::uint64_t> expected_;
  const std::function<void(const std::filesystem::path&)> on_wait_;
  const std::filesystem::path dest_;
  const Clock::time_point started_;
  Clock::time_point progress_;
  std::optional<Counted> counted_;
  bool grew_ = false;  // another program's file grew since progress was last counted, below the floor
  bool ours_ = false;
  bool told_ = false;
  bool too_long_ = false;  // another program's wait lasted the whole total
};

class Writing;

// One body on its way to its part file, hashed as it arrives when a digest is to be compared. The part file is
// flock'ed from its creation until it is moved into place or the download ends, so a clean-up tells a download in
// progress from a leftover.
class PartFile {
 public:
  // A task's: "<dest>.part", compared with the task's SHA-1 by finish(), flushed as the task asks and set off for
  // the disk as the batch asks.
  explicit PartFile(const DownloadTask& task, WriteOut write_out);
  // Any other: `part` on its way to `dest`, its bytes hashed with `digest` when one is given.
  PartFile(std::filesystem::path dest, std::filesystem::path part, std::optional<hashing::Algorithm> digest);
  ~PartFile();
  PartFile(const PartFile&) = delete;
  PartFile& operator=(const PartFile&) = delete;

  // Takes the part file's lock (PartHeld when another download holds it) and opens it from its first byte.
  void open();
  void write(std::string_view piece);
  // Flushes and closes the part file (an empty body still makes one), its lock still held. Answers the digest of
  // its bytes in lowercase hex, "" when none is computed.
  std::string close();
  // Moves the closed part file into place and lets its lock go.
  void place();
  // Removes the part file while its lock is still held, and lets the lock go: a download given up leaves nothing.
  // Nothing is removed when no lock is held (another download's part file stays).
  void discard() noexcept;
  // A task's end: close(), the comparison with its SHA-1 ("SHA1 mismatch for {url}: ..."), place().
  void finish();

 private:
  std::string writing() const;
  void open_stream();

  const DownloadTask* task_ = nullptr;  // what finish() compares with, for a task's part file
  const std::filesystem::path dest_;
  const std::filesystem::path part_;
  const bool flushed_ = false;  // on disk, and its name too, before the end
  const bool write_early_ = false;  // its bytes set off for the disk once it is closed
  std::optional<hashing::Hasher> hasher_;
  fsio::File file_;
  std::optional<fsio::FileLock> lock_;  // held until the file is in place or the download is given up
  std::shared_ptr<Writing> writing_;  // ours while the flock is held; goes first
};

// Validity checks run on a few threads so hashing files that are already present keeps pace with the
// transfers, or runs beside other work; each result is announced through `wake` (download_all's wakes curl's
// poll).
class Checker {
 public:
  // As many threads as can be started, up to `threads`; with none at all, submit() checks on the caller's thread.
  Checker(std::size_t threads, std::function<void()> wake = {});
  ~Checker();
  Checker(const Checker&) = delete;
  Checker& operator=(const Checker&) = delete;

  // The task must stay in place until the checker is gone.
  void submit(std::size_t index, const DownloadTask& task);

  // Many checks at once, numbered from `first` on: one wake-up for all. The same rule for the tasks.
  template <class Tasks>
  void submit_all(std::size_t first, const Tasks& tasks, std::size_t from) {
    if (workers_.empty()) {
      for (std::size_t i = from; i < tasks.size(); ++i) submit(first + i - from, tasks[i]);
      return;
    }
    {
      std::lock_guard lock(mutex_);
      for (std::size_t i = from; i < tasks.size(); ++i) jobs_.push_back(Job{first + i - from, &tasks[i], {}});
    }
    work_.notify_all();
  }

  // Runs `work` on one of the threads (on the caller's without any), ahead of the checks queued so far.
  void post(std::function<void()> work);

  // Finished checks as (index, valid).
  std::vector<std::pair<std::size_t, bool>> take_results();

  // Waits until `count` checks have finished since the last take_results, and takes them.
  std::vector<std::pair<std::size_t, bool>> wait_results(std::size_t count);

 private:
  struct Job {
    std::size_t index;
    const DownloadTask* task;
    std::function<void()> work;  // set: not a check
  };

  void run();

  std::function<void()> wake_;
  std::mutex mutex_;
  std::condition_variable work_;
  std::condition_variable settled_;
  std::deque<Job> jobs_;
  std::vector<std::pair<std::size_t, bool>> results_;
  std::size_t awaited_ = 0;  // the count wait_results waits for; 0 while nobody waits
  bool stopping_ = false;
  std::vector<std::thread> workers_;
};

// As many checking threads as the files can use, within what the machine offers.
std::size_t checker_threads(std::size_t files);

// The check `checked` holds for the task, when it was made against the task's own hash.
const CheckedFile* known_check(const Checked& checked, const DownloadTask& task);

}  // namespace zarvo_core::download::detail
