// The pieces every reader of other launchers' folders uses, and where those folders are looked for.

#include "instances/launchers_shared.hpp"

#include <cstdlib>
#include <exception>

#include "zarvo_core/base/fsio.hpp"
#include "zarvo_core/base/json.hpp"
#include "zarvo_core/base/text.hpp"

namespace zarvo_core::launchers {
namespace {

constexpr std::string_view known_loaders[] = {"vanilla", "fabric", "quilt", "forge", "neoforge"};

}  // namespace

namespace fs = std::filesystem;
using nlohmann::json;
using text::lossy_utf8;

// A POSIX path is plain bytes and need not be UTF-8. The result is meant as text, and may no
// longer name the same file once bytes had to be replaced.
std::string path_text(const fs::path& path) { return lossy_utf8(path.native()); }

// The error_code overload answers false instead of throwing when the path cannot be looked at, and
// it follows links.
bool is_dir(const fs::path& path) {
  std::error_code ec;
  return fs::is_directory(path, ec);
}

bool is_file(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

std::vector<fs::path> entries_of(const fs::path& folder) {
  std::vector<fs::path> out;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return out;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    // A failure midway keeps the entries gathered so far.
    if (ec) break;
    out.push_back(it->path());
  }
  return out;
}

std::optional<std::string> read_small_file(const fs::path& path) {
  try {
    const auto opened = fsio::open_for_reading(path, fsio::Links::follow);
    if (!opened.regular() || opened.size() > max_detected_file_bytes) return std::nullopt;
    // Asks for one byte more than allowed: a file that grew after its size was taken then shows up
    // as too large, instead of being cut off and passed on as whole.
    auto text = fsio::read_up_to(opened.fd.get(), max_detected_file_bytes + 1);
    if (text.size() > max_detected_file_bytes) return std::nullopt;
    return text;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

Document read_document(const fs::path& path) {
  std::error_code ec;
  // Looks at the link itself, not its target, so a dangling link does not count as missing but
  // goes on to the read below.
  if (!fs::exists(fs::symlink_status(path, ec))) return Document{std::nullopt, nullptr, true};
  const auto text = read_small_file(path);
  if (!text) return Document{std::nullopt, unreadable_instance_file};
  try {
    return Document{zarvo_core::json::parse_value(*text)};
  } catch (const std::exception&) {
    return Document{std::nullopt, damaged_instance_file};
  }
}

void note_skipped(std::vector<Skipped>* skipped, const fs::path& entry, const char* reason) {
  // A null list means the caller does not want the skipped entries; a null reason means there is
  // nothing to report.
  if (skipped && reason) skipped->push_back(Skipped{lossy_utf8(entry.filename().native()), reason});
}

// Accepts a value of any kind: a non-object, an absent key and a value that is not a string all
// give none, so callers need no type checks first.
std::optional<std::string> string_at(const json& object, const char* key) {
  if (!object.is_object()) return std::nullopt;
  const auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// The comparison is exact and case-sensitive, which is why the database reader lowers the name
// before asking.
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

std::optional<fs::path> home_folder() {
  const char* value = std::getenv("USERPROFILE");
  // HOME is consulted only when USERPROFILE is not set at all.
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

}  // namespace zarvo_core::launchers
