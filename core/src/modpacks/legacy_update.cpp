// The stage that an update of the program's earlier version left beside the instances when a kill cut it short.
//
// That version gathered an update in "instances/.zarvo-update-<16 hex>/": "files/" and "overrides/" held the new
// files not yet moved, "old/<n>" the file that move n set aside, and "journal" one JSON line per step, each on
// disk before its step: {"begin"} (the instance, its owned-files record and instance.json before and after),
// one {"move"} per file (absolute paths in hex), and {"saved"} once both records were written (the files to drop,
// the mods renewed). It is read once, with the rules every change is read back by today: each path lies inside
// its instance or its stage and is reached without following a link, nothing below "saves" is replaced or
// removed, and a file is undone only while it is still the one the update put there. Where that cannot be told,
// nothing is guessed: the stage moves into the instance's folder as a visible folder and the instance is shown
// needing repair, with every file it kept named.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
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
constexpr std::uint64_t max_journal_bytes = 256ull << 20;  // the earlier version's own cap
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
  std::vector<Move> moves;
  std::optional<Saved> saved;
  std::vector<std::string> known;  // "old/2 is the earlier game/mods/same.jar", for the repair's text
};

// The complete lines; a last one a kill cut short was never acted on.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> out;
  for (std::size_t at = 0, end; (end = text.find('\n', at)) != std::string_view::npos; at = end + 1) {
    out.push_back(text.substr(at, end - at));
  }
  return out;
}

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

// Into `out`, so what was read before a damaged line still names the files it set aside.
void read_rest(const std::vector<std::string_view>& lines, const fs::path& inst, const fs::path& stage, Journal& out) {
  for (std::size_t n = 1; n < lines.size(); ++n) {
    const auto line = parsed(lines[n], n + 1);
    try {
      if (out.saved) throw Damage(fmt::format("line {} of the update's journal follows its end", n + 1));
      if (const auto it = line.find("move"); it != line.end()) {
        out.moves.push_back(read_move(*it, out.moves.size(), inst, stage));
        if (const auto& move = out.moves.back(); move.aside) {
          out.known.push_back(fmt::format("old/{} is the earlier {}", *move.aside, joined(move.dest)));
        }
      } else if (const auto it = line.find("saved"); it != line.end()) {
        Saved saved;
        for (const auto& path : it->at("drop")) {
          auto rel = below(path, inst);
          if (rel.size() < 2 || rel[0] != "game" || in_saves(rel)) {
            throw Damage(fmt::format("the journal would remove a file it may not: {}", joined(rel)));
          }
          saved.drop.push_back(std::move(rel));
        }
        saved.renewed = it->at("renewed").get<std::vector<std::string>>();
        out.saved = std::move(saved);
      } else {
        throw Damage(fmt::format("line {} of the update's journal is of no known kind", n + 1));
      }
    } catch (const nlohmann::json::exception&) {
      throw Damage(fmt::format("line {} of the update's journal is damaged", n + 1));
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

// One move as it stands, looked at before anything changes.
struct Seen {
  fsio::Fd folder;  // the destination's folder; none when it is gone
  bool staged = false;
  std::optional<struct stat> source;  // the staged file's folder in the stage
};

std::vector<Seen> look(const Places& at, const Journal& journal) {
  std::vector<Seen> out;
  for (const auto& move : journal.moves) {
    Seen seen;
    seen.folder = folder_of(at.inst.get(), move.dest);
    const auto source = folder_of(at.stage.get(), move.staged);
    seen.staged = source && info_at(source.get(), move.staged.back()).has_value();
    if (source) {
      struct stat info {};
      if (::fstat(source.get(), &info) == 0) seen.source = info;
    }
    if (move.aside && (!at.old || !info_at(at.old.get(), *move.aside))) {
      // Set aside first, then replaced: a new file moved without its old one beside it is no state that was.
      if (!seen.staged) throw Damage(fmt::format("the earlier {} is missing from the stage", joined(move.dest)));
    } else if (move.aside && !seen.folder) {
      throw Damage(fmt::format("the folder of {} is gone", joined(move.dest)));
    }
    out.push_back(std::move(seen));
  }
  return out;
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

// Undoes the moves in reverse, then puts both records back. Returns the set-aside copies kept beside files
// another program put at their places.
std::vector<std::string> undo(const Places& at, const Begin& begin, const Journal& journal, const fs::path& inst) {
  const auto seen = look(at, journal);
  std::vector<std::string> kept;
  for (std::size_t i = journal.moves.size(); i-- > 0;) {
    const auto& move = journal.moves[i];
    const auto& here = seen[i];
    if (!here.folder) continue;
    const int folder = here.folder.get();
    const auto& name = move.dest.back();
    for (const auto& temporary : move.temporaries) fsio::remove_if_stale_at(folder, temporary);
    if (in_saves(move.dest)) continue;  // a world's file stays, whoever made it
    if (move.aside && at.old && info_at(at.old.get(), *move.aside)) {
      if (!info_at(folder, name) || (!here.staged && still_placed(folder, name, here.source))) {
        if (::renameat(at.old.get(), move.aside->c_str(), folder, name.c_str()) != 0) throw io_error(errno);
      } else {
        kept.push_back(keep_beside(at.old.get(), *move.aside, folder, move.dest));
      }
    } else if (!move.aside) {
      const bool ours = here.staged ? same_bytes(at.stage.get(), joined(move.staged), folder, name)
                                    : still_placed(folder, name, here.source);
      if (ours && ::unlinkat(folder, name.c_str(), 0) != 0 && errno != ENOENT) throw io_error(errno);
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

// Completes an update whose records were both saved: the files the new version dropped go, each only while it
// is still the file that stood there before the update (not one the player put there since), and the records
// of the renewed mods.
void finish(const paths::Dirs& dirs, const Places& at, const std::string& id, const Saved& saved,
            const struct stat& journal) {
  std::vector<fsio::Fd> folders;
  for (const auto& rel : saved.drop) folders.push_back(folder_of(at.inst.get(), rel));
  for (std::size_t i = 0; i < saved.drop.size(); ++i) {
    if (!folders[i]) continue;
    const auto& name = saved.drop[i].back();
    const auto info = info_at(folders[i].get(), name);
    if (!info || S_ISDIR(info->st_mode) || !not_later(info->st_ctim, journal.st_mtim)) continue;
    if (::unlinkat(folders[i].get(), name.c_str(), 0) != 0 && errno != ENOENT) throw io_error(errno);
    sync_folder(folders[i].get());
  }
  const auto record = Instance::load(dirs, id);
  if (const auto records = renewed_records(dirs, record, saved.renewed)) {
    fsio::write_atomic(mods::records_path(dirs, record, mods::Kind::mod), *records);
  }
}

void remove_stage(const fs::path& stage) {
  fsio::remove_entry(stage);
  const fsio::Fd parent(::open(stage.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (parent) sync_folder(parent.get());
}

// Moves the stage into the instance's folder as a visible folder and shows the instance needing repair, with
// every file the update set aside named.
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

}  // namespace

bool recover_legacy_update(const paths::Dirs& dirs, const fs::path& stage) {
  std::string text;
  struct stat journal_info {};
  try {
    const auto path = stage / journal_name;
    text = fsio::read_regular(path, max_journal_bytes);
    if (text.size() > max_journal_bytes || ::stat(path.c_str(), &journal_info) != 0) return false;
  } catch (const std::exception&) {
    return false;  // not a journal that can be read: left as it is
  }
  const auto lines = lines_of(text);
  if (lines.empty()) {
    // Cut short before the change began: the stage holds only new files.
    fsio::remove_quietly(stage);
    return true;
  }
  Begin begin;
  try {
    begin = read_begin(parsed(lines[0], 1));
  } catch (const std::exception&) {
    return false;  // names no instance to settle it for or to show it on
  }
  const auto held = instance::try_lock_instance(dirs, begin.id, std::chrono::milliseconds(0));
  if (!held) return false;  // settled at a later start, once no other program holds the instance
  const auto inst = dirs.instance_dir(begin.id);
  struct stat record_info {};
  if (::lstat((inst / "instance.json").c_str(), &record_info) != 0 && errno == ENOENT) {
    // The instance is gone, and with it what the update changed.
    fsio::remove_quietly(stage);
    return true;
  }
  Journal journal;
  try {
    read_rest(lines, inst, stage, journal);
    Places at{fsio::Fd(::open(inst.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)),
              fsio::Fd(::open(stage.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)), {}};
    if (!at.inst || !at.stage) throw io_error(errno);
    at.old = open_folder(at.stage.get(), "old");
    // The instance is the one the update changed only while its record is one the update knew.
    const auto record = read_record(inst / "instance.json");
    const bool as_new = record == begin.new_record;
    if (!as_new && (journal.saved || record != begin.record)) {
      throw Damage("the instance was changed after its update was cut short");
    }
    if (journal.saved) {
      look(at, journal);  // every path is reached once before anything changes
      finish(dirs, at, begin.id, *journal.saved, journal_info);
    } else if (auto kept = undo(at, begin, journal, inst); !kept.empty()) {
      staged_change::Report report;
      report.outcome = staged_change::Report::Outcome::undone;
      report.what = "an interrupted update was undone, but another program had changed files it placed";
      report.kept = std::move(kept);
      staged_change::write_report(inst, report);
      instance::note_report(dirs, begin.id);
    } else if (const auto earlier = staged_change::last_report(inst); earlier && earlier->what.starts_with(failed_prefix)) {
      staged_change::clear_report(inst);  // what an earlier try could not undo is undone now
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
    // Undoing is safe to repeat: what is left is tried again at the next start, and shown meanwhile.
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
