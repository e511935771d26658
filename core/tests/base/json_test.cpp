#include "zarvo_core/base/json.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "zarvo_fakes/test_support.hpp"

namespace json = zarvo_core::json;

using zarvo_fakes::error_of;

namespace {

struct Sample {
  std::string id;
  std::uint32_t size = 0;
  std::optional<std::string> note;
};

constexpr json::Field<Sample> sample_fields[] = {
    {"id", json::assign<&Sample::id, json::as_string>, json::required},
    {"size", json::assign<&Sample::size, json::as_u32>},
    {"note", json::assign<&Sample::note, json::nullable<json::as_string>>},
};

Sample read_sample(std::string_view text) { return json::read_fields(json::parse(text), "struct Sample", sample_fields); }

enum class Side { left, right };

Side read_side(const json::Node& node) { return json::as_string(node) == "left" ? Side::left : Side::right; }
nlohmann::ordered_json write_side(Side side) { return side == Side::left ? "left" : "right"; }

struct Entry {
  std::string id;
  std::optional<Side> side;
  std::optional<std::uint64_t> seen;
  std::vector<std::string> tags;
  std::string origin;  // read from the answer, never written back
};

constexpr json::Field<Entry> entry_fields[] = {
    json::field<&Entry::id, json::as_string>("id", json::required),
    json::field<&Entry::side, json::nullable<read_side>, write_side>("side"),
    json::field<&Entry::seen, json::nullable<json::as_u64>>("seen"),
    json::field<&Entry::tags, json::as_strings>("tags"),
    {"origin", json::assign<&Entry::origin, json::as_string>},
};

}  // namespace

TEST(JsonReader, SyntaxErrorsArePositioned) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"x", "expected value at line 1 column 1"},
      {"{}  x", "trailing characters at line 1 column 5"},
      {"{\n\"a\": 1,\n}", "trailing comma at line 3 column 1"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"[1, 2", "EOF while parsing a list at line 1 column 5"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {R"("\ud800")", "lone leading surrogate in hex escape at line 1 column 7"},
      {R"("\ud800\u0041")", "lone leading surrogate in hex escape at line 1 column 13"},
      {R"("\udc00\ud800")", "lone trailing surrogate in hex escape at line 1 column 7"},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(error_of([&] { json::parse(text); }), expected) << text;
  }
}

TEST(JsonReader, RecordErrors) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"size": 1})", "missing field `id` at line 1 column 11"},
      {R"({"id":"a","id":"b"})", "duplicate field `id` at line 1 column 14"},
      {R"({"id": 5})", "invalid type: integer `5`, expected a string at line 1 column 8"},
      {R"({"id": "a", "size": -1})", "invalid value: integer `-1`, expected u32 at line 1 column 22"},
      {R"({"id": "a", "size": 1.5})", "invalid type: floating point `1.5`, expected u32 at line 1 column 23"},
      {R"({"id": "a", "size": 4294967296})", "invalid value: integer `4294967296`, expected u32 at line 1 column 30"},
      {R"({"id": "a", "size": null})", "invalid type: null, expected u32 at line 1 column 24"},
      {R"([1])", "invalid type: sequence, expected struct Sample at line 1 column 3"},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(error_of([&] { read_sample(text); }), expected) << text;
  }
}

TEST(JsonReader, ListsAndDescriptions) {
  const auto read = [](std::string_view text) { return json::read_list(json::parse(text), json::as_u32); };
  EXPECT_EQ(read("[1, 2]"), (std::vector<std::uint32_t>{1, 2}));
  EXPECT_EQ(error_of([&] { read(R"({"a": 1})"); }), "invalid type: map, expected a sequence at line 1 column 8");
  EXPECT_EQ(error_of([&] { read("[1, true]"); }), "invalid type: boolean `true`, expected u32 at line 1 column 8");
  // The page's values are described as the strict reader describes the same text.
  for (const std::string text : {"null", "true", "-3", "7", "2.0", "1.5e300", "\"é\"", "[1]", "{}"}) {
    EXPECT_EQ(json::describe(nlohmann::json::parse(text)), json::parse(text).describe()) << text;
  }
  EXPECT_EQ(json::invalid_type(nlohmann::json(2.0), "u32"), "invalid type: floating point `2.0`, expected u32");
}

TEST(JsonReader, UnknownKeysAndTheirDuplicatesAreIgnored) {
  const Sample s = read_sample(R"({"x": 1, "x": [true, {"y": null}], "id": "é\u00e9\ud83d\ude00", "note": null})");
  EXPECT_EQ(s.id, "éé\xF0\x9F\x98\x80");
  EXPECT_EQ(s.size, 0u);
  EXPECT_FALSE(s.note.has_value());
}

// Strings are decoded only when read, keys included: a key spelled with escapes is the same key, and positions on
// later lines (counted from the line's start, a carriage return being a byte of the line) name the same places as
// in a text written plainly.
TEST(JsonReader, EscapedKeysAndPositionsOnLaterLines) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"{\"\\u0069d\": \"a\\tb\", \"size\": 2}", ""},
      {"{\"id\":\"a\",\r\n \"\\u0069\\u0064\":\"b\"}", "duplicate field `id` at line 2 column 15"},
      {"\n\n  {\"size\": 1,\n   \"note\": [1,\n 2]}", "invalid type: sequence, expected a string at line 5 column 3"},
      {"[\n]", "invalid type: sequence, expected struct Sample at line 2 column 1"},
      {"{\"id\": \"x\",\n\"size\":\n  [\"\\u00e9\\\"\"]}", "invalid type: sequence, expected u32 at line 3 column 14"},
      {"\xEF\xBB\xBF{\"size\": 1}", "missing field `id` at line 1 column 11"},
  };
  for (const auto& [text, expected] : cases) {
    if (expected.empty()) {
      const Sample s = read_sample(text);
      EXPECT_EQ(s.id, "a\tb");
      EXPECT_EQ(s.size, 2u);
    } else {
      EXPECT_EQ(error_of([&] { read_sample(text); }), expected) << text;
    }
  }
  const auto node = json::parse(R"({"k\u00e9": "\ud83d\ude00\/\"", "k\u00e9": [0]})");
  EXPECT_EQ(json::to_json(node), nlohmann::json({{"k\xC3\xA9", {0}}}));
  EXPECT_EQ(node.members().at(0).first, "k\xC3\xA9");
  EXPECT_EQ(node.members().at(0).second.string(), "\xF0\x9F\x98\x80/\"");
}

// A node is a view that keeps its document alive: items and members taken from a parse that was never stored, of
// a text that has since changed, still read as the text was.
TEST(JsonReader, NodesOutliveTheParseAndTheText) {
  std::vector<json::Node> kept;
  std::vector<json::Node::Member> members;
  {
    std::string text = R"([{"a": "x\ty", "b": [true, -7]}, 2.5, null])";
    for (const auto& item : json::parse(text).items()) kept.push_back(item);
    for (const auto& member : json::parse(text).items().at(0).members()) members.push_back(member);
    text.assign(text.size(), '#');
  }
  ASSERT_EQ(kept.size(), 3u);
  EXPECT_EQ(kept[0].members().size(), 2u);
  EXPECT_EQ(kept[0].members().at(0).second.string(), "x\ty");
  EXPECT_EQ(json::as_f64(kept[1]), 2.5);
  EXPECT_TRUE(kept[2].is_null());
  ASSERT_EQ(members.size(), 2u);
  EXPECT_EQ(members[1].first, "b");
  EXPECT_EQ(json::as_i64(members[1].second.items().at(1)), -7);
  EXPECT_EQ(error_of([&] { json::as_bool(members[1].second.items().at(1)); }),
            "invalid type: integer `-7`, expected a boolean at line 1 column 29");
  // A node never read from a document is null, and holds nothing.
  const json::Node none;
  EXPECT_TRUE(none.is_null());
  EXPECT_TRUE(none.items().empty());
  EXPECT_EQ(json::to_json(none), nullptr);
}

TEST(JsonReader, ToJsonKeepsTheLastDuplicateAndOrder) {
  const auto node = json::parse(R"({"b": 1, "a": 2, "b": 3, "n": -4, "f": 0.5, "u": 18446744073709551615})");
  const auto ordered = json::to_ordered_json(node);
  EXPECT_EQ(ordered.dump(), R"({"b":3,"a":2,"n":-4,"f":0.5,"u":18446744073709551615})");
}

TEST(JsonWriter, RecordsAreWrittenByTheirTableInTableOrder) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      // Document order does not matter; what has no writer is left out.
      {R"({"origin": "x", "tags": ["b", "a"], "seen": 7, "side": "left", "id": "e1"})",
       R"({"id":"e1","side":"left","seen":7,"tags":["b","a"]})"},
      // An optional member that holds nothing is null, a custom writer sees the value inside the optional.
      {R"({"id": "e2", "side": null})", R"({"id":"e2","side":null,"seen":null,"tags":[]})"},
      {R"({"id": "e3", "side": "right", "seen": 18446744073709551615})",
       R"({"id":"e3","side":"right","seen":18446744073709551615,"tags":[]})"},
  };
  for (const auto& [text, expected] : cases) {
    const Entry entry = json::read_fields(json::parse(text), "struct Entry", entry_fields);
    const auto written = json::write_fields(entry, entry_fields);
    EXPECT_EQ(written.dump(), expected) << text;
    // What is written reads back to the same record, apart from what is never written.
    const Entry back = json::read_fields(json::parse(written.dump()), "struct Entry", entry_fields);
    EXPECT_EQ(back.id, entry.id);
    EXPECT_EQ(back.side, entry.side);
    EXPECT_EQ(back.seen, entry.seen);
    EXPECT_EQ(back.tags, entry.tags);
    EXPECT_EQ(back.origin, "");
  }
  const std::vector<Entry> list = {Entry{"a", Side::left, 1, {}, ""}, Entry{"b", {}, {}, {"t"}, ""}};
  EXPECT_EQ(json::write_list(list, [](const Entry& e) { return json::write_fields(e, entry_fields); }).dump(),
            R"([{"id":"a","side":"left","seen":1,"tags":[]},{"id":"b","side":null,"seen":null,"tags":["t"]}])");
}

TEST(JsonWriter, PrettyUsesTwoSpacesAndRecordOrder) {
  nlohmann::ordered_json value;
  value["zeta"] = 1;
  value["alpha"] = nlohmann::ordered_json::array();
  value["nested"] = {{"k", "v"}};
  EXPECT_EQ(json::pretty(value), "{\n  \"zeta\": 1,\n  \"alpha\": [],\n  \"nested\": {\n    \"k\": \"v\"\n  }\n}");
}

TEST(JsonValue, PlainValuesReadAsNlohmannWouldAndDeepOrBrokenTextIsRefused) {
  EXPECT_EQ(json::parse_value(R"({"a":[1,-2,3.5,"x",null,true],"a":{"b":{}}})"),
            nlohmann::json::parse(R"({"a":{"b":{}}})"));
  EXPECT_EQ(json::parse_value(" \"\\u00fc\" "), nlohmann::json("\xc3\xbc"));
  // Nested far too deep to copy or print safely: refused like any broken document, and the program goes on.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  const std::vector<std::pair<std::string, std::string>> refused = {
      {deep, "recursion limit exceeded at line 1 column "},
      {R"({"a": [1, 2})", "expected `,` or `]` at line 1 column "},
      {"\"\xff\"", "invalid UTF-8"},
      {"", "EOF while parsing a value at line 1 column 0"},
  };
  for (const auto& [text, message] : refused) {
    EXPECT_EQ(error_of([&] { json::parse_value(text); }).rfind(message, 0), 0u) << text.substr(0, 20);
  }
}

namespace {

// `before`, `count` copies of `item` joined by commas, then `after`.
std::string repeated(std::string_view before, std::string_view item, std::size_t count, std::string_view after) {
  std::string out(before);
  out.reserve(before.size() + count * (item.size() + 1) + after.size());
  for (std::size_t i = 0; i < count; ++i) {
    if (i) out += ',';
    out += item;
  }
  out += after;
  return out;
}

}  // namespace

// A plain value, which costs far more per value than a Node document, holds at most max_values values whatever
// their shape; one more is refused where the value that is one too many begins. The same documents read as Nodes,
// whose memory follows their bytes, through the record reader too. Long strings are bytes, not values.
TEST(JsonReader, ADocumentIsHeldToABudgetOfValues) {
  struct Shape {
    std::string name;
    std::string before, item, after;
    std::size_t outer;     // values in `before`
    std::size_t per_item;  // values in one item
    std::size_t tail;      // from where the first value past the budget begins to the end of the text
    bool as_records;       // read through the record reader too (its count is the same code; it is slower)
  };
  const std::vector<Shape> shapes = {
      {"numbers", "[", "0", "]", 1, 1, 2, true},
      {"empty objects", "[", "{}", "]", 1, 1, 3, false},
      {"empty lists", "[", "[]", "]", 1, 1, 3, false},
      {"one-member objects", "[[],", R"({"a":null})", "]", 2, 2, 11, true},
      {"members of one object", "{", R"("a":true)", "}", 1, 1, 5, false},
      {"inside a record", R"({"id":"x","list":[)", "false", "]}", 3, 1, 7, false},
  };
  for (const auto& shape : shapes) {
    SCOPED_TRACE(shape.name);
    const std::size_t fits = (json::max_values - shape.outer) / shape.per_item;
    ASSERT_EQ(shape.outer + fits * shape.per_item, json::max_values);
    const std::string full = repeated(shape.before, shape.item, fits, shape.after);
    const std::string over = repeated(shape.before, shape.item, fits + 1, shape.after);
    const std::string expected = fmt::format("value limit exceeded at line 1 column {}", over.size() - shape.tail);
    EXPECT_NO_THROW(json::parse_json(full));
    if (shape.as_records) EXPECT_NO_THROW(json::parse(full));
    EXPECT_NO_THROW(json::parse(over));
    EXPECT_EQ(error_of([&] { json::parse_value(over); }), expected);
    // Told apart from broken JSON, which the text within the budget is with its last byte cut.
    EXPECT_THROW(json::parse_value(over), json::ValueLimitExceeded);
    try {
      json::parse_value(full.substr(0, full.size() - 1));
    } catch (const json::ValueLimitExceeded&) {
      ADD_FAILURE() << "a syntax error read as too many values";
    } catch (const zarvo_core::Error&) {
    }
  }

  const std::string text(24u << 20, 'x');
  EXPECT_EQ(json::parse("[\"" + text + "\"]").items().at(0).string(), text);
  EXPECT_EQ(json::parse_value("{\"k\":\"" + text + "\"}")["k"], text);
}

// A document that keeps the text it was given reads and fails as one that copied it.
TEST(JsonReader, AKeptTextReadsAsACopiedOne) {
  for (const std::string text : {R"({"a":["x\u00e9",1.5,null]})", "\xEF\xBB\xBF [1,2]", R"({"a":)", "[1] 2"}) {
    SCOPED_TRACE(text);
    const std::string copied = error_of([&] { (void)json::parse(text); });
    EXPECT_EQ(error_of([&] { (void)json::parse_owned(text); }), copied);
    if (copied == "<no error>") EXPECT_EQ(json::to_json(json::parse_owned(text)), json::to_json(json::parse(text)));
  }
}

// A leading UTF-8 byte-order mark, which other programs write in front of their files, is passed over by every
// reader; anywhere else it is no white space.
TEST(JsonReader, PassesOverALeadingByteOrderMark) {
  const std::string bom = "\xEF\xBB\xBF";
  EXPECT_EQ(json::parse_value(bom + R"({"a":[1]})"), nlohmann::json({{"a", {1}}}));
  EXPECT_EQ(json::parse_json(bom + "  7"), 7);
  EXPECT_EQ(json::parse_object(bom + "\n{\"id\":\"x\"}", "struct Instance").members().at(0).second.string(), "x");
  EXPECT_EQ(error_of([&] { json::parse(bom); }), "EOF while parsing a value at line 1 column 0");
  EXPECT_EQ(error_of([&] { json::parse(" " + bom + "1"); }), "expected value at line 1 column 2");
  EXPECT_EQ(error_of([&] { json::parse(bom + bom + "1"); }), "expected value at line 1 column 1");
}
