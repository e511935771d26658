/*
 * Hands targets to the desktop's opener and reports the machine's memory. open_url() lets an
 * address through only if it begins with a configured prefix and url_allowed() finds no malformed
 * sequence, white space or control character in it; open_with_system() then starts xdg-open and
 * does no filtering itself. Launch failures are rethrown as CommandError, so the page gets their
 * text unchanged.
 */
#include "opener.hpp"

#include <unistd.h>

#include <cerrno>
#include <optional>

#include "err.hpp"
#include "zarvo_core/net/config.hpp"
#include "zarvo_core/base/process.hpp"

namespace zarvo_app {

namespace {

// The host part of a configured base address ("https://www.example.com" -> "www.example.com").
std::string host_of(zarvo_core::config::Service service) {
  std::string base = zarvo_core::config::base_url(service);
  const auto scheme_end = base.find("://");
  if (scheme_end != std::string::npos) base.erase(0, scheme_end + 3);
  // The scheme is gone by now, so the first slash starts the path; a port stays with the host.
  const auto slash = base.find('/');
  if (slash != std::string::npos) base.erase(slash);
  return base;
}

std::string without_www(std::string host) {
  if (host.rfind("www.", 0) == 0) host.erase(0, 4);
  return host;
}

// The next code point of UTF-8 text, or none for a malformed sequence.
std::optional<char32_t> next_code_point(std::string_view text, std::size_t& i) {
  const auto byte = [&](std::size_t at) { return static_cast<unsigned char>(text[at]); };
  const unsigned char lead = byte(i);
  int length;
  char32_t value;
  if (lead < 0x80) {
    length = 1, value = lead;
  } else if ((lead & 0xE0) == 0xC0) {
    length = 2, value = lead & 0x1F;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3, value = lead & 0x0F;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4, value = lead & 0x07;
  } else {
    return std::nullopt;
  }
  // A sequence cut off by the end of the text is malformed; checking here keeps the loop below
  // within bounds.
  if (i + length > text.size()) return std::nullopt;
  for (int k = 1; k < length; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return std::nullopt;
    // Each continuation byte adds six bits: E2 80 A8 goes 0x2, 0x80, 0x2028, a line separator that
    // url_allowed() refuses.
    value = (value << 6) | (byte(i + k) & 0x3F);
  }
  i += length;
  return value;
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

}  // namespace

void open_with_system(std::string_view target) {
  zarvo_core::process::Command command("xdg-open", {std::string(target)});
  try {
    zarvo_core::process::spawn_detached(command);
  } catch (const zarvo_core::process::SpawnError& e) {
    // A missing program gets a message the user can act on; other causes keep the spawn error's
    // text.
    if (e.code() == ENOENT) throw CommandError("Could not open it: \"xdg-open\" is not installed");
    throw CommandError(e.text());
  }
}

std::vector<std::string> allowed_url_prefixes() {
  using zarvo_core::config::Service;
  const std::string microsoft = without_www(host_of(Service::ms_web));
  // The closing slash pins the whole host: without it, a prefix for "a.example" would also match
  // "a.example.org".
  return {
      "https://" + host_of(Service::modrinth_web) + "/",
      "https://" + host_of(Service::vendor_web) + "/",
      "https://www." + microsoft + "/",
      "https://" + microsoft + "/",
      "https://" + host_of(Service::ms_login) + "/",
  };
}

bool url_allowed(std::string_view url) {
  bool prefixed = false;
  for (const auto& prefix : allowed_url_prefixes()) {
    if (url.substr(0, prefix.size()) == prefix) prefixed = true;
  }
  if (!prefixed) return false;
  for (std::size_t i = 0; i < url.size();) {
    const auto c = next_code_point(url, i);
    if (!c || is_white_space(*c) || is_control(*c)) return false;
  }
  return true;
}

void open_url(std::string_view url) {
  if (!url_allowed(url)) throw CommandError("This address is not allowed");
  open_with_system(url);
}

// Divides by 1,048,576 and rounds down: 1,572,864 bytes give 1.
std::uint64_t memory_mb(std::uint64_t bytes) { return bytes >> 20; }

std::uint64_t system_memory_mb() {
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long page_size = ::sysconf(_SC_PAGE_SIZE);
  // sysconf gives -1 when it cannot tell; the 0 returned then stands for an unknown size.
  if (pages <= 0 || page_size <= 0) return 0;
  // 4,194,304 pages of 4,096 bytes give 16,384.
  return memory_mb(static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page_size));
}

}  // namespace zarvo_app
