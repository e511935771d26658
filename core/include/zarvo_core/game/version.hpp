#pragma once
// The version document: the game vendor's description of one game version (client jar, libraries with their
// natives and rules, asset index, main class, launch arguments, Java version). It is stored byte for byte as
// downloaded at versions/<id>/<id>.json and read into `VersionJson` for every launch; the program never writes
// a record of its own. A loader profile merged into a copy yields a `VersionJson` that lives only in memory.
//
// Reading is strict: keys the records do not list are skipped; a listed key given twice is
// "duplicate field `{}`", a required one missing is "missing field `{}`"; null for an optional key is absent
// (but null where a default applies is a type error); only white space may follow the document. Every error
// ends in " at line {} column {}".

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "zarvo_core/net/http_client.hpp"
#include "zarvo_core/base/json.hpp"
#include "zarvo_core/game/manifest.hpp"
#include "zarvo_core/game/paths.hpp"
#include "zarvo_core/game/rules.hpp"

namespace zarvo_core::version {

// One downloadable file of a library. Absent `sha1` and `url` read as "", absent `size` as 0; installing
// treats an empty `sha1` as no known hash and an empty `url` as nothing to download.
struct Artifact {
  std::string path;  // below the libraries folder, '/'-separated
  std::string sha1;
  std::uint64_t size = 0;
  std::string url;
};

struct LibraryDownloads {
  std::optional<Artifact> artifact;                            // the library's own jar
  std::optional<std::map<std::string, Artifact>> classifiers;  // native jars by classifier name
};

struct Library {
  std::string name;  // group:artifact:version[:classifier][@extension]
  std::optional<LibraryDownloads> downloads;
  // Absent: always used; present: used when rules::rules_allow holds (an empty list allows).
  std::optional<std::vector<rules::Rule>> rules;
  // Operating-system name -> classifier, exactly as written ("${arch}" is resolved when installing).
  std::optional<std::map<std::string, std::string>> natives;
  std::optional<std::string> url;   // base address of a Maven repository (loader-profile libraries)
  std::optional<std::string> sha1;  // of the jar at the library's Maven path
};

struct FileDownload {
  std::string sha1;
  std::uint64_t size = 0;
  std::string url;
};

// Of the "downloads" object only "client" is read.
struct Downloads {
  FileDownload client;
};

struct AssetIndexRef {
  std::string id;  // names the asset index file
  std::string sha1;
  std::uint64_t size = 0;
  std::string url;
};

struct JavaVersion {
  std::string component;
  std::uint32_t major_version = 0;  // "majorVersion"
};

// A conditional value: one string or a list of strings, kept in order.
using OneOrMany = std::variant<std::string, std::vector<std::string>>;
// The strings of a OneOrMany in order.
std::vector<std::string> values_of(const OneOrMany& value);

// A launch argument: a plain string (always used) or a conditional one whose value strings are used when
// rules::rules_allow holds for its rules.
struct Argument {
  struct Conditional {
    std::vector<rules::Rule> rules;
    OneOrMany value;
  };
  std::variant<std::string, Conditional> value;
};

// Launch arguments in the structured form; a missing list is empty.
struct Arguments {
  std::vector<Argument> game;
  std::vector<Argument> jvm;
};

// Fields in the document's key order; the JSON key is given where it differs from the field name.
struct VersionJson {
  std::string id;
  std::string type;
  std::string main_class;                          // "mainClass"
  AssetIndexRef asset_index;                       // "assetIndex"
  std::string assets;
  Downloads downloads;
  std::vector<Library> libraries;                  // document order
  std::optional<Arguments> arguments;              // preferred by the launch when present
  std::optional<std::string> minecraft_arguments;  // "minecraftArguments": the older one-string form
  std::optional<JavaVersion> java_version;         // "javaVersion"; absent means Java 8
  std::optional<std::string> inherits_from;        // "inheritsFrom": set by a loader merge
};

// Reads one version document (the whole text; only white space may follow it).
VersionJson parse_version_json(std::string_view text);

// Readers of the parts that loader profiles share with version documents, with the same rules and texts.
// An argument of no known form is "data did not match any variant of untagged enum Argument".
Library read_library(const json::Node& node);
std::vector<Library> read_libraries(const json::Node& node);
Argument read_argument(const json::Node& node);
Arguments read_arguments(const json::Node& node);

// Version ids become folder and file names: anything but one plain path component that does not begin with
// "." and holds no control character fails with "invalid version id `{}`".
void check_version_id(std::string_view id);

// The document of a game version: the stored versions/<id>/<id>.json when it reads and parses (no network);
// otherwise the manifest entry's document ("could not load the list of Minecraft versions: ..." when the
// manifest cannot be had, "unknown Minecraft version {}" when it lacks the id).
VersionJson load_version_by_id(const http::Client& client, const paths::Dirs& dirs, std::string_view id);
// Downloads the entry's document to versions/<id>/<id>.json with its SHA-1 (a stored copy with that hash is
// kept) and reads it. Download, read and parse errors pass up unchanged.
VersionJson load_version(const http::Client& client, const paths::Dirs& dirs,
                         const manifest::VersionEntry& entry);

}  // namespace zarvo_core::version
