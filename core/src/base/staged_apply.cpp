#include "zarvo_core/base/staged_change.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "zarvo_core/base/error.hpp"
#include "zarvo_core/base/hashing.hpp"
#include "base/journal.hpp"
#include "base/staged_parts.hpp"
#include "base/staged_records.hpp"
#include "base/staged_undo_finish.hpp"

namespace zarvo_core::staged_change {

namespace fs = std::filesystem;
using namespace parts;

namespace {

// Writes `text` to the end of a journal and has it on disk before going on.
void write_synced(int journal, std::string_view text) {
  fsio::write_all(journal, text);
  if (::fdatasync(journal) != 0) throw io_error(errno);
}

}  // namespace

// ---- a change -------------------------------------------------------------------------------------------------------

Change::Change(fs::path root, std::vector<std::string> protected_folders)
    : root_(std::move(root)), protected_(std::move(protected_folders)), root_fd_(open_root(root_)) {
  owner_id(root_);
  while (true) {
    name_ = fmt::format("{}{}", stage_prefix, fsio::random_hex(16));
    if (::mkdirat(root_fd_.get(), name_.c_str(), 0700) != 0) {
      if (errno == EEXIST) continue;
      throw os_error(errno, "making", name_);
    }
    fsio::Fd opened = open_dir(root_fd_.get(), name_, false);
    // A recovery that took the fresh folder, not yet locked, before it was opened has removed it: take another.
    if (!opened && errno == ENOENT) continue;
    if (!opened) throw os_error(errno, "opening", name_);
    try {
      stage_lock_ = fsio::FileLock::hold(std::move(opened), root_ / name_);
    } catch (const Error& e) {
      throw e.with_context(fmt::format("opening {}", name_));
    }
    // A recovery that took the fresh folder first has removed it: take another.
    if (stage_lock_->held_at(root_fd_.get(), name_)) break;
  }
  if (::mkdirat(stage_lock_->fd(), std::string(scratch_name).c_str(), 0700) != 0) {
    const int error = errno;
    ::unlinkat(root_fd_.get(), name_.c_str(), AT_REMOVEDIR);
    throw os_error(error, "making", fmt::format("{}/{}", name_, scratch_name));
  }
  stage_ = root_ / name_;
  scratch_ = stage_ / scratch_name;
}

Change::~Change() {
  if (keep_ || removed_) return;
  try {
    remove_stage(root_fd_.get(), root_, name_);
  } catch (const std::exception&) {
    // The next recovery removes a stage without a journal.
  }
}

fs::path Change::new_file() { return scratch_ / std::to_string(files_++); }

void Change::put(const std::string& rel, const fs::path& staged, std::optional<std::string> sha1) {
  const auto inside = staged.lexically_relative(stage_).generic_string();
  const auto parts = parts_of(rel);
  if (!parts || is_machinery(*parts)) throw Error(fmt::format("writing {}: not a path inside the folder", rel));
  const auto staged_parts = parts_of(inside);
  if (!staged_parts || staged_parts->size() < 2 || staged_parts->front() != scratch_name) {
    throw Error(fmt::format("writing {}: the new file is not in the change's stage", rel));
  }
  puts_.push_back({rel, inside, std::move(sha1)});
}

void Change::put_bytes(const std::string& rel, std::string_view bytes) {
  const auto path = new_file();
  // Named by its stage file too: a disk that fails here fails that file.
  const auto doing = fmt::format("{} into {}", rel, path.lexically_relative(root_).generic_string());
  const fsio::Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
  if (!fd) throw os_error(errno, "writing", doing);
  with_context(fmt::format("writing {}", doing), [&] { fsio::write_all(fd.get(), bytes); });
  put(rel, path, hashing::sha1_hex(bytes));
}

void Change::drop(const std::string& rel) {
  const auto parts = parts_of(rel);
  if (!parts || is_machinery(*parts)) throw Error(fmt::format("removing {}: not a path inside the folder", rel));
  drops_.push_back(rel);
}

bool Change::puts(const std::string& rel) const {
  return std::any_of(puts_.begin(), puts_.end(), [&](const Put& p) { return p.rel == rel; });
}

namespace {

// One change being applied: a function per phase, in their order, and what each hands on to the next.
class Applying {
 public:
  using Shown = std::function<std::string(const std::string&)>;
  struct Of {
    int root;
    const fs::path& root_path;
    int stage;
    const std::string& name;  // the stage's folder name
    const fs::path& scratch;
    const std::vector<std::string>& protected_folders;
    const std::vector<Change::Put>& puts;
    const std::vector<std::string>& drops;
    const std::function<void(Change::Point)>& passed;
    bool& keep;     // the stage is kept for the next recovery
    bool& removed;  // the stage is gone
  };
  Applying(Of of, Shown shown)
      : of_(of), shown_(std::move(shown)), journal_rel_(of.name + "/" + std::string(journal_name)) {}

  void plan();
  void write_plan();
  void move_files();
  void commit();
  void drop_files();
  // For a failure before the commit: undoes what was done.
  void undo();
  bool committed() const { return committed_; }

 private:
  void move_file(const PutLine& line);
  std::string shown(const std::string& rel) const { return shown_(rel); }
  bool puts(const std::string& rel) const {
    return std::any_of(of_.puts.begin(), of_.puts.end(), [&](const Change::Put& p) { return p.rel == rel; });
  }
  void pass(Change::Point point) const {
    if (of_.passed) of_.passed(point);
  }

  Of of_;
  Shown shown_;
  std::string journal_rel_;
  std::vector<PutLine> plan_;
  std::vector<DropLine> drops_;
  fsio::Fd journal_;
  journal::Writer lines_;
  std::vector<std::pair<fsio::Fd, std::string>> touched_;  // with the folder as the player knows it
  bool committed_ = false;
};

// The plan, from what stands now: everything that can refuse the change refuses it here, before the first step.
void Applying::plan() {
  const int root = of_.root;
  const int stage = of_.stage;
  for (const auto& p : of_.puts) {
    PutLine line;
    line.rel = p.rel;
    line.parts = *parts_of(p.rel);
    line.staged = p.staged;
    line.copy = copy_name(of_.name, plan_.size());
    fsio::Fd current(::dup(root));
    std::size_t existing = 0;
    for (; existing + 1 < line.parts.size(); ++existing) {
      auto next = open_dir(current.get(), line.parts[existing], true);
      if (!next) {
        if (errno == ENOENT) break;
        throw os_error(errno, "writing", shown(p.rel));
      }
      current = std::move(next);
    }
    struct stat folder {};
    if (::fstat(current.get(), &folder) != 0) throw os_error(errno, "writing", shown(p.rel));
    line.existing = existing;
    line.made = line.parts.size() - 1 - existing;
    line.folder_dev = folder.st_dev;
    line.folder_ino = folder.st_ino;
    if (line.made == 0) {
      struct stat there {};
      if (::fstatat(current.get(), line.parts.back().c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0) {
        if (S_ISDIR(there.st_mode)) throw os_error(EISDIR, "writing", shown(p.rel));
        line.old = true;
        line.aside = aside_name(of_.name, plan_.size());
        // What stands there is recorded, so that only that very file is ever put back.
        line.was = with_context(fmt::format("reading {}", shown(p.rel)),
                                [&] { return record_of(current.get(), line.parts.back()); });
        if (!line.was) throw os_error(errno, "reading", shown(p.rel));
      } else if (errno != ENOENT) {
        throw os_error(errno, "writing", shown(p.rel));
      }
    }
    if (line.old && is_protected(p.rel, of_.protected_folders)) {
      throw Error(fmt::format("writing {}: a file there is the player's and is never replaced", shown(p.rel)));
    }
    struct stat staged {};
    if (::fstatat(stage, line.staged.c_str(), &staged, AT_SYMLINK_NOFOLLOW) != 0) throw os_error(errno, "writing", shown(p.rel));
    if (!S_ISREG(staged.st_mode)) throw Error(fmt::format("writing {}: the new file is not a regular file", shown(p.rel)));
    line.placed = identity_of(staged);
    if (p.sha1) {
      line.placed.sha1 = *p.sha1;
    } else {
      const fsio::Fd fd(::openat(stage, line.staged.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
      if (!fd) throw os_error(errno, "reading", shown(p.rel));
      line.placed.sha1 = with_context(fmt::format("reading {}", shown(p.rel)), [&] { return sha1_of_fd(fd.get()); });
    }
    plan_.push_back(std::move(line));
  }
}

// Every planned move is on disk, with the bytes it publishes, before the first of them is taken.
void Applying::write_plan() {
  const int stage = of_.stage;
  journal_ = fsio::Fd(::openat(stage, std::string(journal_name).c_str(),
                                  O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!journal_) throw os_error(errno, "writing", journal_rel_);
  std::string text = lines_.start();
  text += lines_.line(nlohmann::json{{"owner", owner_id(of_.root_path)}, {"puts", plan_.size()}}.dump());
  for (const auto& line : plan_) text += lines_.line(to_line(line).dump());
  with_context(fmt::format("writing {}", journal_rel_), [&] {
    write_synced(journal_.get(), text);
    if (::syncfs(stage) != 0) throw io_error(errno);
    sync_fd(stage, of_.name);
    sync_fd(of_.root, of_.root_path.string());
  });
  pass(Change::Point::planned);
}

void Applying::move_files() {
  for (const auto& line : plan_) move_file(line);
  // The moves on disk before the commit says they happened.
  std::set<std::pair<dev_t, ino_t>> synced;
  for (const auto& [fd, folder_text] : touched_) {
    struct stat info {};
    if (::fstat(fd.get(), &info) == 0 && !synced.insert({info.st_dev, info.st_ino}).second) continue;
    if (::fsync(fd.get()) != 0) throw os_error(errno, "flushing", folder_text);
  }
}

void Applying::move_file(const PutLine& line) {
  const int stage = of_.stage;
  const auto& name = line.parts.back();
  auto reached = with_context(fmt::format("moving {}", shown(line.rel)), [&] {
    return reach(of_.root, line.parts, line.existing, line.folder_dev, line.folder_ino, Reach::live, true);
  });
  if (!reached.fd) throw os_error(ENOENT, "moving", shown(line.rel));
  const int folder = reached.fd.get();
  if (line.old) {
    // The aside name carries the stage's random part: no one else makes it.
    if (fsio::move_no_replace(folder, name, folder, line.aside) != 0 && errno != ENOENT) {
      throw os_error(errno, "moving", shown(line.rel));
    }
    // Another program's file put there since the plan is no old copy of the change's: it goes back.
    struct stat aside {};
    if (::fstatat(folder, line.aside.c_str(), &aside, AT_SYMLINK_NOFOLLOW) == 0) {
      if (!identity_of(aside).same_entry(*line.was)) {
        fsio::move_no_replace(folder, line.aside, folder, name);
        throw Error(fmt::format("moving {}: another program changed the file there meanwhile", shown(line.rel)));
      }
    }
  }
  // Nothing may stand at the name now: a file another program put there meanwhile is kept, and the change is
  // undone.
  constexpr std::string_view arrived_text = "another program put a file there meanwhile, which is kept";
  const auto arrived = [&] { return Error(fmt::format("moving {}: {}", shown(line.rel), arrived_text)); };
  // The owner's lock holds off every program of ours; where the file system refuses the no-replace flag, only a
  // file the player makes at this very name in the instant after the check would be replaced.
  if (fsio::move_no_replace(stage, line.staged, folder, name) != 0) {
    if (errno == EEXIST) throw arrived();
    if (errno != EXDEV) throw os_error(errno, "moving", fmt::format("{}/{} to {}", of_.name, line.staged, shown(line.rel)));
    // Into a folder the player linked to another disk: a whole, flushed copy takes the place at once.
    with_context(fmt::format("moving {}", shown(line.rel)), [&] {
      const fsio::Fd from(::openat(stage, line.staged.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
      if (!from) throw io_error(errno);
      const auto& temporary = line.copy;
      const fsio::Fd to(::openat(folder, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
      if (!to) throw io_error(errno);
      constexpr std::uint64_t chunk = 1 << 20;
      while (true) {
        const auto piece = fsio::read_up_to(from.get(), chunk);
        fsio::write_all(to.get(), piece);
        if (piece.size() < chunk) break;
      }
      if (::fsync(to.get()) != 0) throw io_error(errno);
      if (fsio::move_no_replace(folder, temporary, folder, name) != 0) {
        const int error = errno;
        ::unlinkat(folder, temporary.c_str(), 0);
        if (error == EEXIST) throw Error(std::string(arrived_text));
        throw io_error(error);
      }
      if (::unlinkat(stage, line.staged.c_str(), 0) != 0) throw io_error(errno);
    });
  }
  const auto folder_text =
      line.parts.size() == 1 ? of_.root_path.string() : fmt::format("the folder of {}", shown(line.rel));
  for (auto& made_in : reached.made_in) touched_.emplace_back(std::move(made_in), folder_text);
  touched_.emplace_back(std::move(reached.fd), folder_text);
  pass(Change::Point::moved);
}

// The files to drop, as they stand now, go into the commit line.
void Applying::commit() {
  for (const auto& rel : of_.drops) {
    DropLine drop{rel, *parts_of(rel), 0, 0, std::nullopt};
    if (is_protected(rel, of_.protected_folders) || puts(rel)) continue;
    const auto reached = with_context(fmt::format("removing {}", shown(rel)), [&] {
      return reach(of_.root, drop.parts, drop.parts.size() - 1, 0, 0, Reach::live, false);
    });
    if (!reached.fd) continue;
    // The very file found is what goes, never one another program puts there later.
    drop.was = with_context(fmt::format("reading {}", shown(rel)),
                            [&] { return record_of(reached.fd.get(), drop.parts.back()); });
    struct stat info {};
    if (!drop.was || ::fstat(reached.fd.get(), &info) != 0) continue;
    drop.folder_dev = info.st_dev;
    drop.folder_ino = info.st_ino;
    drops_.push_back(std::move(drop));
  }
  with_context(fmt::format("writing {}", journal_rel_),
               [&] { write_synced(journal_.get(), lines_.line(to_line(drops_).dump())); });
  committed_ = true;
  pass(Change::Point::committed);
}

// From the commit on the change is finished, never undone: a drop that fails leaves the journal for the next
// recovery. The stage goes here, not quietly later: a failure is told, and the next recovery removes what is left.
void Applying::drop_files() {
  const int root = of_.root;
  const int stage = of_.stage;
  try {
    finish_all(root, of_.root_path, plan_, drops_, Reach::live, shown_);
  } catch (...) {
    of_.keep = true;
    throw;
  }
  if (::unlinkat(stage, std::string(journal_name).c_str(), 0) != 0 && errno != ENOENT) {
    throw os_error(errno, "removing", journal_rel_);
  }
  journal_.reset();
  const auto scratch_rel = fmt::format("{}/{}", of_.name, scratch_name);
  if (exists_at(stage, std::string(scratch_name))) {
    with_context(fmt::format("removing {}", scratch_rel), [&] { fsio::remove_entry(of_.scratch); });
  }
  if (::unlinkat(root, of_.name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
    throw os_error(errno, "removing", of_.name);
  }
  of_.removed = true;
  sync_fd(root, of_.root_path.string());
}

void Applying::undo() {
  Outcome outcome;
  try {
    undo_all(of_.root, plan_, of_.protected_folders, Reach::live, outcome);
    if (outcome.failed.empty() && journal_) {
      if (::unlinkat(of_.stage, std::string(journal_name).c_str(), 0) != 0) outcome.failed.push_back("journal");
    }
  } catch (const std::exception&) {
    outcome.failed.push_back("undo");
  }
  // What could not be put back waits, journalled, for the next recovery.
  if (!outcome.failed.empty() || !outcome.kept.empty()) of_.keep = !outcome.failed.empty();
}

}  // namespace

void Change::apply() {
  if (applied_) throw Error("a change is applied once");
  applied_ = true;
  Applying run({root_fd_.get(), root_, stage_lock_->fd(), name_, scratch_, protected_, puts_, drops_, passed_, keep_,
                removed_},
               [this](const std::string& rel) {
                 return !shown_below_.empty() && below(rel, shown_below_) && rel != shown_below_
                            ? rel.substr(shown_below_.size() + 1)
                            : rel;
               });
  run.plan();
  try {
    run.write_plan();
    run.move_files();
    run.commit();
    // Tried twice: a passing failure then leaves nothing to tidy, and the change is made whole.
    try {
      run.drop_files();
    } catch (const std::exception&) {
      run.drop_files();
    }
  } catch (...) {
    if (run.committed()) {
      // Told as what it is: the change stands, only its tidying is left.
      keep_ = !removed_;
      auto chain = error_chain(std::current_exception());
      chain.insert(chain.begin(), "the change is made; left to tidy");
      throw Committed(std::move(chain));
    }
    run.undo();
    throw;
  }
}

}  // namespace zarvo_core::staged_change
