// The Bedrock list through its command rows, on a temporary configuration folder.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include <fmt/format.h>

#include "bedrock/bedrock.hpp"
#include "zarvo_core/base/json.hpp"
#include "commands/registry.hpp"
#include "row_runner.hpp"
#include "zarvo_fakes/test_support.hpp"

using namespace zarvo_app;
using nlohmann::json;
using zarvo_fakes::read_text;
using zarvo_fakes::ScopedEnv;
using zarvo_fakes::write_text;
namespace fs = std::filesystem;

namespace {

// The answer of the game operations where these tests run. It also shows how far a command got: a
// test that sees it knows the earlier checks, such as the one for the id, were passed.
const std::string windows_only = "Bedrock instances work on Windows only";
const std::string missing = "This instance does not exist";

// The fixture keeps the configuration folder apart from the data folder. Neither is made here, so
// a test can tell whether a command created the configuration folder.
class BedrockList : public ::testing::Test {
 protected:
  BedrockList() {
    register_bedrock_commands(table_);
    managed_.manage_ui(ui_);
  }
  json ok(const std::string& name, json args = json::object()) { return runner_.ok(name, std::move(args)); }
  std::string error(const std::string& name, json args = json::object()) { return runner_.error(name, std::move(args)); }
  // Built from ui_->dir on each call, so it follows a test that points the folder elsewhere.
  fs::path file() const { return ui_->dir / "bedrock.json"; }
  std::vector<std::string> listed() {
    std::vector<std::string> out;
    // The answer needs a name of its own: looping over ok(...)["instances"] directly would leave a
    // reference into a temporary that is already destroyed (before C++23).
    const json state = ok("bedrock_state");
    for (const auto& entry : state["instances"]) out.push_back(entry["id"].get<std::string>() + "=" + entry["name"].get<std::string>());
    return out;
  }
  // Writes the text as it is, past the checks of the commands, to set up files they would not
  // produce themselves.
  void store(const std::string& text) { write_text(file(), text); }

  // Members are built in this order: the two states need the temporary folder's path, managed_
  // needs state_, and runner_ needs the table and managed_.
  zarvo_fakes::TempDir temp_;
  std::shared_ptr<AppState> state_ = std::make_shared<AppState>(temp_.path() / "data", zarvo_core::http_client());
  std::shared_ptr<UiState> ui_ = std::make_shared<UiState>(temp_.path() / "config");
  Managed managed_{state_};
  CommandTable table_;
  rows::RowRunner runner_{table_, managed_};
};

TEST_F(BedrockList, TheStateWithoutAFileCreatesNothing) {
  // The dump pins every key and its value: with no file, "default" is the active instance and the
  // list is empty.
  EXPECT_EQ(ok("bedrock_state").dump(),
            R"({"active":"default","found":false,"instances":[],"problem":null,"restorable":false,"supported":false})");
  EXPECT_FALSE(fs::exists(ui_->dir));
}

TEST_F(BedrockList, CreatedEntriesAreListedInOrderAndWrittenPlainly) {
  const json first = ok("bedrock_create", {{"name", "  Survival  "}});
  EXPECT_EQ(first["name"], "Survival");
  // The digits are the clock in nanoseconds. Present times lie above 2^60, about 1.15e18, and
  // below 2^64, which gives exactly 16 hex digits.
  EXPECT_TRUE(std::regex_match(first["id"].get<std::string>(), std::regex("b[0-9a-f]{16}")));
  // Names may repeat, so only the id tells two entries apart, and it must differ even for two
  // calls in quick succession.
  const json second = ok("bedrock_create", {{"name", "Survival"}});
  EXPECT_NE(second["id"], first["id"]);
  const json state = ok("bedrock_state");
  EXPECT_EQ(state["instances"], json::array({{{"active", false}, {"default", false}, {"id", first["id"]}, {"name", "Survival"}},
                                             {{"active", false}, {"default", false}, {"id", second["id"]}, {"name", "Survival"}}}));
  // The file holds just id and name for each entry. The "active" and "default" fields of the
  // answer above are worked out for the page and not stored.
  EXPECT_EQ(read_text(file()), "{\n  \"instances\": [\n    {\n      \"id\": \"" + first["id"].get<std::string>() +
                                   "\",\n      \"name\": \"Survival\"\n    },\n    {\n      \"id\": \"" +
                                   second["id"].get<std::string>() + "\",\n      \"name\": \"Survival\"\n    }\n  ]\n}");
}

TEST_F(BedrockList, NamesAreTrimmedAndCountedInCharacters) {
  // Each "é" is one character but two bytes in UTF-8, so this name has 40 characters and 80 bytes.
  // A limit counted in bytes would refuse it.
  std::string forty;
  for (int i = 0; i < 40; ++i) forty += "é";
  EXPECT_EQ(ok("bedrock_create", {{"name", forty}})["name"], forty);
  EXPECT_EQ(error("bedrock_create", {{"name", forty + "é"}}), "The name is too long (40 characters at most)");
  // U+3000 is the ideographic space: trimming knows Unicode white space, so nothing is left of
  // this name.
  EXPECT_EQ(error("bedrock_create", {{"name", " \t\u3000"}}), "Give the instance a name");
  // The explicit length of 3 keeps the NUL and the "y"; built from the literal alone, the string
  // would end after "x".
  EXPECT_EQ(error("bedrock_create", {{"name", std::string("x\0y", 3)}}), "A name cannot contain a NUL character");
  // The name is checked before the id is looked up.
  EXPECT_EQ(error("bedrock_rename", {{"id", "nobody"}, {"name", " "}}), "Give the instance a name");
  EXPECT_EQ(listed().size(), 1u);
}

TEST_F(BedrockList, RenameAndDeleteKnowOnlyStoredEntries) {
  // Two entries share an id, and the third uses "default", which the loader drops because that id
  // belongs to the instance that is there without a file.
  store(R"({"instances":[{"id":"a1","name":"One"},{"id":"a1","name":"Two"},{"id":"default","name":"Hand-made"}]})");
  EXPECT_EQ(error("bedrock_rename", {{"id", "default"}, {"name", "x"}}), missing);
  EXPECT_EQ(error("bedrock_delete", {{"id", "default"}}), missing);
  // Ids are compared with their case, so "A1" does not find "a1".
  EXPECT_EQ(error("bedrock_rename", {{"id", "A1"}, {"name", "x"}}), missing);
  EXPECT_THAT(read_text(file()), ::testing::HasSubstr("Hand-made"));  // nothing written by a refusal
  // With a repeated id the rename changes only the first entry, whereas the delete below removes
  // both.
  EXPECT_EQ(ok("bedrock_rename", {{"id", "a1"}, {"name", " First "}}), nullptr);
  EXPECT_EQ(listed(), (std::vector<std::string>{"a1=First", "a1=Two"}));
  // A write stores the loaded entries, so the one the loader had dropped disappears with the first
  // successful change.
  EXPECT_EQ(read_text(file()).find("Hand-made"), std::string::npos);
  EXPECT_EQ(ok("bedrock_delete", {{"id", "a1"}}), nullptr);
  EXPECT_EQ(listed(), std::vector<std::string>{});
  EXPECT_EQ(read_text(file()), "{\n  \"instances\": []\n}");
}

TEST_F(BedrockList, RenamingToTheSameNameStillRewritesTheFile) {
  // The unknown keys "extra" and "other" make the rewrite visible: the name stays the same, yet
  // both keys are gone afterwards.
  store(R"({"instances":[{"id":"a1","name":"Same","extra":1}],"other":true})");
  ok("bedrock_rename", {{"id", "a1"}, {"name", "Same"}});
  EXPECT_EQ(read_text(file()), "{\n  \"instances\": [\n    {\n      \"id\": \"a1\",\n      \"name\": \"Same\"\n    }\n  ]\n}");
}

TEST_F(BedrockList, TheLoaderKeepsOnlyWellFormedEntries) {
  // The first three texts are valid JSON without an "instances" array. The long one holds an entry
  // for each rule: an id has 1 to 40 characters and no hyphen, is not "default", and the name must
  // be a string. Only the 40-character id passes, and with an empty name, which the loader accepts
  // although the commands refuse it. The last two texts do not parse and read as an empty list.
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {R"([{"id":"a1","name":"x"}])", {}},
      {R"({"other":[]})", {}},
      {R"({"instances":{"id":"a1","name":"x"}})", {}},
      {R"({"instances":[{"id":"a-1","name":"x"},{"id":")" + std::string(41, 'a') + R"(","name":"x"},)"
       R"({"id":"a2","name":5},{"id":"default","name":"x"},"a3",{"id":"","name":"x"},{"name":"x"},)"
       R"({"id":")" + std::string(40, 'b') + R"(","name":""}]})",
       {std::string(40, 'b') + "="}},
      {"", {}},
      {"{\"instances\": [", {}},
  };
  for (const auto& [text, expected] : cases) {
    store(text);
    EXPECT_EQ(listed(), expected) << text;
  }
  // Skipped elements are gone after the next write.
  store(R"({"instances":[{"id":"a-1","name":"x"},{"id":"ok","name":"kept"}]})");
  ok("bedrock_create", {{"name", "New"}});
  EXPECT_EQ(read_text(file()).find("a-1"), std::string::npos);
  // The kept entry "ok" and the new one.
  EXPECT_EQ(listed().size(), 2u);
}

TEST_F(BedrockList, AFileThatDoesNotParseIsKeptAsideBeforeTheNextWrite) {
  store("{\"instances\": [ broken");
  EXPECT_EQ(listed(), std::vector<std::string>{});
  EXPECT_EQ(read_text(file()), "{\"instances\": [ broken");  // reading never moves it
  ok("bedrock_create", {{"name", "Fresh"}});
  std::vector<std::string> aside;
  // The end of the set-aside file's name is not fixed, so the folder is searched by the prefix.
  // Comparing the whole vector also shows that exactly one copy was made, with the old bytes.
  for (const auto& entry : fs::directory_iterator(ui_->dir)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind("bedrock.json.corrupt-", 0) == 0) aside.push_back(read_text(entry.path()));
  }
  EXPECT_EQ(aside, std::vector<std::string>{"{\"instances\": [ broken"});
  EXPECT_EQ(listed().size(), 1u);
}

TEST_F(BedrockList, ASaveThatCannotCreateTheFolderChangesNothing) {
  // A plain file stands where the parent of the configuration folder would be, so the folder
  // cannot be created.
  write_text(temp_.path() / "blocker", "a file");
  ui_->dir = temp_.path() / "blocker" / "config";
  // The wording before the error number comes from the system, so only the marker is checked.
  EXPECT_THAT(error("bedrock_create", {{"name", "x"}}), ::testing::HasSubstr("(os error"));
  EXPECT_EQ(read_text(temp_.path() / "blocker"), "a file");
}

TEST_F(BedrockList, AChangeThatWouldPassTheReadersCapIsRefusedAndTheListKept) {
  // One long stored name fills the file so that a 40-byte name for the second entry lands exactly on the cap.
  const auto document = [](std::size_t filler, const std::string& second) {
    // Repeats the layout the list is written in, byte for byte. The sizes worked out from it are
    // only right as long as both agree.
    return "{\n  \"instances\": [\n    {\n      \"id\": \"a1\",\n      \"name\": \"" + std::string(filler, 'x') +
           "\"\n    },\n    {\n      \"id\": \"a2\",\n      \"name\": \"" + second + "\"\n    }\n  ]\n}";
  };
  // The cap less everything but the filler. With "short" in place of the 40-byte name the stored
  // file starts 35 bytes below the cap.
  const std::size_t filler = bedrock::store_cap - document(0, std::string(40, 'n')).size();
  store(document(filler, "short"));
  const auto count = [&] { return bedrock::load_store(ui_->dir).size(); };

  EXPECT_EQ(ok("bedrock_rename", {{"id", "a2"}, {"name", std::string(40, 'n')}}), nullptr);
  // The cap itself is still allowed; only a larger file is refused.
  EXPECT_EQ(fs::file_size(file()), bedrock::store_cap);
  EXPECT_EQ(count(), 2u);

  std::string wide;  // 40 characters, 80 bytes
  for (int i = 0; i < 40; ++i) wide += "é";
  const std::string before = read_text(file());
  // The name passes the limit of 40 characters, but its 80 bytes replace 40, which would put the
  // file 40 bytes over the cap.
  EXPECT_EQ(error("bedrock_rename", {{"id", "a2"}, {"name", wide}}), bedrock::list_full);
  EXPECT_EQ(error("bedrock_create", {{"name", "One more"}}), bedrock::list_full);
  // Compared inside EXPECT_TRUE so that a failure does not print two texts as large as the cap.
  EXPECT_TRUE(read_text(file()) == before);
  EXPECT_EQ(count(), 2u);
  EXPECT_EQ(std::distance(fs::directory_iterator(ui_->dir), fs::directory_iterator()), 1);  // nothing set aside

  // Making room lets the list grow again.
  EXPECT_EQ(ok("bedrock_delete", {{"id", "a1"}}), nullptr);
  // The deleted entry held the long filler name, so the same create that was refused above now
  // fits.
  ok("bedrock_create", {{"name", "One more"}});
  EXPECT_EQ(count(), 2u);
}

TEST_F(BedrockList, AListStoredTighterThanOursAtTheCapCanStillShrink) {
  // Written without white space (by hand or by another tool) and exactly at the cap: the pretty layout of any
  // change would pass it.
  const auto document = [](std::size_t filler) {
    return R"({"instances":[{"id":"a1","name":")" + std::string(filler, 'x') +
           R"("},{"id":"a2","name":"short"}]})";
  };
  // The size with an empty filler is taken off the cap, so the filler brings the compact text to
  // exactly the cap.
  const std::string tight = document(bedrock::store_cap - document(0).size());
  ASSERT_EQ(tight.size(), bedrock::store_cap);
  struct Case {
    std::string command;
    json args;
    std::string error;                // empty: taken
    std::vector<std::string> names;   // the list afterwards
  };
  const std::string filler = "x";  // stands for the long name in `names`
  // Deleting a2 frees 27 bytes, but the indented layout of the remaining entry needs 34 bytes of
  // white space, 7 too many, so a change that does not fit that way has to be written tighter. In
  // the compact form "short" lands on the cap again, "tiny" is one byte below and "longer" one
  // byte over, which is why only the last rename is refused.
  const std::vector<Case> cases = {
      {"bedrock_delete", {{"id", "a2"}}, "", {filler}},
      {"bedrock_delete", {{"id", "a1"}}, "", {"short"}},
      {"bedrock_rename", {{"id", "a2"}, {"name", "short"}}, "", {filler, "short"}},
      {"bedrock_rename", {{"id", "a2"}, {"name", "tiny"}}, "", {filler, "tiny"}},
      {"bedrock_rename", {{"id", "a2"}, {"name", "longer"}}, bedrock::list_full, {filler, "short"}},
      {"bedrock_create", {{"name", "One more"}}, bedrock::list_full, {filler, "short"}},
  };
  for (const auto& c : cases) {
    const std::string what = c.command + " " + c.args.dump();
    // Each case starts from the same full file, so the cases do not depend on one another.
    store(tight);
    if (c.error.empty()) {
      EXPECT_EQ(ok(c.command, c.args), nullptr) << what;
      EXPECT_LE(fs::file_size(file()), bedrock::store_cap) << what;
    } else {
      EXPECT_EQ(error(c.command, c.args), c.error) << what;
      EXPECT_TRUE(read_text(file()) == tight) << what;
    }
    std::vector<std::string> names;
    // Only the filler name is longer than 40 bytes. It is swapped for its short mark, which keeps
    // a failure message readable.
    for (const auto& entry : bedrock::load_store(ui_->dir)) names.push_back(entry.name.size() > 40 ? filler : entry.name);
    EXPECT_EQ(names, c.names) << what;
    // The list file is alone in the folder: a full list is not treated as damaged and set aside.
    EXPECT_EQ(std::distance(fs::directory_iterator(ui_->dir), fs::directory_iterator()), 1) << what;
  }
}

// A list within the byte cap reads whatever number of values it holds: a compact list of 350,000 entries makes
// more values than a service's answer may, and it is still the user's list, not a damaged file. A list another
// tool wrote with a byte-order mark in front reads too.
TEST_F(BedrockList, AListWithinItsByteCapReadsWhateverItsNumberOfValues) {
  constexpr std::size_t count = 350'000;
  std::string text = "{\"instances\":[";
  for (std::size_t i = 0; i < count; ++i) {
    // The doubled braces are fmt's escape for a single one, and the comma goes before every entry
    // but the first.
    text += fmt::format("{}{{\"id\":\"a{}\",\"name\":\"n\"}}", i ? "," : "", i);
  }
  text += "]}";
  // These two conditions make the test meaningful: the text is below the byte cap, while three
  // values for each entry (the object and its two strings) make 1,050,000, more than max_values.
  ASSERT_LT(text.size(), bedrock::store_cap);
  ASSERT_GT(3 * count, zarvo_core::json::max_values);
  store(text);
  const auto entries = bedrock::load_store(ui_->dir);
  ASSERT_EQ(entries.size(), count);
  // The last id, a349999, shows that the list was read to its end.
  EXPECT_EQ(entries.back().id, fmt::format("a{}", count - 1));
  // The change reads the long list again and writes it back, so the number of values must not stop
  // either step.
  EXPECT_EQ(ok("bedrock_delete", {{"id", "a0"}}), nullptr);
  EXPECT_EQ(bedrock::load_store(ui_->dir).size(), count - 1);
  for (const auto& entry : fs::directory_iterator(ui_->dir)) EXPECT_EQ(entry.path().filename(), "bedrock.json");

  store("\xEF\xBB\xBF" R"({"instances":[{"id":"b1","name":"Kept"}]})");
  EXPECT_EQ(listed(), std::vector<std::string>{"b1=Kept"});
}

TEST_F(BedrockList, TheOperationsOfTheGameAnswerWhetherTheInstanceIsKnown) {
  // The id is looked up before the platform is considered: "default" is known even without a file
  // and gets the Windows answer, while "nope" is reported as missing.
  for (const char* command : {"bedrock_play", "bedrock_details", "bedrock_open_folder"}) {
    EXPECT_EQ(error(command, {{"id", "default"}}), windows_only) << command;
    EXPECT_EQ(error(command, {{"id", "nope"}}), missing) << command;
  }
  EXPECT_FALSE(fs::exists(file()));
  EXPECT_EQ(error("bedrock_restore"), windows_only);
  // A created entry counts as known just as "default" does.
  const std::string id = ok("bedrock_create", {{"name", "Mine"}})["id"];
  EXPECT_EQ(error("bedrock_play", {{"id", id}}), windows_only);
  EXPECT_EQ(error("bedrock_restore"), windows_only);
}

TEST_F(BedrockList, AnImportNeedsAKnownInstanceAndAPackFile) {
  const fs::path picked = temp_.path() / "picked";
  // The upper-case ending shows that the extension is matched without regard to case.
  write_text(picked / "World.MCPACK", "pk");
  write_text(picked / "noext", "pk");
  // A folder with a fitting extension, to show that the path must lead to a file.
  fs::create_directories(picked / "folder.mcworld");
  // Neither "gone.mcaddon" nor ".mcpack" exists on disk, and to std::filesystem a name like
  // ".mcpack" has no extension at all.
  const std::vector<std::pair<fs::path, std::string>> cases = {
      {picked / "World.MCPACK", windows_only},
      {picked / "folder.mcworld", "Choose a .mcpack, .mcaddon, .mcworld or .mctemplate file"},
      {picked / "gone.mcaddon", "Choose a .mcpack, .mcaddon, .mcworld or .mctemplate file"},
      {picked / "noext", "Choose a .mcpack, .mcaddon, .mcworld or .mctemplate file"},
      {picked / ".mcpack", "Choose a .mcpack, .mcaddon, .mcworld or .mctemplate file"},
  };
  for (const auto& [path, text] : cases) {
    EXPECT_EQ(error("bedrock_import_file", {{"id", "default"}, {"path", path.string()}}), text) << path;
  }
  // The file is a good one, so this refusal comes from the id alone.
  EXPECT_EQ(error("bedrock_import_file", {{"id", "nope"}, {"path", (picked / "World.MCPACK").string()}}), missing);
}

TEST_F(BedrockList, DuplicatingAsksTasklistFromTheSearchPath) {
  const fs::path bin = temp_.path() / "bin";
  fs::create_directories(bin);
  {
    // The search path holds only an empty folder, so there is no tasklist to run. That does not
    // stop the command: it goes on to the Windows answer, as if the game were closed.
    ScopedEnv path("PATH", bin.string());
    EXPECT_EQ(error("bedrock_duplicate", {{"id", "nope"}}), missing);
    EXPECT_EQ(error("bedrock_duplicate", {{"id", "default"}}), windows_only);
  }
  // The script names the game's process but ends with exit code 1: what it prints decides, not its
  // exit code.
  write_text(bin / "tasklist", "#!/bin/sh\necho \"Minecraft.Windows.exe   4242 Console  1  512,000 K\"\nexit 1\n");
  fs::permissions(bin / "tasklist", fs::perms::owner_all);
  // The new folder goes first, so its tasklist is found before another one on the old path.
  ScopedEnv path("PATH", bin.string() + ":" + std::getenv("PATH"));
  EXPECT_EQ(error("bedrock_duplicate", {{"id", "default"}}), "Close Minecraft Bedrock first");
  // This output does not name the game's process, so the game counts as closed and the command
  // goes on.
  write_text(bin / "tasklist", "#!/bin/sh\necho \"INFO: No tasks are running which match the specified criteria.\"\n");
  EXPECT_EQ(error("bedrock_duplicate", {{"id", "default"}}), windows_only);
}

TEST(BedrockIds, AreTheClockInNanosecondsAsHex) {
  using std::chrono::system_clock;
  // The count of nanoseconds follows the "b" as lower-case hex without leading zeros.
  EXPECT_EQ(bedrock::new_id(system_clock::time_point(std::chrono::nanoseconds(0x1234abcd))), "b1234abcd");
  // A clock set before 1970 gives a negative count, which is taken as 0, so the id keeps its form
  // without a minus sign.
  EXPECT_EQ(bedrock::new_id(system_clock::time_point(std::chrono::seconds(-5))), "b0");
  EXPECT_EQ(bedrock::new_id(system_clock::time_point()), "b0");
}

}  // namespace
