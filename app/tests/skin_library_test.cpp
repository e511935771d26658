// The skin and cape library through its command rows, on a temporary configuration folder.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "commands/registry.hpp"
#include "row_runner.hpp"
#include "ui_settings/skin_library.hpp"
#include "zarvo_core/base/hashing.hpp"
#include "zarvo_core/skins/skins.hpp"
#include "zarvo_fakes/images.hpp"
#include "zarvo_fakes/test_support.hpp"

using namespace zarvo_app;
using nlohmann::json;
using zarvo_fakes::read_text;
using zarvo_fakes::write_text;
namespace fs = std::filesystem;

namespace {

// Runs the library commands on real files in a temporary folder. Skins and capes each have a
// folder with an index.json and one PNG per entry, named after the id that is derived from the
// image content. Tests compare three things: the answer of a command, the index read back from
// disk, and which image files exist. Several tests also rewrite the index or swap an image file
// between two commands, to reach states that the commands do not produce themselves.
std::string b64(const std::string& bytes) { return zarvo_core::hashing::base64_encode(bytes); }
// Computes the same id as the library, so a test can work out the index entry and file name to
// expect from the image alone.
std::string id_of(const std::string& bytes) { return zarvo_core::skins::content_id(bytes); }

// A new folder and an empty library for every test. No fake service is set up, since nothing here
// needs the network.
class SkinLibrary : public ::testing::Test {
 protected:
  SkinLibrary() {
    register_skins_commands(table_);
    managed_.manage_ui(ui_);
  }
  json ok(const std::string& name, json args = json::object()) { return runner_.ok(name, std::move(args)); }
  std::string error(const std::string& name, json args = json::object()) { return runner_.error(name, std::move(args)); }
  fs::path dir() const { return ui_->dir; }
  // Reads what is on disk and not what a command answered. Parsing throws if the file is missing
  // or damaged, so call it only after something has written a valid index.
  json index(const std::string& kind) { return json::parse(read_text(dir() / kind / "index.json")); }
  json add_skin(const std::string& png, const std::string& name = "Mine") {
    return ok("skin_add_data", {{"data", b64(png)}, {"name", name}});
  }
  // The "replace" key is always sent; null there means a plain add.
  json add_cape(const std::string& png, const std::string& name = "Cape", json replace = nullptr) {
    return ok("cape_add_data", {{"data", b64(png)}, {"name", name}, {"replace", replace}});
  }

  // Comes first because the two states below take their paths from it, and so it is also destroyed
  // last.
  zarvo_fakes::TempDir temp_;
  std::shared_ptr<AppState> state_ = std::make_shared<AppState>(temp_.path() / "data", zarvo_core::http_client());
  std::shared_ptr<UiState> ui_ = std::make_shared<UiState>(temp_.path() / "config");
  Managed managed_{state_};
  CommandTable table_;
  // Initialised from table_ and managed_, so it has to stay below both.
  rows::RowRunner runner_{table_, managed_};
};

// Follows one added skin through the answer, the image file, the index text and the list.
TEST_F(SkinLibrary, AnAddStoresTheImageAndAnEntryWrittenWithSortedKeys) {
  const std::string slim = zarvo_fakes::skin_image(true);
  // The literal is split after \x01 because a hex escape takes in every hex digit that follows,
  // and the "A" of "Alex" is one. Cleaning has to remove the spaces as well as both control
  // characters.
  const json entry = add_skin(slim, "  \x01" "Alex\x7f ");
  EXPECT_EQ(entry["id"], id_of(slim));
  EXPECT_EQ(entry["name"], "Alex");
  EXPECT_EQ(entry["variant"], "slim");
  EXPECT_EQ(entry["source"], "upload");
  EXPECT_EQ(entry["lastUsed"], 0);
  EXPECT_EQ(entry["existed"], false);
  // A lower bound shows that the time comes from the clock; the exact value cannot be known here.
  EXPECT_GT(entry["added"].get<std::uint64_t>(), 1700000000u);
  EXPECT_EQ(read_text(dir() / "skins" / (id_of(slim) + ".png")), slim);
  const std::string text = read_text(dir() / "skins" / "index.json");
  // Compares the raw text, because parsing would hide the order of the keys and the indentation.
  // "added" sorts before the other keys of an entry.
  EXPECT_THAT(text, ::testing::StartsWith("{\n  \"skins\": [\n    {\n      \"added\": "));
  EXPECT_LT(text.find("\"skins\""), text.find("\"version\": 1"));
  // "existed" belongs to the answer of an add and must not be saved.
  EXPECT_FALSE(index("skins")["skins"][0].contains("existed"));

  const json listed = ok("skins_list");
  ASSERT_EQ(listed.size(), 1u);
  // The list carries each image as a data URL, next to the fields from the index.
  EXPECT_EQ(listed[0]["image"], "data:image/png;base64," + b64(slim));
  EXPECT_EQ(listed[0]["name"], "Alex");
}

// An image is recognised by its content before the limit is looked at, so adding a stored image
// succeeds even in a full library.
TEST_F(SkinLibrary, TheSameImageTwiceAnswersTheFirstEntryUnchangedEvenWhenFull) {
  const std::string png = zarvo_fakes::skin_image(false);
  const json first = add_skin(png, "First");
  const json again = ok("skin_register_current", {{"dataUrl", "data:image/png;base64," + b64(png)}});
  // The old name "First" and its times must come back unchanged; the flag is the only difference.
  json expected = first;
  expected["existed"] = true;
  EXPECT_EQ(again, expected);
  EXPECT_EQ(index("skins")["skins"].size(), 1u);
  // Registering an image that is already stored does not mark it as used, unlike registering a new
  // one.
  EXPECT_EQ(index("skins")["skins"][0]["lastUsed"], 0);

  // 200 entries of any content fill the library: a stored image still answers, a new one is refused.
  auto entries = ui_settings::skin_index(dir());
  // With the stored skin this makes exactly 200. The added objects have no id or image but still
  // count towards the limit.
  for (int i = 0; i < 199; ++i) entries.push_back({{"note", i}});
  ui_settings::write_skin_index(dir(), entries);
  EXPECT_EQ(add_skin(png, "Other")["existed"], true);
  EXPECT_EQ(error("skin_add_data", {{"data", b64(zarvo_fakes::skin_image(true))}, {"name", "x"}}),
            "You can keep up to 200 skins. Remove some first.");
  // Neither the repeated nor the refused add changed the number of entries.
  EXPECT_EQ(ui_settings::skin_index(dir()).size(), 200u);
}

// The answer and the index differ on purpose here: the answer shows the entry as it was added,
// with "lastUsed" 0, while the index already holds the time of use.
TEST_F(SkinLibrary, RegisteringTheCurrentSkinMarksANewEntryUsedButAnswersItAsAdded) {
  const std::string png = zarvo_fakes::skin_image(false, 32);
  const json entry = ok("skin_register_current", {{"dataUrl", "data:image/png;base64," + b64(png)}});
  EXPECT_EQ(entry["name"], "Current skin");
  EXPECT_EQ(entry["source"], "current");
  EXPECT_EQ(entry["variant"], "classic");
  EXPECT_EQ(entry["lastUsed"], 0);
  EXPECT_GT(index("skins")["skins"][0]["lastUsed"].get<std::uint64_t>(), 0u);
}

TEST_F(SkinLibrary, ImageDataIsAcceptedAsADataUrlOrBareButOnlyWithPadding) {
  // An image whose Base64 ends in padding.
  std::string png;
  // Padding appears when the file size is not a multiple of 3, so other seeds are tried until the
  // encoded text ends in "=". The test needs such an image to have some padding to take away.
  for (std::uint8_t seed = 1; png.empty() || b64(png).back() != '='; ++seed) png = zarvo_fakes::skin_image(false, 64, seed);
  std::string bare = b64(png);
  // White space around the whole text is ignored, both here and in the bare form below. That form
  // counts as existing because it decodes to the same image.
  EXPECT_EQ(ok("skin_add_data", {{"data", " data:image/png;base64," + bare + "\n"}, {"name", "a"}})["existed"], false);
  EXPECT_EQ(ok("skin_add_data", {{"data", "  " + bare + " "}, {"name", "a"}})["existed"], true);
  std::string unpadded = bare;
  while (unpadded.back() == '=') unpadded.pop_back();
  // The three cases are missing padding, a line break inside the data and characters outside the
  // alphabet. White space is accepted only at the ends.
  for (const std::string& bad : {unpadded, bare.substr(0, 40) + "\n" + bare.substr(40), std::string("!!!!")}) {
    EXPECT_EQ(error("skin_add_data", {{"data", bad}, {"name", "a"}}), "The image data is damaged");
    EXPECT_EQ(error("cape_add_data", {{"data", bad}, {"name", "a"}}), "The image data is damaged");
    EXPECT_EQ(error("skin_register_current", {{"dataUrl", bad}}), "The image data is damaged");
  }
  // Six bytes encode without padding, so this is valid Base64 and fails at the next check, the PNG
  // signature.
  EXPECT_EQ(error("skin_add_data", {{"data", b64("GIF89a")}, {"name", "a"}}), "This is not a PNG image");
}

// Names lose control characters, are trimmed and are then cut to 32 characters. If nothing is
// left, the default is "Skin" or "Cape".
TEST_F(SkinLibrary, NamesAreCleanedAndCutAfterTrimming) {
  // Each row holds the given name, then the expected skin name and cape name. In the fourth, "ä"
  // and 30 letters make 31 characters, so the space is the 32nd and stays. In the last, the two
  // bytes C2 85 are the single control character U+0085, and the literal is split there because
  // "b" is a hex digit.
  const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
      {std::string(40, 'n'), std::string(32, 'n'), std::string(32, 'n')},
      {"   \t ", "Skin", "Cape"},
      {"\x01\x02\x1f", "Skin", "Cape"},
      // Characters, not bytes; a cut name may end in a space.
      {"ä" + std::string(30, 'x') + " yz", "ä" + std::string(30, 'x') + " ", "ä" + std::string(30, 'x') + " "},
      {"a\xc2\x85" "b", "ab", "ab"},
  };
  // Every row needs a new image. With a repeated one the add would answer the old entry and its
  // old name, and the cleaning would not be tested.
  std::uint8_t seed = 10;
  for (const auto& [given, skin, cape] : cases) {
    EXPECT_EQ(add_skin(zarvo_fakes::skin_image(false, 64, seed), given)["name"], skin) << given;
    EXPECT_EQ(add_cape(zarvo_fakes::cape_image(seed), given)["name"], cape) << given;
    ++seed;
  }
}

// Other control characters go, but a NUL is refused as in every name: nothing is added or renamed.
TEST_F(SkinLibrary, ANameWithANulIsRefusedByEveryCommandThatNamesAnEntry) {
  // The length is passed because a string made from the bare literal would end at the NUL and hold
  // just "a".
  const std::string nul("a\0b", 3);
  const std::string skin = add_skin(zarvo_fakes::skin_image(false, 64, 1))["id"];
  const std::string cape = add_cape(zarvo_fakes::cape_image(1))["id"];
  // The two adds use images that are not stored yet, and the two renames use entries that exist,
  // so the name is the only reason left to refuse them.
  const std::vector<std::pair<std::string, json>> cases = {
      {"skin_add_data", {{"data", b64(zarvo_fakes::skin_image(false, 64, 2))}, {"name", nul}}},
      {"cape_add_data", {{"data", b64(zarvo_fakes::cape_image(2))}, {"name", nul}}},
      {"skin_update", {{"id", skin}, {"name", nul}}},
      {"cape_rename", {{"id", cape}, {"name", nul}}},
  };
  for (const auto& [command, args] : cases) {
    EXPECT_EQ(error(command, args), "A name cannot contain a NUL character") << command;
  }
  // One entry of each kind with its first name: no refused command added or renamed anything.
  EXPECT_EQ(index("skins")["skins"].size(), 1u);
  EXPECT_EQ(index("skins")["skins"][0]["name"], "Mine");
  EXPECT_EQ(index("capes")["capes"].size(), 1u);
  EXPECT_EQ(index("capes")["capes"][0]["name"], "Cape");
}

TEST_F(SkinLibrary, UpdatesRenamesAndRemovalsFollowTheIndex) {
  const std::string png = zarvo_fakes::skin_image(false);
  const std::string id = add_skin(png)["id"];
  // Name and model are changed together, and the new name is trimmed as in an add.
  const json updated = ok("skin_update", {{"id", id}, {"name", " New "}, {"variant", "slim"}});
  EXPECT_EQ(updated["name"], "New");
  EXPECT_EQ(updated["variant"], "slim");
  EXPECT_FALSE(updated.contains("existed"));
  // The model must match exactly, so the capital letter is refused. The new name sent with it must
  // not be saved either, which the next line checks on disk.
  EXPECT_EQ(error("skin_update", {{"id", id}, {"name", "Other"}, {"variant", "Slim"}}), "The model must be classic or slim");
  EXPECT_EQ(index("skins")["skins"][0]["name"], "New");
  // Well formed but not in the index, so this fails at the search and not at the check of the id.
  EXPECT_EQ(error("skin_update", {{"id", "0000000000000000"}, {"name", "x"}}), "This skin is not in your library any more");

  // Removal checks the form of the id: upper-case digits are refused for skins, and three
  // characters are too few for capes.
  EXPECT_EQ(error("skin_remove", {{"id", "ABCDEF0123456789"}}), "Invalid skin");
  EXPECT_EQ(error("cape_remove", {{"id", "abc"}}), "Invalid cape");
  // A well-formed id that is not indexed rewrites the index as it was.
  ok("skin_remove", {{"id", "0000000000000000"}});
  EXPECT_EQ(index("skins")["skins"].size(), 1u);
  ok("skin_remove", {{"id", id}});
  // Removing the last skin leaves an empty array in the index, and the image file goes too.
  EXPECT_EQ(index("skins")["skins"], json::array());
  EXPECT_FALSE(fs::exists(dir() / "skins" / (id + ".png")));
}

// The index decides whether an image is known, and the file decides whether it is listed. The two
// can disagree when a file is deleted from outside.
TEST_F(SkinLibrary, AnEntryWhoseFileWentIsNotListedAndIsNotRestoredByAddingAgain) {
  const std::string png = zarvo_fakes::skin_image(false);
  const std::string id = add_skin(png)["id"];
  auto entries = ui_settings::skin_index(dir());
  // One entry has an id of the wrong form and the next is not even an object. Listing must pass
  // over both without failing.
  entries.push_back({{"id", "NOT-AN-ID"}, {"name", "x"}});
  entries.push_back("not an object");
  ui_settings::write_skin_index(dir(), entries);
  fs::remove(dir() / "skins" / (id + ".png"));
  // All three entries drop out, the real one because its image is gone.
  EXPECT_EQ(ok("skins_list"), json::array());
  // The entry is still indexed, so the add stops at "existed" and does not write the image again.
  EXPECT_EQ(add_skin(png)["existed"], true);
  EXPECT_FALSE(fs::exists(dir() / "skins" / (id + ".png")));
  // Unknown entries are carried along by a rewrite.
  ok("skin_remove", {{"id", id}});
  EXPECT_EQ(index("skins")["skins"], json::array({{{"id", "NOT-AN-ID"}, {"name", "x"}}, "not an object"}));
}

// A damaged index reads as empty, and one with a higher version is still used for the entries it
// holds.
TEST_F(SkinLibrary, ADamagedOrNewerIndexReadsAsWhatItHolds) {
  write_text(dir() / "skins" / "index.json", "{ not json");
  EXPECT_EQ(ok("skins_list"), json::array());
  const std::string png = zarvo_fakes::skin_image(false);
  // The add writes a complete new index in place of the unreadable text.
  add_skin(png);
  EXPECT_EQ(index("skins")["skins"].size(), 1u);
  // Makes a version 2 index out of the present one, with a field in the entry that the update does
  // not name.
  json newer = index("skins");
  newer["version"] = 2;
  newer["skins"][0]["extra"] = {{"kept", true}};
  write_text(dir() / "skins" / "index.json", newer.dump());
  ok("skin_update", {{"id", id_of(png)}, {"name", "Renamed"}});
  // Saving sets the version back to 1, but the unknown field of the entry survives the rename.
  EXPECT_EQ(index("skins")["version"], 1);
  EXPECT_EQ(index("skins")["skins"][0]["extra"], json({{"kept", true}}));
}

// Editing a cape can produce an image that another entry already has. The two entries then become
// one: it takes the position and added time of the edited cape and the id of the image.
TEST_F(SkinLibrary, ACapeEditedIntoAnotherCapesImageTakesItsPlaceAndAddedTime) {
  const std::string a = zarvo_fakes::cape_image(1), b = zarvo_fakes::cape_image(2), c = zarvo_fakes::cape_image(3);
  add_cape(a, "A");
  add_cape(b, "B");
  add_cape(c, "C");  // index: C, B, A
  auto entries = ui_settings::cape_index(dir());
  // A time that the clock cannot give now, so it shows later that the edited cape kept the value
  // of A.
  entries[2]["added"] = 1000;  // A
  ui_settings::write_cape_index(dir(), entries);

  // Edits A into the image of B. From C, B, A the old entries of A and B go, and the new one
  // stands where A was, giving C, B. "existed" is false although the image was stored before.
  const json edited = add_cape(b, "A edited", id_of(a));
  EXPECT_EQ(edited, json({{"id", id_of(b)}, {"name", "A edited"}, {"added", 1000}, {"existed", false}}));
  const json list = index("capes")["capes"];
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["id"], id_of(c));
  EXPECT_EQ(list[1], json({{"id", id_of(b)}, {"name", "A edited"}, {"added", 1000}}));
  // The image of A has no entry any more and is deleted, while the file of B must stay because the
  // new entry uses it.
  EXPECT_FALSE(fs::exists(dir() / "capes" / (id_of(a) + ".png")));
  EXPECT_TRUE(fs::exists(dir() / "capes" / (id_of(b) + ".png")));

  // Unchanged pixels answer the entry as it is; a replace id no longer indexed is a plain add at the front.
  EXPECT_EQ(add_cape(b, "ignored", id_of(b))["name"], "A edited");
  // A left the index in the edit above, so its id replaces nothing and the image goes in as a new
  // cape.
  EXPECT_EQ(add_cape(a, "again", id_of(a))["existed"], false);
  EXPECT_EQ(index("capes")["capes"][0]["id"], id_of(a));
}

TEST_F(SkinLibrary, CapesHaveTheirOwnChecksAndLimit) {
  // The size check names both the required and the actual size, so a skin picked by mistake is
  // easy to recognise.
  EXPECT_EQ(error("cape_add_data", {{"data", b64(zarvo_fakes::skin_image(false))}, {"name", "x"}}),
            "A cape must be 64x32 pixels (this image is 64x64)");
  // One hundred copies of the same entry reach the limit, since entries are counted without regard
  // to their ids.
  std::vector<json> entries(100, json{{"id", "x"}});
  ui_settings::write_cape_index(dir(), entries);
  EXPECT_EQ(error("cape_add_data", {{"data", b64(zarvo_fakes::cape_image())}, {"name", "x"}}),
            "You can keep up to 100 custom capes. Remove some first.");
  // Renaming looks the id up as it is and does not check its form, so "x" is found. The name is
  // empty after cleaning and becomes the default.
  EXPECT_EQ(ok("cape_rename", {{"id", "x"}, {"name", "\x03"}})["name"], "Cape");
  EXPECT_EQ(error("cape_rename", {{"id", "y"}, {"name", "z"}}), "This cape is not in your library any more");
}

// A file is judged by its extension, type and size, and the entry gets its name from the file
// name.
TEST_F(SkinLibrary, FilesArePngsOfAtMostTheCapAndNothingElseIsOpened) {
  const fs::path folder = temp_.path() / "picked";
  const std::string png = zarvo_fakes::skin_image(true);
  // The extension is compared without regard to case.
  write_text(folder / "Steve.PNG", png);
  const json entry = ok("skin_add_file", {{"path", (folder / "Steve.PNG").string()}});
  EXPECT_EQ(entry["name"], "Steve");
  EXPECT_EQ(entry["variant"], "slim");
  // A name that is just ".png" has no extension by the rules of std::filesystem, so it is refused
  // like "noext". All three files hold a valid PNG, which shows that the name alone decides.
  write_text(folder / ".png", png);
  write_text(folder / "skin.jpg", png);
  write_text(folder / "noext", png);
  for (const char* name : {".png", "skin.jpg", "noext"}) {
    EXPECT_EQ(error("skin_add_file", {{"path", (folder / name).string()}}), "Choose a PNG file") << name;
  }
  // Padded to 1048577 bytes, one over the limit for skins.
  write_text(folder / "big.png", png + std::string(1048577 - png.size(), '\0'));
  EXPECT_EQ(error("skin_add_file", {{"path", (folder / "big.png").string()}}), "The skin file is too large");
  // Capes have a lower limit. The zero bytes alone are 524288 in number, so with the image before
  // them the file is over it.
  write_text(folder / "cape.png", zarvo_fakes::cape_image() + std::string(524288, '\0'));
  EXPECT_EQ(error("cape_add_file", {{"path", (folder / "cape.png").string()}}), "The cape file is too large");
  EXPECT_EQ(error("skin_add_file", {{"path", (folder / "missing.png").string()}}),
            "No such file or directory (os error 2)");

  // A FIFO and a device have no size to trust; both are refused without a read that could wait or run on.
  ASSERT_EQ(::mkfifo((folder / "fifo.png").c_str(), 0600), 0);
  // The link has the right extension but leads to a device that can be read without end. The check
  // has to look at the target of the link.
  fs::create_symlink("/dev/zero", folder / "x.png");
  for (const char* name : {"fifo.png", "x.png"}) {
    EXPECT_EQ(error("skin_add_file", {{"path", (folder / name).string()}}), "Choose a PNG file") << name;
    EXPECT_EQ(error("cape_add_file", {{"path", (folder / name).string()}}), "Choose a PNG file") << name;
  }
  // A stored image that became a FIFO is left out of the list instead of holding up the window.
  const std::string id = entry["id"];
  // Puts a FIFO in place of the stored image. Opening one to read normally waits for a writer, so
  // a list that simply opened the file would hang.
  fs::remove(dir() / "skins" / (id + ".png"));
  ASSERT_EQ(::mkfifo((dir() / "skins" / (id + ".png")).c_str(), 0600), 0);
  EXPECT_EQ(ok("skins_list"), json::array());
}

TEST_F(SkinLibrary, AnExportWritesTheCapeAndLeavesTheUsersTmpFileAlone) {
  const std::string cape = zarvo_fakes::cape_image(4);
  const std::string id = add_cape(cape)["id"];
  const fs::path out = temp_.path() / "out";
  // This is the name a temporary file for "mine.PNG" could easily get, so the export must not
  // write through it or clean it away.
  write_text(out / "mine.tmp", "the user's own file");
  ok("cape_export", {{"id", id}, {"path", (out / "mine.PNG").string()}});
  EXPECT_EQ(read_text(out / "mine.PNG"), cape);
  EXPECT_EQ(read_text(out / "mine.tmp"), "the user's own file");
  // Exactly the exported cape and the user's file: the export leaves no temporary file behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(out), fs::directory_iterator()), 2);

  // All three calls name a .jpg file, and the errors show the order of the checks: form of the id,
  // then presence in the library, then the file extension.
  EXPECT_EQ(error("cape_export", {{"id", "BAD"}, {"path", (out / "x.jpg").string()}}), "Invalid cape");
  EXPECT_EQ(error("cape_export", {{"id", "0000000000000000"}, {"path", (out / "x.jpg").string()}}),
            "This cape is not in your library any more");
  EXPECT_EQ(error("cape_export", {{"id", id}, {"path", (out / "x.jpg").string()}}), "The file name must end in .png");
  ok("cape_remove", {{"id", id}});
  // With the cape removed the list is empty, and it is an empty array, not null.
  EXPECT_EQ(ok("capes_list"), json::array());
}

}  // namespace
