#pragma once
// Loader profiles: the small version-document-shaped JSON a mod loader publishes (Fabric, Quilt) or its installer
// writes (Forge, NeoForge), and the merge of one into a copy of the vanilla version document. The merged document
// lives only in memory, for the launch that built it.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zarvo_core/game/version.hpp"

namespace zarvo_core::profile {

struct LoaderProfile {
  std::string id;
  std::optional<std::string> type;
  std::string main_class;                          // "mainClass"
  std::optional<version::Arguments> arguments;     // appended to the vanilla lists
  std::optional<std::string> minecraft_arguments;  // "minecraftArguments": replaces the vanilla string
  std::vector<version::Library> libraries;         // put before the vanilla libraries; absent is empty
};

// Reads a profile document. Other keys (a profile's own "inheritsFrom" among them) are skipped; "missing field
// `{}`", "duplicate field `{}`", type errors naming "struct LoaderProfile", all positioned; null `type`,
// `arguments` or `minecraftArguments` is absent; only white space may follow the object.
LoaderProfile parse_profile(std::string_view text);

// The identity of a library for the merge: group:artifact:classifier (version and extension take no part).
std::string lib_key(std::string_view name);

// The vanilla document with the profile merged in: `inheritsFrom` = the vanilla id; id, main class and (when
// given) type from the profile; the profile's libraries, then the vanilla ones whose lib_key no profile library
// has; the profile's arguments appended to the vanilla ones; its `minecraftArguments` replacing the vanilla ones.
//
// A vanilla document of the older kind (only `minecraftArguments`) that receives an `arguments` block starts that
// block from what an old-style launch of the merged document would pass: the class-path JVM arguments and the
// split `minecraftArguments` string. The launch reads `arguments` whenever it is present, so without them the
// game would lose its own arguments and its class path.
version::VersionJson merge(version::VersionJson vanilla, LoaderProfile profile);

}  // namespace zarvo_core::profile
