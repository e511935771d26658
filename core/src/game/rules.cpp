#include "zarvo_core/game/rules.hpp"

#include <fmt/format.h>

#include "base/record_fields.hpp"

namespace zarvo_core::rules {
namespace {

bool applies(const Rule& rule, const RuleContext& platform, const FeatureMap& features) {
  if (rule.os) {
    if (rule.os->name && *rule.os->name != platform.os) return false;
    if (rule.os->arch && *rule.os->arch != platform.arch) return false;
  }
  if (rule.features) {
    for (const auto& [name, wanted] : *rule.features) {
      const auto found = features.find(name);
      const bool has = found != features.end() && found->second;
      if (has != wanted) return false;
    }
  }
  return true;
}

RuleAction read_action(const json::Node& node) {
  if (!node.is_string()) json::throw_type(node, "variant identifier");
  if (node.string == "allow") return RuleAction::allow;
  if (node.string == "disallow") return RuleAction::disallow;
  throw json::error_at(fmt::format("unknown variant `{}`, expected `allow` or `disallow`", node.string), node.end);
}

std::optional<std::string> optional_string(const json::Node& node) {
  if (node.is_null()) return std::nullopt;
  return json::as_string(node);
}

OsRule read_os(const json::Node& node) {
  OsRule os;
  json::RecordFields fields(node, "struct OsRule", {"name", "arch", "version"});
  fields.each([&](std::string_view key, const json::Node& value) {
    if (key == "name") os.name = optional_string(value);
    else if (key == "arch") os.arch = optional_string(value);
    else os.version = optional_string(value);
  });
  return os;
}

FeatureMap read_features(const json::Node& node) {
  if (!node.is_object()) json::throw_type(node, "a map");
  FeatureMap features;
  for (const auto& [name, value] : node.members) features[name] = json::as_bool(value);
  return features;
}

}  // namespace

bool rules_allow(const std::vector<Rule>& rules, const RuleContext& platform, const FeatureMap& features) {
  if (rules.empty()) return true;
  bool allowed = false;
  for (const auto& rule : rules) {
    if (applies(rule, platform, features)) allowed = rule.action == RuleAction::allow;
  }
  return allowed;
}

Rule read_rule(const json::Node& node) {
  Rule rule;
  json::RecordFields fields(node, "struct Rule", {"action", "os", "features"});
  fields.each([&](std::string_view key, const json::Node& value) {
    if (key == "action") {
      rule.action = read_action(value);
    } else if (key == "os") {
      if (!value.is_null()) rule.os = read_os(value);
    } else if (!value.is_null()) {
      rule.features = read_features(value);
    }
  });
  fields.require("action");
  return rule;
}

std::vector<Rule> read_rules(const json::Node& node) {
  if (!node.is_array()) json::throw_type(node, "a sequence");
  std::vector<Rule> rules;
  rules.reserve(node.items.size());
  for (const auto& item : node.items) rules.push_back(read_rule(item));
  return rules;
}

}  // namespace zarvo_core::rules
