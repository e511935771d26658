#pragma once
// Handing folders, files and web addresses to the desktop's opener, and the machine's memory.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zarvo_app {

// Starts "xdg-open" with the target as its one argument and returns as soon as it has started; a thread of its
// own reaps it. Throws CommandError: "Could not open it: \"xdg-open\" is not installed", or the system's message.
void open_with_system(std::string_view target);

// Opens a web address of one of the known sites; anything else is "This address is not allowed".
void open_url(std::string_view url);

// The addresses open_url accepts begin with one of these ("https://" + host + "/").
std::vector<std::string> allowed_url_prefixes();
// True when the address begins with an allowed prefix and holds no white space and no control character.
bool url_allowed(std::string_view url);

// Total physical memory in whole MiB, rounded down.
std::uint64_t system_memory_mb();
std::uint64_t memory_mb(std::uint64_t bytes);

}  // namespace zarvo_app
