#pragma once
// The kinds of mod loader an instance can run with, and their words. The enum keeps the instance namespace it
// has always had; it lives here so the loader clients can name it without the instance store.

#include <optional>
#include <string_view>

namespace zarvo_core::instance {

enum class Loader { vanilla, fabric, quilt, forge, neoforge };

// The JSON word: "vanilla", "fabric", "quilt", "forge", "neoforge".
std::string_view to_string(Loader loader);
// "Vanilla", "Fabric", "Quilt", "Forge", "NeoForge".
std::string_view display_name(Loader loader);
// The kind of a JSON word, compared exactly; none for any other text.
std::optional<Loader> parse_loader(std::string_view word);
// The kind a command argument names: "fabric", "quilt", "forge" or "neoforge" exactly; anything else is vanilla.
Loader loader_from_arg(std::string_view text);

}  // namespace zarvo_core::instance
