#pragma once
// Reads the members of one object record in document order, the way a streaming reader meets them: the
// first problem in the text is the one reported. A listed key met a second time is "duplicate field `k`",
// keys the record does not list are skipped, and required keys are checked afterwards in the record's order.

#include <algorithm>
#include <cstddef>
#include <initializer_list>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "zarvo_core/base/json.hpp"

namespace zarvo_core::json {

class RecordFields {
 public:
  // Throws a type error naming `expected` when the node is not an object.
  RecordFields(const Node& node, std::string_view expected, std::initializer_list<std::string_view> keys)
      : node_(node), keys_(keys), seen_(keys_.size(), false) {
    if (!node.is_object()) throw_type(node, expected);
  }

  // Calls on_field(key, value) for every listed key, in document order.
  template <class OnField>
  void each(OnField&& on_field) {
    for (std::size_t m = 0; m < node_.members.size(); ++m) {
      const auto& [key, value] = node_.members[m];
      const auto it = std::find(keys_.begin(), keys_.end(), key);
      if (it == keys_.end()) continue;
      const auto index = static_cast<std::size_t>(it - keys_.begin());
      if (seen_[index]) throw error_at(fmt::format("duplicate field `{}`", key), node_.key_ends[m]);
      seen_[index] = true;
      on_field(std::string_view(*it), value);
    }
  }

  // Throws "missing field `key`" at the end of the object when the key never occurred.
  void require(std::string_view key) const {
    const auto it = std::find(keys_.begin(), keys_.end(), key);
    if (it == keys_.end() || !seen_[static_cast<std::size_t>(it - keys_.begin())]) {
      throw error_at(fmt::format("missing field `{}`", key), node_.end);
    }
  }

 private:
  const Node& node_;
  std::vector<std::string_view> keys_;
  std::vector<bool> seen_;
};

}  // namespace zarvo_core::json
