/*
 * Turns small JSON rule lists into rules and checks the yes or no they give for a platform and a
 * set of features. Tests of the decision go through allows(), which parses, reads and evaluates in
 * one call, so a list that cannot be read ends such a test with an exception instead of a false
 * result. Tests of malformed lists go through read_error(), which stops after reading and hands
 * back the error text. No state passes from one test to the next.
 */
#include "zarvo_core/game/rules.hpp"

#include <gtest/gtest.h>

#include "zarvo_core/base/error.hpp"
#include "zarvo_core/base/json.hpp"

using zarvo_core::rules::FeatureMap;
using zarvo_core::rules::host_platform;
using zarvo_core::rules::read_rules;
using zarvo_core::rules::RuleAction;
using zarvo_core::rules::rules_allow;
using zarvo_core::rules::RuleContext;

namespace {

// Without further arguments the rules are judged for the machine running the test and an empty
// feature map, in which a required true does not match and a required false does.
bool allows(const std::string& rules_json, const RuleContext& platform = host_platform(),
            const FeatureMap& features = {}) {
  return rules_allow(read_rules(zarvo_core::json::parse(rules_json)), platform, features);
}

std::string read_error(const std::string& rules_json) {
  try {
    read_rules(zarvo_core::json::parse(rules_json));
  } catch (const zarvo_core::Error& e) {
    return e.text();
  }
  return "<no error>";
}

struct Case {
  const char* rules;
  bool allowed;
};

}  // namespace

// An empty list allows, yet a list in which no rule applies denies. Rules run in order and the
// last one that applies wins: an allow for everyone followed by a disallow for linux ends as
// denied, while the same disallow for osx leaves the allow standing. The rows expect a Linux host
// on x86_64, where the version pattern for 10 does not keep its rule from applying.
TEST(RulesAllow, OnTheLaunchPlatformWithNoFeatures) {
  const Case cases[] = {
      {R"([])", true},
      {R"([{"action":"allow"}])", true},
      {R"([{"action":"allow","os":{"name":"linux"}}])", true},
      {R"([{"action":"allow","os":{"name":"windows"}}])", false},
      {R"([{"action":"disallow","os":{"name":"osx"}}])", false},
      {R"([{"action":"allow"},{"action":"disallow","os":{"name":"linux"}}])", false},
      {R"([{"action":"allow"},{"action":"disallow","os":{"name":"osx"}}])", true},
      {R"([{"action":"allow","os":{"arch":"x86"}}])", false},
      {R"([{"action":"allow","os":{"version":"^10\\."}}])", true},
      {R"([{"action":"allow","os":{}}])", true},
      {R"([{"action":"allow","features":{"is_demo_user":true}}])", false},
      {R"([{"action":"allow","features":{"is_demo_user":false,"has_custom_resolution":false}}])", true},
      {R"([{"action":"allow","features":{}}])", true},
      // Case and architecture spellings must match exactly.
      {R"([{"action":"allow","os":{"name":"Linux"}}])", false},
      {R"([{"action":"allow","os":{"name":"linux","arch":"x86"}}])", false},
      {R"([{"action":"allow","os":{"name":"linux","arch":"x86_64"}}])", true},
      // Only rules for other systems: denied whatever their actions; the last applying rule decides.
      {R"([{"action":"allow","os":{"name":"osx"}},{"action":"disallow","os":{"name":"windows"}}])", false},
      {R"([{"action":"disallow"},{"action":"allow","os":{"name":"linux"}}])", true},
      {R"([{"action":"allow","os":{"name":"linux"}},{"action":"disallow"}])", false},
  };
  for (const auto& c : cases) EXPECT_EQ(allows(c.rules), c.allowed) << c.rules;
}

TEST(RulesAllow, FeatureMapDecidesFeatureRules) {
  const FeatureMap demo{{"is_demo_user", true}, {"has_custom_resolution", false}};
  EXPECT_TRUE(allows(R"([{"action":"allow","features":{"is_demo_user":true}}])", host_platform(), demo));
  EXPECT_FALSE(allows(R"([{"action":"allow","features":{"has_custom_resolution":true}}])", host_platform(), demo));
  // Required false matches both an explicit false and an absent feature.
  EXPECT_TRUE(allows(R"([{"action":"allow","features":{"has_custom_resolution":false,"other":false}}])",
                     host_platform(), demo));
  // The only rule needs false while the map holds true, so it does not apply and the list denies.
  EXPECT_FALSE(allows(R"([{"action":"allow","features":{"is_demo_user":false}}])", host_platform(), demo));
}

TEST(RulesAllow, OtherPlatformsMatchTheirOwnRules) {
  const RuleContext windows32{"windows", "x86"};
  EXPECT_TRUE(allows(R"([{"action":"allow","os":{"name":"windows","arch":"x86"}}])", windows32));
  EXPECT_FALSE(allows(R"([{"action":"allow","os":{"name":"linux"}}])", windows32));
}

TEST(RuleReading, RecordsAndTheirErrors) {
  // The two literals join into one document. Null members read as absent, and the unknown member
  // is passed over.
  const auto rules = read_rules(zarvo_core::json::parse(
      R"([{"action":"disallow","os":null,"features":null,"extra":[1,2]},)"
      R"({"action":"allow","os":{"name":"linux","version":"5"},"features":{"a":true,"a":false}}])"));
  ASSERT_EQ(rules.size(), 2u);
  EXPECT_EQ(rules[0].action, RuleAction::disallow);
  EXPECT_FALSE(rules[0].os.has_value());
  EXPECT_FALSE(rules[0].features.has_value());
  EXPECT_EQ(rules[1].os->name, "linux");
  EXPECT_EQ(rules[1].os->version, "5");
  EXPECT_FALSE(rules[1].os->arch.has_value());
  EXPECT_EQ(rules[1].features->at("a"), false);  // a repeated feature keeps its later value

  // The column is where reading stopped. A missing field shows only at the closing brace, column
  // 10 here, while a repeated one is reported right after its second key, before its value is
  // read: column 27 for the action below.
  EXPECT_EQ(read_error(R"([{"os":{}}])"), "missing field `action` at line 1 column 10");
  EXPECT_EQ(read_error(R"([{"action":"Allow"}])"),
            "unknown variant `Allow`, expected `allow` or `disallow` at line 1 column 18");
  EXPECT_EQ(read_error(R"([{"action":"allow","action":"allow"}])"), "duplicate field `action` at line 1 column 27");
  EXPECT_EQ(read_error(R"([{"action":"allow","os":{"name":"a","name":"b"}}])"),
            "duplicate field `name` at line 1 column 42");
  EXPECT_EQ(read_error(R"([{"action":"allow","features":{"a":1}}])"),
            "invalid type: integer `1`, expected a boolean at line 1 column 36");
  EXPECT_EQ(read_error(R"(["allow"])"), "invalid type: string \"allow\", expected struct Rule at line 1 column 8");
  EXPECT_EQ(read_error(R"([{"action":"allow","os":"linux"}])"),
            "invalid type: string \"linux\", expected struct OsRule at line 1 column 31");
}
