// server.properties, the EULA and the server folders, through the manager and its rows.

#include <chrono>
#include <cstdlib>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "commands/registry.hpp"
#include "row_runner.hpp"
#include "servers/properties.hpp"
#include "servers/servers.hpp"
#include "zarvo_core/base/process.hpp"
#include "zarvo_fakes/java.hpp"
#include "zarvo_fakes/test_support.hpp"

namespace fs = std::filesystem;
using namespace zarvo_app;
using zarvo_app::servers::Meta;
using zarvo_app::servers::Servers;
using zarvo_fakes::read_text;
using zarvo_fakes::TempDir;
using zarvo_fakes::write_text;

namespace {

// What the server's own reader makes of each file: one JSON object of its settings per file.
std::vector<nlohmann::json> server_reads(const std::vector<fs::path>& files) {
  zarvo_core::process::Command command(zarvo_fakes::system_java(),
                                       {"-cp", ZARVO_PROPERTIES_READER_CLASSES, "ReadProperties"});
  for (const auto& file : files) command.args.push_back(file.string());
  const auto output = zarvo_core::process::run(command, std::chrono::minutes(2));
  EXPECT_TRUE(output.status.success()) << output.status.describe() << output.err;
  std::vector<nlohmann::json> reads;
  for (const auto& line : servers::split_lines(output.out)) reads.push_back(nlohmann::json::parse(line));
  EXPECT_EQ(reads.size(), files.size()) << output.out;
  reads.resize(files.size());
  return reads;
}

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
  EXPECT_EQ(prop_line_key("motd My Server"), "motd");
  EXPECT_EQ(prop_line_key("my\\ key\\=x\\:y\\\\=z"), "my key=x:y\\");

  const std::vector<std::string> lines = {"motd=first", "pvp=true", "motd:  second  ", "pvp", "x\f\tkey-only\t"};
  EXPECT_EQ(prop_get(lines, "motd"), "second  ");  // leading blanks go, trailing ones stay
  EXPECT_EQ(prop_get(lines, "pvp"), "");  // a key alone has the empty value, and it is the last
  EXPECT_EQ(prop_get(lines, "x"), "key-only\t");
  EXPECT_EQ(prop_get(lines, "nothing"), std::nullopt);

  // Lines end at a line feed, a carriage return or both; each line keeps the end it had.
  const auto read = servers::read_lines("a\rb\r\nc\n\r\nd");
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"a", "\r"}, {"b", "\r\n"}, {"c", "\n"}, {"", "\r\n"}, {"d", ""}};
  ASSERT_EQ(read.size(), expected.size());
  for (std::size_t i = 0; i < read.size(); ++i) {
    EXPECT_EQ(std::make_pair(read[i].text, read[i].end), expected[i]) << i;
  }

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
      {"café", "caf\\u00e9", "café"},  {"a\\b", "a\\\\b", "a\\b"},        {"  lead  ", "\\  lead", "  lead"},
      {"a\tb", "a\\tb", "a\tb"}, {"\U0001F600", "\\ud83d\\ude00", "\U0001F600"},
  };
  for (const auto& item : writes) {
    EXPECT_EQ(servers::prop_escape(item.value), item.written) << item.value;
    EXPECT_EQ(servers::prop_unescape(item.written), item.read_back) << item.value;
  }
  // A key keeps every character it is written with, blanks and separators too.
  const std::string key = " a=b:c#d!e\\f\tg\u00e9 ";
  const std::string key_line = servers::prop_escape_key(key) + "=v";
  EXPECT_EQ(key_line, "\\ a\\=b\\:c\\#d\\!e\\\\f\\tg\\u00e9\\ =v");
  EXPECT_EQ(servers::prop_get({key_line}, key), "v");
}

TEST_F(ServerProperties, RewritesTheLineThatWinsAndKeepsTheRest) {
  EXPECT_EQ(props(), nlohmann::json::object());
  write_text(file(), "#Minecraft server properties\r\n\r\nmotd=earlier\r\npvp=true\r\nmotd=later\r\nlevel-seed\r\n");
  EXPECT_EQ(props(), nlohmann::json({{"motd", "later"}, {"pvp", "true"}, {"level-seed", ""}}));
  EXPECT_EQ(srv_->view(srv_->load("s1"))["port"], 25565);

  EXPECT_EQ(set({{"motd", "café \\ hi  "}, {"level-seed", "42"}, {"server-port", "+25570"}}), "");
  EXPECT_EQ(read_text(file()),
            "#Minecraft server properties\r\n\r\nmotd=earlier\r\npvp=true\r\nmotd=caf\\u00e9 \\\\ hi\r\n"
            "level-seed=42\r\nserver-port=+25570\r\n");
  EXPECT_EQ(props()["motd"], "café \\ hi");  // the change is the one that counts
  EXPECT_EQ(srv_->view(srv_->load("s1"))["port"], 25570);
}

// The file as the server writes and reads it: its line ends, keys ended by blanks, escapes in keys, control
// escapes, values that go on over several lines, keys given twice. A save leaves every line it was not asked about
// as it was, and the server's own reader reads each file, before and after, as the page does.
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
      {"motd=caf\\u00e9\n", json::object(), "motd=caf\\u00e9\n", {{"motd", "café"}}},
      // A value over three lines is one setting; saving it replaces all three.
      {"# Hi \\\nmotd=one \\\n   two \\\n\tthree\nlevel-seed\\\n  =42\n", json::object(),
       "# Hi \\\nmotd=one \\\n   two \\\n\tthree\nlevel-seed\\\n  =42\n",
       {{"motd", "one two three"}, {"level-seed", "42"}}},
      {"motd=one \\\n  two\npvp=true\n", {{"motd", "new"}}, "motd=new\npvp=true\n", {{"motd", "new"}, {"pvp", "true"}}},
      // Two backslashes are one escaped backslash: the value ends there.
      {"motd=a\\\\\npvp=true\n", json::object(), "motd=a\\\\\npvp=true\n", {{"motd", "a\\"}, {"pvp", "true"}}},
      // An empty line ends a value that goes on; a comment after it is a comment, and a backslash that ends a
      // comment continues nothing. Lines that go on from nothing start the next setting.
      {"motd=a\\\n\n  b=2\n  # c=3\\\n\t!d=4\n\\\n#e=5\n\\\n  pvp\\\n  =true\n", json::object(),
       "motd=a\\\n\n  b=2\n  # c=3\\\n\t!d=4\n\\\n#e=5\n\\\n  pvp\\\n  =true\n",
       {{"motd", "a"}, {"b", "2"}, {"pvp", "true"}}},
      // A last line that goes on does not take in the setting added after it.
      {"motd=hi\\", {{"pvp", "true"}}, "motd=hi\\\n\npvp=true\n", {{"motd", "hi"}, {"pvp", "true"}}},
      // Of a key on two lines the later one counts, so that is the one the save changes.
      {"motd=one\n#x\nmotd=two\n", {{"motd", "three"}}, "motd=one\n#x\nmotd=three\n", {{"motd", "three"}}},
      {"motd=one\nmotd\n", {{"motd", "three"}}, "motd=one\nmotd=three\n", {{"motd", "three"}}},
      {"motd two\nm\\otd:one\n", {{"motd", "three"}}, "motd two\nmotd=three\n", {{"motd", "three"}}},
      {"m\\otd=one\nmotd two\n", {{"motd", "three"}}, "m\\otd=one\nmotd=three\n", {{"motd", "three"}}},
      // Carriage returns end lines as line feeds do, alone or before one; every line keeps its own end, and a
      // line written anew ends as the file's last line does.
      {"#c\rmotd=Hi\rpvp=true\rserver-port=25590\rdifficulty=hard\r", {{"motd", "New"}},
       "#c\rmotd=New\rpvp=true\rserver-port=25590\rdifficulty=hard\r",
       {{"motd", "New"}, {"pvp", "true"}, {"server-port", "25590"}, {"difficulty", "hard"}}},
      {"motd=Hi\rpvp=true", {{"level-seed", "42"}}, "motd=Hi\rpvp=true\rlevel-seed=42\r",
       {{"motd", "Hi"}, {"pvp", "true"}, {"level-seed", "42"}}},
      {"a=1\r\nb=2\nc=3\rd=4", {{"b", "x"}, {"e", "5"}}, "a=1\r\nb=x\nc=3\rd=4\re=5\r",
       {{"a", "1"}, {"b", "x"}, {"c", "3"}, {"d", "4"}, {"e", "5"}}},
      {"#c\r\n\r\nmotd=one \\\r\n  two\r\n\r\npvp=true\r\n", {{"motd", "new"}, {"max-players", "8"}},
       "#c\r\n\r\nmotd=new\r\n\r\npvp=true\r\nmax-players=8\r\n",
       {{"motd", "new"}, {"pvp", "true"}, {"max-players", "8"}}},
      {"motd=hi\\\r", {{"pvp", "true"}}, "motd=hi\\\r\rpvp=true\r", {{"motd", "hi"}, {"pvp", "true"}}},
      // A key ends at the first "=", ":" or blank no backslash escapes; the blanks around it go, and so does one
      // "=" or ":" after blanks. A save changes the line whatever its form.
      {"motd My Server\nserver-port 25590\n", json::object(), "motd My Server\nserver-port 25590\n",
       {{"motd", "My Server"}, {"server-port", "25590"}}},
      {"motd My Server\nserver-port\t25590\ndifficulty hard\n", {{"motd", "Other"}, {"server-port", "25600"}},
       "motd=Other\nserver-port=25600\ndifficulty hard\n",
       {{"motd", "Other"}, {"server-port", "25600"}, {"difficulty", "hard"}}},
      {"motd \t\f= x\npvp:true\nlevel-seed  :  =42\nlevel-name = = y\nlevel-type==z\n", json::object(),
       "motd \t\f= x\npvp:true\nlevel-seed  :  =42\nlevel-name = = y\nlevel-type==z\n",
       {{"motd", "x"}, {"pvp", "true"}, {"level-seed", "=42"}, {"level-name", "= y"}, {"level-type", "=z"}}},
      // A vertical tab is no blank: it belongs to the key.
      {"\vk=1\n", json::object(), "\vk=1\n", {{"\vk", "1"}}},
      // Escapes in keys are read: an escaped separator or blank is part of the key.
      {"my\\ key\\=a\\:b = v\na\\\\=b\n", json::object(), "my\\ key\\=a\\:b = v\na\\\\=b\n",
       {{"my key=a:b", "v"}, {"a\\", "b"}}},
      {"server\\-port=25590\nmo\\u0074d=old\n", {{"motd", "new"}, {"server-port", "25591"}},
       "server-port=25591\nmotd=new\n", {{"motd", "new"}, {"server-port", "25591"}}},
      // A key alone, with or without blanks after it, has the empty value, as has a key with a separator only.
      {"motd\npvp=\nlevel-seed  \nlevel-name :\n", json::object(), "motd\npvp=\nlevel-seed  \nlevel-name :\n",
       {{"motd", ""}, {"pvp", ""}, {"level-seed", ""}, {"level-name", ""}}},
      {"motd\npvp\n", {{"pvp", "true"}}, "motd\npvp=true\n", {{"motd", ""}, {"pvp", "true"}}},
      // A backslash alone on the last line: ended by "\r\n" the server reads nothing there, ended by "\n" or by
      // the end of the file it reads the empty key. A save keeps the line and ends it so that it takes nothing in.
      {"motd=hi\r\n\\\r\n", json::object(), "motd=hi\r\n\\\r\n", {{"motd", "hi"}}},
      {"motd=hi\r\n  \\\r\n", {{"pvp", "true"}}, "motd=hi\r\n  \\\r\n\r\npvp=true\r\n",
       {{"motd", "hi"}, {"pvp", "true"}}},
      {"motd=hi\\\r\n", json::object(), "motd=hi\\\r\n", {{"motd", "hi"}}},
      {"motd=hi\n\\\n", json::object(), "motd=hi\n\\\n", {{"", ""}, {"motd", "hi"}}},
      {"motd=hi\n  \\", {{"pvp", "true"}}, "motd=hi\n  \\\n\npvp=true\n", {{"motd", "hi"}, {"pvp", "true"}}},
      // A value that begins with blanks keeps them: the first is escaped, since the reader skips blanks there.
      {"motd=old\n", {{"motd", "  two blanks"}}, "motd=\\  two blanks\n", {{"motd", "  two blanks"}}},
      {"", {{"motd", " \tx"}}, "motd=\\ \\tx\n", {{"motd", " \tx"}}},
      // A key can go on over lines too; the save replaces them all.
      {"mo\\\n  td=x\nlevel\\\n -seed\\\n  = 42\n", {{"motd", "new"}}, "motd=new\nlevel\\\n -seed\\\n  = 42\n",
       {{"motd", "new"}, {"level-seed", "42"}}},
  };
  TempDir files;
  std::vector<fs::path> written;
  std::vector<json> page_reads;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& item = cases[i];
    write_text(file(), item.before);
    write_text(files / fmt::format("{}-before", i), item.before);
    page_reads.push_back(props());
    if (!item.values.empty()) EXPECT_EQ(set(item.values), "") << item.before;
    EXPECT_EQ(read_text(file()), item.after) << item.before;
    EXPECT_EQ(props(), item.read) << item.before;
    const auto port = item.read.value("server-port", std::string("25565"));
    EXPECT_EQ(srv_->view(srv_->load("s1"))["port"], std::stoi(port)) << item.before;
    fs::copy_file(file(), files / fmt::format("{}-after", i));
    written.push_back(files / fmt::format("{}-before", i));
    written.push_back(files / fmt::format("{}-after", i));
  }
  const auto server = server_reads(written);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(page_reads[i], server[2 * i]) << "before the save: " << cases[i].before;
    EXPECT_EQ(cases[i].read, server[2 * i + 1]) << "after the save: " << cases[i].before;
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
      {{{"motd", std::string(501, 'v')}}, "Invalid value for motd: longer than 500 bytes"},
      {{{"motd", std::string(499, 'v') + "\u00e9"}}, "Invalid value for motd: longer than 500 bytes"},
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
      {"#x\n  EULA=TRUE  \n", true}, {"eula=True\r\n", true}, {"#x\reula=true\r", true}, {"eula = true\n", false},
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
