#pragma once
// What the lines of a staged change's journal record, and their reading back. The change writes one line per
// planned file and a commit line with the files to drop; a recovery reads them back as outside input: every path
// held to the rules a change keeps, every name beside a file one of that very stage's, or the journal is damage.
// The line format itself (numbers and seals) is journal.hpp's; what a record says is here.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/journal.hpp"
#include "base/staged_parts.hpp"

namespace zarvo_core::staged_change::parts {

struct PutLine {
  std::string rel;
  std::vector<std::string> parts;
  std::string staged;
  bool old = false;              // something stood there and is set aside
  std::string aside;             // the name it is set aside under, beside it
  std::string copy;              // the name a copy onto another disk is made under, beside it
  std::optional<Identity> was;   // what stood there (none in the unsealed format)
  std::size_t made = 0;          // how many of the last folders on the way the change makes
  std::size_t existing = 0;      // how many folders on the way stood before
  std::uint64_t folder_dev = 0;  // the deepest folder on the way that stood, as the change met it
  std::uint64_t folder_ino = 0;
  Identity placed;
};

struct DropLine {
  std::string rel;
  std::vector<std::string> parts;
  std::uint64_t folder_dev = 0, folder_ino = 0;
  std::optional<Identity> was;  // the file to drop (none in the unsealed format)
};

struct Journalled {
  std::vector<PutLine> puts;
  std::optional<std::vector<DropLine>> committed;
  // Fewer steps than the plan holds: its write never reached the disk whole, so no step was taken.
  bool plan_cut_short = false;
};

// The record of a planned file, and the commit's with the files to drop.
nlohmann::json to_line(const PutLine& put);
nlohmann::json to_line(const std::vector<DropLine>& drops);

// The journal's lines as far as they were flushed: a last line that a kill cut short was never acted on, and a
// sealed plan that stops before its planned count of steps is one whose write was cut short. In the sealed
// format a line out of its place or changed is damage; in the unsealed one only what parses.
// Throws Damage for a journal that cannot be trusted: of another format or owner, or naming a path that breaks
// the rules.
Journalled read_journal(journal::Lines& lines, std::string_view stage, const std::string& owner,
                        const std::vector<std::string>& protected_folders);

}  // namespace zarvo_core::staged_change::parts
