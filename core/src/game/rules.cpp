/*
 * Decides whether a list of allow and disallow rules lets something through on a given platform
 * with given features, and reads such rules from JSON. Reading goes through field tables that pass
 * each nested value on to its own small reader. Evaluation walks the finished list in order, and
 * the last rule that matches decides. Nothing is kept between calls.
 */
#include "zarvo_core/game/rules.hpp"

#include <fmt/format.h>


namespace zarvo_core::rules {
namespace {

// Every condition present must hold; a rule with neither `os` nor `features` matches everywhere.
bool applies(const Rule& rule, const RuleContext& platform, const FeatureMap& features) {
  if (rule.os) {
    if (rule.os->name && *rule.os->name != platform.os) return false;
    if (rule.os->arch && *rule.os->arch != platform.arch) return false;
  }
  if (rule.features) {
    for (const auto& [name, wanted] : *rule.features) {
      const auto found = features.find(name);
      // A feature missing from the map counts as off, so a rule that wants it `false` matches and
      // one that wants it `true` does not.
      const bool has = found != features.end() && found->second;
      if (has != wanted) return false;
    }
  }
  return true;
}

RuleAction read_action(const json::Node& node) {
  if (!node.is_string()) json::throw_type(node, "variant identifier");
  if (node.string() == "allow") return RuleAction::allow;
  if (node.string() == "disallow") return RuleAction::disallow;
  throw json::error_at(fmt::format("unknown variant `{}`, expected `allow` or `disallow`", node.string()), node.end());
}

constexpr json::Field<OsRule> os_fields[] = {
    {"name", json::assign<&OsRule::name, json::nullable<json::as_string>>},
    {"arch", json::assign<&OsRule::arch, json::nullable<json::as_string>>},
    {"version", json::assign<&OsRule::version, json::nullable<json::as_string>>},
};

OsRule read_os(const json::Node& node) { return json::read_fields(node, "struct OsRule", os_fields); }

FeatureMap read_features(const json::Node& node) {
  if (!node.is_object()) json::throw_type(node, "a map");
  FeatureMap features;
  for (const auto& [name, value] : node.members()) features[name] = json::as_bool(value);
  return features;
}

}  // namespace

bool rules_allow(const std::vector<Rule>& rules, const RuleContext& platform, const FeatureMap& features) {
  if (rules.empty()) return true;
  // Once there is a rule, the starting answer is no. With [allow, disallow on "osx"], linux ends
  // at true, while osx goes to true and then back to false.
  bool allowed = false;
  for (const auto& rule : rules) {
    if (applies(rule, platform, features)) allowed = rule.action == RuleAction::allow;
  }
  return allowed;
}

Rule read_rule(const json::Node& node) {
  static constexpr json::Field<Rule> fields[] = {
      {"action", json::assign<&Rule::action, read_action>, json::required},
      {"os", json::assign<&Rule::os, json::nullable<read_os>>},
      {"features", json::assign<&Rule::features, json::nullable<read_features>>},
  };
  return json::read_fields(node, "struct Rule", fields);
}

std::vector<Rule> read_rules(const json::Node& node) { return json::read_list(node, read_rule); }

}  // namespace zarvo_core::rules
