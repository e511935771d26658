#pragma once
// The lines of a staged change's journal, as text. The first line names the format; each line after it is one
// record. In the sealed format a record line reads "{n} {checksum} {record}", the checksum a SHA-1 over the line
// before, a newline and "{n} {record}", so a line lost, moved or changed no longer reads, and never shifts the
// meaning of the lines after it. The unsealed format before it holds the bare records.
//
// What a record says, and what a journal that does not read means for the change, is the staged change's.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zarvo_core::staged_change::journal {

// The first line of a journal of the sealed format (the staged change's `journal_format`, which it holds to
// this), and of the unsealed one.
inline constexpr std::string_view sealed_format = "zarvo staged change 2";
inline constexpr std::string_view unsealed_format = "zarvo staged change 1";

enum class Format {
  sealed,    // the one written
  unsealed,  // the one before it: read, never written
  other,     // a format of another version
  none,      // no journal's first line
};

// The format a journal's first line names.
Format format_of(std::string_view first_line);

// Seals records into the lines of a new journal, one after another.
class Writer {
 public:
  // The format line, newline included: the journal's start.
  std::string start() const;
  // The next record as its whole line, newline included.
  std::string line(std::string_view record);

 private:
  std::string last_;  // the line before the next, its newline left out
  std::size_t count_ = 0;
};

// The lines of `text` that end in a newline, newlines left out: a last line a kill cut short is not one of them.
std::vector<std::string_view> whole_lines(std::string_view text);

// The whole lines of an open journal, read from its start in pieces, so that only the line at hand is held: a
// last line without its newline (a kill cut it short) is none, and nothing past `cap` bytes is read.
class Lines {
 public:
  Lines(int fd, std::uint64_t cap) : fd_(fd), cap_(cap) {}
  // The next whole line, newline left out; false at the end, at the cap or at a read that fails.
  bool next(std::string& line);
  bool over_cap() const { return over_cap_; }

 private:
  int fd_;
  std::uint64_t cap_;
  std::uint64_t read_ = 0;
  std::string buffer_;
  std::size_t at_ = 0;
  bool ended_ = false;
  bool over_cap_ = false;
};

// The record of line `n` (from 1, after the format line) of `lines`: none when, sealed, it is not the line that
// follows the one before it at that place.
std::optional<std::string_view> record(const std::vector<std::string_view>& lines, std::size_t n, Format format);
// The same for the line `line` that follows `before`.
std::optional<std::string_view> record(std::string_view line, std::string_view before, std::size_t n, Format format);

// What can still be read of line `n` of a journal that is damaged: its record, and whether that is the line's
// own word (a seal that holds at whatever place the line now stands; always for the unsealed format). Of a
// sealed line whose seal fails, what follows its number and checksum.
struct Salvaged {
  std::string_view record;
  bool trusted = false;
};
Salvaged salvaged(const std::vector<std::string_view>& lines, std::size_t n, Format format);
Salvaged salvaged(std::string_view line, std::string_view before, Format format);

}  // namespace zarvo_core::staged_change::journal
