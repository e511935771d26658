// A program for the crash-point library's own test: a pool of threads changes files below a root, each through
// plain calls, a buffered stream and the standard library's file system calls, and one file outside the root.
// Prints "fail {what}: {error}" for every call that failed. `probe <root> flushes [syncfs]` instead makes, alone,
// changes some of which it flushes (and at the end, with "syncfs", all).

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

std::mutex print_lock;

void failed(const std::string& what) {
  const std::string error = std::strerror(errno);
  std::lock_guard lock(print_lock);
  std::printf("fail %s: %s\n", what.c_str(), error.c_str());
}

// Seven counted calls: a creating open, a write, an fsync, a rename; a stream's open and its one flush; an unlink.
void work(const fs::path& folder, int i) {
  const auto name = folder / ("f" + std::to_string(i));
  const auto tmp = folder / ("f" + std::to_string(i) + ".tmp");
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return failed("open");
  if (::write(fd, "bytes", 5) != 5) failed("write");
  if (::fsync(fd) != 0) failed("fsync");
  ::close(fd);
  std::error_code ec;
  fs::rename(tmp, name, ec);
  if (ec) errno = ec.value(), failed("rename");
  if (std::FILE* f = std::fopen((folder / ("s" + std::to_string(i))).c_str(), "w")) {
    std::fputs("streamed", f);
    if (std::fclose(f) != 0) failed("fclose");
  } else {
    failed("fopen");
  }
  if (!fs::remove(folder / ("s" + std::to_string(i)), ec) || ec) errno = ec.value(), failed("remove");
}

void write_file(const fs::path& path, const std::string& bytes, bool flushed) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return failed("open");
  if (::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) failed("write");
  if (flushed && ::fsync(fd) != 0) failed("fsync");
  ::close(fd);
}

void flush_folder(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0 || ::fsync(fd) != 0) failed("fsync folder");
  ::close(fd);
}

// Below a root holding "old", "gone" and "mode" (0644).
int flushes(const fs::path& root, bool syncfs) {
  write_file(root / "kept", "kept", true);
  write_file(root / "empty", "bytes", false);
  flush_folder(root);
  // From here on the root is not flushed again.
  write_file(root / "unnamed", "bytes", true);
  write_file(root / "old", "new", false);
  if (::unlink((root / "gone").c_str()) != 0) failed("unlink");
  if (::mkdir((root / "sub").c_str(), 0755) != 0) failed("mkdir");
  write_file(root / "sub/x", "x", true);
  flush_folder(root / "sub");
  write_file(root / "new.tmp", "replaced", true);
  if (::rename((root / "new.tmp").c_str(), (root / "kept").c_str()) != 0) failed("rename");
  if (::chmod((root / "mode").c_str(), 0600) != 0) failed("chmod");
  if (syncfs) {
    const int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0 || ::syncfs(fd) != 0) failed("syncfs");
    ::close(fd);
  }
  std::fflush(stdout);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 3 && std::string(argv[2]) == "flushes") return flushes(argv[1], argc == 4);
  if (argc != 4) return 2;
  const fs::path root = argv[1];
  const fs::path outside = argv[2];
  const int threads = std::atoi(argv[3]);
  std::error_code ec;
  fs::create_directory(root / "pool", ec);
  if (ec) errno = ec.value(), failed("mkdir");
  // Not below the root: never counted.
  if (std::FILE* f = std::fopen(outside.c_str(), "w")) {
    std::fputs("outside", f);
    std::fclose(f);
  }
  std::vector<std::thread> pool;
  for (int i = 0; i < threads; ++i) pool.emplace_back(work, root / "pool", i);
  for (auto& t : pool) t.join();
  std::fflush(stdout);
  return 0;
}
