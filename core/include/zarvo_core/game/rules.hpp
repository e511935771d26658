#pragma once
// Rules attached to libraries and conditional launch arguments of a version document, and their evaluation
// for one platform and a set of launcher features.

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "zarvo_core/base/json.hpp"

namespace zarvo_core::rules {

enum class RuleAction { allow, disallow };

// The platform a rule is limited to; every part absent means "any". `version` is read but never evaluated.
struct OsRule {
  std::optional<std::string> name;
  std::optional<std::string> arch;
  std::optional<std::string> version;
};

// Feature name -> value. In a rule: the value each feature must have; as the launcher's state: the features
// switched on. The transparent comparator lets lookups by string_view go without allocating.
using FeatureMap = std::map<std::string, bool, std::less<>>;

struct Rule {
  RuleAction action = RuleAction::allow;
  std::optional<OsRule> os;
  std::optional<FeatureMap> features;
};

// The platform rules are evaluated for: operating-system name and architecture, compared byte for byte.
struct RuleContext {
  std::string os;
  std::string arch;
};

// The one platform the launcher serves; callers pass it together with an empty feature map.
inline RuleContext host_platform() { return {"linux", "x86_64"}; }

// True when the item is used: an empty list allows; otherwise the last rule that applies decides, and a list
// in which no rule applies denies. A rule applies when its os name and arch (where given) equal the
// platform's and every feature it names has the wanted value in `features` (absent counts as false).
bool rules_allow(const std::vector<Rule>& rules, const RuleContext& platform, const FeatureMap& features);

// Readers for the records as they appear in version documents and loader profiles. Errors are positioned
// reader errors: "duplicate field `{}`", "missing field `{}`" (action), "unknown variant `{}`, expected
// `allow` or `disallow`", type errors naming "struct Rule" / "struct OsRule"; null `os` or `features` is
// absent, and a feature named twice keeps its later value.
Rule read_rule(const json::Node& node);
std::vector<Rule> read_rules(const json::Node& node);

}  // namespace zarvo_core::rules
