#include "zarvo_core/base/staged_change.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <span>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "zarvo_core/base/error.hpp"
#include "zarvo_core/base/hashing.hpp"
#include "zarvo_core/base/json.hpp"
#include "zarvo_core/base/text.hpp"
#include "base/journal.hpp"
#include "base/staged_parts.hpp"
#include "base/staged_records.hpp"
#include "base/staged_undo_finish.hpp"

namespace zarvo_core::staged_change {

namespace fs = std::filesystem;
using namespace parts;

namespace {

constexpr std::string_view old_files_folder = "old-files";
constexpr std::uint64_t max_journal_bytes = 64ull << 20;
constexpr std::uint64_t max_owner_bytes = 256;

// ---- the owner's id -------------------------------------------------------------------------------------------------

std::optional<std::string> read_owner(int root) {
  const fsio::Fd fd(::openat(root, std::string(owner_file).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) {
    if (errno == ENOENT) return std::nullopt;
    throw os_error(errno, "reading", owner_file);
  }
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) throw Error("the folder's id is not a file");
  auto text = with_context(fmt::format("reading {}", owner_file), [&] { return fsio::read_up_to(fd.get(), max_owner_bytes); });
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

// The id's temporary files that no write holds: what a kill while the id was written left behind.
void remove_stale_owner_files(int fd, const fs::path& root) {
  std::error_code unread;  // what could be read is tidied all the same
  auto found = fsio::entry_names(fd, unread);
  std::erase_if(found, [](const std::string& name) { return !fsio::is_stem_temporary(name, owner_file, 16); });
  for (const auto& name : found) fsio::remove_if_stale(root / name);
}

}  // namespace

std::string owner_id(const fs::path& root) {
  const auto fd = open_root(root);
  if (auto id = read_owner(fd.get())) return *id;
  // Written below the folder as opened, so a folder deleted meanwhile is never made anew; the first of two
  // programs that make an id at once wins, and the other takes it.
  const auto id = fsio::random_hex(32);
  const auto temporary = fsio::stem_temporary_name(owner_file, fsio::random_hex(16));
  {
    fsio::Fd file(::openat(fd.get(), temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!file) throw os_error(errno, "writing", owner_file);
    try {
      // Held while written, so a recovery tells a write cut short by a kill from a live one.
      const auto held = fsio::FileLock::hold(std::move(file), root / temporary);
      fsio::write_all(held.fd(), id + "\n");
      if (::fsync(held.fd()) != 0) throw io_error(errno);
    } catch (const Error& e) {
      ::unlinkat(fd.get(), temporary.c_str(), 0);
      throw e.with_context(fmt::format("writing {}", owner_file));
    }
  }
  bool won = ::renameat2(fd.get(), temporary.c_str(), fd.get(), std::string(owner_file).c_str(), RENAME_NOREPLACE) == 0;
  // Two programs may make the id at once under no lock in common, so a check before a plain rename is no answer
  // where the file system refuses the flag; a link refuses a taken name in one step, and the temporary name goes
  // next as after a rename (one a kill leaves is a stale temporary, swept as any other).
  if (!won && (errno == EINVAL || errno == ENOSYS)) {
    won = ::linkat(fd.get(), temporary.c_str(), fd.get(), std::string(owner_file).c_str(), 0) == 0;
  }
  const int error = errno;
  ::unlinkat(fd.get(), temporary.c_str(), 0);
  // Another program's recovery took the temporary for a leftover in the moment before it was locked.
  if (!won && error == ENOENT && ::faccessat(fd.get(), std::string(owner_file).c_str(), F_OK, AT_SYMLINK_NOFOLLOW) != 0) {
    return owner_id(root);
  }
  if (!won && error != EEXIST) throw os_error(error, "writing", owner_file);
  sync_fd(fd.get(), ".");
  if (won) return id;
  if (auto theirs = read_owner(fd.get())) return *theirs;
  throw os_error(ENOENT, "reading", owner_file);
}

// ---- the report -----------------------------------------------------------------------------------------------------

namespace {

// Names are the disk's bytes, which need not be text: each is written as text for the player to read, and, when
// it is not valid UTF-8, beside it under "{key}_hex" as the bytes themselves, which a reading takes instead.
void put_name(nlohmann::json& doc, const std::string& key, const std::string& name) {
  doc[key] = name;
  if (!text::is_valid_utf8(name)) doc[key + "_hex"] = hashing::hex(name);
}

std::string name_from(const nlohmann::json& doc, const std::string& key) {
  if (const auto it = doc.find(key + "_hex"); it != doc.end()) {
    if (auto bytes = hashing::from_hex(it->get<std::string>())) return std::move(*bytes);
  }
  return doc.at(key).get<std::string>();
}

nlohmann::json to_json(const std::vector<Copy>& copies) {
  nlohmann::json out = nlohmann::json::array();
  for (const auto& copy : copies) {
    nlohmann::json entry = nlohmann::json::object();
    put_name(entry, "path", copy.path);
    put_name(entry, "of", copy.of);
    out.push_back(std::move(entry));
  }
  return out;
}

std::vector<Copy> copies_from(const nlohmann::json& doc, const char* key) {
  std::vector<Copy> out;
  const auto it = doc.find(key);
  if (it == doc.end()) return out;  // a report of a version that named no copies
  for (const auto& copy : it->get<std::vector<nlohmann::json>>()) out.push_back({name_from(copy, "path"), name_from(copy, "of")});
  return out;
}

}  // namespace

void write_report(const fs::path& root, const Report& report) {
  nlohmann::json kept = nlohmann::json::array();
  for (const auto& rel : report.kept) {
    nlohmann::json entry = nlohmann::json::object();
    put_name(entry, "path", rel);
    kept.push_back(entry.contains("path_hex") ? entry : entry["path"]);
  }
  nlohmann::json doc = {{"needs_repair", report.outcome == Report::Outcome::needs_repair}, {"what", report.what}};
  put_name(doc, "stage", report.stage);
  doc["kept"] = kept;
  doc["copies"] = to_json(report.copies);
  doc["set_aside"] = to_json(report.set_aside);
  fsio::write_atomic(root / report_file, doc.dump(2, ' ', false, nlohmann::json::error_handler_t::replace));
}

std::optional<Report> last_report(const fs::path& root) {
  try {
    const auto doc = json::parse_value(fsio::read_limited(root / report_file, fsio::document_cap));
    Report report;
    report.outcome = doc.at("needs_repair").get<bool>() ? Report::Outcome::needs_repair : Report::Outcome::undone;
    report.what = doc.at("what").get<std::string>();
    report.stage = name_from(doc, "stage");
    for (const auto& rel : doc.at("kept")) report.kept.push_back(rel.is_object() ? name_from(rel, "path") : rel.get<std::string>());
    report.copies = copies_from(doc, "copies");
    report.set_aside = copies_from(doc, "set_aside");
    return report;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

void clear_report(const fs::path& root) {
  if (::unlink((root / report_file).c_str()) != 0 && errno != ENOENT) throw io_error(errno);
}

// ---- recovery -------------------------------------------------------------------------------------------------------

namespace {

// Every entry below the folder `fd` (at `rel`) named as one of the stage's set-aside copies, links not followed:
// a copy whose line no longer reads is found all the same.
void walk_for_copies(int fd, const std::string& rel, std::string_view stage, std::vector<std::string>& found,
                     int depth = 0) {
  std::error_code unread;  // what could be read is looked through all the same
  for (const auto& name : fsio::entry_names(fd, unread)) {
    const auto path = rel.empty() ? name : rel + "/" + name;
    if (is_stage_name(name, aside_prefix, stage)) {
      found.push_back(path);
      continue;
    }
    // Folders deeper than a game's ever are, or entered only through a link, hold none of the change's copies.
    if (depth >= 64) continue;
    const auto sub = open_dir(fd, name, false);
    if (sub) walk_for_copies(sub.get(), path, stage, found, depth + 1);
  }
}

// The stage's copies that stand hidden: `named` (kept where they still stand, their folders reached as the
// change reached them) and every other one found by its name.
std::vector<Copy> standing_copies(int root, std::string_view stage, const std::vector<Copy>& named) {
  std::vector<Copy> out;
  for (const auto& copy : named) {
    const auto parts = parts_of(copy.path);
    if (!parts || !is_stage_name(parts->back(), aside_prefix, stage)) continue;
    try {
      const auto reached = reach(root, *parts, parts->size() - 1, 0, 0, Reach::live, false);
      if (reached.fd && exists_at(reached.fd.get(), parts->back())) out.push_back(copy);
    } catch (const std::exception&) {
      out.push_back(copy);  // not shown to be gone
    }
  }
  std::vector<std::string> walked;
  walk_for_copies(root, "", stage, walked);
  for (const auto& path : walked) {
    if (std::none_of(out.begin(), out.end(), [&](const Copy& c) { return c.path == path; })) out.push_back({path, {}});
  }
  return out;
}

// The set-aside copies of a stage kept for repair, as far as its journal tells them however damaged it is: each
// line that still reads names its copy, and the folders the lines name are looked through for the stage's
// copies no readable line names (with the file they belong to unknown).
std::vector<Copy> find_set_aside(int root, std::string_view stage, int journal_fd) {
  std::vector<Copy> named;
  std::vector<std::string> folders = {""};
  std::size_t index = 0;
  bool places_known = true;  // in the unsealed format a copy's name follows its line's place
  std::string before, current;
  const bool read = journal_fd >= 0 && ::lseek(journal_fd, 0, SEEK_SET) == 0;
  journal::Lines lines(journal_fd, max_journal_bytes);
  const auto format = read && lines.next(before) ? journal::format_of(before) : journal::Format::none;
  for (; format != journal::Format::none && lines.next(current); before.swap(current)) {
    // A line is taken at its word on the file a copy belongs to only while its seal holds.
    const auto [record, trusted] = journal::salvaged(current, before, format);
    try {
      const auto line = json::parse_value(record);
      const auto it = line.find("put");
      if (it == line.end()) continue;
      const auto at = index++;
      const auto rel = bytes_of(it->at("to").get<std::string>());
      const auto parts = parts_of(rel);
      if (!parts || is_machinery(*parts)) continue;
      const auto folder = text::join(std::span(*parts).first(parts->size() - 1), "/");
      if (std::find(folders.begin(), folders.end(), folder) == folders.end()) folders.push_back(folder);
      if (!it->at("old").get<bool>()) continue;
      const bool recorded = it->contains("aside");
      if (!recorded && !places_known) continue;
      const auto aside = recorded ? bytes_of(it->at("aside").get<std::string>()) : aside_name(stage, at);
      if (trusted && is_stage_name(aside, aside_prefix, stage)) {
        named.push_back({folder.empty() ? aside : folder + "/" + aside, rel});
      }
    } catch (const std::exception&) {
      places_known = false;
    }
  }
  std::vector<Copy> out;
  for (const auto& folder : folders) {
    try {
      auto parts = folder.empty() ? std::vector<std::string>{} : *parts_of(folder);
      parts.push_back("x");
      const auto reached = reach(root, parts, parts.size() - 1, 0, 0, Reach::live, false);
      if (!reached.fd) continue;
      std::error_code unread;  // what could be read is looked through all the same
      for (const auto& entry : fsio::entry_names(reached.fd.get(), unread)) {
        if (!is_stage_name(entry, aside_prefix, stage)) continue;
        const auto path = folder.empty() ? entry : folder + "/" + entry;
        const auto it = std::find_if(named.begin(), named.end(), [&](const Copy& c) { return c.path == path; });
        out.push_back({path, it == named.end() ? std::string() : it->of});
      }
    } catch (const std::exception&) {
      // Named by the stage all the same.
    }
  }
  return standing_copies(root, stage, out);
}

// Every folder is reached once before anything changes, so a link met half-way changes nothing, and every
// set-aside copy is checked to be what was set aside before any is put back or removed.
void check_before_changing(int root, const Journalled& journalled) {
  for (const auto& put : journalled.puts) {
    const auto reached = reach(root, put.parts, put.existing, put.folder_dev, put.folder_ino, Reach::recover, false);
    if (reached.fd && put.was && exists_at(reached.fd.get(), put.aside) &&
        !is_recorded(reached.fd.get(), put.aside, *put.was)) {
      throw Damage(fmt::format("{} is not the copy of {} the change set aside", kept_rel(put, put.aside), put.rel));
    }
  }
  if (!journalled.committed) return;
  for (const auto& drop : *journalled.committed) {
    reach(root, drop.parts, drop.parts.size() - 1, drop.folder_dev, drop.folder_ino, Reach::recover, false);
  }
}

// Whether nothing of a plan cut short was acted on, as the disk shows it: each step it still names untaken (its
// staged file in the stage, nothing set aside or copied beside its file, nothing placed where nothing stood), and
// no set-aside copy of the stage anywhere. A line lost after the plan was flushed would show here.
bool nothing_taken(int root, int stage, std::string_view name, const Journalled& journalled) {
  for (const auto& put : journalled.puts) {
    if (!exists_at(stage, put.staged)) return false;
    const auto reached = reach(root, put.parts, put.existing, put.folder_dev, put.folder_ino, Reach::recover, false);
    if (!reached.fd) continue;
    const int folder = reached.fd.get();
    if (exists_at(folder, put.copy) || (put.old && exists_at(folder, put.aside))) return false;
    if (!put.old && is_placed(folder, put.parts.back(), put.placed)) return false;
  }
  return standing_copies(root, name, {}).empty();
}

// Recovers one stage that no live change holds.
Report recover_stage(int root, const fs::path& root_path, const std::string& name,
                     const std::vector<std::string>& protected_folders) {
  Report report;
  report.stage = name;
  fsio::Fd opened = open_dir(root, name, false);
  if (!opened) {
    if (errno == ENOENT) return {};
    report.outcome = Report::Outcome::needs_repair;
    report.what = fmt::format("the change's folder {} is not a folder ({})", name, io_error(errno).what());
    return report;
  }
  const auto held = fsio::FileLock::try_hold(std::move(opened), root_path / name);
  if (!held) return {Report::Outcome::busy, {}, {}, name, {}, {}};
  const int stage = held->fd();
  fsio::Fd file;
  const auto kept_for_repair = [&](std::string what) {
    report.outcome = Report::Outcome::needs_repair;
    report.what = std::move(what);
    report.set_aside = find_set_aside(root, name, file.get());
    return report;
  };
  try {
    const int journal_fd = ::openat(stage, std::string(journal_name).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    const int open_error = errno;
    file = fsio::Fd(journal_fd);
    errno = open_error;
    if (!file && errno == ENOENT) {
      remove_stage(root, root_path, name);  // killed while staging: nothing outside the stage changed
      return {};
    }
    if (!file) throw Damage(fmt::format("the change's journal cannot be opened: {}", io_error(errno).what()));
    struct stat info {};
    if (::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode)) throw Damage("the change's journal is not a file");
    // Read line by line and never whole: only the steps it records are held.
    if (static_cast<std::uint64_t>(info.st_size) > max_journal_bytes) throw Damage("the change's journal is too large");
    const auto owner = read_owner(root);
    if (!owner) throw Damage("the folder's id is missing");
    journal::Lines lines(file.get(), max_journal_bytes);
    const auto journalled = read_journal(lines, name, *owner, protected_folders);
    if (lines.over_cap()) throw Damage("the change's journal is too large");
    if (journalled.plan_cut_short) {
      if (!nothing_taken(root, stage, name, journalled)) throw Damage("the change's journal lacks steps it planned");
      remove_stage(root, root_path, name);  // nothing outside the stage changed
      return {};
    }
    check_before_changing(root, journalled);
    if (journalled.committed) {
      finish_all(root, root_path, journalled.puts, *journalled.committed, Reach::recover,
                 [](const std::string& rel) { return rel; });
      report.outcome = Report::Outcome::finished;
    } else {
      Outcome outcome;
      undo_all(root, journalled.puts, protected_folders, Reach::recover, outcome);
      report.kept = outcome.kept;
      report.copies = outcome.copies;
      // What was set aside stays in place for the next try.
      if (!outcome.failed.empty()) return kept_for_repair(outcome.failed.front());
      report.outcome = Report::Outcome::undone;
      if (!report.kept.empty()) {
        report.what = "an interrupted change was undone, but another program had changed files it placed";
      }
    }
    if (::unlinkat(stage, std::string(journal_name).c_str(), 0) != 0) throw io_error(errno);
    sync_fd(stage, name);
    remove_stage(root, root_path, name);
    report.stage.clear();
    return report;
  } catch (const Damage& e) {
    return kept_for_repair(e.what());
  } catch (const std::exception& e) {
    return kept_for_repair(fmt::format("an interrupted change could not be finished: {}", e.what()));
  }
}

std::vector<std::string> stages_below(int root) {
  std::error_code unread;  // a folder that cannot be listed holds no stage to recover
  auto out = fsio::entry_names(root, unread);
  std::erase_if(out, [](const std::string& name) { return !name.starts_with(stage_prefix); });
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

Report recover(const fs::path& root, const std::vector<std::string>& protected_folders) {
  fsio::Fd fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return {};
  Report all;
  remove_stale_owner_files(fd.get(), root);
  for (const auto& name : stages_below(fd.get())) {
    auto report = recover_stage(fd.get(), root, name, protected_folders);
    if (report.outcome == Report::Outcome::nothing) continue;
    if (report.outcome == Report::Outcome::busy) {
      if (all.outcome == Report::Outcome::nothing) all.outcome = Report::Outcome::busy;
      continue;
    }
    if (all.outcome != Report::Outcome::needs_repair) {
      const auto kept = std::move(all.kept);
      const auto copies = std::move(all.copies);
      all = std::move(report);
      all.kept.insert(all.kept.begin(), kept.begin(), kept.end());
      all.copies.insert(all.copies.begin(), copies.begin(), copies.end());
    } else {
      all.kept.insert(all.kept.end(), report.kept.begin(), report.kept.end());
      all.copies.insert(all.copies.end(), report.copies.begin(), report.copies.end());
      all.set_aside.insert(all.set_aside.end(), report.set_aside.begin(), report.set_aside.end());
    }
  }
  if (all.outcome == Report::Outcome::needs_repair || !all.kept.empty()) {
    try {
      write_report(root, all);
    } catch (const std::exception&) {
      // Told again at the next recovery, which finds the same stage.
    }
  }
  return all;
}

bool has_stage(const fs::path& root) {
  const fsio::Fd fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  return fd && !stages_below(fd.get()).empty();
}

// ---- handing a change over to the player ----------------------------------------------------------------------------

namespace {

// Opens (and makes) the folders `parts` below `at`, no link followed.
fsio::Fd made_folders(int at, const std::vector<std::string>& parts, std::size_t count) {
  fsio::Fd current(::dup(at));
  for (std::size_t i = 0; current && i < count; ++i) {
    if (::mkdirat(current.get(), parts[i].c_str(), 0777) != 0 && errno != EEXIST) throw io_error(errno);
    current = open_dir(current.get(), parts[i], false);
  }
  if (!current) throw io_error(errno);
  return current;
}

// Moves one set-aside copy to the player: into `kept` below "old-files" at the path of its file, else beside
// that file under a visible name. A copy already gone (handed over before) is passed over.
void hand_over_copy(int root, int kept, const Copy& copy, std::string_view stage) {
  const auto parts = parts_of(copy.path);
  if (!parts || !is_stage_name(parts->back(), aside_prefix, stage)) {
    throw Error(fmt::format("the report names no set-aside copy of its change: {}", copy.path));
  }
  // The player's own links on the way are followed, as the change followed them.
  const auto reached = reach(root, *parts, parts->size() - 1, 0, 0, Reach::live, false);
  if (!reached.fd || !exists_at(reached.fd.get(), parts->back())) return;
  const int folder = reached.fd.get();
  const auto of = parts_of(copy.of);
  if (of && !is_machinery(*of)) {
    auto into = *of;
    into.insert(into.begin(), std::string(old_files_folder));
    const auto target = made_folders(kept, into, into.size() - 1);
    // The kept folder was named just now under the owner's lock: nothing of ours makes names in it meanwhile.
    if (fsio::move_no_replace(folder, parts->back(), target.get(), into.back()) == 0) return;
    if (errno != EXDEV && errno != EEXIST) throw io_error(errno);
    keep_as_kept(folder, parts->back(), of->back());
    return;
  }
  // Belonging to no known file: it stays where it is, under a name a file manager shows.
  keep_as_kept(folder, parts->back(), parts->back().substr(1));
}

}  // namespace

std::vector<Copy> set_aside_copies(const fs::path& root, const Report& report) {
  const auto fd = open_root(root);
  if (!report.stage.starts_with(stage_prefix) || report.stage.size() == stage_prefix.size()) return {};
  return standing_copies(fd.get(), report.stage, report.set_aside);
}

fs::path hand_over(const fs::path& root, const Report& report, std::string_view folder) {
  const auto fd = open_root(root);
  const auto& stage = report.stage;
  const bool ours = stage.starts_with(stage_prefix) && stage.size() > stage_prefix.size() &&
                    stage.find('/') == std::string::npos;
  // A report naming no stage of ours hands nothing over.
  if (!ours) return root;
  const bool stands = static_cast<bool>(open_dir(fd.get(), stage, false));
  // Those the report names and any other the stage left: none stays hidden once the hand-over is done.
  const auto copies = standing_copies(fd.get(), stage, report.set_aside);
  if (!stands && copies.empty()) return root;
  // The stage, made visible under the first free name; a folder made anew when it no longer stands.
  std::string name;
  for (int n = 1; name.empty(); ++n) {
    auto candidate = fitting(folder, n == 1 ? std::string() : fmt::format("-{}", n));
    if (stands) {
      // Under the owner's lock no program of ours makes this name, and a folder the player made there with
      // anything in it refuses the rename by itself.
      if (fsio::move_no_replace(fd.get(), stage, fd.get(), candidate) == 0) {
        name = std::move(candidate);
      } else if (errno != EEXIST) {
        throw os_error(errno, "moving", fmt::format("{} to {}", stage, candidate));
      }
    } else if (::mkdirat(fd.get(), candidate.c_str(), 0777) == 0) {
      name = std::move(candidate);
    } else if (errno != EEXIST) {
      throw os_error(errno, "making", candidate);
    }
  }
  const auto kept = open_dir(fd.get(), name, false);
  if (!kept) throw os_error(errno, "opening", name);
  std::optional<Error> first;
  for (const auto& copy : copies) {
    try {
      hand_over_copy(fd.get(), kept.get(), copy, stage);
    } catch (const std::exception& e) {
      if (!first) first = Error(std::string(e.what())).with_context(fmt::format("moving {}", copy.path));
    }
  }
  // On disk before the report goes, so a power cut never leaves the change unreported.
  ::syncfs(fd.get());
  sync_fd(fd.get(), root.string());
  if (first) throw *first;
  return root / name;
}

}  // namespace zarvo_core::staged_change
