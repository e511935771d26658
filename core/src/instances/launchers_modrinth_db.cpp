// Reading the profiles of the Modrinth App's app.db: from a private copy, opened read-only with its schema
// untrusted, under a deadline and a cap on the rows.

#include <sqlite3.h>
#include <stdlib.h>

#include <cerrno>
#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "instances/launchers_shared.hpp"
#include "zarvo_core/base/error.hpp"
#include "zarvo_core/base/text.hpp"
#include "zarvo_core/game/paths.hpp"

namespace zarvo_core::launchers {
namespace {

namespace fs = std::filesystem;
using text::lossy_utf8;

constexpr const char* db_copy_name = "zarvo-modrinth-app.db";
constexpr const char* db_context = "could not read the Modrinth App database";

struct DbClose {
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
    sqlite3_finalize(raw);
    throw Error(sqlite3_errmsg(db));
  }
  return Stmt(raw);
}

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
    default:
      return "Text";
  }
}

// Databases do not check that text is UTF-8; the page needs it to be.
std::string column_text(sqlite3_stmt* stmt, int column) {
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, column));
  if (!text) return std::string();
  return lossy_utf8(std::string_view(text, static_cast<std::size_t>(sqlite3_column_bytes(stmt, column))));
}

std::string required_text(sqlite3_stmt* stmt, int column, std::string_view name) {
  const int type = sqlite3_column_type(stmt, column);
  if (type != SQLITE_TEXT) {
    throw Error(fmt::format("Invalid column type {} at index: {}, name: {}", type_name(type), column, name));
  }
  return column_text(stmt, column);
}

std::optional<std::string> optional_text(sqlite3_stmt* stmt, std::optional<int> column) {
  if (!column || sqlite3_column_type(stmt, *column) != SQLITE_TEXT) return std::nullopt;
  return column_text(stmt, *column);
}

// Ends a statement that runs past its deadline.
int past_deadline(void* deadline) {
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
  const auto stmt =
      prepare(db, "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'profiles' COLLATE NOCASE");
  const int step = sqlite3_step(stmt.get());
  if (step != SQLITE_ROW && step != SQLITE_DONE) throw db_error(db, step, limits);
  return step == SQLITE_ROW;
}

std::vector<ExternalInstance> read_profiles_table(sqlite3* db, const fs::path& folder, const DbLimits& limits) {
  sqlite3_stmt* raw = nullptr;
  const bool table = profiles_is_a_table(db, limits);
  if (!table || sqlite3_prepare_v2(db, "SELECT * FROM profiles", -1, &raw, nullptr) != SQLITE_OK) {
    sqlite3_finalize(raw);
    // A view gets the library's own words for a missing table.
    const std::string message = table ? sqlite3_errmsg(db) : "no such table: profiles";
    std::vector<std::string> tables;
    try {
      tables = list_tables(db);
    } catch (const std::exception&) {
    }
    throw Error(fmt::format("{} (tables: {})", message, joined(tables, ", ")));
  }
  const Stmt stmt(raw);

  std::vector<std::string> columns;
  std::optional<int> path_at, name_at, game_at, loader_at, loader_version_at;
  for (int i = 0; i < sqlite3_column_count(raw); ++i) {
    const char* given = sqlite3_column_name(raw, i);
    columns.push_back(text::to_lower_ascii(given ? given : ""));
    const auto& column = columns.back();
    for (auto [name, slot] : {std::pair{"path", &path_at}, std::pair{"name", &name_at},
                              std::pair{"game_version", &game_at}, std::pair{"mod_loader", &loader_at},
                              std::pair{"mod_loader_version", &loader_version_at}}) {
      if (column == name && !*slot) *slot = i;
    }
  }
  if (!path_at || !name_at || !game_at) {
    throw Error(fmt::format("unexpected layout of the profiles table (columns: {})", joined(columns, ", ")));
  }

  std::vector<ExternalInstance> found;
  std::size_t rows = 0;
  std::optional<std::string> first_missing;
  const auto profiles = folder / "profiles";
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
      if (!first_missing) first_missing = path_text(profile_dir);
      continue;
    }
    const auto loader = text::to_lower_ascii(mod_loader && !mod_loader->empty() ? *mod_loader : "vanilla");
    if (!is_known_loader(loader)) continue;
    found.push_back(ExternalInstance{
        std::move(name), std::move(game), loader,
        mod_loader_version && !mod_loader_version->empty() ? mod_loader_version : std::nullopt,
        path_text(profile_dir)});
  }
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
  PrivateTemp() {
    std::error_code ec;
    auto base = fs::temp_directory_path(ec);
    if (ec) base = "/tmp";
    std::string pattern = path_text(base / "zarvo-modrinth-XXXXXX");
    if (!::mkdtemp(pattern.data())) throw io_error(errno);
    path_ = pattern;
  }
  ~PrivateTemp() {
    std::error_code ignored;
    const auto copy = path_ / db_copy_name;
    for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(fmt::format("{}{}", copy.native(), suffix), ignored);
    fs::remove(path_, ignored);
  }
  PrivateTemp(const PrivateTemp&) = delete;
  PrivateTemp& operator=(const PrivateTemp&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

}  // namespace

std::vector<ExternalInstance> read_modrinth_db(const fs::path& folder, const DbLimits& limits) {
  const PrivateTemp temp;
  const auto source = folder / "app.db";
  const auto copy = temp.path() / db_copy_name;
  std::error_code ec;
  fs::copy_file(source, copy, ec);
  throw_if(ec);
  const fs::path source_wal = fmt::format("{}-wal", source.native());
  if (is_file(source_wal)) fs::copy_file(source_wal, fmt::format("{}-wal", copy.native()), ec);

  return with_context(db_context, [&] {
    sqlite3* raw = nullptr;
    // Read-only: the copy is ours, but nothing here has any reason to write to it.
    const int opened = sqlite3_open_v2(copy.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr);
    const Db db(raw);
    if (opened != SQLITE_OK) throw Error(raw ? sqlite3_errmsg(raw) : sqlite3_errstr(opened));
    // The file is someone else's: its schema may not call functions or virtual tables with side effects, and
    // no single value may grow past what a profile needs.
    sqlite3_db_config(raw, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
    sqlite3_db_config(raw, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
    sqlite3_limit(raw, SQLITE_LIMIT_LENGTH, 1 << 20);
    auto deadline = std::chrono::steady_clock::now() + limits.time;
    sqlite3_progress_handler(raw, 1000, past_deadline, &deadline);
    return read_profiles_table(db.get(), folder, limits);
  });
}

}  // namespace zarvo_core::launchers
