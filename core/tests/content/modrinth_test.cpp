// The Modrinth client: its reply records, and what it sends, checked against what the fake recorded.

#include "zarvo_core/content/modrinth.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>

#include <fmt/format.h>

#include "zarvo_core/base/text.hpp"
#include "zarvo_fakes/modrinth.hpp"
#include "zarvo_fakes/test_support.hpp"

using zarvo_fakes::child_peak;

namespace modrinth = zarvo_core::modrinth;
using zarvo_fakes::error_of;
using zarvo_fakes::ModrinthFake;
using zarvo_fakes::ScopedEnv;

namespace {

// The keys a hit must have, without the braces around them, so that a test can put an optional or
// repeated key before or after them.
const std::string hit_keys =
    R"("project_id":"p1","slug":"s","title":"T","description":"D","author":"a","downloads":5)";

// The total is fixed at 7, which lets a later test tell a total that was read from one that
// defaulted to 0.
std::string search_with(const std::string& hit) { return R"({"hits":[{)" + hit + R"(}],"total_hits":7})"; }

// Both arguments are pasted in as raw JSON: files must be a whole array, and extra must begin with
// its own comma because it follows that array directly.
std::string version_with(const std::string& files, const std::string& extra = "") {
  return R"({"id":"v1","project_id":"p1","version_number":"1.0","version_type":"release","files":)" + files + extra +
         "}";
}

}  // namespace

TEST(ModrinthReplies, RequiredKeysDefaultsAndTypes) {
  struct Case {
    std::string name;
    std::function<void()> read;
    std::string error;  // empty: reads
  };
  const std::string good_file = R"([{"url":"u","filename":"f.jar","primary":true,"hashes":{"sha512":"x"}}])";
  // A key that is absent and a key that is null are different cases. A version without
  // date_published reads, as the next test shows, but a null there is refused. The u64 limit is
  // tried from both sides: -1 is refused and 2^64 - 1 reads.
  const std::vector<Case> cases = {
      {"hit without description",
       [] { modrinth::parse_search_response(search_with(R"("project_id":"p","slug":"s","title":"T","author":"a","downloads":1)")); },
       "missing field `description` at line 1"},
      {"search without hits", [] { modrinth::parse_search_response(R"({"total_hits":1})"); }, "missing field `hits`"},
      {"hit without slug",
       [] { modrinth::parse_search_response(search_with(R"("project_id":"p","title":"T","description":"D","author":"a","downloads":1)")); },
       "missing field `slug`"},
      {"slug a number", [] { modrinth::parse_search_response(search_with(R"("project_id":"p","slug":5,"title":"T","description":"D","author":"a","downloads":1)")); },
       "invalid type: integer `5`, expected a string"},
      {"downloads -1", [] { modrinth::parse_search_response(search_with(R"("project_id":"p","slug":"s","title":"T","description":"D","author":"a","downloads":-1)")); },
       "invalid value: integer `-1`, expected u64"},
      {"downloads 1.5", [] { modrinth::parse_search_response(search_with(R"("project_id":"p","slug":"s","title":"T","description":"D","author":"a","downloads":1.5)")); },
       "invalid type: floating point `1.5`"},
      {"downloads 2^64-1", [] { modrinth::parse_search_response(search_with(R"("project_id":"p","slug":"s","title":"T","description":"D","author":"a","downloads":18446744073709551615)")); },
       ""},
      {"date_published null", [&] { modrinth::parse_version(version_with(good_file, R"(,"date_published":null)")); },
       "invalid type: null, expected a string"},
      {"primary null in a list",
       [] { modrinth::parse_versions("[" + version_with(R"([{"url":"u","filename":"f","primary":null,"hashes":{}}])") + "]"); },
       "invalid type: null, expected a boolean"},
      {"file without primary",
       [] { modrinth::parse_version(version_with(R"([{"url":"u","filename":"f","hashes":{}}])")); },
       "missing field `primary`"},
      {"version without files", [] { modrinth::parse_version(R"({"id":"v","project_id":"p","version_number":"1","version_type":"beta"})"); },
       "missing field `files`"},
      {"doubled id", [] { modrinth::parse_project(R"({"id":"a","title":"T","id":"b"})"); }, "duplicate field `id` at line 1"},
      {"dependency without type",
       [&] { modrinth::parse_version(version_with(good_file, R"(,"dependencies":[{"project_id":"x"}])")); },
       "missing field `dependency_type`"},
      {"a project that is a string", [] { modrinth::parse_projects(R"(["x"])"); }, "expected struct Project"},
  };
  for (const auto& c : cases) {
    // error_of turns a call that throws nothing into "<no error>", so reading well and failing are
    // both compared as text.
    const auto text = error_of(c.read);
    if (c.error.empty()) {
      EXPECT_EQ(text, "<no error>") << c.name;
    } else {
      // Only a part of the message is looked for, so a case can leave out the position or the rest
      // of the wording.
      EXPECT_NE(text.find(c.error), std::string::npos) << c.name << ": " << text;
    }
  }
}

TEST(ModrinthReplies, OptionalValuesAndWrittenForm) {
  // This reply has no total_hits, which reads as 0, and an extra categories key, which does not
  // make the read fail.
  const auto missing = modrinth::parse_search_response(R"({"hits":[{)" + hit_keys + R"(,"categories":["x"]}]})");
  EXPECT_EQ(missing.total_hits, 0u);
  EXPECT_EQ(missing.hits.at(0).icon_url, std::nullopt);
  const auto null_icon = modrinth::parse_search_response(search_with(hit_keys + R"(,"icon_url":null)"));
  EXPECT_EQ(null_icon.hits.at(0).icon_url, std::nullopt);
  // An empty icon address stays an empty string and is not folded into "no icon"; the written form
  // below keeps the two apart as well.
  const auto empty_icon = modrinth::parse_search_response(search_with(hit_keys + R"(,"icon_url":"")"));
  EXPECT_EQ(empty_icon.hits.at(0).icon_url, std::optional<std::string>(""));
  // Modrinth's own record lets a project go without a slug: one such hit leaves the rest of the search as it is.
  const auto no_slug = modrinth::parse_search_response(
      R"({"hits":[{"project_id":"p0","slug":null,"title":"T","description":"D","author":"a","downloads":1},{)" +
      hit_keys + "}]}");
  ASSERT_EQ(no_slug.hits.size(), 2u);
  EXPECT_EQ(no_slug.hits[0].slug, std::nullopt);
  EXPECT_EQ(no_slug.hits[1].slug, std::optional<std::string>("s"));
  // The written hit has a fixed key order, and both missing values appear as null instead of being
  // left out, so the reader of the answer finds the same keys in every hit.
  EXPECT_EQ(modrinth::to_json(no_slug.hits[0]).dump(),
            R"({"project_id":"p0","slug":null,"title":"T","description":"D","icon_url":null,"author":"a","downloads":1})");

  modrinth::SearchPage page{{missing.hits.at(0), empty_icon.hits.at(0)}, 7};
  EXPECT_EQ(modrinth::to_json(page).dump(),
            R"({"hits":[{"project_id":"p1","slug":"s","title":"T","description":"D","icon_url":null,"author":"a",)"
            R"("downloads":5},{"project_id":"p1","slug":"s","title":"T","description":"D","icon_url":"","author":"a",)"
            R"("downloads":5}],"total_hits":7})");

  // The version has no date and its dependency names neither a project nor a version. The date
  // falls back to an empty string, while the ids and the missing sha1 become nullopt.
  const auto v = modrinth::parse_version(version_with(
      R"([{"url":"u","filename":"f.jar","primary":false,"hashes":{"sha512":"x"},"size":3}])",
      R"(,"dependencies":[{"dependency_type":"optional"}])"));
  EXPECT_EQ(v.date_published, "");
  EXPECT_EQ(v.files.at(0).hashes.sha1, std::nullopt);
  EXPECT_EQ(v.dependencies.at(0).project_id, std::nullopt);
  EXPECT_EQ(v.dependencies.at(0).version_id, std::nullopt);
}

// A popular project's full version list, as the site sends it: well within the reader's budget of values.
TEST(ModrinthReplies, AFullVersionListOfAPopularProjectReads) {
  // The game versions alone make 1500 * 100 = 150000 strings, so a limit on the number of values
  // set too low would refuse this list.
  constexpr int versions = 1500, game_versions = 100;
  std::string text = "[";
  for (int v = 0; v < versions; ++v) {
    if (v) text += ',';
    std::string games;
    // Dividing by ten gives 100 different names: g = 0 is 1.0.0, g = 57 is 1.5.7 and g = 99 is
    // 1.9.9.
    for (int g = 0; g < game_versions; ++g) games += fmt::format(R"({}"1.{}.{}")", g ? "," : "", g / 10, g % 10);
    std::string files;
    for (int f = 0; f < 2; ++f) {
      // The zero padding brings the hashes to 128 and 40 digits, the length of real SHA-512 and
      // SHA-1 values in hex, so that the text has a realistic size. Doubled braces are how fmt
      // writes a single one, and only file 0 is primary.
      files += fmt::format(R"({}{{"hashes":{{"sha512":"{:0128}","sha1":"{:040}"}},"url":"https://cdn/{}-{}.jar",)"
                           R"("filename":"mod-{}-{}.jar","primary":{},"size":123456,"file_type":null}})",
                           f ? "," : "", v, v, v, f, v, f, f == 0);
    }
    std::string dependencies;
    for (int d = 0; d < 3; ++d) {
      dependencies += fmt::format(R"({}{{"version_id":null,"project_id":"dep{}","file_name":null,)"
                                  R"("dependency_type":"required"}})",
                                  d ? "," : "", d);
    }
    text += fmt::format(
        R"({{"game_versions":[{}],"loaders":["fabric","quilt"],"id":"v{:07}","project_id":"P7dR8mSH",)"
        R"("author_id":"a1","featured":false,"name":"Version {}","version_number":"0.{}.0","changelog":"Fixes.",)"
        R"("changelog_url":null,"date_published":"2024-01-01T00:00:00.000000Z","downloads":{},)"
        R"("version_type":"release","status":"listed","requested_status":null,"files":[{}],"dependencies":[{}]}})",
        games, v, v, v, v * 7, files, dependencies);
  }
  text += "]";
  const auto read = modrinth::parse_versions(text);
  ASSERT_EQ(read.size(), static_cast<std::size_t>(versions));
  // The last entry is checked down to its last file and dependency, because a list cut short or
  // read out of step would show there. Index 1499 padded to seven digits is 0001499.
  EXPECT_EQ(read.back().id, "v0001499");
  EXPECT_EQ(read.back().files.at(1).filename, "mod-1499-1.jar");
  EXPECT_EQ(read.back().dependencies.at(2).project_id, "dep2");
}

TEST(ModrinthRules, CheckIdPickVersionAndLoaders) {
  // Ids become part of a request path, so a slash, a dot, a space and bytes beyond ASCII are
  // refused, and so is an empty id. The line after the loop shows what is allowed: ASCII letters,
  // digits, - and _.
  for (const auto* bad : {"", "a b", "a/b", "a.b", "caf\xc3\xa9"}) {
    EXPECT_EQ(error_of([&] { modrinth::check_id(bad); }), std::string("invalid Modrinth id: ") + bad);
  }
  EXPECT_EQ(error_of([] { modrinth::check_id("AZaz09-_"); }), "<no error>");

  // Each version's id is its position in the list, so the id that comes back tells which entry was
  // picked.
  const auto versions = [](std::vector<std::string> types) {
    std::vector<modrinth::Version> out;
    for (std::size_t i = 0; i < types.size(); ++i) out.push_back({std::to_string(i), "p", "n", types[i]});
    return out;
  };
  const auto beta_release = versions({"beta", "release", "release"});
  // The first release wins, here entry 1, although a beta stands before it and another release
  // after it. Without a release the first entry is taken whatever its type, and an empty list
  // gives a null pointer that a caller must check before using it.
  EXPECT_EQ(modrinth::pick_version(beta_release)->id, "1");
  const auto alpha_beta = versions({"alpha", "beta"});
  EXPECT_EQ(modrinth::pick_version(alpha_beta)->id, "0");
  EXPECT_EQ(modrinth::pick_version({}), nullptr);

  using zarvo_core::instance::Loader;
  // Vanilla gives no list at all, which means no loader filter. Quilt also accepts fabric files
  // and names itself first.
  EXPECT_EQ(modrinth::loaders_for(Loader::vanilla), std::nullopt);
  EXPECT_EQ(modrinth::loaders_for(Loader::quilt), (std::vector<std::string>{"quilt", "fabric"}));
  EXPECT_EQ(modrinth::loaders_for(Loader::neoforge), (std::vector<std::string>{"neoforge"}));
}

// Points the client at a fake server for the length of one test. The members are set up in the
// order they are declared and the constructor body runs last, so client_ exists before the
// environment is changed. They are torn down in reverse, so env_ goes while fake_ is still there.
class ModrinthRequests : public ::testing::Test {
 protected:
  ModrinthRequests() {
    for (const auto& [name, value] : fake_.environment()) env_.push_back(std::make_unique<ScopedEnv>(name, value));
  }
  std::string last_query() const { return fake_.requests().back().query.value_or("<none>"); }

  ModrinthFake fake_;
  std::vector<std::unique_ptr<ScopedEnv>> env_;
  zarvo_core::http::Client client_ = zarvo_core::http_client();
};

TEST_F(ModrinthRequests, SearchQueryInOrderAndEncoded) {
  // Decoded, the facets are
  // [["project_type:mod"],["versions:1.20.1"],["categories:quilt","categories:fabric"]]. Both
  // loaders share one inner list, so a mod for either one matches, while the separate lists must
  // all hold. The offset is 2^32 - 1, which must arrive without turning negative.
  modrinth::search_page(client_, "mod", "a b*~", std::string("1.20.1"), std::vector<std::string>{"quilt", "fabric"},
                        std::string("newest"), 4294967295u);
  EXPECT_EQ(last_query(),
            "query=a+b*%7E&facets=%5B%5B%22project_type%3Amod%22%5D%2C%5B%22versions%3A1.20.1%22%5D%2C%5B%22"
            "categories%3Aquilt%22%2C%22categories%3Afabric%22%5D%5D&index=newest&limit=20&offset=4294967295");

  struct Case {
    std::optional<std::string> sort;
    std::optional<std::string> game;
    std::string index;
    std::string facets;
  };
  // Sort names are matched by exact case: "Newest" is not known and falls back to relevance, as an
  // empty or missing one does. Only a missing game version drops its facet; an empty one is still
  // sent as "versions:".
  const std::vector<Case> cases = {
      {std::string("Newest"), std::nullopt, "relevance", R"([["project_type:shader"]])"},
      {std::string(""), std::string(""), "relevance", R"([["project_type:shader"],["versions:"]])"},
      {std::nullopt, std::nullopt, "relevance", R"([["project_type:shader"]])"},
      {std::string("downloads"), std::nullopt, "downloads", R"([["project_type:shader"]])"},
  };
  for (const auto& c : cases) {
    modrinth::search_page(client_, "shader", "", c.game, std::nullopt, c.sort, 0);
    // The table holds the facets as readable JSON, and they are encoded here with the encoder that
    // has its own tests.
    const auto form = zarvo_core::text::form_component(c.facets);
    EXPECT_EQ(last_query(), "query=&facets=" + form + "&index=" + c.index + "&limit=20&offset=0")
        << c.sort.value_or("<none>");
  }
}

TEST_F(ModrinthRequests, VersionsProjectsAndHashLookups) {
  fake_.add_project({"p1", "One"});
  // The file's content is "one", and its SHA-1 is the key for the hash lookup further down.
  fake_.add_version({"v1", "p1", "1.0", {{"one.jar", "one"}}});
  EXPECT_EQ(modrinth::project_versions(client_, "p1", std::nullopt, std::nullopt).size(), 1u);
  // Without filters the address has no query at all, not an empty one.
  EXPECT_EQ(fake_.requests().back().query, std::nullopt);
  modrinth::project_versions(client_, "p1", std::vector<std::string>{"quilt", "fabric"}, std::string("1.20.1"));
  EXPECT_EQ(last_query(), "loaders=" + zarvo_core::text::form_component(R"(["quilt","fabric"])") +
                              "&game_versions=" + zarvo_core::text::form_component(R"(["1.20.1"])"));

  std::vector<std::string> ids;
  // One id more than a request carries: id0 to id49 go in the first request and id50 alone in the
  // second.
  for (int i = 0; i < 51; ++i) ids.push_back("id" + std::to_string(i));
  fake_.clear_requests();
  // The result is empty because none of these ids was added to the fake; what matters here is the
  // requests it recorded.
  EXPECT_TRUE(modrinth::projects(client_, ids).empty());
  const auto sent = fake_.requests();
  ASSERT_EQ(sent.size(), 2u);
  // The encoded tail is a quote and a closing bracket, so id49 is the last id of the first list.
  EXPECT_NE(sent[0].query->find("id49%22%5D"), std::string::npos);
  EXPECT_EQ(*sent[1].query, "ids=" + zarvo_core::text::form_component(R"(["id50"])"));
  // Index 50 is the only id of the second batch. Ids are checked batch by batch, so the first
  // request has already gone out when the bad one is met, and the count below is 1 and not 0.
  ids[60 - 10] = "bad id";
  fake_.clear_requests();
  EXPECT_EQ(error_of([&] { modrinth::projects(client_, ids); }), "invalid Modrinth id: bad id");
  EXPECT_EQ(fake_.requests().size(), 1u);

  fake_.clear_requests();
  // With no hashes there is nothing to ask, so both lookups return an empty result without a
  // request.
  EXPECT_TRUE(modrinth::versions_by_hash(client_, {}).empty());
  EXPECT_TRUE(modrinth::latest_by_hash(client_, {}, "1.20.1", std::nullopt).empty());
  EXPECT_TRUE(fake_.requests().empty());
  const auto sha = zarvo_fakes::sha1_hex("one");
  // A hash the fake does not know causes no error, so callers have to expect fewer entries than
  // they asked for.
  EXPECT_EQ(modrinth::versions_by_hash(client_, {sha, "0000"}).at(sha).id, "v1");
  // Bodies are compared as text, so the order of keys matters: they are alphabetical, here and in
  // the longer body below.
  EXPECT_EQ(fake_.requests().back().body, R"({"algorithm":"sha1","hashes":[")" + sha + R"(","0000"]})");
  modrinth::latest_by_hash(client_, {sha}, "1.20.1", std::vector<std::string>{"fabric"});
  EXPECT_EQ(fake_.requests().back().body,
            R"({"algorithm":"sha1","game_versions":["1.20.1"],"hashes":[")" + sha + R"("],"loaders":["fabric"]})");
  EXPECT_EQ(fake_.requests().back().method, "POST");
}

TEST_F(ModrinthRequests, ErrorStatusAndBadReplies) {
  fake_.add_project({"p1", "One"});
  fake_.fail_api("/v2/project/p1", {zarvo_fakes::Failure::status, 404});
  EXPECT_EQ(error_of([&] { modrinth::project(client_, "p1"); }),
            "HTTP status client error (404 Not Found) for url (" + modrinth::api_base() + "/project/p1)");
  // An error answer is reported by its status at once, also when its body never ends.
  client_.set_limits({std::chrono::seconds(2), std::chrono::seconds(30)});
  // The limits set above are far from reached in a good run: a client that waited for this body
  // would end in a different error than the status text.
  fake_.fail_api("/v2/project/p1", {zarvo_fakes::Failure::status_stall, 404});
  EXPECT_EQ(error_of([&] { modrinth::project(client_, "p1"); }),
            "HTTP status client error (404 Not Found) for url (" + modrinth::api_base() + "/project/p1)");
  // The same rule holds for a lookup that sends a body, and a 5xx status is worded as a server
  // error, not a client error.
  fake_.fail_api("/v2/version_files", {zarvo_fakes::Failure::status_stall, 503});
  EXPECT_EQ(error_of([&] { modrinth::versions_by_hash(client_, {"0000"}); }),
            "HTTP status server error (503 Service Unavailable) for url (" + modrinth::api_base() + "/version_files)");
  fake_.clear_requests();
  // The id is checked before the address is built, so nothing is sent; otherwise "../x" could lead
  // to another path on the server.
  EXPECT_EQ(error_of([&] { modrinth::version(client_, "../x"); }), "invalid Modrinth id: ../x");
  EXPECT_TRUE(fake_.requests().empty());
  fake_.api().serve("/v2/version/broken", R"({"id":"v"})", "application/json");
  // The reply is ten characters long, and the missing key is noticed only at the closing brace,
  // which is column 10.
  EXPECT_EQ(error_of([&] { modrinth::version(client_, "broken"); }),
            "error decoding response body: missing field `project_id` at line 1 column 10");
}

namespace {

// The page's answer as it was made from the records: the page read whole, then written as a tree.
std::string page_from_records(const std::string& reply) {
  const auto response = modrinth::parse_search_response(reply);
  return zarvo_core::json::compact(modrinth::to_json(modrinth::SearchPage{response.hits, response.total_hits}));
}

// Only the list of hits is written, but the whole reply is still read first, so a bad total makes
// this fail too.
std::string hits_from_records(const std::string& reply) {
  return zarvo_core::json::compact(modrinth::to_json(modrinth::parse_search_response(reply).hits));
}

}  // namespace

// The answer written straight from a reply is the one the records gave, byte for byte, for every reply the
// records read, and fails with the same text for every reply they refuse.
TEST(ModrinthReplies, TheWrittenAnswerIsTheRecordsAnswer) {
  const std::string hit = "{" + hit_keys + "}";
  // The order of keys in a reply must not show in the answer: one reply has its total before the
  // hits and another has icon_url first in a hit. A bad hit can also follow a good one, so a
  // writer that has already produced output must still end in the error.
  const std::vector<std::pair<std::string, std::string>> replies = {
      {"no hits", R"({"hits":[],"total_hits":0})"},
      {"no total", R"({"hits":[)" + hit + "]}"},
      {"total before hits, unknown keys", R"({"total_hits":3,"offset":0,"hits":[)" + hit + "," + hit +
                                               R"(],"limit":20})"},
      {"null slug and icon, empty icon",
       R"({"hits":[{"project_id":"p","slug":null,"title":"T","description":"D","icon_url":null,"author":"a",)"
       R"("downloads":0},{"icon_url":"","project_id":"q","slug":"s","title":"T","description":"D","author":"a",)"
       R"("downloads":18446744073709551615,"gallery":[{"url":"x"}]}],"total_hits":2})"},
      {"escapes and text beyond ASCII",
       R"({"hits":[{"project_id":"p","slug":"s\/t","title":"\"Ti\"\ttle\n\\","description":"\u00e9\u20ac\ud83d\ude00 )"
       "\xC3\xA9 \xE2\x82\xAC"
       R"( \u0001\u001f\u007f","author":"\u0041","downloads":1}],"total_hits":1})"},
      {"bytes that are not UTF-8", R"({"hits":[{"project_id":"p","slug":"s","title":"a)" "\xFF\xC3"
                                   R"(b","description":"\xE2\x82","author":"a","downloads":1}],"total_hits":1})"},
      {"white space and a byte-order mark", "\xEF\xBB\xBF\n { \"hits\" : [ " + hit + " ] , \"total_hits\" : 9 }\n"},
      // What the records refuse.
      {"hits not a list", R"({"hits":{},"total_hits":0})"},
      {"a hit not an object", R"({"hits":[0]})"},
      {"a hit without a key", R"({"hits":[)" + hit + R"(,{"project_id":"p"}]})"},
      {"a repeated key in a hit", R"({"hits":[{"slug":"x",)" + hit_keys + "}]}"},
      {"repeated hits", R"({"hits":[],"hits":[]})"},
      {"no hits key", R"({"total_hits":1})"},
      {"a negative total", R"({"hits":[],"total_hits":-1})"},
      {"broken JSON", R"({"hits":[)" + hit},
      {"not an object", "[]"},
  };
  for (const auto& [name, reply] : replies) {
    SCOPED_TRACE(name);
    // The records decide which branch a reply takes, so no expected answer is written out in the
    // table. A reply they refuse must fail in both writers with the same text, even for the hits
    // alone, where the total is not part of the answer.
    const std::string page = error_of([&] { (void)page_from_records(reply); });
    if (page == "<no error>") {
      EXPECT_EQ(modrinth::search_page_text(reply), page_from_records(reply));
      EXPECT_EQ(modrinth::search_hits_text(reply), hits_from_records(reply));
    } else {
      EXPECT_EQ(error_of([&] { modrinth::search_page_text(reply); }), page);
      EXPECT_EQ(error_of([&] { modrinth::search_hits_text(reply); }), page);
    }
  }
}

// Over the wire, the fake's own replies give the records' answer too, and the client's errors stay its own.
TEST_F(ModrinthRequests, SearchAnswersForThePageAreTheRecordsAnswers) {
  // The quotes in the title and the characters beyond ASCII make the fake's reply pass through
  // escaping. p3 is a shader, so a search for mods must find two of the three projects.
  fake_.add_project({"p1", "Sodium \"fast\"", std::string("https://cdn/p1.png"), "mod", "sodium", "Fast \u00e9", 41,
                     "tester"});
  fake_.add_project({"p2", "Lithium", std::nullopt, "mod", "", "", 7, "caffe\u00efne"});
  fake_.add_project({"p3", "Shady", std::nullopt, "shader", "", "", 0, "tester"});
  // The same search sent by hand keeps the raw reply, which is then turned into the expected
  // answers by the records.
  const auto reply = client_.get(modrinth::api_base() + "/search?" +
                                 modrinth::search_query("mod", "", std::nullopt, std::nullopt, std::nullopt, 0));
  ASSERT_EQ(reply.status, 200);
  const auto page = modrinth::search_page_json(client_, "mod", "", std::nullopt, std::nullopt, std::nullopt, 0);
  EXPECT_EQ(page, page_from_records(reply.body));
  EXPECT_EQ(nlohmann::json::parse(page)["hits"].size(), 2u);
  EXPECT_EQ(modrinth::search_json(client_, "mod", "", std::nullopt, std::nullopt, 0), hits_from_records(reply.body));
  // search_json takes no sort, and its query has to equal the one built above with the sort left
  // out.
  EXPECT_EQ(fake_.requests().back().query, reply.url.substr(reply.url.find('?') + 1));

  fake_.fail_api("/v2/search", {zarvo_fakes::Failure::status, 503});
  EXPECT_EQ(error_of([&] { modrinth::search_json(client_, "mod", "", std::nullopt, std::nullopt, 0); }),
            "HTTP status server error (503 Service Unavailable) for url (" + reply.url + ")");
  // An answer of 200 with a body that is no search reply.
  fake_.fail_api("/v2/search", {zarvo_fakes::Failure::status, 200});
  // The expected message comes from reading this text with the records. Such messages can carry a
  // line and column, so the text has to agree with the body the fake sends for a status failure.
  const std::string other = R"({"error":"not_found","description":"the requested item was not found"})";
  EXPECT_EQ(error_of([&] { modrinth::search_page_json(client_, "mod", "", std::nullopt, std::nullopt, std::nullopt,
                                                      0); }),
            "error decoding response body: " + error_of([&] { (void)page_from_records(other); }));
}

// A reply of as many small real-shaped hits as fit in a dozen MiB costs a few times its bytes on its way to the
// page's answer, not a list of records and a tree of values many times its size.
TEST(ModrinthReplies, ThePagesAnswerCostsAFewTimesTheReply) {
  // Each hit is 86 bytes and a comma, so the reply comes to about 11.4 million bytes, just under
  // 11 MiB.
  constexpr std::size_t hits = 131071;
  const auto make = [] {
    std::string text = R"({"hits":[)";
    for (std::size_t i = 0; i < hits; ++i) {
      if (i) text += ',';
      text += R"({"project_id":"p","slug":"s","title":"T","description":"D","author":"a","downloads":1})";
    }
    return text + R"(],"total_hits":0})";
  };
  const std::size_t bytes = make().size();
  // This run only builds the reply. Its peak is taken off the other one, so that what remains is
  // the cost of answering and not of the text itself.
  const std::size_t alone = child_peak(make, nullptr);
  const std::size_t answering = child_peak(make, [](const std::string& reply) {
    // Each written hit gains "icon_url":null and a comma, 16 bytes, so a full answer is longer
    // than its reply. A shorter one has lost hits, and aborting keeps a cheap but incomplete
    // answer from passing.
    if (modrinth::search_page_text(reply).size() < reply.size()) std::abort();
  });
  // The sizes are unsigned, so a peak at or below the baseline is taken as 0 instead of wrapping
  // to a huge number.
  const std::size_t cost = answering > alone ? answering - alone : 0;
  // Five times the reply is about 54 MiB, and the message gives both figures in whole MiB.
  EXPECT_LT(cost, 5 * bytes) << cost / (1 << 20) << " MiB for " << bytes / (1 << 20) << " MiB";
}
