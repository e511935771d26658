/*
 * Writes and checks a journal of text lines in which a format line comes first and each sealed
 * line carries a checksum that also covers the line before it. Altering, dropping or moving a line
 * therefore breaks the chain at that point. Writer builds the chain, record checks a line at its
 * expected place, and salvaged gets what it can from a line whose place is uncertain. Lines are
 * split either from text in memory or piecewise from a descriptor.
 */
#include "base/journal.hpp"

#include <unistd.h>

#include <cerrno>
#include <charconv>

#include <fmt/format.h>

#include "zarvo_core/base/hashing.hpp"

namespace zarvo_core::staged_change::journal {

namespace {

constexpr std::string_view other_format_prefix = "zarvo staged change ";

// A sealed line: its number, a checksum over it and the line before, then what it says.
std::string sealed(std::string_view before, std::size_t n, std::string_view record) {
  const auto body = fmt::format("{} {}", n, record);
  return fmt::format("{} {} {}", n, hashing::sha1_hex(fmt::format("{}\n{}", before, body)), record);
}

// What a sealed line says, when it is the line `n` that follows `before`.
std::optional<std::string_view> unsealed(std::string_view line, std::string_view before, std::size_t n) {
  const auto first = line.find(' ');
  if (first == std::string_view::npos || line.substr(0, first) != std::to_string(n)) return std::nullopt;
  const auto second = line.find(' ', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  const auto record = line.substr(second + 1);
  // Sealing the record again and comparing whole lines catches a change in the number, the
  // checksum or the text alike.
  if (sealed(before, n, record) != line) return std::nullopt;
  return record;
}

}  // namespace

Format format_of(std::string_view first_line) {
  if (first_line == sealed_format) return Format::sealed;
  if (first_line == unsealed_format) return Format::unsealed;
  // Tested after the exact matches, so a known format line that shares the prefix is not taken for
  // another.
  if (first_line.starts_with(other_format_prefix)) return Format::other;
  return Format::none;
}

std::string Writer::start() const { return fmt::format("{}\n", sealed_format); }

// The first record is numbered 1 and sealed against the format line. Each call moves the chain on,
// so lines must be stored in the order they are returned. last_ is kept without the newline
// because readers check lines without it.
std::string Writer::line(std::string_view record) {
  const std::string_view before = count_ == 0 ? sealed_format : std::string_view(last_);
  last_ = sealed(before, count_ + 1, record);
  ++count_;
  return last_ + "\n";
}

// A tail without a newline is left out: "a\nb\nc" gives "a" and "b". The views point into `text`,
// which must outlive them.
std::vector<std::string_view> whole_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  for (std::size_t at = 0, end; (end = text.find('\n', at)) != std::string_view::npos; at = end + 1) {
    lines.push_back(text.substr(at, end - at));
  }
  return lines;
}

bool Lines::next(std::string& line) {
  constexpr std::size_t piece = 64 * 1024;
  while (true) {
    if (const auto end = buffer_.find('\n', at_); end != std::string::npos) {
      line.assign(buffer_, at_, end - at_);
      at_ = end + 1;
      return true;
    }
    // Checked only after the search fails, so whole lines still in the buffer are handed out
    // first.
    if (ended_ || over_cap_) return false;
    // Dropping the consumed part keeps the buffer down to one unfinished line plus the next piece.
    buffer_.erase(0, at_);
    at_ = 0;
    const auto size = buffer_.size();
    buffer_.resize(size + piece);
    const auto got = ::read(fd_, buffer_.data() + size, piece);
    if (got < 0 && errno == EINTR) {
      buffer_.resize(size);
      continue;
    }
    buffer_.resize(size + static_cast<std::size_t>(got > 0 ? got : 0));
    if (got <= 0) ended_ = true;
    read_ += static_cast<std::uint64_t>(got > 0 ? got : 0);
    // With a cap of 100000, two full reads bring read_ to 131072, and the last 31072 bytes are cut
    // off.
    if (read_ > cap_) {
      // What lies past the cap is never taken for a line.
      buffer_.resize(buffer_.size() - static_cast<std::size_t>(read_ - cap_));
      over_cap_ = true;
    }
  }
}

// n must be at least 1, since the line before is needed; index 0 is the format line.
std::optional<std::string_view> record(const std::vector<std::string_view>& lines, std::size_t n, Format format) {
  return record(lines[n], lines[n - 1], n, format);
}

std::optional<std::string_view> record(std::string_view line, std::string_view before, std::size_t n, Format format) {
  if (format != Format::sealed) return line;
  return unsealed(line, before, n);
}

Salvaged salvaged(const std::vector<std::string_view>& lines, std::size_t n, Format format) {
  return salvaged(lines[n], lines[n - 1], format);
}

Salvaged salvaged(std::string_view line, std::string_view before, Format format) {
  if (format != Format::sealed) return {line, true};
  // Taken at its word only while its seal over it and the line before holds, wherever a lost line moved it.
  std::size_t number = 0;
  // Uses the number the line claims, not its position. Without leading digits it stays 0, and
  // unsealed then refuses the line.
  std::from_chars(line.data(), line.data() + line.size(), number);
  if (const auto opened = unsealed(line, before, number)) return {*opened, true};
  // With a broken seal, `3 abc {"x"}` is cut to `{"x"}` and marked false; a line without " {" is
  // returned whole.
  if (const auto cut = line.find(" {"); cut != std::string_view::npos) line.remove_prefix(cut + 1);
  return {line, false};
}

}  // namespace zarvo_core::staged_change::journal
