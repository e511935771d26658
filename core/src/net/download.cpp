#include "zarvo_core/net/download.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <functional>
#include <iterator>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "net/curl_easy.hpp"
#include "zarvo_core/base/error.hpp"
#include "zarvo_core/base/fsio.hpp"
#include "zarvo_core/base/hashing.hpp"
#include "zarvo_core/base/text.hpp"

namespace zarvo_core::download {
namespace fs = std::filesystem;
namespace {

using fsio::File;

void create_parent(const fs::path& dest) {
  if (!dest.has_parent_path()) return;
  std::error_code ec;
  fs::create_directories(dest.parent_path(), ec);
  if (ec) throw io_error(ec).with_context(fmt::format("creating {}", dest.parent_path().string()));
}

// The part file is being written by another download, of this batch or of another program; taking it over would
// mix two bodies in one file, and waiting for it would stall whichever thread drives the transfer.
class PartHeld : public Error {
 public:
  explicit PartHeld(const fs::path& part) : Error(fmt::format("another download is writing {}", part.string())) {}
};

// Takes the part file's lock without waiting, creating the file when missing: a part file another download holds
// is PartHeld. The lock held is always the lock of the file at that name, even when the part file was swept away
// or replaced meanwhile, and a link there is refused, never written through. The file is then written from its
// first byte.
fsio::FileLock lock_part(const fs::path& part) {
  const auto writing = fmt::format("writing {}", part.string());
  auto lock = with_context(writing, [&] { return fsio::FileLock::try_now(part); });
  if (!lock) throw PartHeld(part);
  struct stat held {};
  if (::fstat(lock->fd(), &held) != 0) throw io_error(errno).with_context(writing);
  if (!S_ISREG(held.st_mode)) throw io_error(EINVAL).with_context(writing);
  // Only a leftover is truncated: on ext4 a truncation to nothing makes the last close write the file out at
  // once, which costs every download of the transfer thread that wait.
  if (held.st_size != 0 && ::ftruncate(lock->fd(), 0) != 0) throw io_error(errno).with_context(writing);
  return std::move(*lock);
}

// How often a download waiting for a held part file looks at it again.
constexpr int part_look_ms = 100;
constexpr std::chrono::milliseconds part_look_interval{part_look_ms};

std::string duration_text(std::chrono::milliseconds wait) {
  if (wait.count() % 1000 == 0) return fmt::format("{} s", wait.count() / 1000);
  return fmt::format("{} ms", wait.count());
}

using Clock = std::chrono::steady_clock;

// A file as the system knows it, whatever name reached it.
struct FileId {
  dev_t dev;
  ino_t ino;
  auto operator<=>(const FileId&) const = default;
};

// The part files this program's own downloads are writing, each with the time it last took bytes. A download
// that finds a part file held tells from here whether it waits for one of ours, which moves as long as its
// transfer does (the stall limit ends it otherwise), or for another program's, whose progress only shows as the
// file grows.
class Writing {
 public:
  // Marks the part file that `fd` holds (its flock taken) as ours until the returned entry goes.
  static std::shared_ptr<Writing> start(int fd) {
    struct stat info {};
    if (::fstat(fd, &info) != 0) return nullptr;
    auto entry = std::make_shared<Writing>(FileId{info.st_dev, info.st_ino});
    std::lock_guard lock(mutex());
    files()[entry->id_] = entry;
    return entry;
  }
  ~Writing() {
    std::lock_guard lock(mutex());
    const auto it = files().find(id_);
    if (it != files().end() && it->second.expired()) files().erase(it);
  }
  Writing(const Writing&) = delete;
  Writing& operator=(const Writing&) = delete;

  void moved() { moved_.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed); }

  // When our download writing `id` last took bytes; none when no download of ours writes it.
  static std::optional<Clock::time_point> last_moved(const FileId& id) {
    std::lock_guard lock(mutex());
    const auto it = files().find(id);
    if (it == files().end()) return std::nullopt;
    const auto entry = it->second.lock();
    if (!entry) return std::nullopt;
    return Clock::time_point(Clock::duration(entry->moved_.load(std::memory_order_relaxed)));
  }

  explicit Writing(FileId id) : id_(id), moved_(Clock::now().time_since_epoch().count()) {}

 private:
  static std::mutex& mutex() {
    static std::mutex m;
    return m;
  }
  static std::map<FileId, std::weak_ptr<Writing>>& files() {
    static std::map<FileId, std::weak_ptr<Writing>> m;
    return m;
  }

  const FileId id_;
  std::atomic<Clock::rep> moved_;
};

// A download's wait for a part file another download holds. The bound counts from the last time the holder made
// progress: ours when it took bytes (its own stall limit ends it otherwise), another program's when its file grew
// by the floor, since that program's progress shows only on disk and times or a byte now and then are no sign
// of an end. One watch serves a whole wait, however often the file is taken up again meanwhile.
class PartWatch {
 public:
  enum class State { free, moving, stuck };

  PartWatch(const http::Client& client, fs::path dest)
      : bound_(client.limits().part_wait),
        floor_(client.limits().part_floor),
        on_wait_(client.on_part_wait),
        dest_(std::move(dest)),
        progress_(Clock::now()) {}

  // Free when no download holds the part file (or there is none), found without waiting or creating it.
  State look(const fs::path& part) {
    const auto info = fsio::info_if_held(part);
    if (!info) return State::free;
    const auto now = Clock::now();
    const FileId id{info->st_dev, info->st_ino};
    if (const auto moved = Writing::last_moved(id)) {
      ours_ = true;
      progress_ = std::max(progress_, *moved);
    } else {
      ours_ = false;
      if (on_wait_ && !told_) {
        told_ = true;
        on_wait_(dest_);
      }
      see_growth(id, info->st_size, now);
    }
    return now - progress_ >= bound_ ? State::stuck : State::moving;
  }

  // Waits until the part file is free; throws the watch's error once the holder is stuck. Only for a caller that
  // drives its own single transfer: a thread that serves others never comes here.
  void wait_free(const fs::path& part) {
    while (true) {
      const State state = look(part);
      if (state == State::free) return;
      if (state == State::stuck) throw stuck();
      std::this_thread::sleep_for(part_look_interval);
    }
  }

  // The holder made no progress for the whole bound.
  Error stuck() const {
    if (ours_) {
      return Error(fmt::format("another download of {} stopped moving; gave up after {} without progress",
                               dest_.string(), duration_text(bound_)));
    }
    if (grew_) {
      return Error(fmt::format("another program is downloading {} too slowly (less than {} in {}); gave up",
                               dest_.string(), bytes_text(floor_), duration_text(bound_)));
    }
    return Error(
        fmt::format("another program is downloading {}; gave up after {}", dest_.string(), duration_text(bound_)));
  }

 private:
  // Another program's file: progress once it holds the floor more than when last counted. A file replaced or
  // cut back starts the count again from what it holds, with no credit.
  void see_growth(const FileId& id, off_t size, Clock::time_point now) {
    const auto bytes = static_cast<std::uint64_t>(std::max<off_t>(size, 0));
    if (!counted_ || counted_->id != id || bytes < counted_->bytes) {
      counted_ = Counted{id, bytes};
      grew_ = false;
      return;
    }
    if (bytes > counted_->bytes) grew_ = true;
    if (bytes - counted_->bytes >= floor_) {
      counted_->bytes = bytes;
      progress_ = now;
      grew_ = false;
    }
  }

  static std::string bytes_text(std::uint64_t bytes) {
    if (bytes >= 1024 && bytes % 1024 == 0) return fmt::format("{} KiB", bytes / 1024);
    return fmt::format("{} bytes", bytes);
  }

  struct Counted {
    FileId id;
    std::uint64_t bytes;
  };

  const std::chrono::milliseconds bound_;
  const std::uint64_t floor_;
  const std::function<void(const fs::path&)> on_wait_;
  const fs::path dest_;
  Clock::time_point progress_;
  std::optional<Counted> counted_;
  bool grew_ = false;  // another program's file grew since progress was last counted, below the floor
  bool ours_ = false;
  bool told_ = false;
};

// One body on its way to "<dest>.part", hashed as it arrives. The part file is flock'ed from its creation until
// it is moved into place or the download ends, so a clean-up tells a download in progress from a leftover.
class PartFile {
 public:
  explicit PartFile(const DownloadTask& task) : task_(task), hasher_(hashing::Algorithm::sha1) {}

  void open() {
    if (file_) return;
    // A part file another download holds is told apart by its type, so its lock's failures stay as they are.
    lock_ = lock_part(part_path(task_.dest));
    with_context(writing(), [&] { open_stream(); });
  }

  void write(std::string_view piece) {
    open();
    if (writing_) writing_->moved();
    hasher_.update(piece);
    if (!piece.empty() && std::fwrite(piece.data(), 1, piece.size(), file_.get()) != piece.size()) {
      throw io_error(errno ? errno : EIO).with_context(writing());
    }
  }

  // Flushes, closes, checks the hash and moves the file into place.
  void finish() {
    open();  // an empty body still makes a file
    if (std::fflush(file_.get()) != 0) throw io_error(errno).with_context(writing());
    if (std::fclose(file_.release()) != 0) throw io_error(errno).with_context(writing());
    // Its bytes set off for the disk now, while other files still arrive: the flush that publishes them later
    // then finds them written instead of waiting for all at once.
    ::sync_file_range(lock_->fd(), 0, 0, SYNC_FILE_RANGE_WRITE);
    const fs::path part = part_path(task_.dest);
    if (task_.sha1) {
      const std::string actual = hasher_.finish_hex();
      if (!text::equal_ignore_ascii_case(actual, *task_.sha1)) {
        fsio::remove_quietly(part);
        throw Error(fmt::format("SHA1 mismatch for {}: expected {}, got {}", task_.url, *task_.sha1, actual));
      }
    }
    if (task_.flushed && ::fsync(lock_->fd()) != 0) throw io_error(errno).with_context(writing());
    std::error_code ec;
    fs::rename(part, task_.dest, ec);
    if (ec) throw io_error(ec.value()).with_context(fmt::format("writing {}", task_.dest.string()));
    if (task_.flushed) {
      const fsio::Fd folder(::open(task_.dest.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      if (!folder || (::fsync(folder.get()) != 0 && errno != EINVAL)) {
        throw io_error(errno).with_context(fmt::format("writing {}", task_.dest.string()));
      }
    }
    writing_.reset();
    lock_.reset();
  }

 private:
  // Disk failures name the part file, which the download's own words (its address) do not.
  std::string writing() const { return fmt::format("writing {}", part_path(task_.dest).string()); }

  // The stream writes through a second descriptor of the same open file, so closing it keeps the lock.
  void open_stream() {
    writing_ = Writing::start(lock_->fd());
    const int stream_fd = ::fcntl(lock_->fd(), F_DUPFD_CLOEXEC, 0);
    if (stream_fd < 0) throw io_error(errno);
    file_.reset(::fdopen(stream_fd, "wb"));
    if (!file_) {
      const int error = errno;
      ::close(stream_fd);
      throw io_error(error);
    }
  }

  const DownloadTask& task_;
  hashing::Hasher hasher_;
  File file_;
  std::optional<fsio::FileLock> lock_;  // held until the file is in place or the download is given up
  std::shared_ptr<Writing> writing_;  // ours while the flock is held; goes first
};

// Validity checks run on a few threads so hashing files that are already present keeps pace with the
// transfers, or runs beside other work; each result is announced through `wake` (download_all's wakes curl's
// poll).
class Checker {
 public:
  // As many threads as can be started, up to `threads`; with none at all, submit() checks on the caller's thread.
  Checker(std::size_t threads, std::function<void()> wake = {}) : wake_(std::move(wake)) {
    for (std::size_t i = 0; i < threads; ++i) {
      try {
        workers_.emplace_back([this] { run(); });
      } catch (const std::system_error&) {
        break;
      }
    }
  }
  ~Checker() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    work_.notify_all();
    for (auto& worker : workers_) worker.join();
  }

  // The task must stay in place until the checker is gone.
  void submit(std::size_t index, const DownloadTask& task) {
    if (workers_.empty()) {
      const bool valid = is_valid(task.dest, task.sha1);
      std::lock_guard lock(mutex_);
      results_.emplace_back(index, valid);
      return;
    }
    {
      std::lock_guard lock(mutex_);
      jobs_.push_back(Job{index, &task, {}});
    }
    work_.notify_one();
  }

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
  void post(std::function<void()> work) {
    if (workers_.empty()) {
      work();
      return;
    }
    {
      std::lock_guard lock(mutex_);
      jobs_.push_front(Job{0, nullptr, std::move(work)});
    }
    work_.notify_one();
  }

  // Finished checks as (index, valid).
  std::vector<std::pair<std::size_t, bool>> take_results() {
    std::lock_guard lock(mutex_);
    std::vector<std::pair<std::size_t, bool>> out;
    out.swap(results_);
    return out;
  }

  // Waits until `count` checks have finished since the last take_results, and takes them.
  std::vector<std::pair<std::size_t, bool>> wait_results(std::size_t count) {
    std::unique_lock lock(mutex_);
    awaited_ = count;
    settled_.wait(lock, [&] { return results_.size() >= count; });
    awaited_ = 0;
    std::vector<std::pair<std::size_t, bool>> out;
    out.swap(results_);
    return out;
  }

 private:
  struct Job {
    std::size_t index;
    const DownloadTask* task;
    std::function<void()> work;  // set: not a check
  };

  void run() {
    while (true) {
      Job job;
      {
        std::unique_lock lock(mutex_);
        work_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
        if (stopping_) return;
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      if (job.work) {
        job.work();
        continue;
      }
      const bool valid = is_valid(job.task->dest, job.task->sha1);
      bool settled = false;
      {
        std::lock_guard lock(mutex_);
        results_.emplace_back(job.index, valid);
        settled = awaited_ > 0 && results_.size() >= awaited_;
      }
      // The waiter is woken once, when what it waits for is there.
      if (settled) settled_.notify_all();
      if (wake_) wake_();
    }
  }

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

std::size_t checker_threads(std::size_t files) {
  return std::min(files, std::clamp<std::size_t>(std::thread::hardware_concurrency(), 2, 16));
}

// The check `checked` holds for the task, when it was made against the task's own hash.
const CheckedFile* known_check(const Checked& checked, const DownloadTask& task) {
  const auto it = checked.find(task.dest.native());
  return it != checked.end() && it->second.sha1 == task.sha1 ? &it->second : nullptr;
}

// The file a destination names, as the system finds it when it is opened: the folder it lies in, reached through
// whatever links and mounts are on the way (its own link included), and its name there. None while that folder
// does not exist.
struct FileKey {
  FileId folder;
  std::string name;
  auto operator<=>(const FileKey&) const = default;
};

std::optional<FileKey> file_key(const fs::path& dest) {
  std::error_code ec;
  fs::path file = fs::weakly_canonical(dest, ec);
  if (ec) file = dest;
  const fs::path folder = file.has_parent_path() ? file.parent_path() : fs::path(".");
  struct stat info {};
  if (::stat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return std::nullopt;
  return FileKey{FileId{info.st_dev, info.st_ino}, file.filename().native()};
}

// Which tasks of one batch could reach one file under two names: only names that end alike can (a linked or
// mounted folder keeps the name), so only those are ever resolved.
std::vector<bool> names_shared(const std::vector<DownloadTask>& tasks) {
  std::unordered_map<std::string, std::size_t> count;
  for (const auto& task : tasks) ++count[task.dest.filename().native()];
  std::vector<bool> shared(tasks.size());
  for (std::size_t i = 0; i < tasks.size(); ++i) shared[i] = count[tasks[i].dest.filename().native()] > 1;
  return shared;
}

// The files the tasks that share a name reach, as their folders stand at the start: each with its tasks in list
// order, the files in the order of their first task.
std::vector<std::pair<FileKey, std::vector<std::size_t>>> files_at_start(const std::vector<DownloadTask>& tasks,
                                                                       const std::vector<bool>& shared) {
  std::map<FileKey, std::vector<std::size_t>> by_file;
  for (std::size_t i = 0; i < tasks.size(); ++i) {
    if (!shared[i]) continue;
    if (auto key = file_key(tasks[i].dest)) by_file[std::move(*key)].push_back(i);
  }
  std::vector<std::pair<FileKey, std::vector<std::size_t>>> files(std::make_move_iterator(by_file.begin()),
                                                                  std::make_move_iterator(by_file.end()));
  std::sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
  return files;
}

Error same_file_error(const DownloadTask& here, const DownloadTask& there) {
  return Error(fmt::format("{} is the same file as {}, which is asked for with another SHA-1 ({} there, {} here)",
                           here.dest.string(), there.dest.string(), there.sha1.value_or("none"),
                           here.sha1.value_or("none")));
}

struct MultiFree {
  void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};

// One transfer of download_all.
struct Transfer {
  Transfer(const http::Client& client, const DownloadTask& task)
      : client(client), task(task), part(task), watch(http::curl::stall_watch(client)) {}
  ~Transfer() {
    if (headers) curl_slist_free_all(headers);
    if (easy) http::curl::release_easy(client, easy);
  }

  const http::Client& client;
  const DownloadTask& task;
  PartFile part;
  http::curl::StallWatch watch;
  CURL* easy = nullptr;
  curl_slist* headers = nullptr;
  char error_buffer[CURL_ERROR_SIZE] = {0};
  bool head_seen = false;
  http::HeaderBlock block;
  std::exception_ptr failure;  // a status, file or hash failure found inside a callback
};

// The status check and the creation of the part file, once the answer's headers are complete.
bool accept_head(Transfer& transfer) {
  if (transfer.head_seen) return true;
  transfer.head_seen = true;
  long status = 0;
  curl_easy_getinfo(transfer.easy, CURLINFO_RESPONSE_CODE, &status);
  char* final_url = nullptr;
  curl_easy_getinfo(transfer.easy, CURLINFO_EFFECTIVE_URL, &final_url);
  if (auto message = http::status_error(status, final_url ? final_url : transfer.task.url)) {
    transfer.failure = std::make_exception_ptr(Error(*message));
    return false;
  }
  transfer.part.open();
  return true;
}

size_t on_transfer_header(char* data, size_t size, size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  const std::string_view line(data, size * count);
  if (transfer.head_seen) return size * count;  // trailers
  transfer.block.feed(line);
  if (transfer.block.is_redirect() && !http::location_allowed(line)) {
    const Error refused({fmt::format("error sending request for url ({})", transfer.task.url),
                         "the address or a redirect leaves https"});
    transfer.failure = std::make_exception_ptr(refused);
    return 0;
  }
  if (transfer.block.ends_final(line)) {
    try {
      if (!accept_head(transfer)) return 0;
    } catch (...) {
      transfer.failure = std::current_exception();
      return 0;
    }
  }
  return size * count;
}

size_t on_transfer_data(char* data, size_t size, size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  try {
    if (!accept_head(transfer)) return 0;
    transfer.part.write(std::string_view(data, size * count));
    return size * count;
  } catch (...) {
    transfer.failure = std::current_exception();
    return 0;
  }
}

void finish_transfer(Transfer& transfer, CURLcode code) {
  if (transfer.failure) std::rethrow_exception(transfer.failure);
  if (transfer.watch.stalled) throw http::curl::stall_error(transfer.watch, transfer.task.url, transfer.head_seen);
  if (code != CURLE_OK) {
    throw http::curl::transfer_error(code, transfer.task.url, transfer.error_buffer, transfer.head_seen);
  }
  if (!transfer.head_seen) {
    long status = 0;
    curl_easy_getinfo(transfer.easy, CURLINFO_RESPONSE_CODE, &status);
    char* final_url = nullptr;
    curl_easy_getinfo(transfer.easy, CURLINFO_EFFECTIVE_URL, &final_url);
    if (auto message = http::status_error(status, final_url ? final_url : transfer.task.url)) throw Error(*message);
  }
  transfer.part.finish();
}

}  // namespace

fs::path part_path(const fs::path& dest) {
  fs::path part = dest;
  part += ".part";
  return part;
}

struct Verification::Impl {
  explicit Impl(std::vector<DownloadTask> given)
      : files(std::make_move_iterator(given.begin()), std::make_move_iterator(given.end())),
        checker(checker_threads(files.size())) {
    checker.submit_all(0, files, 0);
  }

  explicit Impl(Plan plan) : planned(false), checker(checker_threads(std::numeric_limits<std::size_t>::max())) {
    checker.post([this, plan = std::move(plan)] {
      try {
        plan([this](std::vector<DownloadTask> batch) { add(std::move(batch)); });
      } catch (...) {
        // What was planned so far is still checked; the install meets the rest itself.
      }
      {
        std::lock_guard lock(mutex);
        planned = true;
      }
      planned_changed.notify_all();
    });
  }

  void add(std::vector<DownloadTask> batch) {
    std::size_t first = 0;
    {
      std::lock_guard lock(mutex);
      first = files.size();
      std::move(batch.begin(), batch.end(), std::back_inserter(files));
    }
    // Only the planning thread adds, so the new entries stay as they are while the checker reads them.
    checker.submit_all(first, files, first);
  }

  std::size_t wait_planned() {
    std::unique_lock lock(mutex);
    planned_changed.wait(lock, [this] { return planned; });
    return files.size();
  }

  std::mutex mutex;
  std::condition_variable planned_changed;
  std::deque<DownloadTask> files;  // by index, as handed in; a deque, so the checker's references stay valid
  bool planned = true;
  // Last, so its threads stop before anything they touch goes away.
  Checker checker;
};

Verification::Verification(std::vector<DownloadTask> files) : impl_(std::make_unique<Impl>(std::move(files))) {}
Verification::Verification(Plan plan) : impl_(std::make_unique<Impl>(std::move(plan))) {}
Verification::~Verification() = default;
Verification::Verification(Verification&&) noexcept = default;
Verification& Verification::operator=(Verification&&) noexcept = default;

Checked Verification::wait() {
  Checked checked;
  if (!impl_) return checked;
  const std::size_t count = impl_->wait_planned();
  for (const auto& [index, valid] : impl_->checker.wait_results(count)) {
    const auto& file = impl_->files[index];
    checked[file.dest.native()] = CheckedFile{file.sha1, valid};
  }
  return checked;
}

bool is_valid(const fs::path& dest, const std::optional<std::string>& sha1) {
  // Thousands of files are checked per launch: one open, one fstat and the reads, into a buffer each thread keeps.
  const int fd = ::open(dest.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return false;
  struct Close {
    int fd;
    ~Close() { ::close(fd); }
  } close_at_end{fd};
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) return false;
  if (!sha1) return true;
  constexpr std::size_t buffer_size = 256 * 1024;
  thread_local const std::unique_ptr<char[]> buffer(new char[buffer_size]);
  try {
    hashing::Hasher hasher(hashing::Algorithm::sha1);
    while (true) {
      const ssize_t got = ::read(fd, buffer.get(), buffer_size);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) return false;
      if (got > 0) hasher.update(std::string_view(buffer.get(), static_cast<std::size_t>(got)));
      // A regular file answers short only at its end: no further read to be told so.
      if (static_cast<std::size_t>(got) < buffer_size) break;
    }
    return text::equal_ignore_ascii_case(hasher.finish_hex(), *sha1);
  } catch (...) {
    return false;
  }
}

namespace {

// One transfer of download_verified; false when another download holds the part file.
bool fetch_once(const http::Client& client, const DownloadTask& task) {
  PartFile part(task);
  std::optional<Error> status_failure;
  try {
    client.stream(
        http::Request::get(task.url),
        [&](long status, const std::string& final_url) {
          if (auto message = http::status_error(status, final_url.empty() ? task.url : final_url)) {
            status_failure = Error(*message);
            return false;
          }
          part.open();
          return true;
        },
        [&](std::string_view piece) { part.write(piece); });
    if (status_failure) throw *status_failure;
    part.finish();
  } catch (const PartHeld&) {
    return false;
  }
  return true;
}

}  // namespace

void download_verified(const http::Client& client, const DownloadTask& task, const Checked& checked) {
  const CheckedFile* known = known_check(checked, task);
  if (known ? known->valid : is_valid(task.dest, task.sha1)) return;
  create_parent(task.dest);
  std::optional<PartWatch> watch;
  while (!fetch_once(client, task)) {
    // Another download writes this very file. This thread drives no other transfer, so it waits here, outside
    // the transfer, for as long as that one makes progress, and keeps what it made when that is the file asked
    // for.
    if (!watch) watch.emplace(client, task.dest);
    watch->wait_free(part_path(task.dest));
    if (is_valid(task.dest, task.sha1)) return;
  }
}

namespace {

// One download_all call, run as a plan: each task has a state, and the loop moves tasks on from state to state,
// interleaving checks, transfers and waits in the caller's thread, until every task is done or one has failed.
class Batch {
 public:
  Batch(const http::Client& client, std::vector<DownloadTask> tasks, std::size_t limit, const Progress& progress,
        const Checked& checked);
  // However the batch ends (a failure, a progress callback that throws), no handle stays in the group.
  ~Batch();
  Batch(const Batch&) = delete;
  Batch& operator=(const Batch&) = delete;

  void run();

 private:
  enum class State : unsigned char {
    checking,   // its file is being checked
    waiting,    // to be fetched once its turn has come and a slot is free
    fetching,   // its transfer is in the group
    deferred,   // waits, without a lock, for a part file another download holds or for another task with its
                // file to end; then it is checked anew
    following,  // reaches the file of another task under another name: neither checked nor fetched, it ends
                // with that one
    done,
    failed,     // the batch stops at once
  };

  // Where one task stands, and what it holds on the way.
  struct Entry {
    State state = State::checking;
    const CheckedFile* known = nullptr;  // the check made before the batch, when it was made against this hash
    std::unique_ptr<Transfer> transfer;  // while fetching
    std::optional<PartWatch> watch;      // one for the whole wait for the part file, however often deferred
    std::vector<std::size_t> followers;  // end when this one ends
    // Tasks with a hash that met this one's file while it has none: checked anew once this one has ended, so the
    // file ends up with the bytes the hash asks for.
    std::vector<std::size_t> rechecks;
  };

  std::size_t total() const { return tasks_.size(); }
  bool slot_free() const { return in_flight_ < limit_; }
  // Whether the task at the cursor holds up the transfers after it: its check is still out, or it waits for a slot.
  bool cursor_blocked() const;

  std::size_t look_up_known(const Checked& checked);
  void lead_shared_files();
  std::size_t leader_of(const std::vector<std::size_t>& names);
  void start_checks();
  void look_at_deferred();
  bool part_free(std::size_t index);
  void take_check_results();
  void start_transfers();
  void start_transfer(std::size_t index);
  std::unique_ptr<Transfer> open_transfer(std::size_t index);
  void collect_transfers();
  void transfer_done(CURLMsg& message);
  void wait_for_news();

  bool goes_alone(std::size_t index);
  void follow(std::size_t index, std::size_t leader);
  void take_lead(std::size_t index, std::size_t other);
  void defer(std::size_t index);
  void succeed(std::size_t index);
  [[noreturn]] void fail(std::size_t index, const std::exception_ptr& error);

  const http::Client& client_;
  const std::vector<DownloadTask> tasks_;
  const std::size_t limit_;
  const Progress& progress_;
  std::unique_ptr<CURLM, MultiFree> multi_;
  std::vector<Entry> entries_;  // by task
  // Which tasks could reach one file under two names, and each such file met so far with the task that leads for
  // it. Names are compared as the files they open, not as they are spelt: a linked or mounted folder on the way
  // joins two names, and so does a folder the batch itself makes where a link pointed to nothing.
  const std::vector<bool> shared_;
  std::map<FileKey, std::size_t> stands_for_;
  // Transfers start in list order: the cursor is the first task whose transfer has not been decided yet.
  std::size_t cursor_ = 0;
  std::size_t in_flight_ = 0;
  std::size_t finished_ = 0;
  std::vector<std::size_t> deferred_;  // waiting for their part file
  std::vector<std::size_t> again_;     // deferred, checked anew and to be fetched again, before the cursor's
  Clock::time_point last_look_ = Clock::now();
  // Last, so its threads stop before anything they could touch goes away.
  Checker checker_;
};

std::unique_ptr<CURLM, MultiFree> transfer_group(std::size_t limit) {
  std::unique_ptr<CURLM, MultiFree> multi(curl_multi_init());
  if (!multi) throw Error("could not create a transfer group");
  curl_multi_setopt(multi.get(), CURLMOPT_MAX_HOST_CONNECTIONS, static_cast<long>(limit));
  return multi;
}

Batch::Batch(const http::Client& client, std::vector<DownloadTask> tasks, std::size_t limit,
             const Progress& progress, const Checked& checked)
    : client_(client),
      tasks_(std::move(tasks)),
      limit_(std::max<std::size_t>(limit, 1)),
      progress_(progress),
      multi_(transfer_group(limit_)),
      entries_(tasks_.size()),
      shared_(names_shared(tasks_)),
      checker_(checker_threads(look_up_known(checked)), [group = multi_.get()] { curl_multi_wakeup(group); }) {}

Batch::~Batch() {
  for (auto& entry : entries_) {
    if (entry.state == State::fetching) curl_multi_remove_handle(multi_.get(), entry.transfer->easy);
  }
}

void Batch::run() {
  lead_shared_files();
  start_checks();
  while (finished_ < total()) {
    look_at_deferred();
    take_check_results();
    start_transfers();
    if (finished_ == total()) break;
    collect_transfers();
    if (finished_ == total()) break;
    wait_for_news();
  }
}

// Notes the checks made before the batch that hold for its tasks; returns how many tasks are left to check.
std::size_t Batch::look_up_known(const Checked& checked) {
  std::size_t unknown = 0;
  for (std::size_t i = 0; i < total(); ++i) {
    entries_[i].known = known_check(checked, tasks_[i]);
    if (!entries_[i].known) ++unknown;
  }
  return unknown;
}

// Two names of one file found at the start: one leads and the others follow it, or the batch is refused before
// anything is fetched.
void Batch::lead_shared_files() {
  for (auto& [file, names] : files_at_start(tasks_, shared_)) {
    const std::size_t leader = leader_of(names);
    stands_for_.emplace(file, leader);
    for (const std::size_t i : names) {
      if (i == leader) continue;
      entries_[leader].followers.push_back(i);
      entries_[i].state = State::following;
    }
  }
}

// One file can hold only one content: two names of it asked for with two different hashes can never both be
// right. The one that leads is one with a hash, so a follower without a hash never stands for one that has.
std::size_t Batch::leader_of(const std::vector<std::size_t>& names) {
  std::optional<std::size_t> hashed;
  for (const std::size_t i : names) {
    if (!tasks_[i].sha1) continue;
    if (!hashed) {
      hashed = i;
    } else if (!text::equal_ignore_ascii_case(*tasks_[i].sha1, *tasks_[*hashed].sha1)) {
      fail(i, std::make_exception_ptr(same_file_error(tasks_[i], tasks_[*hashed])));
    }
  }
  return hashed.value_or(names.front());
}

// Checks are no requests, so they all run ahead on the checker's threads; only transfers obey the limit.
void Batch::start_checks() {
  for (std::size_t i = 0; i < total(); ++i) {
    Entry& entry = entries_[i];
    if (entry.state == State::following) continue;
    if (!entry.known) {
      checker_.submit(i, tasks_[i]);
    } else if (!entry.known->valid) {
      entry.state = State::waiting;
    } else if (goes_alone(i)) {
      succeed(i);
    }
  }
}

void Batch::look_at_deferred() {
  if (deferred_.empty() || Clock::now() - last_look_ < part_look_interval) return;
  last_look_ = Clock::now();
  std::erase_if(deferred_, [this](std::size_t index) { return part_free(index); });
}

// Whether the part file a deferred task waits for is free; a free one's task is checked anew, since the other
// download may have made the very file asked for. A holder stuck for the whole bound fails the task.
bool Batch::part_free(std::size_t index) {
  PartWatch& watch = *entries_[index].watch;
  switch (watch.look(part_path(tasks_[index].dest))) {
    case PartWatch::State::moving:
      return false;
    case PartWatch::State::stuck:
      fail(index, std::make_exception_ptr(watch.stuck()));
    case PartWatch::State::free:
      break;
  }
  checker_.submit(index, tasks_[index]);
  return true;
}

void Batch::take_check_results() {
  for (const auto& [index, valid] : checker_.take_results()) {
    Entry& entry = entries_[index];
    if (valid) {
      if (goes_alone(index)) succeed(index);
      continue;
    }
    if (entry.state == State::deferred) again_.push_back(index);
    entry.state = State::waiting;
  }
}

bool Batch::cursor_blocked() const {
  if (cursor_ >= total()) return false;
  const State state = entries_[cursor_].state;
  return state == State::checking || (state == State::waiting && !slot_free());
}

void Batch::start_transfers() {
  while (!again_.empty() && slot_free()) {
    start_transfer(again_.back());
    again_.pop_back();
  }
  for (; cursor_ < total() && !cursor_blocked(); ++cursor_) {
    if (entries_[cursor_].state == State::waiting) start_transfer(cursor_);
  }
}

void Batch::start_transfer(std::size_t index) {
  try {
    create_parent(tasks_[index].dest);
  } catch (...) {
    fail(index, std::current_exception());
  }
  if (!goes_alone(index)) return;
  try {
    entries_[index].transfer = open_transfer(index);
  } catch (...) {
    fail(index, std::current_exception());
  }
  entries_[index].state = State::fetching;
  ++in_flight_;
}

// The task's transfer, prepared and in the group.
std::unique_ptr<Transfer> Batch::open_transfer(std::size_t index) {
  auto transfer = std::make_unique<Transfer>(client_, tasks_[index]);
  transfer->easy = http::curl::acquire_easy(client_);
  http::curl::prepare(transfer->easy, http::Request::get(tasks_[index].url), &transfer->headers, transfer->watch);
  curl_easy_setopt(transfer->easy, CURLOPT_ERRORBUFFER, transfer->error_buffer);
  curl_easy_setopt(transfer->easy, CURLOPT_HEADERFUNCTION, on_transfer_header);
  curl_easy_setopt(transfer->easy, CURLOPT_HEADERDATA, transfer.get());
  curl_easy_setopt(transfer->easy, CURLOPT_WRITEFUNCTION, on_transfer_data);
  curl_easy_setopt(transfer->easy, CURLOPT_WRITEDATA, transfer.get());
  curl_easy_setopt(transfer->easy, CURLOPT_PRIVATE, reinterpret_cast<void*>(index));
  if (curl_multi_add_handle(multi_.get(), transfer->easy) != CURLM_OK) throw Error("could not start a transfer");
  return transfer;
}

void Batch::collect_transfers() {
  int running = 0;
  curl_multi_perform(multi_.get(), &running);
  int queued = 0;
  while (CURLMsg* message = curl_multi_info_read(multi_.get(), &queued)) {
    if (message->msg == CURLMSG_DONE) transfer_done(*message);
  }
}

void Batch::transfer_done(CURLMsg& message) {
  void* index_ptr = nullptr;
  curl_easy_getinfo(message.easy_handle, CURLINFO_PRIVATE, &index_ptr);
  const auto index = reinterpret_cast<std::size_t>(index_ptr);
  const CURLcode code = message.data.result;  // the message goes with the handle's removal
  curl_multi_remove_handle(multi_.get(), message.easy_handle);
  --in_flight_;
  Entry& entry = entries_[index];
  try {
    finish_transfer(*entry.transfer, code);
  } catch (const PartHeld&) {
    defer(index);
    entry.transfer.reset();
    return;
  } catch (...) {
    fail(index, std::current_exception());
  }
  entry.transfer.reset();
  succeed(index);
}

// Refills at once when slots opened; otherwise waits for the network or a finished check.
void Batch::wait_for_news() {
  if (slot_free() && (!again_.empty() || (cursor_ < total() && entries_[cursor_].state != State::checking))) return;
  curl_multi_poll(multi_.get(), nullptr, 0, deferred_.empty() ? 1000 : part_look_ms, nullptr);
}

// A task about to be fetched, or found valid, looks again which file it opens, since the batch may have made
// folders since the start. When another task already leads for that file, it follows that one, or (having the
// hash the other lacks) takes the lead, or fails when the two hashes cannot both be right. True when the task
// goes on by itself.
bool Batch::goes_alone(std::size_t index) {
  if (!shared_[index]) return true;
  auto key = file_key(tasks_[index].dest);
  if (!key) return true;
  const auto [it, fresh] = stands_for_.emplace(std::move(*key), index);
  if (fresh || it->second == index) return true;
  const std::size_t other = it->second;
  const auto& mine = tasks_[index].sha1;
  const auto& theirs = tasks_[other].sha1;
  if (mine && theirs && !text::equal_ignore_ascii_case(*mine, *theirs)) {
    fail(index, std::make_exception_ptr(same_file_error(tasks_[index], tasks_[other])));
  }
  if (!mine || theirs) {
    follow(index, other);
  } else {
    it->second = index;
    take_lead(index, other);
  }
  return false;
}

void Batch::follow(std::size_t index, std::size_t leader) {
  entries_[index].state = State::following;
  if (entries_[leader].state == State::done) {
    succeed(index);
  } else {
    entries_[leader].followers.push_back(index);
  }
}

// The task is checked anew once the other one, which has no hash, has ended.
void Batch::take_lead(std::size_t index, std::size_t other) {
  entries_[index].state = State::deferred;
  if (entries_[other].state == State::done) {
    checker_.submit(index, tasks_[index]);
  } else {
    entries_[other].rechecks.push_back(index);
  }
}

// Another download holds the task's part file: the task waits until the part file is free and is then checked
// anew; the wait ends when the holder makes no progress for the bound.
void Batch::defer(std::size_t index) {
  Entry& entry = entries_[index];
  if (!entry.watch) entry.watch.emplace(client_, tasks_[index].dest);
  entry.state = State::deferred;
  deferred_.push_back(index);
}

// A task that ended ends its followers with it, and lets those waiting for it be checked anew.
void Batch::succeed(std::size_t index) {
  Entry& entry = entries_[index];
  entry.state = State::done;
  ++finished_;
  if (progress_) progress_(finished_, total());
  for (const std::size_t follower : entry.followers) succeed(follower);
  for (const std::size_t waiting : entry.rechecks) checker_.submit(waiting, tasks_[waiting]);
}

void Batch::fail(std::size_t index, const std::exception_ptr& error) {
  entries_[index].state = State::failed;
  auto chain = error_chain(error);
  chain.insert(chain.begin(), fmt::format("downloading {}", tasks_[index].url));
  throw Error(std::move(chain));
}

}  // namespace

void download_all(const http::Client& client, std::vector<DownloadTask> tasks, std::size_t limit,
                  const Progress& progress, const Checked& checked) {
  if (tasks.empty()) return;
  Batch(client, std::move(tasks), limit, progress, checked).run();
}

void download_file(const http::Client& client, const FileDownload& download, const ByteProgress& progress) {
  create_parent(download.dest);
  const fs::path part = download.part.empty() ? part_path(download.dest) : download.part;
  hashing::Hasher sha1(hashing::Algorithm::sha1);
  hashing::Hasher sha256(hashing::Algorithm::sha256);
  std::uint64_t done = 0, total = 0;
  auto last_report = std::chrono::steady_clock::now();
  File file;
  std::optional<StatusError> refused;
  const auto drop_part = [&] {
    file.reset();
    fsio::remove_quietly(part);
  };
  try {
    client.stream_response(
        download.request,
        [&](const http::Response& head) {
          if (head.status < 200 || head.status > 299) {
            refused.emplace(head.status, http::status_error(head.status, head.url)
                                             .value_or(fmt::format("HTTP status {} for url ({})", head.status, head.url)));
            return false;
          }
          const auto length = head.header("content-length");
          const auto announced = length ? text::decimal_count(*length) : std::nullopt;
          total = announced.value_or(0);
          if (download.on_start) download.on_start(announced);
          file.reset(std::fopen(part.c_str(), "wb"));
          if (!file) throw io_error(errno).with_context(fmt::format("writing {}", part.string()));
          return true;
        },
        [&](std::string_view piece) {
          if (download.on_piece) download.on_piece(piece);
          // Only the digest that is compared: a package of hundreds of MiB is not hashed for nothing.
          if (download.sha256) {
            sha256.update(piece);
          } else if (download.sha1) {
            sha1.update(piece);
          }
          if (!piece.empty() && std::fwrite(piece.data(), 1, piece.size(), file.get()) != piece.size()) {
            throw io_error(errno ? errno : EIO).with_context(fmt::format("writing {}", part.string()));
          }
          done += piece.size();
          const auto now = std::chrono::steady_clock::now();
          if (progress && now - last_report >= download.progress_every) {
            last_report = now;
            progress(done, total);
          }
        });
    if (refused) throw *refused;
    if (!file) {  // a body-less answer still makes a file
      file.reset(std::fopen(part.c_str(), "wb"));
      if (!file) throw io_error(errno).with_context(fmt::format("writing {}", part.string()));
    }
    if (std::fflush(file.get()) != 0) throw io_error(errno).with_context(fmt::format("writing {}", part.string()));
    if (std::fclose(file.release()) != 0) throw io_error(errno).with_context(fmt::format("writing {}", part.string()));
  } catch (const StatusError&) {
    throw;
  } catch (...) {
    drop_part();
    throw;
  }
  const std::optional<std::string>& expected = download.sha256 ? download.sha256 : download.sha1;
  if (expected) {
    const std::string actual = download.sha256 ? sha256.finish_hex() : sha1.finish_hex();
    if (!text::equal_ignore_ascii_case(actual, *expected)) {
      drop_part();
      throw ChecksumError(fmt::format("checksum mismatch for {}: expected {}, got {}", download.request.url,
                                      *expected, actual));
    }
  }
  std::error_code ec;
  fs::remove(download.dest, ec);
  fs::rename(part, download.dest, ec);
  if (ec) throw io_error(ec.value()).with_context(fmt::format("writing {}", download.dest.string()));
  if (progress) progress(done, std::max(total, done));
}

}  // namespace zarvo_core::download
