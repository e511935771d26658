/*
 * Fixes where the launcher's files live and which names may become part of a path. The root comes
 * from the environment, with the user database as the last resort, and the other paths are built
 * from it by fixed rules. The checks on names refuse parts that would lead elsewhere.
 */
#include "zarvo_core/game/paths.hpp"

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include "zarvo_core/base/error.hpp"
#include "zarvo_fakes/test_support.hpp"

using zarvo_core::paths::Dirs;
using zarvo_fakes::ScopedEnv;

namespace {

// Reads the home folder from the user database, independent of HOME. The entry belongs to the C
// library, so the text is copied out; an empty result means there was none.
std::string passwd_home() {
  const passwd* entry = getpwuid(getuid());
  return entry && entry->pw_dir ? entry->pw_dir : "";
}

}  // namespace

TEST(DataRoot, ResolvesFromHomeAndXdgDataHome) {
  struct Case {
    std::optional<std::string> home;
    std::optional<std::string> xdg;
    std::string expected;
  };
  const std::string pw = passwd_home();
  ASSERT_FALSE(pw.empty());
  // XDG_DATA_HOME counts only as an absolute path: "" and "data" are passed over in favour of
  // HOME, while "/tmp/x" wins over it. An empty HOME leads to the user database.
  const std::vector<Case> cases = {
      {"/home/ada", std::nullopt, "/home/ada/.local/share/Zarvo"},
      {"/home/ada", "", "/home/ada/.local/share/Zarvo"},
      {"/home/ada", "data", "/home/ada/.local/share/Zarvo"},
      {"/home/ada", "/tmp/x", "/tmp/x/Zarvo"},
      {"", std::nullopt, pw + "/.local/share/Zarvo"},
      {std::nullopt, "/srv/data", "/srv/data/Zarvo"},
  };
  for (const auto& c : cases) {
    // Both variables last for one turn of the loop, so no case sees the values of the one before.
    ScopedEnv home("HOME", c.home);
    ScopedEnv xdg("XDG_DATA_HOME", c.xdg);
    EXPECT_EQ(Dirs::default_root().root, c.expected) << (c.home ? *c.home : "<unset>");
  }
}

TEST(DataRoot, PathsInsideTheRoot) {
  const Dirs dirs{"/r"};
  // Forty characters, the length of a SHA-1 in hex. The first two name the folder, and the file
  // name still carries the whole hash.
  const std::string hash = "ab" + std::string(38, 'c');
  EXPECT_EQ(dirs.version_json("1.20.1"), "/r/versions/1.20.1/1.20.1.json");
  EXPECT_EQ(dirs.client_jar("1.20.1"), "/r/versions/1.20.1/1.20.1.jar");
  EXPECT_EQ(dirs.natives("1.20.1"), "/r/versions/1.20.1/natives");
  EXPECT_EQ(dirs.library("org/lwjgl/lwjgl.jar"), "/r/libraries/org/lwjgl/lwjgl.jar");
  EXPECT_EQ(dirs.asset_index_file("5"), "/r/assets/indexes/5.json");
  EXPECT_EQ(dirs.asset_object(hash), "/r/assets/objects/ab/" + hash);
  EXPECT_EQ(dirs.instance_dir("pack"), "/r/instances/pack");
  EXPECT_EQ(dirs.runtime(17), "/r/runtime/17");
  EXPECT_EQ(dirs.settings_file(), "/r/settings.json");
  EXPECT_EQ(dirs.accounts_file(), "/r/accounts.json");
  EXPECT_EQ(dirs.account_file(), "/r/account.json");
}

TEST(DataRoot, PlainComponents) {
  // "..x" is accepted because only the exact names "." and ".." are special, not every name
  // starting with dots.
  for (const char* good : {"1.20.1", "a", "fabric-loader-0.15.0-1.20.1", "..x"}) {
    EXPECT_TRUE(zarvo_core::paths::is_plain_component(good)) << good;
  }
  for (const char* bad : {"", ".", "..", "a/b", "a\\b", "/abs"}) {
    EXPECT_FALSE(zarvo_core::paths::is_plain_component(bad)) << bad;
  }
  // The length is given because the constructor would otherwise stop at the zero byte and test
  // just "a".
  EXPECT_FALSE(zarvo_core::paths::is_plain_component(std::string("a\0b", 3)));
  EXPECT_TRUE(zarvo_core::paths::is_plain_relative_path("org/lwjgl/lwjgl/3.3.1/lwjgl-3.3.1.jar"));
  // Each part between slashes must be a plain name, so "a//b" and "a/" fail on an empty part and
  // "./a" on the dot.
  for (const char* bad : {"", "/etc/passwd", "a//b", "a/../b", "../x", "a/", "./a"}) {
    EXPECT_FALSE(zarvo_core::paths::is_plain_relative_path(bad)) << bad;
  }
}
