#pragma once
// The files carried in the program: the page and the scripts that define the page's bridge object.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace zarvo_app::embedded {

// A page file by its path relative to the page folder ("index.html", "skins/default/steve.png"), or none.
std::optional<std::string> page_file(std::string_view relative);

// The script that defines window.__BRIDGE__ over a transport: "webkit" for the window, "http" for the loopback
// bridge (which needs its token). `services` are the optional members to offer ("dialog", "notification").
// `look` is handed to the page as __BRIDGE__.startLook, so that its first frame is drawn in the user's theme.
std::string bridge_script(std::string_view transport, const std::vector<std::string>& services,
                          std::string_view token = {}, const nlohmann::json& look = nullptr);

// The content type for a file name, by its extension.
std::string_view mime_type(std::string_view path);

}  // namespace zarvo_app::embedded
