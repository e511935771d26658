// Validity checks: whether a file present already holds the bytes asked for, and the pool of threads that checks
// many files beside the transfers or other work.

#include <algorithm>
#include <iterator>
#include <limits>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "net/download_parts.hpp"
#include "zarvo_core/base/fsio.hpp"
#include "zarvo_core/base/text.hpp"
#include "zarvo_core/net/download.hpp"

namespace zarvo_core::download {
namespace fs = std::filesystem;

namespace detail {

Checker::Checker(std::size_t threads, std::function<void()> wake) : wake_(std::move(wake)) {
  for (std::size_t i = 0; i < threads; ++i) {
    try {
      workers_.emplace_back([this] { run(); });
    } catch (const std::system_error&) {
      break;
    }
  }
}

Checker::~Checker() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  work_.notify_all();
  for (auto& worker : workers_) worker.join();
}

void Checker::submit(std::size_t index, const DownloadTask& task) {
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

void Checker::post(std::function<void()> work) {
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

std::vector<std::pair<std::size_t, bool>> Checker::take_results() {
  std::lock_guard lock(mutex_);
  std::vector<std::pair<std::size_t, bool>> out;
  out.swap(results_);
  return out;
}

std::vector<std::pair<std::size_t, bool>> Checker::wait_results(std::size_t count) {
  std::unique_lock lock(mutex_);
  awaited_ = count;
  settled_.wait(lock, [&] { return results_.size() >= count; });
  awaited_ = 0;
  std::vector<std::pair<std::size_t, bool>> out;
  out.swap(results_);
  return out;
}

void Checker::run() {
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

std::size_t checker_threads(std::size_t files) {
  return std::min(files, std::clamp<std::size_t>(std::thread::hardware_concurrency(), 2, 16));
}

// The check `checked` holds for the task, when it was made against the task's own hash.
const CheckedFile* known_check(const Checked& checked, const DownloadTask& task) {
  const auto it = checked.find(task.dest.native());
  return it != checked.end() && it->second.sha1 == task.sha1 ? &it->second : nullptr;
}

}  // namespace detail

using detail::Checker;
using detail::checker_threads;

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
  const fsio::Fd fd(::open(dest.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd) return false;
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) return false;
  if (!sha1) return true;
  constexpr std::size_t buffer_size = 256 * 1024;
  thread_local const std::unique_ptr<char[]> buffer(new char[buffer_size]);
  try {
    hashing::Hasher hasher(hashing::Algorithm::sha1);
    while (true) {
      const ssize_t got = ::read(fd.get(), buffer.get(), buffer_size);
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

}  // namespace zarvo_core::download
