#include "zarvo_core/instances/instance.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <array>
#include <cerrno>
#include <cstdio>
#include <exception>
#include <numeric>
#include <utility>

#include <fmt/format.h>

#include "zarvo_core/base/error.hpp"
#include "zarvo_core/base/fsio.hpp"
#include "zarvo_core/base/hashing.hpp"
#include "zarvo_core/base/json.hpp"
#include "zarvo_core/base/staged_change.hpp"
#include "zarvo_core/base/text.hpp"
#include "zarvo_core/loaders/loaders.hpp"
#include "zarvo_core/game/settings.hpp"

namespace zarvo_core::instance {
namespace fs = std::filesystem;
namespace {

constexpr std::array<std::string_view, 5> icon_extensions = {"png", "jpg", "jpeg", "webp", "gif"};

// locks/instance-{id}.lock under the data root.
constexpr std::string_view locks_folder = "locks";
// One empty file per instance whose folder may hold a recovery's report (note_report).
constexpr std::string_view reports_folder = "reports";
constexpr std::string_view lock_prefix = "instance-";
constexpr std::string_view lock_suffix = ".lock";

// The whole of a regular file up to the document cap; anything else is refused without being read.
std::string read_regular_file(const fs::path& path) {
  const auto opened = fsio::open_for_reading(path, fsio::Links::follow);
  // A folder gives the system's own message, as reading it would.
  if (opened.directory()) throw io_error(EISDIR);
  if (!opened.regular()) throw Error("not a regular file");
  std::string bytes = fsio::read_up_to(opened.fd.get(), fsio::document_cap + 1);
  if (bytes.size() > fsio::document_cap) {
    throw fsio::too_large_error(opened.size(), fsio::document_cap);
  }
  return bytes;
}

constexpr json::Field<ModpackSource> modpack_fields[] = {
    json::field<&ModpackSource::project_id, json::as_string>("project_id", json::required),
    json::field<&ModpackSource::version_id, json::as_string>("version_id", json::required),
    json::field<&ModpackSource::version_number, json::as_string>("version_number", json::required),
    json::field<&ModpackSource::title, json::as_string>("title", json::required),
};

ModpackSource read_modpack(const json::Node& node) {
  return json::read_fields(node, "struct ModpackSource", modpack_fields);
}

nlohmann::ordered_json write_modpack(const ModpackSource& source) { return json::write_fields(source, modpack_fields); }

Loader read_loader(const json::Node& node) {
  if (!node.is_string()) json::throw_type(node, "enum Loader");
  if (const auto loader = parse_loader(node.string())) return *loader;
  throw json::error_at(
      fmt::format("unknown variant `{}`, expected one of `vanilla`, `fabric`, `quilt`, `forge`, `neoforge`",
                  node.string()),
      node.end());
}

nlohmann::ordered_json write_loader(Loader loader) { return std::string(to_string(loader)); }

constexpr json::Field<Instance> instance_fields[] = {
    json::field<&Instance::id, json::as_string>("id", json::required),
    json::field<&Instance::name, json::as_string>("name", json::required),
    json::field<&Instance::mc_version, json::as_string>("mc_version", json::required),
    json::field<&Instance::loader, read_loader, write_loader>("loader", json::required),
    json::field<&Instance::loader_version, json::nullable<json::as_string>>("loader_version"),
    json::field<&Instance::min_mem_mb, json::as_u32>("min_mem_mb"),
    json::field<&Instance::max_mem_mb, json::as_u32>("max_mem_mb"),
    json::field<&Instance::extra_jvm_args, json::as_strings>("extra_jvm_args"),
    json::field<&Instance::played_secs, json::as_u64>("played_secs"),
    json::field<&Instance::last_played, json::nullable<json::as_u64>>("last_played"),
    json::field<&Instance::modpack, json::nullable<read_modpack>, write_modpack>("modpack"),
};

Instance read_instance(const json::Node& node) { return json::read_fields(node, "struct Instance", instance_fields); }

// A creation in progress: the reserved folder carries this file until its record is complete, and a folder
// being prepared has a name with this prefix. Either one left behind, with no program holding the mark, means
// a run ended midway.
constexpr std::string_view unfinished_marker = ".zarvo-unfinished";
constexpr std::string_view staging_prefix = ".zarvo-new-";
// Where a deleted instance goes, whole, before it is emptied: hidden from the library, removed by the start.
constexpr std::string_view deleted_prefix = ".zarvo-deleted-";

std::string candidate_id(const std::string& stem, std::uint64_t counter) {
  return counter < 2 ? stem : fmt::format("{}-{}", stem, counter);
}

// A failure of the system named with what was being done to which path: "creating /…/instances/a: No space left
// on device (os error 28)".
[[noreturn]] void fail_at(std::string_view doing, const fs::path& path, int code) {
  throw io_error(code).with_context(fmt::format("{} {}", doing, path.string()));
}
void check_at(std::string_view doing, const fs::path& path, const std::error_code& ec) {
  if (ec) throw io_error(ec).with_context(fmt::format("{} {}", doing, path.string()));
}

// Flushes a folder's entries (a rename or removal in it) to disk; a file system that cannot is passed over.
void flush_folder(const fs::path& folder) {
  fsio::Fd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) fail_at("flushing", folder, errno);
  if (::fsync(fd.get()) != 0 && errno != EINVAL) fail_at("flushing", folder, errno);
}

// The mark of a new folder, created and locked before any other program can see the folder as reserved.
fsio::FileLock create_mark(const fs::path& folder) {
  const auto path = folder / unfinished_marker;
  fsio::Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!fd) fail_at("creating", path, errno);
  return with_context(fmt::format("locking {}", path.string()),
                      [&] { return fsio::FileLock::hold(std::move(fd), path); });
}

bool has_mark(const fs::path& folder) {
  struct stat info {};
  return ::lstat((folder / unfinished_marker).c_str(), &info) == 0;
}

// Removes an unfinished instance folder so that a kill half-way leaves nothing the next start overlooks: the
// folder is first renamed to a staging name, which the start removes whole once no creation holds it, and only
// then emptied. A removal in place could take the mark first and leave the rest as an unmarked folder for good.
bool remove_unfinished_folder(const fs::path& folder) {
  fs::path away = folder;
  if (!folder.filename().string().starts_with(staging_prefix)) {
    away = folder.parent_path() / fmt::format("{}{}", staging_prefix, fsio::random_hex());
    // A random name no one else makes.
    if (fsio::move_no_replace(folder, away) != 0) return false;
    // The new name reaches the disk before the folder is emptied: a power cut meanwhile would otherwise bring the
    // folder back at its id without its mark, as an instance that no start takes for a leftover.
    const fsio::Fd parent(::open(folder.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!parent || ::fsync(parent.get()) != 0) return false;
  }
  std::error_code ec;
  fs::remove_all(away, ec);
  return !ec;
}

// A link where a file or folder is to be written is removed first, so the copy never writes through it.
void drop_link(const fs::path& target) {
  std::error_code ec;
  if (fs::symlink_status(target, ec).type() == fs::file_type::symlink) {
    fs::remove(target, ec);
    check_at("removing", target, ec);
  }
}

// A copy is an instance of its own: it takes neither the source's id for its changes, nor a change of the
// source's kept for repair, nor the report of one.
void forget_changes(const fs::path& copy) {
  std::vector<fs::path> gone;
  std::error_code ec;
  for (fs::directory_iterator it(copy, ec), end; !ec && it != end; it.increment(ec)) {
    const auto name = it->path().filename().string();
    if (name == staged_change::owner_file || name == staged_change::report_file ||
        name.starts_with(staged_change::stage_prefix)) {
      gone.push_back(it->path());
    }
  }
  check_at("reading", copy, ec);
  for (const auto& path : gone) {
    fs::remove_all(path, ec);
    check_at("removing", path, ec);
  }
}

std::string extension_of(const fs::path& path) {
  const auto ext = path.extension().string();
  return ext.empty() ? std::string() : text::to_lower_ascii(ext.substr(1));
}

}  // namespace

void check_no_nul(std::string_view name) {
  if (name.find('\0') != std::string_view::npos) throw Error(std::string(name_nul_message));
}

std::string checked_name(std::string_view name) {
  check_no_nul(name);
  auto trimmed = text::trim_unicode(name);
  const auto chars = text::char_count(trimmed);
  if (chars == 0 || chars > max_name_chars) throw Error(std::string(name_length_message));
  return trimmed;
}

bool is_valid_id(std::string_view id) {
  return !id.empty() && std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
  });
}

void validate_id(std::string_view id) {
  if (!is_valid_id(id)) throw Error(fmt::format("invalid instance id: {}", text::shown_prefix(id)));
}

nlohmann::ordered_json to_json(const Instance& instance) { return json::write_fields(instance, instance_fields); }

std::string to_file_text(const Instance& instance) { return json::pretty(to_json(instance)); }

Instance parse_instance(std::string_view text) {
  return read_instance(json::parse_object(text, "struct Instance"));
}

void sort_for_list(std::vector<Instance>& instances) {
  std::vector<std::string> keys;
  keys.reserve(instances.size());
  for (const auto& instance : instances) keys.push_back(text::unicode_lower(instance.name));
  std::vector<std::size_t> order(instances.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  // std::string compares as unsigned bytes through char_traits<char>, which is the UTF-8 byte order.
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return keys[a] < keys[b]; });
  std::vector<Instance> sorted;
  sorted.reserve(instances.size());
  for (const auto index : order) sorted.push_back(std::move(instances[index]));
  instances = std::move(sorted);
}

fs::path Instance::game_dir(const paths::Dirs& dirs) const { return dirs.instance_dir(id) / "game"; }

void Instance::save(const paths::Dirs& dirs) const {
  validate_id(id);
  std::error_code ec;
  fs::create_directories(game_dir(dirs), ec);
  check_at("creating", game_dir(dirs), ec);
  fsio::write_atomic(dirs.instance_dir(id) / "instance.json", to_file_text(*this));
}

Instance Instance::load(const paths::Dirs& dirs, std::string_view id) {
  validate_id(id);
  const auto text = with_context(fmt::format("instance '{}' not found", zarvo_core::text::shown_prefix(id)),
                                 [&] { return read_regular_file(dirs.instance_dir(id) / "instance.json"); });
  auto instance = parse_instance(text);
  if (instance.id != id) {
    throw Error(fmt::format("the record in the folder '{}' names the instance '{}'", id, instance.id));
  }
  return instance;
}

std::vector<Instance> Instance::list(const paths::Dirs& dirs) {
  std::vector<Instance> out;
  std::error_code ec;
  fs::directory_iterator it(dirs.instances_dir(), ec);
  if (ec == std::errc::no_such_file_or_directory) return out;
  for (const fs::directory_iterator end;; it.increment(ec)) {
    throw_if(ec);
    if (it == end) break;
    const auto name = it->path().filename().string();
    if (!text::is_valid_utf8(name) || !is_valid_id(name)) continue;
    // Still being filled: an instance only once finished.
    if (has_mark(it->path())) continue;
    try {
      out.push_back(load(dirs, name));
    } catch (const std::exception&) {
      // An entry that is not a readable instance is simply not one.
    }
  }
  sort_for_list(out);
  return out;
}

Instance Instance::create(const paths::Dirs& dirs, std::string_view name, std::string_view mc_version,
                          Loader loader) {
  auto staged = Staged::reserve(dirs, name);
  auto instance = new_record(dirs, staged.id(), name, mc_version, loader);
  staged.finish(instance);
  return instance;
}

Instance new_record(const paths::Dirs& dirs, std::string id, std::string_view name, std::string_view mc_version,
                    Loader loader) {
  const auto core = settings::Settings::load(dirs);
  Instance instance;
  instance.id = std::move(id);
  instance.name = std::string(name);
  instance.mc_version = std::string(mc_version);
  instance.loader = loader;
  instance.min_mem_mb = core.default_min_mem_mb;
  instance.max_mem_mb = core.default_max_mem_mb;
  return instance;
}

std::size_t Instance::remove_unfinished(const paths::Dirs& dirs) {
  std::size_t removed = 0;
  std::error_code ec;
  fs::directory_iterator it(dirs.instances_dir(), ec);
  for (const fs::directory_iterator end; !ec && it != end; it.increment(ec)) {
    const auto& folder = it->path();
    std::error_code type_ec;
    if (it->symlink_status(type_ec).type() != fs::file_type::directory) continue;
    // True when the folder's mark is there and no one holds it: the creation it marks is over without having
    // been finished. The lock is checked against the mark at its name, so one a finishing creation has just
    // lifted is not taken for a leftover, and it is kept while the folder goes.
    const auto abandoned = fsio::FileLock::try_existing(folder / unfinished_marker);
    // A folder being prepared has its mark a moment after it appears; without one it is a leftover.
    const bool staging = folder.filename().string().starts_with(staging_prefix) && !abandoned && !has_mark(folder);
    if (folder.filename().string().starts_with(deleted_prefix)) {
      // Already out of the library: what a delete cut short or could not empty.
      fsio::remove_quietly(folder);
      if (fs::symlink_status(folder, type_ec).type() == fs::file_type::not_found) ++removed;
      continue;
    }
    if (!abandoned && !staging) continue;
    if (remove_unfinished_folder(folder)) ++removed;
  }
  return removed;
}

void Instance::remove(const paths::Dirs& dirs, std::string_view id) {
  validate_id(id);
  const auto folder = dirs.instance_dir(id);
  std::error_code ec;
  if (fs::symlink_status(folder, ec).type() == fs::file_type::not_found) throw io_error(ENOENT);
  throw_if(ec);
  // One rename takes the whole instance out of the library; emptying it in place could be cut short with part
  // of its worlds gone and the rest still listed. What the removal below cannot take the next start takes.
  const auto away = dirs.instances_dir() / fmt::format("{}{}", deleted_prefix, fsio::random_hex());
  // A random name no one else makes.
  if (fsio::move_no_replace(folder, away) != 0) {
    fail_at("removing", folder, errno);
  }
  std::exception_ptr unflushed;
  try {
    flush_folder(dirs.instances_dir());
  } catch (...) {
    // The instance is out of the library all the same: emptied too, and then told.
    unflushed = std::current_exception();
  }
  // remove_all takes links themselves away and never descends through them.
  fs::remove_all(away, ec);
  if (unflushed) std::rethrow_exception(unflushed);
}

Instance Instance::duplicate(const paths::Dirs& dirs, std::string_view id) {
  const auto source = load(dirs, id);
  Instance copy = source;
  copy.name = text::first_chars(source.name + " (copy)", max_name_chars);
  auto staged = Staged::reserve(dirs, copy.name);
  copy.id = staged.id();
  copy.played_secs = 0;
  copy.last_played = std::nullopt;
  copy_dir_all(dirs.instance_dir(source.id), staged.folder());
  forget_changes(staged.folder());
  // The copied instance.json names the source until this save replaces it.
  staged.finish(copy);
  return copy;
}

Staged Staged::reserve(const paths::Dirs& dirs, std::string_view name) {
  // Every new instance is reserved here, whatever gave its name: the page, a pack, another launcher's files.
  check_no_nul(name);
  const auto stem = slugify(name);
  std::error_code ec;
  fs::create_directories(dirs.instances_dir(), ec);
  check_at("creating", dirs.instances_dir(), ec);
  const auto staging = dirs.instances_dir() / fmt::format("{}{}", staging_prefix, fsio::random_hex());
  if (::mkdir(staging.c_str(), 0777) != 0) fail_at("creating", staging, errno);
  std::optional<fsio::FileLock> mark;
  try {
    mark = create_mark(staging);
  } catch (...) {
    fsio::remove_quietly(staging);
    throw;
  }
  for (std::uint64_t counter = 1;; ++counter) {
    auto candidate = candidate_id(stem, counter);
    // No lock is held: two programs may reserve one id at once. The staging folder already holds its mark, and a
    // folder with entries refuses to be renamed over, so where the file system refuses the no-replace flag the
    // later of the two finds the id taken all the same; only an empty folder made there meanwhile would go.
    if (fsio::move_no_replace(staging, dirs.instance_dir(candidate)) == 0) {
      return Staged(dirs, std::move(candidate), std::move(mark));
    }
    if (errno != EEXIST) {
      const int saved = errno;
      fsio::remove_quietly(staging);
      fail_at("creating", dirs.instance_dir(candidate), saved);
    }
  }
}

Staged::Staged(paths::Dirs dirs, std::string id, std::optional<fsio::FileLock> mark)
    : dirs_(std::move(dirs)), id_(std::move(id)), mark_(std::move(mark)) {}

Staged::Staged(Staged&& other) noexcept
    : dirs_(std::move(other.dirs_)), id_(std::move(other.id_)), mark_(std::move(other.mark_)) {}

Staged::~Staged() {
  // Removed while the mark is still held, so no clean-up elsewhere races for it.
  if (mark_) remove_unfinished_folder(folder());
}

fs::path Staged::folder() const { return dirs_.instance_dir(id_); }

void Staged::finish(const Instance& record) {
  if (record.id != id_) throw Error(fmt::format("the record names the instance '{}', not '{}'", record.id, id_));
  // The instance's own id for its later changes, made with it so it travels with every copy of the folder.
  with_context(fmt::format("writing {}", (folder() / staged_change::owner_file).string()),
               [&] { staged_change::owner_id(folder()); });
  // Lifting the mark publishes everything filled in at once, so all of it is on disk first.
  fsio::flush_tree(folder());
  // The folder's name came into instances/ with the reservation: it must outlast a power cut as its files do.
  flush_folder(dirs_.instances_dir());
  record.save(dirs_);
  const auto mark = folder() / unfinished_marker;
  if (::unlink(mark.c_str()) != 0 && errno != ENOENT) fail_at("removing", mark, errno);
  mark_.reset();
  flush_folder(folder());
}

const std::vector<std::string>& protected_folders() {
  // A world's data packs are content the player installs, switches and removes like any other.
  static const std::vector<std::string> folders = {"game/saves", "!game/saves/*/datapacks"};
  return folders;
}

namespace {

// Whoever takes an instance's lock first finishes or undoes a change of it that a kill cut short, so nothing
// else ever sees or copies a half-made one. What it cannot settle stays reported in the instance's folder.
std::optional<fsio::FileLock> recovered(const paths::Dirs& dirs, std::string_view id,
                                        std::optional<fsio::FileLock> lock) {
  if (lock) recover_changes(dirs, id);
  return lock;
}

// The folder of the instance locks, its failures naming the folder they hit.
fsio::Folder locks_of(const paths::Dirs& dirs) {
  const auto root = with_context(fmt::format("creating {}", dirs.root.string()),
                                 [&] { return fsio::Folder::open_or_create(dirs.root); });
  return root.subfolder(std::string(locks_folder));
}

}  // namespace

std::optional<fsio::FileLock> lock_instance(const paths::Dirs& dirs, std::string_view id) {
  if (!is_valid_id(id)) return std::nullopt;
  // Beside the instances, not in them: a lock must outlive its instance's folder and never be copied with it.
  // The folder is made and entered without following a link there, as removing a lock file later is.
  const auto folder = locks_of(dirs);
  return recovered(dirs, id, fsio::FileLock(folder.path() / fmt::format("{}{}{}", lock_prefix, id, lock_suffix)));
}

namespace {

// Whether a stage stands in the folder that no live change holds: one a kill cut short, or one kept for repair.
bool unsettled_stage(const fs::path& root) {
  std::error_code ec;
  for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    if (!it->path().filename().string().starts_with(staged_change::stage_prefix)) continue;
    if (!fsio::info_if_held(it->path())) return true;
  }
  return false;
}

}  // namespace

std::optional<fsio::FileLock> lock_instance_shared(const paths::Dirs& dirs, std::string_view id) {
  if (!is_valid_id(id)) return std::nullopt;
  const auto path = locks_of(dirs).path() / fmt::format("{}{}{}", lock_prefix, id, lock_suffix);
  // Settling writes, so it needs the lock alone; a second kill meanwhile is settled by the next round. What is
  // still unsettled after them is kept for repair, which the reader is refused for.
  for (int round = 0;; ++round) {
    std::optional<fsio::FileLock> held =
        with_context(fmt::format("locking {}", path.string()), [&] { return fsio::FileLock::shared(path); });
    if (round == 2 || !unsettled_stage(dirs.instance_dir(id))) return held;
    held.reset();
    recovered(dirs, id, fsio::FileLock(path));
  }
}

std::optional<fsio::FileLock> try_lock_instance(const paths::Dirs& dirs, std::string_view id,
                                                std::chrono::milliseconds wait) {
  if (!is_valid_id(id)) return std::nullopt;
  const auto folder = locks_of(dirs);
  return recovered(dirs, id,
                   fsio::FileLock::try_within(folder.path() / fmt::format("{}{}{}", lock_prefix, id, lock_suffix), wait));
}

staged_change::Report recover_changes(const paths::Dirs& dirs, std::string_view id) {
  auto report = staged_change::recover(dirs.instance_dir(id), protected_folders());
  if (report.outcome == staged_change::Report::Outcome::needs_repair || !report.kept.empty()) note_report(dirs, id);
  return report;
}

void note_report(const paths::Dirs& dirs, std::string_view id) {
  if (!is_valid_id(id)) return;
  try {
    const auto folder = with_context(fmt::format("creating {}", dirs.root.string()),
                                     [&] { return fsio::Folder::open_or_create(dirs.root); })
                            .subfolder(std::string(reports_folder));
    const fsio::Fd noted(::open((folder.path() / std::string(id)).c_str(),
                                O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644));
  } catch (const std::exception&) {
    // Noted again by the next start, which finds the report itself.
  }
}

std::set<std::string> reported_ids(const paths::Dirs& dirs) {
  std::set<std::string> out;
  std::error_code ec;
  for (fs::directory_iterator it(dirs.root / reports_folder, ec), end; !ec && it != end; it.increment(ec)) {
    auto name = it->path().filename().string();
    if (is_valid_id(name)) out.insert(std::move(name));
  }
  return out;
}

std::optional<staged_change::Report> change_report(const paths::Dirs& dirs, std::string_view id) {
  if (!is_valid_id(id)) return std::nullopt;
  return staged_change::last_report(dirs.instance_dir(id));
}

namespace {

// The stage a report names, when it is one name of the change machinery directly in the instance's folder.
std::optional<std::string> reported_stage(const staged_change::Report& report) {
  const auto& name = report.stage;
  if (!name.starts_with(staged_change::stage_prefix) || name.find('/') != std::string::npos ||
      name.size() == staged_change::stage_prefix.size()) {
    return std::nullopt;
  }
  return name;
}

bool stands_as_folder(const fs::path& path) {
  std::error_code ec;
  return fs::symlink_status(path, ec).type() == fs::file_type::directory;
}

// A path the report holds relative to the instance's folder, when it stays inside it.
std::optional<fs::path> inside(const fs::path& root, const std::string& rel) {
  if (rel.empty() || !fsio::is_within(root / rel, root)) return std::nullopt;
  return root / rel;
}

}  // namespace

bool needs_repair(const paths::Dirs& dirs, std::string_view id) {
  const auto report = change_report(dirs, id);
  if (!report || report->outcome != staged_change::Report::Outcome::needs_repair) return false;
  const auto stage = reported_stage(*report);
  // A report naming no stage of ours cannot be handed over, so it holds the instance back all the same; so does
  // a copy of the player's the change set aside that a hand-over cut short left hidden.
  if (!stage || stands_as_folder(dirs.instance_dir(id) / *stage)) return true;
  try {
    return !staged_change::set_aside_copies(dirs.instance_dir(id), *report).empty();
  } catch (const std::exception&) {
    return true;  // not shown to be handed over
  }
}

void refuse_while_needing_repair(const paths::Dirs& dirs, std::string_view id) {
  if (needs_repair(dirs, id)) throw Error(std::string(needs_repair_message));
}

std::optional<fs::path> hand_over_kept(const paths::Dirs& dirs, std::string_view id) {
  const auto report = change_report(dirs, id);
  if (!report) return std::nullopt;
  const auto root = dirs.instance_dir(id);
  fs::path shown = root;
  if (report->outcome == staged_change::Report::Outcome::needs_repair) {
    if (const auto stage = reported_stage(*report)) {
      // ".zarvo-change-x" becomes "zarvo-kept-change-x": seen in a file manager, and no stage any more; the
      // player's old files the change set aside go into it.
      shown = staged_change::hand_over(root, *report, fmt::format("zarvo-kept-{}", stage->substr(std::string_view(".zarvo-").size())));
    }
  } else if (!report->kept.empty()) {
    if (const auto copy = inside(root, report->kept.front())) shown = copy->parent_path();
  }
  staged_change::clear_report(root);
  ::unlink((dirs.root / reports_folder / std::string(id)).c_str());
  return shown;
}

std::size_t remove_unused_locks(const paths::Dirs& dirs) {
  const auto folder = dirs.root / locks_folder;
  std::error_code ec;
  if (fs::symlink_status(folder, ec).type() != fs::file_type::directory) return 0;
  std::size_t removed = 0;
  fs::directory_iterator it(folder, ec);
  for (const fs::directory_iterator end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.size() <= lock_prefix.size() + lock_suffix.size() || !name.starts_with(lock_prefix) ||
        !name.ends_with(lock_suffix)) {
      continue;
    }
    const auto id = std::string_view(name).substr(lock_prefix.size(),
                                                  name.size() - lock_prefix.size() - lock_suffix.size());
    std::error_code type_ec;
    if (!is_valid_id(id) || it->symlink_status(type_ec).type() != fs::file_type::regular) continue;
    // Anything at the instance's place keeps its lock, and so does a failure to look (type none).
    if (fs::symlink_status(dirs.instance_dir(id), type_ec).type() != fs::file_type::not_found) continue;
    // Unheld right now; someone who opens it meanwhile finds it gone once they hold it, and locks afresh.
    if (const auto held = fsio::FileLock::try_existing(it->path()); held && held->remove()) ++removed;
  }
  return removed;
}

std::optional<fs::path> Instance::icon_path(const paths::Dirs& dirs, std::string_view id) {
  const auto folder = dirs.instance_dir(id);
  for (const auto ext : icon_extensions) {
    auto candidate = folder / fmt::format("icon.{}", ext);
    std::error_code ec;
    // Any entry counts, links and special files too, so clearing the icon finds them.
    if (fs::symlink_status(candidate, ec).type() != fs::file_type::not_found && !ec) return candidate;
  }
  return std::nullopt;
}

void Instance::clear_icon(const paths::Dirs& dirs, std::string_view id) {
  while (const auto path = icon_path(dirs, id)) {
    std::error_code ec;
    fs::remove(*path, ec);
    throw_if(ec);
  }
}

std::optional<std::string> Instance::icon_data_url(const paths::Dirs& dirs, std::string_view id) {
  const auto path = icon_path(dirs, id);
  if (!path) return std::nullopt;
  try {
    const auto opened = fsio::open_for_reading(*path, fsio::Links::refuse);
    if (!opened.regular() || opened.size() > max_icon_bytes) return std::nullopt;
    const auto bytes = fsio::read_up_to(opened.fd.get(), max_icon_bytes + 1);
    if (bytes.size() > max_icon_bytes) return std::nullopt;
    return data_url(image_mime(extension_of(*path)), bytes);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::string Instance::set_icon(const paths::Dirs& dirs, std::string_view id, const fs::path& picked) {
  load(dirs, id);
  // The system would cut the name at a NUL and open another file than the one whose extension was checked.
  if (picked.native().find('\0') != std::string::npos) throw Error("please pick a png, jpg, webp or gif image");
  const auto ext = extension_of(picked);
  if (std::find(icon_extensions.begin(), icon_extensions.end(), ext) == icon_extensions.end()) {
    throw Error("please pick a png, jpg, webp or gif image");
  }
  const auto opened = fsio::open_for_reading(picked, fsio::Links::follow);
  if (!opened.regular()) throw Error("please pick a png, jpg, webp or gif image");
  if (opened.size() > max_icon_bytes) throw Error("please pick an image up to 512 KB");
  // The size can change after the check; reading stops one byte past the cap either way.
  const auto bytes = fsio::read_up_to(opened.fd.get(), max_icon_bytes + 1);
  if (bytes.size() > max_icon_bytes) throw Error("please pick an image up to 512 KB");

  const auto folder = dirs.instance_dir(id);
  const auto name = fmt::format("icon.{}", ext);
  fsio::write_atomic(folder / name, bytes);
  for (const auto other : icon_extensions) {
    if (other == ext) continue;
    std::error_code ec;
    fs::remove(folder / fmt::format("icon.{}", other), ec);
    throw_if(ec);
  }
  return data_url(image_mime(ext), bytes);
}

std::string slugify(std::string_view name) {
  std::string out;
  for (const char c : name) {
    if (c >= 'A' && c <= 'Z') {
      out.push_back(static_cast<char>(c - 'A' + 'a'));
    } else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      out.push_back(c);
    } else if (!out.empty() && out.back() != '-') {
      // Every byte of a multi-byte character lands here, so one character gives one hyphen like a run would.
      out.push_back('-');
    }
  }
  if (out.size() > max_stem_length) out.resize(max_stem_length);
  while (!out.empty() && out.back() == '-') out.pop_back();
  return out.empty() ? "instance" : out;
}

std::string data_url(std::string_view mime, std::string_view bytes) {
  return fmt::format("data:{};base64,{}", mime, hashing::base64_encode(bytes));
}

std::string_view image_mime(std::string_view extension) {
  if (extension == "jpg" || extension == "jpeg") return "image/jpeg";
  if (extension == "webp") return "image/webp";
  if (extension == "gif") return "image/gif";
  return "image/png";
}

void copy_dir_all(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::create_directories(to, ec);
  check_at("creating", to, ec);
  fs::directory_iterator it(from, ec);
  for (const fs::directory_iterator end;; it.increment(ec)) {
    check_at("reading", from, ec);
    if (it == end) break;
    const auto& source = it->path();
    const auto target = to / source.filename();
    const auto type = it->symlink_status(ec).type();
    check_at("reading", source, ec);
    switch (type) {
      case fs::file_type::directory:
        drop_link(target);
        copy_dir_all(source, target);
        break;
      case fs::file_type::regular:
        drop_link(target);
        fs::copy_file(source, target, fs::copy_options::overwrite_existing, ec);
        check_at("writing", target, ec);
        break;
      case fs::file_type::symlink: {
        const auto points_to = fs::read_symlink(source, ec);
        check_at("reading", source, ec);
        if (const auto existing = fs::symlink_status(target, ec).type();
            existing != fs::file_type::not_found && existing != fs::file_type::directory) {
          fs::remove(target, ec);
          check_at("removing", target, ec);
        }
        fs::create_symlink(points_to, target, ec);
        check_at("creating", target, ec);
        break;
      }
      default:
        // FIFOs, sockets and devices have no content worth copying, and reading one could block or never end.
        break;
    }
  }
}

std::string pinned_loader_version(Instance& instance, const paths::Dirs& dirs, const http::Client& client) {
  if (instance.loader_version) return *instance.loader_version;
  auto version = loaders::latest_loader(client, instance.loader, instance.mc_version);
  // Asked before the lock, saved under it into the record as it stands now: a change saved since is kept, a
  // change cut short is settled first, and one kept for repair is not written into.
  const auto held = lock_instance(dirs, instance.id);
  refuse_while_needing_repair(dirs, instance.id);
  auto current = Instance::load(dirs, instance.id);
  if (!current.loader_version) {
    current.loader_version = version;
    current.save(dirs);
  }
  instance.loader_version = current.loader_version;
  return *instance.loader_version;
}

}  // namespace zarvo_core::instance
