/*
 * Checks how launch arguments are built, from raw text or JSON up to the finished argument list.
 * The tests cover offline identity, placeholder expansion, rule-filtered argument lists and the
 * older single-string form. The last three share one idea: a table of names and values is
 * substituted into each argument once, and the results are compared exactly, including order.
 */
#include "zarvo_core/launch/arguments.hpp"

#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "zarvo_core/accounts/accounts.hpp"
#include "zarvo_core/base/json.hpp"

namespace launch = zarvo_core::launch;
using launch::Placeholders;

namespace {

// Dumps the list to text and parses it again with the project's own JSON reader, so the tests get
// arguments through the same parse and read steps instead of building them by hand.
std::vector<zarvo_core::version::Argument> arguments_of(const nlohmann::json& list) {
  const auto text = nlohmann::json{{"game", list}}.dump();
  return zarvo_core::version::read_arguments(zarvo_core::json::parse(text)).game;
}

}  // namespace

TEST(OfflineUuid, NameBasedVersionThree) {
  EXPECT_EQ(zarvo_core::accounts::offline_uuid("Player"), "a01e3843-e521-3998-958a-f459800e4d11");
  // The name is hashed case-sensitively, so changing one letter's case gives a different player
  // identity.
  EXPECT_NE(zarvo_core::accounts::offline_uuid("player"), zarvo_core::accounts::offline_uuid("Player"));
  for (const std::string name : {"", "Steve", "Ünïcode", "a b"}) {
    const auto uuid = zarvo_core::accounts::offline_uuid(name);
    // Must be an ASSERT, since the fixed indexes below need the full 36 characters. Index 14 holds
    // the version digit and index 19 the variant digit.
    ASSERT_EQ(uuid.size(), 36u);
    EXPECT_EQ(uuid[14], '3') << name;
    EXPECT_NE(std::string("89ab").find(uuid[19]), std::string::npos) << name;
  }
  const auto offline = launch::LaunchOptions::offline("java", "/g", "Player");
  EXPECT_EQ(offline.access_token, "0");
  EXPECT_EQ(offline.user_type, "legacy");
  EXPECT_EQ(offline.uuid, "a01e3843-e521-3998-958a-f459800e4d11");
  EXPECT_EQ(offline.min_mem_mb, 512u);
  EXPECT_EQ(offline.max_mem_mb, 2048u);
  const auto online = launch::LaunchOptions::online("java", "/g", zarvo_core::auth::Account{"Alex", "u-1", "tok", 0, ""});
  EXPECT_EQ(online.user_type, "msa");
  EXPECT_EQ(online.access_token, "tok");
}

TEST(Expand, OnePassThroughTheTable) {
  const Placeholders table = {{"auth_player_name", "Steve"},
                              {"auth_access_token", "SECRET"},
                              {"auth_session", "token:0:a01e"},
                              {"game_directory", "/data/${auth_access_token}/game"}};
  const std::pair<std::string, std::string> cases[] = {
      {"hello ${auth_player_name} there", "hello Steve there"},
      {"${auth_session}", "token:0:a01e"},
      {"${unknown} and ${auth_player_name}", "${unknown} and Steve"},
      {"${unknown${auth_player_name}}", "${unknownSteve}"},
      {"${auth_player_name", "${auth_player_name"},
      {"no placeholders", "no placeholders"},
      {"${auth_player_name}${auth_player_name}", "SteveSteve"},
      // A value holding a placeholder pattern is never expanded again.
      {"--gameDir=${game_directory}", "--gameDir=/data/${auth_access_token}/game"},
  };
  for (const auto& [text, expanded] : cases) EXPECT_EQ(launch::expand(text, table), expanded) << text;
  EXPECT_EQ(launch::expand("${auth_player_name}", {}), "${auth_player_name}");
}

// The expected list holds on a Linux host whose architecture is not reported as x86. No features
// are passed, so a rule wanting is_demo_user false matches and --full stays, while --demo drops
// out. A list value adds one argument per element.
TEST(CollectArgs, RulesFeaturesAndListValues) {
  const auto list = arguments_of(nlohmann::json::array({
      "--username",
      "${auth_player_name}",
      {{"rules", {{{"action", "allow"}, {"features", {{"is_demo_user", true}}}}}}, {"value", "--demo"}},
      {{"rules", {{{"action", "allow"}, {"features", {{"is_demo_user", false}}}}}}, {"value", "--full"}},
      {{"rules", {{{"action", "allow"}, {"os", {{"name", "linux"}}}}}}, {"value", {"--a", "${auth_player_name}"}}},
      {{"rules", {{{"action", "allow"}, {"os", {{"name", "windows"}}}}}}, {"value", "--windows"}},
      {{"rules", {{{"action", "allow"}, {"os", {{"arch", "x86"}}}}}}, {"value", "-Xss1M"}},
  }));
  EXPECT_EQ(launch::collect_args(list, zarvo_core::rules::host_platform(), {}, {{"auth_player_name", "Steve"}}),
            (std::vector<std::string>{"--username", "Steve", "--full", "--a", "Steve"}));
}

// Splitting comes first so that the space in "/home/a b/game" cannot break the path into two
// arguments.
TEST(OldStyleArgs, SplitBeforeExpanding) {
  const Placeholders table = {{"game_directory", "/home/a b/game"}, {"auth_player_name", "Steve"}};
  EXPECT_EQ(launch::old_style_args("  --username ${auth_player_name}\t\t--gameDir  ${game_directory} \n", table),
            (std::vector<std::string>{"--username", "Steve", "--gameDir", "/home/a b/game"}));
  EXPECT_TRUE(launch::old_style_args("", table).empty());
  // The ideographic space U+3000 counts as a separator too, and blank input gives no arguments
  // rather than one empty string.
  EXPECT_TRUE(launch::old_style_args(" \t\u3000 ", table).empty());
}
