#pragma once
// Writing unpacked archive entries below one folder without ever leaving it. Every folder on the way is opened
// without following links, so neither an entry that climbs with ".." nor a link already in the folder (or made
// by an earlier entry) can carry a write outside it.
//
// An unpack is all or nothing: the tree notes every file, link and folder it makes, and sets aside whatever it
// replaces, until `keep` is called. A tree dropped without `keep` (the archive was refused or could not be
// written) removes all it made, the partial file included, and puts back what it set aside.
//
// What is replaced waits in one hidden folder of the tree's (".zarvo-{16 hex}.tmp" in the root, made with the
// first replacement and held open), moved there by one rename relative to folders already open, so replacing a
// file costs few more system calls than writing a new one.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zarvo_core/base/fsio.hpp"

namespace zarvo_core::archive {

// Feeds the bytes of one file: called until it returns an empty piece.
using Source = std::function<std::string_view()>;

class Tree {
 public:
  // Creates the folder with its missing parents and opens it.
  explicit Tree(const std::filesystem::path& root);
  ~Tree();
  Tree(const Tree&) = delete;
  Tree& operator=(const Tree&) = delete;

  // What was written stays, and what it replaced goes.
  void keep();

  const std::filesystem::path& root() const { return root_; }

  // Each returns false, writing nothing, when a folder on the way is a link or not a folder. I/O failures
  // throw the system's error.
  bool make_folder(const std::vector<std::string>& parts, mode_t mode = 0755);
  // Replaces whatever non-folder sits at the path (a link is removed, never followed) by a new file.
  bool write_file(const std::vector<std::string>& parts, const Source& source, mode_t mode = 0644,
                  std::optional<std::int64_t> mtime = std::nullopt);
  // A link whose target, read from the link's own folder, stays inside the tree: not absolute, ".." only
  // before any other component and no more of them than the link's depth. Other targets make nothing.
  bool make_symlink(const std::vector<std::string>& parts, std::string_view target);
  // A hard link to a file already in the tree.
  bool make_hardlink(const std::vector<std::string>& parts, const std::vector<std::string>& existing);
  // The size of the regular file at the path (links not followed), or none.
  std::optional<std::uint64_t> file_size(const std::vector<std::string>& parts);

 private:
  // The folder holding the last part, opened without following links; created when `create`.
  std::optional<fsio::Fd> parent_of(const std::vector<std::string>& parts, bool create);
  // Moves the non-folder at the path out of the way under a name of ours.
  void set_aside(int dir, const std::vector<std::string>& parts);
  // The folder replaced entries wait in, made on first use.
  int aside_folder();
  void roll_back() noexcept;

  struct Change {
    enum class What { made_file, made_folder, set_aside } what;
    std::vector<std::string> parts;
    std::string aside;    // the name a replaced entry waits under
    bool beside = false;  // in its own folder (another file system than the root's), not in the aside folder
  };

  std::filesystem::path root_;
  std::vector<std::filesystem::path> made_roots_;  // the root and the parents it needed, innermost first
  fsio::Fd root_fd_;
  fsio::Fd aside_fd_;
  std::string aside_name_;
  std::uint64_t aside_count_ = 0;
  std::vector<Change> changes_;
  bool kept_ = false;
};

}  // namespace zarvo_core::archive
