#include "zarvo_core/net/download.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <functional>
#include <iterator>
#include <limits>
#include <mutex>
#include <system_error>
#include <thread>

#include <fcntl.h>
#include <sys/file.h>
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

struct FileClose {
  void operator()(FILE* file) const {
    if (file) std::fclose(file);
  }
};
using File = std::unique_ptr<FILE, FileClose>;

void create_parent(const fs::path& dest) {
  if (!dest.has_parent_path()) return;
  std::error_code ec;
  fs::create_directories(dest.parent_path(), ec);
  throw_if(ec);
}

// The part file is being written by another download, of this batch or of another program; taking it over would
// mix two bodies in one file, and waiting for it would stall whichever thread drives the transfer.
class PartHeld : public Error {
 public:
  explicit PartHeld(const fs::path& part) : Error(fmt::format("another download is writing {}", part.string())) {}
};

// Opens the part file for writing from its first byte and takes its flock, without waiting: a part file another
// download holds is PartHeld. The part file may have been swept away (or replaced) between the open and the lock;
// then it is opened anew, so the lock held is always the lock of the file at that name. A link there is refused,
// never written through.
fsio::Fd open_locked_part(const fs::path& part) {
  while (true) {
    fsio::Fd fd(::open(part.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644));
    if (!fd) throw io_error(errno);
    while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
      if (errno == EWOULDBLOCK) throw PartHeld(part);
      if (errno != EINTR) throw io_error(errno);
    }
    struct stat held {};
    if (::fstat(fd.get(), &held) != 0) throw io_error(errno);
    if (!S_ISREG(held.st_mode)) throw io_error(EINVAL);
    struct stat now {};
    if (::lstat(part.c_str(), &now) != 0 || now.st_dev != held.st_dev || now.st_ino != held.st_ino) continue;
    // Only a leftover is truncated: on ext4 a truncation to nothing makes the last close write the file out at
    // once, which costs every download of the transfer thread that wait.
    if (held.st_size != 0 && ::ftruncate(fd.get(), 0) != 0) throw io_error(errno);
    return fd;
  }
}

// Whether no download holds the part file (or there is none), found without waiting and without creating it.
bool part_free(const fs::path& part) {
  const fsio::Fd fd(::open(part.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return true;  // gone, or nothing a download could hold
  return ::flock(fd.get(), LOCK_EX | LOCK_NB) == 0 || errno != EWOULDBLOCK;
}

// How often a download waiting for a held part file looks whether it is free again.
constexpr int part_look_ms = 100;
constexpr std::chrono::milliseconds part_look_interval{part_look_ms};

std::string duration_text(std::chrono::milliseconds wait) {
  if (wait.count() % 1000 == 0) return fmt::format("{} s", wait.count() / 1000);
  return fmt::format("{} ms", wait.count());
}

// A part file that stayed held for the whole wait: whoever holds it (another program, as a rule) is still at it.
Error part_wait_error(const fs::path& dest, std::chrono::milliseconds waited) {
  return Error(
      fmt::format("another program is downloading {}; gave up after {}", dest.string(), duration_text(waited)));
}

// Waits until no download holds the part file, or `deadline` passes (false). Only for a caller that drives its
// own single transfer: a thread that serves others never comes here.
bool wait_for_part(const fs::path& part, std::chrono::steady_clock::time_point deadline) {
  const fsio::Fd fd(::open(part.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return true;
  while (true) {
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) return true;
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return true;  // nothing a download could hold
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return false;
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(part_look_interval, deadline - now));
  }
}

// One body on its way to "<dest>.part", hashed as it arrives. The part file is flock'ed from its creation until
// it is moved into place or the download ends, so a clean-up tells a download in progress from a leftover.
class PartFile {
 public:
  explicit PartFile(const DownloadTask& task) : task_(task), hasher_(hashing::Algorithm::sha1) {}

  void open() {
    if (file_) return;
    lock_ = open_locked_part(part_path(task_.dest));
    // The stream writes through a second descriptor of the same open file, so closing it keeps the lock.
    const int stream_fd = ::fcntl(lock_.get(), F_DUPFD_CLOEXEC, 0);
    if (stream_fd < 0) throw io_error(errno);
    file_.reset(::fdopen(stream_fd, "wb"));
    if (!file_) {
      const int error = errno;
      ::close(stream_fd);
      throw io_error(error);
    }
  }

  void write(std::string_view piece) {
    open();
    hasher_.update(piece);
    if (!piece.empty() && std::fwrite(piece.data(), 1, piece.size(), file_.get()) != piece.size()) {
      throw io_error(errno ? errno : EIO);
    }
  }

  // Flushes, closes, checks the hash and moves the file into place.
  void finish() {
    open();  // an empty body still makes a file
    if (std::fflush(file_.get()) != 0) throw io_error(errno);
    if (std::fclose(file_.release()) != 0) throw io_error(errno);
    const fs::path part = part_path(task_.dest);
    if (task_.sha1) {
      const std::string actual = hasher_.finish_hex();
      if (!text::equal_ignore_ascii_case(actual, *task_.sha1)) {
        std::error_code ignored;
        fs::remove(part, ignored);
        throw Error(fmt::format("SHA1 mismatch for {}: expected {}, got {}", task_.url, *task_.sha1, actual));
      }
    }
    std::error_code ec;
    fs::rename(part, task_.dest, ec);
    throw_if(ec);
    lock_.reset();
  }

 private:
  const DownloadTask& task_;
  hashing::Hasher hasher_;
  File file_;
  fsio::Fd lock_;  // holds the flock until the file is in place or the download is given up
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

// Tasks of one batch that reach one file under two names (a linked folder on the way), in list order. Only
// names that end alike can, so only those are resolved; a name that does not resolve stands for itself.
std::vector<std::vector<std::size_t>> same_files(const std::vector<DownloadTask>& tasks) {
  std::unordered_map<std::string, std::vector<std::size_t>> by_name;
  for (std::size_t i = 0; i < tasks.size(); ++i) by_name[tasks[i].dest.filename().native()].push_back(i);
  std::vector<std::vector<std::size_t>> groups;
  for (const auto& [name, indices] : by_name) {
    if (indices.size() < 2) continue;
    std::unordered_map<std::string, std::vector<std::size_t>> by_file;
    for (const std::size_t i : indices) {
      std::error_code ec;
      fs::path file = fs::weakly_canonical(tasks[i].dest, ec);
      if (ec) file = tasks[i].dest.lexically_normal();
      by_file[file.native()].push_back(i);
    }
    for (auto& [file, group] : by_file) {
      if (group.size() > 1) groups.push_back(std::move(group));
    }
  }
  std::sort(groups.begin(), groups.end());
  return groups;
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
  std::optional<std::chrono::steady_clock::time_point> deadline;
  while (!fetch_once(client, task)) {
    // Another download writes this very file. This thread drives no other transfer, so it waits here, outside
    // the transfer, and keeps what the other one made when that is the file asked for. The wait is one, however
    // often the other program takes the file up again.
    const auto wait = client.limits().part_wait;
    if (!deadline) deadline = std::chrono::steady_clock::now() + wait;
    if (!wait_for_part(part_path(task.dest), *deadline)) throw part_wait_error(task.dest, wait);
    if (is_valid(task.dest, task.sha1)) return;
  }
}

void download_all(const http::Client& client, std::vector<DownloadTask> tasks, std::size_t limit,
                  const Progress& progress, const Checked& checked) {
  const std::size_t total = tasks.size();
  if (total == 0) return;
  if (limit == 0) limit = 1;

  std::unique_ptr<CURLM, MultiFree> multi(curl_multi_init());
  if (!multi) throw Error("could not create a transfer group");
  curl_multi_setopt(multi.get(), CURLMOPT_MAX_HOST_CONNECTIONS, static_cast<long>(limit));

  std::vector<std::unique_ptr<Transfer>> transfers(total);
  std::size_t transferring = 0, finished = 0;
  // Transfers start in list order: `cursor` is the first task whose transfer has not been decided yet.
  // A transfer whose part file another download holds (another program's, as a rule) is deferred: it waits,
  // without a lock, until the part file is free, and is then checked anew; the wait has a bound.
  // A task that reaches the file of an earlier one under another name follows it: it is neither checked nor
  // fetched, and ends with it.
  enum class Check : unsigned char { pending, valid, invalid, deferred, follows };
  std::vector<Check> checks(total, Check::pending);
  std::vector<std::vector<std::size_t>> followers(total);
  std::size_t cursor = 0;
  std::vector<std::size_t> deferred, again;  // waiting for their part file; checked anew and to be fetched again
  // Another program's download of a file is waited for up to the bound, counted from the first time it was found.
  const auto part_wait = client.limits().part_wait;
  std::vector<std::chrono::steady_clock::time_point> gives_up(total);
  auto last_look = std::chrono::steady_clock::now();
  // However the loop ends (a failure, a progress callback that throws), no handle stays in the group.
  struct Detach {
    CURLM* multi;
    std::vector<std::unique_ptr<Transfer>>& transfers;
    ~Detach() {
      for (auto& transfer : transfers) {
        if (transfer && transfer->easy) curl_multi_remove_handle(multi, transfer->easy);
      }
    }
  } detach{multi.get(), transfers};
  std::vector<const CheckedFile*> known(total);
  std::size_t unknown = 0;
  for (std::size_t i = 0; i < total; ++i) {
    known[i] = known_check(checked, tasks[i]);
    if (!known[i]) ++unknown;
  }
  CURLM* const group = multi.get();
  // Declared after the transfers so its threads stop before anything they could touch goes away.
  Checker checker(checker_threads(unknown), [group] { curl_multi_wakeup(group); });

  auto fail = [&](std::size_t index, const std::exception_ptr& error) {
    auto chain = error_chain(error);
    chain.insert(chain.begin(), fmt::format("downloading {}", tasks[index].url));
    throw Error(std::move(chain));
  };

  auto succeed = [&](std::size_t index) {
    ++finished;
    if (progress) progress(finished, total);
    for (std::size_t i = 0; i < followers[index].size(); ++i) {
      ++finished;
      if (progress) progress(finished, total);
    }
  };

  // One file can hold only one content: two names of it asked for with two different hashes can never both be
  // right, so the batch refuses them before it fetches anything. The one that leads is one with a hash, so a
  // follower without a hash never stands for one that has.
  for (const auto& names : same_files(tasks)) {
    std::optional<std::size_t> hashed;
    for (const std::size_t i : names) {
      if (!tasks[i].sha1) continue;
      if (!hashed) {
        hashed = i;
      } else if (!text::equal_ignore_ascii_case(*tasks[i].sha1, *tasks[*hashed].sha1)) {
        fail(i, std::make_exception_ptr(Error(fmt::format(
                    "{} is the same file as {}, which is asked for with another SHA-1 ({} there, {} here)",
                    tasks[i].dest.string(), tasks[*hashed].dest.string(), *tasks[*hashed].sha1, *tasks[i].sha1))));
      }
    }
    const std::size_t leader = hashed.value_or(names.front());
    for (const std::size_t i : names) {
      if (i == leader) continue;
      followers[leader].push_back(i);
      checks[i] = Check::follows;
    }
  }

  auto start_transfer = [&](std::size_t index) {
    try {
      create_parent(tasks[index].dest);
      auto transfer = std::make_unique<Transfer>(client, tasks[index]);
      transfer->easy = http::curl::acquire_easy(client);
      http::curl::prepare(transfer->easy, http::Request::get(tasks[index].url), &transfer->headers, transfer->watch);
      curl_easy_setopt(transfer->easy, CURLOPT_ERRORBUFFER, transfer->error_buffer);
      curl_easy_setopt(transfer->easy, CURLOPT_HEADERFUNCTION, on_transfer_header);
      curl_easy_setopt(transfer->easy, CURLOPT_HEADERDATA, transfer.get());
      curl_easy_setopt(transfer->easy, CURLOPT_WRITEFUNCTION, on_transfer_data);
      curl_easy_setopt(transfer->easy, CURLOPT_WRITEDATA, transfer.get());
      curl_easy_setopt(transfer->easy, CURLOPT_PRIVATE, reinterpret_cast<void*>(index));
      if (curl_multi_add_handle(multi.get(), transfer->easy) != CURLM_OK) {
        throw Error("could not start a transfer");
      }
      transfers[index] = std::move(transfer);
      ++transferring;
    } catch (...) {
      fail(index, std::current_exception());
    }
  };

  // Checks are no requests, so they all run ahead on the checker's threads; only transfers obey the limit.
  for (std::size_t i = 0; i < total; ++i) {
    if (checks[i] == Check::follows) continue;
    if (!known[i]) {
      checker.submit(i, tasks[i]);
    } else {
      checks[i] = known[i]->valid ? Check::valid : Check::invalid;
      if (known[i]->valid) succeed(i);
    }
  }

  while (finished < total) {
    if (!deferred.empty() && std::chrono::steady_clock::now() - last_look >= part_look_interval) {
      last_look = std::chrono::steady_clock::now();
      std::erase_if(deferred, [&](std::size_t index) {
        if (!part_free(part_path(tasks[index].dest))) {
          if (last_look >= gives_up[index]) {
            fail(index, std::make_exception_ptr(part_wait_error(tasks[index].dest, part_wait)));
          }
          return false;
        }
        checker.submit(index, tasks[index]);  // the other download may have made the very file asked for
        return true;
      });
    }
    for (const auto& [index, valid] : checker.take_results()) {
      if (!valid && checks[index] == Check::deferred) again.push_back(index);
      checks[index] = valid ? Check::valid : Check::invalid;
      if (valid) succeed(index);
    }
    while (!again.empty() && transferring < limit) {
      start_transfer(again.back());
      again.pop_back();
    }
    while (cursor < total && checks[cursor] != Check::pending &&
           (checks[cursor] != Check::invalid || transferring < limit)) {
      if (checks[cursor] == Check::invalid) start_transfer(cursor);
      ++cursor;
    }
    if (finished == total) break;

    int running = 0;
    curl_multi_perform(multi.get(), &running);
    int queued = 0;
    while (CURLMsg* message = curl_multi_info_read(multi.get(), &queued)) {
      if (message->msg != CURLMSG_DONE) continue;
      void* index_ptr = nullptr;
      curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &index_ptr);
      const auto index = reinterpret_cast<std::size_t>(index_ptr);
      const CURLcode code = message->data.result;
      curl_multi_remove_handle(multi.get(), message->easy_handle);
      --transferring;
      try {
        finish_transfer(*transfers[index], code);
      } catch (const PartHeld&) {
        transfers[index].reset();
        if (gives_up[index] == std::chrono::steady_clock::time_point{}) {
          gives_up[index] = std::chrono::steady_clock::now() + part_wait;
        }
        checks[index] = Check::deferred;
        deferred.push_back(index);
        continue;
      } catch (...) {
        fail(index, std::current_exception());
      }
      transfers[index].reset();
      succeed(index);
    }
    if (finished == total) break;
    // Refill at once when slots opened; otherwise wait for the network or a finished check.
    if (transferring < limit && (!again.empty() || (cursor < total && checks[cursor] != Check::pending))) continue;
    curl_multi_poll(multi.get(), nullptr, 0, deferred.empty() ? 1000 : part_look_ms, nullptr);
  }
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
    std::error_code ignored;
    fs::remove(part, ignored);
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
          if (const auto length = head.header("content-length")) {
            std::uint64_t value = 0;
            const auto [end, error] = std::from_chars(length->data(), length->data() + length->size(), value);
            if (error == std::errc() && end == length->data() + length->size()) total = value;
          }
          file.reset(std::fopen(part.c_str(), "wb"));
          if (!file) throw io_error(errno);
          return true;
        },
        [&](std::string_view piece) {
          sha1.update(piece);
          sha256.update(piece);
          if (!piece.empty() && std::fwrite(piece.data(), 1, piece.size(), file.get()) != piece.size()) {
            throw io_error(errno ? errno : EIO);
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
      if (!file) throw io_error(errno);
    }
    if (std::fflush(file.get()) != 0) throw io_error(errno);
    if (std::fclose(file.release()) != 0) throw io_error(errno);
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
  throw_if(ec);
  if (progress) progress(done, std::max(total, done));
}

}  // namespace zarvo_core::download
