#include "zarvo_core/game/version.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "base/record_fields.hpp"
#include "zarvo_core/net/download.hpp"
#include "zarvo_core/base/error.hpp"
#include "zarvo_core/base/fsio.hpp"

namespace zarvo_core::version {
namespace {

constexpr std::string_view untagged_argument = "data did not match any variant of untagged enum Argument";

Artifact read_artifact(const json::Node& node) {
  Artifact artifact;
  json::RecordFields fields(node, "struct Artifact", {"path", "sha1", "size", "url"});
  fields.each([&](std::string_view key, const json::Node& value) {
    if (key == "path") artifact.path = json::as_string(value);
    else if (key == "sha1") artifact.sha1 = json::as_string(value);
    else if (key == "size") artifact.size = json::as_u64(value);
    else artifact.url = json::as_string(value);
  });
  fields.require("path");
  return artifact;
}

// In maps a repeated key is no error: the later value replaces the earlier one.
std::map<std::string, Artifact> read_classifiers(const json::Node& node) {
  if (!node.is_object()) json::throw_type(node, "a map");
  std::map<std::string, Artifact> classifiers;
  for (const auto& [name, value] : node.members) classifiers[name] = read_artifact(value);
  return classifiers;
}

std::map<std::string, std::string> read_natives(const json::Node& node) {
  if (!node.is_object()) json::throw_type(node, "a map");
  std::map<std::string, std::string> natives;
  for (const auto& [os, value] : node.members) natives[os] = json::as_string(value);
  return natives;
}

LibraryDownloads read_library_downloads(const json::Node& node) {
  LibraryDownloads downloads;
  json::RecordFields fields(node, "struct LibraryDownloads", {"artifact", "classifiers"});
  fields.each([&](std::string_view key, const json::Node& value) {
    if (value.is_null()) return;
    if (key == "artifact") downloads.artifact = read_artifact(value);
    else downloads.classifiers = read_classifiers(value);
  });
  return downloads;
}

FileDownload read_file_download(const json::Node& node) {
  FileDownload file;
  json::RecordFields fields(node, "struct FileDownload", {"sha1", "size", "url"});
  fields.each([&](std::string_view key, const json::Node& value) {
    if (key == "sha1") file.sha1 = json::as_string(value);
    else if (key == "size") file.size = json::as_u64(value);
    else file.url = json::as_string(value);
  });
  for (const auto key : {"sha1", "size", "url"}) fields.require(key);
  return file;
}

Downloads read_downloads(const json::Node& node) {
  Downloads downloads;
  json::RecordFields fields(node, "struct Downloads", {"client"});
  fields.each([&](std::string_view, const json::Node& value) { downloads.client = read_file_download(value); });
  fields.require("client");
  return downloads;
}

AssetIndexRef read_asset_index_ref(const json::Node& node) {
  AssetIndexRef ref;
  json::RecordFields fields(node, "struct AssetIndexRef", {"id", "sha1", "size", "url"});
  fields.each([&](std::string_view key, const json::Node& value) {
    if (key == "id") ref.id = json::as_string(value);
    else if (key == "sha1") ref.sha1 = json::as_string(value);
    else if (key == "size") ref.size = json::as_u64(value);
    else ref.url = json::as_string(value);
  });
  for (const auto key : {"id", "sha1", "size", "url"}) fields.require(key);
  return ref;
}

JavaVersion read_java_version(const json::Node& node) {
  JavaVersion java;
  json::RecordFields fields(node, "struct JavaVersion", {"component", "majorVersion"});
  fields.each([&](std::string_view key, const json::Node& value) {
    if (key == "component") java.component = json::as_string(value);
    else java.major_version = json::as_u32(value);
  });
  fields.require("component");
  fields.require("majorVersion");
  return java;
}

OneOrMany read_one_or_many(const json::Node& node) {
  if (node.is_string()) return node.string;
  return json::as_strings(node);
}

Argument::Conditional read_conditional(const json::Node& node) {
  Argument::Conditional conditional;
  json::RecordFields fields(node, "struct Conditional", {"rules", "value"});
  fields.each([&](std::string_view key, const json::Node& value) {
    if (key == "rules") conditional.rules = rules::read_rules(value);
    else conditional.value = read_one_or_many(value);
  });
  fields.require("rules");
  fields.require("value");
  return conditional;
}

std::vector<Argument> read_argument_list(const json::Node& node) {
  if (!node.is_array()) json::throw_type(node, "a sequence");
  std::vector<Argument> list;
  list.reserve(node.items.size());
  for (const auto& item : node.items) list.push_back(read_argument(item));
  return list;
}

VersionJson read_version(const json::Node& node) {
  VersionJson version;
  json::RecordFields fields(node, "struct VersionJson",
                            {"id", "type", "mainClass", "assetIndex", "assets", "downloads", "libraries",
                             "arguments", "minecraftArguments", "javaVersion", "inheritsFrom"});
  fields.each([&](std::string_view key, const json::Node& value) {
    if (key == "id") version.id = json::as_string(value);
    else if (key == "type") version.type = json::as_string(value);
    else if (key == "mainClass") version.main_class = json::as_string(value);
    else if (key == "assetIndex") version.asset_index = read_asset_index_ref(value);
    else if (key == "assets") version.assets = json::as_string(value);
    else if (key == "downloads") version.downloads = read_downloads(value);
    else if (key == "libraries") version.libraries = read_libraries(value);
    else if (value.is_null()) return;  // the keys below are optional: null is absent
    else if (key == "arguments") version.arguments = read_arguments(value);
    else if (key == "minecraftArguments") version.minecraft_arguments = json::as_string(value);
    else if (key == "javaVersion") version.java_version = read_java_version(value);
    else version.inherits_from = json::as_string(value);
  });
  for (const auto key : {"id", "type", "mainClass", "assetIndex", "assets", "downloads", "libraries"}) {
    fields.require(key);
  }
  return version;
}

std::optional<VersionJson> read_stored(const std::filesystem::path& path) {
  try {
    return parse_version_json(fsio::read_file(path));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

std::vector<std::string> values_of(const OneOrMany& value) {
  if (const auto* one = std::get_if<std::string>(&value)) return {*one};
  return std::get<std::vector<std::string>>(value);
}

VersionJson parse_version_json(std::string_view text) {
  return read_version(json::parse_object(text, "struct VersionJson"));
}

Library read_library(const json::Node& node) {
  Library library;
  json::RecordFields fields(node, "struct Library", {"name", "downloads", "rules", "natives", "url", "sha1"});
  fields.each([&](std::string_view key, const json::Node& value) {
    if (key == "name") library.name = json::as_string(value);
    else if (value.is_null()) return;  // every other key is optional
    else if (key == "downloads") library.downloads = read_library_downloads(value);
    else if (key == "rules") library.rules = rules::read_rules(value);
    else if (key == "natives") library.natives = read_natives(value);
    else if (key == "url") library.url = json::as_string(value);
    else library.sha1 = json::as_string(value);
  });
  fields.require("name");
  return library;
}

std::vector<Library> read_libraries(const json::Node& node) {
  if (!node.is_array()) json::throw_type(node, "a sequence");
  std::vector<Library> libraries;
  libraries.reserve(node.items.size());
  for (const auto& item : node.items) libraries.push_back(read_library(item));
  return libraries;
}

Argument read_argument(const json::Node& node) {
  if (node.is_string()) return Argument{node.string};
  // Why the conditional form failed is not reported, only that no form matched.
  try {
    return Argument{read_conditional(node)};
  } catch (const Error&) {
    throw json::error_at(untagged_argument, node.end);
  }
}

Arguments read_arguments(const json::Node& node) {
  Arguments arguments;
  json::RecordFields fields(node, "struct Arguments", {"game", "jvm"});
  fields.each([&](std::string_view key, const json::Node& value) {
    (key == "game" ? arguments.game : arguments.jvm) = read_argument_list(value);
  });
  return arguments;
}

void check_version_id(std::string_view id) {
  // Every id the vendor publishes passes ("3D Shareware v1.34", "20w14∞"); what could name another folder, a
  // hidden one or carry control characters into a path does not.
  const bool control = std::any_of(id.begin(), id.end(), [](char c) {
    return static_cast<unsigned char>(c) < 0x20 || c == 0x7F;
  });
  if (!paths::is_plain_component(id) || id.front() == '.' || control) {
    throw Error(fmt::format("invalid version id `{}`", id));
  }
}

VersionJson load_version_by_id(const http::Client& client, const paths::Dirs& dirs, std::string_view id) {
  check_version_id(id);
  if (auto stored = read_stored(dirs.version_json(id))) return std::move(*stored);

  const auto manifest = with_context("could not load the list of Minecraft versions",
                                     [&] { return manifest::fetch_manifest_cached(client, dirs); });
  const auto entry = manifest.find(id);
  if (!entry) throw Error(fmt::format("unknown Minecraft version {}", id));
  return load_version(client, dirs, *entry);
}

VersionJson load_version(const http::Client& client, const paths::Dirs& dirs,
                         const manifest::VersionEntry& entry) {
  check_version_id(entry.id);
  const auto path = dirs.version_json(entry.id);
  download::download_verified(client, {entry.url, path, entry.sha1});
  return parse_version_json(fsio::read_file(path));
}

}  // namespace zarvo_core::version
