/*
 * Turns the steps of a change into JSON journal lines and reads such a journal back into puts and
 * drops. read_journal takes the lines in order: the format, the owner line, the puts, then at most
 * one commit. Each record is checked together with the line before it, parsed, and handed to
 * read_put or read_drops, which hold its paths and names to the rules of staged_parts. What breaks
 * a rule is thrown as Damage, while a journal that merely stops early is reported in the result.
 */
#include "base/staged_records.hpp"

#include <fmt/format.h>

#include "zarvo_core/base/hashing.hpp"
#include "zarvo_core/base/json.hpp"
#include "base/journal.hpp"
#include "base/staged_parts.hpp"

namespace zarvo_core::staged_change::parts {

namespace {

static_assert(journal::sealed_format == journal_format);

nlohmann::json to_json(const Identity& identity) {
  return {{"size", identity.size}, {"dev", identity.dev}, {"ino", identity.ino}, {"mtime", identity.mtime},
          {"sha1", identity.sha1}};
}

Identity identity_from(const nlohmann::json& j) {
  // at() throws on a missing key, which read_journal turns into Damage, so no field silently falls
  // back to zero.
  return {j.at("dev").get<std::uint64_t>(), j.at("ino").get<std::uint64_t>(), j.at("size").get<std::uint64_t>(),
          j.at("mtime").get<std::int64_t>(), j.at("sha1").get<std::string>()};
}

// The (dev, ino) a line records of the deepest folder on its file's way.
std::vector<std::uint64_t> folder_identity(const nlohmann::json& line) {
  auto folder = line.at("folder").get<std::vector<std::uint64_t>>();
  // Callers index both elements without a check of their own.
  if (folder.size() != 2) throw Damage("a folder identity in the journal is damaged");
  return folder;
}

// A path of the journal, held to the rules every path of a change keeps.
std::vector<std::string> checked_rel(const std::string& rel, const std::vector<std::string>& protected_folders,
                                     bool may_be_protected) {
  auto parts = parts_of(rel);
  if (!parts || is_machinery(*parts)) throw Damage(fmt::format("the journal names a path outside its folder: {}", rel));
  if (!may_be_protected && is_protected(rel, protected_folders)) {
    throw Damage(fmt::format("the journal would change a protected file: {}", rel));
  }
  return *parts;
}

// One of the stage's own names beside a file, as a line records it.
std::string stage_name_in(const nlohmann::json& p, const char* key, std::string_view prefix, std::string_view stage) {
  auto name = bytes_of(p.at(key).get<std::string>());
  if (!is_stage_name(name, prefix, stage)) throw Damage(fmt::format("the journal names a file of another change: {}", name));
  return name;
}

PutLine read_put(const nlohmann::json& p, std::string_view stage, std::size_t i, bool sealed_format,
                 const std::vector<std::string>& protected_folders) {
  PutLine put;
  put.rel = bytes_of(p.at("to").get<std::string>());
  put.staged = bytes_of(p.at("from").get<std::string>());
  put.old = p.at("old").get<bool>();
  put.made = p.at("made").get<std::size_t>();
  const auto folder = folder_identity(p);
  put.folder_dev = folder[0];
  put.folder_ino = folder[1];
  put.placed = identity_from(p);
  // A sealed journal records the names beside the file and, if an old file stood there, its
  // identity. For the older kind the names are worked out from the stage and the put's index, and
  // was stays unset.
  if (sealed_format) {
    put.copy = stage_name_in(p, "copy", copy_prefix, stage);
    if (put.old) {
      put.aside = stage_name_in(p, "aside", aside_prefix, stage);
      put.was = identity_from(p.at("was"));
    }
  } else {
    put.copy = copy_name(stage, i);
    put.aside = aside_name(stage, i);
  }
  // A file below a protected folder may only have been placed where nothing stood, and is never undone.
  put.parts = checked_rel(put.rel, protected_folders, !put.old);
  // At least two components are needed, as scratch_name alone would be the folder of new files and
  // not a file in it.
  const auto staged = parts_of(put.staged);
  if (!staged || staged->size() < 2 || staged->front() != scratch_name) {
    throw Damage(fmt::format("the journal names a staged file outside its stage: {}", put.staged));
  }
  // Checked before the subtraction below, which would otherwise wrap around. For "a/b/c/f.txt"
  // with made 1, existing is 4 - 1 - 1 = 2, so "a/b" stood before.
  if (put.made > put.parts.size() - 1) throw Damage("the journal's count of made folders is damaged");
  put.existing = put.parts.size() - 1 - put.made;
  return put;
}

// The files a commit line drops.
std::vector<DropLine> read_drops(const nlohmann::json& commit, bool sealed_format,
                                 const std::vector<std::string>& protected_folders) {
  std::vector<DropLine> drops;
  for (const auto& d : commit.at("drop")) {
    DropLine drop;
    drop.rel = bytes_of(d.at("path").get<std::string>());
    // Unlike a put where nothing stood, a drop takes a file away, so a protected path is refused
    // without exception.
    drop.parts = checked_rel(drop.rel, protected_folders, false);
    const auto folder = folder_identity(d);
    drop.folder_dev = folder[0];
    drop.folder_ino = folder[1];
    if (sealed_format) drop.was = identity_from(d.at("was"));
    drops.push_back(std::move(drop));
  }
  return drops;
}

}  // namespace

nlohmann::json to_line(const PutLine& put) {
  // The placed file's identity lies flat in the put object, where read_put looks for it, while
  // that of the old file is nested under "was".
  auto p = to_json(put.placed);
  // File names may hold bytes that are not UTF-8, which JSON text cannot carry, so paths and names
  // go in as hex.
  p["to"] = hashing::hex(put.rel);
  p["from"] = hashing::hex(put.staged);
  p["old"] = put.old;
  p["made"] = put.made;
  p["folder"] = {put.folder_dev, put.folder_ino};
  p["copy"] = hashing::hex(put.copy);
  if (put.old) {
    p["aside"] = hashing::hex(put.aside);
    if (put.was) p["was"] = to_json(*put.was);
  }
  return {{"put", p}};
}

// Every drop must have was set, since it is dereferenced here unchecked. An empty list still gives
// a commit line, which marks the change as committed.
nlohmann::json to_line(const std::vector<DropLine>& drops) {
  nlohmann::json list = nlohmann::json::array();
  for (const auto& drop : drops) {
    list.push_back({{"path", hashing::hex(drop.rel)}, {"folder", {drop.folder_dev, drop.folder_ino}},
                    {"was", to_json(*drop.was)}});
  }
  return {{"commit", {{"drop", list}}}};
}

Journalled read_journal(journal::Lines& lines, std::string_view stage, const std::string& owner,
                        const std::vector<std::string>& protected_folders) {
  Journalled out;
  std::string before, current;
  if (!lines.next(before)) return out;  // cut short before anything was planned
  const auto format = journal::format_of(before);
  if (format == journal::Format::other) {
    throw Damage(fmt::format("the change's journal is of another format (\"{}\")", before));
  }
  if (format == journal::Format::none) throw Damage("the change's journal does not start as a journal does");
  const bool sealed_format = format == journal::Format::sealed;
  std::optional<std::size_t> planned;
  std::size_t n = 1;
  // n counts from 0 at the format line, so messages say n + 1. The swap makes the line just read
  // the predecessor that the next record is checked against.
  for (; lines.next(current); ++n, before.swap(current)) {
    const auto record = journal::record(current, before, n, format);
    if (!record) throw Damage(fmt::format("line {} of the change's journal is damaged", n + 1));
    nlohmann::json line;
    try {
      line = json::parse_value(*record);
    } catch (const std::exception&) {
      throw Damage(fmt::format("line {} of the change's journal is damaged", n + 1));
    }
    try {
      if (n == 1) {
        if (line.at("owner").get<std::string>() != owner) throw Damage("the change was made on another folder");
        if (sealed_format) planned = line.at("puts").get<std::size_t>();
      } else if (out.committed) {
        throw Damage(fmt::format("line {} of the change's journal follows its commit", n + 1));
      } else if (const auto it = line.find("put"); it != line.end()) {
        // The index is the number of puts read so far, so the first is 0; the older format derives
        // its names from it.
        out.puts.push_back(read_put(*it, stage, out.puts.size(), sealed_format, protected_folders));
        if (planned && out.puts.size() > *planned) throw Damage("the change's journal holds more steps than it planned");
      } else if (const auto it = line.find("commit"); it != line.end()) {
        // With 3 puts planned, a fourth is damage, and so is a commit after 2. Two puts and no
        // commit are only a plan cut short.
        if (planned && out.puts.size() != *planned) throw Damage("the change's journal lacks steps it planned");
        out.committed = read_drops(*it, sealed_format, protected_folders);
      } else {
        throw Damage(fmt::format("line {} of the change's journal is of no known kind", n + 1));
      }
    } catch (const nlohmann::json::exception&) {
      // Only JSON errors, such as a missing key or a wrong type, are reworded here; a Damage
      // thrown above passes through with its own text.
      throw Damage(fmt::format("line {} of the change's journal is damaged", n + 1));
    }
  }
  if (n < 2) return {};  // the owner line was cut short: nothing planned
  // The plan is flushed whole before the first move: fewer steps than planned, whether the write stopped at the
  // end of a line or inside one, are a plan whose steps were never taken.
  out.plan_cut_short = planned && out.puts.size() < *planned;
  return out;
}

}  // namespace zarvo_core::staged_change::parts
