// The hosting module's requests and downloads against a loopback fake.

#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "err.hpp"
#include "servers/net.hpp"
#include "zarvo_core/base/text.hpp"
#include "servers/servers.hpp"
#include "zarvo_core/base/hashing.hpp"
#include "zarvo_core/base/json.hpp"
#include "zarvo_fakes/server.hpp"
#include "zarvo_fakes/test_support.hpp"
#include "zarvo_fakes/vendor.hpp"

namespace fs = std::filesystem;
using namespace zarvo_app;
using zarvo_app::servers::Servers;
using zarvo_core::hashing::Algorithm;
using zarvo_core::hashing::hex_digest;
using zarvo_fakes::read_text;
using zarvo_fakes::TempDir;
using zarvo_fakes::write_text;

namespace {

// Drives the hosting module's fetch calls against an HTTP server on loopback and checks files on
// disk, progress events and exact error texts. The fixture serves a jar body and two small
// documents, and its Servers object works in a temporary folder. A download goes through
// data/server.part and reaches its destination only on success, so the tests look at both paths.
// Progress events arrive through a callback into a vector that a mutex guards. A fault set on a
// path stays until it is replaced or cleared, so the order of steps within a test matters.
class HostingNet : public ::testing::Test {
 protected:
  HostingNet() {
    fake_.start();
    fake_.serve("/server.jar", body_);
    fake_.serve("/doc.json", R"({"a": [1, 2]})", "application/json");
    fake_.serve("/not-json", "<html>", "text/html");
  }

  std::string url(const std::string& path) const { return fake_.base_url() + path; }
  // Turns a CommandError into its text, so success and failure compare as strings. Another
  // exception type passes through and fails the test.
  std::string failure(const std::function<void()>& f) {
    try {
      f();
    } catch (const CommandError& e) {
      return e.what();
    }
    return "<no error>";
  }
  // Returns a copy taken under the lock the callback also takes, so a test can walk the events
  // without holding it.
  std::vector<nlohmann::json> progress() {
    std::lock_guard lock(mutex_);
    return progress_;
  }

  TempDir dir_;
  zarvo_fakes::FakeServer fake_;
  // 3 * 1024 * 1024 + 17 is 3145745 bytes, a size that is no multiple of a round buffer length.
  const std::string body_ = zarvo_fakes::fake_bytes("jar", 3 * 1024 * 1024 + 17);
  std::mutex mutex_;
  std::vector<nlohmann::json> progress_;
  // Declared after the mutex and the vector because its callback uses both: members are destroyed
  // in reverse order, so the fixture lets go of this object first.
  std::shared_ptr<Servers> srv_ = Servers::create(dir_.path(), zarvo_core::http_client(),
                                                  [this](const std::string& name, const nlohmann::json& payload) {
                                                    std::lock_guard lock(mutex_);
                                                    if (name == "server-progress") progress_.push_back(payload);
                                                  });
};

TEST_F(HostingNet, DownloadStreamsIntoThePartNameAndReportsAFullFinalTotal) {
  fake_.set_behaviour("/server.jar", {.chunked = true});  // no Content-Length
  const fs::path dest = dir_ / "data" / "server.new";
  srv_->download("s1", url("/server.jar"), std::nullopt, hex_digest(Algorithm::sha256, body_), dest, "Paper 1.21");
  EXPECT_EQ(read_text(dest), body_);
  EXPECT_FALSE(fs::exists(dir_ / "data" / "server.part"));
  const auto events = progress();
  ASSERT_FALSE(events.empty());
  // Without a length the total stays 0 until the last event. Writing i + 1 < size leaves that
  // event out and avoids an unsigned wrap from size - 1.
  for (std::size_t i = 0; i + 1 < events.size(); ++i) EXPECT_EQ(events[i]["total"], 0);
  // nlohmann::json keeps object keys sorted, which makes the dumped text stable. Both {0} take the
  // body size, so done equals total at the end; the doubled braces are literal ones.
  EXPECT_EQ(events.back().dump(), fmt::format(R"({{"done":{0},"id":"s1","label":"Paper 1.21","total":{0}}})",
                                              body_.size()));
  EXPECT_EQ(fake_.last_user_agent(),
            "Zarvo-Launcher/0.1.0 (Minecraft launcher, local server hosting; " ZARVO_CONTACT_URL ")");

  fake_.clear_behaviour("/server.jar");
  srv_->download("s1", url("/server.jar"), std::nullopt, std::nullopt, dest, "again");
  EXPECT_EQ(progress().back()["total"], body_.size());
  EXPECT_EQ(fake_.requests_for("/server.jar"), 2u);  // a present file is fetched again
}

TEST_F(HostingNet, ChecksumsDecideWhetherTheFileReplacesTheOldOne) {
  const fs::path dest = dir_ / "data" / "server.jar";
  const std::string sha1 = hex_digest(Algorithm::sha1, body_);
  const std::string sha256 = hex_digest(Algorithm::sha256, body_);
  // Both wrong digests have the proper length, 40 and 64 hex digits, so they are refused for not
  // matching and not for their form.
  const std::string wrong1(40, '0');
  const std::string wrong256(64, '0');
  const std::string damaged = "The downloaded file is damaged (checksum does not match). Try again.";
  const struct {
    std::optional<std::string> sha1;
    std::optional<std::string> sha256;
    bool accepted;
  } cases[] = {
      {sha1, std::nullopt, true},
      {wrong1, std::nullopt, false},
      {wrong1, sha256, true},  // with both, only the SHA-256 counts
      {sha1, wrong256, false},
  };
  for (const auto& item : cases) {
    // Put back on each round, since an accepted case overwrites it; a refused download must leave
    // exactly this text.
    write_text(dest, "old jar");
    const std::string error =
        failure([&] { srv_->download("s1", url("/server.jar"), item.sha1, item.sha256, dest, "jar"); });
    EXPECT_FALSE(fs::exists(dir_ / "data" / "server.part"));
    if (item.accepted) {
      EXPECT_EQ(error, "<no error>");
      EXPECT_EQ(read_text(dest), body_);
    } else {
      EXPECT_EQ(error, damaged);
      EXPECT_EQ(read_text(dest), "old jar");
    }
  }
  // A digest in capitals must match too, so the comparison may not depend on letter case.
  std::string upper = sha1;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(failure([&] { srv_->download("s1", url("/server.jar"), upper, std::nullopt, dest, "jar"); }),
            "<no error>");
}

// An error answer is reported by its status as soon as its head arrives: a body that never ends (or is huge) is
// not waited for.
TEST_F(HostingNet, AnErrorAnswerIsReportedAtItsHead) {
  const auto client = zarvo_core::http_client();
  client.set_limits({std::chrono::seconds(2), std::chrono::seconds(30)});
  const auto servers = Servers::create(dir_.path(), client, [](const std::string&, const nlohmann::json&) {});
  const std::string host = fmt::format("127.0.0.1:{}", fake_.port());
  for (const int status : {404, 503}) {
    SCOPED_TRACE(status);
    fake_.set_behaviour("/doc.json", {.failure = zarvo_fakes::Failure::status_stall, .status = status});
    const std::string expected = fmt::format("{} answered with HTTP {}", host, status);
    // Comparing the whole text tells a status answer from a time-out, which would also be an
    // error.
    EXPECT_EQ(failure([&] { servers->get_bytes(url("/doc.json")); }), expected);
    EXPECT_EQ(failure([&] { servers->get_json(url("/doc.json")); }), expected);
  }
}

TEST_F(HostingNet, FailedRequestsHaveTheHostingTexts) {
  const std::string host = fmt::format("127.0.0.1:{}", fake_.port());
  const fs::path dest = dir_ / "data" / "server.jar";
  EXPECT_EQ(failure([&] { srv_->get_json(url("/missing")); }), host + " answered with HTTP 404");
  EXPECT_EQ(failure([&] { srv_->download("s1", url("/missing"), std::nullopt, std::nullopt, dest, "x"); }),
            host + " answered with HTTP 404");
  EXPECT_FALSE(fs::exists(dir_ / "data" / "server.part"));
  fake_.set_behaviour("/doc.json", {.failure = zarvo_fakes::Failure::status, .status = 503});
  EXPECT_EQ(failure([&] { srv_->get_bytes(url("/doc.json")); }), host + " answered with HTTP 503");
  // Without this the next request would still get the 503 instead of the document.
  fake_.clear_behaviour("/doc.json");
  EXPECT_EQ(srv_->get_json(url("/doc.json")), nlohmann::json({{"a", {1, 2}}}));

  const std::string bad = failure([&] { srv_->get_json(url("/not-json")); });
  // Only the start is compared, since the reader's own message follows it.
  EXPECT_TRUE(bad.starts_with("Unexpected answer from " + url("/not-json") + ": ")) << bad;
  EXPECT_EQ(bad.find("error decoding"), std::string::npos) << bad;
  // A builds list of more values than a plain document may hold is refused by the reader like broken text, and
  // so is one nested past the reader's depth.
  std::string many = "[{}";
  for (std::size_t i = 1; i < zarvo_core::json::max_values; ++i) many += ",{}";
  fake_.serve("/builds.json", many + "]", "application/json");
  // The array and its max_values objects make one value too many. The column is that of the comma
  // before the last object: with three objects, "[{},{},{}" has 9 characters and the comma is at 9
  // - 2 = 7.
  EXPECT_EQ(failure([&] { srv_->get_json(url("/builds.json")); }),
            fmt::format("Unexpected answer from {}: value limit exceeded at line 1 column {}", url("/builds.json"),
                        many.size() - 2));
  fake_.serve("/deep.json", std::string(200, '[') + std::string(200, ']'), "application/json");
  // Each bracket takes one column, so 128 levels are accepted and the 129th opening bracket is
  // refused.
  EXPECT_EQ(failure([&] { srv_->get_json(url("/deep.json")); }),
            fmt::format("Unexpected answer from {}: recursion limit exceeded at line 1 column 129", url("/deep.json")));

  const zarvo_fakes::RefusingPort closed;
  const std::string offline =
      failure([&] { srv_->get_json(fmt::format("http://127.0.0.1:{}/x", closed.port())); });
  EXPECT_TRUE(offline.ends_with("\nNo internet connection?")) << offline;

  fake_.set_behaviour("/server.jar", {.failure = zarvo_fakes::Failure::truncate});
  const std::string cut = failure([&] { srv_->download("s1", url("/server.jar"), std::nullopt, std::nullopt, dest, "x"); });
  EXPECT_NE(cut, "<no error>");
  EXPECT_FALSE(fs::exists(dir_ / "data" / "server.part"));
  // No download in this test succeeded, so the destination must never have appeared.
  EXPECT_FALSE(fs::exists(dest));
}

TEST(HostingText, PercentEncodingHexAndHosts) {
  EXPECT_EQ(zarvo_core::text::url_segment(R"(["paper","spigot"])"), "%5B%22paper%22%2C%22spigot%22%5D");
  // The "ä" is two bytes in UTF-8, C3 and A4, and each byte is escaped by itself.
  EXPECT_EQ(zarvo_core::text::url_segment("a b-ä._~"), "a%20b-%C3%A4._~");
  // The explicit length 3 is needed because the text begins with a zero byte, where a plain C
  // string would end.
  EXPECT_EQ(zarvo_core::hashing::hex(std::string("\x00\x0f\xff", 3)), "000fff");
  EXPECT_EQ(servers::status_text("https://api.example.org/v2/x", 500), "api.example.org answered with HTTP 500");
  // A text without a scheme or path is used whole in place of the host.
  EXPECT_EQ(servers::status_text("nothing", 404), "nothing answered with HTTP 404");
}

}  // namespace

TEST_F(HostingNet, AStalledDownloadEndsAtTheStallLimitAndLeavesNoPartFile) {
  zarvo_core::http::Limits limits;
  limits.stall = std::chrono::seconds(2);
  // Must come before the download, which otherwise runs under the limits the client already had.
  srv_->http().set_limits(limits);
  fake_.set_behaviour("/server.jar", {.failure = zarvo_fakes::Failure::stall});
  const fs::path dest = dir_ / "data" / "server.new";
  const std::string text = failure([&] { srv_->download("s1", url("/server.jar"), std::nullopt, std::nullopt, dest, "stalled"); });
  EXPECT_NE(text.find("stalled"), std::string::npos) << text;
  EXPECT_FALSE(fs::exists(dest));
  EXPECT_FALSE(fs::exists(dir_ / "data" / "server.part"));
}
