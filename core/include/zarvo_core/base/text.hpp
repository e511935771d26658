#pragma once
// Small text helpers that several records share.

#include <string>
#include <string_view>
#include <vector>

namespace zarvo_core::text {

// The pieces of text between runs of Unicode white space (as Java and the game's argument strings see it).
std::vector<std::string> split_unicode_whitespace(std::string_view text);

// The colon-separated pieces of a Maven coordinate, with any "@extension" cut off first:
// "g:a:v:classifier@zip" gives {"g", "a", "v", "classifier"}.
std::vector<std::string_view> coordinate_pieces(std::string_view name);

// The text with every invalid UTF-8 sequence replaced by U+FFFD.
std::string decode_lossy(std::string_view bytes);

}  // namespace zarvo_core::text
