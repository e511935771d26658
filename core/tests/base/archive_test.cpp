#include "zarvo_core/base/archive.hpp"

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <zip.h>

#include "zarvo_fakes/test_support.hpp"

namespace fs = std::filesystem;
using zarvo_core::archive::ZipReader;
using zarvo_fakes::error_of;
using zarvo_fakes::TempDir;

namespace {

void write_zip(const fs::path& path, const std::vector<std::pair<std::string, std::string>>& entries) {
  int code = 0;
  zip_t* zip = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
  ASSERT_NE(zip, nullptr);
  for (const auto& [name, body] : entries) {
    zip_source_t* source = zip_source_buffer(zip, body.data(), body.size(), 0);
    ASSERT_GE(zip_file_add(zip, name.c_str(), source, ZIP_FL_OVERWRITE), 0);
  }
  ASSERT_EQ(zip_close(zip), 0);
}

}  // namespace

TEST(ZipReader, ReadsNamedEntriesUnderTheCap) {
  TempDir dir;
  // Twenty megabytes of zeros deflate to a few kilobytes: the cap must hold against what they inflate to.
  write_zip(dir / "a.jar", {{"version.json", R"({"id":"x"})"},
                            {"dir/exact", std::string(1024, 'e')},
                            {"bomb", std::string(20u << 20, '\0')}});
  const ZipReader jar(dir / "a.jar");
  EXPECT_EQ(jar.read("version.json", 1024), R"({"id":"x"})");
  EXPECT_EQ(jar.read("dir/exact", 1024)->size(), 1024u);
  EXPECT_EQ(jar.read("missing.json", 1024), std::nullopt);
  EXPECT_EQ(jar.read("Version.json", 1024), std::nullopt) << "names match exactly";
  EXPECT_EQ(error_of([&] { jar.read("dir/exact", 1023); }), "the archive entry dir/exact is too large (at most 0 KB)");
  EXPECT_EQ(error_of([&] { jar.read("bomb", 1u << 20); }), "the archive entry bomb is too large (at most 1024 KB)");
}

TEST(ZipReader, RefusesWhatIsNoArchive) {
  TempDir dir;
  zarvo_fakes::write_text(dir / "text.jar", "not a zip at all");
  EXPECT_EQ(error_of([&] { ZipReader(dir / "missing.jar"); }), "No such file or directory (os error 2)");
  EXPECT_EQ(error_of([&] { ZipReader(dir / "text.jar"); }), "Not a zip archive");
}
