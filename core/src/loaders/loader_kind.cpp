/*
 * Translates between Loader values, the lowercase words used for them in text, and the names shown
 * to people, all from one table. Unknown input is either reported as none or mapped to vanilla,
 * depending on the function called.
 */
#include "zarvo_core/loaders/loader_kind.hpp"

#include <array>

namespace zarvo_core::instance {
namespace {

struct LoaderName {
  Loader loader;
  std::string_view word;
  std::string_view display;
};
constexpr std::array<LoaderName, 5> loader_names = {{
    {Loader::vanilla, "vanilla", "Vanilla"},
    {Loader::fabric, "fabric", "Fabric"},
    {Loader::quilt, "quilt", "Quilt"},
    {Loader::forge, "forge", "Forge"},
    {Loader::neoforge, "neoforge", "NeoForge"},
}};

const LoaderName& names_of(Loader loader) {
  for (const auto& entry : loader_names) {
    if (entry.loader == loader) return entry;
  }
  // Reached for a value not in the table; the vanilla row must therefore stay first.
  return loader_names[0];
}

}  // namespace

std::string_view to_string(Loader loader) { return names_of(loader).word; }

std::string_view display_name(Loader loader) { return names_of(loader).display; }

// The match is exact, so "fabric" is found while "Fabric" gives none.
std::optional<Loader> parse_loader(std::string_view word) {
  for (const auto& entry : loader_names) {
    if (entry.word == word) return entry.loader;
  }
  return std::nullopt;
}

Loader loader_from_arg(std::string_view text) { return parse_loader(text).value_or(Loader::vanilla); }

}  // namespace zarvo_core::instance
