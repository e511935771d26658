/*
 * Reads capes and skins out of JSON through one lookup that yields null instead of failing, so a
 * missing member or a wrong type surfaces only at the type check ending each chain. The cape
 * reader skips an entry it cannot use and goes on, while the skin reader stops with an Error whose
 * text names the obstacle. Both put texture addresses through the same path check and rebuild them
 * from the path alone.
 */
#include "ui_settings/skin_profiles.hpp"

#include <algorithm>

#include "ui_settings/skin_library.hpp"
#include "zarvo_core/base/error.hpp"
#include "zarvo_core/base/hashing.hpp"
#include "zarvo_core/base/json.hpp"
#include "zarvo_core/base/text.hpp"
#include "zarvo_core/skins/skins.hpp"

namespace zarvo_app::ui_settings {
using nlohmann::json;
using zarvo_core::Error;

namespace {

constexpr std::size_t max_alias_chars = 40;

// The result refers into `value` or to one shared null, so calls can be nested without checks
// between them; it must not outlive `value`, and a temporary must not be passed if the result is
// kept.
const json& member(const json& value, const char* key) {
  static const json none;
  if (!value.is_object()) return none;
  const auto it = value.find(key);
  return it == value.end() ? none : *it;
}

// The path of an address on the texture server when it is one a texture may have there: not empty, and without
// a space, "#" or "?" that would make it another request than the one named.
std::optional<std::string> usable_texture_path(const json& address) {
  if (!address.is_string()) return std::nullopt;
  auto path = zarvo_core::skins::texture_path(address.get_ref<const std::string&>());
  if (!path || path->empty() || path->find_first_of(" #?") != std::string::npos) return std::nullopt;
  return path;
}

}  // namespace

bool is_cape_id(std::string_view id) {
  return !id.empty() && id.size() <= 64 && std::all_of(id.begin(), id.end(), [](char c) {
    return c == '-' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  });
}

std::vector<OwnedCapeRecord> parse_owned_capes(const json& profile) {
  std::vector<OwnedCapeRecord> out;
  const json& capes = member(profile, "capes");
  if (!capes.is_array()) return out;
  for (const auto& cape : capes) {
    const json& id = member(cape, "id");
    // The type test has to come first, because get_ref throws on a value that is not a string.
    if (!id.is_string() || !is_cape_id(id.get_ref<const std::string&>())) continue;
    const auto path = usable_texture_path(member(cape, "url"));
    if (!path) continue;
    const json& alias = member(cape, "alias");
    // The fallback covers only an alias that is missing or not a string; an empty alias stays
    // empty.
    const std::string given = alias.is_string() ? alias.get<std::string>() : "Cape";
    const json& state = member(cape, "state");
    out.push_back({id.get<std::string>(),
                   zarvo_core::text::first_chars(without_control_chars(given), max_alias_chars),
                   state.is_string() && state.get_ref<const std::string&>() == "ACTIVE",
                   zarvo_core::skins::texture_address(*path)});
  }
  return out;
}

TextureProfile parse_texture_profile(const json& profile) {
  const json& properties = member(profile, "properties");
  const json* textures = nullptr;
  if (properties.is_array()) {
    for (const auto& property : properties) {
      const json& name = member(property, "name");
      if (name.is_string() && name.get_ref<const std::string&>() == "textures") {
        // The first property of this name wins; later ones are not looked at.
        textures = &property;
        break;
      }
    }
  }
  if (!textures) throw Error("This player has no skin data");
  const json& value = member(*textures, "value");
  json document;
  try {
    // Decoding and parsing share one try block, so a failure of either gives the same text.
    const std::string decoded = zarvo_core::hashing::base64_decode(value.is_string() ? value.get<std::string>() : "");
    document = zarvo_core::json::parse_json(decoded);
  } catch (const std::exception&) {
    throw Error("The skin data is damaged");
  }
  const json& skin = member(member(document, "textures"), "SKIN");
  const json& url = member(skin, "url");
  if (!url.is_string()) throw Error("This player uses a default skin");
  // Tested apart from usable_texture_path, which gives nullopt for a foreign address and for a
  // malformed path alike; asking here first keeps the two messages distinct.
  if (!zarvo_core::skins::texture_path(url.get_ref<const std::string&>())) {
    throw Error("The skin is not on Mojang's texture server");
  }
  const auto path = usable_texture_path(url);
  if (!path) throw Error("The skin address is not valid");
  const json& model = member(member(skin, "metadata"), "model");
  // Only the exact word "slim" sets the flag; a missing model or another word leaves it false.
  return {zarvo_core::skins::texture_address(*path), model.is_string() && model.get_ref<const std::string&>() == "slim"};
}

}  // namespace zarvo_app::ui_settings
