// A program for the crash-point library's own test: a pool of threads changes files below a root, each through
// plain calls, a buffered stream and the standard library's file system calls, and one file outside the root.
// Prints "fail {what}: {error}" for every call that failed.

#include <fcntl.h>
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

}  // namespace

int main(int argc, char** argv) {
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
