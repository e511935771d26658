#pragma once
// The older reading form, a walk with the keys listed apart from what reads them. Readers use json::read_fields
// and their field table (base/json.hpp); this stays only for readers written against it until they move, and it
// walks through the same read_fields machinery so both report the same errors.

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
  RecordFields(const Node& node, std::string_view expected, std::initializer_list<std::string_view> keys)
      : node_(node), expected_(expected), keys_(keys), seen_(keys_.size(), false) {
    if (!node.is_object()) throw_type(node, expected);
  }

  // Calls on_field(key, value) for every listed key, in document order; a listed key met twice is an error.
  template <class OnField>
  void each(OnField&& on_field) {
    walk_fields(node_, expected_, keys_, std::vector<bool>(keys_.size(), false), [&](std::size_t i, const Node& v) {
      seen_[i] = true;
      on_field(keys_[i], v);
    });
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
  std::string_view expected_;
  std::vector<std::string_view> keys_;
  std::vector<bool> seen_;
};

}  // namespace zarvo_core::json
