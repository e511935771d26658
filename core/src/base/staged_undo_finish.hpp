#pragma once
// How a staged change ends when it does not end whole: cut short before its commit it is undone, file by file,
// the last first; after the commit it is finished, the old copies set aside and the dropped files removed. Both
// start from whatever point the change stopped at and may be repeated; a file is put back or removed only while
// it is still the one the change placed or recorded. The change calls them on a failure, a recovery after a kill.

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "zarvo_core/base/staged_change.hpp"
#include "base/staged_parts.hpp"
#include "base/staged_records.hpp"

namespace zarvo_core::staged_change::parts {

// What an undo did besides putting back: the set-aside copies it kept beside another program's files, and what
// it could not do.
struct Outcome {
  std::vector<std::string> kept;
  std::vector<Copy> copies;  // the file each kept copy stands beside
  std::vector<std::string> failed;  // "undoing game/mods/a.jar: …"
};

// The path of the entry `name` beside the file `put` places.
std::string kept_rel(const PutLine& put, const std::string& name);

// Puts back what the planned files changed, the last first, from whatever point each was stopped at; safe to
// repeat. A failure is noted in `outcome` and the rest still undone; Damage stops it.
void undo_all(int root, const std::vector<PutLine>& puts, const std::vector<std::string>& protected_folders, Reach how,
              Outcome& outcome);

// Completes a committed change: the set-aside copies and the dropped files go. Safe to repeat; throws the first
// failure once everything else was tried.
void finish_all(int root, const std::filesystem::path& root_path, const std::vector<PutLine>& puts,
                const std::vector<DropLine>& drops, Reach how,
                const std::function<std::string(const std::string&)>& shown);

}  // namespace zarvo_core::staged_change::parts
