/*
 * Checks how version documents become VersionJson values and how they are fetched by id. The
 * VersionDocument tests hand text straight to parse_version_json and look at the fields, or at the
 * error text with its position. The VersionLoading tests run whole loads against a fake vendor
 * whose addresses are passed in through environment variables, and count the requests that reach
 * it. Those counts show the order of the work: a stored document that reads well needs no request,
 * otherwise the manifest is asked first and then the document is downloaded and stored.
 */
#include "zarvo_core/game/version.hpp"

#include <memory>

#include <gtest/gtest.h>

#include "zarvo_core/net/config.hpp"
#include "zarvo_core/base/error.hpp"
#include "zarvo_fakes/test_support.hpp"
#include "zarvo_fakes/vendor.hpp"

namespace fs = std::filesystem;
using zarvo_core::version::Argument;
using zarvo_core::version::load_version;
using zarvo_core::version::load_version_by_id;
using zarvo_core::version::parse_version_json;
using zarvo_core::version::values_of;
using zarvo_core::version::VersionJson;
using zarvo_fakes::read_text;
using zarvo_fakes::ScopedEnv;
using zarvo_fakes::TempDir;
using zarvo_fakes::VendorFake;
using zarvo_fakes::write_text;
using zarvo_fakes::error_of;

namespace {

std::string parse_error(const std::string& text) {
  return error_of([&] { parse_version_json(text); });
}

// A small valid document on one line, with the libraries list and further members to choose.
std::string doc(const std::string& libraries = "[]", const std::string& extra = "") {
  // The extra members are pasted straight after the libraries value, so a non-empty text has to
  // begin with a comma. Members such as javaVersion and arguments are left out here and come in
  // through that text.
  return R"({"id":"1.0","type":"release","mainClass":"net.minecraft.client.main.Main",)"
         R"("assetIndex":{"id":"1","sha1":"aa","size":1,"url":"https://a.example/1.json"},"assets":"1",)"
         R"("downloads":{"client":{"sha1":"bb","size":2,"url":"https://c.example/c.jar"}},"libraries":)" +
         libraries + extra + "}";
}

// The column just after the first occurrence of `needle` in a one-line text.
std::size_t after(const std::string& text, const std::string& needle) {
  const auto at = text.find(needle);
  EXPECT_NE(at, std::string::npos) << needle;
  // Columns count from 1, so the offset past the needle equals the column of its last character:
  // in {"id":"a","id":"b"} the second key ends at offset 14, and the error is expected at column
  // 14. The search begins at the start, so the needle must not occur earlier in the text.
  return at + needle.size();
}

std::string at(const std::string& message, std::size_t column) {
  return message + " at line 1 column " + std::to_string(column);
}

const Argument::Conditional& conditional(const Argument& argument) {
  return std::get<Argument::Conditional>(argument.value);
}

}  // namespace

TEST(VersionDocument, ReadsCurrentDocumentAsServed) {
  auto vendor = zarvo_fakes::make_default_vendor();
  const VersionJson v = parse_version_json(vendor->version("1.20.1").document);
  EXPECT_EQ(v.id, "1.20.1");
  EXPECT_EQ(v.type, "release");
  EXPECT_EQ(v.main_class, "net.minecraft.client.main.Main");
  EXPECT_EQ(v.asset_index.id, "5");
  EXPECT_EQ(v.assets, "5");
  EXPECT_EQ(v.downloads.client.sha1.size(), 40u);
  EXPECT_FALSE(v.minecraft_arguments.has_value());
  EXPECT_FALSE(v.inherits_from.has_value());
  ASSERT_TRUE(v.java_version.has_value());
  EXPECT_EQ(v.java_version->major_version, 17u);
  EXPECT_EQ(v.java_version->component, "java-runtime-gamma");

  ASSERT_EQ(v.libraries.size(), 9u);
  const auto& linux_natives = v.libraries[3];
  EXPECT_EQ(linux_natives.name, "org.lwjgl:lwjgl:3.3.1:natives-linux");
  ASSERT_TRUE(linux_natives.rules.has_value());
  EXPECT_EQ(linux_natives.rules->at(0).os->name, "linux");
  EXPECT_EQ(linux_natives.downloads->artifact->path, "org/lwjgl/lwjgl/3.3.1/lwjgl-3.3.1-natives-linux.jar");

  ASSERT_TRUE(v.arguments.has_value());
  const auto& game = v.arguments->game;
  EXPECT_EQ(std::get<std::string>(game.at(0).value), "--username");
  const auto& resolution = conditional(game.at(game.size() - 2));
  EXPECT_EQ(resolution.rules.at(0).features->at("has_custom_resolution"), true);
  // values_of gives a list whether the document wrote one string or several, so callers need not
  // tell them apart.
  EXPECT_EQ(values_of(resolution.value),
            (std::vector<std::string>{"--width", "${resolution_width}", "--height", "${resolution_height}"}));
  EXPECT_EQ(values_of(conditional(v.arguments->jvm.at(1)).value).size(), 1u);  // one string
  EXPECT_EQ(std::get<std::string>(v.arguments->jvm.back().value), "${classpath}");
}

TEST(VersionDocument, ReadsOlderDocumentWithClassifierNatives) {
  auto vendor = zarvo_fakes::make_default_vendor();
  const VersionJson v = parse_version_json(vendor->version("1.12.2").document);
  EXPECT_FALSE(v.arguments.has_value());
  ASSERT_TRUE(v.minecraft_arguments.has_value());
  EXPECT_EQ(v.minecraft_arguments->rfind("--username ${auth_player_name}", 0), 0u);
  const auto& platform = v.libraries.at(2);
  EXPECT_EQ(platform.name, "org.lwjgl.lwjgl:lwjgl-platform:2.9.4-nightly-20150209");
  // This library has no main artifact, just classifiers, so code that walks the libraries cannot
  // count on artifact being set.
  EXPECT_FALSE(platform.downloads->artifact.has_value());
  EXPECT_EQ(platform.downloads->classifiers->size(), 3u);
  EXPECT_EQ(v.libraries.at(4).natives->at("linux"), "natives-linux-${arch}");  // kept as written

  const VersionJson beta = parse_version_json(vendor->version("b1.7.3").document);
  EXPECT_FALSE(beta.java_version.has_value());
  EXPECT_EQ(beta.type, "old_beta");
}

TEST(VersionDocument, DefaultsNullsAndRepeatedMapKeys) {
  // The first library has nothing but a name; the second mixes null members, repeated map keys and
  // an artifact with only a path. Absent and null both read as no value. In a map the later of two
  // equal keys wins, unlike a repeated named field, which is an error.
  const VersionJson v = parse_version_json(doc(
      R"([{"name":"a:b:1"},)"
      R"({"name":"c:d:1","downloads":{"artifact":{"path":"c/d/1/d-1.jar"},"classifiers":{"x":{"path":"1"},"x":{"path":"2"}}},)"
      R"("natives":{"linux":"natives-${arch}","linux":"later"},"rules":[],"url":null,"sha1":null}])",
      R"(,"javaVersion":null,"inheritsFrom":null,"minecraftArguments":null,"arguments":{},"time":"x","logging":{})"));
  ASSERT_EQ(v.libraries.size(), 2u);
  EXPECT_FALSE(v.libraries[0].downloads.has_value());
  EXPECT_FALSE(v.libraries[0].rules.has_value());
  const auto& artifact = *v.libraries[1].downloads->artifact;
  // Hash, address and size may be missing from an artifact and then read as empty or 0, so a size
  // of 0 does not prove an empty file.
  EXPECT_EQ(artifact.sha1, "");
  EXPECT_EQ(artifact.url, "");
  EXPECT_EQ(artifact.size, 0u);
  EXPECT_EQ(v.libraries[1].downloads->classifiers->at("x").path, "2");
  EXPECT_EQ(v.libraries[1].natives->at("linux"), "later");
  EXPECT_TRUE(v.libraries[1].rules->empty());
  EXPECT_FALSE(v.libraries[1].url.has_value());
  EXPECT_FALSE(v.java_version.has_value());
  EXPECT_FALSE(v.inherits_from.has_value());
  EXPECT_FALSE(v.minecraft_arguments.has_value());
  ASSERT_TRUE(v.arguments.has_value());
  EXPECT_TRUE(v.arguments->game.empty());
  EXPECT_TRUE(v.arguments->jvm.empty());

  const VersionJson args = parse_version_json(
      doc("[]", R"(,"arguments":{"game":[{"rules":[],"value":[]},{"rules":[],"value":"x","extra":1}]})"));
  EXPECT_TRUE(values_of(conditional(args.arguments->game[0]).value).empty());
  EXPECT_EQ(values_of(conditional(args.arguments->game[1]).value), std::vector<std::string>{"x"});

  // A copy is whole and independent.
  VersionJson copy = args;
  copy.arguments->game.clear();
  EXPECT_EQ(args.arguments->game.size(), 2u);
}

TEST(VersionDocument, ErrorTextsWithPositions) {
  struct Case {
    std::string text;
    std::string message;
    std::string ends_after;  // the error's position is just after this text; empty: the end of the text
  };
  // Whatever goes wrong inside one argument, be it a wrong type, a missing value, an unknown
  // action or repeated rules, comes out as this one text, placed at the end of that argument and
  // not at the inner mistake. For game set to null the fault lies outside any argument, so the
  // ordinary type error appears.
  const std::string untagged = "data did not match any variant of untagged enum Argument";
  const std::string dup_id = R"({"id":"a","id":"b"})";
  const Case cases[] = {
      {dup_id, "duplicate field `id`", R"({"id":"a","id")"},
      {R"({"id":"1.0","type":"release"})", "missing field `mainClass`", ""},
      {doc(R"([{"name":"a:b:1","downloads":{"artifact":{"url":"u"}}}])"), "missing field `path`",
       R"({"artifact":{"url":"u"})"},
      {doc("[]", R"(,"arguments":{"game":["a",5]})"), untagged, R"("a",5)"},
      {doc("[]", R"(,"arguments":{"jvm":[{"rules":[]}]})"), untagged, R"({"rules":[]})"},
      {doc("[]", R"(,"arguments":{"jvm":[{"rules":[],"value":[1]}]})"), untagged, R"("value":[1]})"},
      {doc("[]", R"(,"arguments":{"jvm":[{"rules":[{"action":"maybe"}],"value":"x"}]})"), untagged,
       R"("value":"x"})"},
      {doc("[]", R"(,"arguments":{"jvm":[{"value":"x","rules":[],"rules":[]}]})"), untagged,
       R"("rules":[],"rules":[]})"},
      {doc("[]", R"(,"arguments":{"game":[null]})"), untagged, "[null"},
      {doc("[]", R"(,"arguments":{"game":[["x"]]})"), untagged, R"([["x"])"},
      {doc("[]", R"(,"arguments":{"game":null})"), "invalid type: null, expected a sequence", R"("game":null)"},
      {doc(R"([{"name":"a:b:1","downloads":{"artifact":{"path":"p","sha1":null}}}])"),
       "invalid type: null, expected a string", R"("sha1":null)"},
      {doc(R"(["a:b:1"])"), "invalid type: string \"a:b:1\", expected struct Library", R"(["a:b:1")"},
      {doc("{}"), "invalid type: map, expected a sequence", R"("libraries":{})"},
      {doc("[]", R"(,"javaVersion":"17")"), "invalid type: string \"17\", expected struct JavaVersion",
       R"("javaVersion":"17")"},
      {doc("[]", R"(,"javaVersion":{"component":"j","majorVersion":-1})"),
       "invalid value: integer `-1`, expected u32", R"("majorVersion":-1)"},
      {R"({"assetIndex":5})", "invalid type: integer `5`, expected struct AssetIndexRef", R"({"assetIndex":5)"},
      {R"({"id":null})", "invalid type: null, expected a string", R"({"id":null)"},
      // The first problem in the text is the one reported.
      {R"({"libraries":5,"id":"a","id":"b"})", "invalid type: integer `5`, expected a sequence",
       R"({"libraries":5)"},
      {"[]", "invalid type: sequence, expected struct VersionJson", "[]"},
      {doc() + " x", "trailing characters", ""},
  };
  for (const auto& c : cases) {
    // The empty marker fits errors found at the last character, such as the closing brace of a
    // document lacking mainClass or the stray x after a complete one.
    const std::size_t column = c.ends_after.empty() ? c.text.size() : after(c.text, c.ends_after);
    EXPECT_EQ(parse_error(c.text), at(c.message, column)) << c.text;
  }
  // The column restarts on each line: two blanks and the four characters of the key give 6.
  EXPECT_EQ(parse_error("{\n  \"id\": \"a\",\n  \"id\": \"b\"\n}"), "duplicate field `id` at line 3 column 6");
}

namespace {

// Runs loads against a fake vendor. The client is built before SetUp sets the environment, and
// go_offline changes an address in the middle of a test, so this works only because addresses are
// looked up at load time and not when the client is made.
class VersionLoading : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const auto& [name, value] : vendor->environment()) env.push_back(std::make_unique<ScopedEnv>(name, value));
  }
  std::size_t meta_requests() const { return vendor->meta().requests(); }
  std::size_t document_requests(const std::string& id) const {
    return vendor->meta().requests_for(VendorFake::path_of(vendor->version(id).url));
  }
  // The metadata service at a loopback port that is held, so it refuses for certain.
  void go_offline() {
    env.push_back(std::make_unique<ScopedEnv>(zarvo_core::config::env_name(zarvo_core::config::Service::version_meta),
                                              offline_base()));
  }
  std::string offline_base() const { return "http://127.0.0.1:" + std::to_string(closed.port()); }

  zarvo_fakes::RefusingPort closed;

  std::unique_ptr<VendorFake> vendor = zarvo_fakes::make_default_vendor();
  std::vector<std::unique_ptr<ScopedEnv>> env;
  TempDir dir;
  // The root is one level below the temporary folder, which leaves a place beside it where a path
  // that climbs out can be noticed.
  zarvo_core::paths::Dirs dirs{dir / "data"};
  zarvo_core::http::Client client = zarvo_core::http_client();
};

}  // namespace

TEST_F(VersionLoading, DownloadsTheManifestDocumentOnceAndStoresItUnchanged) {
  const VersionJson v = load_version_by_id(client, dirs, "1.20.1");
  EXPECT_EQ(v.id, "1.20.1");
  EXPECT_EQ(read_text(dirs.version_json("1.20.1")), vendor->version("1.20.1").document);
  EXPECT_EQ(document_requests("1.20.1"), 1u);
  EXPECT_EQ(meta_requests(), 2u);  // the manifest and the document

  // From here the counters show the second load alone, which must be served from the stored file
  // without even asking for the manifest.
  vendor->meta().reset_counters();
  EXPECT_EQ(load_version_by_id(client, dirs, "1.20.1").id, "1.20.1");
  EXPECT_EQ(meta_requests(), 0u);
}

TEST_F(VersionLoading, StoredDocumentsLoadOfflineEvenWhenTheManifestLacksThem) {
  write_text(dirs.version_json("custom-1"), doc());
  go_offline();
  // The stored document says 1.0 while custom-1 was asked for: the id in the request picks the
  // file and is not compared with the content.
  EXPECT_EQ(load_version_by_id(client, dirs, "custom-1").id, "1.0");

  const auto text = error_of([&] { load_version_by_id(client, dirs, "1.20.1"); });
  EXPECT_EQ(text.rfind("could not load the list of Minecraft versions: error sending request for url (" +
                           offline_base() + "/mc/game/version_manifest_v2.json)",
                       0),
            0u)
      << text;
}

TEST_F(VersionLoading, DamagedStoredDocumentIsFetchedAgainOnce) {
  // The cut-off text cannot be parsed, so the load replaces it with the vendor's. The second load
  // below finds a readable copy and adds no request.
  write_text(dirs.version_json("1.12.2"), "{\"id\": \"1.12.2\", broken");
  EXPECT_TRUE(load_version_by_id(client, dirs, "1.12.2").minecraft_arguments.has_value());
  EXPECT_EQ(read_text(dirs.version_json("1.12.2")), vendor->version("1.12.2").document);
  EXPECT_EQ(document_requests("1.12.2"), 1u);
  load_version_by_id(client, dirs, "1.12.2");
  EXPECT_EQ(document_requests("1.12.2"), 1u);
}

TEST_F(VersionLoading, UnknownVersionsAndUnreadableVendorDocuments) {
  EXPECT_EQ(error_of([&] { load_version_by_id(client, dirs, "9.9.9"); }), "unknown Minecraft version 9.9.9");
  // The blank at the end is kept: ids are matched exactly, and this one passes as a name but is
  // not in the manifest.
  EXPECT_EQ(error_of([&] { load_version_by_id(client, dirs, "1.20.1 "); }), "unknown Minecraft version 1.20.1 ");

  // The vendor's own document does not read: every load fails with the reader's error, and the stored copy
  // (whose hash matches) is not downloaded again.
  const auto bad = vendor->add_version_text("bad-1", "release", R"({"id": 1})");
  // The first attempt downloads and stores, the second reads the stored copy. Without the look at
  // the hash each load would fetch the same unreadable text again, as the reader's failure alone
  // looks like a damaged file.
  for (int attempt = 0; attempt < 2; ++attempt) {
    EXPECT_EQ(error_of([&] { load_version_by_id(client, dirs, "bad-1"); }),
              "invalid type: integer `1`, expected a string at line 1 column 8");
  }
  EXPECT_EQ(document_requests("bad-1"), 1u);
}

TEST_F(VersionLoading, RefusesIdsThatAreNotPlainNames) {
  // Ids become part of a file path, so separators, a leading dot, an empty id and a line break are
  // refused. The message repeats the id unchanged.
  for (const std::string id : {"../escape", "a/b", "a\\b", "", "..", ".hidden", "1.20\n1"}) {
    EXPECT_EQ(error_of([&] { load_version_by_id(client, dirs, id); }), "invalid version id `" + id + "`");
  }
  // load_version takes an entry without a lookup by id, so it has to check the id itself. The
  // address and hash are those of a served document, which leaves the id as the sole reason to
  // refuse.
  zarvo_core::manifest::VersionEntry hostile{"../../outside", "release", vendor->version("1.20.1").url,
                                              vendor->version("1.20.1").sha1};
  EXPECT_EQ(error_of([&] { load_version(client, dirs, hostile); }), "invalid version id `../../outside`");
  // Refusal comes before any network or disk work: no request was counted and the root folder was
  // not made.
  EXPECT_EQ(meta_requests(), 0u);
  EXPECT_FALSE(fs::exists(dir / "outside"));
  EXPECT_FALSE(fs::exists(dirs.root));
}
