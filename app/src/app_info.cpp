/*
 * Resolves the program's configuration and data folders by joining its identifier to the matching
 * XDG base folder.
 */
#include "app_info.hpp"

#include "zarvo_core/base/error.hpp"
#include "zarvo_core/game/paths.hpp"

namespace zarvo_app::app_info {
namespace fs = std::filesystem;

namespace {

fs::path under(const fs::path& base, std::string_view what) {
  // A relative base would make the folder depend on the directory the program was started from.
  // `what` only words the error.
  if (base.empty() || !base.is_absolute()) {
    throw zarvo_core::Error(std::string("could not resolve the application ") + std::string(what) +
                            " folder: no home directory");
  }
  return base / identifier;
}

}  // namespace

fs::path config_dir() { return under(zarvo_core::paths::xdg_config_home(), "configuration"); }

fs::path local_data_dir() { return under(zarvo_core::paths::xdg_data_home(), "data"); }

}  // namespace zarvo_app::app_info
