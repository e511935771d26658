#pragma once
// Reading and rewriting server.properties line by line, the way the game server itself reads it: comments and
// lines nobody asked about stay where they are.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zarvo_app::servers {

// One line of the file and the line end that closed it: "\n", "\r", "\r\n", or none for a last line without one.
struct PropertyLine {
  std::string text;
  std::string end;
};
// The file's lines: a line ends at a line feed, a carriage return, or both in that order; no empty line after a
// final line end.
std::vector<PropertyLine> read_lines(std::string_view text);
// The same lines' texts alone.
std::vector<std::string> split_lines(std::string_view text);
// The key of a line, unescaped, or none for a blank or comment line.
std::optional<std::string> prop_line_key(std::string_view line);

// One entry of the file as the server reads it: a line, joined with the lines it goes on in when it ends in an
// odd number of backslashes (that backslash and the next line's leading blanks dropped). A comment or blank
// line is an entry of its own. The key ends at the first "=", ":", space, tab or form feed that no backslash
// escapes; the blanks around it, and one "=" or ":" after blanks, come before the value. A key alone has the
// empty value.
struct Setting {
  std::size_t first = 0;           // its first line
  std::size_t count = 1;           // how many lines it spans
  std::optional<std::string> key;  // unescaped; none for a comment or blank line
  std::string value;               // unescaped
  bool open = false;               // its last line would go on in a line added after it
};
std::vector<Setting> settings_of(const std::vector<std::string>& lines);

// The value of the last entry with the key; none when there is none.
std::optional<std::string> prop_get(const std::vector<std::string>& lines, std::string_view key);
// Backslash escapes as the file writes them: \t, \n, \r, \f, \uXXXX (UTF-16 units, paired surrogates joined),
// \x for any other x.
std::string prop_unescape(std::string_view raw);
// The written form of a value: trailing white space dropped, backslashes doubled, tab, line feed, carriage
// return and form feed as \t, \n, \r, \f, everything else outside U+0020..U+007E as \uXXXX per UTF-16 unit, and
// a leading space as "\ ", so that it is read back.
std::string prop_escape(std::string_view value);
// The written form of a key: escaped as a value is, but with nothing trimmed, and a space, "=", ":", "#" and "!"
// behind a backslash too.
std::string prop_escape_key(std::string_view key);
// Trimmed, an optional "+", then a decimal number of at most 16 bits.
std::optional<std::uint16_t> read_port(std::string_view value);
// Whether a setting name may be written: what the file format can hold as a key.
bool prop_key_valid(std::string_view key);
// A trimmed decimal number of at most 32 bits, or none.
std::optional<std::uint32_t> prop_number(std::string_view value);
// The value without the white space the file format ignores around it.
std::string_view prop_trim(std::string_view value);

// The most of server.properties or eula.txt read; both are a few lines.
inline constexpr std::uint64_t properties_file_cap = 1024 * 1024;

}  // namespace zarvo_app::servers
