#pragma once
// Tests that keep secrets need a real Secret Service: a private D-Bus session with an unlocked
// gnome-keyring-daemon and a fresh HOME, so no test touches the user's keyring and a keyring left behind with
// another password cannot lock the collection.
//
// A test program calls `in_keyring_session()` once at file scope; the first call re-executes the program
// inside `dbus-run-session` (CTest's discovery and every single-test run alike) and the re-executed program
// goes on as usual. The temporary HOME is removed when the program ends.

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace zarvo_fakes {

inline bool in_keyring_session() {
  if (std::getenv("ZARVO_KEYRING_SESSION")) return true;
  std::ifstream cmdline("/proc/self/cmdline", std::ios::binary);
  const std::string raw((std::istreambuf_iterator<char>(cmdline)), {});
  std::vector<std::string> args;
  for (std::size_t start = 0; start < raw.size();) {
    const auto end = raw.find('\0', start);
    args.push_back(raw.substr(start, end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  char home_template[] = "/tmp/zarvo-keyring-XXXXXX";
  const char* home = ::mkdtemp(home_template);
  std::error_code ec;
  std::string self = std::filesystem::read_symlink("/proc/self/exe", ec).string();
  if (!home || args.empty() || ec) return false;
  const std::filesystem::path root(home);
  for (const char* sub : {".local/share", ".config", ".cache", "run"}) std::filesystem::create_directories(root / sub);
  std::filesystem::permissions(root / "run", std::filesystem::perms::owner_all);
  ::setenv("ZARVO_KEYRING_SESSION", "1", 1);
  ::setenv("HOME", home, 1);
  ::setenv("XDG_DATA_HOME", (root / ".local/share").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (root / ".config").c_str(), 1);
  ::setenv("XDG_CACHE_HOME", (root / ".cache").c_str(), 1);
  ::setenv("XDG_RUNTIME_DIR", (root / "run").c_str(), 1);
  ::unsetenv("DISPLAY");
  static const char* script =
      "echo -n zarvo-test | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1; "
      "\"$@\"; status=$?; "
      // A keyring daemon the bus started can outlive the session, holding the test's output open: end those of
      // this session (their HOME is ours) before the HOME goes.
      "for d in /proc/[0-9]*; do [ \"$(cat \"$d/comm\" 2>/dev/null)\" = gnome-keyring-d ] && "
      "grep -qzx \"HOME=$HOME\" \"$d/environ\" 2>/dev/null && kill \"${d#/proc/}\"; done; "
      "rm -rf \"$HOME\"; exit $status";
  std::vector<char*> argv = {const_cast<char*>("dbus-run-session"), const_cast<char*>("--"),
                             const_cast<char*>("sh"), const_cast<char*>("-c"), const_cast<char*>(script),
                             const_cast<char*>("sh"), self.data()};
  for (std::size_t i = 1; i < args.size(); ++i) argv.push_back(args[i].data());
  argv.push_back(nullptr);
  ::execvp("dbus-run-session", argv.data());
  std::perror("dbus-run-session");
  return false;
}

}  // namespace zarvo_fakes
