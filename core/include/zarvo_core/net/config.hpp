#pragma once
// Where every online service lives. Each has a public default and one environment override,
// ZARVO_<NAME>_URL, read on every call so tests can point a service at a loopback fake.
// Nothing else in the program spells a host name.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zarvo_core::config {

enum class Service {
  version_meta,     // the game vendor's version metadata (the version manifest)
  libraries,        // the game vendor's library host
  assets,           // the game vendor's asset object host
  ms_login,         // the Microsoft identity platform
  ms_web,           // Microsoft's web site (account pages the page may open)
  xbox_user_auth,   // Xbox Live user authentication
  xbox_xsts,        // Xbox Live security token service
  game_services,    // the game services API (sign-in, profile, skins, capes)
  player_lookup,    // the game vendor's player-name lookup
  session,          // the game vendor's session service
  textures,         // the game vendor's texture server
  modrinth_api,     // the Modrinth API
  modrinth_cdn,     // the Modrinth file host
  github,           // GitHub file hosts (modpack file sources)
  github_raw,
  gitlab,           // GitLab file host (modpack file source)
  fabric_meta,      // Fabric metadata API
  quilt_meta,       // Quilt metadata API
  forge_files,      // Forge version lists (version metadata, promotions)
  forge_maven,      // Forge file host
  neoforge_maven,   // NeoForge file host
  temurin_api,      // Eclipse Temurin runtime download API
  paper_api,        // Paper build API
  purpur_api,       // Purpur build API
  update_server,    // the maker's update server
  modrinth_web,     // the Modrinth web site (project pages the page may open)
  vendor_web,       // the game vendor's web site (the licence page the page may open)
};

struct ServiceInfo {
  Service service;
  std::string_view name;         // NAME in ZARVO_<NAME>_URL
  std::string_view default_url;  // scheme://host[:port], no trailing slash
};

// Every service with its override variable name and default, in declaration order.
const std::vector<ServiceInfo>& services();

// The base address in force: the override when set and not empty, else the default; never a trailing slash.
std::string base_url(Service service);
// base_url(service) followed by path (which starts with "/").
std::string url(Service service, std::string_view path);
// The environment variable that overrides the service, e.g. "ZARVO_MODRINTH_API_URL".
std::string env_name(Service service);

// Fixed identifiers of the Xbox Live sign-in: the user authentication site, the relying party of Xbox Live user
// tokens and the relying party of the game services API, for which the XSTS token is issued.
inline constexpr std::string_view XBOX_SITE_NAME = "user.auth.xboxlive.com";
inline constexpr std::string_view XBOX_RELYING_PARTY = "http://auth.xboxlive.com";
inline constexpr std::string_view XSTS_RELYING_PARTY = "rp://api.minecraftservices.com/";
// The page that explains how an app registration gets approved for the game services.
inline constexpr std::string_view APP_APPROVAL_PAGE = "https://aka.ms/mce-reviewappid";

// The build's Microsoft client id, or none when it is blank.
std::optional<std::string> built_in_client_id();
// The minisign public key every update package must be signed with (Base64 of the key file), or none when the
// build carries no key and so offers no self-update.
std::optional<std::string> update_public_key();

}  // namespace zarvo_core::config
