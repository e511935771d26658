/*
 * Holds the table of remote services and works out the base address to use for each, along with
 * two values fixed when the program is built. An address starts from the service's table row,
 * whose name forms an environment variable that may replace the default; the result loses its
 * trailing slashes before a path is appended. The build-time values pass through one blank check,
 * so callers get either text or nothing.
 */
#include "zarvo_core/net/config.hpp"

#include <cctype>
#include <cstdlib>

#ifndef ZARVO_BUILT_IN_CLIENT_ID
#define ZARVO_BUILT_IN_CLIENT_ID ""
#endif
#ifndef ZARVO_UPDATE_PUBLIC_KEY
#define ZARVO_UPDATE_PUBLIC_KEY ""
#endif

namespace zarvo_core::config {

// The build's Microsoft client id (a GUID of 36 lowercase hex characters), set with -DZARVO_CLIENT_ID=... at
// configure time; a build may carry none.
const char* const CLIENT_ID = ZARVO_BUILT_IN_CLIENT_ID;

const std::vector<ServiceInfo>& services() {
  // Built once, on the first call, and never changed, so the references that info() hands out stay
  // valid after it returns.
  static const std::vector<ServiceInfo> list = {
      {Service::version_meta, "VERSION_META", "https://piston-meta.mojang.com"},
      {Service::libraries, "LIBRARIES", "https://libraries.minecraft.net"},
      {Service::assets, "ASSETS", "https://resources.download.minecraft.net"},
      {Service::ms_login, "MS_LOGIN", "https://login.microsoftonline.com"},
      {Service::ms_web, "MS_WEB", "https://www.microsoft.com"},
      {Service::xbox_user_auth, "XBOX_USER_AUTH", "https://user.auth.xboxlive.com"},
      {Service::xbox_xsts, "XBOX_XSTS", "https://xsts.auth.xboxlive.com"},
      {Service::game_services, "GAME_SERVICES", "https://api.minecraftservices.com"},
      {Service::player_lookup, "PLAYER_LOOKUP", "https://api.mojang.com"},
      {Service::session, "SESSION", "https://sessionserver.mojang.com"},
      {Service::textures, "TEXTURES", "https://textures.minecraft.net"},
      {Service::modrinth_api, "MODRINTH_API", "https://api.modrinth.com"},
      {Service::modrinth_cdn, "MODRINTH_CDN", "https://cdn.modrinth.com"},
      {Service::github, "GITHUB", "https://github.com"},
      {Service::github_raw, "GITHUB_RAW", "https://raw.githubusercontent.com"},
      {Service::gitlab, "GITLAB", "https://gitlab.com"},
      {Service::fabric_meta, "FABRIC_META", "https://meta.fabricmc.net"},
      {Service::quilt_meta, "QUILT_META", "https://meta.quiltmc.org"},
      {Service::forge_files, "FORGE_FILES", "https://files.minecraftforge.net"},
      {Service::forge_maven, "FORGE_MAVEN", "https://maven.minecraftforge.net"},
      {Service::neoforge_maven, "NEOFORGE_MAVEN", "https://maven.neoforged.net"},
      {Service::temurin_api, "TEMURIN_API", "https://api.adoptium.net"},
      {Service::paper_api, "PAPER_API", "https://fill.papermc.io"},
      {Service::purpur_api, "PURPUR_API", "https://api.purpurmc.org"},
      {Service::update_server, "UPDATE_SERVER", "https://updates.pellorin.net"},
      {Service::modrinth_web, "MODRINTH_WEB", "https://modrinth.com"},
      {Service::vendor_web, "VENDOR_WEB", "https://www.minecraft.net"},
  };
  return list;
}

namespace {

const ServiceInfo& info(Service service) {
  for (const auto& entry : services()) {
    if (entry.service == service) return entry;
  }
  // A service without a row falls back to the first one, version_meta, with its name and address
  // alike, so each new enum value needs its own row.
  return services().front();
}

}  // namespace

// Service::ms_login, for example, gives ZARVO_MS_LOGIN_URL.
std::string env_name(Service service) { return "ZARVO_" + std::string(info(service).name) + "_URL"; }

std::string base_url(Service service) {
  // Read anew on each call, so nothing is cached between calls.
  const char* value = std::getenv(env_name(service).c_str());
  std::string url = value && *value ? value : std::string(info(service).default_url);
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

// The two parts are joined as they are, so the path must bring its own leading slash.
std::string url(Service service, std::string_view path) { return base_url(service) + std::string(path); }

namespace {

std::optional<std::string> unless_blank(std::string_view text) {
  for (const char c : text) {
    // The cast is needed because isspace is undefined for negative char values. The text is
    // returned whole, surrounding blanks included.
    if (!std::isspace(static_cast<unsigned char>(c))) return std::string(text);
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> built_in_client_id() { return unless_blank(CLIENT_ID); }

std::optional<std::string> update_public_key() { return unless_blank(ZARVO_UPDATE_PUBLIC_KEY); }

}  // namespace zarvo_core::config
