#pragma once
// Small fixtures shared by the test programs: a temporary folder and scoped environment variables.

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <unistd.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <chrono>
#include <csignal>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "zarvo_core/base/error.hpp"

namespace zarvo_fakes {

class TempDir {
 public:
  TempDir() {
    std::random_device random;
    path_ = std::filesystem::temp_directory_path() /
            ("zarvo-test-" + std::to_string(random()) + "-" + std::to_string(random()));
    std::filesystem::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::filesystem::path& relative) const { return path_ / relative; }

 private:
  std::filesystem::path path_;
};

// Sets (or unsets, with nullopt) an environment variable for the life of the object.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
    if (const char* old = std::getenv(name_.c_str())) old_ = old;
    if (value) {
      ::setenv(name_.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_.c_str(), old_->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// The sanitizer runtimes' settings this test program runs with, for a child started with an environment of its
// own: without them the child runs without the run's rules and writes its reports where no one counts them.
inline std::vector<std::pair<std::string, std::string>> sanitizer_environment() {
  std::vector<std::pair<std::string, std::string>> settings;
  for (const char* name : {"ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"}) {
    if (const char* value = std::getenv(name)) settings.emplace_back(name, value);
  }
  return settings;
}

// A bound of a test's own wait, raised by the factor by which the sanitizer builds raise every test's time limit
// (CTest hands it over in ZARVO_TEST_TIMEOUT_SCALE): a slower build waits longer, and a hang still fails.
template <class Rep, class Period>
std::chrono::duration<Rep, Period> scaled(std::chrono::duration<Rep, Period> bound) {
  const char* text = std::getenv("ZARVO_TEST_TIMEOUT_SCALE");
  const long factor = text ? std::strtol(text, nullptr, 10) : 1;
  return bound * (factor > 1 ? factor : 1);
}

// The text of the error f throws ("<no error>" when it returns): the chain of a zarvo_core::Error, else what().
inline std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const zarvo_core::Error& e) {
    return e.text();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "<no error>";
}

// The peak resident bytes of a child that runs `work` on the text `make` builds (nothing when `work` is empty);
// throws when the child fails.
inline std::size_t child_peak(const std::function<std::string()>& make,
                              const std::function<void(const std::string&)>& work) {
  const pid_t child = ::fork();
  if (child == 0) {
    int status = 0;
    try {
      const std::string text = make();
      if (work) work(text);
    } catch (...) {
      status = 1;
    }
    std::_Exit(status);
  }
  int status = 0;
  rusage usage{};
  if (child < 0 || ::wait4(child, &status, 0, &usage) != child) throw std::runtime_error("the child was not started");
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error("the child failed");
  return static_cast<std::size_t>(usage.ru_maxrss) * 1024;
}

// Waits at most `bound` for the child `pid` to end and answers its wait status; a child still running then is
// killed, reaped and answered as nothing, so a child that hangs fails its test by name instead of stalling the run.
inline std::optional<int> wait_child(pid_t pid, std::chrono::milliseconds bound) {
  // Through the system call: the C library's header of this version declares it without C linkage.
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) throw std::runtime_error("the child cannot be watched");
  pollfd ended{fd, POLLIN, 0};
  int ready;
  do {
    ready = ::poll(&ended, 1, static_cast<int>(bound.count()));
  } while (ready < 0 && errno == EINTR);
  ::close(fd);
  if (ready == 0) ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (ready == 0) return std::nullopt;
  return status;
}

// The processes whose parent is this test program, zombies included.
inline std::vector<int> child_processes() {
  std::vector<int> children;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const auto name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    const auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    char state;
    int parent;
    rest >> state >> parent;
    if (parent == getpid()) children.push_back(std::stoi(name));
  }
  return children;
}

// A loopback TCP port that refuses connections for as long as this lives: bound, so no other program can take
// it, but never listening.
class RefusingPort {
 public:
  RefusingPort() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      throw std::runtime_error("no loopback port to hold");
    }
    port_ = ntohs(address.sin_port);
  }
  ~RefusingPort() {
    if (fd_ >= 0) ::close(fd_);
  }
  RefusingPort(const RefusingPort&) = delete;
  RefusingPort& operator=(const RefusingPort&) = delete;

  int port() const { return port_; }

 private:
  int fd_;
  int port_ = 0;
};

// The server.properties line of a hosted server that listens wherever the system lets it: the fake server binds
// port 0 and names the port it got, so no test hands on a port that was free a moment ago.
inline constexpr const char* any_port_line = "server-port=0";

inline std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void write_text(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

}  // namespace zarvo_fakes
