/*
 * Keeps copies of chosen pictures under names made from their content, and turns a stored copy
 * into a data address for display. import_background checks the extension, reads the picture up to
 * background_cap, derives the name and writes the copy. The name it returns is what
 * background_data_url later takes to read that copy back. prune_backgrounds clears out the other
 * files of the folder. Nothing is held in memory between calls: the folder is the only state.
 */
#include "ui_settings/backgrounds.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <vector>
#include <system_error>

#include <fmt/format.h>

#include "ui_settings/themes.hpp"
#include "zarvo_core/base/error.hpp"
#include "zarvo_core/base/fsio.hpp"
#include "zarvo_core/base/hashing.hpp"
#include "zarvo_core/base/text.hpp"

namespace zarvo_app::ui_settings {
namespace fs = std::filesystem;
using zarvo_core::Error;

std::optional<std::string> image_mime(std::string_view extension) {
  if (extension == "png") return "image/png";
  if (extension == "jpg" || extension == "jpeg") return "image/jpeg";
  if (extension == "webp") return "image/webp";
  if (extension == "gif") return "image/gif";
  return std::nullopt;
}

// A name is later joined to a folder path, so one such as "../x" has to fail here: the slash is
// outside the accepted set, and a leading dot is refused too.
bool safe_file_name(std::string_view name) {
  if (name.empty() || name.size() > 80 || name.front() == '.') return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '-';
  });
}

std::string stored_background_name(std::string_view bytes, std::string_view extension) {
  return fmt::format("bg-{}.{}", zarvo_core::hashing::fnv1a64_hex(bytes), extension);
}

fs::path background_path(const fs::path& dir, std::string_view name) {
  return dir / "backgrounds" / std::string(name);
}

std::string import_background(const fs::path& dir, const fs::path& source) {
  const std::string extension = lower_extension(source);
  if (!image_mime(extension)) throw Error("Choose a PNG, JPG, WebP or GIF image");
  const std::string bytes = zarvo_core::fsio::read_limited(source, background_cap);
  // Importing the same picture again writes the same file instead of adding one. The extension
  // counts as well: equal bytes as .jpg and as .jpeg give two files.
  std::string name = stored_background_name(bytes, extension);
  zarvo_core::fsio::write_atomic(background_path(dir, name), bytes);
  return name;
}

std::string background_data_url(const fs::path& dir, std::string_view name) {
  if (!safe_file_name(name)) throw Error("Invalid file name");
  const auto mime = image_mime(lower_extension(fs::path(std::string(name))));
  if (!mime) throw Error("Unknown image type");
  const std::string bytes = zarvo_core::fsio::read_limited(background_path(dir, name), background_cap);
  return fmt::format("data:{};base64,{}", *mime, zarvo_core::hashing::base64_encode(bytes));
}

void prune_backgrounds(const fs::path& dir, std::string_view keep) {
  // Only a folder of our own is pruned: through a link, the files of whatever it points at would go.
  const zarvo_core::fsio::Fd folder(
      ::open((dir / "backgrounds").c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!folder) return;
  std::error_code unlisted;
  // Names are gathered first and removed once the listing is done, both through the open
  // descriptor, so a folder put in this one's place meanwhile is not touched.
  std::vector<std::string> doomed;
  for (const auto& name : zarvo_core::fsio::entry_names(folder.get(), unlisted)) {
    if (zarvo_core::text::lossy_utf8(name) == keep) continue;
    struct stat info {};
    if (::fstatat(folder.get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISDIR(info.st_mode)) {
      doomed.push_back(name);
    }
  }
  // A link inside goes as a link; what it points at stays.
  for (const auto& name : doomed) ::unlinkat(folder.get(), name.c_str(), 0);
}

}  // namespace zarvo_app::ui_settings
