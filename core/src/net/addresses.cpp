// Which addresses the client fetches and how it reaches them: https only (plain http to loopback hosts alone),
// every redirect held to the same rule, the proxy the environment names, and the service an address belongs to.

#include <cstdlib>
#include <memory>

#include <curl/curl.h>
#include <fmt/format.h>

#include "net/http_parts.hpp"
#include "zarvo_core/base/error.hpp"
#include "zarvo_core/base/text.hpp"
#include "zarvo_core/net/http_client.hpp"

namespace zarvo_core::http {
namespace {

struct CurlUrlFree {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};

// The upper-case name wins. A variable that is set but empty counts as unset, so the lower-case
// one is still tried.
std::string env_first(const char* upper, const char* lower) {
  for (const char* name : {upper, lower}) {
    const char* value = std::getenv(name);
    if (value && *value) return value;
  }
  return {};
}

// Expects `host` in lower case, as split_url gives it, since only the entries are lowered here.
// The entry ".example.org:8080" is cut to "example.org", which matches that host and
// "cdn.example.org" but not "badexample.org", as the character before the suffix must be a dot.
bool host_in_no_proxy(std::string_view host, std::string_view list) {
  std::string bare(host);
  if (bare.size() > 2 && bare.front() == '[' && bare.back() == ']') bare = bare.substr(1, bare.size() - 2);
  std::size_t start = 0;
  while (start <= list.size()) {
    const auto comma = list.find(',', start);
    std::string entry = text::to_lower_ascii(
        text::trim_ascii(list.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start)));
    // After the last entry the start goes one past the list's size, which is what ends the loop.
    start = comma == std::string_view::npos ? list.size() + 1 : comma + 1;
    if (entry.empty()) continue;
    if (entry == "*") return true;
    // An entry may carry a port; the host alone decides here.
    if (const auto colon = entry.rfind(':'); colon != std::string::npos && entry.find(':') == colon) {
      // Only a lone colon is taken for a port, so an IPv6 entry such as "::1" stays whole.
      entry = entry.substr(0, colon);
    }
    if (!entry.empty() && entry.front() == '.') entry = entry.substr(1);
    if (bare == entry) return true;
    if (bare.size() > entry.size() && bare.compare(bare.size() - entry.size(), entry.size(), entry) == 0 &&
        bare[bare.size() - entry.size() - 1] == '.') {
      return true;
    }
  }
  return false;
}

}  // namespace

// Nothing is returned when curl cannot parse the address; with no flags set, one without a scheme
// is refused too. A part curl does not report stays empty, so the port is filled only when the
// address spells it out. Each string curl hands over is copied, then freed with curl_free.
std::optional<UrlParts> split_url(std::string_view url) {
  std::unique_ptr<CURLU, CurlUrlFree> handle(curl_url());
  if (!handle) return std::nullopt;
  if (curl_url_set(handle.get(), CURLUPART_URL, std::string(url).c_str(), 0) != CURLUE_OK) return std::nullopt;
  UrlParts parts;
  char* value = nullptr;
  if (curl_url_get(handle.get(), CURLUPART_SCHEME, &value, 0) == CURLUE_OK) {
    parts.scheme = text::to_lower_ascii(value);
    curl_free(value);
  }
  if (curl_url_get(handle.get(), CURLUPART_HOST, &value, 0) == CURLUE_OK) {
    parts.host = text::to_lower_ascii(value);
    curl_free(value);
  }
  if (curl_url_get(handle.get(), CURLUPART_PORT, &value, 0) == CURLUE_OK) {
    parts.port = value;
    curl_free(value);
  }
  return parts;
}

std::string host_of(std::string_view url) {
  const auto parts = split_url(url);
  return parts && !parts->host.empty() ? parts->host : std::string(url);
}

bool is_loopback_host(std::string_view host) {
  std::string h = text::to_lower_ascii(host);
  if (h.size() > 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  if (h == "localhost" || h == "::1") return true;
  if (!h.starts_with("127.")) return false;
  int dots = 0;
  for (const char c : h) {
    if (c == '.') ++dots;
    else if (c < '0' || c > '9') return false;
  }
  return dots == 3;
}

std::string service_of(std::string_view url) {
  const auto parts = split_url(url);
  if (!parts || parts->host.empty()) return std::string(url);
  return parts->port.empty() ? parts->host : parts->host + ":" + parts->port;
}

void check_allowed_url(std::string_view url) {
  const auto parts = split_url(url);
  if (!parts || parts->host.empty()) throw Error(fmt::format("invalid address: {}", url));
  if (parts->scheme == "https") return;
  if (parts->scheme == "http" && is_loopback_host(parts->host)) return;
  throw Error(fmt::format("refusing {}: only https addresses are fetched", url));
}

// Takes any header line: a status line or another header answers true, and only an absolute
// location is put to check_allowed_url, whose Error becomes false.
bool location_allowed(std::string_view header_line) {
  const auto colon = header_line.find(':');
  if (colon == std::string_view::npos || text::to_lower_ascii(header_line.substr(0, colon)) != "location") {
    return true;
  }
  const std::string target(text::trim_ascii(header_line.substr(colon + 1)));
  // A relative location stays on the host already allowed.
  if (target.find("://") == std::string::npos) return true;
  try {
    check_allowed_url(target);
    return true;
  } catch (const Error&) {
    return false;
  }
}

// An exempt host gets no proxy before any proxy variable is read. Otherwise the scheme's own
// variable goes first and ALL_PROXY fills in when it is empty; an empty answer means none was
// named.
std::string proxy_for(std::string_view url) {
  const auto parts = split_url(url);
  if (!parts) return {};
  if (host_in_no_proxy(parts->host, env_first("NO_PROXY", "no_proxy"))) return {};
  std::string proxy;
  if (parts->scheme == "https") proxy = env_first("HTTPS_PROXY", "https_proxy");
  else if (parts->scheme == "http") proxy = env_first("HTTP_PROXY", "http_proxy");
  if (proxy.empty()) proxy = env_first("ALL_PROXY", "all_proxy");
  return proxy;
}

}  // namespace zarvo_core::http
