#pragma once
// Text helpers every area shares: ASCII case and trimming, counts as headers announce them, UTF-8 and Unicode
// white space, and the check that a version from outside is plain enough to become part of a request path or a
// file name.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zarvo_core::text {

// ---- ASCII ----

std::string to_lower_ascii(std::string_view text);
bool equal_ignore_ascii_case(std::string_view a, std::string_view b);
// The text without any of `chars` at either end.
std::string_view trim_ascii(std::string_view text, std::string_view chars = " \t\r\n");

// The parts with `separator` between them: join({"a", "b"}, "/") is "a/b", no part gives "".
std::string join(std::span<const std::string> parts, std::string_view separator);

// ---- numbers ----

// A count as a header announces it ("content-length: 1024"): the value when the text is nothing but decimal
// digits that fit in 64 bits; none for anything else (a sign, a space, a fraction, an empty text).
std::optional<std::uint64_t> decimal_count(std::string_view text);
// True when the text is nothing but decimal digits, too many for 64 bits.
bool is_too_large_count(std::string_view text);
// A time bound as a message names it: "30 s" when it is whole seconds, else "1500 ms".
std::string duration_text(std::chrono::milliseconds time);

// ---- UTF-8 and Unicode ----

// Calls `test` for each code point in order while it returns true. False when a test failed or the text is not
// valid UTF-8, so `every_code_point(t, [](char32_t) { return true; })` is the validity check.
bool every_code_point(std::string_view text, const std::function<bool(char32_t)>& test);
bool is_valid_utf8(std::string_view text);
// The Unicode White_Space property, and the control characters (general category Cc).
bool is_unicode_white_space(char32_t c);
bool is_control(char32_t c);

// The bytes as UTF-8 text, each invalid sequence replaced by U+FFFD (child output, file names, foreign files).
std::string lossy_utf8(std::string_view bytes);
// The full Unicode lower-case form of a UTF-8 text (invalid bytes become U+FFFD).
std::string unicode_lower(std::string_view text);
// The text without Unicode white space at either end.
std::string trim_unicode(std::string_view text);
// True when the text holds nothing but Unicode white space (or nothing).
bool is_blank(std::string_view text);
// The number of Unicode characters in a UTF-8 text, and its first `count` characters.
std::size_t char_count(std::string_view text);
std::string first_chars(std::string_view text, std::size_t count);

// The pieces of text between runs of Unicode white space (as Java and the game's argument strings see it).
std::vector<std::string> split_unicode_whitespace(std::string_view text);

// ---- names ----

// The colon-separated pieces of a Maven coordinate, with any "@extension" cut off first:
// "g:a:v:classifier@zip" gives {"g", "a", "v", "classifier"}.
std::vector<std::string_view> coordinate_pieces(std::string_view name);

// A text as an error message may echo it: whole when short, else its first `max_chars` characters and "…", so a
// huge or hostile argument never floods a message. Cuts between UTF-8 characters.
std::string shown_prefix(std::string_view text, std::size_t max_chars = 64);

// A text as one segment of a URL path: everything but ASCII letters, digits and "-._~" percent-encoded.
std::string url_segment(std::string_view text);
// A text as one name or value of a URL-encoded form or query, as browsers send forms: a space as '+',
// everything else but ASCII letters, digits and "*-._" percent-encoded.
std::string form_component(std::string_view text);

// A game or loader version that came from the page, an instance or another launcher becomes part of a request
// path (percent-encoded) or a file name only when it is safe as one path component: not empty, no '/', '\\' or
// control character (NUL included), not starting with '.', without "..". The vendor's old ids hold spaces and
// other punctuation ("1.14 Pre-Release 1"), so nothing else is refused. Anything else fails with
// "invalid version `{}`" before any request.
void check_version_text(std::string_view text);
bool is_version_text(std::string_view text);

}  // namespace zarvo_core::text
