#pragma once
// Reading what the game vendor's services say about skins and capes: the capes a profile owns, and the skin
// texture in a session profile. Texture addresses are accepted only on the configured texture server and are
// rebuilt on its base, so a texture named over plain http is fetched the way the server is configured.

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace zarvo_app::ui_settings {

struct OwnedCapeRecord {
  std::string id;     // 1 to 64 of "-", 0-9, A-F, a-f
  std::string alias;  // control characters out, at most 40 characters
  bool active = false;
  std::string url;    // on the texture server's base
};

// 1 to 64 characters, each "-", a digit, or a hex letter of either case.
bool is_cape_id(std::string_view id);

// The well-formed capes of a profile document, in its order; never fails.
std::vector<OwnedCapeRecord> parse_owned_capes(const nlohmann::json& profile);

struct TextureProfile {
  std::string url;  // on the texture server's base
  bool slim = false;
};
// The skin of a session profile, or a zarvo_core::Error with the page's text ("This player uses a default
// skin", ...).
TextureProfile parse_texture_profile(const nlohmann::json& profile);

}  // namespace zarvo_app::ui_settings
