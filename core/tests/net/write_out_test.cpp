// Which downloads set their bytes off for the disk as soon as they are complete: those a flush follows (a pack
// import, a pack update), never a version's installation, which no flush follows.

#include <fcntl.h>
#include <limits.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "zarvo_core/game/install.hpp"
#include "zarvo_core/net/download.hpp"
#include "zarvo_fakes/vendor.hpp"

#include "../modpacks/modpack_fixtures.hpp"

namespace {

std::mutex written_out_mutex;
std::vector<std::string> written_out;  // the file of every early write-out, as the descriptor names it

}  // namespace

// Counts every early write-out of this program (this definition takes the C library's place at link time) by the
// file it was asked for, and passes the call on to the kernel.
extern "C" int sync_file_range(int fd, off64_t offset, off64_t bytes, unsigned int flags) {
  char link[64];
  char target[PATH_MAX];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t length = ::readlink(link, target, sizeof target - 1);
  {
    std::lock_guard lock(written_out_mutex);
    written_out.emplace_back(length > 0 ? std::string(target, static_cast<std::size_t>(length)) : std::string());
  }
  return static_cast<int>(::syscall(SYS_sync_file_range, fd, offset, bytes, flags));
}

namespace {

using namespace modpack_tests;

std::vector<std::string> take_written_out() {
  std::lock_guard lock(written_out_mutex);
  return std::exchange(written_out, {});
}

// The early write-outs of files whose name ends in `ending`.
std::size_t written_out_ending(const std::vector<std::string>& files, const std::string& ending) {
  std::size_t count = 0;
  for (const auto& file : files) count += file.ends_with(ending);
  return count;
}

TEST(EarlyWriteOut, AVersionsInstallationSetsNothingOff) {
  const auto vendor = zarvo_fakes::make_default_vendor();
  std::vector<std::unique_ptr<ScopedEnv>> env;
  for (const auto& [name, value] : vendor->environment()) env.push_back(std::make_unique<ScopedEnv>(name, value));
  TempDir dir;
  const zarvo_core::paths::Dirs dirs{dir / "data"};
  const auto client = zarvo_core::http_client();
  const auto version = zarvo_core::version::parse_version_json(vendor->version("1.20.1").document);
  take_written_out();
  zarvo_core::install::install_version(client, dirs, version, zarvo_core::rules::host_platform(), {});
  ASSERT_GT(vendor->assets().requests() + vendor->libraries().requests(), 0u);
  EXPECT_EQ(take_written_out(), std::vector<std::string>{});
}

TEST_F(Updates, APacksFilesAreSetOffAsTheyArrive) {
  publish("v1", {jar("a.jar", "a v1"), jar("b.jar", "b v1")});
  take_written_out();
  const auto inst = installed();
  const auto imported = take_written_out();
  EXPECT_EQ(written_out_ending(imported, "/mods/a.jar.part"), 1u);
  EXPECT_EQ(written_out_ending(imported, "/mods/b.jar.part"), 1u);

  publish("v2", {jar("a.jar", "a v1"), jar("b.jar", "b v2"), jar("c.jar", "c v2")});
  modpack::update_modpack({}, client_, dirs_, inst);
  // The update fetches into its stage, under names of its own: one for each file it fetched.
  const auto updated = take_written_out();
  EXPECT_EQ(updated.size(), 2u);
  EXPECT_EQ(written_out_ending(updated, ".part"), 2u);
}

}  // namespace
