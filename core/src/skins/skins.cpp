#include "zarvo_core/skins/skins.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <system_error>

#include <fmt/format.h>

#include "zarvo_core/base/clock.hpp"
#include "zarvo_core/base/error.hpp"
#include "zarvo_core/base/fsio.hpp"
#include "zarvo_core/base/hashing.hpp"
#include "zarvo_core/base/image.hpp"
#include "zarvo_core/base/json.hpp"
#include "zarvo_core/net/config.hpp"

namespace zarvo_core::skins {
namespace fs = std::filesystem;

namespace {

constexpr unsigned char png_signature[8] = {137, 80, 78, 71, 13, 10, 26, 10};
constexpr std::int64_t cache_fresh_secs = 86400;
// A cached head is a texture as the texture server sent it; nothing that large is a skin.
constexpr std::uint64_t head_cache_cap = 8 * 1024 * 1024;

bool has_png_signature(std::string_view bytes) {
  return bytes.size() > 32 && std::equal(std::begin(png_signature), std::end(png_signature),
                                         reinterpret_cast<const unsigned char*>(bytes.data()));
}

std::uint32_t big_endian_u32(std::string_view bytes, std::size_t at) {
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < 4; ++i) value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
  return value;
}

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The texture server's host as the configured base names it ("textures.minecraft.net", "127.0.0.1:4001").
std::string texture_host() {
  const std::string base = config::base_url(config::Service::textures);
  const auto scheme_end = base.find("://");
  return scheme_end == std::string::npos ? base : base.substr(scheme_end + 3);
}

// The member `key` of an object, or null for anything else.
const nlohmann::json& member(const nlohmann::json& value, const char* key) {
  static const nlohmann::json none;
  if (!value.is_object()) return none;
  const auto it = value.find(key);
  return it == value.end() ? none : *it;
}

// The profile id without dashes, or empty when that is not all hex digits.
std::string cache_id(std::string_view profile_id) {
  std::string id;
  for (const char c : profile_id) {
    if (c != '-') id += c;
  }
  return std::all_of(id.begin(), id.end(), is_hex) ? id : std::string();
}

fs::path cache_file(const fs::path& data_root, const std::string& id) { return data_root / "skins" / (id + ".png"); }

// The head cache is written only under this lock (an flock, so the window and a bridge on the same data root
// exclude each other), and every skin put on an account bumps that account's change mark under it. A fetch reads
// the mark before it looks at the cache and stores what it got only while the mark still reads the same, so a
// head fetched before a change never replaces the skin the change put there. Ids are hex, so no head is
// named like the lock.
fs::path heads_lock(const fs::path& data_root) { return data_root / "skins" / "heads.lock"; }
fs::path change_mark(const fs::path& data_root, const std::string& id) {
  return data_root / "skins" / (id + ".changed");
}

// The mark as it reads now; a missing or unreadable one reads as empty.
std::string read_mark(const fs::path& file) {
  try {
    return fsio::read_regular(file, 32);
  } catch (const std::exception&) {
    return std::string();
  }
}

// A mark that differs from `mark` whatever it held.
std::string next_mark(const std::string& mark) {
  std::uint64_t count = 0;
  const auto [end, ec] = std::from_chars(mark.data(), mark.data() + mark.size(), count);
  if (ec != std::errc() || end != mark.data() + mark.size()) count = 0;
  return std::to_string(count + 1);
}

fsio::FileLock lock_heads(const fs::path& data_root) {
  fsio::create_folders(data_root / "skins");
  return fsio::FileLock(heads_lock(data_root));
}

http::Request timed_get(std::string url, std::chrono::milliseconds timeout) {
  auto request = http::Request::get(std::move(url));
  request.timeout = timeout;
  return request;
}

}  // namespace

std::string content_id(std::string_view bytes) { return hashing::fnv1a64_hex(bytes); }

bool is_library_id(std::string_view id) {
  return id.size() == 16 &&
         std::all_of(id.begin(), id.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::optional<std::string> check_skin_png(std::string_view bytes) {
  if (!has_png_signature(bytes)) return "This is not a PNG image";
  if (bytes.size() > max_skin_bytes) return "The skin file is too large";
  const auto width = big_endian_u32(bytes, 16);
  const auto height = big_endian_u32(bytes, 20);
  if (width != 64 || (height != 64 && height != 32)) {
    return fmt::format("A skin must be 64x64 pixels (this image is {}x{})", width, height);
  }
  return std::nullopt;
}

std::optional<std::string> check_cape_png(std::string_view bytes) {
  if (!has_png_signature(bytes)) return "This is not a PNG image";
  if (bytes.size() > max_cape_bytes) return "The cape file is too large";
  const auto width = big_endian_u32(bytes, 16);
  const auto height = big_endian_u32(bytes, 20);
  if (width != 64 || height != 32) {
    return fmt::format("A cape must be 64x32 pixels (this image is {}x{})", width, height);
  }
  return std::nullopt;
}

bool detect_slim(std::string_view png) {
  // A skin is 64 pixels square; chunks beside the pixels have no business unpacking to more than a little.
  const image::DecodeLimits limits{64, 64, 256 * 1024, 32};
  image::Decoded decoded;
  try {
    decoded = image::decode_png(png, limits);
  } catch (const std::exception&) {
    return false;
  }
  if (decoded.width != 64 || decoded.height != 64 || !decoded.alpha) return false;
  struct Rect {
    std::uint32_t x0, x1, y0, y1;
  };
  // The two columns at the outer end of each arm's strips that a 4-pixel arm covers and a 3-pixel one does not.
  constexpr Rect unused_by_slim_arms[] = {{50, 51, 16, 19}, {54, 55, 20, 31}, {42, 43, 48, 51}, {46, 47, 52, 63}};
  for (const auto& rect : unused_by_slim_arms) {
    for (std::uint32_t y = rect.y0; y <= rect.y1; ++y) {
      for (std::uint32_t x = rect.x0; x <= rect.x1; ++x) {
        const std::size_t at = (std::size_t{y} * decoded.width + x) * 4 + 3;
        if (at >= decoded.rgba.size() || decoded.rgba[at] != 0) return false;
      }
    }
  }
  return true;
}

std::optional<std::string> texture_path(std::string_view address) {
  const std::string host = texture_host();
  for (const std::string_view scheme : {"https://", "http://"}) {
    const std::string prefix = std::string(scheme) + host + "/";
    if (address.starts_with(prefix)) return std::string(address.substr(prefix.size()));
  }
  return std::nullopt;
}

std::string texture_address(std::string_view path) {
  return config::base_url(config::Service::textures) + "/" + std::string(path);
}

namespace {

// The path of the skin texture that the session profile of `id` names. The profile's answer and its document end
// here, before the texture is asked for: a fetch never holds one answer while it waits for room for the next.
std::string skin_texture_path(const http::Client& client, std::string_view id, std::chrono::milliseconds timeout) {
  const auto profile = client.send_checked(
      timed_get(config::url(config::Service::session, "/session/minecraft/profile/" + std::string(id)), timeout));
  const nlohmann::json document = json::parse_json(profile.body);
  if (!document.is_object()) throw Error("the profile is not an object");
  const auto properties = document.find("properties");
  const nlohmann::json* value = nullptr;
  if (properties != document.end() && properties->is_array()) {
    for (const auto& property : *properties) {
      if (property.is_object() && property.value("name", nlohmann::json()) == "textures") {
        if (const auto it = property.find("value"); it != property.end() && it->is_string()) value = &*it;
        break;
      }
    }
  }
  if (!value) throw Error("the profile has no skin data");
  const nlohmann::json textures = json::parse_json(hashing::base64_decode(value->get<std::string>()));
  const nlohmann::json& url = member(member(member(textures, "textures"), "SKIN"), "url");
  if (!url.is_string()) throw Error("this account uses a default skin");
  auto path = texture_path(url.get<std::string>());
  if (!path) throw Error("unexpected skin address");
  return std::move(*path);
}

}  // namespace

std::string fetch(const http::Client& client, std::string_view id, std::chrono::milliseconds timeout) {
  const std::string path = skin_texture_path(client, id, timeout);
  return client.send_checked(timed_get(texture_address(path), timeout)).body;
}

std::string skin_png(const fs::path& data_root, const http::Client& client, std::string_view profile_id,
                     std::chrono::milliseconds timeout) {
  const std::string id = cache_id(profile_id);
  if (id.empty()) throw Error("invalid account id");
  const fs::path cache = cache_file(data_root, id);
  const auto read_cache = [&] {
    std::string bytes = fsio::read_regular(cache, head_cache_cap);
    if (bytes.size() > head_cache_cap) throw Error("the cached skin is too large");
    return bytes;
  };

  // Read before the cache is looked at: a change that lands after this point also lands after a fresh-looking
  // cache was passed over, and keeps this fetch from storing.
  const std::string mark = read_mark(change_mark(data_root, id));

  struct stat info {};
  if (::stat(cache.c_str(), &info) == 0) {
    const auto age = static_cast<std::int64_t>(clock::unix_seconds()) - static_cast<std::int64_t>(info.st_mtime);
    if (age >= 0 && age < cache_fresh_secs) {
      try {
        return read_cache();
      } catch (const std::exception&) {
        // A cache that cannot be read is asked for again.
      }
    }
  }
  try {
    std::string bytes = fetch(client, id, timeout);
    try {
      const auto hold = lock_heads(data_root);
      // The account was given a skin while this fetch ran: the services may still have named the old one, and
      // the cache holds the new.
      if (read_mark(change_mark(data_root, id)) != mark) return read_cache();
      // Replaced in one rename, so a crash mid-write never leaves a torn file that reads as fresh for a day.
      fsio::write_atomic(cache, bytes);
    } catch (const std::exception&) {
    }
    return bytes;
  } catch (const std::exception&) {
    const auto failure = std::current_exception();
    try {
      return read_cache();
    } catch (const std::exception&) {
      std::rethrow_exception(failure);
    }
  }
}

void remember_skin(const fs::path& data_root, std::string_view profile_id, std::string_view png) {
  const std::string id = cache_id(profile_id);
  if (id.empty()) return;
  const fs::path cache = cache_file(data_root, id);
  try {
    const auto hold = lock_heads(data_root);
    const fs::path mark = change_mark(data_root, id);
    fsio::write_atomic(mark, next_mark(read_mark(mark)));
    fsio::write_atomic(cache, png);
  } catch (const std::exception&) {
    fsio::remove_quietly(cache);
  }
}

}  // namespace zarvo_core::skins
