/*
 * Covers the settings kept in one JSON file: reading them with defaults as the fallback, writing
 * them, and changing them under checks. Each test works in its own temporary folder through the
 * CoreSettings fixture, and the file does not exist until a test writes it. Settings::load answers
 * a bad file with defaults, whereas save_settings refuses bad values and leaves the file alone.
 * Fields that save_settings is not given, such as client_id, are carried over from what could be
 * read before.
 */
#include "zarvo_core/game/settings.hpp"

#include <sys/stat.h>

#include <functional>
#include <ostream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "zarvo_core/base/error.hpp"
#include "zarvo_fakes/test_support.hpp"

namespace fs = std::filesystem;
using zarvo_core::settings::Settings;
using zarvo_fakes::read_text;
using zarvo_fakes::TempDir;
using zarvo_fakes::write_text;
using zarvo_fakes::error_of;

namespace zarvo_core::settings {
// GoogleTest finds this by argument-dependent lookup, so it has to sit in the namespace of
// Settings; failures then show the fields as JSON.
void PrintTo(const Settings& settings, std::ostream* out) { *out << to_json(settings).dump(); }
}  // namespace zarvo_core::settings

namespace {

class CoreSettings : public ::testing::Test {
 protected:
  fs::path file() const { return dirs.settings_file(); }
  // A stand-in for a Java executable: a script that prints `version_line` on standard error for "-version".
  fs::path fake_java(const std::string& name, const std::string& version_line) {
    const fs::path path = temp / name;
    // The script notes its arguments in a .calls file next to itself, which lets a test see how
    // often and with what it was run. The version line goes between single quotes, so it must not
    // contain one.
    write_text(path, "#!/bin/sh\necho \"$@\" >> \"$0.calls\"\necho '" + version_line + "' >&2\n");
    ::chmod(path.c_str(), 0755);
    return path;
  }

  TempDir temp;
  zarvo_core::paths::Dirs dirs{temp.path() / "Zarvo"};
};

}  // namespace

TEST_F(CoreSettings, MissingFileGivesDefaultsAndStaysMissing) {
  EXPECT_EQ(zarvo_core::settings::get_settings(dirs), (Settings{512, 2048, std::nullopt, std::nullopt}));
  EXPECT_FALSE(fs::exists(dirs.root));
  EXPECT_EQ(zarvo_core::settings::to_json(Settings{}).dump(),
            R"({"default_min_mem_mb":512,"default_max_mem_mb":2048,"java_path":null,"client_id":null})");
}

TEST_F(CoreSettings, ReadingFallsBackToDefaults) {
  // A missing field gets its own default, but one bad field discards the whole file, which is why
  // client_id "c" is absent from the later results. Null is fine for the two optional fields and
  // wrong for a memory size. 4294967296 is one more than a 32-bit unsigned number can hold.
  const Settings defaults;
  const std::pair<std::string, Settings> cases[] = {
      {R"({"default_max_mem_mb": 4096})", {512, 4096, std::nullopt, std::nullopt}},
      {R"({"client_id": "c", "theme": "dark", "java_path": "/opt/java", "default_min_mem_mb": 1024})",
       {1024, 2048, "/opt/java", "c"}},
      {R"({"java_path": null, "client_id": null})", defaults},
      {R"({"default_min_mem_mb": "1024", "client_id": "c"})", defaults},
      {R"({"default_min_mem_mb": 1024, "default_min_mem_mb": 1024, "client_id": "c"})", defaults},
      {R"({"default_max_mem_mb": null, "client_id": "c"})", defaults},
      {R"({"default_max_mem_mb": 4294967296, "client_id": "c"})", defaults},
      {R"({"default_max_mem_mb": -1, "client_id": "c"})", defaults},
      {R"({"client_id": "c"} x)", defaults},
      {R"(["client_id"])", defaults},
      {"", defaults},
  };
  for (const auto& [text, expected] : cases) {
    write_text(file(), text);
    EXPECT_EQ(Settings::load(dirs), expected) << text;
  }
  fs::remove(file());
  // A folder under the file's name makes the read itself fail, and that too yields the defaults.
  fs::create_directories(file());
  EXPECT_EQ(Settings::load(dirs), defaults);
}

TEST_F(CoreSettings, SavedFileBytes) {
  Settings{1024, 4096, std::nullopt, "0c7e1d6e-2f4b-4f0e-9f5e-5a8c2f0e6d1b"}.save(dirs);
  EXPECT_EQ(read_text(file()),
            "{\n"
            "  \"default_min_mem_mb\": 1024,\n"
            "  \"default_max_mem_mb\": 4096,\n"
            "  \"java_path\": null,\n"
            "  \"client_id\": \"0c7e1d6e-2f4b-4f0e-9f5e-5a8c2f0e6d1b\"\n"
            "}");
  EXPECT_FALSE(fs::exists(dirs.root / "settings.tmp"));
}

TEST_F(CoreSettings, MemoryBounds) {
  const std::string before = R"({"client_id": "keep"})";
  struct Case {
    std::uint32_t min;
    std::uint32_t max;
    bool accepted;
  };
  const Case cases[] = {
      {256, 256, true},    {256, 65536, true}, {512, 2048, true},  {255, 2048, false},
      {512, 65537, false}, {4096, 2048, false}, {0, 0, false},     {65536, 65536, true},
      {65537, 65537, false},
  };
  for (const auto& c : cases) {
    // Written anew for each case so that a refused save can be compared byte for byte; this text
    // has no memory fields, so even a rewrite of unchanged settings would show.
    write_text(file(), before);
    const auto message = error_of([&] { zarvo_core::settings::save_settings(dirs, c.min, c.max, std::nullopt); });
    if (c.accepted) {
      EXPECT_EQ(message, "<no error>") << c.min << " " << c.max;
      EXPECT_EQ(Settings::load(dirs), (Settings{c.min, c.max, std::nullopt, "keep"}));
    } else {
      EXPECT_EQ(message, "Memory: min must be at least 256 MB, not above max, and max at most 65536 MB")
          << c.min << " " << c.max;
      EXPECT_EQ(read_text(file()), before);
    }
  }
}

TEST_F(CoreSettings, JavaPathIsTrimmedAndProbed) {
  write_text(file(), R"({"java_path": "/old/java", "client_id": "keep"})");
  // The first pass clears the stored /old/java. The last value is a no-break space, a tab and an
  // ideographic space, so trimming has to know more than ASCII blanks.
  for (const std::optional<std::string>& blank : {std::optional<std::string>("   "), std::optional<std::string>(),
                                                  std::optional<std::string>("\u00a0\t\u3000")}) {
    const auto saved = zarvo_core::settings::save_settings(dirs, 512, 2048, blank);
    EXPECT_EQ(saved, (Settings{512, 2048, std::nullopt, "keep"}));
    EXPECT_EQ(Settings::load(dirs), saved);
  }

  const fs::path java = fake_java("java17", R"(openjdk version "17.0.9" 2023-10-17)");
  const auto saved = zarvo_core::settings::save_settings(dirs, 1024, 4096, "  " + java.string() + " \n");
  EXPECT_EQ(saved, (Settings{1024, 4096, java.string(), "keep"}));
  EXPECT_EQ(Settings::load(dirs), saved);
  EXPECT_EQ(read_text(java.string() + ".calls"), "-version\n");

  const std::string stored = read_text(file());
  for (const fs::path& broken : {fake_java("silent", "no version here"), temp / "missing-java", temp.path()}) {
    EXPECT_EQ(error_of([&] { zarvo_core::settings::save_settings(dirs, 512, 2048, broken.string()); }),
              "This is not a working Java executable");
    EXPECT_EQ(read_text(file()), stored);
  }
}

TEST_F(CoreSettings, AnUnreadableFileLosesTheClientId) {
  write_text(file(), R"({"client_id": "lost", "client_id": "twice"})");
  // The repeated key makes the file unreadable, so the save starts from defaults and writes no
  // client id over it.
  EXPECT_EQ(zarvo_core::settings::save_settings(dirs, 512, 2048, std::nullopt).client_id, std::nullopt);
}

TEST_F(CoreSettings, ConcurrentChangesLoseNothing) {
  Settings{512, 2048, std::nullopt, "0"}.save(dirs);
  std::thread counter([&] {
    for (int i = 0; i < 100; ++i) {
      Settings::update(dirs, [](Settings& s) { s.client_id = std::to_string(std::stoi(*s.client_id) + 1); });
    }
  });
  std::thread saver([&] {
    for (std::uint32_t i = 0; i < 100; ++i) zarvo_core::settings::save_settings(dirs, 512 + i, 4096, std::nullopt);
  });
  counter.join();
  saver.join();
  // The last save sets 512 + 99 = 611 and the counter goes from 0 to 100. Both threads read,
  // change and write the same file, so without exclusion across the whole step one would write
  // back an old value of the other's field.
  EXPECT_EQ(Settings::load(dirs), (Settings{611, 4096, std::nullopt, "100"}));
}
