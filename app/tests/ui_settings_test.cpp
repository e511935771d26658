// The page's settings document (defaults, load, migration, completion, save) and the play statistics, through
// their command rows where the page reaches them.

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "commands/registry.hpp"
#include "row_runner.hpp"
#include "ui_settings/document.hpp"
#include "ui_settings/stats.hpp"
#include "zarvo_fakes/test_support.hpp"

using namespace zarvo_app;
using nlohmann::json;
using zarvo_fakes::read_text;
using zarvo_fakes::TempDir;
using zarvo_fakes::write_text;
namespace fs = std::filesystem;

namespace {

// Checks the page's settings file and the play statistics against real files in a temporary
// folder. Settings go through the command rows, so a load or save takes the page's route: runner,
// command table, then the UiState handed to Managed. Sessions are recorded by calling
// record_session directly on that same UiState and read back through a row, so both ends share one
// stats.json. Tests plant a file, run a load, save or record, then compare the answer and the
// bytes on disk. The tests of defaults, versions, merging and migration use plain JSON values and
// need no folder.
class UiSettings : public ::testing::Test {
 protected:
  // The members are built before this body runs, so runner_ already exists when the rows are
  // registered and must see what is added to table_ later. Managed gets the very UiState the tests
  // hold, which lets them plant files where the commands look.
  UiSettings() {
    managed_.manage_ui(ui_);
    register_settings_doc_commands(table_);
  }

  fs::path file() const { return ui_->dir / "settings.json"; }
  fs::path stats() const { return ui_->dir / "stats.json"; }
  json load() { return runner_.ok("load_ui_settings"); }
  // Returns the whole outcome and, unlike load(), does not expect success, so a test can look at
  // either ok or error.
  rows::Outcome save(const json& settings) { return runner_.run("save_ui_settings", {{"settings", settings}}); }
  // Files of the folder whose name starts with `prefix`.
  std::vector<fs::path> files_starting(const std::string& prefix) const {
    std::vector<fs::path> out;
    // A folder that was never created counts as holding no files; directory_iterator would throw
    // on it.
    if (!fs::exists(ui_->dir)) return out;
    for (const auto& entry : fs::directory_iterator(ui_->dir)) {
      if (entry.path().filename().string().starts_with(prefix)) out.push_back(entry.path());
    }
    return out;
  }

  // The order of these members matters: the initializers below use dir_.path(), managed_ takes
  // state_, and runner_ takes table_ and managed_. Destruction runs the other way, so the folder
  // outlives everything that points into it.
  TempDir dir_;
  std::shared_ptr<AppState> state_ = std::make_shared<AppState>(dir_.path() / "data", zarvo_core::http_client());
  std::shared_ptr<UiState> ui_ = std::make_shared<UiState>(dir_.path() / "config");
  Managed managed_{state_};
  CommandTable table_;
  rows::RowRunner runner_{table_, managed_};
};

// Recurses through objects and arrays, building the path on the way down, and calls f at numbers
// only. Array elements share one path without an index: the 1 in {"a":{"b":[1]}} is reported as
// ".a.b[]". Strings, booleans and nulls are passed over.
void walk_numbers(const json& value, const std::string& path, const std::function<void(const std::string&, const json&)>& f) {
  if (value.is_object()) {
    for (const auto& [key, child] : value.items()) walk_numbers(child, path + "." + key, f);
  } else if (value.is_array()) {
    for (const auto& child : value) walk_numbers(child, path + "[]", f);
  } else if (value.is_number()) {
    f(path, value);
  }
}

}  // namespace

TEST(UiSettingsDefaults, KeyOrderAndValueTypes) {
  const json d = ui_settings::defaults();
  std::vector<std::string> keys;
  for (const auto& [key, value] : d.items()) keys.push_back(key);
  // The JSON object keeps its keys sorted by byte, not in the order they were added. Capitals come
  // before small letters, which puts "instancePage" and "instanceSync" ahead of "instances".
  EXPECT_EQ(keys, (std::vector<std::string>{"appearance", "behavior", "favorites", "home", "inGame", "instancePage",
                                            "instanceSync", "instances", "language", "library", "schemaVersion",
                                            "search", "shortcuts", "sidebar", "skins"}));
  // The presence check has to come first and has to stop the test: operator[] on a const object
  // must not be used with a key that is absent. The key must exist and hold null, so that merging
  // accepts whatever kind the page stores there.
  ASSERT_TRUE(d["appearance"].contains("accent"));
  EXPECT_TRUE(d["appearance"]["accent"].is_null());
  // Only the two scales are floating-point; every other number stays an integer when written.
  walk_numbers(d, "", [](const std::string& path, const json& number) {
    const bool is_float = path == ".appearance.uiScale" || path == ".appearance.background.panelOpacity";
    EXPECT_EQ(number.is_number_float(), is_float) << path;
  });
  const std::string text = d.dump(2);
  EXPECT_NE(text.find("\"uiScale\": 1.0"), std::string::npos);
  EXPECT_NE(text.find("\"panelOpacity\": 0.85"), std::string::npos);
  // The line break right after the 0 pins two things: the number is written as an integer, not
  // 0.0, and lastCheck is the last key of its object, with no comma following.
  EXPECT_NE(text.find("\"lastCheck\": 0\n"), std::string::npos);
  EXPECT_EQ(d["sidebar"]["items"].size(), 6u);
  EXPECT_EQ(d["instanceSync"]["categories"], json({"options", "servers"}));
  EXPECT_EQ(d["schemaVersion"], 1);
}

// Whatever is not a non-negative integer counts as version 0, the schema that migration starts
// from and that a save refuses. The kind decides, not the value: 1.0 gives 0 although it equals 1.
TEST(UiSettingsDocument, SchemaVersionCountsOnlyNonNegativeIntegers) {
  const std::vector<std::pair<std::string, std::uint64_t>> cases = {
      {R"({"schemaVersion":1})", 1},   {R"({"schemaVersion":7})", 7},    {R"({"schemaVersion":1.0})", 0},
      {R"({"schemaVersion":-1})", 0},  {R"({"schemaVersion":"1"})", 0},  {R"({"schemaVersion":null})", 0},
      {R"({})", 0},                    {R"([1])", 0},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(ui_settings::schema_version(json::parse(text)), expected) << text;
}

TEST(UiSettingsDocument, MergeDecidesByKind) {
  const json fallback = {{"a", {{"x", 1}, {"y", "s"}}}, {"f", 0.5}, {"n", nullptr}, {"list", {1, 2}}, {"b", true}};
  const json document = {{"a", {{"x", "wrong"}, {"extra", 3}}},  // a wrong kind gives way, unknown keys stay
                         {"f", 2},                                 // integers and floats are one kind
                         {"n", {{"any", "thing"}}},                // a null default takes anything
                         {"list", {9}},                            // arrays are taken whole
                         {"b", nullptr}};                          // a null document value takes the default
  // The object under "a" is merged key by key: "wrong" is no number, so x returns to 1, the absent
  // y is filled in, and extra stays. The list becomes [9], not [9, 2], since arrays are not merged
  // by element.
  const json merged = ui_settings::merge_defaults(document, fallback);
  EXPECT_EQ(merged, json({{"a", {{"x", 1}, {"y", "s"}, {"extra", 3}}},
                          {"f", 2},
                          {"n", {{"any", "thing"}}},
                          {"list", {9}},
                          {"b", true}}));
  // The same rule holds at the top: a document that is no object at all gives way to the whole
  // fallback.
  EXPECT_EQ(ui_settings::merge_defaults("text", fallback), fallback);
}

TEST(UiSettingsDocument, MigrateMovesTheOldTopLevelKeys) {
  const json migrated = ui_settings::migrate({{"accent", "#ff0000"}, {"layout", "classic"}});
  json expected = ui_settings::defaults();
  expected["appearance"]["accent"] = "#ff0000";
  expected["instancePage"]["layout"] = "classic";
  // Comparing the whole document also shows that the old top-level keys are gone and that
  // schemaVersion is now 1.
  EXPECT_EQ(migrated, expected);

  // A target of another kind cannot be read anyway: it becomes an object that keeps the moved value.
  const json odd = ui_settings::migrate({{"accent", "#00ff00"}, {"appearance", "dark"}, {"instancePage", nullptr},
                                         {"layout", "modern"}});
  EXPECT_EQ(odd["appearance"]["accent"], "#00ff00");
  // The theme was in neither the old keys nor the string "dark"; it comes from the defaults, which
  // are filled in around the moved accent.
  EXPECT_EQ(odd["appearance"]["theme"], "zarvo-violet");
  EXPECT_EQ(odd["instancePage"]["layout"], "modern");

  // Schema 1 keeps top-level keys it does not know, these names included.
  const json current = ui_settings::migrate({{"schemaVersion", 1}, {"accent", "#123456"}});
  EXPECT_EQ(current["accent"], "#123456");
  EXPECT_TRUE(current["appearance"]["accent"].is_null());
  EXPECT_EQ(ui_settings::migrate(json::array()), ui_settings::defaults());
}

TEST_F(UiSettings, MissingFileGivesTheDefaultsAndWritesNothing) {
  EXPECT_EQ(load(), json({{"settings", ui_settings::defaults()}, {"notice", nullptr}, {"readOnly", false},
                          {"existed", false}}));
  // Even the folder must not appear: a load that finds nothing leaves the disk as it was.
  EXPECT_FALSE(fs::exists(ui_->dir));
}

TEST_F(UiSettings, StoredDocumentsAreCompletedAndMigrated) {
  struct Case {
    const char* stored;
    // Each case starts from a fresh copy of the defaults and applies only its own differences, so
    // the comparison also catches a change to any setting the stored text does not mention.
    std::function<void(json&)> expect;  // changes to the defaults the load must show
  };
  const std::vector<Case> cases = {
      {R"({"schemaVersion":1,"library":{"cardFields":["name"]}})",
       [](json& d) { d["library"]["cardFields"] = {"name"}; }},
      {R"({"schemaVersion":1,"appearance":"pink"})", [](json&) {}},
      {R"({"schemaVersion":1,"zzz":{"kept":true},"language":"de"})",
       [](json& d) {
         d["zzz"] = {{"kept", true}};
         d["language"] = "de";
       }},
      {R"({"accent":"#abcdef","layout":"classic"})",
       [](json& d) {
         d["appearance"]["accent"] = "#abcdef";
         d["instancePage"]["layout"] = "classic";
       }},
  };
  for (const auto& c : cases) {
    write_text(file(), c.stored);
    json expected = ui_settings::defaults();
    c.expect(expected);
    const json answer = load();
    EXPECT_EQ(answer["settings"], expected) << c.stored;
    EXPECT_EQ(answer["notice"], nullptr) << c.stored;
    EXPECT_EQ(answer["existed"], true) << c.stored;
    EXPECT_EQ(answer["readOnly"], false) << c.stored;
    // This includes the last case, which has no schemaVersion: its migrated form appears in the
    // answer while settings.json keeps the old text.
    EXPECT_EQ(read_text(file()), c.stored) << "load never writes the document";
  }
}

TEST_F(UiSettings, FractionalSchemaOneCountsAsTheOldSchema) {
  const std::string stored = R"({"schemaVersion":1.0,"accent":"#102030"})";
  write_text(file(), stored);
  // A backup from an earlier migration is already in place, so the check at the end shows that it
  // is replaced by the text just migrated.
  write_text(ui_->dir / "settings.json.v0.bak", "older copy");
  const json settings = load()["settings"];
  // The text is compared because 1 and 1.0 are equal as JSON numbers. Merging alone would keep the
  // stored 1.0, as both are one kind, so migration has to set the integer itself.
  EXPECT_EQ(settings["schemaVersion"].dump(), "1");
  EXPECT_EQ(settings["appearance"]["accent"], "#102030");
  EXPECT_FALSE(settings.contains("accent"));
  EXPECT_EQ(read_text(ui_->dir / "settings.json.v0.bak"), stored);
}

TEST_F(UiSettings, NewerSchemaIsReadOnlyUntilTheFileIsGone) {
  const std::string stored = R"({"schemaVersion":2,"language":"de","future":[1]})";
  write_text(file(), stored);
  const json answer = load();
  EXPECT_EQ(answer["readOnly"], true);
  EXPECT_EQ(answer["existed"], true);
  EXPECT_EQ(answer["notice"], "settings.json was written by a newer version of Zarvo (schema 2). It is used read-only.");
  EXPECT_EQ(answer["settings"]["schemaVersion"], 2);
  EXPECT_EQ(answer["settings"]["language"], "de");
  EXPECT_EQ(answer["settings"]["future"], json({1}));
  EXPECT_EQ(answer["settings"]["home"], ui_settings::defaults()["home"]);

  const json current = ui_settings::defaults();
  // The document sent is a valid schema 1; it is the file on disk that causes the refusal. Once
  // that file is removed the same save succeeds with no load in between, so the decision rests on
  // the file at the time of the save, not on a remembered read-only state.
  EXPECT_EQ(save(current).error, "settings.json was written by a newer version of Zarvo and is not overwritten");
  EXPECT_EQ(read_text(file()), stored);
  fs::remove(file());
  EXPECT_TRUE(save(current).ok);
  EXPECT_EQ(json::parse(read_text(file())), current);
}

TEST_F(UiSettings, UnusableFilesAreMovedAsideWithTheirContent) {
  // Only the first text fails to parse. The other two are valid JSON but no objects, and are
  // treated the same way.
  for (const std::string stored : {"{not json", "[1,2]", "\"text\""}) {
    // Copies from the previous round are removed, so the single one found below belongs to this
    // text.
    for (const auto& old : files_starting("settings.json.corrupt-")) fs::remove(old);
    write_text(file(), stored);
    const json answer = load();
    const auto aside = files_starting("settings.json.corrupt-");
    ASSERT_EQ(aside.size(), 1u) << stored;
    EXPECT_EQ(read_text(aside[0]), stored);
    EXPECT_FALSE(fs::exists(file()));
    // existed is true although settings.json is gone by now: it tells whether the load found a
    // file, not whether one remains.
    EXPECT_EQ(answer, json({{"settings", ui_settings::defaults()},
                            {"notice", "settings.json could not be read. It was moved to " + aside[0].string()},
                            {"readOnly", false},
                            {"existed", true}}));
  }
}

TEST_F(UiSettings, DocumentsNestedTooDeepAreDamagedDocuments) {
  // The brackets balance, so the text is well-formed JSON and its depth alone makes it unusable.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  const std::string settings = R"({"schemaVersion":1,"x":)" + deep + "}";
  write_text(file(), settings);
  const json answer = load();
  const auto aside = files_starting("settings.json.corrupt-");
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(answer["notice"], "settings.json could not be read. It was moved to " + aside[0].string());
  EXPECT_EQ(answer["settings"], ui_settings::defaults());

  const std::string stats_text = R"({"sessions":)" + deep + R"(,"version":1})";
  write_text(stats(), stats_text);
  EXPECT_EQ(runner_.ok("get_sessions"), json::array());
  ui_settings::record_session(*ui_, "a", 1, 2);
  EXPECT_EQ(read_text(stats()), R"({"sessions":[{"id":"a","secs":2,"start":1}],"version":1})");
  const auto stats_aside = files_starting("stats.json.corrupt-");
  ASSERT_EQ(stats_aside.size(), 1u);
  EXPECT_EQ(read_text(stats_aside[0]), stats_text);
}

// Opening a FIFO for reading normally waits until a writer appears, so a plain open would hang
// here. The final read succeeds because recording has put an ordinary file with the new session at
// that path.
TEST_F(UiSettings, AFifoInPlaceOfTheStatisticsNeverBlocks) {
  fs::create_directories(ui_->dir);
  ASSERT_EQ(::mkfifo(stats().c_str(), 0600), 0);
  EXPECT_EQ(runner_.ok("get_sessions"), json::array());
  ui_settings::record_session(*ui_, "a", 1, 2);
  EXPECT_EQ(read_text(stats()), R"({"sessions":[{"id":"a","secs":2,"start":1}],"version":1})");
}

TEST_F(UiSettings, TheTwoMebibyteCap) {
  // A document whose pretty form is exactly the cap is written; one byte more is refused.
  const json empty_pad = {{"schemaVersion", 1}, {"pad", ""}};
  // The cap applies to the indented text, so the size of everything around the padding is taken
  // off first. That frame is 37 bytes, which at a cap of 2097152 leaves 2097115 letters.
  const std::size_t pad = ui_settings::settings_cap - empty_pad.dump(2).size();
  const json at_cap = {{"schemaVersion", 1}, {"pad", std::string(pad, 'a')}};
  ASSERT_EQ(at_cap.dump(2).size(), ui_settings::settings_cap);
  EXPECT_TRUE(save(at_cap).ok);
  EXPECT_EQ(fs::file_size(file()), ui_settings::settings_cap);
  EXPECT_EQ(load()["settings"]["pad"].get<std::string>().size(), pad);

  const json over = {{"schemaVersion", 1}, {"pad", std::string(pad + 1, 'a')}};
  EXPECT_EQ(save(over).error, "The settings are too large");
  EXPECT_EQ(fs::file_size(file()), ui_settings::settings_cap);

  // A file over the cap on disk is not read: defaults, read-only, with the size in the notice.
  write_text(file(), std::string(ui_settings::settings_cap + 1, ' '));
  const json answer = load();
  // The size is rounded up to whole KB: 2097153 bytes is one byte over 2048 KB and shows as 2049,
  // so the notice never names a size equal to the limit.
  EXPECT_EQ(answer["notice"], "The file is too large (2049 KB, at most 2048 KB)");
  EXPECT_EQ(answer["readOnly"], true);
  EXPECT_EQ(answer["existed"], true);
  EXPECT_EQ(answer["settings"], ui_settings::defaults());
  // Unlike a damaged document, an oversized one stays where it is under its own name.
  EXPECT_EQ(fs::file_size(file()), ui_settings::settings_cap + 1);
}

TEST_F(UiSettings, SaveRefusals) {
  const std::vector<std::pair<json, std::string>> cases = {
      {json::array(), "The settings must be a JSON object"},
      {"text", "The settings must be a JSON object"},
      {json::object(), "Unsupported schema version 0"},
      {{{"schemaVersion", 1.0}}, "Unsupported schema version 0"},
      {{{"schemaVersion", 3}}, "Unsupported schema version 3"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(save(value).error, text) << value.dump();
  EXPECT_FALSE(fs::exists(file()));
  // Run without the save() helper, which would add the settings key. The missing argument is
  // reported with a text of its own, apart from the refusals above.
  EXPECT_EQ(runner_.error("save_ui_settings", json::object()),
            "invalid args `settings` for command `save_ui_settings`: command save_ui_settings missing required key "
            "settings");
}

TEST_F(UiSettings, SaveWritesThePageDocumentSortedAndPretty) {
  write_text(file(), "{broken");  // a stored file that is not JSON does not stop a save
  const json sent = json::parse(R"({"zeta":1,"schemaVersion":1,"Alpha":{"b":[1,{"d":2,"c":3}],"a":null}})");
  ASSERT_TRUE(save(sent).ok);
  // A save writes just what was sent, without filling in defaults. Keys are sorted at every level,
  // with "Alpha" first because capitals sort before small letters; array order is kept, and no
  // line break ends the file.
  EXPECT_EQ(read_text(file()),
            "{\n  \"Alpha\": {\n    \"a\": null,\n    \"b\": [\n      1,\n      {\n        \"c\": 3,\n        \"d\": 2\n"
            "      }\n    ]\n  },\n  \"schemaVersion\": 1,\n  \"zeta\": 1\n}");
  EXPECT_FALSE(fs::exists(ui_->dir / "settings.tmp"));
  // The extra keys come back through the next load, completed with the defaults.
  const json loaded = load()["settings"];
  EXPECT_EQ(loaded["zeta"], 1);
  EXPECT_EQ(loaded["Alpha"], sent["Alpha"]);
  EXPECT_EQ(loaded["library"], ui_settings::defaults()["library"]);
}

TEST_F(UiSettings, WriteFailureGivesTheSystemTextNamingTheFile) {
  // A directory in the file's place makes the write fail whatever the user's permissions.
  fs::create_directories(file());
  EXPECT_EQ(save(ui_settings::defaults()).error, "writing " + file().string() + ": Is a directory (os error 21)");
  EXPECT_TRUE(fs::is_directory(file()));
  EXPECT_FALSE(fs::exists(ui_->dir / "settings.tmp"));
  const json answer = load();
  EXPECT_EQ(answer["readOnly"], true);
  // Here the system text stands alone, without the "writing" prefix of a save. The answer is
  // read-only, so the page is told not to save over something that could not be read.
  EXPECT_EQ(answer["notice"], "Is a directory (os error 21)");
}

// ---- Play statistics ----

TEST_F(UiSettings, RecordingSessions) {
  // A session of zero seconds is dropped before anything is written, so not even the file is
  // created. One second, as for beta below, is enough to be kept.
  ui_settings::record_session(*ui_, "alpha", 1700000000, 0);
  EXPECT_FALSE(fs::exists(stats()));
  EXPECT_EQ(runner_.ok("get_sessions"), json::array());

  ui_settings::record_session(*ui_, "alpha", 1700000000, 65);
  EXPECT_EQ(read_text(stats()), R"({"sessions":[{"id":"alpha","secs":65,"start":1700000000}],"version":1})");
  ui_settings::record_session(*ui_, "beta", 1700000100, 1);
  EXPECT_EQ(runner_.ok("get_sessions"), json::parse(R"([{"id":"alpha","secs":65,"start":1700000000},
                                                         {"id":"beta","secs":1,"start":1700000100}])"));
}

TEST_F(UiSettings, StoredStatisticsOfOtherShapes) {
  // Other keys and unexpected fields stay as they were.
  write_text(stats(), R"({"version":1,"note":"x","sessions":[{"id":"a","start":1,"secs":2,"extra":[true]}]})");
  EXPECT_EQ(runner_.ok("get_sessions"), json::parse(R"([{"id":"a","start":1,"secs":2,"extra":[true]}])"));
  ui_settings::record_session(*ui_, "b", 10, 20);
  EXPECT_EQ(read_text(stats()),
            R"({"note":"x","sessions":[{"extra":[true],"id":"a","secs":2,"start":1},{"id":"b","secs":20,"start":10}],"version":1})");

  // An object without a sessions array is never written to.
  for (const std::string stored : {R"({"version":1})", R"({"version":1,"sessions":{}})"}) {
    write_text(stats(), stored);
    ui_settings::record_session(*ui_, "b", 10, 20);
    EXPECT_EQ(read_text(stats()), stored);
    EXPECT_EQ(runner_.ok("get_sessions"), json::array());
  }

  // A file that is not JSON is kept aside and a fresh document holds the new record.
  write_text(stats(), "{\"sessions\":[{\"id\":\"lost?\"");
  EXPECT_EQ(runner_.ok("get_sessions"), json::array());
  ui_settings::record_session(*ui_, "c", 5, 6);
  EXPECT_EQ(read_text(stats()), R"({"sessions":[{"id":"c","secs":6,"start":5}],"version":1})");
  const auto aside = files_starting("stats.json.corrupt-");
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(read_text(aside[0]), "{\"sessions\":[{\"id\":\"lost?\"");
}

TEST_F(UiSettings, TheOldestSessionsGiveWayAtTheCap) {
  json sessions = json::array();
  // The start values run from 0 to max_sessions - 1 and so name each entry's position. One more
  // record pushes out start 0: the list then begins at 1, and max_sessions - 1 comes just before
  // the new entry.
  for (std::size_t i = 0; i < ui_settings::max_sessions; ++i) {
    sessions.push_back({{"id", "i"}, {"secs", 1}, {"start", i}});
  }
  write_text(stats(), json({{"sessions", sessions}, {"version", 1}}).dump());
  ui_settings::record_session(*ui_, "new", 99999, 7);
  const json stored = runner_.ok("get_sessions");
  ASSERT_EQ(stored.size(), ui_settings::max_sessions);
  EXPECT_EQ(stored.front()["start"], 1);
  EXPECT_EQ(stored[stored.size() - 2]["start"], ui_settings::max_sessions - 1);
  EXPECT_EQ(stored.back(), json({{"id", "new"}, {"secs", 7}, {"start", 99999}}));
}

TEST_F(UiSettings, GamesEndingTogetherKeepEverySession) {
  constexpr int threads = 8;
  constexpr int each = 25;
  std::vector<std::thread> games;
  for (int t = 0; t < threads; ++t) {
    games.emplace_back([this, t] {
      // The length is 1 + i because a session of 0 seconds would not be recorded and the count
      // would fall short.
      for (int i = 0; i < each; ++i) ui_settings::record_session(*ui_, "game" + std::to_string(t), i, 1 + i);
    });
  }
  for (auto& game : games) game.join();
  const json stored = runner_.ok("get_sessions");
  // Each record adds to one shared file, so two overlapping updates could lose a session unless
  // they take turns. All 8 * 25 = 200 must be there, which also needs max_sessions to be at least
  // 200.
  EXPECT_EQ(stored.size(), static_cast<std::size_t>(threads * each));
  for (int t = 0; t < threads; ++t) {
    const auto count = std::count_if(stored.begin(), stored.end(),
                                     [&](const json& s) { return s["id"] == "game" + std::to_string(t); });
    EXPECT_EQ(count, each) << t;
  }
  // The prefix also matches set-aside copies such as stats.json.corrupt-, so a single match means
  // that no thread ever took a half-written file for a damaged one.
  EXPECT_TRUE(files_starting("stats.").size() == 1);
}
