/*
 * Hands folders, files and web addresses to the desktop through xdg-open, and reads the size of
 * physical memory. A web address goes from open_url through url_allowed, which compares it with
 * prefixes built from the configured service addresses, and only then on to open_with_system.
 * Nothing is cached, so the prefixes are built anew for each check.
 */
#include "services/opener.hpp"

#include <unistd.h>

#include <cerrno>

#include "err.hpp"
#include "zarvo_core/net/config.hpp"
#include "zarvo_core/base/process.hpp"
#include "zarvo_core/base/text.hpp"

namespace zarvo_app {

namespace {

// The host part of a configured base address ("https://www.example.com" -> "www.example.com").
std::string host_of(zarvo_core::config::Service service) {
  std::string base = zarvo_core::config::base_url(service);
  // The scheme has to go first, or the search for '/' would stop at the scheme's own slashes. A
  // port stays part of the host.
  const auto scheme_end = base.find("://");
  if (scheme_end != std::string::npos) base.erase(0, scheme_end + 3);
  const auto slash = base.find('/');
  if (slash != std::string::npos) base.erase(slash);
  return base;
}

std::string without_www(std::string host) {
  if (host.starts_with("www.")) host.erase(0, 4);
  return host;
}

}  // namespace

void open_with_system(std::string_view target) {
  zarvo_core::process::Command command("xdg-open", {std::string(target)});
  try {
    zarvo_core::process::spawn_detached(command);
  } catch (const zarvo_core::process::SpawnError& e) {
    if (e.code() == ENOENT) throw CommandError("Could not open it: \"xdg-open\" is not installed");
    throw CommandError(e.text());
  }
}

std::vector<std::string> allowed_url_prefixes() {
  using zarvo_core::config::Service;
  const std::string microsoft = without_www(host_of(Service::ms_web));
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
    if (url.starts_with(prefix)) prefixed = true;
  }
  if (!prefixed) return false;
  return zarvo_core::text::every_code_point(url, [](char32_t c) {
    return !zarvo_core::text::is_unicode_white_space(c) && !zarvo_core::text::is_control(c);
  });
}

void open_url(std::string_view url) {
  if (!url_allowed(url)) throw CommandError("This address is not allowed");
  open_with_system(url);
}

std::uint64_t memory_mb(std::uint64_t bytes) { return bytes >> 20; }

std::uint64_t system_memory_mb() {
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long page_size = ::sysconf(_SC_PAGE_SIZE);
  // sysconf gives -1 when it has no answer, so 0 stands for unknown. 4194304 pages of 4096 bytes
  // give 16384.
  if (pages <= 0 || page_size <= 0) return 0;
  return memory_mb(static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page_size));
}

}  // namespace zarvo_app
