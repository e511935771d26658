/*
 * Tests reading a loader profile and merging it into the version document it builds on. Small
 * helpers build both documents as JSON and send them through the real parsers, so merge works on
 * what those parsers produce. The profile's libraries and main class take precedence, its
 * arguments follow those of the version, and the asset and client download fields stay as they
 * were. Much of the care goes into old versions that keep their game arguments in a single string.
 */
#include "zarvo_core/game/profile.hpp"

#include <functional>

#include <gtest/gtest.h>

#include "zarvo_fakes/test_support.hpp"
#include <nlohmann/json.hpp>

#include "zarvo_core/base/error.hpp"

using nlohmann::json;
using zarvo_core::profile::lib_key;
using zarvo_core::profile::merge;
using zarvo_core::profile::parse_profile;
using zarvo_core::version::Argument;
using zarvo_core::version::VersionJson;
using zarvo_fakes::error_of;

namespace {

// A complete version document except for its arguments. An argument form passed as nullopt leaves
// its key out altogether, which lets a test choose the newer block, the older string or neither.
json vanilla_document(json libraries, std::optional<json> arguments, std::optional<std::string> old_arguments) {
  json doc = {{"id", "1.20.1"},
              {"type", "release"},
              {"mainClass", "net.minecraft.client.main.Main"},
              {"assetIndex", {{"id", "5"}, {"sha1", "aa"}, {"size", 1}, {"url", "https://a.example/5.json"}}},
              {"assets", "5"},
              {"downloads", {{"client", {{"sha1", "bb"}, {"size", 2}, {"url", "https://a.example/c.jar"}}}}},
              {"libraries", std::move(libraries)},
              {"javaVersion", {{"component", "java-runtime-gamma"}, {"majorVersion", 17}}}};
  if (arguments) doc["arguments"] = *arguments;
  if (old_arguments) doc["minecraftArguments"] = *old_arguments;
  return doc;
}

// The default is an explicit empty array because a default-constructed json would be null.
VersionJson vanilla(json libraries = json::array(), std::optional<json> arguments = std::nullopt,
                    std::optional<std::string> old_arguments = std::nullopt) {
  return zarvo_core::version::parse_version_json(
      vanilla_document(std::move(libraries), std::move(arguments), std::move(old_arguments)).dump());
}

json lib(const std::string& name) { return {{"name", name}}; }

std::vector<std::string> names(const VersionJson& version) {
  std::vector<std::string> out;
  for (const auto& library : version.libraries) out.push_back(library.name);
  return out;
}

// An argument that is not plain text becomes a marker instead of being dropped, so the length and
// positions of the list still match.
std::vector<std::string> plain(const std::vector<Argument>& arguments) {
  std::vector<std::string> out;
  for (const auto& argument : arguments) {
    if (const auto* text = std::get_if<std::string>(&argument.value)) {
      out.push_back(*text);
    } else {
      out.push_back("<conditional>");
    }
  }
  return out;
}

zarvo_core::profile::LoaderProfile profile(json doc) { return parse_profile(doc.dump()); }

}  // namespace

TEST(LibKey, GroupArtifactAndClassifier) {
  // The key is group, artifact and classifier without the version, so asm 9.6 and 9.3 share one
  // while natives-linux sets its library apart. An "@zip" ending and a fifth part are ignored.
  // Missing parts stay empty but both colons remain, so "a" becomes "a::".
  const std::pair<std::string, std::string> cases[] = {
      {"net.fabricmc:fabric-loader:0.16.9", "net.fabricmc:fabric-loader:"},
      {"org.ow2.asm:asm:9.6", "org.ow2.asm:asm:"},
      {"org.ow2.asm:asm:9.3", "org.ow2.asm:asm:"},
      {"org.lwjgl:lwjgl:3.3.3:natives-linux", "org.lwjgl:lwjgl:natives-linux"},
      {"a:b:c:d@zip", "a:b:d"},
      {"a:b:c:d:e", "a:b:d"},
      {"a:b", "a:b:"},
      {"a", "a::"},
      {"", "::"},
  };
  for (const auto& [name, key] : cases) EXPECT_EQ(lib_key(name), key) << name;
}

TEST(ProfileReading, KeysTheRecordKnows) {
  // A null for type, arguments or minecraftArguments reads as if the key were absent. The keys
  // inheritsFrom and releaseTime do not get in the way.
  const auto read = parse_profile(R"({
    "id": "fabric-loader-0.16.9-1.20.1", "inheritsFrom": "1.12.2", "releaseTime": "t", "type": null,
    "mainClass": "net.fabricmc.loader.impl.launch.knot.KnotClient", "arguments": null, "minecraftArguments": null,
    "libraries": [{"name": "net.fabricmc:fabric-loader:0.16.9", "url": "https://maven.example/", "sha1": "ab"}]
  })");
  EXPECT_EQ(read.id, "fabric-loader-0.16.9-1.20.1");
  EXPECT_FALSE(read.type);
  EXPECT_FALSE(read.arguments);
  EXPECT_FALSE(read.minecraft_arguments);
  ASSERT_EQ(read.libraries.size(), 1u);
  EXPECT_EQ(read.libraries[0].url, "https://maven.example/");
  EXPECT_EQ(read.libraries[0].sha1, "ab");

  // An id and a main class are enough; the library list is then empty.
  const auto bare = parse_profile(R"({"id":"x","mainClass":"M"})");
  EXPECT_TRUE(bare.libraries.empty());
}

TEST(ProfileReading, ErrorTexts) {
  // Unlike type, libraries may be left out but not set to null. That error is placed at column 42,
  // the end of the null. A bare number among the game arguments is neither text nor a conditional
  // argument, so no variant fits and the error points at the 1 in column 48.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"id":"x"})", "missing field `mainClass` at line 1 column 10"},
      {R"({"mainClass":"M"})", "missing field `id` at line 1 column 17"},
      {R"({"id":"x","id":"y","mainClass":"M"})", "duplicate field `id` at line 1 column 14"},
      {R"({"id":"x","mainClass":"M","libraries":null})", "invalid type: null, expected a sequence at line 1 column 42"},
      {R"({"id":7,"mainClass":"M"})", "invalid type: integer `7`, expected a string at line 1 column 7"},
      {R"(["x"])", "invalid type: sequence, expected struct LoaderProfile at line 1 column 5"},
      {R"({"id":"x","mainClass":"M"} {})", "trailing characters at line 1 column 28"},
      {R"({"id":"x","mainClass":"M","arguments":{"game":[1]}})",
       "data did not match any variant of untagged enum Argument at line 1 column 48"},
  };
  for (const auto& [text, message] : cases) EXPECT_EQ(error_of([&] { parse_profile(text); }), message) << text;
}

TEST(ProfileMerge, LibrariesOfTheProfileComeFirstAndReplaceTheirKeys) {
  // Only asm 9.3 is dropped, because the profile brings its key. That leaves three profile
  // libraries and four of the five vanilla ones, each group in its own order. Removing duplicates
  // across the whole list would wrongly lose asm 9.6 or 9.7 and one of the two lwjgl versions.
  const auto merged =
      merge(vanilla({lib("com.mojang:blocklist:1.0.10"), lib("org.ow2.asm:asm:9.3"), lib("org.lwjgl:lwjgl:3.3.3"),
                     lib("org.lwjgl:lwjgl:3.3.3:natives-linux"), lib("org.lwjgl:lwjgl:3.3.2")}),
            profile({{"id", "p"},
                     {"mainClass", "M"},
                     {"libraries", {lib("net.fabricmc:fabric-loader:0.16.9"), lib("org.ow2.asm:asm:9.6"),
                                    lib("org.ow2.asm:asm:9.7")}}}));
  // Profile libraries sharing a key all stay; vanilla ones sharing a key with each other but none of the
  // profile's stay too.
  EXPECT_EQ(names(merged),
            (std::vector<std::string>{"net.fabricmc:fabric-loader:0.16.9", "org.ow2.asm:asm:9.6", "org.ow2.asm:asm:9.7",
                                      "com.mojang:blocklist:1.0.10", "org.lwjgl:lwjgl:3.3.3",
                                      "org.lwjgl:lwjgl:3.3.3:natives-linux", "org.lwjgl:lwjgl:3.3.2"}));

  // Without libraries in the profile there are no keys to replace, so the vanilla list passes
  // through as it is.
  const auto untouched = merge(vanilla({lib("a:b:1"), lib("c:d:2")}), profile({{"id", "p"}, {"mainClass", "M"}}));
  EXPECT_EQ(names(untouched), (std::vector<std::string>{"a:b:1", "c:d:2"}));
}

TEST(ProfileMerge, IdentityFieldsAndWhatStaysVanilla) {
  // An old-style document with a parent already set, so the test can tell whether merge overwrites
  // that parent.
  auto base = vanilla_document(json::array(), std::nullopt, "--username ${auth_player_name}");
  base["inheritsFrom"] = "something-old";
  const auto original = zarvo_core::version::parse_version_json(base.dump());

  const auto merged = merge(original, profile({{"id", "fabric-loader-0.16.9-1.20.1"}, {"mainClass", "Knot"}}));
  EXPECT_EQ(merged.id, "fabric-loader-0.16.9-1.20.1");
  // The parent becomes the id of the version merged into, not the older value that this version
  // carried.
  EXPECT_EQ(merged.inherits_from, "1.20.1");
  // The profile names no type, so the vanilla one stays; the second merge below shows the opposite
  // case.
  EXPECT_EQ(merged.type, "release");
  EXPECT_EQ(merged.main_class, "Knot");
  EXPECT_EQ(merged.asset_index.id, "5");
  EXPECT_EQ(merged.assets, "5");
  EXPECT_EQ(merged.downloads.client.url, "https://a.example/c.jar");
  EXPECT_EQ(merged.java_version->major_version, 17u);
  EXPECT_EQ(merged.minecraft_arguments, "--username ${auth_player_name}");
  // Neither side brought an arguments block, so none is created from the old string.
  EXPECT_FALSE(merged.arguments);
  // The caller's copy is its own.
  EXPECT_EQ(original.id, "1.20.1");
  EXPECT_EQ(original.inherits_from, "something-old");

  // The old argument string is replaced as a whole, unlike the lists in an arguments block, which
  // are extended.
  const auto typed = merge(original, profile({{"id", "p"}, {"type", "snapshot"}, {"mainClass", "M"},
                                              {"minecraftArguments", "--tweakClass X"}}));
  EXPECT_EQ(typed.type, "snapshot");
  EXPECT_EQ(typed.minecraft_arguments, "--tweakClass X");
}

TEST(ProfileMerge, ArgumentsAreAppended) {
  // Nested lists of plain strings become JSON arrays, while the outer pairs become the keys game
  // and jvm.
  const json arguments = {{"game", {"--username", "${auth_player_name}"}}, {"jvm", {"-cp", "${classpath}"}}};
  const auto merged = merge(vanilla(json::array(), arguments),
                            profile({{"id", "p"}, {"mainClass", "M"}, {"arguments", {{"game", {"--extra"}}}}}));
  ASSERT_TRUE(merged.arguments);
  // The vanilla arguments come first and the profile's follow. The profile has no jvm list, so
  // that side keeps its two entries.
  EXPECT_EQ(plain(merged.arguments->game), (std::vector<std::string>{"--username", "${auth_player_name}", "--extra"}));
  EXPECT_EQ(plain(merged.arguments->jvm), (std::vector<std::string>{"-cp", "${classpath}"}));

  // A profile without a block must not empty the one already there.
  const auto without = merge(vanilla(json::array(), arguments), profile({{"id", "p"}, {"mainClass", "M"}}));
  EXPECT_EQ(plain(without.arguments->game), (std::vector<std::string>{"--username", "${auth_player_name}"}));
}

// The launch takes `arguments` whenever the document has them, so an old version must not lose its own game
// arguments and class path when a loader brings an arguments block.
TEST(ProfileMerge, OldStyleVersionKeepsItsArgumentsUnderAProfileBlock) {
  // The leading blanks, the tab and the doubled spaces are there on purpose: splitting has to
  // treat any run of white space as one break and produce no empty arguments.
  const auto old = vanilla(json::array(), std::nullopt, "  --username ${auth_player_name}\t--gameDir  ${game_directory} ");
  const auto merged = merge(old, profile({{"id", "p"},
                                          {"mainClass", "M"},
                                          {"arguments", {{"game", {"--fabric"}}, {"jvm", {"-DFabricMcEmu=x"}}}}}));
  ASSERT_TRUE(merged.arguments);
  // An old version carries no jvm arguments, so merge supplies the native library folder and the
  // class path itself. These stand before the profile's own entry; without them the game would
  // start without its class path.
  EXPECT_EQ(plain(merged.arguments->jvm),
            (std::vector<std::string>{"-Djava.library.path=${natives_directory}", "-cp", "${classpath}",
                                      "-DFabricMcEmu=x"}));
  // The string splits into four arguments, and the profile's "--fabric" is appended as the fifth.
  EXPECT_EQ(plain(merged.arguments->game), (std::vector<std::string>{"--username", "${auth_player_name}",
                                                                     "--gameDir", "${game_directory}", "--fabric"}));
  // The string itself stays as it was, odd spacing included, even though its words now also appear
  // in the block.
  EXPECT_EQ(merged.minecraft_arguments, "  --username ${auth_player_name}\t--gameDir  ${game_directory} ");

  // With a replacement string of its own, the profile's string is the one the game would have been started with.
  const auto replaced = merge(old, profile({{"id", "p"},
                                            {"mainClass", "M"},
                                            {"minecraftArguments", "--username ${auth_player_name} --tweakClass T"},
                                            {"arguments", {{"game", json::array()}}}}));
  // An empty game list still counts as a block, so the string is converted here too. The words
  // come from the profile's string alone: "--gameDir" from the old version is gone, and
  // "--username" appears once.
  EXPECT_EQ(plain(replaced.arguments->game),
            (std::vector<std::string>{"--username", "${auth_player_name}", "--tweakClass", "T"}));
}
