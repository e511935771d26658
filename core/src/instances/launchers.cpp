/*
 * Finds game instances that other Minecraft launchers keep on this computer and copies a chosen
 * one into a new instance of our own. Detection runs one reader per launcher format; a reader
 * turns a folder, a JSON profile or a database row into an instance, and the folder readers can
 * give a reason for leaving one out. Import does not take paths from its caller on faith: it
 * detects again, picks the entry whose launcher label and game folder match, checks its versions
 * and source folder, and only then reserves a staged instance and copies. The copy follows links,
 * so the guards against entering our own data or the source a second time must be in place before
 * the first file is read. The rest turns detection results into JSON.
 */
#include "zarvo_core/instances/launchers.hpp"

#include <sqlite3.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "zarvo_core/base/error.hpp"
#include "zarvo_core/base/fsio.hpp"
#include "zarvo_core/base/json.hpp"
#include "zarvo_core/base/text.hpp"
#include "zarvo_core/loaders/loaders.hpp"

namespace zarvo_core::launchers {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using text::lossy_utf8;

// Applies to the name a new instance gets on import; detection lists the names at their full
// length.
constexpr std::size_t max_name_chars = 40;
// Shared by the code that makes the copy and by the destructor of PrivateTemp, which deletes by
// this name. If the two differed, the file would stay behind and the folder, no longer empty,
// could not be removed.
constexpr const char* db_copy_name = "zarvo-modrinth-app.db";
constexpr const char* db_context = "could not read the Modrinth App database";

// Logs, caches, the game files every instance shares and the official launcher's own files.
constexpr std::string_view excluded_names[] = {
    "logs",
    "crash-reports",
    "assets",
    "libraries",
    "versions",
    "runtime",
    ".fabric",
    "cache",
    "webcache",
    "webcache2",
    "shadercache",
    "usercache.json",
    "launcher_log.txt",
    "launcher_profiles.json",
    "launcher_accounts.json",
    "launcher_settings.json",
    "launcher_ui_state.json",
    "launcher_profiles_microsoft_store.json",
    "launcher_accounts_microsoft_store.json",
};

// Lower case, and compared exactly by is_known_loader, so text from outside goes through
// ascii_lower first.
constexpr std::string_view known_loaders[] = {"vanilla", "fabric", "quilt", "forge", "neoforge"};

// ---- small file helpers -------------------------------------------------------------------------------------------

std::string path_text(const fs::path& path) { return lossy_utf8(path.native()); }

// The overload with an error code turns a path that is absent or cannot be examined into false
// instead of an exception. It follows links, so a link to a folder counts as a folder.
bool is_dir(const fs::path& path) {
  std::error_code ec;
  return fs::is_directory(path, ec);
}

bool is_file(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

// The readable entries of a folder in listing order; none when it cannot be listed.
std::vector<fs::path> entries_of(const fs::path& folder) {
  // A listing that breaks off part way keeps the entries gathered until then.
  std::vector<fs::path> out;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return out;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    out.push_back(it->path());
  }
  return out;
}

// The whole of a regular file up to max_detected_file_bytes; none for anything else. Other launchers' folders
// are outside input: a FIFO would block the detection for good, a link to a device would never end.
std::optional<std::string> read_small_file(const fs::path& path) {
  try {
    const auto opened = fsio::open_for_reading(path, fsio::Links::follow);
    // The size is checked before reading, so a huge file costs no memory.
    if (!opened.regular() || opened.size() > max_detected_file_bytes) return std::nullopt;
    // Asks for one byte more than allowed, so a file that grew after the size check shows up as
    // too long and is refused instead of being cut off and parsed as if whole.
    auto text = fsio::read_up_to(opened.fd.get(), max_detected_file_bytes + 1);
    if (text.size() > max_detected_file_bytes) return std::nullopt;
    return text;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// A document of someone else's: its value, or why it could not be had. `missing` is set when there is no file.
struct Document {
  // read_document sets exactly one of the three: a value, a reason, or missing. Callers rely on
  // reason staying null for a missing file, because a null reason keeps a folder out of the
  // skipped list.
  std::optional<json> value;
  const char* reason = nullptr;
  bool missing = false;
};

Document read_document(const fs::path& path) {
  std::error_code ec;
  // Looks at the link itself, not its target: a link that points nowhere still counts as present
  // and is reported as unreadable, not as missing.
  if (!fs::exists(fs::symlink_status(path, ec))) return Document{std::nullopt, nullptr, true};
  const auto text = read_small_file(path);
  if (!text) return Document{std::nullopt, unreadable_instance_file};
  try {
    return Document{zarvo_core::json::parse_value(*text)};
  } catch (const std::exception&) {
    return Document{std::nullopt, damaged_instance_file};
  }
}

// For callers that have no use for the reason: an absent, unreadable or damaged file all give
// none.
std::optional<json> read_json(const fs::path& path) { return read_document(path).value; }

// One folder looked at as an instance: what was found, or why it is left out; neither for a folder that is no
// instance at all.
struct Looked {
  std::optional<ExternalInstance> found;
  const char* reason = nullptr;
};

// A null list means the caller does not want the reasons; a null reason means the folder is no
// instance, which is nothing to report.
void note_skipped(std::vector<Skipped>* skipped, const fs::path& entry, const char* reason) {
  if (skipped && reason) skipped->push_back(Skipped{lossy_utf8(entry.filename().native()), reason});
}

// Takes any JSON value, so callers may pass a nested value without checking its type. A key that
// holds a number or null counts as absent; nothing is converted to text.
std::optional<std::string> string_at(const json& object, const char* key) {
  if (!object.is_object()) return std::nullopt;
  const auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Changes only the letters A to Z and does not depend on the locale, so the bytes of multi-byte
// UTF-8 characters stay as they are.
std::string ascii_lower(std::string text) {
  for (auto& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

bool is_known_loader(std::string_view loader) {
  for (const auto known : known_loaders) {
    if (loader == known) return true;
  }
  return false;
}

std::string joined(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += separator;
    out += parts[i];
  }
  return out;
}

std::string entry_name(const fs::path& entry) { return path_text(entry.filename()); }

// ---- Prism Launcher, PolyMC, MultiMC -------------------------------------------------------------------------------

// The rest of the first line beginning with "name=", trimmed; none without such a line.
std::optional<std::string> cfg_name(const fs::path& cfg) {
  const auto text = read_small_file(cfg);
  if (!text) return std::nullopt;
  // A view into text, which has to stay alive until the function returns.
  std::string_view rest = *text;
  // Editors on Windows may put a byte-order mark before the first line.
  if (rest.starts_with("\xEF\xBB\xBF")) rest.remove_prefix(3);
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    auto line = rest.substr(0, end);
    // The last line may lack a newline; rest then becomes empty and the loop ends after this line.
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // The key must start the line and be followed directly by the equals sign, so neither
    // "iconName=x" nor "name = x" matches.
    if (line.substr(0, 5) != "name=") continue;
    line.remove_prefix(5);
    constexpr std::string_view blanks = " \t\r\n\f\v";
    const auto first = line.find_first_not_of(blanks);
    // A blank name is returned as an empty string, not as none, so the caller does not fall back
    // to the folder name for it.
    if (first == std::string_view::npos) return std::string();
    // For "name=  My Pack " the line is now "  My Pack ": the first kept character is at 2, the
    // last at 8, so 8 - 2 + 1 = 7 characters remain, "My Pack".
    return lossy_utf8(line.substr(first, line.find_last_not_of(blanks) - first + 1));
  }
  return std::nullopt;
}

// Takes the game and loader versions from the component list in mmc-pack.json, then looks for the
// game folder beside it. The instance configuration supplies only the display name, so an instance
// without it is still found and named after its folder.
Looked read_mmc_instance(const fs::path& entry) {
  const auto document = read_document(entry / "mmc-pack.json");
  if (document.missing) {
    // A folder with only its configuration has lost its instance file.
    return Looked{std::nullopt, is_file(entry / "instance.cfg") ? unreadable_instance_file : nullptr};
  }
  if (!document.value) return Looked{std::nullopt, document.reason};
  const auto& pack = document.value;
  ExternalInstance found;
  found.loader = "vanilla";
  std::optional<std::string> game;
  // A document that is no object, or has no component array, skips the loop and ends below as
  // having no game version.
  const auto components = pack->is_object() ? pack->find("components") : pack->end();
  if (pack->is_object() && components != pack->end() && components->is_array()) {
    for (const auto& component : *components) {
      const auto version = string_at(component, "version");
      const auto uid = string_at(component, "uid");
      if (!uid) continue;
      if (*uid == "net.minecraft") {
        // The version may be none here, when the component has no version text; the instance is
        // then left out for lack of a game version.
        game = version;
        continue;
      }
      const char* loader = *uid == "net.fabricmc.fabric-loader" ? "fabric"
                           : *uid == "org.quiltmc.quilt-loader" ? "quilt"
                           : *uid == "net.minecraftforge"       ? "forge"
                           : *uid == "net.neoforged"            ? "neoforge"
                                                                : nullptr;
      // Components other than the game and the four loaders have no bearing on the result.
      if (!loader) continue;
      found.loader = loader;
      // May be none. The instance is still listed, but import refuses a modded instance whose
      // loader version is unknown.
      found.loader_version = version;
    }
  }
  if (!game) return Looked{std::nullopt, no_game_version};
  found.mc_version = *game;
  fs::path game_dir = entry / "minecraft";
  // The folder without the dot is preferred; the dotted one is tried only when the first is not
  // there.
  if (!is_dir(game_dir)) game_dir = entry / ".minecraft";
  if (!is_dir(game_dir)) return Looked{std::nullopt, no_game_folder};
  found.game_dir = path_text(game_dir);
  found.name = cfg_name(entry / "instance.cfg").value_or(entry_name(entry));
  return Looked{std::move(found)};
}

// ---- CurseForge ----------------------------------------------------------------------------------------------------

Looked read_curseforge_instance(const fs::path& entry) {
  const auto document = read_document(entry / "minecraftinstance.json");
  // Without minecraftinstance.json the reason is null, so an ordinary folder among the instances
  // is passed over silently, while a damaged file is reported.
  if (!document.value) return Looked{std::nullopt, document.reason};
  const auto& doc = document.value;
  const auto game = string_at(*doc, "gameVersion");
  if (!game) return Looked{std::nullopt, no_game_version};
  ExternalInstance found;
  found.mc_version = *game;
  found.loader = "vanilla";
  // An absent or null baseModLoader gives no loader name, and the instance stays vanilla.
  const auto base = doc->is_object() ? doc->find("baseModLoader") : doc->end();
  const auto loader_name = doc->is_object() && base != doc->end() ? string_at(*base, "name") : std::nullopt;
  if (loader_name) {
    // neoforge- before forge-, which it does not begin with anyway; the order only keeps the table readable.
    for (const auto [prefix, loader] : {std::pair{"neoforge-", "neoforge"}, std::pair{"forge-", "forge"},
                                        std::pair{"fabric-", "fabric"}, std::pair{"quilt-", "quilt"}}) {
      const std::string_view p = prefix;
      if (loader_name->compare(0, p.size(), p) != 0) continue;
      auto rest = loader_name->substr(p.size());
      // The loader name may end in the game version, which is no part of the loader's own version.
      // With game version 1.20.1, "fabric-0.15.7-1.20.1" first loses its prefix and then
      // "-1.20.1", leaving "0.15.7"; "forge-47.2.0" has no such ending and gives "47.2.0".
      const auto ending = fmt::format("-{}", *game);
      if (rest.size() >= ending.size() && rest.compare(rest.size() - ending.size(), ending.size(), ending) == 0) {
        rest.erase(rest.size() - ending.size());
      }
      found.loader = loader;
      found.loader_version = rest;
      break;
    }
  }
  found.name = string_at(*doc, "name").value_or(entry_name(entry));
  // Here the instance folder is itself the game folder, unlike the layout read by
  // read_mmc_instance.
  found.game_dir = path_text(entry);
  return Looked{std::move(found)};
}

// ---- the official launcher -----------------------------------------------------------------------------------------

struct ParsedId {
  std::string loader;
  // None only for vanilla; the other branches of parse_version_id fill it in.
  std::optional<std::string> loader_version;
  std::string game;
};

// Accepts plain release numbers such as "1.20.1"; an id with letters, such as "24w10a" or
// "latest-release", is refused.
bool only_digits_and_dots(std::string_view id) {
  return !id.empty() && id.find_first_not_of("0123456789.") == std::string_view::npos;
}

// Splits a version id of the official launcher into loader, loader version and game version. An id
// in none of the known shapes gives none, and detect_official then leaves the profile out.
std::optional<ParsedId> parse_version_id(std::string_view id, const fs::path& dot_minecraft) {
  for (const auto [prefix, loader] : {std::pair{"fabric-loader-", "fabric"}, std::pair{"quilt-loader-", "quilt"}}) {
    const std::string_view p = prefix;
    if (id.substr(0, p.size()) != p) continue;
    const auto rest = id.substr(p.size());
    // The game version follows the last dash, since a loader version may contain dashes itself:
    // "fabric-loader-0.15.7-1.20.1" gives 0.15.7 and 1.20.1, and
    // "quilt-loader-0.20.0-beta.9-1.20.1" gives 0.20.0-beta.9 and 1.20.1.
    const auto dash = rest.rfind('-');
    if (dash == std::string_view::npos) return std::nullopt;
    return ParsedId{loader, std::string(rest.substr(0, dash)), std::string(rest.substr(dash + 1))};
  }
  if (const auto at = id.find("-forge-"); at != std::string_view::npos) {
    // Here the game version comes first. In "1.20.1-forge-47.2.0" the marker is at 6 and is 7
    // characters long, so the loader version starts at 13.
    return ParsedId{"forge", std::string(id.substr(at + 7)), std::string(id.substr(0, at))};
  }
  if (id.substr(0, 9) == "neoforge-") {
    // The id names a file under versions/: one plain folder name, so it never reads outside that folder.
    if (!paths::is_plain_component(id)) return std::nullopt;
    // An id such as "neoforge-21.1.5" does not spell out the game version, so it is taken from the
    // version's own JSON file, where inheritsFrom names the game version it builds on. Without
    // that the id cannot be used.
    const auto doc = read_json(dot_minecraft / "versions" / std::string(id) / (std::string(id) + ".json"));
    const auto parent = doc ? string_at(*doc, "inheritsFrom") : std::nullopt;
    if (!parent) return std::nullopt;
    return ParsedId{"neoforge", std::string(id.substr(9)), *parent};
  }
  if (only_digits_and_dots(id)) return ParsedId{"vanilla", std::nullopt, std::string(id)};
  return std::nullopt;
}

// ---- the Modrinth App ----------------------------------------------------------------------------------------------

struct DbClose {
  // sqlite3_close refuses to close a connection that still has unfinished statements, so each Stmt
  // must be destroyed before its Db. read_profiles_table keeps its statements local, which ensures
  // this.
  void operator()(sqlite3* db) const { sqlite3_close(db); }
};
struct StmtFinalize {
  void operator()(sqlite3_stmt* stmt) const { sqlite3_finalize(stmt); }
};
using Db = std::unique_ptr<sqlite3, DbClose>;
using Stmt = std::unique_ptr<sqlite3_stmt, StmtFinalize>;

Stmt prepare(sqlite3* db, const char* sql) {
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &raw, nullptr) != SQLITE_OK) {
    // A failed prepare leaves raw null, and finalizing null does nothing, so the connection's
    // error message is still the one from the prepare.
    sqlite3_finalize(raw);
    throw Error(sqlite3_errmsg(db));
  }
  return Stmt(raw);
}

// Serves only to make an error message more useful, by showing which tables the database does
// have.
std::vector<std::string> list_tables(sqlite3* db) {
  auto stmt = prepare(db, "SELECT name FROM sqlite_master WHERE type = 'table'");
  std::vector<std::string> names;
  while (true) {
    const int step = sqlite3_step(stmt.get());
    if (step == SQLITE_DONE) break;
    if (step != SQLITE_ROW) throw Error(sqlite3_errmsg(db));
    const auto* text = sqlite3_column_text(stmt.get(), 0);
    names.emplace_back(text ? reinterpret_cast<const char*>(text) : "");
  }
  return names;
}

const char* type_name(int type) {
  switch (type) {
    case SQLITE_INTEGER:
      return "Integer";
    case SQLITE_FLOAT:
      return "Real";
    case SQLITE_BLOB:
      return "Blob";
    case SQLITE_NULL:
      return "Null";
    // Stands for text as well, though required_text asks for a name only after it has ruled text
    // out.
    default:
      return "Text";
  }
}

// Databases do not check that text is UTF-8; the page needs it to be.
std::string column_text(sqlite3_stmt* stmt, int column) {
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, column));
  // SQLite hands out a null pointer for an SQL NULL.
  if (!text) return std::string();
  // The length is taken from SQLite and not from the terminating zero, so a zero byte inside the
  // text does not cut it short. It is asked for after the text, because the text call may convert
  // the value and change its size.
  return lossy_utf8(std::string_view(text, static_cast<std::size_t>(sqlite3_column_bytes(stmt, column))));
}

// A value of another type is an error that ends the reading of the whole table, not just of this
// row; read_modrinth_root then turns to the profile.json files.
std::string required_text(sqlite3_stmt* stmt, int column, std::string_view name) {
  // The type must be read before the text, since a conversion by sqlite3_column_text leaves the
  // reported type undefined.
  const int type = sqlite3_column_type(stmt, column);
  if (type != SQLITE_TEXT) {
    throw Error(fmt::format("Invalid column type {} at index: {}, name: {}", type_name(type), column, name));
  }
  return column_text(stmt, column);
}

// Takes an absent column, a NULL and a value of another type alike as not known, because a profile
// can be listed without them.
std::optional<std::string> optional_text(sqlite3_stmt* stmt, std::optional<int> column) {
  if (!column || sqlite3_column_type(stmt, *column) != SQLITE_TEXT) return std::nullopt;
  return column_text(stmt, *column);
}

// Ends a statement that runs past its deadline.
int past_deadline(void* deadline) {
  // Called by SQLite while a statement runs; a result other than zero makes the statement end with
  // SQLITE_INTERRUPT, which db_error recognises. The pointer refers to a local variable of
  // read_modrinth_db, which must outlive the queries.
  return std::chrono::steady_clock::now() > *static_cast<std::chrono::steady_clock::time_point*>(deadline) ? 1 : 0;
}

// The library's message, or ours when the deadline cut the statement short.
Error db_error(sqlite3* db, int code, const DbLimits& limits) {
  if (code == SQLITE_INTERRUPT) {
    return Error(fmt::format("reading the database took longer than {} ms", limits.time.count()));
  }
  return Error(sqlite3_errmsg(db));
}

// A `profiles` that is a view would run whatever query the file's author wrote; only a stored table is read.
bool profiles_is_a_table(sqlite3* db, const DbLimits& limits) {
  // SQLite matches table names without regard to case, so this check has to as well; otherwise a
  // table stored as "Profiles" would be taken for missing.
  const auto stmt =
      prepare(db, "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'profiles' COLLATE NOCASE");
  const int step = sqlite3_step(stmt.get());
  if (step != SQLITE_ROW && step != SQLITE_DONE) throw db_error(db, step, limits);
  return step == SQLITE_ROW;
}

// Returns at least one instance or throws. The error then says which step came up empty, as that
// text may end up as the note shown for the launcher.
std::vector<ExternalInstance> read_profiles_table(sqlite3* db, const fs::path& folder, const DbLimits& limits) {
  sqlite3_stmt* raw = nullptr;
  const bool table = profiles_is_a_table(db, limits);
  if (!table || sqlite3_prepare_v2(db, "SELECT * FROM profiles", -1, &raw, nullptr) != SQLITE_OK) {
    sqlite3_finalize(raw);
    // A view gets the library's own words for a missing table.
    const std::string message = table ? sqlite3_errmsg(db) : "no such table: profiles";
    // The message was copied first because the query for the tables runs on the same connection
    // and can replace its error text.
    std::vector<std::string> tables;
    // If even this list cannot be read, the first error is the one worth showing, so the second is
    // dropped and the list stays empty.
    try {
      tables = list_tables(db);
    } catch (const std::exception&) {
    }
    throw Error(fmt::format("{} (tables: {})", message, joined(tables, ", ")));
  }
  // Takes over ownership; raw stays in use below but must not be finalized by hand from here on.
  const Stmt stmt(raw);

  std::vector<std::string> columns;
  // The query selects all columns, so positions are looked up by name and the table may gain or
  // reorder columns. The loader columns may be absent.
  std::optional<int> path_at, name_at, game_at, loader_at, loader_version_at;
  for (int i = 0; i < sqlite3_column_count(raw); ++i) {
    const char* given = sqlite3_column_name(raw, i);
    columns.push_back(ascii_lower(given ? given : ""));
    const auto& column = columns.back();
    for (auto [name, slot] : {std::pair{"path", &path_at}, std::pair{"name", &name_at},
                              std::pair{"game_version", &game_at}, std::pair{"mod_loader", &loader_at},
                              std::pair{"mod_loader_version", &loader_version_at}}) {
      if (column == name && !*slot) *slot = i;
    }
  }
  // Without these three no instance can be described, so the columns that were found are listed in
  // the error.
  if (!path_at || !name_at || !game_at) {
    throw Error(fmt::format("unexpected layout of the profiles table (columns: {})", joined(columns, ", ")));
  }

  std::vector<ExternalInstance> found;
  std::size_t rows = 0;
  std::optional<std::string> first_missing;
  const auto profiles = folder / "profiles";
  // Rows are counted before they are filtered, so the limit bounds the work done and not the
  // number of instances found. Rows past the limit are not read.
  while (rows < limits.rows) {
    const int step = sqlite3_step(raw);
    if (step == SQLITE_DONE) break;
    if (step != SQLITE_ROW) throw db_error(db, step, limits);
    ++rows;
    const auto path = required_text(raw, *path_at, "path");
    auto name = required_text(raw, *name_at, "name");
    auto game = required_text(raw, *game_at, "game_version");
    const auto mod_loader = optional_text(raw, loader_at);
    const auto mod_loader_version = optional_text(raw, loader_version_at);
    const auto profile_dir = profiles / path;
    // A path that is not one plain folder name would point outside the profiles folder: treated as missing.
    if (!paths::is_plain_component(path) || !is_dir(profile_dir)) {
      // One path is enough as an example in the error message, so only the first is kept.
      if (!first_missing) first_missing = path_text(profile_dir);
      continue;
    }
    // Both a missing and an empty loader mean vanilla.
    const auto loader = ascii_lower(mod_loader && !mod_loader->empty() ? *mod_loader : "vanilla");
    if (!is_known_loader(loader)) continue;
    found.push_back(ExternalInstance{
        std::move(name), std::move(game), loader,
        mod_loader_version && !mod_loader_version->empty() ? mod_loader_version : std::nullopt,
        path_text(profile_dir)});
  }
  // One usable profile is enough for success. The errors below apply only when none is left, and
  // tell an empty table, missing folders and unsupported loaders apart.
  if (!found.empty()) return found;
  if (rows == 0) throw Error("the database contains no profiles");
  if (first_missing) {
    throw Error(fmt::format("{} profile(s) in the database, but their folders are missing (looked for {})", rows,
                            *first_missing));
  }
  throw Error(fmt::format("{} profile(s) in the database, but none uses a supported mod loader", rows));
}

// A private folder of our own inside the system's temporary folder, removed with everything in it at the end.
class PrivateTemp {
 public:
  // If the folder cannot be made the constructor throws, and as the destructor does not run for an
  // object that was never built, there is nothing to clean up.
  PrivateTemp() {
    std::error_code ec;
    auto base = fs::temp_directory_path(ec);
    if (ec) base = "/tmp";
    std::string pattern = path_text(base / "zarvo-modrinth-XXXXXX");
    // mkdtemp replaces the six X characters in place, so pattern holds the real path afterwards.
    // The folder is created for the current user alone, which keeps the copied database private.
    if (!::mkdtemp(pattern.data())) throw io_error(errno);
    path_ = pattern;
  }
  ~PrivateTemp() {
    std::error_code ignored;
    const auto copy = path_ / db_copy_name;
    // The two suffixes belong to files SQLite may keep beside a database. They must go first,
    // since the folder can only be removed once it is empty; files that do not exist are no error
    // here.
    for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(fmt::format("{}{}", copy.native(), suffix), ignored);
    fs::remove(path_, ignored);
  }
  // With two owners, the first to be destroyed would delete the folder while the other still uses
  // it.
  PrivateTemp(const PrivateTemp&) = delete;
  PrivateTemp& operator=(const PrivateTemp&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Reads a profile that describes itself in a file, used when the database gave no instances. A
// folder without profile.json is no profile and gets no reason; one without usable metadata is
// reported as lacking a game version.
Looked read_profile_json(const fs::path& entry) {
  const auto document = read_document(entry / "profile.json");
  if (!document.value) return Looked{std::nullopt, document.reason};
  const auto& doc = document.value;
  if (!doc->is_object()) return Looked{std::nullopt, no_game_version};
  const auto meta = doc->find("metadata");
  if (meta == doc->end() || !meta->is_object()) return Looked{std::nullopt, no_game_version};
  const auto game = string_at(*meta, "game_version");
  if (!game) return Looked{std::nullopt, no_game_version};
  const auto loader = ascii_lower(string_at(*meta, "loader").value_or("vanilla"));
  if (!is_known_loader(loader)) return Looked{std::nullopt, unsupported_loader};
  std::optional<std::string> loader_version;
  // The loader version is accepted in two shapes: plain text, or an object whose "id" holds the
  // text, so {"id": "0.15.7"} gives 0.15.7. A null leaves it unknown.
  if (const auto lv = meta->find("loader_version"); lv != meta->end()) {
    if (lv->is_string()) {
      loader_version = lv->get<std::string>();
    } else {
      loader_version = string_at(*lv, "id");
    }
  }
  return Looked{ExternalInstance{string_at(*meta, "name").value_or(entry_name(entry)), *game, loader, loader_version,
                                 path_text(entry)}};
}

// A launcher in its usual place is listed when it has instances, or instance folders it left out.
void add_if_any(std::vector<ExternalLauncher>& out, std::string name, std::vector<ExternalInstance> found,
                std::vector<Skipped> skipped = {}) {
  if (found.empty() && skipped.empty()) return;
  out.push_back(ExternalLauncher{std::move(name), std::move(found), std::nullopt, false, std::move(skipped)});
}

// The picked folder without trailing slashes, so its last component is its label and its parent is the folder
// above it.
fs::path without_trailing_slashes(const fs::path& folder) {
  // Turns "/data/pack//" into "/data/pack" but leaves at least one character, so "/" remains the
  // root.
  std::string text = folder.native();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

// The root, "." and ".." have no name that would tell the user anything, so the full path is shown
// for them.
std::string label_of(const fs::path& folder) {
  const auto name = folder.filename();
  if (name.empty() || name == "." || name == "..") return path_text(folder);
  return path_text(name);
}

// Tries each supported layout on one folder chosen by the user. A folder that fits several layouts
// gets an entry for each, and one that fits none still gets an entry with a note, so a pick never
// vanishes without an answer.
void detect_picked(std::vector<ExternalLauncher>& out, const fs::path& given) {
  const auto folder = without_trailing_slashes(given);
  const auto label = label_of(folder);
  // Comparing with this size at the end shows whether any of the layouts matched.
  const auto before = out.size();
  if (is_file(folder / "app.db") || is_dir(folder / "profiles")) {
    auto read = read_modrinth_root(folder);
    out.push_back(ExternalLauncher{fmt::format("Modrinth App ({})", label), std::move(read.instances),
                                   std::move(read.note), true, std::move(read.skipped)});
  }
  std::vector<Skipped> mmc_skipped;
  auto mmc = detect_mmc(folder, &mmc_skipped);
  // detect_mmc looks for "instances" below the folder it is given. When that folder itself was
  // picked, the first attempt finds nothing, so its parent is tried.
  if (mmc.empty() && mmc_skipped.empty() && label == "instances") mmc = detect_mmc(folder.parent_path(), &mmc_skipped);
  if (!mmc.empty() || !mmc_skipped.empty()) {
    out.push_back(ExternalLauncher{fmt::format("Prism / MultiMC ({})", label), std::move(mmc), std::nullopt, true,
                                   std::move(mmc_skipped)});
  }
  std::vector<Skipped> curse_skipped;
  if (auto curse = detect_curseforge(folder, &curse_skipped); !curse.empty() || !curse_skipped.empty()) {
    out.push_back(ExternalLauncher{fmt::format("CurseForge ({})", label), std::move(curse), std::nullopt, true,
                                   std::move(curse_skipped)});
  }
  if (out.size() == before) {
    out.push_back(ExternalLauncher{label, {}, "No supported launcher data found in this folder.", true});
  }
}

// ---- the copy ------------------------------------------------------------------------------------------------------

bool contains(const fs::path& outer, const fs::path& inner) {
  // Both paths are resolved first, so links and ".." cannot hide that one lies inside the other.
  // The comparison goes piece by piece: "/a" contains "/a/b" and also itself, but not "/ab".
  std::error_code ec;
  const auto a = fs::weakly_canonical(outer, ec);
  if (ec) return false;
  const auto b = fs::weakly_canonical(inner, ec);
  if (ec) return false;
  auto ai = a.begin();
  auto bi = b.begin();
  for (; ai != a.end(); ++ai, ++bi) {
    if (ai->empty()) continue;  // the empty last piece of a path that ends in '/'
    if (bi == b.end() || *ai != *bi) return false;
  }
  return true;
}

// Copies one folder tree. It uses stat, which follows links, so a linked folder arrives as a real
// one. Each folder is known by device and inode, whatever path leads to it, and is copied at most
// once; folders to keep out are marked as visited before the copying starts.
class Copier {
 public:
  // False when the folder was reached before: a link back up the tree must not copy it again and again.
  bool first_visit(const struct stat& info) { return visited_.insert({info.st_dev, info.st_ino}).second; }
  // Counts the folder as reached already, so the copy never enters it; a missing one is nothing to guard.
  void never_enter(const fs::path& folder) {
    struct stat info {};
    // Follows links, so for a guarded path that is a link it is the real folder that gets marked.
    if (::stat(folder.c_str(), &info) == 0) first_visit(info);
  }
  // The source and every folder above it: a link up to one of them would copy the source into itself.
  void never_enter_source_or_above(const fs::path& source) {
    std::error_code ec;
    // Resolved first, so that the parents walked below are the real folders above the source and
    // not those above a link to it.
    auto folder = fs::canonical(source, ec);
    if (ec) return;
    while (true) {
      // Marking the source itself does not block the copy, because copy_game_dir starts with
      // copy_children, which does not ask first_visit.
      never_enter(folder);
      // The root is its own parent, so without this test the loop would never end.
      if (!folder.has_relative_path()) break;
      folder = folder.parent_path();
    }
  }

  void copy_all(const fs::path& source, const fs::path& destination) {
    struct stat info {};
    // A link whose target is gone ends up here and stops the whole copy.
    if (::stat(source.c_str(), &info) != 0) throw io_error(errno);
    if (S_ISDIR(info.st_mode)) {
      if (!first_visit(info)) return;
      copy_children(source, destination, false);
    } else if (S_ISREG(info.st_mode)) {
      std::error_code ec;
      // The first file that fails stops the copy by an exception, so import never reaches the step
      // that finishes the instance.
      fs::copy_file(source, destination, fs::copy_options::overwrite_existing, ec);
      throw_if(ec);
    }
    // Pipes, sockets and devices are left out: reading one would hang or never end.
  }

  // Exclusion applies only to the direct children of the game folder: "logs" there is left out,
  // while "config/logs" is copied. copy_all therefore passes false for every deeper level.
  void copy_children(const fs::path& source, const fs::path& destination, bool top_level) {
    std::error_code ec;
    fs::create_directories(destination, ec);
    throw_if(ec);
    fs::directory_iterator it(source, ec);
    // The loop has no condition of its own because the error must be looked at before the end: a
    // listing that fails also becomes the end iterator, and would otherwise pass for a folder
    // copied in full.
    for (const fs::directory_iterator end;; it.increment(ec)) {
      throw_if(ec);
      if (it == end) break;
      const auto name = entry_name(it->path());
      if (top_level && is_excluded_top_level(name)) continue;
      copy_all(it->path(), destination / name);
    }
  }

 private:
  // Inode numbers are unique only within one file system, so the device is part of the key.
  std::set<std::pair<dev_t, ino_t>> visited_;
};

// A game folder that holds our own data, the home folder or everything would copy into itself or far too much.
void refuse_unsafe_source(const paths::Dirs& dirs, const fs::path& source) {
  // A path contains itself, so these folders and any folder above them are refused, while a game
  // folder somewhere inside the home folder is accepted.
  std::vector<fs::path> guarded{dirs.root, "/"};
  if (const auto home = home_folder()) guarded.push_back(*home);
  // Guarded as well, since the environment and this function need not name the same folder.
  if (const auto home = paths::home_dir(); !home.empty()) guarded.push_back(home);
  for (const auto& inner : guarded) {
    if (contains(source, inner)) {
      throw Error(fmt::format("{} cannot be imported: it contains {}", path_text(source), path_text(inner)));
    }
  }
}

}  // namespace

std::optional<fs::path> home_folder() {
  const char* value = std::getenv("USERPROFILE");
  if (!value) value = std::getenv("HOME");
  // An empty value would make every place below a path relative to the working folder.
  if (!value || !*value) return std::nullopt;
  return fs::path(value);
}

std::optional<fs::path> data_root() {
  const auto home = home_folder();
  if (!home) return std::nullopt;
  return *home / ".local" / "share";
}

// The Modrinth App entry comes first and is present even when nothing was found, because its note
// says where was looked. The other launchers in their usual places appear only if they have
// something to show, and the picked folders follow in the order given.
std::vector<ExternalLauncher> detect(const std::vector<fs::path>& picked) {
  std::vector<ExternalLauncher> out;
  out.push_back(detect_modrinth_app());
  if (const auto data = data_root()) {
    for (const auto [name, folder] : {std::pair{"Prism Launcher", "PrismLauncher"}, std::pair{"PolyMC", "PolyMC"}}) {
      // A fresh list for each launcher, since add_if_any takes it over.
      std::vector<Skipped> skipped;
      auto found = detect_mmc(*data / folder, &skipped);
      add_if_any(out, name, std::move(found), std::move(skipped));
    }
  }
  if (const auto home = home_folder()) {
    std::vector<Skipped> skipped;
    auto found = detect_curseforge(*home / "curseforge" / "minecraft" / "Instances", &skipped);
    add_if_any(out, "CurseForge", std::move(found), std::move(skipped));
  }
  add_if_any(out, "Minecraft Launcher", detect_official());
  for (const auto& folder : picked) detect_picked(out, folder);
  return out;
}

// Tries the known data folders in order and returns the first that yields an instance. Failing
// that, it prefers a folder whose profiles were all left out, then the note of a folder without
// profiles, and last the list of places searched.
ExternalLauncher detect_modrinth_app() {
  std::vector<fs::path> candidates;
  if (const auto data = data_root()) {
    for (const char* name : {"ModrinthApp", "com.modrinth.theseus", "Modrinth App"}) candidates.push_back(*data / name);
  }
  std::optional<std::string> note;
  // A folder whose every profile was left out is still the one to show, with each profile and its reason.
  std::optional<ExternalLauncher> all_left_out;
  for (const auto& candidate : candidates) {
    if (!is_dir(candidate)) continue;
    auto read = read_modrinth_root(candidate);
    if (!read.instances.empty()) {
      return ExternalLauncher{"Modrinth App", std::move(read.instances), std::nullopt, false, std::move(read.skipped)};
    }
    if (!read.skipped.empty()) {
      // Only the first such folder is kept, but the search goes on, as a later candidate may still
      // hold usable instances.
      if (!all_left_out) all_left_out = ExternalLauncher{"Modrinth App", {}, read.note, false, std::move(read.skipped)};
      continue;
    }
    // Reached when the folder exists but has neither instances nor skipped profiles; a later
    // candidate of this kind replaces the note.
    note = fmt::format("{} ({})", read.note.value_or(""), path_text(candidate));
  }
  if (all_left_out) return std::move(*all_left_out);
  // Still unset only when none of the candidates is an existing folder.
  if (!note) {
    std::vector<std::string> looked;
    for (const auto& candidate : candidates) looked.push_back(path_text(candidate));
    note = fmt::format("Not found. Looked in: {}", joined(looked, ", "));
  }
  return ExternalLauncher{"Modrinth App", {}, note, false};
}

std::vector<ExternalInstance> detect_mmc(const fs::path& root, std::vector<Skipped>* skipped) {
  std::vector<ExternalInstance> out;
  for (const auto& entry : entries_of(root / "instances")) {
    const auto name = entry_name(entry);
    // Names starting with a dot or an underscore, and entries that are no folders, are passed over
    // without a reason.
    if (name.empty() || name[0] == '.' || name[0] == '_' || !is_dir(entry)) continue;
    auto looked = read_mmc_instance(entry);
    if (looked.found) out.push_back(std::move(*looked.found));
    else note_skipped(skipped, entry, looked.reason);
  }
  return out;
}

// Expects the folder that directly holds the instances, whereas detect_mmc expects the one above
// it.
std::vector<ExternalInstance> detect_curseforge(const fs::path& folder, std::vector<Skipped>* skipped) {
  std::vector<ExternalInstance> out;
  for (const auto& entry : entries_of(folder)) {
    auto looked = read_curseforge_instance(entry);
    if (looked.found) out.push_back(std::move(*looked.found));
    else note_skipped(skipped, entry, looked.reason);
  }
  return out;
}

// Reads the launcher's own profile list. A profile that lacks a version id, has one that cannot be
// split, or names a game folder that does not exist is dropped without a reason.
std::vector<ExternalInstance> detect_official() {
  std::vector<ExternalInstance> out;
  const auto home = home_folder();
  if (!home) return out;
  const auto dot_minecraft = *home / ".minecraft";
  const auto doc = read_json(dot_minecraft / "launcher_profiles.json");
  if (!doc || !doc->is_object()) return out;
  const auto profiles = doc->find("profiles");
  if (profiles == doc->end() || !profiles->is_object()) return out;
  // nlohmann's objects iterate in ascending key order.
  for (const auto& [key, profile] : profiles->items()) {
    const auto id = string_at(profile, "lastVersionId");
    if (!id) continue;
    const auto parsed = parse_version_id(*id, dot_minecraft);
    if (!parsed) continue;
    const auto given_dir = string_at(profile, "gameDir");
    // A profile without its own folder plays in .minecraft itself.
    const fs::path game_dir = given_dir ? fs::path(*given_dir) : dot_minecraft;
    if (!is_dir(game_dir)) continue;
    auto name = string_at(profile, "name").value_or("");
    if (name.empty()) name = "Profile";
    // The version id is part of the name, so profiles with the same name stay distinguishable: an
    // unnamed one on 1.20.1 becomes "Profile (1.20.1)".
    out.push_back(ExternalInstance{fmt::format("{} ({})", name, *id), parsed->game, parsed->loader,
                                   parsed->loader_version, path_text(game_dir)});
  }
  return out;
}

// Prefers the database and falls back to the profile.json files. A database error is kept as a
// note and returned only if the fallback finds no instance either.
ModrinthProfiles read_modrinth_root(const fs::path& folder) {
  std::optional<std::string> note;
  if (is_file(folder / "app.db")) {
    try {
      auto found = read_modrinth_db(folder);
      if (!found.empty()) return ModrinthProfiles{std::move(found), std::nullopt};
    } catch (...) {
      note = error_text(std::current_exception());
    }
  }
  std::vector<ExternalInstance> found;
  std::vector<Skipped> skipped;
  for (const auto& entry : entries_of(folder / "profiles")) {
    auto looked = read_profile_json(entry);
    if (looked.found) found.push_back(std::move(*looked.found));
    else note_skipped(&skipped, entry, looked.reason);
  }
  if (!found.empty()) return ModrinthProfiles{std::move(found), std::nullopt, std::move(skipped)};
  // Profiles that were left out say why themselves; "none found" would be untrue.
  if (!note && skipped.empty()) note = "No profiles found in this folder.";
  return ModrinthProfiles{{}, std::move(note), std::move(skipped)};
}

std::vector<ExternalInstance> read_modrinth_db(const fs::path& folder, const DbLimits& limits) {
  // Declared before the database is opened, so it is destroyed after the connection inside the
  // lambda has closed and the files are no longer in use.
  const PrivateTemp temp;
  const auto source = folder / "app.db";
  const auto copy = temp.path() / db_copy_name;
  std::error_code ec;
  // Works on a copy so that an app which is running is neither locked out of its database nor has
  // its files touched by SQLite.
  fs::copy_file(source, copy, ec);
  throw_if(ec);
  const fs::path source_wal = fmt::format("{}-wal", source.native());
  // In write-ahead mode the latest commits may exist only in this file, so without it the copy
  // could lack recent profiles. It needs the copy's name plus "-wal", because that is where SQLite
  // looks for it.
  if (is_file(source_wal)) fs::copy_file(source_wal, fmt::format("{}-wal", copy.native()), ec);

  return with_context(db_context, [&] {
    sqlite3* raw = nullptr;
    // Read-only: the copy is ours, but nothing here has any reason to write to it.
    const int opened = sqlite3_open_v2(copy.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr);
    // SQLite usually hands out a handle even when opening fails, and that one must be closed too,
    // so ownership is taken before the result is checked. A null handle has no message of its own,
    // hence the lookup by code.
    const Db db(raw);
    if (opened != SQLITE_OK) throw Error(raw ? sqlite3_errmsg(raw) : sqlite3_errstr(opened));
    // The file is someone else's: its schema may not call functions or virtual tables with side effects, and
    // no single value may grow past what a profile needs.
    sqlite3_db_config(raw, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
    sqlite3_db_config(raw, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
    // 1 << 20 is 1,048,576 bytes; SQLite applies this limit to a whole row as well as to a single
    // text or blob.
    sqlite3_limit(raw, SQLITE_LIMIT_LENGTH, 1 << 20);
    // One deadline for all statements on this connection together, not one for each.
    auto deadline = std::chrono::steady_clock::now() + limits.time;
    // The check runs about once per 1000 steps of SQLite's virtual machine, which keeps its cost
    // low but lets a query run slightly past the limit.
    sqlite3_progress_handler(raw, 1000, past_deadline, &deadline);
    return read_profiles_table(db.get(), folder, limits);
  });
}

// Both texts are compared exactly, so the caller must hand back the label and game folder just as
// detection reported them.
std::optional<ExternalInstance> find_instance(const std::vector<ExternalLauncher>& launchers,
                                              std::string_view launcher, std::string_view game_dir) {
  for (const auto& entry : launchers) {
    // Goes on searching after a launcher that lacks the folder, because two picked folders with
    // the same last component carry the same label.
    if (entry.name != launcher) continue;
    for (const auto& found : entry.instances) {
      if (found.game_dir == game_dir) return found;
    }
  }
  return std::nullopt;
}

// An exact, case-sensitive match on the whole name, so "logs-old" is still copied.
bool is_excluded_top_level(std::string_view name) {
  for (const auto excluded : excluded_names) {
    if (name == excluded) return true;
  }
  return false;
}

void copy_game_dir(const fs::path& source, const fs::path& destination, const std::vector<fs::path>& never_enter) {
  std::error_code ec;
  // The destination must exist before the guards are set up, since never_enter can only mark a
  // folder that is there.
  fs::create_directories(destination, ec);
  throw_if(ec);
  if (contains(source, destination)) {
    throw Error(fmt::format("{} cannot be imported: it contains {}", path_text(source), path_text(destination)));
  }
  struct stat info {};
  // Makes a missing source fail before any copying is set up.
  if (::stat(source.c_str(), &info) != 0) throw io_error(errno);
  Copier copier;
  // The destination counts as visited, so a link inside the source that reaches it is never copied into itself.
  copier.never_enter(destination);
  for (const auto& folder : never_enter) copier.never_enter(folder);
  // The guards have to be complete before copy_children runs, as folders are checked against them
  // only at the moment they are reached.
  copier.never_enter_source_or_above(source);
  copier.copy_children(source, destination, true);
}

instance::Instance import(const paths::Dirs& dirs, std::string_view launcher, std::string_view game_dir,
                          const std::vector<fs::path>& picked) {
  // The caller's texts serve only to choose an entry; the path and versions used below come from
  // this new detection, so an instance removed in the meantime is noticed.
  const auto found = find_instance(detect(picked), launcher, game_dir);
  if (!found) throw Error("this instance was not found any more");
  const auto loader = instance::loader_from_arg(found->loader);
  std::optional<std::string> loader_version;
  if (loader != instance::Loader::vanilla) {
    // Detection lists such an instance anyway, so the refusal has to happen here. For vanilla, any
    // recorded loader version is ignored.
    if (!found->loader_version) throw Error("the mod loader version of this instance is unknown");
    loader_version = found->loader_version;
  }
  // Other launchers' files are outside input: their versions become file names and request paths later.
  loaders::check_version_text(found->mc_version);
  if (loader_version) loaders::check_version_text(*loader_version);
  const fs::path source = found->game_dir;
  // Comes before the reservation, so a refused source leaves no half-made instance behind.
  refuse_unsafe_source(dirs, source);

  const auto name = text::first_chars(found->name, max_name_chars);
  // Unfinished until the copy is whole: a failed copy removes it, a killed one is cleared at the next start.
  auto staged = instance::Staged::reserve(dirs, name);
  auto record = instance::new_record(dirs, staged.id(), name, found->mc_version, loader);
  record.loader_version = loader_version;
  // Our own data folder is marked as never to be entered, so a link to it inside the game folder
  // does not pull our data into the copy.
  copy_game_dir(source, record.game_dir(dirs), {dirs.root});
  // Must stay after the copy: an exception on the way leaves the instance unfinished, to be
  // removed.
  staged.finish(record);
  return record;
}

nlohmann::ordered_json to_json(const ExternalInstance& instance) {
  nlohmann::ordered_json out;
  out["name"] = instance.name;
  out["mc_version"] = instance.mc_version;
  out["loader"] = instance.loader;
  // An unknown version is written as null, so the key is present either way.
  out["loader_version"] = instance.loader_version ? nlohmann::ordered_json(*instance.loader_version) : nullptr;
  out["game_dir"] = instance.game_dir;
  return out;
}

nlohmann::ordered_json to_json(const ExternalLauncher& launcher) {
  nlohmann::ordered_json out;
  out["name"] = launcher.name;
  out["instances"] = nlohmann::ordered_json::array();
  for (const auto& found : launcher.instances) out["instances"].push_back(to_json(found));
  out["note"] = launcher.note ? nlohmann::ordered_json(*launcher.note) : nullptr;
  out["custom"] = launcher.custom;
  out["skipped"] = nlohmann::ordered_json::array();
  for (const auto& left_out : launcher.skipped) {
    // Both inner lists are pairs that start with a string, which nlohmann reads as an object with
    // the keys name and reason and not as nested arrays.
    out["skipped"].push_back({{"name", left_out.name}, {"reason", left_out.reason}});
  }
  return out;
}

nlohmann::ordered_json to_json(const std::vector<ExternalLauncher>& launchers) {
  auto out = nlohmann::ordered_json::array();
  for (const auto& launcher : launchers) out.push_back(to_json(launcher));
  return out;
}

}  // namespace zarvo_core::launchers
