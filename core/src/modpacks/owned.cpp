/*
 * Keeps the list of files a pack owns as a JSON array in the instance's folder. Writing reports a
 * failure by throwing, while reading turns an exception into an empty list. An update reads the
 * old list under the instance's lock to learn which files the new version leaves behind.
 */
#include "zarvo_core/modpacks/modpack.hpp"

#include <cerrno>

#include <fmt/format.h>

#include "zarvo_core/base/error.hpp"
#include "zarvo_core/base/json.hpp"
#include "modpacks/modpack_parts.hpp"

namespace zarvo_core::modpack {
namespace fs = std::filesystem;
using namespace parts;

namespace {

constexpr std::uint64_t max_owned_bytes = 16ull * 1024 * 1024;

}  // namespace

fs::path owned_files_path(const paths::Dirs& dirs, std::string_view id) { return dirs.instance_dir(id) / owned_file; }
namespace parts {

std::string owned_text(const std::vector<std::string>& owned) {
  // The replace handler writes U+FFFD for bytes that are not valid UTF-8; the default strict one
  // would throw on such a path.
  return nlohmann::json(owned).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace parts

void write_owned(const paths::Dirs& dirs, std::string_view id, const std::vector<std::string>& owned) {
  // Never recreate the folder of an instance deleted meanwhile.
  if (!fs::is_directory(dirs.instance_dir(id))) {
    throw io_error(ENOENT).with_context(fmt::format("writing {}", owned_files_path(dirs, id).string()));
  }
  fsio::write_atomic(owned_files_path(dirs, id), owned_text(owned));
}

std::vector<std::string> read_owned(const paths::Dirs& dirs, std::string_view id) {
  try {
    const auto node = json::parse(fsio::read_limited(owned_files_path(dirs, id), max_owned_bytes));
    return json::as_strings(node);
  } catch (const std::exception&) {
    return {};
  }
}

}  // namespace zarvo_core::modpack
