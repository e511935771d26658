#pragma once
// What the client's own sources share beyond its public header: an address cut into the parts the client decides
// by (defined in addresses.cpp, beside the rules that read them).

#include <optional>
#include <string>
#include <string_view>

namespace zarvo_core::http {

struct UrlParts {
  std::string scheme;  // in lower case
  std::string host;    // in lower case, an IPv6 address in its brackets
  std::string port;    // as written; empty when the address names none
};

// The parts of an address as curl reads it; none when curl cannot read it.
std::optional<UrlParts> split_url(std::string_view url);

// The host an error names for an address: its host, or the address itself when it names none.
std::string host_of(std::string_view url);

}  // namespace zarvo_core::http
