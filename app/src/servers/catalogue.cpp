// Which game versions a server kind hosts: release and version order, and whether a port is free.

#include "servers/catalogue.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <vector>

#include "zarvo_core/base/fsio.hpp"

namespace zarvo_app::servers {
namespace {

// Keeps empty parts: "1..2" gives "1", "" and "2", and an empty text gives one empty part. The
// views point into the caller's text, which must outlive them.
std::vector<std::string_view> split_dots(std::string_view text) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const auto dot = text.find('.', start);
    parts.push_back(text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) return parts;
    start = dot + 1;
  }
}

// Finds out by trying to bind and listen on all IPv4 interfaces. A failure at any step, socket()
// included, counts as not free.
bool can_listen(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  zarvo_core::fsio::Fd socket(fd);
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_addr.s_addr = htonl(INADDR_ANY);
  any.sin_port = htons(static_cast<std::uint16_t>(port));
  return ::bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any) == 0 && ::listen(fd, 1) == 0;
}

}  // namespace


// "1.20.4" passes; "1.20-pre1" fails on its "20-pre1" part, and "1." on its empty one.
bool is_release(std::string_view version) {
  if (version.empty()) return false;
  for (const auto part : split_dots(version)) {
    if (part.empty() || !std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return false;
    }
  }
  return true;
}

// Compares part by part as numbers, so "1.9" comes before "1.10", which text order would reverse.
// When one list is the start of the other, the shorter is less: "1.20" comes before "1.20.1".
std::strong_ordering cmp_versions(std::string_view a, std::string_view b) {
  const auto numbers = [](std::string_view text) {
    std::vector<std::uint64_t> out;
    for (const auto part : split_dots(text)) {
      std::uint64_t value = 0;
      const auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
      // A part that is empty, too large or not all digits counts as 0, so "1.20-pre1" compares as
      // 1, 0.
      out.push_back(ec == std::errc() && end == part.data() + part.size() && !part.empty() ? value : 0);
    }
    return out;
  };
  const auto x = numbers(a);
  const auto y = numbers(b);
  return std::lexicographical_compare_three_way(x.begin(), x.end(), y.begin(), y.end());
}

bool port_free(int port) { return can_listen(port); }

}  // namespace zarvo_app::servers
