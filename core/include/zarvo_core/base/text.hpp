#pragma once
// Small text helpers that several records share.

#include <string>
#include <string_view>
#include <vector>

namespace zarvo_core::text {

// The pieces of text between runs of Unicode white space (as Java and the game's argument strings see it).
std::vector<std::string> split_unicode_whitespace(std::string_view text);

// The bytes as UTF-8 text, each invalid sequence replaced by U+FFFD (child output, file names, foreign files).
std::string lossy_utf8(std::string_view bytes);

// The colon-separated pieces of a Maven coordinate, with any "@extension" cut off first:
// "g:a:v:classifier@zip" gives {"g", "a", "v", "classifier"}.
std::vector<std::string_view> coordinate_pieces(std::string_view name);

}  // namespace zarvo_core::text
