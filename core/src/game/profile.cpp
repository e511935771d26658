/*
 * Reads a loader profile and lays it over a vanilla version document, giving one document that can
 * be installed like any other. The profile's id, main class and libraries take precedence, while
 * its structured arguments are added to the existing ones. The vanilla id is kept in
 * inherits_from, where the install code looks for the owner of the client jar.
 */
#include "zarvo_core/game/profile.hpp"

#include <iterator>
#include <unordered_set>
#include <utility>

#include "zarvo_core/base/json.hpp"
#include "zarvo_core/base/text.hpp"

namespace zarvo_core::profile {
namespace {

// Null `type`, `arguments` or `minecraftArguments` is absent.
constexpr json::Field<LoaderProfile> profile_fields[] = {
    {"id", json::assign<&LoaderProfile::id, json::as_string>, json::required},
    {"type", json::assign<&LoaderProfile::type, json::nullable<json::as_string>>},
    {"mainClass", json::assign<&LoaderProfile::main_class, json::as_string>, json::required},
    {"arguments", json::assign<&LoaderProfile::arguments, json::nullable<version::read_arguments>>},
    {"minecraftArguments", json::assign<&LoaderProfile::minecraft_arguments, json::nullable<json::as_string>>},
    {"libraries", json::assign<&LoaderProfile::libraries, version::read_libraries>},
};

LoaderProfile read_profile(const json::Node& node) {
  return json::read_fields(node, "struct LoaderProfile", profile_fields);
}

// The structured form of what an old-style launch passes: the class-path JVM arguments and the string split at
// runs of Unicode white space.
version::Arguments old_style_arguments(const std::optional<std::string>& minecraft_arguments) {
  version::Arguments arguments;
  if (!minecraft_arguments) return arguments;
  for (const char* jvm : {"-Djava.library.path=${natives_directory}", "-cp", "${classpath}"}) {
    arguments.jvm.push_back(version::Argument{std::string(jvm)});
  }
  // "--demo  --width 800" gives three game arguments; the double space adds no empty one.
  for (auto& piece : text::split_unicode_whitespace(*minecraft_arguments)) {
    arguments.game.push_back(version::Argument{std::move(piece)});
  }
  return arguments;
}

// Moves the elements, so `from` keeps its length but its contents should no longer be read.
template <class T>
void append(std::vector<T>& to, std::vector<T>& from) {
  to.insert(to.end(), std::make_move_iterator(from.begin()), std::make_move_iterator(from.end()));
}

}  // namespace

LoaderProfile parse_profile(std::string_view text) {
  return read_profile(json::parse_object(text, "struct LoaderProfile"));
}

// Group, artifact and classifier without the version: "g:a:1.0" and "g:a:2.0" both give "g:a:",
// while "g:a:1.0:x" gives "g:a:x". Missing pieces count as empty.
std::string lib_key(std::string_view name) {
  const auto pieces = text::coordinate_pieces(name);
  const auto piece = [&](std::size_t index) { return index < pieces.size() ? pieces[index] : std::string_view(); };
  std::string key(piece(0));
  key += ':';
  key += piece(1);
  key += ':';
  key += piece(3);
  return key;
}

version::VersionJson merge(version::VersionJson vanilla, LoaderProfile profile) {
  version::VersionJson merged = std::move(vanilla);
  // Must come before the next line, which overwrites the vanilla id.
  merged.inherits_from = merged.id;
  merged.id = std::move(profile.id);
  if (profile.type) merged.type = std::move(*profile.type);
  merged.main_class = std::move(profile.main_class);

  // The keys are collected first because the profile's list is moved away right after.
  std::unordered_set<std::string> profile_keys;
  for (const auto& library : profile.libraries) profile_keys.insert(lib_key(library.name));
  std::vector<version::Library> libraries = std::move(profile.libraries);
  for (auto& library : merged.libraries) {
    // The profile's libraries stay in front, followed by the vanilla ones it does not replace,
    // both in their old order. Dropping equal keys keeps two versions of one library from landing
    // on the class path together.
    if (!profile_keys.count(lib_key(library.name))) libraries.push_back(std::move(library));
  }
  merged.libraries = std::move(libraries);

  // The profile's string replaces the vanilla one, and this has to happen before the block below,
  // whose fallback splits the merged string.
  if (profile.minecraft_arguments) merged.minecraft_arguments = std::move(profile.minecraft_arguments);
  if (profile.arguments) {
    // The merged string is what an old-style launch of this document would have passed.
    version::Arguments arguments =
        merged.arguments ? std::move(*merged.arguments) : old_style_arguments(merged.minecraft_arguments);
    // The profile's arguments go behind the existing ones, so the order within each source is
    // kept.
    append(arguments.game, profile.arguments->game);
    append(arguments.jvm, profile.arguments->jvm);
    merged.arguments = std::move(arguments);
  }
  return merged;
}

}  // namespace zarvo_core::profile
