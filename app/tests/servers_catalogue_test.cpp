// Server jars: version lists, where each kind's jar comes from, installing it, creating servers and moving them
// to another game version, against the loopback fakes of the jar services.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <set>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "err.hpp"
#include "servers/catalogue.hpp"
#include "servers/servers.hpp"
#include "zarvo_core/base/hashing.hpp"
#include "zarvo_fakes/hosting.hpp"
#include "zarvo_fakes/server.hpp"
#include "zarvo_fakes/test_support.hpp"

namespace fs = std::filesystem;
using namespace zarvo_app;
using namespace zarvo_app::servers;
using zarvo_fakes::read_text;
using zarvo_fakes::TempDir;
using zarvo_fakes::write_text;

namespace {

// Returns the text of a CommandError thrown by `f`, or "<no error>", which differs from each
// message the tests expect, so a call that wrongly succeeds fails the comparison. An exception of
// another type is not caught here and fails the test itself.
std::string failure(const std::function<void()>& f) {
  try {
    f();
  } catch (const CommandError& e) {
    return e.what();
  }
  return "<no error>";
}

// Sorted, because a directory iterator promises no order and the tests compare whole lists. The
// iterator is opened with an error code, so a folder that does not exist reads as an empty list
// instead of throwing.
std::vector<std::string> entries(const fs::path& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Gives each test a fresh folder, its own fakes and a Servers on top of them. The members are
// built before the constructor's body runs, so `srv_` already exists when the fakes' environment
// is applied; the destructor's body runs before the members go, so `fake_` can still name the
// variables to remove.
class Catalogue : public ::testing::Test {
 protected:
  Catalogue() { fake_.apply_environment(); }
  ~Catalogue() override {
    // The environment belongs to the whole process, so variables left set would reach later tests.
    // They are removed, not put back to an earlier value.
    for (const auto& [name, value] : fake_.environment()) ::unsetenv(name.c_str());
  }

  TempDir dir_;
  zarvo_fakes::HostingFake fake_;
  // Declared after `dir_` because members are initialised in declaration order and this one needs
  // the folder's path. Destruction runs the other way, so this reference is dropped before the
  // folder.
  std::shared_ptr<Servers> srv_ = Servers::create(dir_.path(), zarvo_core::http_client(), nullptr);
};

TEST(ServerVersions, ReleaseTestAndOrder) {
  // A release is groups of digits with single dots between them, and one group is enough. An empty
  // group ("1..2", ".1", "1.21.") or a letter or dash makes it something else.
  const std::vector<std::pair<std::string, bool>> releases = {
      {"1.21.4", true}, {"1", true},        {"1.8", true},       {"", false},     {"1..2", false},
      {".1", false},    {"1.21.", false},   {"1.20.5-rc1", false}, {"24w14a", false}, {"1.21-pre1", false}};
  for (const auto& [text, expected] : releases) EXPECT_EQ(is_release(text), expected) << text;

  using std::strong_ordering;
  // Parts compare as numbers, so 1.10 is above 1.9. When one version runs out first the longer one
  // is greater, even if its extra part is 0, and a part that is no number counts as 0, which makes
  // 1.x equal to 1.0.
  const std::vector<std::tuple<std::string, std::string, strong_ordering>> order = {
      {"1.10", "1.9", strong_ordering::greater},   {"1.20", "1.20.1", strong_ordering::less},
      {"1.20.0", "1.20", strong_ordering::greater}, {"1.21.4", "1.21.4", strong_ordering::equal},
      {"1.x", "1.0", strong_ordering::equal},       {"2", "1.99.99", strong_ordering::greater}};
  for (const auto& [a, b, expected] : order) EXPECT_TRUE(cmp_versions(a, b) == expected) << a << " vs " << b;
}

TEST_F(Catalogue, VersionListsPerKind) {
  // 1.21.1 is put in the 1.20 group on purpose: the expected list has it between 1.21.4 and 1.21,
  // so the order must come from comparing versions across groups, not from the order of the
  // groups. The pre-release drops out.
  fake_.set_paper_versions("paper", {{"1.21", {"1.21.4", "1.21", "1.21.2-pre1"}}, {"1.20", {"1.20.6", "1.21.1"}}});
  EXPECT_EQ(srv_->versions("paper"), (std::vector<std::string>{"1.21.4", "1.21.1", "1.21", "1.20.6"}));
  EXPECT_EQ(srv_->versions("purpur"), (std::vector<std::string>{"1.21.4", "1.20.1"}));
  // Fabric and vanilla keep the source's order; unstable and non-release entries are left out.
  EXPECT_EQ(srv_->versions("fabric"), (std::vector<std::string>{"1.21.4", "1.20.1"}));
  EXPECT_EQ(srv_->versions("vanilla"), (std::vector<std::string>{"1.21.4", "1.20.1"}));
  EXPECT_EQ(failure([&] { srv_->versions("forge"); }), "Unknown server software");
}

TEST_F(Catalogue, PaperBuildChoice) {
  struct Case {
    nlohmann::json builds;
    std::string expected;  // the build, or the error text
  };
  using nlohmann::json;
  // In the first case 101 wins because it is the highest stable number: 102 is newer but ALPHA,
  // and 100 comes first in the list but is older. An empty list and an object in place of a list
  // give different errors, as does a stable build that offers no download.
  const std::vector<Case> cases = {
      {json::array({fake_.paper_build(100, "STABLE", "/a.jar"), fake_.paper_build(102, "ALPHA", "/b.jar"),
                    fake_.paper_build(101, "STABLE", "/c.jar")}),
       "101"},
      {json::array({fake_.paper_build(5, "BETA", "/d.jar")}),
       "There is no stable paper build for Minecraft 1.21.4 yet. Pick another version."},
      {json::array(), "There is no stable paper build for Minecraft 1.21.4 yet. Pick another version."},
      {json::object(), "paper has no builds for 1.21.4"},
      {json::array({json{{"id", 9}, {"channel", "STABLE"}, {"downloads", json::object()}}}),
       "paper has no download for 1.21.4"},
  };
  for (const auto& c : cases) {
    fake_.set_paper_builds("paper", "1.21.4", c.builds);
    std::string got;
    try {
      const auto download = srv_->resolve("paper", "1.21.4");
      got = download.build;
      EXPECT_TRUE(download.sha256.has_value());
      // Only the first case gets this far, since the others throw in resolve(), so the address of
      // build 101 can stand here as a constant.
      EXPECT_EQ(download.url, fake_.paper().base_url() + "/c.jar");
    } catch (const CommandError& e) {
      got = e.what();
    }
    EXPECT_EQ(got, c.expected) << c.builds.dump();
  }
}

TEST_F(Catalogue, CreateInstallsEachKindWithItsBuildPortAndMotd) {
  // The build's form depends on the kind: a number for three of them, a dotted version for fabric,
  // and an empty string for vanilla.
  const std::vector<std::pair<std::string, std::string>> kinds = {
      {"paper", "7"}, {"purpur", "2416"}, {"folia", "3"}, {"fabric", "0.16.10"}, {"vanilla", ""}};
  for (const auto& [kind, build] : kinds) {
    // The blanks around the name must be gone both from the view and from the motd built out of
    // it.
    const auto view = srv_->create("  My " + kind + " ", kind, "1.21.4", 1024);
    const std::string id = view["id"];
    EXPECT_EQ(view["build"], build) << kind;
    EXPECT_EQ(view["name"], "My " + kind);
    EXPECT_EQ(view["state"], "stopped");
    EXPECT_EQ(view["javaMajor"], 21u);
    EXPECT_EQ(read_text(srv_->data_dir(id) / "server.jar"), zarvo_fakes::fake_server_jar()) << kind;
    // The exact listing also shows that no partial download is left beside the jar.
    EXPECT_EQ(entries(srv_->data_dir(id)), (std::vector<std::string>{"server.jar", "server.properties"}));
    const auto props = srv_->get_properties(id);
    EXPECT_EQ(props["motd"], "My " + kind + " - hosted with Zarvo");
  }
  // Five servers, five different ports.
  std::set<int> ports;
  // Equal ports would collapse in the set and leave fewer than five. No server is started here, so
  // the ports have to be kept apart by what is stored, not by what is listening.
  for (const auto& view : srv_->list()) ports.insert(view["port"].get<int>());
  EXPECT_EQ(ports.size(), 5u);
}

TEST_F(Catalogue, CreateChecksInOrderAndAFailedOneLeavesNoFolder) {
  // Each call repairs the fault named by the one before and keeps a later one, so the message
  // shows which check comes first. The memory of 511 is one below the lower limit.
  EXPECT_EQ(failure([&] { srv_->create(" ", "nope", "x", 1); }), "Enter a name for the server");
  EXPECT_EQ(failure([&] { srv_->create("a", "nope", "x", 1); }), "Unknown server software");
  EXPECT_EQ(failure([&] { srv_->create("a", "paper", "1.21-pre1", 1); }), "Choose a Minecraft version");
  EXPECT_EQ(failure([&] { srv_->create("a", "paper", "1.21.4", 511); }), "The memory must be between 512 MB and 64 GB");
  // 1.2.5 has the form of a release, so it passes the check that refused 1.21-pre1 and fails only
  // when the version is looked up.
  EXPECT_EQ(failure([&] { srv_->create("a", "vanilla", "1.2.5", 1024); }), "Minecraft 1.2.5 does not exist");

  fake_.paper().set_behaviour("/jars/paper-1.21.4-7.jar", {.failure = zarvo_fakes::Failure::status, .status = 503});
  const auto text = failure([&] { srv_->create("a", "paper", "1.21.4", 1024); });
  EXPECT_NE(text.find("answered with HTTP 503"), std::string::npos) << text;
  // Holds whether the folder is empty or was not created, as entries() gives an empty list for
  // both.
  EXPECT_TRUE(entries(dir_ / "servers").empty());
}

TEST_F(Catalogue, VanillaChecksumsAndInsecureAddresses) {
  // No published checksum: installed unchecked.
  fake_.add_vanilla("1.19.4", "");
  const std::string id = srv_->create("a", "vanilla", "1.19.4", 1024)["id"];
  const fs::path data = srv_->data_dir(id);

  // Forty hex digits are the right length for a SHA-1, so the sum is refused for not matching the
  // jar and not for its form.
  fake_.add_vanilla("1.19.3", std::string(40, 'a'));
  EXPECT_EQ(failure([&] { srv_->change_version(id, "1.19.3"); }),
            "The downloaded file is damaged (checksum does not match). Try again.");
  // Neither a partial download nor a server.jar.bak may remain after the refused jar, and the
  // record below must still name the old version.
  EXPECT_EQ(entries(data), (std::vector<std::string>{"server.jar", "server.properties"}));
  EXPECT_EQ(srv_->load(id).mc_version, "1.19.4");

  // A version document pointing at plain http off this machine is refused without a request.
  fake_.vendor().add_version({{"id", "1.19.2"},
                              {"type", "release"},
                              {"downloads", {{"server", {{"sha1", "x"}, {"url", "http://jars.example/s.jar"}}}}}});
  const auto insecure = failure([&] { srv_->create("c", "vanilla", "1.19.2", 1024); });
  EXPECT_NE(insecure.find("only https addresses are fetched"), std::string::npos) << insecure;
  // The one server is the first one created; the refused creation added none.
  EXPECT_EQ(srv_->list().size(), 1u);
}

TEST_F(Catalogue, PurpurJarsMustMatchThePublishedMd5) {
  const std::string& jar = zarvo_fakes::fake_server_jar();
  const std::string md5 = zarvo_core::hashing::hex_digest(zarvo_core::hashing::Algorithm::md5, jar);
  const std::string route = "/v2/purpur/1.21.4/2416/download";
  const std::string damaged = "The downloaded file is damaged (checksum does not match). Try again.";
  const struct {
    std::string what;
    std::function<void()> damage;
  } damages[] = {
      {"other bytes", [&] { fake_.purpur().set_behaviour(route, {.failure = zarvo_fakes::Failure::wrong_body}); }},
      // Cut short with a length to match, so only the checksum tells.
      {"half a jar", [&] { fake_.purpur().serve(route, jar.substr(0, jar.size() / 2), "application/java-archive"); }},
      {"another sum published", [&] { fake_.add_purpur("1.21.4", "2416", std::string(32, '0')); }},
  };
  // Undoes whichever of the three damages was applied, so it has to run after each of them;
  // otherwise one damage would carry over into the next round and into the creation that must
  // succeed.
  const auto repair = [&] {
    fake_.purpur().clear_behaviour(route);
    // The sum in capitals counts the same.
    std::string upper = md5;
    std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
    fake_.add_purpur("1.21.4", "2416", upper);
  };

  for (const auto& item : damages) {
    item.damage();
    EXPECT_EQ(failure([&] { srv_->create("p", "purpur", "1.21.4", 1024); }), damaged) << item.what;
    EXPECT_EQ(entries(dir_ / "servers"), std::vector<std::string>{}) << item.what;
    repair();
  }

  // Succeeds against the sum in capitals that the last repair() published.
  const std::string id = srv_->create("p", "purpur", "1.21.4", 1024)["id"];
  const fs::path data = srv_->data_dir(id);
  EXPECT_EQ(read_text(data / "server.jar"), jar);
  // A recognisable text replaces the real jar, so the checks below can tell an untouched file from
  // one downloaded again for the same version.
  write_text(data / "server.jar", "the jar before");
  for (const auto& item : damages) {
    item.damage();
    EXPECT_EQ(failure([&] { srv_->change_version(id, "1.21.4"); }), damaged) << item.what;
    EXPECT_EQ(entries(data), (std::vector<std::string>{"server.jar", "server.properties"})) << item.what;
    EXPECT_EQ(read_text(data / "server.jar"), "the jar before") << item.what;
    repair();
  }
}

TEST_F(Catalogue, ChangeVersionKeepsOneBackupAndLaterSettings) {
  const std::string id = srv_->create("a", "paper", "1.21.4", 1024)["id"];
  const fs::path data = srv_->data_dir(id);
  // Marker texts make it visible which jar ended up in the backup. The second change replaces the
  // backup, so "first jar" is gone by then and a single .bak file remains.
  write_text(data / "server.jar", "first jar");
  auto view = srv_->change_version(id, "1.20.1");
  EXPECT_EQ(view["mcVersion"], "1.20.1");
  EXPECT_EQ(view["build"], "196");
  EXPECT_EQ(view["javaMajor"], 17u);
  EXPECT_EQ(read_text(data / "server.jar.bak"), "first jar");
  write_text(data / "server.jar", "second jar");
  srv_->change_version(id, "1.21.4");
  EXPECT_EQ(read_text(data / "server.jar.bak"), "second jar");
  EXPECT_EQ(entries(data), (std::vector<std::string>{"server.jar", "server.jar.bak", "server.properties"}));

  // A failed change keeps the record and the jar.
  fake_.set_paper_builds("paper", "1.20.1", nlohmann::json::array());
  EXPECT_EQ(failure([&] { srv_->change_version(id, "1.20.1"); }),
            "There is no stable paper build for Minecraft 1.20.1 yet. Pick another version.");
  EXPECT_EQ(srv_->load(id).mc_version, "1.21.4");
  // The failed change must also release the server, or it would stay busy and refuse the next
  // action.
  EXPECT_EQ(srv_->state_of(id), "stopped");
  EXPECT_EQ(failure([&] { srv_->change_version(id, "snapshot"); }), "Choose a Minecraft version");
  // Sets the state alone, with no process behind it. The change to 1.21.4 worked earlier in this
  // test, so the state is the reason for the refusal.
  srv_->begin(id, "running");
  EXPECT_EQ(failure([&] { srv_->change_version(id, "1.21.4"); }), "This server is busy (running)");
}

TEST_F(Catalogue, FreePortSkipsOtherServersPorts) {
  // Any other program may take or free a port of the range at any moment (other tests' servers among them), so
  // what the machine offers is read before and after each choice, and a choice is held to it only when the two
  // readings agree.
  const auto lowest_free = [] {
    // Scans upwards, so the result is the lowest port free at this moment, or -1 when the range
    // has none.
    for (int port = first_port; port <= last_port; ++port) {
      if (port_free(port)) return port;
    }
    return -1;
  };
  const int before = lowest_free();
  const std::string first = srv_->create("a", "paper", "1.21.4", 1024)["id"];
  const int mine = std::stoi(srv_->get_properties(first)["server-port"].get<std::string>());
  if (before == lowest_free()) EXPECT_EQ(mine, before);
  EXPECT_GE(mine, first_port);
  EXPECT_LE(mine, last_port);
  // Nothing listens on the first server's port, as it was not started; its stored settings alone
  // must rule the port out for another id.
  const int other = srv_->free_port("other");
  EXPECT_NE(other, mine) << "another server's port is never handed out";
  EXPECT_GE(other, first_port);
  EXPECT_LE(other, last_port);

  // Every other port of the range taken by some other server.
  for (int port = first_port; port <= last_port; ++port) {
    // The servers are written straight through save() and set_properties(), which spares a
    // download for each port. Skipping `mine` leaves it to the first server, so the whole range
    // then belongs to somebody.
    if (port == mine) continue;
    Meta meta;
    meta.id = fmt::format("p{}", port);
    meta.name = meta.id;
    meta.software = "paper";
    meta.mc_version = "1.21.4";
    fs::create_directories(srv_->data_dir(meta.id));
    srv_->save(meta);
    srv_->set_properties(meta.id, {{"server-port", std::to_string(port)}});
  }
  // A new server finds none left: the fallback.
  EXPECT_EQ(srv_->free_port("other"), 25565);
  // Its own port does not count for the server itself: it gets it back while nothing else listens there.
  bool compared = false;
  // Tries again, up to 20 times, until the port reads the same before and after the choice. If
  // another program holds it at both readings, the fallback is expected, since the rest of the
  // range belongs to other servers.
  for (int attempt = 0; attempt < 20 && !compared; ++attempt) {
    const bool was_free = port_free(mine);
    const int got = srv_->free_port(first);
    if (was_free != port_free(mine)) continue;
    EXPECT_EQ(got, was_free ? mine : 25565);
    compared = true;
  }
  // Without this the test would pass unchecked if the two readings disagreed on every attempt.
  EXPECT_TRUE(compared);
}

}  // namespace
