// What reading a document costs in memory, measured as the peak resident size of a child process that builds the
// text and reads it, less that of a child that only builds the same text.
#include "zarvo_core/base/json.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>

#include "zarvo_fakes/test_support.hpp"

using zarvo_fakes::child_peak;

namespace json = zarvo_core::json;

namespace {

constexpr std::size_t mib = std::size_t{1} << 20;

// `before`, then `item` joined by commas until the text is about `bytes` long, then `after`.
std::string filled(std::string_view before, std::string_view item, std::size_t bytes, std::string_view after) {
  std::string out(before);
  out.reserve(bytes + after.size() + item.size() + 1);
  while (out.size() + item.size() + 1 + after.size() <= bytes) {
    if (out.size() > before.size()) out += ',';
    out += item;
  }
  out += after;
  return out;
}

std::size_t reading_cost(const std::function<std::string()>& make, const std::function<void(const std::string&)>& read) {
  const std::size_t alone = child_peak(make, nullptr);
  const std::size_t reading = child_peak(make, read);
  return reading > alone ? reading - alone : 0;
}

}  // namespace

// A document of tiny values within a 16 MiB cap costs a few times its bytes as a Node document, whatever its
// shape, and the whole of it stays readable.
TEST(JsonMemory, ANodeDocumentCostsAFewTimesItsBytes) {
  struct Shape {
    std::string name, before, item, after;
  };
  const std::vector<Shape> shapes = {
      {"numbers", "[", "0", "]"},
      {"empty lists", "[", "[]", "]"},
      {"empty strings", "[", "\"\"", "]"},
      {"one-member objects", "[", R"({"a":0})", "]"},
      {"members of one object", "{", R"("":0)", "}"},
  };
  const std::size_t bytes = 16 * mib - 1024;
  for (const auto& shape : shapes) {
    SCOPED_TRACE(shape.name);
    const auto make = [&] { return filled(shape.before, shape.item, bytes, shape.after); };
    const std::size_t cost = reading_cost(make, [](const std::string& text) {
      const json::Node node = json::parse(text);
      std::size_t count = node.is_array() ? node.items().size() : node.members().size();
      if (count < 1000) std::abort();
    });
    EXPECT_LT(cost, 6 * bytes + 8 * mib) << cost / mib << " MiB";
  }
}

// A plain value costs far more per value, so a document of more than max_values values is refused as it is read,
// before its tree has grown: the cost stays below its bytes, whatever their number.
TEST(JsonMemory, APlainValueOfTinyValuesIsRefusedEarly) {
  const std::size_t bytes = 32 * mib;
  const auto make = [&] { return filled("{\"settings\":[", "0", bytes, "]}"); };
  const std::size_t cost = reading_cost(make, [](const std::string& text) {
    try {
      json::parse_value(text);
    } catch (const std::exception& e) {
      if (std::string(e.what()).starts_with("value limit exceeded at line 1 column ")) return;
    }
    std::abort();
  });
  EXPECT_LT(cost, bytes) << cost / mib << " MiB";
}
