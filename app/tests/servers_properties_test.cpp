// server.properties, the EULA and the server folders, through the manager and its rows.

#include <cstdlib>

#include <gtest/gtest.h>

#include "commands/registry.hpp"
#include "row_runner.hpp"
#include "servers/properties.hpp"
#include "servers/servers.hpp"
#include "zarvo_fakes/test_support.hpp"

namespace fs = std::filesystem;
using namespace zarvo_app;
using zarvo_app::servers::Meta;
using zarvo_app::servers::Servers;
using zarvo_fakes::read_text;
using zarvo_fakes::TempDir;
using zarvo_fakes::write_text;

namespace {

class ServerProperties : public ::testing::Test {
 protected:
  ServerProperties() {
    managed_.manage_servers(srv_);
    register_servers_commands(table_);
    Meta meta;
    meta.id = "s1";
    meta.name = "One";
    meta.software = "paper";
    meta.mc_version = "1.20.1";
    srv_->save(meta);
  }

  fs::path file() const { return dir_ / "servers" / "s1" / "data" / "server.properties"; }
  std::string set(const nlohmann::json& values) {
    const auto outcome = rows_.run("server_set_properties", {{"id", "s1"}, {"values", values}});
    return outcome.ok ? "" : outcome.error;
  }
  nlohmann::json props() { return rows_.ok("server_properties", {{"id", "s1"}}); }

  TempDir dir_;
  std::shared_ptr<Servers> srv_ = Servers::create(dir_.path(), zarvo_core::http_client(), nullptr);
  std::shared_ptr<AppState> state_ = std::make_shared<AppState>(dir_.path() / "Zarvo", zarvo_core::http_client());
  Managed managed_{state_};
  CommandTable table_;
  rows::RowRunner rows_{table_, managed_};
};

TEST(PropertyLines, KeysValuesAndEscapes) {
  using servers::prop_get;
  using servers::prop_line_key;
  EXPECT_EQ(prop_line_key("  # note"), std::nullopt);
  EXPECT_EQ(prop_line_key("!note"), std::nullopt);
  EXPECT_EQ(prop_line_key("   "), std::nullopt);
  EXPECT_EQ(prop_line_key("  motd = x"), "motd");
  EXPECT_EQ(prop_line_key("level:y=z"), "level");
  EXPECT_EQ(prop_line_key("=x"), "");
  EXPECT_EQ(prop_line_key(" motd "), "motd");

  const std::vector<std::string> lines = {"motd=first", "pvp", "motd:  second  ", "pvp"};
  EXPECT_EQ(prop_get(lines, "motd"), "second  ");  // leading blanks go, trailing ones stay
  EXPECT_EQ(prop_get(lines, "pvp"), std::nullopt);  // no separator on any of its lines
  EXPECT_EQ(prop_get(lines, "nothing"), std::nullopt);

  const struct {
    std::string raw;
    std::string read;
  } reads[] = {
      {"caf\\u00e9", "café"},     {"a\\nb", "a\nb"},          {"a\\tb", "a\tb"},
      {"end\\", "end"},           {"\\\\", "\\"},             {"\\ud83d\\ude00", "\U0001F600"},
      {"x\\ud83dy", "x\uFFFDy"},  {"\\u+0e9!", "é!"},          {"\\uzzzzok", "ok"},
      {"\\u41", "A"},             {"\\u", ""},                {"é plain", "é plain"},
  };
  for (const auto& item : reads) EXPECT_EQ(servers::prop_unescape(item.raw), item.read) << item.raw;

  const struct {
    std::string value;
    std::string written;
    std::string read_back;
  } writes[] = {
      {"café", "caf\\u00e9", "café"},  {"a\\b", "a\\\\b", "a\\b"},        {"  lead  ", "  lead", "  lead"},
      {"a\tb", "a\\tb", "a\tb"}, {"\U0001F600", "\\ud83d\\ude00", "\U0001F600"},
  };
  for (const auto& item : writes) {
    EXPECT_EQ(servers::prop_escape(item.value), item.written) << item.value;
    EXPECT_EQ(servers::prop_unescape(item.written), item.read_back) << item.value;
  }
}

TEST_F(ServerProperties, RewritesTheLineThatWinsAndKeepsTheRest) {
  EXPECT_EQ(props(), nlohmann::json::object());
  write_text(file(), "#Minecraft server properties\r\n\r\nmotd=earlier\r\npvp=true\r\nmotd=later\r\nlevel-seed\r\n");
  EXPECT_EQ(props(), nlohmann::json({{"motd", "later"}, {"pvp", "true"}}));
  EXPECT_EQ(srv_->view(srv_->load("s1"))["port"], 25565);

  EXPECT_EQ(set({{"motd", "café \\ hi  "}, {"level-seed", "42"}, {"server-port", "+25570"}}), "");
  EXPECT_EQ(read_text(file()),
            "#Minecraft server properties\n\nmotd=earlier\npvp=true\nmotd=caf\\u00e9 \\\\ hi\nlevel-seed=42\n"
            "server-port=+25570\n");
  EXPECT_EQ(props()["motd"], "café \\ hi");  // the change is the one that counts
  EXPECT_EQ(srv_->view(srv_->load("s1"))["port"], 25570);
}

// The file as the server writes and reads it: its control escapes, values that go on over several lines, keys
// given twice. A save leaves every line it was not asked about as it was.
TEST_F(ServerProperties, ReadsAndSavesTheFileAsTheServerDoes) {
  using nlohmann::json;
  const struct {
    std::string before;
    json values;  // saved, when not empty
    std::string after;
    json read;  // what the page is shown after the save
  } cases[] = {
      // A tab the server wrote reads back as a tab, and is written back its way.
      {"motd=a\\tb\\r\\n\\fc\npvp=true\n", json::object(), "motd=a\\tb\\r\\n\\fc\npvp=true\n",
       {{"motd", "a\tb\r\n\fc"}, {"pvp", "true"}}},
      {"motd=a\\tb\npvp=true\n", {{"pvp", "false"}}, "motd=a\\tb\npvp=false\n", {{"motd", "a\tb"}, {"pvp", "false"}}},
      {"", {{"motd", "x\ty\fz"}}, "motd=x\\ty\\fz\n", {{"motd", "x\ty\fz"}}},
      // A value over three lines is one setting; saving it replaces all three.
      {"# Hi \\\nmotd=one \\\n   two \\\n\tthree\nlevel-seed\\\n  =42\n", json::object(),
       "# Hi \\\nmotd=one \\\n   two \\\n\tthree\nlevel-seed\\\n  =42\n",
       {{"motd", "one two three"}, {"level-seed", "42"}}},
      {"motd=one \\\n  two\npvp=true\n", {{"motd", "new"}}, "motd=new\npvp=true\n", {{"motd", "new"}, {"pvp", "true"}}},
      // Two backslashes are one escaped backslash: the value ends there.
      {"motd=a\\\\\npvp=true\n", json::object(), "motd=a\\\\\npvp=true\n", {{"motd", "a\\"}, {"pvp", "true"}}},
      // A last line that goes on does not take in the setting added after it.
      {"motd=hi\\", {{"pvp", "true"}}, "motd=hi\\\n\npvp=true\n", {{"motd", "hi"}, {"pvp", "true"}}},
      // Of a key on two lines the later one counts, so that is the one the save changes.
      {"motd=one\n#x\nmotd=two\n", {{"motd", "three"}}, "motd=one\n#x\nmotd=three\n", {{"motd", "three"}}},
      {"motd=one\nmotd\n", {{"motd", "three"}}, "motd=one\nmotd=three\n", {{"motd", "three"}}},
  };
  for (const auto& item : cases) {
    write_text(file(), item.before);
    if (!item.values.empty()) EXPECT_EQ(set(item.values), "") << item.before;
    EXPECT_EQ(read_text(file()), item.after) << item.before;
    EXPECT_EQ(props(), item.read) << item.before;
  }
}

TEST_F(ServerProperties, RefusedSettingsWriteNothing) {
  const struct {
    nlohmann::json values;
    std::string error;
  } cases[] = {
      {{{"server-port", "1023"}}, "The port must be between 1024 and 65535"},
      {{{"server-port", "65536"}}, "The port must be between 1024 and 65535"},
      {{{"server-port", ""}}, "The port must be a number"},
      {{{"server-port", "abc"}}, "The port must be a number"},
      {{{"server-port", "99999999999"}}, "The port must be a number"},
      {{{std::string(61, 'k'), "x"}}, "Invalid setting name: " + std::string(61, 'k')},
      {{{"Motd", "x"}}, "Invalid setting name: Motd"},
      {{{"a b", "x"}}, "Invalid setting name: a b"},
      {{{"a_b", "x"}}, "Invalid setting name: a_b"},
      {{{"", "x"}}, "Invalid setting name: "},
      {{{"motd", "a\nb"}}, "Invalid value for motd"},
      {{{"motd", "a\rb"}}, "Invalid value for motd"},
      {{{"motd", std::string(501, 'v')}}, "Invalid value for motd"},
  };
  write_text(file(), "motd=keep\n");
  for (const auto& item : cases) {
    EXPECT_EQ(set(item.values), item.error) << item.values.dump();
    EXPECT_EQ(read_text(file()), "motd=keep\n");
  }
  EXPECT_EQ(set({{"server-port", "1024"}, {std::string(60, 'k'), std::string(500, 'v')}}), "");
  EXPECT_EQ(set({{"server-port", "65535"}}), "");
  EXPECT_EQ(props()["server-port"], "65535");
}

TEST_F(ServerProperties, AFileThatIsNotUtf8IsLeftAsItIs) {
  const std::string latin1 = "motd=caf\xe9\nmax-players=8\n";
  write_text(file(), latin1);
  EXPECT_EQ(props(), nlohmann::json::object());  // the reading side sees no lines
  EXPECT_EQ(set({{"motd", "x"}}), "server.properties is not UTF-8 text, so it was left as it is");
  EXPECT_EQ(read_text(file()), latin1);
}

TEST_F(ServerProperties, NoFileYetGivesOneLinePerSetting) {
  fs::remove_all(dir_ / "servers" / "s1" / "data");
  EXPECT_EQ(set({{"motd", "Hi"}}), "");
  EXPECT_EQ(read_text(file()), "motd=Hi\n");
  EXPECT_EQ(rows_.error("server_properties", {{"id", "nope"}}), "Unknown server");
  EXPECT_EQ(rows_.error("server_set_properties", {{"id", "nope"}, {"values", {{"motd", "x"}}}}), "Unknown server");
}

TEST_F(ServerProperties, EulaAcceptedOnlyInTheExactForm) {
  const fs::path eula = dir_ / "servers" / "s1" / "data" / "eula.txt";
  EXPECT_FALSE(srv_->eula_ok("s1"));
  const struct {
    std::string text;
    bool accepted;
  } cases[] = {
      {"#x\n  EULA=TRUE  \n", true}, {"eula=True\r\n", true}, {"eula = true\n", false},
      {"eula=false\n", false},       {"eula=true-ish\n", false},
  };
  for (const auto& item : cases) {
    write_text(eula, item.text);
    EXPECT_EQ(srv_->eula_ok("s1"), item.accepted) << item.text;
  }
  EXPECT_TRUE(rows_.ok("server_eula", {{"id", "s1"}, {"accept", true}}).is_null());
  EXPECT_TRUE(rows_.ok("server_get", {{"id", "s1"}})["eula"]);
  rows_.ok("server_eula", {{"id", "s1"}, {"accept", false}});
  const std::string text = read_text(eula);
  EXPECT_TRUE(text.starts_with("#By changing the setting below to TRUE you are indicating your agreement to the "
                               "Minecraft EULA (https://"))
      << text;
  EXPECT_TRUE(text.ends_with("/en-us/eula).\neula=false\n")) << text;
  EXPECT_FALSE(rows_.ok("server_get", {{"id", "s1"}})["eula"]);
  EXPECT_EQ(rows_.error("server_eula", {{"id", "s-1"}, {"accept", true}}), "Unknown server");
}

TEST_F(ServerProperties, OpenFolderCreatesTheFolderAndHandsItToTheOpener) {
  const fs::path tools = dir_ / "tools";
  write_text(tools / "xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$1\" >> \"" + (tools / "record").string() + "\"\n");
  fs::permissions(tools / "xdg-open", fs::perms::owner_all);
  const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
  zarvo_fakes::ScopedEnv with_opener("PATH", tools.string() + ":" + path);

  EXPECT_EQ(rows_.error("server_open_folder", {{"id", "s1"}, {"sub", "config"}}), "Unknown folder");
  EXPECT_EQ(rows_.error("server_open_folder", {{"id", "s1"}, {"sub", "../x"}}), "Unknown folder");
  EXPECT_EQ(rows_.error("server_open_folder", {{"id", "../s1"}}), "Unknown server");
  EXPECT_TRUE(rows_.ok("server_open_folder", {{"id", "s1"}, {"sub", "world"}}).is_null());
  EXPECT_TRUE(fs::is_directory(dir_ / "servers" / "s1" / "data" / "world"));
  // A well-formed id without a record gets its data folder; the record is not read.
  EXPECT_TRUE(rows_.ok("server_open_folder", {{"id", "s2"}, {"sub", ""}}).is_null());
  EXPECT_TRUE(fs::is_directory(dir_ / "servers" / "s2" / "data"));
  // A link in the folder's place is not entered.
  fs::create_directory_symlink(dir_.path(), dir_ / "servers" / "s1" / "data" / "logs");
  EXPECT_FALSE(rows_.run("server_open_folder", {{"id", "s1"}, {"sub", "logs"}}).ok);
}

}  // namespace
