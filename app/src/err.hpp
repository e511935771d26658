#pragma once
// The one conversion from a failure to the text the page shows.

#include <exception>
#include <stdexcept>
#include <string>
#include <string_view>

namespace zarvo_app {

// A text a command body wrote itself ("This instance is already running"): the page receives it unchanged.
class CommandError : public std::runtime_error {
 public:
  explicit CommandError(std::string text) : std::runtime_error(std::move(text)) {}
};

// The failure's whole context chain, outermost first, joined by ": "; when it looks like a missing network
// connection, "\nNo internet connection?" follows.
std::string err(const std::exception_ptr& failure);
std::string err(const std::exception& failure);

// The text with the network hint added when it contains "error sending request" or "dns error".
std::string with_network_hint(std::string text);

}  // namespace zarvo_app
