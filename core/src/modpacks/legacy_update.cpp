// The stage that an update of the program's earlier version left beside the instances when a kill cut it short.
//
// That version gathered an update in "instances/.zarvo-update-<16 hex>/": "files/" and "overrides/" held the new
// files not yet moved, "old/<n>" the file that move n set aside, and "journal" one JSON line per step, each on
// disk before its step: {"begin"} (the instance, its owned-files record and instance.json before and after),
// one {"move"} per file (absolute paths in hex), and {"saved"} once both records were written (the files to drop,
// the mods renewed). It is read with the rules every change is read back by today: each path lies inside its
// instance or its stage and is reached without following a link, nothing below "saves" is replaced or removed,
// and a file is undone only while it can be shown to be the one the update put there. Where that cannot be
// told, nothing is guessed: the stage moves into the instance's folder as a visible folder and the instance is
// shown needing repair, with every file it kept named.
//
// What is done is decided once, before anything changes, and that decision ("plan" in the stage) is on disk
// before the first step: a start that is cut short again takes up the plan where it stopped instead of judging
// a half-undone instance anew. Every step is one a later start can repeat.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "modpacks/modpack_parts.hpp"
#include "zarvo_core/base/archive.hpp"
#include "zarvo_core/base/error.hpp"
#include "zarvo_core/base/fsio.hpp"
#include "zarvo_core/base/hashing.hpp"
#include "zarvo_core/base/json.hpp"
#include "zarvo_core/base/staged_change.hpp"
#include "zarvo_core/base/text.hpp"
#include "zarvo_core/content/mods.hpp"

namespace zarvo_core::modpack::parts {

namespace fs = std::filesystem;
using instance::Instance;

namespace {

constexpr std::string_view journal_name = "journal";
constexpr std::string_view plan_name = "plan";
// Far above the journal of an update of thousands of files; a journal over it is damage, never read whole.
constexpr std::uint64_t max_journal_bytes = 64ull << 20;
// The begin line holds three records in hex.
constexpr std::uint64_t max_line_bytes = 6 * fsio::document_cap + 4096;
constexpr std::string_view failed_prefix = "an interrupted update by an earlier version of Zarvo could not be undone";

// What cannot be undone safely: the stage is handed to the player for repair.
struct Damage : Error {
  using Error::Error;
};

using Parts = std::vector<std::string>;

std::string joined(std::span<const std::string> parts) { return text::join(parts, "/"); }

std::string bytes_of(std::string_view hex) {
  auto bytes = hashing::from_hex(hex);
  if (!bytes) throw Damage("a path in the journal is not hex");
  return std::move(*bytes);
}

// The names of an absolute path of the journal below `folder`, held to the safe-entry rule.
Parts below(const nlohmann::json& value, const fs::path& folder) {
  const fs::path path(bytes_of(value.get<std::string>()));
  auto parts = fsio::is_within(path, folder) ? archive::relative_parts(path.lexically_relative(folder).generic_string())
                                             : std::nullopt;
  if (!parts || parts->empty()) throw Damage(fmt::format("the journal names a path outside its place: {}", path.string()));
  return *parts;
}

bool in_saves(const Parts& rel) { return rel.size() > 2 && rel[0] == "game" && rel[1] == "saves"; }

// ---- the journal ---------------------------------------------------------------------------------------------

struct Begin {
  std::string id;
  std::optional<std::string> owned;
  std::string record;
  std::string new_record;
};

struct Move {
  Parts dest;                  // below the instance's folder, "game/…"
  Parts staged;                // below the stage, "files/…" or "overrides/…"
  std::optional<std::string> aside;  // its name in "old/"
  std::vector<Parts> made;     // folders it made, below the instance's folder, innermost first
  std::vector<std::string> temporaries;  // the copy names beside `dest` when a move crossed disks
};

struct Saved {
  std::vector<Parts> drop;
  std::vector<std::string> renewed;
};

struct Journal {
  // The instance's folder and the stage as the journal names them: a data folder moved or copied elsewhere
  // since keeps its layout below them.
  fs::path inst;
  fs::path stage;
  std::vector<Move> moves;
  std::optional<Saved> saved;
  std::vector<std::string> known;  // "old/2 is the earlier game/mods/same.jar", for the repair's text
};

// The journal's complete lines, read as a stream: a last one a kill cut short was never acted on, and neither a
// line nor the whole is let past its cap.
class Lines {
 public:
  explicit Lines(int fd) : fd_(fd) {}
  std::optional<std::string> next() {
    while (true) {
      if (const auto end = buffer_.find('\n', scanned_); end != std::string::npos) {
        std::string line = buffer_.substr(start_, end - start_);
        start_ = scanned_ = end + 1;
        ++count_;
        return line;
      }
      scanned_ = buffer_.size();
      if (buffer_.size() - start_ > max_line_bytes) {
        throw Damage(fmt::format("line {} of the update's journal is too long", count_ + 1));
      }
      if (ended_) return std::nullopt;
      constexpr std::uint64_t chunk = 1 << 16;
      auto read = fsio::read_up_to(fd_, chunk);
      ended_ = read.size() < chunk;
      total_ += read.size();
      if (total_ > max_journal_bytes) throw Damage("the update's journal is too large");
      // Only the line being read is kept: what was handed out goes before more is read.
      buffer_.erase(0, start_);
      scanned_ -= start_;
      start_ = 0;
      buffer_ += read;
    }
  }

 private:
  int fd_;
  std::string buffer_;
  std::size_t start_ = 0;  // where the next line begins in buffer_
  std::size_t scanned_ = 0;
  std::size_t count_ = 0;
  std::uint64_t total_ = 0;
  bool ended_ = false;
};

nlohmann::json parsed(std::string_view line, std::size_t n) {
  try {
    return json::parse_value(line);
  } catch (const std::exception&) {
    throw Damage(fmt::format("line {} of the update's journal is damaged", n));
  }
}

Begin read_begin(const nlohmann::json& line) {
  const auto& b = line.at("begin");
  Begin begin{b.at("instance").get<std::string>(), std::nullopt, bytes_of(b.at("record").get<std::string>()),
              bytes_of(b.at("new_record").get<std::string>())};
  if (!b.at("owned").is_null()) begin.owned = bytes_of(b.at("owned").get<std::string>());
  if (!instance::is_valid_id(begin.id)) throw Damage("the update's journal names no instance");
  return begin;
}

// A copy name of the earlier version's, never anything else: a removal by the journal reaches nothing more.
std::optional<std::string> copy_name(const nlohmann::json& value) {
  auto name = value.get<std::string>();
  if (name.empty()) return std::nullopt;
  if (!fsio::is_hidden_temporary(name)) throw Damage(fmt::format("the journal names an unknown file: {}", name));
  return name;
}

Move read_move(const nlohmann::json& m, std::size_t index, const fs::path& inst, const fs::path& stage) {
  Move move;
  move.dest = below(m.at("dest"), inst);
  if (move.dest.size() < 2 || move.dest[0] != "game") {
    throw Damage(fmt::format("the journal names a file outside the game folder: {}", joined(move.dest)));
  }
  move.staged = below(m.at("staged"), stage);
  if (move.staged.size() < 2 || (move.staged[0] != "files" && move.staged[0] != "overrides")) {
    throw Damage(fmt::format("the journal names a new file outside its stage: {}", joined(move.staged)));
  }
  if (!m.at("aside").is_null()) {
    // The earlier version set move n's file aside as "old/<n>": any other name is not a line in its place.
    const auto aside = below(m.at("aside"), stage);
    if (aside != Parts{"old", std::to_string(index)}) {
      throw Damage(fmt::format("line {} of the update's journal is out of its place", index + 2));
    }
    if (in_saves(move.dest)) throw Damage(fmt::format("the journal would replace a world's file: {}", joined(move.dest)));
    move.aside = aside[1];
  }
  for (const auto& folder : m.at("made")) {
    auto made = below(folder, inst);
    const Parts on_way(move.dest.begin(), move.dest.begin() + static_cast<std::ptrdiff_t>(std::min(made.size(), move.dest.size() - 1)));
    if (made.size() < 2 || made.size() >= move.dest.size() || made != on_way) {
      throw Damage(fmt::format("the journal names a folder not on the way to {}", joined(move.dest)));
    }
    move.made.push_back(std::move(made));
  }
  for (const auto* key : {"temporary", "back"}) {
    if (auto name = copy_name(m.at(key))) move.temporaries.push_back(std::move(*name));
  }
  return move;
}

// Where the journal's first move says the stage stood: the instances folder of then, with the same stage name.
void find_roots(const nlohmann::json& move, const std::string& id, Journal& out) {
  const auto staged = bytes_of(move.at("staged").get<std::string>());
  const auto name = "/" + out.stage.filename().string() + "/";
  const auto at = staged.find(name);
  if (at == std::string::npos || !staged.starts_with('/')) {
    throw Damage(fmt::format("the journal names a path outside its place: {}", staged));
  }
  out.stage = fs::path(staged.substr(0, at + name.size() - 1));
  out.inst = out.stage.parent_path() / id;
}

// Into `out`, so what was read before a damaged line still names the files it set aside.
void read_rest(Lines& lines, const std::string& id, Journal& out) {
  for (std::size_t n = 2;; ++n) {
    const auto text = lines.next();
    if (!text) return;
    const auto line = parsed(*text, n);
    try {
      if (out.saved) throw Damage(fmt::format("line {} of the update's journal follows its end", n));
      if (const auto it = line.find("move"); it != line.end()) {
        if (out.moves.empty()) find_roots(*it, id, out);
        out.moves.push_back(read_move(*it, out.moves.size(), out.inst, out.stage));
        if (const auto& move = out.moves.back(); move.aside) {
          out.known.push_back(fmt::format("old/{} is the earlier {}", *move.aside, joined(move.dest)));
        }
      } else if (const auto it = line.find("saved"); it != line.end()) {
        Saved saved;
        for (const auto& path : it->at("drop")) {
          auto rel = below(path, out.inst);
          if (rel.size() < 2 || rel[0] != "game" || in_saves(rel)) {
            throw Damage(fmt::format("the journal would remove a file it may not: {}", joined(rel)));
          }
          saved.drop.push_back(std::move(rel));
        }
        saved.renewed = it->at("renewed").get<std::vector<std::string>>();
        out.saved = std::move(saved);
      } else {
        throw Damage(fmt::format("line {} of the update's journal is of no known kind", n));
      }
    } catch (const nlohmann::json::exception&) {
      throw Damage(fmt::format("line {} of the update's journal is damaged", n));
    }
  }
}

// ---- reaching files ------------------------------------------------------------------------------------------

fsio::Fd open_folder(int at, const std::string& name) {
  return fsio::Fd(::openat(at, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

// The folder holding the last of `rel` below `root`, or none where a folder on the way is missing (nothing of
// the update can be below it). A link on the way is damage: where the earlier version followed it to cannot be
// told now.
fsio::Fd folder_of(int root, const Parts& rel) {
  fsio::Fd current(::dup(root));
  if (!current) throw io_error(errno);
  for (std::size_t i = 0; i + 1 < rel.size(); ++i) {
    auto next = open_folder(current.get(), rel[i]);
    if (!next) {
      if (errno == ENOENT || errno == ENOTDIR) {
        struct stat info {};
        if (::fstatat(current.get(), rel[i].c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(info.st_mode)) {
          throw Damage(fmt::format("{} is a link", joined(std::span(rel).first(i + 1))));
        }
        return {};
      }
      if (errno == ELOOP) {
        throw Damage(fmt::format("{} is a link", joined(std::span(rel).first(i + 1))));
      }
      throw io_error(errno);
    }
    current = std::move(next);
  }
  return current;
}

std::optional<struct stat> info_at(int folder, const std::string& name) {
  struct stat info {};
  if (::fstatat(folder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
  return info;
}

bool not_later(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec <= b.tv_nsec);
}

// Whether the file at `name` is still the one the update moved there. The earlier version recorded nothing of
// the bytes it placed, but the move changed the file and the stage folder it left at one moment, and nothing
// has changed that folder since: a file put there, or changed, after the kill is newer than it.
bool still_placed(int folder, const std::string& name, const std::optional<struct stat>& source) {
  const auto info = info_at(folder, name);
  return info && source && S_ISREG(info->st_mode) && not_later(info->st_ctim, source->st_mtim);
}

bool same_bytes(int folder_a, const std::string& a, int folder_b, const std::string& b) {
  const fsio::Fd left(::openat(folder_a, a.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  const fsio::Fd right(::openat(folder_b, b.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat l {}, r {};
  if (!left || !right || ::fstat(left.get(), &l) != 0 || ::fstat(right.get(), &r) != 0 || !S_ISREG(l.st_mode) ||
      !S_ISREG(r.st_mode) || l.st_size != r.st_size) {
    return false;
  }
  constexpr std::uint64_t chunk = 1 << 20;
  while (true) {
    const auto x = fsio::read_up_to(left.get(), chunk);
    if (x != fsio::read_up_to(right.get(), chunk)) return false;
    if (x.size() < chunk) return true;
  }
}

std::optional<std::string> read_record(const fs::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0 && errno == ENOENT) return std::nullopt;
  return fsio::read_regular(path, fsio::document_cap);
}

void sync_folder(int fd) {
  if (::fsync(fd) != 0 && errno != EINVAL) throw io_error(errno);
}

// ---- settling ------------------------------------------------------------------------------------------------

struct Places {
  fsio::Fd inst;
  fsio::Fd stage;
  fsio::Fd old;  // none when the update set nothing aside
};

bool exists_in(const fsio::Fd& folder, const std::string& name) {
  return folder && info_at(folder.get(), name).has_value();
}

// The entry at a place: its device and inode; none when nothing stands there.
using Entry = std::optional<std::pair<std::uint64_t, std::uint64_t>>;

Entry entry_of(int folder, const std::string& name) {
  const auto info = info_at(folder, name);
  if (!info) return std::nullopt;
  return std::pair<std::uint64_t, std::uint64_t>{info->st_dev, info->st_ino};
}

// What is done at one move's place (undone in reverse) or at one file to drop, decided before anything changes.
struct Step {
  enum class Do { leave, back, keep, remove };
  Do what = Do::leave;
  Entry entry;       // the file that stood at the place when it was decided
  std::string kept;  // for keep: the name the set-aside copy is kept under
};

constexpr std::array<std::string_view, 4> step_names = {"leave", "back", "keep", "remove"};

std::string plan_text(const std::vector<Step>& plan) {
  nlohmann::json steps = nlohmann::json::array();
  for (const auto& step : plan) {
    nlohmann::json line = {{"do", step_names[static_cast<std::size_t>(step.what)]}, {"kept", step.kept}};
    line["entry"] = step.entry ? nlohmann::json::array({step.entry->first, step.entry->second}) : nlohmann::json();
    steps.push_back(std::move(line));
  }
  return nlohmann::json{{"steps", std::move(steps)}}.dump();
}

std::vector<Step> read_plan(const std::string& text, std::size_t count) {
  try {
    std::vector<Step> plan;
    const auto doc = json::parse_value(text);
    for (const auto& line : doc.at("steps")) {
      Step step;
      const auto what = std::find(step_names.begin(), step_names.end(), line.at("do").get<std::string>());
      if (what == step_names.end()) throw Damage("");
      step.what = static_cast<Step::Do>(what - step_names.begin());
      if (const auto& entry = line.at("entry"); !entry.is_null()) {
        step.entry = std::pair{entry.at(0).get<std::uint64_t>(), entry.at(1).get<std::uint64_t>()};
      }
      step.kept = line.at("kept").get<std::string>();
      if (step.what == Step::Do::keep) {
        const auto name = archive::relative_parts(step.kept);
        if (!name || name->size() != 1) throw Damage("");
      }
      plan.push_back(std::move(step));
    }
    if (plan.size() != count) throw Damage("");
    return plan;
  } catch (const std::exception&) {
    throw Damage("the plan of an earlier try at undoing the update is damaged");
  }
}

std::string free_kept_name(int folder, const std::string& name) {
  for (int n = 1;; ++n) {
    auto kept = staged_change::kept_name(name, n);
    if (!info_at(folder, kept)) return kept;
  }
}

// Files whose owner cannot be told: nothing is undone around them, the whole is handed over.
[[noreturn]] void unclear(const std::vector<std::string>& files) {
  throw Damage(fmt::format("whether {} still {} the update placed cannot be told (another program may have changed "
                           "{} since)",
                           text::join(files, ", "), files.size() == 1 ? "is the file" : "are the files",
                           files.size() == 1 ? "it" : "them"));
}

// How each move is undone. A set-aside copy goes back only over the update's own file: one the stage still
// holds the bytes of, or one whose change is not later than the stage's, which a copy or a restore never
// passes for; a file with other bytes than the update's is another program's, and the copy is kept beside it.
std::vector<Step> decide_undo(const Places& at, const Journal& journal) {
  std::vector<Step> plan;
  std::vector<std::string> unknown;
  for (const auto& move : journal.moves) {
    Step step;
    const auto folder = folder_of(at.inst.get(), move.dest);
    const auto source = folder_of(at.stage.get(), move.staged);
    const bool staged = source && info_at(source.get(), move.staged.back()).has_value();
    std::optional<struct stat> source_info;
    if (struct stat info {}; source && ::fstat(source.get(), &info) == 0) source_info = info;
    const bool aside = move.aside && exists_in(at.old, *move.aside);
    if (move.aside && !aside) {
      // Set aside first, then replaced: a new file moved without its old one beside it is no state that was.
      if (!staged) throw Damage(fmt::format("the earlier {} is missing from the stage", joined(move.dest)));
    } else if (!folder) {
      if (aside) throw Damage(fmt::format("the folder of {} is gone", joined(move.dest)));
    } else if (!in_saves(move.dest)) {  // a world's file stays, whoever made it
      const auto& name = move.dest.back();
      step.entry = entry_of(folder.get(), name);
      const bool same = staged && step.entry && same_bytes(at.stage.get(), joined(move.staged), folder.get(), name);
      const bool ours = same || (!staged && step.entry && still_placed(folder.get(), name, source_info));
      if (aside) {
        if (!step.entry || ours) {
          step.what = Step::Do::back;
        } else if (staged) {
          step.what = Step::Do::keep;
          step.kept = free_kept_name(folder.get(), name);
        } else {
          unknown.push_back(joined(move.dest));
        }
      } else if (ours) {
        step.what = Step::Do::remove;
      } else if (step.entry && !staged) {
        unknown.push_back(joined(move.dest));
      }
    }
    plan.push_back(std::move(step));
  }
  if (!unknown.empty()) unclear(unknown);
  return plan;
}

// Every path of the moves is reached once before anything changes: a link met on the way is damage.
void reach_all(const Places& at, const Journal& journal) {
  for (const auto& move : journal.moves) {
    folder_of(at.inst.get(), move.dest);
    folder_of(at.stage.get(), move.staged);
  }
}

// Puts the set-aside copy beside another program's file under a name that says so.
std::string keep_beside(int old, const std::string& aside, int folder, const Parts& dest) {
  for (int n = 1;; ++n) {
    const auto name = staged_change::kept_name(dest.back(), n);
    // Under the instance's lock; a kept name is one the player has not used before (a taken one is passed over).
    if (fsio::move_no_replace(old, aside, folder, name) == 0) {
      Parts kept = dest;
      kept.back() = name;
      return joined(kept);
    }
    if (errno != EEXIST) throw io_error(errno);
  }
}

// Takes the planned undo, in reverse, then puts both records back; every step is passed over once it is done,
// so a later start repeats what a kill cut short. Returns the set-aside copies kept beside other programs' files.
std::vector<std::string> undo(const Places& at, const Begin& begin, const Journal& journal,
                              const std::vector<Step>& plan, const fs::path& inst) {
  std::vector<std::string> kept;
  for (std::size_t i = journal.moves.size(); i-- > 0;) {
    const auto& move = journal.moves[i];
    const auto& step = plan[i];
    const auto here = folder_of(at.inst.get(), move.dest);
    if (!here) continue;
    const int folder = here.get();
    const auto& name = move.dest.back();
    for (const auto& temporary : move.temporaries) fsio::remove_if_stale_at(folder, temporary);
    const bool aside = move.aside && exists_in(at.old, *move.aside);
    if (step.what == Step::Do::back && aside) {
      if (entry_of(folder, name) == step.entry) {
        // Proven: the copy goes back over the file the plan found to be the update's own, or onto an empty place.
        if (::renameat(at.old.get(), move.aside->c_str(), folder, name.c_str()) != 0) throw io_error(errno);
      } else {
        kept.push_back(keep_beside(at.old.get(), *move.aside, folder, move.dest));
      }
    } else if (step.what == Step::Do::keep) {
      Parts planned = move.dest;
      planned.back() = step.kept;
      kept.push_back(aside ? keep_beside(at.old.get(), *move.aside, folder, move.dest) : joined(planned));
    } else if (step.what == Step::Do::remove && entry_of(folder, name) == step.entry) {
      // Proven: the update's own file (its bytes or its change time said so), still the very one.
      if (::unlinkat(folder, name.c_str(), 0) != 0 && errno != ENOENT) throw io_error(errno);
    }
    sync_folder(folder);
    for (const auto& made : move.made) {
      const auto above = folder_of(at.inst.get(), made);
      if (above && ::unlinkat(above.get(), made.back().c_str(), AT_REMOVEDIR) == 0) sync_folder(above.get());
    }
  }
  const auto owned_path = inst / owned_file;
  if (begin.owned) {
    if (read_record(owned_path) != begin.owned) fsio::write_atomic(owned_path, *begin.owned);
  } else if (::unlink(owned_path.c_str()) != 0 && errno != ENOENT) {
    throw io_error(errno).with_context(fmt::format("removing {}", owned_path.string()));
  }
  const auto record_path = inst / "instance.json";
  if (read_record(record_path) == begin.new_record) fsio::write_atomic(record_path, begin.record);
  return kept;
}

// Which files the new version dropped go: each only while it is still the file that stood there before the
// update, its change not later than the journal's last; one changed since (the player's, or any file once a
// restore or a copy gave it a new change time) is kept and named.
std::vector<Step> decide_finish(const Places& at, const Saved& saved, const struct stat& journal) {
  std::vector<Step> plan;
  for (const auto& rel : saved.drop) {
    Step step;
    if (const auto folder = folder_of(at.inst.get(), rel)) {
      const auto info = info_at(folder.get(), rel.back());
      if (info && !S_ISDIR(info->st_mode)) {
        step.entry = entry_of(folder.get(), rel.back());
        step.what = not_later(info->st_ctim, journal.st_mtim) ? Step::Do::remove : Step::Do::keep;
      }
    }
    plan.push_back(std::move(step));
  }
  return plan;
}

// Completes an update whose records were both saved: the planned drops, then the records of the renewed mods.
// Returns the files kept that the new version dropped.
std::vector<std::string> finish(const paths::Dirs& dirs, const Places& at, const std::string& id, const Saved& saved,
                                const std::vector<Step>& plan) {
  std::vector<std::string> kept;
  for (std::size_t i = 0; i < saved.drop.size(); ++i) {
    if (plan[i].what == Step::Do::keep) kept.push_back(joined(saved.drop[i]));
    if (plan[i].what != Step::Do::remove) continue;
    const auto folder = folder_of(at.inst.get(), saved.drop[i]);
    if (!folder || entry_of(folder.get(), saved.drop[i].back()) != plan[i].entry) continue;
    // Proven: the file that stood there before the update, which the new version no longer has.
    if (::unlinkat(folder.get(), saved.drop[i].back().c_str(), 0) != 0 && errno != ENOENT) throw io_error(errno);
    sync_folder(folder.get());
  }
  const auto record = Instance::load(dirs, id);
  if (const auto records = renewed_records(dirs, record, saved.renewed)) {
    fsio::write_atomic(mods::records_path(dirs, record, mods::Kind::mod), *records);
  }
  return kept;
}

bool nothing_set_aside(const fs::path& stage) {
  const fsio::Fd old(::open((stage / "old").c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!old) return errno == ENOENT;
  std::error_code ec;
  return fsio::entry_names(old.get(), ec).empty() && !ec;
}

// The journal goes first: once it is gone the stage holds neither a journal nor a set-aside file, and what is
// left of it goes at the next start without a second look, so nothing after it is a failure to report.
void remove_stage(const fs::path& stage) {
  if (::unlink((stage / journal_name).c_str()) != 0 && errno != ENOENT) {
    throw io_error(errno).with_context(fmt::format("removing {}", (stage / journal_name).string()));
  }
  try {
    if (const fsio::Fd folder(::open(stage.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)); folder) {
      sync_folder(folder.get());
    }
    fsio::remove_entry(stage);
    const fsio::Fd parent(::open(stage.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (parent) sync_folder(parent.get());
  } catch (const std::exception&) {
    // Removed at the next start.
  }
}

// Moves the stage into the instance's folder as a visible folder and shows the instance needing repair, with
// every file the update set aside named, and every file whose owner could not be told.
void hand_over(const fs::path& inst, const fs::path& stage, const std::string& why,
               const std::vector<std::string>& known) {
  const auto suffix = stage.filename().string().substr(legacy_stage_prefix.size());
  std::string name = fmt::format("zarvo-kept-update-{}", suffix);
  for (int n = 2;; ++n) {
    // Under the instance's lock no program of ours makes this name, and a folder the player made there with
    // anything in it refuses the rename by itself.
    if (fsio::move_no_replace(stage, inst / name) == 0) break;
    if (errno != EEXIST) {
      name.clear();  // left where it is, named from the instance's folder; the next start looks again
      break;
    }
    name = fmt::format("zarvo-kept-update-{}-{}", suffix, n);
  }
  const fs::path kept_folder = name.empty() ? stage : inst / name;
  const std::string shown = name.empty() ? fmt::format("../{}", stage.filename().string()) : name;
  if (!name.empty()) {
    const fsio::Fd folder(::open(inst.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder) sync_folder(folder.get());
  }
  staged_change::Report report;
  report.outcome = staged_change::Report::Outcome::needs_repair;
  report.stage = shown;
  std::error_code ec;
  for (fs::directory_iterator it(kept_folder / "old", ec), end; !ec && it != end; it.increment(ec)) {
    report.kept.push_back(fmt::format("{}/old/{}", shown, it->path().filename().string()));
  }
  std::sort(report.kept.begin(), report.kept.end());
  report.what = fmt::format("an update by an earlier version of Zarvo was cut short and cannot be undone safely: {}; "
                            "the files it set aside are in {}",
                            why, shown);
  for (const auto& line : known) report.what += "; " + line;
  staged_change::write_report(inst, report);
}

// A report an earlier try left of its failure, now that the update is settled.
void clear_failure(const fs::path& inst) {
  if (const auto earlier = staged_change::last_report(inst); earlier && earlier->what.starts_with(failed_prefix)) {
    staged_change::clear_report(inst);
  }
}

std::optional<std::string> read_plan_file(const fs::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0 && errno == ENOENT) return std::nullopt;
  return fsio::read_regular(path, max_journal_bytes);
}

}  // namespace

bool recover_legacy_update(const paths::Dirs& dirs, const fs::path& stage) {
  const fsio::Fd file(::open((stage / journal_name).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat journal_info {};
  const bool no_journal = !file && errno == ENOENT;
  if (!file || ::fstat(file.get(), &journal_info) != 0 || !S_ISREG(journal_info.st_mode)) {
    if (!no_journal || !nothing_set_aside(stage)) return false;  // the player's files with nothing to tell whose
    // Cut short before its journal, or while it was removed: the stage holds only new files.
    remove_stage(stage);
    return true;
  }
  Lines lines(file.get());
  std::optional<std::string> first;
  try {
    first = lines.next();
  } catch (const std::exception&) {
    return false;  // not a journal that can be read: left as it is
  }
  if (!first) {
    if (!nothing_set_aside(stage)) return false;  // files set aside with no line that names an instance
    // Cut short before the change began: the stage holds only new files.
    remove_stage(stage);
    return true;
  }
  Begin begin;
  try {
    begin = read_begin(parsed(*first, 1));
  } catch (const std::exception&) {
    return false;  // names no instance to settle it for or to show it on
  }
  const auto held = instance::try_lock_instance(dirs, begin.id, std::chrono::milliseconds(0));
  if (!held) return false;  // settled at a later start, once no other program holds the instance
  const auto inst = dirs.instance_dir(begin.id);
  struct stat record_info {};
  if (::lstat((inst / "instance.json").c_str(), &record_info) != 0) {
    // The instance cannot be reached (its folder on a disk not mounted now, or moved by hand): what the update
    // changed is there still, and the player's files the stage holds wait for a start that finds it.
    return false;
  }
  Journal journal;
  try {
    if (static_cast<std::uint64_t>(journal_info.st_size) > max_journal_bytes) {
      throw Damage("the update's journal is too large");
    }
    journal.inst = inst;
    journal.stage = stage;
    read_rest(lines, begin.id, journal);
    Places at{fsio::Fd(::open(inst.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)),
              fsio::Fd(::open(stage.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)), {}};
    if (!at.inst || !at.stage) throw io_error(errno);
    at.old = open_folder(at.stage.get(), "old");
    if (at.old) {
      // A copy the journal does not account for is the player's file all the same: its line was lost.
      for (const auto& name : fsio::entry_names(at.old.get())) {
        const auto named = std::any_of(journal.moves.begin(), journal.moves.end(),
                                       [&](const Move& move) { return move.aside == name; });
        if (!named) throw Damage(fmt::format("the stage holds old/{}, which its journal does not name", name));
      }
    }
    // The instance is the one the update changed only while its record is one the update knew.
    const auto record = read_record(inst / "instance.json");
    const bool as_new = record == begin.new_record;
    if (!as_new && (journal.saved || record != begin.record)) {
      throw Damage("the instance was changed after its update was cut short");
    }
    const auto plan_path = stage / plan_name;
    const std::size_t count = journal.saved ? journal.saved->drop.size() : journal.moves.size();
    std::vector<Step> plan;
    if (const auto text = read_plan_file(plan_path)) {
      plan = read_plan(*text, count);
    } else {
      if (journal.saved) {
        reach_all(at, journal);
        plan = decide_finish(at, *journal.saved, journal_info);
      } else {
        plan = decide_undo(at, journal);
      }
      fsio::write_atomic(plan_path, plan_text(plan));
    }
    staged_change::Report report;
    if (journal.saved) {
      report.kept = finish(dirs, at, begin.id, *journal.saved, plan);
      report.outcome = staged_change::Report::Outcome::needs_repair;
      report.what = "an update by an earlier version of Zarvo was finished, but files it was to remove had been "
                    "changed since and were kept";
      // What the update set aside was replaced for good once both its records were saved.
      if (at.old) fsio::remove_entry(stage / "old");
    } else {
      report.kept = undo(at, begin, journal, plan, inst);
      report.outcome = staged_change::Report::Outcome::undone;
      report.what = "an interrupted update was undone, but another program had changed files it placed";
    }
    if (report.kept.empty()) {
      clear_failure(inst);
    } else {
      staged_change::write_report(inst, report);
      instance::note_report(dirs, begin.id);
    }
    remove_stage(stage);
    return true;
  } catch (const Damage& e) {
    try {
      hand_over(inst, stage, e.what(), journal.known);
      instance::note_report(dirs, begin.id);
    } catch (const std::exception&) {
      return false;
    }
    return true;
  } catch (const std::exception& e) {
    // Each step is safe to repeat: what is left is taken up at the next start, and shown meanwhile.
    try {
      staged_change::Report report;
      report.outcome = staged_change::Report::Outcome::needs_repair;
      report.what = fmt::format("{}: {}", failed_prefix, e.what());
      staged_change::write_report(inst, report);
      instance::note_report(dirs, begin.id);
    } catch (const std::exception&) {
    }
    return false;
  }
}

}  // namespace zarvo_core::modpack::parts
