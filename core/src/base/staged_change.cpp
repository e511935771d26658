#include "zarvo_core/base/staged_change.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <dirent.h>

#include <cerrno>
#include <random>
#include <functional>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "zarvo_core/base/archive.hpp"
#include "zarvo_core/base/error.hpp"
#include "zarvo_core/base/hashing.hpp"
#include "zarvo_core/base/json.hpp"
#include "base/journal.hpp"

namespace zarvo_core::staged_change {

namespace fs = std::filesystem;

namespace {

static_assert(journal::sealed_format == journal_format);

constexpr std::string_view journal_name = "journal";
constexpr std::string_view scratch_name = "new";
constexpr std::string_view kept_infix = ".zarvo-kept-";
constexpr std::string_view aside_prefix = ".zarvo-aside-";
constexpr std::string_view copy_prefix = ".zarvo-copy-";
constexpr std::string_view old_files_folder = "old-files";
constexpr std::size_t max_name_bytes = 255;
constexpr std::uint64_t max_journal_bytes = 64ull << 20;
constexpr std::uint64_t max_owner_bytes = 256;

// A journal that cannot be trusted: its stage is kept and the owner is told.
struct Damage : Error {
  using Error::Error;
};

Error os_error(int errno_value, std::string_view doing, std::string_view rel) {
  return io_error(errno_value).with_context(fmt::format("{} {}", doing, rel));
}

// ---- paths ------------------------------------------------------------------------------------------------------

// The components of a relative path held to the archive's safe-entry rule, in its one written form
// ("a/b", never "a//b" or "./a"); none otherwise.
std::optional<std::vector<std::string>> parts_of(std::string_view rel) {
  auto parts = archive::relative_parts(rel);
  if (!parts) return std::nullopt;
  std::string joined;
  for (const auto& part : *parts) joined += (joined.empty() ? "" : "/") + part;
  if (joined != rel) return std::nullopt;
  return parts;
}

bool below(std::string_view rel, std::string_view folder) {
  return rel == folder || (rel.size() > folder.size() && rel.starts_with(folder) && rel[folder.size()] == '/');
}

// Whether `rel` lies below `pattern`, a '*' component of which stands for any one name.
bool below_pattern(std::string_view rel, std::string_view pattern) {
  while (true) {
    const auto cut = pattern.find('/');
    const auto part = pattern.substr(0, cut);
    const auto end = rel.find('/');
    const auto name = rel.substr(0, end);
    if (name.empty() || (part != "*" && part != name)) return false;
    if (cut == std::string_view::npos) return true;
    if (end == std::string_view::npos) return false;
    pattern.remove_prefix(cut + 1);
    rel.remove_prefix(end + 1);
  }
}

bool is_protected(std::string_view rel, const std::vector<std::string>& folders) {
  const auto opened = [&](const std::string& f) { return f.starts_with('!') && below_pattern(rel, std::string_view(f).substr(1)); };
  const auto closed = [&](const std::string& f) { return !f.starts_with('!') && below(rel, f); };
  return std::any_of(folders.begin(), folders.end(), closed) && std::none_of(folders.begin(), folders.end(), opened);
}

// The machinery's own names at the root, which no change puts or drops.
bool is_machinery(const std::vector<std::string>& parts) {
  const auto& first = parts.front();
  return first.starts_with(stage_prefix) || first == owner_file || first == report_file;
}

std::string aside_name(std::string_view stage, std::size_t i) { return fmt::format("{}{}-{}", aside_prefix, stage.substr(stage_prefix.size()), i); }
std::string copy_name(std::string_view stage, std::size_t i) { return fmt::format("{}{}-{}", copy_prefix, stage.substr(stage_prefix.size()), i); }
// Whether `name` is one of the stage's own names beside a file, of the form `prefix`{stage}-{n}.
bool is_stage_name(std::string_view name, std::string_view prefix, std::string_view stage) {
  const auto head = fmt::format("{}{}-", prefix, stage.substr(stage_prefix.size()));
  if (!name.starts_with(head) || name.size() == head.size()) return false;
  return std::all_of(name.begin() + head.size(), name.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// `stem` followed by `tail`, the stem cut short (at a whole UTF-8 character) where the whole would not fit a
// file name.
std::string fitting(std::string_view stem, std::string_view tail) {
  if (stem.size() + tail.size() <= max_name_bytes) return fmt::format("{}{}", stem, tail);
  std::size_t keep = tail.size() < max_name_bytes ? max_name_bytes - tail.size() : 0;
  while (keep > 0 && (static_cast<unsigned char>(stem[keep]) & 0xc0) == 0x80) --keep;
  return fmt::format("{}{}", stem.substr(0, keep), tail);
}

std::string bytes_of(std::string_view hex) {
  auto bytes = hashing::from_hex(hex);
  if (!bytes) throw Damage("a path in the journal is not hex");
  return std::move(*bytes);
}

std::string random_hex(std::size_t bytes) {
  std::random_device device;
  std::string out;
  for (std::size_t i = 0; i < bytes; ++i) out += fmt::format("{:02x}", device() & 0xff);
  return out;
}

// ---- what was placed --------------------------------------------------------------------------------------------

struct Identity {
  std::uint64_t dev = 0, ino = 0, size = 0;
  std::int64_t mtime = 0;  // nanoseconds
  std::string sha1;
};

Identity identity_of(const struct stat& info) {
  return {static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino),
          static_cast<std::uint64_t>(info.st_size),
          static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec, {}};
}

std::string sha1_of_fd(int fd) {
  hashing::Hasher hasher(hashing::Algorithm::sha1);
  constexpr std::uint64_t chunk = 1 << 20;
  while (true) {
    const auto piece = fsio::read_up_to(fd, chunk);
    hasher.update(piece);
    if (piece.size() < chunk) return hasher.finish_hex();
  }
}

// Whether the entry `name` in `folder` is still the file that was placed: the same inode, size and time, or,
// after a copy, a restore or a move across disks, the same bytes.
bool is_placed(int folder, const std::string& name, const Identity& placed) {
  struct stat info {};
  if (::fstatat(folder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(info.st_mode)) return false;
  const auto now = identity_of(info);
  if (now.size != placed.size) return false;
  if (now.dev == placed.dev && now.ino == placed.ino && now.mtime == placed.mtime) return true;
  const fsio::Fd fd(::openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return false;
  try {
    return sha1_of_fd(fd.get()) == placed.sha1;
  } catch (const std::exception&) {
    return false;
  }
}

// Whether the entry `name` in `folder` is still the file the journal recorded before the change moved or dropped
// it: the same inode, size and time, or, after a copy, the same bytes. Links and other entries count by inode.
bool is_recorded(int folder, const std::string& name, const Identity& was) {
  struct stat info {};
  if (::fstatat(folder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) return false;
  const auto now = identity_of(info);
  if (now.size != was.size) return false;
  if (now.dev == was.dev && now.ino == was.ino && now.mtime == was.mtime) return true;
  return S_ISREG(info.st_mode) && !was.sha1.empty() && is_placed(folder, name, was);
}

// The identity of the entry `name` in `folder` as it stands, its bytes' digest too for a regular file.
std::optional<Identity> record_of(int folder, const std::string& name) {
  struct stat info {};
  if (::fstatat(folder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
  auto out = identity_of(info);
  if (S_ISREG(info.st_mode)) {
    const fsio::Fd fd(::openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd) throw io_error(errno);
    out.sha1 = sha1_of_fd(fd.get());
  }
  return out;
}

// Moves `from` to `to` only where nothing stands at `to`; EEXIST otherwise.
int move_no_replace(int from_folder, const std::string& from, int to_folder, const std::string& to) {
  if (::renameat2(from_folder, from.c_str(), to_folder, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return -1;
  // A file system without the flag: a second name where none stands, then the first goes.
  if (::linkat(from_folder, from.c_str(), to_folder, to.c_str(), 0) != 0) return -1;
  return ::unlinkat(from_folder, from.c_str(), 0);
}

// The names in an open folder, "." and ".." left out.
std::vector<std::string> names_in(int folder) {
  std::vector<std::string> out;
  const int fd = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return out;
  DIR* dir = ::fdopendir(fd);
  if (!dir) {
    ::close(fd);
    return out;
  }
  while (const auto* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") out.push_back(name);
  }
  ::closedir(dir);
  return out;
}

bool exists_at(int folder, const std::string& name) {
  struct stat info {};
  return ::fstatat(folder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0;
}

// The path an open folder stands at now, for texts that name it; "." when the system cannot tell.
std::string folder_path(int fd) {
  std::error_code ec;
  const auto path = fs::read_symlink(fmt::format("/proc/self/fd/{}", fd), ec);
  return ec ? std::string(".") : path.string();
}

void sync_fd(int fd, std::string_view rel) {
  if (::fsync(fd) == 0) return;
  const int error = errno;
  throw os_error(error, "flushing", rel.empty() || rel == "." ? folder_path(fd) : std::string(rel));
}

// Writes `text` to the end of a journal and has it on disk before going on.
void write_synced(int journal, std::string_view text) {
  fsio::write_all(journal, text);
  if (::fdatasync(journal) != 0) throw io_error(errno);
}

// ---- the journal's records ---------------------------------------------------------------------------------------

struct PutLine {
  std::string rel;
  std::vector<std::string> parts;
  std::string staged;
  bool old = false;              // something stood there and is set aside
  std::string aside;             // the name it is set aside under, beside it
  std::string copy;              // the name a copy onto another disk is made under, beside it
  std::optional<Identity> was;   // what stood there (none in the unsealed format)
  std::size_t made = 0;          // how many of the last folders on the way the change makes
  std::size_t existing = 0;      // how many folders on the way stood before
  std::uint64_t folder_dev = 0;  // the deepest folder on the way that stood, as the change met it
  std::uint64_t folder_ino = 0;
  Identity placed;
};

struct DropLine {
  std::string rel;
  std::vector<std::string> parts;
  std::uint64_t folder_dev = 0, folder_ino = 0;
  std::optional<Identity> was;  // the file to drop (none in the unsealed format)
};

struct Journalled {
  std::vector<PutLine> puts;
  std::optional<std::vector<DropLine>> committed;
};

nlohmann::json to_json(const Identity& identity) {
  return {{"size", identity.size}, {"dev", identity.dev}, {"ino", identity.ino}, {"mtime", identity.mtime},
          {"sha1", identity.sha1}};
}

Identity identity_from(const nlohmann::json& j) {
  return {j.at("dev").get<std::uint64_t>(), j.at("ino").get<std::uint64_t>(), j.at("size").get<std::uint64_t>(),
          j.at("mtime").get<std::int64_t>(), j.at("sha1").get<std::string>()};
}

nlohmann::json to_line(const PutLine& put) {
  auto p = to_json(put.placed);
  p["to"] = hashing::hex(put.rel);
  p["from"] = hashing::hex(put.staged);
  p["old"] = put.old;
  p["made"] = put.made;
  p["folder"] = {put.folder_dev, put.folder_ino};
  p["copy"] = hashing::hex(put.copy);
  if (put.old) {
    p["aside"] = hashing::hex(put.aside);
    if (put.was) p["was"] = to_json(*put.was);
  }
  return {{"put", p}};
}

nlohmann::json to_line(const std::vector<DropLine>& drops) {
  nlohmann::json list = nlohmann::json::array();
  for (const auto& drop : drops) {
    list.push_back({{"path", hashing::hex(drop.rel)}, {"folder", {drop.folder_dev, drop.folder_ino}},
                    {"was", to_json(*drop.was)}});
  }
  return {{"commit", {{"drop", list}}}};
}

// A path of the journal, held to the rules every path of a change keeps.
std::vector<std::string> checked_rel(const std::string& rel, const std::vector<std::string>& protected_folders,
                                     bool may_be_protected) {
  auto parts = parts_of(rel);
  if (!parts || is_machinery(*parts)) throw Damage(fmt::format("the journal names a path outside its folder: {}", rel));
  if (!may_be_protected && is_protected(rel, protected_folders)) {
    throw Damage(fmt::format("the journal would change a protected file: {}", rel));
  }
  return *parts;
}

// One of the stage's own names beside a file, as a line records it.
std::string stage_name_in(const nlohmann::json& p, const char* key, std::string_view prefix, std::string_view stage) {
  auto name = bytes_of(p.at(key).get<std::string>());
  if (!is_stage_name(name, prefix, stage)) throw Damage(fmt::format("the journal names a file of another change: {}", name));
  return name;
}

PutLine read_put(const nlohmann::json& p, std::string_view stage, std::size_t i, bool sealed_format,
                 const std::vector<std::string>& protected_folders) {
  PutLine put;
  put.rel = bytes_of(p.at("to").get<std::string>());
  put.staged = bytes_of(p.at("from").get<std::string>());
  put.old = p.at("old").get<bool>();
  put.made = p.at("made").get<std::size_t>();
  const auto folder = p.at("folder").get<std::vector<std::uint64_t>>();
  if (folder.size() != 2) throw Damage("a folder identity in the journal is damaged");
  put.folder_dev = folder[0];
  put.folder_ino = folder[1];
  put.placed = identity_from(p);
  if (sealed_format) {
    put.copy = stage_name_in(p, "copy", copy_prefix, stage);
    if (put.old) {
      put.aside = stage_name_in(p, "aside", aside_prefix, stage);
      put.was = identity_from(p.at("was"));
    }
  } else {
    put.copy = copy_name(stage, i);
    put.aside = aside_name(stage, i);
  }
  // A file below a protected folder may only have been placed where nothing stood, and is never undone.
  put.parts = checked_rel(put.rel, protected_folders, !put.old);
  const auto staged = parts_of(put.staged);
  if (!staged || staged->size() < 2 || staged->front() != scratch_name) {
    throw Damage(fmt::format("the journal names a staged file outside its stage: {}", put.staged));
  }
  if (put.made > put.parts.size() - 1) throw Damage("the journal's count of made folders is damaged");
  put.existing = put.parts.size() - 1 - put.made;
  return put;
}

// The journal's lines as far as they were flushed: a last line that a kill cut short was never acted on. In the
// sealed format a line out of its place, missing or changed is damage; in the unsealed one only what parses.
Journalled read_journal(std::string_view text, std::string_view stage, const std::string& owner,
                        const std::vector<std::string>& protected_folders) {
  const auto lines = journal::whole_lines(text);
  Journalled out;
  if (lines.empty()) return out;  // cut short before anything was planned
  const auto format = journal::format_of(lines[0]);
  if (format == journal::Format::other) {
    throw Damage(fmt::format("the change's journal is of another format (\"{}\")", lines[0]));
  }
  if (format == journal::Format::none) throw Damage("the change's journal does not start as a journal does");
  const bool sealed_format = format == journal::Format::sealed;
  std::optional<std::size_t> planned;
  for (std::size_t n = 1; n < lines.size(); ++n) {
    const auto record = journal::record(lines, n, format);
    if (!record) throw Damage(fmt::format("line {} of the change's journal is damaged", n + 1));
    nlohmann::json line;
    try {
      line = json::parse_value(*record);
    } catch (const std::exception&) {
      throw Damage(fmt::format("line {} of the change's journal is damaged", n + 1));
    }
    try {
      if (n == 1) {
        if (line.at("owner").get<std::string>() != owner) throw Damage("the change was made on another folder");
        if (sealed_format) planned = line.at("puts").get<std::size_t>();
      } else if (out.committed) {
        throw Damage(fmt::format("line {} of the change's journal follows its commit", n + 1));
      } else if (const auto it = line.find("put"); it != line.end()) {
        out.puts.push_back(read_put(*it, stage, out.puts.size(), sealed_format, protected_folders));
        if (planned && out.puts.size() > *planned) throw Damage("the change's journal holds more steps than it planned");
      } else if (const auto it = line.find("commit"); it != line.end()) {
        if (planned && out.puts.size() != *planned) throw Damage("the change's journal lacks steps it planned");
        std::vector<DropLine> drops;
        for (const auto& d : it->at("drop")) {
          DropLine drop;
          drop.rel = bytes_of(d.at("path").get<std::string>());
          drop.parts = checked_rel(drop.rel, protected_folders, false);
          const auto folder = d.at("folder").get<std::vector<std::uint64_t>>();
          if (folder.size() != 2) throw Damage("a folder identity in the journal is damaged");
          drop.folder_dev = folder[0];
          drop.folder_ino = folder[1];
          if (sealed_format) drop.was = identity_from(d.at("was"));
          drops.push_back(std::move(drop));
        }
        out.committed = std::move(drops);
      } else {
        throw Damage(fmt::format("line {} of the change's journal is of no known kind", n + 1));
      }
    } catch (const nlohmann::json::exception&) {
      throw Damage(fmt::format("line {} of the change's journal is damaged", n + 1));
    }
  }
  if (lines.size() < 2) return {};  // the owner line was cut short: nothing planned
  // The plan is written whole before the first move: fewer steps than planned are only a plan cut short.
  if (planned && out.puts.size() < *planned && text.ends_with('\n')) {
    throw Damage("the change's journal lacks steps it planned");
  }
  return out;
}

// ---- reaching a file's folder -----------------------------------------------------------------------------------

enum class Reach {
  live,     // the change itself: folders the player linked elsewhere are followed, missing ones made
  recover,  // read back after a crash: no link is followed unless it leads to the very folder met before
};

struct Reached {
  fsio::Fd fd;  // empty when a folder on the way is missing (nothing of the change can be there)
  std::vector<fsio::Fd> made_in;  // for a live reach that made folders: the folders they were made in
};

fsio::Fd open_dir(int at, const std::string& name, bool follow) {
  return fsio::Fd(::openat(at, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW)));
}

// The folder that holds the last of `parts`, below `root`. `existing` folders stood when the change met them,
// the deepest of them with the identity (dev, ino); those after it the change made.
Reached reach(int root, const std::vector<std::string>& parts, std::size_t existing, std::uint64_t dev,
              std::uint64_t ino, Reach how, bool create) {
  Reached out;
  fsio::Fd current(::dup(root));
  if (!current) throw io_error(errno);
  const std::size_t folders = parts.size() - 1;
  for (std::size_t i = 0; i < folders; ++i) {
    fsio::Fd next = open_dir(current.get(), parts[i], how == Reach::live);
    if (!next && how == Reach::recover && (errno == ELOOP || errno == ENOTDIR)) {
      struct stat link {};
      if (::fstatat(current.get(), parts[i].c_str(), &link, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISLNK(link.st_mode)) {
        return out;  // something else than a folder: nothing of the change is below it
      }
      // A folder the player linked elsewhere is entered only when it leads to the very folder the change met.
      std::string path;
      for (std::size_t j = 0; j < existing; ++j) path += (j ? "/" : "") + parts[j];
      fsio::Fd followed = i < existing ? open_dir(root, path, true) : fsio::Fd();
      struct stat info {};
      if (!followed || ::fstat(followed.get(), &info) != 0 || info.st_dev != dev || info.st_ino != ino) {
        std::string rel;
        for (std::size_t j = 0; j <= i; ++j) rel += (j ? "/" : "") + parts[j];
        throw Damage(fmt::format("{} is a link to another place than the change wrote to", rel));
      }
      current = std::move(followed);
      i = existing - 1;
      continue;
    }
    if (!next && errno == ENOENT && create) {
      if (::mkdirat(current.get(), parts[i].c_str(), 0777) != 0 && errno != EEXIST) throw io_error(errno);
      out.made_in.push_back(fsio::Fd(::dup(current.get())));
      next = open_dir(current.get(), parts[i], how == Reach::live);
    }
    if (!next) {
      // Read back, a folder missing on the way holds nothing of the change's; while changing, it is a failure.
      if (!create && (errno == ENOENT || errno == ENOTDIR)) return out;
      throw io_error(errno);
    }
    current = std::move(next);
  }
  out.fd = std::move(current);
  return out;
}

// ---- undoing and finishing ---------------------------------------------------------------------------------------

struct Outcome {
  std::vector<std::string> kept;
  std::vector<Copy> copies;  // the file each kept copy stands beside
  std::vector<std::string> failed;  // "undoing game/mods/a.jar: …"
};

std::string kept_rel(const PutLine& put, const std::string& name) {
  auto parts = put.parts;
  parts.back() = name;
  std::string rel;
  for (const auto& part : parts) rel += (rel.empty() ? "" : "/") + part;
  return rel;
}

// Moves `from` in `folder` to a free visible kept name beside `name`; answers that name.
std::string keep_as_kept(int folder, const std::string& from, const std::string& name) {
  for (int n = 1;; ++n) {
    const auto kept = kept_name(name, n);
    if (move_no_replace(folder, from, folder, kept) == 0) return kept;
    if (errno != EEXIST) throw io_error(errno);
  }
}

// Keeps a set-aside copy beside another program's file under a name that says so.
std::string keep_beside(int folder, const std::string& aside, const PutLine& put, Outcome& outcome) {
  const auto rel = kept_rel(put, keep_as_kept(folder, aside, put.parts.back()));
  outcome.copies.push_back({rel, put.rel});
  return rel;
}

// Puts back what one planned file changed, from whatever point it was stopped at; safe to repeat.
void undo_put(int root, const PutLine& put, const std::vector<std::string>& protected_folders, Reach how,
              Outcome& outcome) {
  const auto reached = reach(root, put.parts, put.existing, put.folder_dev, put.folder_ino, how, false);
  if (!reached.fd) return;
  const int folder = reached.fd.get();
  const auto& name = put.parts.back();
  if (::unlinkat(folder, put.copy.c_str(), 0) != 0 && errno != ENOENT) throw io_error(errno);
  // A world's file stays, whoever made it.
  if (is_protected(put.rel, protected_folders)) return;
  const auto& aside = put.aside;
  const bool placed = is_placed(folder, name, put.placed);
  bool changed = true;
  if (exists_at(folder, aside)) {
    if (put.was && !is_recorded(folder, aside, *put.was)) {
      throw Damage(fmt::format("{} is not the copy of {} the change set aside", kept_rel(put, aside), put.rel));
    }
    if (placed || !exists_at(folder, name)) {
      if (::renameat(folder, aside.c_str(), folder, name.c_str()) != 0) throw io_error(errno);
    } else {
      outcome.kept.push_back(keep_beside(folder, aside, put, outcome));
    }
  } else if (!put.old && placed) {
    if (::unlinkat(folder, name.c_str(), 0) != 0 && errno != ENOENT) throw io_error(errno);
  } else {
    changed = false;
  }
  if (changed) sync_fd(folder, put.rel);
  // The folders the change made go while empty, innermost first.
  for (std::size_t m = 0; m < put.made; ++m) {
    std::vector<std::string> upto(put.parts.begin(), put.parts.end() - 1 - m);
    const auto above = reach(root, upto, std::min(put.existing, upto.size() - 1), put.folder_dev, put.folder_ino,
                             how, false);
    if (!above.fd) continue;
    if (::unlinkat(above.fd.get(), upto.back().c_str(), AT_REMOVEDIR) == 0) sync_fd(above.fd.get(), put.rel);
  }
}

void undo_all(int root, const std::vector<PutLine>& puts, const std::vector<std::string>& protected_folders, Reach how,
              Outcome& outcome) {
  for (std::size_t i = puts.size(); i-- > 0;) {
    try {
      undo_put(root, puts[i], protected_folders, how, outcome);
    } catch (const Damage&) {
      throw;
    } catch (const std::exception& e) {
      outcome.failed.push_back(fmt::format("undoing {}: {}", puts[i].rel, e.what()));
    }
  }
}

// Folders to flush once each, however many of their entries changed.
class Flushes {
 public:
  void add(fsio::Fd fd, std::string rel) {
    struct stat info {};
    if (::fstat(fd.get(), &info) == 0 && !seen_.insert({info.st_dev, info.st_ino}).second) return;
    folders_.emplace_back(std::move(fd), std::move(rel));
  }
  // The first failure, once every folder was tried.
  std::optional<Error> flush() {
    std::optional<Error> first;
    for (const auto& [fd, rel] : folders_) {
      if (::fsync(fd.get()) != 0 && !first) first = os_error(errno, "flushing", rel);
    }
    folders_.clear();
    return first;
  }

 private:
  std::set<std::pair<dev_t, ino_t>> seen_;
  std::vector<std::pair<fsio::Fd, std::string>> folders_;
};

// Completes a committed change: the set-aside copies and the dropped files go. Safe to repeat; throws the first
// failure once everything else was tried.
void finish_all(int root, const fs::path& root_path, const std::vector<PutLine>& puts,
                const std::vector<DropLine>& drops, Reach how, const std::function<std::string(const std::string&)>& shown) {
  std::optional<Error> first;
  Flushes flushes;
  // A folder by what the player knows it by: the root by its path, any other by a file of the change in it.
  const auto folder_of = [&](const std::vector<std::string>& parts, const std::string& rel) {
    return parts.size() == 1 ? root_path.string() : fmt::format("the folder of {}", shown(rel));
  };
  for (const auto& put : puts) {
    // Only a file that replaced another has an old copy beside it; every move was whole before the commit.
    if (!put.old) continue;
    try {
      auto reached = reach(root, put.parts, put.existing, put.folder_dev, put.folder_ino, how, false);
      if (!reached.fd) continue;
      // Whatever else stands under that name is left; a recovery has refused it as damage before this.
      if (put.was && !is_recorded(reached.fd.get(), put.aside, *put.was)) continue;
      if (::unlinkat(reached.fd.get(), put.aside.c_str(), 0) != 0) {
        if (errno == ENOENT) continue;
        throw io_error(errno);
      }
      flushes.add(std::move(reached.fd), folder_of(put.parts, put.rel));
    } catch (const Damage&) {
      throw;
    } catch (const std::exception& e) {
      if (!first) {
        first = Error(std::string(e.what()))
                    .with_context(fmt::format("removing {}, the old copy of {}", put.aside, shown(put.rel)));
      }
    }
  }
  for (const auto& drop : drops) {
    try {
      auto reached = reach(root, drop.parts, drop.parts.size() - 1, drop.folder_dev, drop.folder_ino, how, false);
      if (!reached.fd) continue;
      // A file put there since the change looked is another's, and stays.
      if (drop.was && !is_recorded(reached.fd.get(), drop.parts.back(), *drop.was)) continue;
      // Gone already, or a folder the player made there: nothing of the old version's is left to remove.
      if (::unlinkat(reached.fd.get(), drop.parts.back().c_str(), 0) != 0) {
        if (errno == ENOENT || errno == EISDIR) continue;
        throw io_error(errno);
      }
      flushes.add(std::move(reached.fd), folder_of(drop.parts, drop.rel));
    } catch (const Damage&) {
      throw;
    } catch (const Error& e) {
      if (!first) first = e.with_context(fmt::format("removing {}", shown(drop.rel)));
    }
  }
  if (auto failed = flushes.flush(); failed && !first) first = std::move(failed);
  if (first) throw *first;
}

fsio::Fd open_root(const fs::path& root) {
  fsio::Fd fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) throw io_error(errno).with_context(fmt::format("opening {}", root.string()));
  return fd;
}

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

// Removes a stage's folder with all it holds; the links in it are removed, never followed.
void remove_stage(int root, const fs::path& root_path, const std::string& name) {
  fsio::remove_entry(root_path / name);
  sync_fd(root, root_path.string());
}

nlohmann::json to_json(const std::vector<Copy>& copies) {
  nlohmann::json out = nlohmann::json::array();
  for (const auto& copy : copies) out.push_back({{"path", copy.path}, {"of", copy.of}});
  return out;
}

std::vector<Copy> copies_from(const nlohmann::json& doc, const char* key) {
  std::vector<Copy> out;
  const auto it = doc.find(key);
  if (it == doc.end()) return out;  // a report of a version that named no copies
  for (const auto& copy : it->get<std::vector<nlohmann::json>>()) {
    out.push_back({copy.at("path").get<std::string>(), copy.at("of").get<std::string>()});
  }
  return out;
}

}  // namespace

void write_report(const fs::path& root, const Report& report) {
  nlohmann::json kept = nlohmann::json::array();
  for (const auto& rel : report.kept) kept.push_back(rel);
  const nlohmann::json doc = {{"needs_repair", report.outcome == Report::Outcome::needs_repair},
                              {"what", report.what},
                              {"stage", report.stage},
                              {"kept", kept},
                              {"copies", to_json(report.copies)},
                              {"set_aside", to_json(report.set_aside)}};
  fsio::write_atomic(root / report_file, doc.dump(2, ' ', false, nlohmann::json::error_handler_t::replace));
}

namespace {

std::string joined(const std::vector<std::string>& parts, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) out += (i ? "/" : "") + parts[i];
  return out;
}

// The set-aside copies of a stage kept for repair, as far as its journal tells them however damaged it is: each
// line that still reads names its copy, and the folders the lines name are looked through for the stage's
// copies no readable line names (with the file they belong to unknown).
std::vector<Copy> find_set_aside(int root, std::string_view stage, std::string_view text) {
  std::vector<Copy> named;
  std::vector<std::string> folders = {""};
  std::size_t index = 0;
  bool places_known = true;  // in the unsealed format a copy's name follows its line's place
  const auto lines = journal::whole_lines(text);
  const auto format = lines.empty() ? journal::Format::none : journal::format_of(lines[0]);
  for (std::size_t n = 1; n < lines.size(); ++n) {
    // A line is taken at its word on the file a copy belongs to only while its seal holds.
    const auto [record, trusted] = journal::salvaged(lines, n, format);
    try {
      const auto line = json::parse_value(record);
      const auto it = line.find("put");
      if (it == line.end()) continue;
      const auto at = index++;
      const auto rel = bytes_of(it->at("to").get<std::string>());
      const auto parts = parts_of(rel);
      if (!parts || is_machinery(*parts)) continue;
      const auto folder = joined(*parts, parts->size() - 1);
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
      for (const auto& entry : names_in(reached.fd.get())) {
        if (!is_stage_name(entry, aside_prefix, stage)) continue;
        const auto path = folder.empty() ? entry : folder + "/" + entry;
        const auto it = std::find_if(named.begin(), named.end(), [&](const Copy& c) { return c.path == path; });
        out.push_back({path, it == named.end() ? std::string() : it->of});
      }
    } catch (const std::exception&) {
      // Named by the stage all the same.
    }
  }
  return out;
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
  std::string text;
  const auto kept_for_repair = [&](std::string what) {
    report.outcome = Report::Outcome::needs_repair;
    report.what = std::move(what);
    report.set_aside = find_set_aside(root, name, text);
    return report;
  };
  try {
    const fsio::Fd file(::openat(stage, std::string(journal_name).c_str(),
                                 O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!file && errno == ENOENT) {
      remove_stage(root, root_path, name);  // killed while staging: nothing outside the stage changed
      return {};
    }
    if (!file) throw Damage(fmt::format("the change's journal cannot be opened: {}", io_error(errno).what()));
    struct stat info {};
    if (::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode)) throw Damage("the change's journal is not a file");
    text = fsio::read_up_to(file.get(), max_journal_bytes + 1);
    if (text.size() > max_journal_bytes) throw Damage("the change's journal is too large");
    const auto owner = read_owner(root);
    if (!owner) throw Damage("the folder's id is missing");
    const auto journalled = read_journal(text, name, *owner, protected_folders);
    // Every folder is reached once before anything changes, so a link met half-way changes nothing, and every
    // set-aside copy is checked to be what was set aside before any is put back or removed.
    for (const auto& put : journalled.puts) {
      const auto reached = reach(root, put.parts, put.existing, put.folder_dev, put.folder_ino, Reach::recover, false);
      if (reached.fd && put.was && exists_at(reached.fd.get(), put.aside) &&
          !is_recorded(reached.fd.get(), put.aside, *put.was)) {
        throw Damage(fmt::format("{} is not the copy of {} the change set aside", kept_rel(put, put.aside), put.rel));
      }
    }
    if (journalled.committed) {
      for (const auto& drop : *journalled.committed) {
        reach(root, drop.parts, drop.parts.size() - 1, drop.folder_dev, drop.folder_ino, Reach::recover, false);
      }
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
  auto out = names_in(root);
  std::erase_if(out, [](const std::string& name) { return !name.starts_with(stage_prefix); });
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

// ---- the owner's id ----------------------------------------------------------------------------------------------

namespace {

// The id's temporary files that no write holds: what a kill while the id was written left behind.
void remove_stale_owner_files(int fd, const fs::path& root) {
  const int copy = ::dup(fd);
  if (copy < 0) return;
  DIR* dir = ::fdopendir(copy);
  if (!dir) {
    ::close(copy);
    return;
  }
  std::vector<std::string> found;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (fsio::is_stem_temporary(name, owner_file, 16)) found.push_back(name);
  }
  // The copy shares the folder's read position with `fd`.
  ::rewinddir(dir);
  ::closedir(dir);
  for (const auto& name : found) fsio::remove_if_stale(root / name);
}

}  // namespace

std::string kept_name(std::string_view name, int n) { return fitting(name, fmt::format("{}{}", kept_infix, n)); }

std::optional<std::string> kept_beside(std::string_view kept_path) {
  const auto at = kept_path.rfind(kept_infix);
  if (at == std::string_view::npos) return std::nullopt;
  return std::string(kept_path.substr(0, at));
}

std::string owner_id(const fs::path& root) {
  const auto fd = open_root(root);
  if (auto id = read_owner(fd.get())) return *id;
  // Written below the folder as opened, so a folder deleted meanwhile is never made anew; the first of two
  // programs that make an id at once wins, and the other takes it.
  const auto id = random_hex(16);
  const auto temporary = fsio::stem_temporary_name(owner_file, random_hex(8));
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
  const bool won = ::renameat2(fd.get(), temporary.c_str(), fd.get(), std::string(owner_file).c_str(), RENAME_NOREPLACE) == 0;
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

// ---- a change ----------------------------------------------------------------------------------------------------

Change::Change(fs::path root, std::vector<std::string> protected_folders)
    : root_(std::move(root)), protected_(std::move(protected_folders)), root_fd_(open_root(root_)) {
  owner_id(root_);
  while (true) {
    name_ = fmt::format("{}{}", stage_prefix, random_hex(8));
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
    if (move_no_replace(folder, name, folder, line.aside) != 0 && errno != ENOENT) {
      throw os_error(errno, "moving", shown(line.rel));
    }
    // Another program's file put there since the plan is no old copy of the change's: it goes back.
    struct stat aside {};
    if (::fstatat(folder, line.aside.c_str(), &aside, AT_SYMLINK_NOFOLLOW) == 0) {
      const auto now = identity_of(aside);
      if (now.dev != line.was->dev || now.ino != line.was->ino || now.size != line.was->size ||
          now.mtime != line.was->mtime) {
        move_no_replace(folder, line.aside, folder, name);
        throw Error(fmt::format("moving {}: another program changed the file there meanwhile", shown(line.rel)));
      }
    }
  }
  // Nothing may stand at the name now: a file another program put there meanwhile is kept, and the change is
  // undone.
  constexpr std::string_view arrived_text = "another program put a file there meanwhile, which is kept";
  const auto arrived = [&] { return Error(fmt::format("moving {}: {}", shown(line.rel), arrived_text)); };
  if (move_no_replace(stage, line.staged, folder, name) != 0) {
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
      if (move_no_replace(folder, temporary, folder, name) != 0) {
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

// ---- recovery ----------------------------------------------------------------------------------------------------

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

std::optional<Report> last_report(const fs::path& root) {
  try {
    const auto doc = json::parse_value(fsio::read_limited(root / report_file, fsio::document_cap));
    Report report;
    report.outcome = doc.at("needs_repair").get<bool>() ? Report::Outcome::needs_repair : Report::Outcome::undone;
    report.what = doc.at("what").get<std::string>();
    report.stage = doc.at("stage").get<std::string>();
    report.kept = doc.at("kept").get<std::vector<std::string>>();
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
    if (move_no_replace(folder, parts->back(), target.get(), into.back()) == 0) return;
    if (errno != EXDEV && errno != EEXIST) throw io_error(errno);
    keep_as_kept(folder, parts->back(), of->back());
    return;
  }
  // Belonging to no known file: it stays where it is, under a name a file manager shows.
  keep_as_kept(folder, parts->back(), parts->back().substr(1));
}

}  // namespace

fs::path hand_over(const fs::path& root, const Report& report, std::string_view folder) {
  const auto fd = open_root(root);
  const auto& stage = report.stage;
  const bool ours = stage.starts_with(stage_prefix) && stage.size() > stage_prefix.size() &&
                    stage.find('/') == std::string::npos;
  // A report naming no stage of ours hands nothing over.
  if (!ours) return root;
  const bool stands = static_cast<bool>(open_dir(fd.get(), stage, false));
  if (!stands && report.set_aside.empty()) return root;
  // The stage, made visible under the first free name; a folder made anew when it no longer stands.
  std::string name;
  for (int n = 1; name.empty(); ++n) {
    auto candidate = fitting(folder, n == 1 ? std::string() : fmt::format("-{}", n));
    if (stands) {
      if (move_no_replace(fd.get(), stage, fd.get(), candidate) == 0) {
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
  for (const auto& copy : report.set_aside) {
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
