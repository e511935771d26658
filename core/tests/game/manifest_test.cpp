/*
 * Tests how the version manifest is parsed and when its cached copy is used. The parsing tests
 * pass text in directly, while the fetch tests use a fake metadata server and a data root that
 * does not exist yet. Together they fix one policy: a readable answer wins and overwrites the
 * cache, a failed request falls back to the cache, and an answer that arrives but cannot be parsed
 * is an error that leaves the cache as it was.
 */
#include "zarvo_core/game/manifest.hpp"

#include <memory>

#include <gtest/gtest.h>

#include "zarvo_core/net/config.hpp"
#include "zarvo_core/base/error.hpp"
#include "zarvo_fakes/test_support.hpp"
#include "zarvo_fakes/vendor.hpp"

namespace fs = std::filesystem;
using zarvo_core::manifest::cache_path;
using zarvo_core::manifest::fetch_manifest_cached;
using zarvo_core::manifest::parse_manifest;
using zarvo_fakes::Behaviour;
using zarvo_fakes::Failure;
using zarvo_fakes::read_text;
using zarvo_fakes::ScopedEnv;
using zarvo_fakes::TempDir;
using zarvo_fakes::VendorFake;
using zarvo_fakes::write_text;
using zarvo_fakes::error_of;

namespace {

// Two entries share the id "1.0" but differ in url and sha1, so a lookup reveals which one it
// took. The keys time and complianceLevel appear in one entry each and must not disturb parsing.
// Its latest release "1.0" differs from the fake server's "1.20.1", which later tells a cached
// result from a fetched one.
const std::string small_manifest =
    R"({"latest":{"release":"1.0","snapshot":"2.0-pre"},"versions":[)"
    R"({"id":"2.0-pre","type":"snapshot","url":"https://m.example/2.json","sha1":"22","time":"t"},)"
    R"({"id":"1.0","type":"release","url":"https://m.example/1.json","sha1":"11","complianceLevel":1},)"
    R"({"id":"1.0","type":"release","url":"https://m.example/1-again.json","sha1":"33"}]})";

}  // namespace

TEST(ManifestReading, EntriesInOrderAndFindByExactId) {
  const auto manifest = parse_manifest(small_manifest);
  EXPECT_EQ(manifest.latest.release, "1.0");
  EXPECT_EQ(manifest.latest.snapshot, "2.0-pre");
  // Entries with the same id are not folded together, hence three. ASSERT ends the test on a
  // shorter list, before the indexing below could run past its end.
  ASSERT_EQ(manifest.versions.size(), 3u);
  EXPECT_EQ(manifest.versions[0].type, "snapshot");
  EXPECT_EQ(manifest.find("1.0")->url, "https://m.example/1.json");  // the first of two
  EXPECT_EQ(manifest.find("2.0-pre")->sha1, "22");
  EXPECT_FALSE(manifest.find("1.0 ").has_value());
  EXPECT_FALSE(manifest.find("2.0-PRE").has_value());
  EXPECT_FALSE(manifest.find("").has_value());
}

TEST(ManifestReading, ErrorTexts) {
  const std::pair<std::string, std::string> cases[] = {
      {"{}", "missing field `latest` at line 1 column 2"},
      {R"({"latest":{"release":"1"},"versions":[]})", "missing field `snapshot` at line 1 column 25"},
      {R"({"latest":{"release":"1","snapshot":"2"},"versions":[{"id":"1","type":"release","url":"u"}]})",
       "missing field `sha1` at line 1 column 90"},
      {R"({"versions":[],"versions":[]})", "duplicate field `versions` at line 1 column 25"},
      {R"({"latest":[],"versions":[]})", "invalid type: sequence, expected struct Latest at line 1 column 12"},
      {R"({"versions":["1.0"]})", "invalid type: string \"1.0\", expected struct VersionEntry at line 1 column 18"},
      {R"("manifest")", "invalid type: string \"manifest\", expected struct VersionManifest at line 1 column 10"},
      {small_manifest + "\n{}", "trailing characters at line 2 column 1"},
  };
  for (const auto& [text, message] : cases) {
    EXPECT_EQ(error_of([&] { parse_manifest(text); }), message) << text;
  }
}

namespace {

class ManifestFetch : public ::testing::Test {
 protected:
  void SetUp() override {
    // The variables are held through pointers in a member, so they stay set for the whole test
    // instead of ending with each turn of the loop.
    for (const auto& [name, value] : vendor->environment()) env.push_back(std::make_unique<ScopedEnv>(name, value));
  }
  // The metadata service at a loopback port that is held, so it refuses for certain.
  void go_offline() {
    // Set on top of the vendor's address from SetUp, after the client was built, so it affects the
    // fetches that follow.
    env.push_back(std::make_unique<ScopedEnv>(zarvo_core::config::env_name(zarvo_core::config::Service::version_meta),
                                              offline_base()));
  }
  std::string offline_base() const { return "http://127.0.0.1:" + std::to_string(closed.port()); }

  zarvo_fakes::RefusingPort closed;
  // Only the manifest's path is affected. A later call replaces the status, as when 404 becomes
  // 503.
  void fail_with_status(int status) {
    vendor->meta().set_behaviour(VendorFake::manifest_path, Behaviour{Failure::status, status});
  }

  std::unique_ptr<VendorFake> vendor = zarvo_fakes::make_default_vendor();
  std::vector<std::unique_ptr<ScopedEnv>> env;
  TempDir dir;
  // Neither "new" nor "root" exists at first, which lets the tests see whether a fetch creates the
  // folders.
  zarvo_core::paths::Dirs dirs{dir / "new" / "root"};
  zarvo_core::http::Client client = zarvo_core::http_client();
};

}  // namespace

TEST_F(ManifestFetch, SuccessIsTheAnswerAndReplacesTheCacheWithTheExactText) {
  write_text(cache_path(dirs), small_manifest);
  const auto manifest = fetch_manifest_cached(client, dirs);
  EXPECT_EQ(manifest.latest.release, "1.20.1");
  EXPECT_EQ(manifest.versions.size(), vendor->versions().size());
  // The cache holds the server's text unchanged, not a rewritten form of the parsed manifest, so
  // keys the parser ignores are kept as well.
  EXPECT_EQ(read_text(cache_path(dirs)), vendor->manifest_text());
  EXPECT_EQ(cache_path(dirs), dirs.root / "version_manifest.json");
}

TEST_F(ManifestFetch, CreatesTheDataRootForTheCache) {
  // The result is dropped on purpose; what counts is the file, for which two missing folder levels
  // have to be made.
  fetch_manifest_cached(client, dirs);
  EXPECT_EQ(read_text(cache_path(dirs)), vendor->manifest_text());
}

TEST_F(ManifestFetch, FailedRequestsFallBackToTheCache) {
  fail_with_status(404);
  EXPECT_EQ(error_of([&] { fetch_manifest_cached(client, dirs); }),
            "HTTP status client error (404 Not Found) for url (" + vendor->meta().base_url() +
                VendorFake::manifest_path + ")");

  write_text(cache_path(dirs), small_manifest);
  EXPECT_EQ(fetch_manifest_cached(client, dirs).latest.release, "1.0");
  // A client error, a server error and a refused connection are treated alike: each one leads to
  // the cached text.
  fail_with_status(503);
  EXPECT_EQ(fetch_manifest_cached(client, dirs).versions.size(), 3u);
  go_offline();
  EXPECT_EQ(fetch_manifest_cached(client, dirs).versions.size(), 3u);
  // None of the three fallbacks wrote to the cache.
  EXPECT_EQ(read_text(cache_path(dirs)), small_manifest);

  // A damaged cache: its own parse error is the answer, the request's error is dropped.
  write_text(cache_path(dirs), "{\"latest\": ");
  // The text breaks off after the colon in column 10 and one blank, so the end is met at column
  // 11.
  EXPECT_EQ(error_of([&] { fetch_manifest_cached(client, dirs); }), "EOF while parsing a value at line 1 column 11");
}

TEST_F(ManifestFetch, OfflineWithoutCacheGivesTheNetworkError) {
  go_offline();
  const auto text = error_of([&] { fetch_manifest_cached(client, dirs); });
  // Only the start of the message is compared, which leaves the underlying cause open.
  EXPECT_EQ(text.rfind("error sending request for url (" + offline_base() + "/mc/game/version_manifest_v2.json)", 0), 0u)
      << text;
  // A fetch with nothing to store leaves no empty data root behind.
  EXPECT_FALSE(fs::exists(dirs.root));
}

TEST_F(ManifestFetch, AnInvalidResponseIsTheAnswerAndLeavesTheCacheAlone) {
  write_text(cache_path(dirs), small_manifest);
  // The request succeeds and "{}" is valid JSON, but it lacks latest. The text has to be parsed
  // before it is stored, or a bad answer would overwrite the good copy that offline use depends
  // on.
  vendor->meta().serve(VendorFake::manifest_path, "{}", "application/json");
  EXPECT_EQ(error_of([&] { fetch_manifest_cached(client, dirs); }), "missing field `latest` at line 1 column 2");
  EXPECT_EQ(read_text(cache_path(dirs)), small_manifest);
}
