/*
 * Builds launch commands from small version documents and compares the finished argument list,
 * then unpacks native jars and looks at what landed in the folder. The fixture holds the installed
 * files, folders and options that go into a command, and a test changes these members before it
 * calls the helper. No game is started, so the Java path is just compared as a value.
 */
#include "zarvo_core/launch/prepare.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <string>

#include <gtest/gtest.h>

#include "zarvo_fakes/game.hpp"
#include "zarvo_fakes/test_support.hpp"

namespace fs = std::filesystem;
namespace launch = zarvo_core::launch;
using zarvo_fakes::error_of;
using zarvo_fakes::read_text;
using zarvo_fakes::TempDir;
using zarvo_fakes::write_text;

namespace {

zarvo_core::version::VersionJson document(const std::string& text) {
  return zarvo_core::version::parse_version_json(text);
}

// The inside of a JSON object without its outer braces. A test puts "{" in front, appends its own
// argument fields with a leading comma and closes the object, so this text must not end in a
// comma.
constexpr const char* head =
    R"("id":"v1","type":"release","mainClass":"Main","assetIndex":{"id":"5","sha1":"","size":0,"url":""},)"
    R"("assets":"5","downloads":{"client":{"sha1":"","size":0,"url":""}},"libraries":[])";

class Prepare : public ::testing::Test {
 protected:
  // Reads the members at the time of the call, so changes a test makes to them beforehand take
  // effect.
  launch::LaunchCommand prepare(const zarvo_core::version::VersionJson& version) {
    return launch::prepare_launch(version, installed, dirs, options, zarvo_core::rules::host_platform());
  }

  TempDir temp;
  zarvo_core::paths::Dirs dirs{temp / "Zarvo"};
  // Lists a/a.jar twice and names the client jar both as the client and in the class path, to show
  // that repeats are dropped. It is derived from `dirs`, which must be declared above it.
  zarvo_core::install::Installed installed{dirs.client_jar("v1"),
                                           {dirs.library("a/a.jar"), dirs.library("b/b.jar"), dirs.library("a/a.jar"),
                                            dirs.client_jar("v1")},
                                           {},
                                           "5"};
  launch::LaunchOptions options = launch::LaunchOptions::offline("/usr/bin/java", temp / "game", "Steve");
};

}  // namespace

TEST_F(Prepare, ArgumentOrderAndTheClassPath) {
  // The placeholders in the extra arguments must come out as they are: expansion applies to the
  // version's own arguments, so a user's text cannot pull in the access token.
  options.extra_jvm_args = {"-Xmx4G", "${auth_access_token}"};
  options.extra_game_args = {"--quickPlaySingleplayer", "My ${world}"};
  const auto command = prepare(document(std::string("{") + head + R"(,"arguments":{)"
                                        R"("jvm":["-Djava.library.path=${natives_directory}","-cp","${classpath}"],)"
                                        R"("game":["--username","${auth_player_name}","--version","${version_name}"]}})"));
  // The four entries a, b, a, client become a, b, client: the first occurrence keeps its place.
  const std::string classpath = dirs.library("a/a.jar").string() + ":" + dirs.library("b/b.jar").string() + ":" +
                                dirs.client_jar("v1").string();
  // The order matters for memory: Java takes the last -Xmx it is given, so the user's -Xmx4G has
  // to follow the default -Xmx2048M to win. The user's game arguments likewise come after the
  // version's.
  EXPECT_EQ(command.args, (std::vector<std::string>{"-Xms512M", "-Xmx2048M", "-Xmx4G", "${auth_access_token}",
                                                    "-Djava.library.path=" + dirs.natives("v1").string(), "-cp",
                                                    classpath, "Main", "--username", "Steve", "--version", "v1",
                                                    "--quickPlaySingleplayer", "My ${world}"}));
  EXPECT_EQ(command.java, fs::path("/usr/bin/java"));
  EXPECT_EQ(command.cwd, temp / "game");
  EXPECT_TRUE(fs::is_directory(temp / "game"));
  EXPECT_FALSE(fs::exists(dirs.natives("v1")));  // no native jars, no folder
}

TEST_F(Prepare, OldStyleAndNoArguments) {
  const auto command = prepare(document(std::string("{") + head +
                                        R"(,"minecraftArguments":" --username  ${auth_player_name} "})"));
  // Skips the two memory options at the front. The old form has no JVM arguments, so the library
  // path and class path are supplied for it, and the extra spaces in the string yield no empty
  // arguments.
  EXPECT_EQ(std::vector<std::string>(command.args.begin() + 2, command.args.end()),
            (std::vector<std::string>{"-Djava.library.path=" + dirs.natives("v1").string(), "-cp",
                                      launch::join_classpath(installed), "Main", "--username", "Steve"}));
  EXPECT_EQ(error_of([&] { prepare(document(std::string("{") + head + "}")); }), "version v1 has no launch arguments");
}

TEST_F(Prepare, AColonInTheDataRootFailsTheJoin) {
  dirs = zarvo_core::paths::Dirs{temp / "odd:root"};
  // `installed` was built from the earlier `dirs`, so its paths have to be set again to contain
  // the colon.
  installed.client_jar = dirs.client_jar("v1");
  installed.classpath = {dirs.library("a/a.jar")};
  // A colon separates class path entries and cannot be escaped, so a path with one has to be an
  // error instead of being split in two.
  EXPECT_EQ(error_of([&] { prepare(document(std::string("{") + head + R"(,"minecraftArguments":"x"})")); }),
            "path segment contains separator `:`");
}

TEST(ExtractNatives, OnlyPlainFilesAndNothingTwice) {
  TempDir temp;
  const fs::path jar = temp / "natives.jar";
  // META-INFO/ shares its first letters with META-INF/ and must be kept, which rules out a plain
  // prefix test. The last two entries would land outside the folder if their names were joined
  // unchecked.
  write_text(jar, zarvo_fakes::zip_bytes({{"META-INF/", ""},
                                          {"META-INF/MANIFEST.MF", "Manifest-Version: 1.0\n"},
                                          {"META-INFO/kept.txt", "k"},
                                          {"linux/", ""},
                                          {"liblwjgl.so", "native code"},
                                          {"../x", "escape"},
                                          {"/abs", "escape"}}));
  const fs::path folder = temp / "natives";
  launch::extract_natives({jar}, folder);
  EXPECT_EQ(read_text(folder / "liblwjgl.so"), "native code");
  EXPECT_EQ(read_text(folder / "META-INFO" / "kept.txt"), "k");
  EXPECT_FALSE(fs::exists(folder / "META-INF"));
  EXPECT_FALSE(fs::exists(folder / "linux"));
  EXPECT_FALSE(fs::exists(temp / "x"));
  EXPECT_FALSE(fs::exists("/abs"));

  // Inode and modification time together show that the second run leaves the file alone: replacing
  // it would normally change the inode, and writing into it would change the time.
  struct stat before {};
  ::stat((folder / "liblwjgl.so").c_str(), &before);
  launch::extract_natives({jar}, folder);
  struct stat after {};
  ::stat((folder / "liblwjgl.so").c_str(), &after);
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);

  // A link in the folder is replaced, never written through.
  const fs::path outside = temp / "outside.so";
  write_text(outside, "keep me");
  fs::remove(folder / "liblwjgl.so");
  fs::create_symlink(outside, folder / "liblwjgl.so");
  launch::extract_natives({jar}, folder);
  EXPECT_EQ(read_text(outside), "keep me");
  EXPECT_FALSE(fs::is_symlink(folder / "liblwjgl.so"));
  EXPECT_EQ(read_text(folder / "liblwjgl.so"), "native code");

  write_text(temp / "broken.jar", "not a zip");
  // rfind with position 0 answers 0 just when the text starts with the given prefix. The rest of
  // the message gives the cause and is left open.
  EXPECT_EQ(error_of([&] { launch::extract_natives({temp / "broken.jar"}, folder); }).rfind(
                "opening " + (temp / "broken.jar").string() + ": ", 0),
            0u);
}
