// The part files: the one writer every download streams through, its lock, and the wait for a part file another
// download holds.

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <map>
#include <mutex>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "net/download_parts.hpp"
#include "zarvo_core/net/download.hpp"
#include "zarvo_core/base/text.hpp"

namespace zarvo_core::download {
namespace fs = std::filesystem;

fs::path part_path(const fs::path& dest) {
  fs::path part = dest;
  part += ".part";
  return part;
}

namespace detail {

void create_parent(const fs::path& dest) {
  if (!dest.has_parent_path()) return;
  std::error_code ec;
  fs::create_directories(dest.parent_path(), ec);
  if (ec) throw io_error(ec).with_context(fmt::format("creating {}", dest.parent_path().string()));
}

PartHeld::PartHeld(const fs::path& part) : Error(fmt::format("another download is writing {}", part.string())) {}

namespace {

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

std::string bytes_text(std::uint64_t bytes) {
  if (bytes >= 1024 && bytes % 1024 == 0) return fmt::format("{} KiB", bytes / 1024);
  return fmt::format("{} bytes", bytes);
}

}  // namespace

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

PartWatch::PartWatch(const http::Client& client, fs::path dest, std::optional<std::uint64_t> expected)
    : bound_(client.limits().part_wait),
      floor_(client.limits().part_floor),
      total_(client.limits().part_wait_total),
      expected_(expected),
      on_wait_(client.on_part_wait),
      dest_(std::move(dest)),
      started_(Clock::now()),
      progress_(started_) {}

PartWatch::State PartWatch::look(const fs::path& part) {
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
    too_long_ = now - started_ >= total_;
    if (too_long_) return State::stuck;
  }
  return now - progress_ >= bound_ ? State::stuck : State::moving;
}

void PartWatch::wait_free(const fs::path& part) {
  while (true) {
    const State state = look(part);
    if (state == State::free) return;
    if (state == State::stuck) throw stuck();
    std::this_thread::sleep_for(part_look_interval);
  }
}

Error PartWatch::stuck() const {
  if (ours_) {
    return Error(fmt::format("another download of {} stopped moving; gave up after {} without progress",
                             dest_.string(), text::duration_text(bound_)));
  }
  if (too_long_) {
    return Error(fmt::format("another program is downloading {}; gave up after {}", dest_.string(),
                             text::duration_text(total_)));
  }
  if (grew_) {
    return Error(fmt::format("another program is downloading {} too slowly (less than {} in {}); gave up",
                             dest_.string(), bytes_text(floor_), text::duration_text(bound_)));
  }
  return Error(
      fmt::format("another program is downloading {}; gave up after {}", dest_.string(), text::duration_text(bound_)));
}

// Another program's file: progress once it holds the floor more than when last counted, or the rest of the size
// this download expects; bytes past that size count for nothing. A file replaced or cut back starts the count
// again from what it holds, with no credit.
void PartWatch::see_growth(const FileId& id, off_t size, Clock::time_point now) {
  auto bytes = static_cast<std::uint64_t>(std::max<off_t>(size, 0));
  if (expected_) bytes = std::min(bytes, *expected_);
  if (!counted_ || counted_->id != id || bytes < counted_->bytes) {
    counted_ = Counted{id, bytes};
    grew_ = false;
    return;
  }
  if (bytes > counted_->bytes) grew_ = true;
  const bool whole = expected_ && bytes == *expected_ && bytes > counted_->bytes;
  if (bytes - counted_->bytes >= floor_ || whole) {
    counted_->bytes = bytes;
    progress_ = now;
    grew_ = false;
  }
}

PartFile::PartFile(const DownloadTask& task, WriteOut write_out)
    : task_(&task),
      dest_(task.dest),
      part_(part_path(task.dest)),
      flushed_(task.flushed),
      write_early_(write_out == WriteOut::early) {
  if (task.sha1) hasher_.emplace(hashing::Algorithm::sha1);
}

PartFile::PartFile(fs::path dest, fs::path part, std::optional<hashing::Algorithm> digest)
    : dest_(std::move(dest)), part_(std::move(part)) {
  if (digest) hasher_.emplace(*digest);
}

PartFile::~PartFile() = default;

void PartFile::open() {
  if (file_) return;
  // A part file another download holds is told apart by its type, so its lock's failures stay as they are.
  lock_ = lock_part(part_);
  with_context(writing(), [&] { open_stream(); });
}

void PartFile::write(std::string_view piece) {
  open();
  if (writing_) writing_->moved();
  if (hasher_) hasher_->update(piece);
  if (!piece.empty() && std::fwrite(piece.data(), 1, piece.size(), file_.get()) != piece.size()) {
    throw io_error(errno ? errno : EIO).with_context(writing());
  }
}

std::string PartFile::close() {
  open();  // an empty body still makes a file
  if (std::fflush(file_.get()) != 0) throw io_error(errno).with_context(writing());
  if (std::fclose(file_.release()) != 0) throw io_error(errno).with_context(writing());
  // Its bytes set off for the disk now, while other files still arrive: the flush that publishes them later
  // then finds them written instead of waiting for all at once.
  if (write_early_) ::sync_file_range(lock_->fd(), 0, 0, SYNC_FILE_RANGE_WRITE);
  return hasher_ ? hasher_->finish_hex() : std::string();
}

void PartFile::place() {
  if (flushed_ && ::fsync(lock_->fd()) != 0) throw io_error(errno).with_context(writing());
  std::error_code ec;
  fs::rename(part_, dest_, ec);
  if (ec) throw io_error(ec.value()).with_context(fmt::format("writing {}", dest_.string()));
  if (flushed_) {
    const fsio::Fd folder(::open(dest_.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder || (::fsync(folder.get()) != 0 && errno != EINVAL)) {
      throw io_error(errno).with_context(fmt::format("writing {}", dest_.string()));
    }
  }
  writing_.reset();
  lock_.reset();
}

void PartFile::discard() noexcept {
  file_.reset();
  // While the lock is held no other download can have taken the name, so the file there is this one.
  if (lock_) fsio::remove_quietly(part_);
  writing_.reset();
  lock_.reset();
}

void PartFile::finish() {
  const std::string actual = close();
  if (task_ && task_->sha1 && !text::equal_ignore_ascii_case(actual, *task_->sha1)) {
    discard();
    throw Error(fmt::format("SHA1 mismatch for {}: expected {}, got {}", task_->url, *task_->sha1, actual));
  }
  place();
}

// Disk failures name the part file, which the download's own words (its address) do not.
std::string PartFile::writing() const { return fmt::format("writing {}", part_.string()); }

// The stream writes through a second descriptor of the same open file, so closing it keeps the lock.
void PartFile::open_stream() {
  writing_ = Writing::start(lock_->fd());
  fsio::Fd stream(::fcntl(lock_->fd(), F_DUPFD_CLOEXEC, 0));
  if (!stream) throw io_error(errno);
  file_.reset(::fdopen(stream.get(), "wb"));
  if (!file_) throw io_error(errno);
  stream.release();
}

}  // namespace detail
}  // namespace zarvo_core::download
