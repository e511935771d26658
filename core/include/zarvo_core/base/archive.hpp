#pragma once
// Reading ZIP archives (jars, packs): the entries a caller names, each read under a size cap so a small archive
// that inflates to gigabytes is refused instead of filling memory.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace zarvo_core::archive {

class ZipReader {
 public:
  // Opens the archive; the system's I/O error or libzip's text ("Not a zip archive") when it cannot.
  explicit ZipReader(const std::filesystem::path& path);
  ~ZipReader();
  ZipReader(ZipReader&&) noexcept;
  ZipReader& operator=(ZipReader&&) noexcept;

  // The bytes of the entry named exactly `name`, or none when there is none. Over `cap` bytes (as declared or
  // as inflated) is "the archive entry {name} is too large (at most {cap / 1024} KB)"; a damaged entry is libzip's
  // text.
  std::optional<std::string> read(std::string_view name, std::uint64_t cap) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace zarvo_core::archive
