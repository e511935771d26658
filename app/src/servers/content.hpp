#pragma once
// Plugins and mods of hosted servers: what a server's kind takes, the record of what was installed from Modrinth
// (content.json beside server.json), and the check of jar file names.

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace zarvo_app::servers {

// One project installed into a server, keys in file order.
struct Content {
  std::string project_id;
  std::string slug;
  std::string title;
  std::string icon_url;
  std::string version_id;
  std::string version_number;
  std::string file;
  bool dependency = false;
};

// The folder word of a server kind ("plugins", "mods"), or "" for a kind that takes none.
std::string_view content_kind(std::string_view software);
// The Modrinth loaders of a server kind, in the order they are asked for; empty for a kind without content.
const std::vector<std::string>& content_loaders(std::string_view software);

// A plain jar name of 1 to 150 bytes that can only name a file in the content folder.
bool valid_jar_name(std::string_view name);

// The entry as an object with its eight keys.
nlohmann::json content_json(const Content& entry);

}  // namespace zarvo_app::servers
