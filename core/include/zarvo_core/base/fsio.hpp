#pragma once
// File descriptors, locks, size-capped reads and atomic writes shared by every file the program owns.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

namespace zarvo_core::fsio {

// An owned file descriptor; empty (-1) after a move, reset or release.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd();

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  // Closes the descriptor now (errors ignored, as the destructor does).
  void reset();
  // Hands the descriptor over without closing it.
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_ = -1;
};

// An exclusive flock on `path` (created when missing, its folder must exist) held for the object's life. Each
// holder opens the file itself, so two threads of this process exclude each other just as two processes do.
// Failures are I/O errors.
class FileLock {
 public:
  explicit FileLock(const std::filesystem::path& path);
  FileLock(FileLock&&) noexcept = default;
  FileLock& operator=(FileLock&&) noexcept = default;

 private:
  Fd fd_;
};

// Writes all of `data`, retrying short writes and interruptions; failures are I/O errors.
void write_all(int fd, std::string_view data);

// The whole file, or "The file is too large ({} KB, at most {} KB)" when it is over `cap` bytes; other
// failures are the system's text ("No such file or directory (os error 2)").
std::string read_limited(const std::filesystem::path& path, std::uint64_t cap);
// The whole file; failures are the system's text.
std::string read_file(const std::filesystem::path& path);

// At most `limit` bytes from an open descriptor (fewer at its end); failures are the system's text. The one read
// loop behind every whole-file and capped read.
std::string read_up_to(int fd, std::uint64_t limit);

// Creates the parent folders, writes `data` to the target with its extension replaced by "tmp", flushes it to
// disk and renames it over the target. A failed rename removes the temporary file. Failures are I/O errors.
void write_atomic(const std::filesystem::path& target, std::string_view data);
// The temporary name write_atomic uses for a target: settings.json -> settings.tmp, theme -> theme.tmp.
std::filesystem::path temporary_path(const std::filesystem::path& target);

}  // namespace zarvo_core::fsio
