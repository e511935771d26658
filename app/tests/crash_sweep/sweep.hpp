#pragma once
// The machinery of the crash-point sweep: one trial folder per run of the program under the crash-point library
// (a start, then one command), the trees of files it leaves compared byte for byte and mode for mode, and what a
// row of the sweep prepares. Shared by the sweep itself and the tests of what is flushed before it is published.

#include <fmt/format.h>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "crashpoint/run.hpp"
#include "zarvo_fakes/hosting.hpp"
#include "zarvo_fakes/modrinth.hpp"
#include "zarvo_fakes/sign_in.hpp"
#include "zarvo_fakes/test_support.hpp"

namespace crash_sweep {

namespace fs = std::filesystem;
using crashpoint::Action;
using nlohmann::json;
using zarvo_fakes::ModrinthFake;
using zarvo_fakes::ScopedEnv;
using zarvo_fakes::TempDir;

// The faults the sweep tells apart.
enum class Fault {
  neither_state_after_kill,    // after a kill (or a power cut) and a start, neither the old state nor the new one
  lost_after_success,          // a power cut after the command answered success, and the change is not whole
  retry_not_new,               // the retry after a kill did not reach the new state
  player_file_changed,         // a file of the player's was changed or lost
  success_despite_failure,     // a call of the command failed and the command answered success anyway
  bare_error,                  // the error of a failed call does not name the file it hit
  not_old_after_failure,       // a failed command left something else than the old state
  not_answering,               // the program answered no further command after a failure
};

inline std::string fault_name(Fault fault) {
  switch (fault) {
    case Fault::neither_state_after_kill: return "neither the old nor the new state after a kill";
    case Fault::lost_after_success: return "a power cut after its success lost the change";
    case Fault::retry_not_new: return "the retry after a kill did not reach the new state";
    case Fault::player_file_changed: return "a file of the player's changed";
    case Fault::success_despite_failure: return "a failed call answered as success";
    case Fault::bare_error: return "an error that names no file";
    case Fault::not_old_after_failure: return "not the old state after a failure";
    case Fault::not_answering: return "no answer after a failure";
  }
  return "?";
}

struct Entry {
  std::string bytes;  // a file's; "<folder>", "<link to …>"
  unsigned mode = 0;  // its permission bits, with the sticky bit that marks a temporary
  bool operator==(const Entry&) const = default;
};
using Tree = std::map<std::string, Entry>;

// Every entry below `root`, links not followed: a file with its bytes, a folder and a link marked as such.
inline Tree tree_of(const fs::path& root, const std::function<bool(const std::string&)>& ignored) {
  Tree out;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    const auto rel = it->path().lexically_relative(root).generic_string();
    if (ignored && ignored(rel)) continue;
    const auto mode = static_cast<unsigned>(it->symlink_status().permissions() & fs::perms::mask);
    if (it->is_symlink()) {
      out[rel] = {"<link to " + fs::read_symlink(it->path()).string() + ">"};
    } else if (it->is_directory()) {
      out[rel + "/"] = {"<folder>", mode};
    } else {
      out[rel] = {zarvo_fakes::read_text(it->path()), mode};
    }
  }
  return out;
}

// What differs between two trees, briefly.
inline std::string difference(const Tree& got, const Tree& want) {
  std::string out;
  int shown = 0;
  for (const auto& [name, entry] : got) {
    const auto other = want.find(name);
    if (other == want.end()) {
      out += " +" + name;
    } else if (other->second.bytes != entry.bytes) {
      out += " ~" + name;
    } else if (other->second.mode != entry.mode) {
      out += fmt::format(" ~{} (mode {:o}, not {:o})", name, entry.mode, other->second.mode);
    } else {
      continue;
    }
    if (++shown == 8) return out + " ...";
  }
  for (const auto& [name, entry] : want) {
    if (!got.count(name)) out += " -" + name;
    if (++shown == 8) return out + " ...";
  }
  return out;
}

// A save publishes its temporary with the temporary's mark (the sticky bit) and takes the mark off right after: a
// kill or a failure in between leaves it on the published file, where it means nothing. Once the save is done it
// is gone, on disk too.
inline Tree without_marks_on_published_files(Tree tree) {
  for (auto& [name, entry] : tree) {
    if (!name.ends_with("/") && !name.ends_with(".tmp")) entry.mode &= ~01000u;
  }
  return tree;
}

class Sweep;

// The program's lock files stay once made (the data root's "*.lock" and its folder "locks"): a lock taken is not
// a change of state.
inline bool lock_file(const std::string& rel) {
  return rel == "data/Zarvo/locks" || rel.starts_with("data/Zarvo/locks/") ||
         (rel.starts_with("data/Zarvo/") && rel.ends_with(".lock") && rel.find('/', 11) == std::string::npos);
}

// The random id a folder gets the first time it is changed: it differs from run to run, not in what it means.
inline bool owner_file(const std::string& rel) { return rel == ".zarvo-id" || rel.ends_with("/.zarvo-id"); }

struct Prepared {
  std::string command;
  json args;
  std::map<std::string, std::string> player;             // below the trial's folder, with their bytes
  // entries left out of comparisons
  std::function<bool(const std::string&)> ignored = [](const std::string& rel) {
    return lock_file(rel) || owner_file(rel);
  };
  // The folders compared, below the trial's folder: the data root, the configuration folder, and a folder of the
  // user's a command writes to.
  std::vector<std::string> compared = {"data/Zarvo", "config/net.pellorin.zarvo"};
  // Scratch a kill may leave in a folder of the user's, where no start looks: the next write of the same file
  // removes it (the retry is held to that).
  std::set<std::string> left_for_the_next_write;
  // What a file holds that differs from run to run (a time), masked before files are compared.
  std::function<std::string(std::string)> masked;
  // What a path holds that differs from run to run (a random id), masked before paths are compared.
  std::function<std::string(std::string)> named;
};

struct Operation {
  std::string name;
  std::function<Prepared(Sweep&)> prepare;
  long every = 1;
  std::set<Fault> known;
};

// One trial folder: the home, the data and the configuration of one run of the program.
struct Place {
  fs::path base;
  fs::path data_root() const { return base / "data/Zarvo"; }
};

struct Answer {
  crashpoint::Outcome outcome;
  json line;  // the driver's last line; null when it printed none (killed)
  bool ok() const { return line.is_object() && line.value("ok", false); }
  std::string error() const { return line.is_object() ? line.value("error", "") : ""; }
};

class Sweep {
 public:
  Sweep() {
    for (const auto& [name, value] : fake_.environment()) env_.push_back(std::make_unique<ScopedEnv>(name, value));
    fs::create_directories(fixture_.base);
  }

  ModrinthFake& fake() { return fake_; }
  // The hosting services, started (and named to the program) only for the rows that make a server.
  zarvo_fakes::HostingFake& hosting() {
    if (!hosting_) {
      hosting_ = std::make_unique<zarvo_fakes::HostingFake>();
      for (const auto& [name, value] : hosting_->environment()) {
        env_.push_back(std::make_unique<ScopedEnv>(name, value));
      }
    }
    return *hosting_;
  }
  // The Microsoft sign-in services, with a client id and no Secret Service (the account file is what is swept,
  // and no trial may reach a keyring of the user's), for the rows that sign in.
  zarvo_fakes::SignInFake& sign_in() {
    if (!sign_in_) {
      sign_in_ = std::make_unique<zarvo_fakes::SignInFake>();
      for (const auto& [name, value] : sign_in_->environment()) env_.push_back(std::make_unique<ScopedEnv>(name, value));
      env_.push_back(std::make_unique<ScopedEnv>("ZARVO_CLIENT_ID", "11111111-2222-3333-4444-555555555555"));
      env_.push_back(std::make_unique<ScopedEnv>("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/zarvo-no-bus"));
    }
    return *sign_in_;
  }
  const Place& fixture() const { return fixture_; }
  fs::path fixture_root() const { return fixture_.data_root(); }

  // A start and the command (none: a start alone) in `place`, with the trial's action at its call `at`.
  Answer run(const Place& place, const std::string& command, const json& args, Action action = Action::none,
             long at = 0, const std::string& calls = {}) const {
    std::vector<std::string> argv = {CRASH_DRIVER};
    if (!command.empty()) argv.insert(argv.end(), {command, in_place(args.dump(), place)});
    crashpoint::Trial trial{place.base, at, action, calls,
                            {{"HOME", (place.base / "home").string()},
                             {"XDG_DATA_HOME", (place.base / "data").string()},
                             {"XDG_CONFIG_HOME", (place.base / "config").string()}}};
    Answer answer{crashpoint::run(argv, trial), nullptr};
    const auto& out = answer.outcome.out;
    const auto start = out.rfind('\n', out.size() > 1 ? out.size() - 2 : 0);
    const auto last = out.substr(start == std::string::npos ? 0 : start + 1);
    if (!last.empty()) answer.line = json::parse(last, nullptr, false);
    return answer;
  }

  // Arguments name a path of the trial's own folder as "{base}/…".
  static std::string in_place(std::string text, const Place& place) {
    for (auto at = text.find("{base}"); at != std::string::npos; at = text.find("{base}", at)) {
      text.replace(at, 6, place.base.string());
    }
    return text;
  }

  // A fresh copy of the fixture.
  Place copy(const std::string& name) const { return copy_of(fixture_, name); }
  // A fresh copy of another trial's folder.
  Place copy_of(const Place& from, const std::string& name) const {
    const Place place{dir_ / name};
    fs::remove_all(place.base);
    fs::copy(from.base, place.base, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    return place;
  }

 private:
  ModrinthFake fake_;
  std::unique_ptr<zarvo_fakes::HostingFake> hosting_;
  std::unique_ptr<zarvo_fakes::SignInFake> sign_in_;
  std::vector<std::unique_ptr<ScopedEnv>> env_;
  TempDir dir_;
  Place fixture_{dir_ / "fixture"};
};

}  // namespace crash_sweep
