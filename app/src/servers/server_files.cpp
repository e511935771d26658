// The manager's side of a server's files: its settings in server.properties, the EULA and the folders the page
// opens.

#include <algorithm>

#include <fmt/format.h>

#include "err.hpp"
#include "servers/properties.hpp"
#include "servers/servers.hpp"
#include "zarvo_core/base/error.hpp"
#include "zarvo_core/base/fsio.hpp"
#include "zarvo_core/base/text.hpp"
#include "zarvo_core/net/config.hpp"

namespace zarvo_app::servers {
namespace fs = std::filesystem;
namespace text = zarvo_core::text;

namespace {

std::string eula_address() { return zarvo_core::config::url(zarvo_core::config::Service::vendor_web, "/en-us/eula"); }

// `lines` with `values` set, each checked as a change of the settings is.
std::string properties_text(std::vector<PropertyLine> lines,
                            const std::vector<std::pair<std::string, std::string>>& values);

}  // namespace

std::vector<std::string> Servers::props_lines(std::string_view id) const {
  try {
    const std::string content = zarvo_core::fsio::read_limited(dir(id) / "data" / "server.properties", properties_file_cap);
    if (!text::is_valid_utf8(content)) return {};
    return split_lines(content);
  } catch (const std::exception&) {
    return {};
  }
}

nlohmann::json Servers::get_properties(std::string_view id) const {
  load(id);
  const auto lines = props_lines(id);
  nlohmann::json out = nlohmann::json::object();
  // From the last entry back: the first value met for a key is the one the server takes.
  const auto settings = settings_of(lines);
  for (auto it = settings.rbegin(); it != settings.rend(); ++it) {
    if (it->key && !out.contains(*it->key)) out[*it->key] = it->value;
  }
  return out;
}

void Servers::set_properties(std::string_view id,
                             const std::vector<std::pair<std::string, std::string>>& values) const {
  load(id);
  const fs::path file = data_dir(id) / "server.properties";
  std::vector<PropertyLine> lines;
  std::error_code ec;
  if (fs::symlink_status(file, ec).type() != fs::file_type::not_found) {
    // The rewrite is built on the lines read; an unreadable file would lose every setting not in the request.
    std::string content;
    try {
      content = zarvo_core::fsio::read_limited(file, properties_file_cap);
    } catch (...) {
      throw CommandError(zarvo_core::error_text(std::current_exception()));
    }
    if (!text::is_valid_utf8(content)) {
      throw CommandError("server.properties is not UTF-8 text, so it was left as it is");
    }
    lines = read_lines(content);
  }
  const std::string content = properties_text(std::move(lines), values);
  try {
    zarvo_core::fsio::write_atomic(file, content);
  } catch (...) {
    throw CommandError(zarvo_core::error_text(std::current_exception()));
  }
}

std::string new_properties(const std::vector<std::pair<std::string, std::string>>& values) {
  return properties_text({}, values);
}

namespace {

std::string properties_text(std::vector<PropertyLine> lines,
                            const std::vector<std::pair<std::string, std::string>>& values) {
  // Lines written anew end the way the file's lines do: as its last line end, or with a line feed.
  const auto ended =
      std::find_if(lines.rbegin(), lines.rend(), [](const PropertyLine& line) { return !line.end.empty(); });
  const std::string line_end = ended == lines.rend() ? "\n" : ended->end;
  for (const auto& [key, value] : values) {
    if (!prop_key_valid(key)) throw CommandError(fmt::format("Invalid setting name: {}", key));
    if (value.find_first_of("\r\n") != std::string::npos) throw CommandError(fmt::format("Invalid value for {}", key));
    if (value.size() > 500) throw CommandError(fmt::format("Invalid value for {}: longer than 500 bytes", key));
    if (key == "server-port") {
      const auto port = prop_number(value);
      if (!port) throw CommandError("The port must be a number");
      if (*port < 1024 || *port > 65535) throw CommandError("The port must be between 1024 and 65535");
    }
    PropertyLine line{prop_escape_key(key) + "=" + prop_escape(value), line_end};
    std::vector<std::string> texts;
    for (const auto& existing : lines) texts.push_back(existing.text);
    // The server takes the last entry of a key, so that is the one changed, with every line it spans; the line
    // end that closed it closes the new line.
    const auto settings = settings_of(texts);
    const auto same = std::find_if(settings.rbegin(), settings.rend(),
                                   [&](const Setting& existing) { return existing.key == key; });
    if (same != settings.rend()) {
      const auto first = lines.begin() + static_cast<std::ptrdiff_t>(same->first);
      const auto last = first + static_cast<std::ptrdiff_t>(same->count);
      if (!(last - 1)->end.empty()) line.end = (last - 1)->end;
      *first = std::move(line);
      lines.erase(first + 1, last);
      continue;
    }
    // A last line that goes on would take the new one in; a blank line ends it where it ended before.
    if (!settings.empty() && settings.back().open) lines.push_back({"", line_end});
    lines.push_back(std::move(line));
  }
  std::string content;
  for (const auto& line : lines) content += line.text + (line.end.empty() ? line_end : line.end);
  return content;
}

}  // namespace

bool Servers::eula_ok(std::string_view id) const {
  std::string content;
  try {
    content = zarvo_core::fsio::read_limited(dir(id) / "data" / "eula.txt", properties_file_cap);
  } catch (const std::exception&) {
    return false;
  }
  if (!text::is_valid_utf8(content)) return false;
  for (const auto& line : split_lines(content)) {
    if (text::equal_ignore_ascii_case(prop_trim(line), "eula=true")) return true;
  }
  return false;
}

void Servers::set_eula(std::string_view id, bool accept) const {
  load(id);
  const std::string content = fmt::format(
      "#By changing the setting below to TRUE you are indicating your agreement to the Minecraft EULA ({}).\n"
      "eula={}\n",
      eula_address(), accept ? "true" : "false");
  try {
    zarvo_core::fsio::write_atomic(data_dir(id) / "eula.txt", content);
  } catch (...) {
    throw CommandError(zarvo_core::error_text(std::current_exception()));
  }
}

fs::path Servers::folder_to_open(std::string_view id, const std::optional<std::string>& sub) const {
  const fs::path data = data_dir(id);
  const bool has_sub = sub && !sub->empty();
  if (has_sub && *sub != "mods" && *sub != "logs" && *sub != "world" && *sub != "plugins") {
    throw CommandError("Unknown folder");
  }
  try {
    auto folder = zarvo_core::fsio::Folder::open_or_create(data);
    return has_sub ? folder.subfolder(*sub).path() : folder.path();
  } catch (...) {
    throw CommandError(err(std::current_exception()));
  }
}

}  // namespace zarvo_app::servers
