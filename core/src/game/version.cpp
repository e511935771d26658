/*
 * Turns Minecraft version documents into typed records and fetches them when they are not on disk.
 * Parsing descends through field tables: each entry names a key, the member it fills and the
 * reader for its value, and readers of nested objects use tables of their own. Loading by id
 * checks the id, tries the stored document, and otherwise finds the id in the manifest, downloads
 * the document against its digest and parses it from disk. The id becomes part of a path, so its
 * check has to come before any path is built from it.
 */
#include "zarvo_core/game/version.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "zarvo_core/net/download.hpp"
#include "zarvo_core/base/error.hpp"
#include "zarvo_core/base/fsio.hpp"

namespace zarvo_core::version {
namespace {

constexpr std::string_view untagged_argument = "data did not match any variant of untagged enum Argument";

// Only `path` is marked required, so an entry that lacks the digest, size or address can still be
// read.
constexpr json::Field<Artifact> artifact_fields[] = {
    {"path", json::assign<&Artifact::path, json::as_string>, json::required},
    {"sha1", json::assign<&Artifact::sha1, json::as_string>},
    {"size", json::assign<&Artifact::size, json::as_u64>},
    {"url", json::assign<&Artifact::url, json::as_string>},
};

Artifact read_artifact(const json::Node& node) { return json::read_fields(node, "struct Artifact", artifact_fields); }

// In maps a repeated key is no error: the later value replaces the earlier one.
std::map<std::string, Artifact> read_classifiers(const json::Node& node) {
  if (!node.is_object()) json::throw_type(node, "a map");
  std::map<std::string, Artifact> classifiers;
  for (const auto& [name, value] : node.members()) classifiers[name] = read_artifact(value);
  return classifiers;
}

std::map<std::string, std::string> read_natives(const json::Node& node) {
  if (!node.is_object()) json::throw_type(node, "a map");
  std::map<std::string, std::string> natives;
  for (const auto& [os, value] : node.members()) natives[os] = json::as_string(value);
  return natives;
}

// Null is absent.
constexpr json::Field<LibraryDownloads> library_downloads_fields[] = {
    {"artifact", json::assign<&LibraryDownloads::artifact, json::nullable<read_artifact>>},
    {"classifiers", json::assign<&LibraryDownloads::classifiers, json::nullable<read_classifiers>>},
};

LibraryDownloads read_library_downloads(const json::Node& node) {
  return json::read_fields(node, "struct LibraryDownloads", library_downloads_fields);
}

// Unlike an `Artifact`, a download here has to name its digest, size and address, and it carries
// no path of its own.
constexpr json::Field<FileDownload> file_download_fields[] = {
    {"sha1", json::assign<&FileDownload::sha1, json::as_string>, json::required},
    {"size", json::assign<&FileDownload::size, json::as_u64>, json::required},
    {"url", json::assign<&FileDownload::url, json::as_string>, json::required},
};

FileDownload read_file_download(const json::Node& node) {
  return json::read_fields(node, "struct FileDownload", file_download_fields);
}

constexpr json::Field<Downloads> downloads_fields[] = {
    {"client", json::assign<&Downloads::client, read_file_download>, json::required},
};

Downloads read_downloads(const json::Node& node) {
  return json::read_fields(node, "struct Downloads", downloads_fields);
}

constexpr json::Field<AssetIndexRef> asset_index_ref_fields[] = {
    {"id", json::assign<&AssetIndexRef::id, json::as_string>, json::required},
    {"sha1", json::assign<&AssetIndexRef::sha1, json::as_string>, json::required},
    {"size", json::assign<&AssetIndexRef::size, json::as_u64>, json::required},
    {"url", json::assign<&AssetIndexRef::url, json::as_string>, json::required},
};

AssetIndexRef read_asset_index_ref(const json::Node& node) {
  return json::read_fields(node, "struct AssetIndexRef", asset_index_ref_fields);
}

constexpr json::Field<JavaVersion> java_version_fields[] = {
    {"component", json::assign<&JavaVersion::component, json::as_string>, json::required},
    {"majorVersion", json::assign<&JavaVersion::major_version, json::as_u32>, json::required},
};

JavaVersion read_java_version(const json::Node& node) {
  return json::read_fields(node, "struct JavaVersion", java_version_fields);
}

// Keeps the form it found: "x" is held as a string and ["x"] as a list of one. `values_of` removes
// the difference for callers that only want the values.
OneOrMany read_one_or_many(const json::Node& node) {
  if (node.is_string()) return node.string();
  return json::as_strings(node);
}

constexpr json::Field<Argument::Conditional> conditional_fields[] = {
    {"rules", json::assign<&Argument::Conditional::rules, rules::read_rules>, json::required},
    {"value", json::assign<&Argument::Conditional::value, read_one_or_many>, json::required},
};

Argument::Conditional read_conditional(const json::Node& node) {
  return json::read_fields(node, "struct Conditional", conditional_fields);
}

// An argument may itself be a string or an object, so each element goes through `read_argument`,
// which picks the form.
std::vector<Argument> read_argument_list(const json::Node& node) { return json::read_list(node, read_argument); }

// The keys after `libraries` are optional: null is absent.
constexpr json::Field<VersionJson> version_fields[] = {
    {"id", json::assign<&VersionJson::id, json::as_string>, json::required},
    {"type", json::assign<&VersionJson::type, json::as_string>, json::required},
    {"mainClass", json::assign<&VersionJson::main_class, json::as_string>, json::required},
    {"assetIndex", json::assign<&VersionJson::asset_index, read_asset_index_ref>, json::required},
    {"assets", json::assign<&VersionJson::assets, json::as_string>, json::required},
    {"downloads", json::assign<&VersionJson::downloads, read_downloads>, json::required},
    {"libraries", json::assign<&VersionJson::libraries, read_libraries>, json::required},
    {"arguments", json::assign<&VersionJson::arguments, json::nullable<read_arguments>>},
    {"minecraftArguments", json::assign<&VersionJson::minecraft_arguments, json::nullable<json::as_string>>},
    {"javaVersion", json::assign<&VersionJson::java_version, json::nullable<read_java_version>>},
    {"inheritsFrom", json::assign<&VersionJson::inherits_from, json::nullable<json::as_string>>},
};

VersionJson read_version(const json::Node& node) { return json::read_fields(node, "struct VersionJson", version_fields); }

// A document that is missing, unreadable or malformed gives none instead of an error, which makes
// `load_version_by_id` go on to the manifest and a fresh download.
std::optional<VersionJson> read_stored(const std::filesystem::path& path) {
  try {
    return parse_version_json(fsio::read_file(path));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

std::vector<std::string> values_of(const OneOrMany& value) {
  // A single string becomes a list of one, even when the string is empty; a list is returned as a
  // copy.
  if (const auto* one = std::get_if<std::string>(&value)) return {*one};
  return std::get<std::vector<std::string>>(value);
}

VersionJson parse_version_json(std::string_view text) {
  return read_version(json::parse_object(text, "struct VersionJson"));
}

// Every key but `name` is optional: null is absent.
constexpr json::Field<Library> library_fields[] = {
    {"name", json::assign<&Library::name, json::as_string>, json::required},
    {"downloads", json::assign<&Library::downloads, json::nullable<read_library_downloads>>},
    {"rules", json::assign<&Library::rules, json::nullable<rules::read_rules>>},
    {"natives", json::assign<&Library::natives, json::nullable<read_natives>>},
    {"url", json::assign<&Library::url, json::nullable<json::as_string>>},
    {"sha1", json::assign<&Library::sha1, json::nullable<json::as_string>>},
};

Library read_library(const json::Node& node) { return json::read_fields(node, "struct Library", library_fields); }

std::vector<Library> read_libraries(const json::Node& node) { return json::read_list(node, read_library); }

// The string form is tried first because it needs no parsing; everything else must be a
// conditional object such as {"rules": [...], "value": "x"}, where `value` may also be a list.
Argument read_argument(const json::Node& node) {
  if (node.is_string()) return Argument{node.string()};
  // Why the conditional form failed is not reported, only that no form matched.
  try {
    return Argument{read_conditional(node)};
  } catch (const Error&) {
    // The position reported is the end of the whole argument, not the place inside it where the
    // conditional reader stopped.
    throw json::error_at(untagged_argument, node.end());
  }
}

// Neither list is marked required, so a document that gives only `game` arguments can be read.
Arguments read_arguments(const json::Node& node) {
  static constexpr json::Field<Arguments> fields[] = {
      {"game", json::assign<&Arguments::game, read_argument_list>},
      {"jvm", json::assign<&Arguments::jvm, read_argument_list>},
  };
  return json::read_fields(node, "struct Arguments", fields);
}

void check_version_id(std::string_view id) {
  // Every id the vendor publishes passes ("3D Shareware v1.34", "20w14∞"); what could name another folder, a
  // hidden one or carry control characters into a path does not.
  const bool control = std::any_of(id.begin(), id.end(), [](char c) {
    // The cast matters where `char` is signed: "∞" starts with byte 0xE2, which would be -30
    // there, below 0x20, and the id would be refused as holding a control character.
    return static_cast<unsigned char>(c) < 0x20 || c == 0x7F;
  });
  if (!paths::is_plain_component(id) || id.front() == '.' || control) {
    throw Error(fmt::format("invalid version id `{}`", id));
  }
}

// Prefers the stored document, so a version that was loaded before needs neither the manifest nor
// the network.
VersionJson load_version_by_id(const http::Client& client, const paths::Dirs& dirs, std::string_view id) {
  // Has to run before `dirs.version_json(id)`, which builds a path from the id.
  check_version_id(id);
  if (auto stored = read_stored(dirs.version_json(id))) return std::move(*stored);

  // The context text is added only to failures of the manifest fetch; an id that the manifest does
  // not list gets its own message below.
  const auto manifest = with_context("could not load the list of Minecraft versions",
                                     [&] { return manifest::fetch_manifest_cached(client, dirs); });
  const auto entry = manifest.find(id);
  if (!entry) throw Error(fmt::format("unknown Minecraft version {}", id));
  return load_version(client, dirs, *entry);
}

VersionJson load_version(const http::Client& client, const paths::Dirs& dirs,
                         const manifest::VersionEntry& entry) {
  // Checked here as well, because the entry can come straight from a caller and its id is used as
  // a path on the next line.
  check_version_id(entry.id);
  const auto path = dirs.version_json(entry.id);
  // The digest from the manifest entry goes along with the address, and the target is the same
  // path that `read_stored` looks at, so the next load by id finds the document there.
  download::download_verified(client, {entry.url, path, entry.sha1});
  // Parsed from the file just downloaded. Unlike in `read_stored`, a failure here reaches the
  // caller, since there is no other source left to try.
  return parse_version_json(fsio::read_file(path));
}

}  // namespace zarvo_core::version
