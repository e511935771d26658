#pragma once
// Which game versions a server kind hosts and how a version's server jar is found.

#include <compare>
#include <optional>
#include <string>
#include <string_view>

namespace zarvo_app::servers {

// Where one server jar comes from, with the checksum its source publishes (if any).
struct Download {
  std::string url;
  std::optional<std::string> sha1;
  std::optional<std::string> sha256;
  std::optional<std::string> md5;  // checked once the jar is down (the service publishes nothing else)
  std::string build;  // stored in the record's `build`; may be empty
};

// Non-empty, and every "."-separated part is non-empty ASCII digits.
bool is_release(std::string_view version);
// Part by part as unsigned numbers (an unreadable part counts 0); a prefix is smaller.
std::strong_ordering cmp_versions(std::string_view a, std::string_view b);

// Whether a TCP listener on 0.0.0.0 at the port can be opened now (it is closed again at once).
bool port_free(int port);

inline constexpr int first_port = 25565;
inline constexpr int last_port = 25664;

}  // namespace zarvo_app::servers
