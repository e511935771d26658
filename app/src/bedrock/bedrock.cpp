#include "bedrock/bedrock.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <optional>
#include <system_error>

#include <fmt/format.h>

#include "zarvo_core/base/clock.hpp"
#include "zarvo_core/base/error.hpp"
#include "zarvo_core/base/fsio.hpp"
#include "zarvo_core/base/json.hpp"
#include "zarvo_core/base/process.hpp"
#include "zarvo_core/base/text.hpp"
#include "zarvo_core/instances/instance.hpp"

namespace zarvo_app::bedrock {
namespace fs = std::filesystem;
using nlohmann::json;
using zarvo_core::Error;

namespace {

constexpr std::size_t max_name_chars = 40;
constexpr std::size_t max_id_bytes = 40;

fs::path store_file(const fs::path& dir) { return dir / "bedrock.json"; }

bool is_stored_id(std::string_view id) {
  return !id.empty() && id.size() <= max_id_bytes && id != "default" &&
         std::all_of(id.begin(), id.end(), [](char c) {
           return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
         });
}

struct Store {
  std::vector<BedrockEntry> entries;
  bool damaged = false;  // a file is there that could not be read or parsed
};

// The list is read as a Node document, whose memory follows the file's bytes whatever number of entries it holds.
Store read_store(const fs::path& dir) {
  const fs::path file = store_file(dir);
  Store store;
  zarvo_core::json::Node document;
  try {
    const std::string text = zarvo_core::fsio::read_regular(file, store_cap);
    if (text.size() > store_cap) throw Error("too large");
    document = zarvo_core::json::parse(text);
  } catch (const std::exception&) {
    struct stat info {};
    store.damaged = ::lstat(file.c_str(), &info) == 0;
    return store;
  }
  // A later duplicate key counts, as in any map.
  zarvo_core::json::Node instances;
  for (const auto& [key, value] : document.members()) {
    if (key == "instances") instances = value;
  }
  for (const auto& item : instances.items()) {
    std::optional<zarvo_core::json::Node> id, name;
    for (const auto& [key, value] : item.members()) {
      if (key == "id") id = value;
      else if (key == "name") name = value;
    }
    if (!id || !name || !id->is_string() || !name->is_string()) continue;
    std::string id_text = id->string();
    if (!is_stored_id(id_text)) continue;
    store.entries.push_back({std::move(id_text), name->string()});
  }
  return store;
}

// The document as it is written, checked against what the reader accepts before anything on disk changes.
// A file laid out more tightly than ours (by hand, by another tool) can sit under the cap while the pretty form
// of its list would pass it. A change that does not make the document larger (`grows` false) then goes out
// without white space, which takes no more bytes than the file it came from, so such a list can always shrink;
// a change that grows the document past the cap is refused.
std::string store_text(const std::vector<BedrockEntry>& entries, bool grows) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& entry : entries) list.push_back({{"id", entry.id}, {"name", entry.name}});
  const nlohmann::ordered_json document = {{"instances", list}};
  std::string text = zarvo_core::json::pretty(document);
  if (text.size() <= store_cap) return text;
  if (grows) throw Error(list_full);
  text = document.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  if (text.size() > store_cap) throw Error(list_full);
  return text;
}

// The bytes a name takes in the document.
std::size_t written_size(const std::string& name) {
  return nlohmann::json(name).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).size();
}

void write_store(const fs::path& dir, const std::string& text) {
  // write_atomic makes the folder, flushed into its parent, when the first instance is made on a new home.
  zarvo_core::fsio::write_atomic(store_file(dir), text);
}

// A file the list could not be read from is kept beside the new one, so the user's list is never lost to the
// next write.
void save_over(const fs::path& dir, const Store& store, bool grows) {
  const std::string text = store_text(store.entries, grows);
  if (store.damaged) {
    const auto secs = zarvo_core::clock::unix_seconds();
    const fs::path file = store_file(dir);
    std::error_code ec;
    fs::rename(file, fs::path(file.string() + fmt::format(".corrupt-{}", secs)), ec);
    zarvo_core::throw_if(ec);
  }
  write_store(dir, text);
}

}  // namespace

std::string clean_name(std::string_view name) {
  std::string trimmed = zarvo_core::text::trim_unicode(name);
  if (trimmed.empty()) throw Error("Give the instance a name");
  zarvo_core::instance::check_no_nul(trimmed);
  if (zarvo_core::text::char_count(trimmed) > max_name_chars) {
    throw Error("The name is too long (40 characters at most)");
  }
  return trimmed;
}

std::vector<BedrockEntry> load_store(const fs::path& dir) { return read_store(dir).entries; }

void save_store(const fs::path& dir, const std::vector<BedrockEntry>& entries) {
  write_store(dir, store_text(entries, true));
}

bool known(const fs::path& dir, std::string_view id) {
  if (id == "default") return true;
  const auto entries = load_store(dir);
  return std::any_of(entries.begin(), entries.end(), [&](const BedrockEntry& entry) { return entry.id == id; });
}

std::string new_id(std::chrono::system_clock::time_point now) {
  return fmt::format("b{:x}", zarvo_core::clock::unix_nanos(now));
}

BedrockEntry create(const fs::path& dir, std::string_view name) {
  BedrockEntry entry{std::string(), clean_name(name)};
  Store store = read_store(dir);
  entry.id = new_id(std::chrono::system_clock::now());
  store.entries.push_back(entry);
  save_over(dir, store, true);
  return entry;
}

void rename(const fs::path& dir, std::string_view id, std::string_view name) {
  const std::string cleaned = clean_name(name);
  Store store = read_store(dir);
  const auto it = std::find_if(store.entries.begin(), store.entries.end(),
                               [&](const BedrockEntry& entry) { return entry.id == id; });
  if (it == store.entries.end()) throw Error(no_such_instance);
  const bool grows = written_size(cleaned) > written_size(it->name);
  it->name = cleaned;
  save_over(dir, store, grows);
}

void delete_entry(const fs::path& dir, std::string_view id) {
  Store store = read_store(dir);
  const auto removed = std::erase_if(store.entries, [&](const BedrockEntry& entry) { return entry.id == id; });
  if (removed == 0) throw Error(no_such_instance);
  save_over(dir, store, false);
}

json state_reply(const fs::path& dir) {
  const std::string active = "default";
  json instances = json::array();
  for (const auto& entry : load_store(dir)) {
    instances.push_back({{"id", entry.id}, {"name", entry.name}, {"default", false}, {"active", entry.id == active}});
  }
  return {{"supported", false},
          {"found", false},
          {"active", active},
          {"problem", nullptr},
          {"restorable", active != "default"},
          {"instances", instances}};
}

void duplicate(const fs::path& dir, std::string_view id) {
  if (!known(dir, id)) throw Error(no_such_instance);
  zarvo_core::process::Command command("tasklist", {"/FI", "IMAGENAME eq Minecraft.Windows.exe", "/NH"});
  command.stdin_mode = zarvo_core::process::Stdio::null;
  command.stdout_mode = zarvo_core::process::Stdio::pipe;
  command.stderr_mode = zarvo_core::process::Stdio::pipe;
  zarvo_core::process::Output output;
  try {
    output = zarvo_core::process::run(command);
  } catch (const std::exception&) {
    throw Error(windows_only);
  }
  if (zarvo_core::text::lossy_utf8(output.out).find("Minecraft.Windows.exe") != std::string::npos) {
    throw Error("Close Minecraft Bedrock first");
  }
  throw Error(windows_only);
}

void import_file(const fs::path& dir, std::string_view id, const fs::path& path) {
  if (!known(dir, id)) throw Error(no_such_instance);
  std::string last = path.string();
  while (last.size() > 1 && last.back() == '/') last.pop_back();
  last = last.substr(last.rfind('/') == std::string::npos ? 0 : last.rfind('/') + 1);
  const auto dot = last.rfind('.');
  const std::string extension =
      dot == std::string::npos || dot == 0 ? std::string() : zarvo_core::text::unicode_lower(last.substr(dot + 1));
  const bool pack = extension == "mcpack" || extension == "mcaddon" || extension == "mcworld" ||
                    extension == "mctemplate";
  struct stat info {};
  if (pack && ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode)) throw Error(windows_only);
  throw Error("Choose a .mcpack, .mcaddon, .mcworld or .mctemplate file");
}

void needs_windows(const fs::path& dir, std::string_view id) {
  if (!known(dir, id)) throw Error(no_such_instance);
  throw Error(windows_only);
}

}  // namespace zarvo_app::bedrock
