#pragma once
// Skin and cape images: their content ids, the checks every stored or uploaded image passes, the arm model a
// skin is drawn for, and the current skin of a player profile with its one-day cache of heads.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "zarvo_core/net/http_client.hpp"

namespace zarvo_core::skins {

inline constexpr std::uint64_t max_skin_bytes = 1024 * 1024;
inline constexpr std::uint64_t max_cape_bytes = 512 * 1024;

// The 64-bit FNV-1a hash of the bytes as 16 lowercase hex digits: the name of a stored image, also computed by
// the page to recognise the account's skin.
std::string content_id(std::string_view bytes);
// Exactly 16 characters of 0-9 and a-f (no upper case).
bool is_library_id(std::string_view id);

// The first failing check's text for the page, or none. Only the signature, the size and the IHDR dimensions
// are looked at: a file that passes but does not decode is still accepted.
std::optional<std::string> check_skin_png(std::string_view bytes);
std::optional<std::string> check_cape_png(std::string_view bytes);

// True when the four arm columns a 3-pixel arm leaves unused are fully transparent. Anything that does not
// decode within small bounds, is not 64x64 or has no transparency is classic.
bool detect_slim(std::string_view png);

// ---- the texture server ----

// The path of a texture address on the configured texture server, when the address starts with that server's
// host behind "https://" or "http://" (byte for byte); none otherwise. The path may be empty.
std::optional<std::string> texture_path(std::string_view address);
// The address of a path on the texture server, always through its configured base (its own scheme).
std::string texture_address(std::string_view path);

// ---- other players' skins ----

// The current skin of a profile (hex id without dashes) from the session service and the texture server. Throws
// when the profile has no custom skin or any request fails; the texts only decide between cache and nothing.
// Each of the two requests ends after `timeout`.
inline constexpr std::chrono::milliseconds skin_fetch_timeout{15000};
std::string fetch(const http::Client& client, std::string_view id,
                  std::chrono::milliseconds timeout = skin_fetch_timeout);

// The skin of a profile id (dashes allowed) for the account list: a cache file in `data_root`/skins younger than
// a day, else a fresh fetch (which renews the cache), else the cache file whatever its age. Throws when there is
// none of these, and for an id that is not hex digits (no request then). A fetch that began before the profile
// was last given a skin (remember_skin, in this program or another on the same data root) is not stored; the
// cache's copy of the new skin is the answer then.
std::string skin_png(const std::filesystem::path& data_root, const http::Client& client, std::string_view profile_id,
                     std::chrono::milliseconds timeout = skin_fetch_timeout);

// Puts the skin a profile was just given into its cache, fresh for a day, so the heads and the Skins view show it
// at once instead of the one the cache held; the services may go on naming the old texture for a while. When
// the cache cannot be written the old copy is removed, so the next read asks the services. Never throws; an id
// that is not hex digits touches nothing.
void remember_skin(const std::filesystem::path& data_root, std::string_view profile_id, std::string_view png);

}  // namespace zarvo_core::skins
