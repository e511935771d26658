#include "zarvo_core/game/install.hpp"

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>

#include <gtest/gtest.h>

#include "zarvo_core/base/error.hpp"
#include "zarvo_core/base/fsio.hpp"
#include "zarvo_core/base/hashing.hpp"
#include "zarvo_core/base/json.hpp"
#include "zarvo_core/net/download.hpp"
#include "zarvo_fakes/test_support.hpp"
#include "zarvo_fakes/vendor.hpp"

namespace fs = std::filesystem;
using zarvo_core::install::Installed;
using zarvo_core::install::install_version;
using zarvo_core::install::library_files;
using zarvo_core::install::LibFile;
using zarvo_core::install::maven_path;
using zarvo_core::rules::host_platform;
using zarvo_core::rules::RuleContext;
using zarvo_core::version::Library;
using zarvo_core::version::VersionJson;
using zarvo_fakes::Behaviour;
using zarvo_fakes::Failure;
using zarvo_fakes::ScopedEnv;
using zarvo_fakes::TempDir;
using zarvo_fakes::VendorFake;
using zarvo_fakes::write_text;
using zarvo_fakes::error_of;

namespace {

Library library(const std::string& json) { return zarvo_core::version::read_library(zarvo_core::json::parse(json)); }

std::string describe(const std::vector<LibFile>& files) {
  std::string out;
  for (const auto& f : files) {
    out += "[" + f.path + " " + f.url + " " + f.sha1.value_or("-") + (f.native ? " native" : "") + "]";
  }
  return out;
}

}  // namespace

TEST(MavenPath, Coordinates) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"a.b:c:1.0", "a/b/c/1.0/c-1.0.jar"},
      {"a.b:c:1.0:natives-linux@jar", "a/b/c/1.0/c-1.0-natives-linux.jar"},
      {"a.b:c:1.0@zip", "a/b/c/1.0/c-1.0.jar"},
      {"a.b:c:1.0:", "a/b/c/1.0/c-1.0-.jar"},
      {"a:b:c:d:e", "a/b/c/b-c-d.jar"},
      {"org.lwjgl:lwjgl:3.3.1", "org/lwjgl/lwjgl/3.3.1/lwjgl-3.3.1.jar"},
      {"a::1", "a//1/-1.jar"},
      {"a.b:c", std::nullopt},
      {"a.b:c@x:y", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [name, path] : cases) EXPECT_EQ(maven_path(name), path) << name;
}

TEST(LibraryFiles, ArtifactsNativesAndMavenLibraries) {
  const RuleContext x86{"linux", "x86"};
  struct Case {
    std::string json;
    RuleContext platform;
    std::string files;
  };
  const std::string natives_library =
      R"({"name":"n:j:2","natives":{"linux":"natives-linux-${arch}","windows":"natives-windows"},)"
      R"("downloads":{"artifact":{"path":"n/j/2/j-2.jar","url":"https://l/j.jar","sha1":"aa"},)"
      R"("classifiers":{"natives-linux-64":{"path":"n/j/2/j-2-64.jar","url":"https://l/64.jar","sha1":"64"},)"
      R"("natives-linux-32":{"path":"n/j/2/j-2-32.jar","url":"https://l/32.jar","sha1":""}}}})";
  const Case cases[] = {
      {R"({"name":"a:b:1","downloads":{"artifact":{"path":"a/b/1/b-1.jar","url":"https://l/b.jar","sha1":"ab"}}})",
       host_platform(), "[a/b/1/b-1.jar https://l/b.jar ab]"},
      {R"({"name":"a:b:1","downloads":{"artifact":{"path":"a/b/1/b-1.jar","url":"https://l/b.jar","sha1":""}}})",
       host_platform(), "[a/b/1/b-1.jar https://l/b.jar -]"},
      {R"({"name":"a:b:1","downloads":{"artifact":{"path":"a/b/1/b-1.jar"}}})", host_platform(),
       "[a/b/1/b-1.jar  -]"},
      {natives_library, host_platform(), "[n/j/2/j-2.jar https://l/j.jar aa][n/j/2/j-2-64.jar https://l/64.jar 64 native]"},
      {natives_library, x86, "[n/j/2/j-2.jar https://l/j.jar aa][n/j/2/j-2-32.jar https://l/32.jar - native]"},
      // Natives only for other systems and no artifact: nothing.
      {R"({"name":"w:x:1","natives":{"windows":"natives-windows"},)"
       R"("downloads":{"classifiers":{"natives-windows":{"path":"w.jar","url":"https://l/w.jar"}}}})",
       host_platform(), ""},
      // The platform's classifier is not among the classifiers, or the natives map is empty: the artifact alone.
      {R"({"name":"a:b:1","natives":{"linux":"natives-linux"},"downloads":{"artifact":{"path":"b.jar","url":"u"},)"
       R"("classifiers":{"natives-osx":{"path":"o.jar","url":"https://l/o.jar"}}}})",
       host_platform(), "[b.jar u -]"},
      {R"({"name":"a:b:1","natives":{},"downloads":{"artifact":{"path":"b.jar","url":"u"},)"
       R"("classifiers":{"natives-linux":{"path":"o.jar","url":"https://l/o.jar"}}}})",
       host_platform(), "[b.jar u -]"},
      // Maven libraries of loader profiles: trailing slashes of the repository are dropped.
      {R"({"name":"net.fabricmc:fabric-loader:0.14.21","url":"https://maven.example/repo///","sha1":"ff"})",
       host_platform(),
       "[net/fabricmc/fabric-loader/0.14.21/fabric-loader-0.14.21.jar "
       "https://maven.example/repo/net/fabricmc/fabric-loader/0.14.21/fabric-loader-0.14.21.jar ff]"},
      {R"({"name":"a:b:1","url":"https://m/","sha1":""})", host_platform(), "[a/b/1/b-1.jar https://m/a/b/1/b-1.jar -]"},
      {R"({"name":"a:b:1","url":"https://m/"})", host_platform(), "[a/b/1/b-1.jar https://m/a/b/1/b-1.jar -]"},
      {R"({"name":"a:b:1","natives":{"linux":"natives-linux"}})", host_platform(), ""},
      {R"({"name":"a:b","url":"https://m/"})", host_platform(), ""},
  };
  for (const auto& c : cases) EXPECT_EQ(describe(library_files(library(c.json), c.platform)), c.files) << c.json;
}

namespace {

class Install : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const auto& [name, value] : vendor->environment()) env.push_back(std::make_unique<ScopedEnv>(name, value));
  }

  VersionJson document(const std::string& id) const {
    return zarvo_core::version::parse_version_json(vendor->version(id).document);
  }

  Installed install(const VersionJson& version) {
    progress.clear();
    return install_version(client, dirs, version, host_platform(),
                           [this](std::size_t done, std::size_t total) { progress.emplace_back(done, total); });
  }

  std::size_t requests() const {
    return vendor->meta().requests() + vendor->libraries().requests() + vendor->assets().requests();
  }
  void reset_counters() {
    vendor->meta().reset_counters();
    vendor->libraries().reset_counters();
    vendor->assets().reset_counters();
  }

  fs::path lib(const std::string& relative) const { return dirs.library(relative); }

  // The progress calls were (1, total) ... (total, total).
  void expect_progress(std::size_t total) const {
    ASSERT_EQ(progress.size(), total);
    for (std::size_t i = 0; i < total; ++i) EXPECT_EQ(progress[i], std::make_pair(i + 1, total));
  }

  // Every regular file below the temporary folder lies inside the data root.
  void expect_nothing_outside_root() const {
    for (const auto& entry : fs::recursive_directory_iterator(dir.path())) {
      const auto relative = entry.path().lexically_relative(dirs.root);
      EXPECT_FALSE(relative.empty() || *relative.begin() == "..") << entry.path();
    }
  }

  std::unique_ptr<VendorFake> vendor = zarvo_fakes::make_default_vendor();
  std::vector<std::unique_ptr<ScopedEnv>> env;
  TempDir dir;
  zarvo_core::paths::Dirs dirs{dir / "data"};
  zarvo_core::http::Client client = zarvo_core::http_client();
  std::vector<std::pair<std::size_t, std::size_t>> progress;
};

}  // namespace

TEST_F(Install, CurrentVersionThenAgainWithoutAnyRequest) {
  const VersionJson version = document("1.20.1");
  const Installed installed = install(version);

  EXPECT_EQ(installed.client_jar, dirs.client_jar("1.20.1"));
  EXPECT_TRUE(zarvo_core::download::is_valid(installed.client_jar, version.downloads.client.sha1));
  const std::vector<fs::path> classpath = {
      lib("com/mojang/logging/1.1.1/logging-1.1.1.jar"),
      lib("com/google/guava/guava/31.1-jre/guava-31.1-jre.jar"),
      lib("org/lwjgl/lwjgl/3.3.1/lwjgl-3.3.1.jar"),
      lib("org/lwjgl/lwjgl/3.3.1/lwjgl-3.3.1-natives-linux.jar"),
      lib("org/lwjgl/lwjgl-glfw/3.3.1/lwjgl-glfw-3.3.1.jar"),
      lib("org/lwjgl/lwjgl-glfw/3.3.1/lwjgl-glfw-3.3.1-natives-linux.jar"),
  };
  EXPECT_EQ(installed.classpath, classpath);
  EXPECT_TRUE(installed.natives.empty());
  EXPECT_EQ(installed.asset_index, "5");
  EXPECT_FALSE(fs::exists(lib("org/lwjgl/lwjgl/3.3.1/lwjgl-3.3.1-natives-windows.jar")));
  EXPECT_FALSE(fs::exists(lib("ca/weblite/java-objc-bridge/1.1/java-objc-bridge-1.1.jar")));

  const auto index = zarvo_core::install::parse_asset_index(zarvo_fakes::read_text(dirs.asset_index_file("5")));
  ASSERT_EQ(index.objects.size(), 9u);
  for (const auto& [name, object] : index.objects) {
    EXPECT_TRUE(zarvo_core::download::is_valid(dirs.asset_object(object.hash), object.hash)) << name;
  }
  // Two names share one object: one download; the index itself is fetched alone and not counted.
  const std::string shared = index.objects.at("minecraft/sounds/5/sound0_copy.ogg").hash;
  EXPECT_EQ(vendor->assets().requests_for("/" + shared.substr(0, 2) + "/" + shared), 1u);
  EXPECT_EQ(vendor->assets().requests(), 8u);
  EXPECT_EQ(vendor->libraries().requests(), 6u);
  expect_progress(1 + 6 + 8);

  reset_counters();
  EXPECT_EQ(install(version).classpath, classpath);
  EXPECT_EQ(requests(), 0u);
  expect_progress(1 + 6 + 8);
}

TEST_F(Install, OlderVersionWithClassifierNatives) {
  const Installed installed = install(document("1.12.2"));
  EXPECT_EQ(installed.classpath,
            (std::vector<fs::path>{lib("com/mojang/patchy/1.3.9/patchy-1.3.9.jar"),
                                   lib("net/sf/jopt-simple/jopt-simple/5.0.3/jopt-simple-5.0.3.jar"),
                                   lib("com/mojang/text2speech/1.10.3/text2speech-1.10.3.jar")}));
  EXPECT_EQ(installed.natives,
            (std::vector<fs::path>{
                lib("org/lwjgl/lwjgl/lwjgl-platform/2.9.4-nightly-20150209/"
                    "lwjgl-platform-2.9.4-nightly-20150209-natives-linux.jar"),
                lib("com/mojang/text2speech/1.10.3/text2speech-1.10.3-natives-linux.jar"),
                lib("net/java/jinput/jinput-platform/2.0.5/jinput-platform-2.0.5-natives-linux-64.jar")}));
  for (const auto& path : installed.natives) EXPECT_TRUE(fs::is_regular_file(path)) << path;
  EXPECT_FALSE(fs::exists(lib("tv/twitch")));  // its rules disallow linux
  EXPECT_EQ(installed.asset_index, "1.12");
}

TEST_F(Install, MergedDocumentKeepsTheClientJarUnderTheInheritedId) {
  VersionJson merged = document("1.20.1");
  merged.id = "fabric-loader-0.14.21-1.20.1";
  merged.inherits_from = "1.20.1";
  const Installed installed = install(merged);
  EXPECT_EQ(installed.client_jar, dirs.client_jar("1.20.1"));
  EXPECT_TRUE(fs::is_regular_file(installed.client_jar));
  EXPECT_FALSE(fs::exists(dirs.root / "versions" / merged.id));
}

TEST_F(Install, PlanEdgeCases) {
  VersionJson version = document("1.20.1");
  const Library logging = version.libraries.at(0);
  version.libraries = {logging, logging};
  version.libraries.push_back(library(R"({"name":"x:empty-url:1","rules":[],)"
                                      R"("downloads":{"artifact":{"path":"x/empty-url/1/empty-url-1.jar"}}})"));
  version.libraries.push_back(library(R"({"name":"x:present:1"})"));
  version.libraries.push_back(library(R"({"name":"x:absent:1"})"));
  version.libraries.push_back(library(R"({"name":"too:few"})"));
  version.libraries.push_back(library(
      R"({"name":"x:demo:1","rules":[{"action":"allow","features":{"is_demo_user":true}}],)"
      R"("downloads":{"artifact":{"path":"x/demo/1/demo-1.jar","url":"https://l/demo.jar"}}})"));
  write_text(lib("x/present/1/present-1.jar"), "already here");

  const Installed installed = install(version);
  const fs::path logging_jar = lib(logging.downloads->artifact->path);
  EXPECT_EQ(installed.classpath, (std::vector<fs::path>{logging_jar, logging_jar,
                                                        lib("x/empty-url/1/empty-url-1.jar"),
                                                        lib("x/present/1/present-1.jar")}));
  EXPECT_EQ(vendor->libraries().requests(), 1u);
  EXPECT_FALSE(fs::exists(lib("x/empty-url/1/empty-url-1.jar")));
  expect_progress(1 + 1 + 8);
}

TEST_F(Install, FailedAssetIndexStopsBeforeAnyProgress) {
  const VersionJson version = document("1.20.1");
  vendor->meta().set_behaviour(VendorFake::path_of(version.asset_index.url), Behaviour{Failure::status, 500});
  EXPECT_EQ(error_of([&] { install(version); }),
            "HTTP status server error (500 Internal Server Error) for url (" + version.asset_index.url + ")");
  EXPECT_TRUE(progress.empty());
  EXPECT_FALSE(fs::exists(dirs.client_jar("1.20.1")));
  EXPECT_EQ(vendor->libraries().requests() + vendor->assets().requests(), 0u);

  vendor->meta().set_behaviour(VendorFake::path_of(version.asset_index.url), Behaviour{Failure::wrong_body});
  EXPECT_EQ(error_of([&] { install(version); }).rfind("SHA1 mismatch for " + version.asset_index.url, 0), 0u);
  EXPECT_TRUE(progress.empty());
}

TEST_F(Install, RefusesNamesThatWouldLeaveTheirFolder) {
  const VersionJson base = document("1.20.1");
  auto with_library_path = [&](const std::string& path) {
    VersionJson v = base;
    v.libraries.at(1).downloads->artifact->path = path;
    return v;
  };
  VersionJson inherits = base;
  inherits.inherits_from = "../up";
  VersionJson maven = base;
  maven.libraries.push_back(library(R"({"name":"x:..:1","url":"https://m/"})"));
  VersionJson index_id = base;
  index_id.asset_index.id = "../index";

  const std::pair<VersionJson, std::string> cases[] = {
      {with_library_path("../../evil.jar"), "invalid library path `../../evil.jar`"},
      {with_library_path((dir / "abs.jar").string()), "invalid library path `" + (dir / "abs.jar").string() + "`"},
      {with_library_path("a//b.jar"), "invalid library path `a//b.jar`"},
      {with_library_path("a/./b.jar"), "invalid library path `a/./b.jar`"},
      {with_library_path(std::string("a/b\0c.jar", 9)), "invalid library path `" + std::string("a/b\0c.jar", 9) + "`"},
      {maven, "invalid library path `x/../1/..-1.jar`"},
      {inherits, "invalid version id `../up`"},
      {index_id, "invalid asset index id `../index`"},
  };
  for (const auto& [version, message] : cases) {
    EXPECT_EQ(error_of([&] { install(version); }), message);
    EXPECT_EQ(requests(), 0u) << message;
    EXPECT_FALSE(fs::exists(dirs.root)) << message;
  }
  EXPECT_TRUE(progress.empty());
  expect_nothing_outside_root();
}

TEST_F(Install, RefusesAssetHashesThatAreNotSha1) {
  const std::string escape = "../../../../../../../../" + (dir / "planted").string().substr(1);
  for (const std::string& hash : {escape, std::string("ab"), std::string(39, 'a'), std::string(39, 'a') + "g",
                                 std::string(41, 'a')}) {
    const std::string text = R"({"objects":{"a":{"hash":")" + zarvo_core::hashing::sha1_hex("x") +
                             R"("},"b":{"hash":")" + hash + R"("}}})";
    vendor->meta().serve("/hostile-index.json", text, "application/json");
    VersionJson version = document("1.20.1");
    version.asset_index.url = vendor->meta().base_url() + "/hostile-index.json";
    version.asset_index.sha1 = zarvo_core::hashing::sha1_hex(text);
    version.asset_index.id = "hostile";

    EXPECT_EQ(error_of([&] { install(version); }), "invalid asset hash `" + hash + "`");
    EXPECT_EQ(vendor->assets().requests() + vendor->libraries().requests(), 0u);
    EXPECT_FALSE(fs::exists(dirs.assets_root() / "objects"));
    EXPECT_FALSE(fs::exists(dirs.client_jar("1.20.1")));
    EXPECT_TRUE(progress.empty());
  }
  expect_nothing_outside_root();
}

TEST_F(Install, APrecheckIsTakenAsItFoundAndItsIndexIsNotReadAgain) {
  const VersionJson version = document("1.20.1");
  install(version);
  const auto index = zarvo_core::install::parse_asset_index(zarvo_fakes::read_text(dirs.asset_index_file("5")));
  const fs::path object = dirs.asset_object(index.objects.begin()->second.hash);
  const fs::path library = lib("com/mojang/logging/1.1.1/logging-1.1.1.jar");
  fs::remove(object);
  write_text(library, "damaged");
  reset_counters();

  auto prechecked = zarvo_core::install::Precheck(dirs, version, host_platform()).wait();
  EXPECT_EQ(requests(), 0u);
  EXPECT_FALSE(fs::exists(object));
  EXPECT_EQ(zarvo_fakes::read_text(library), "damaged");
  EXPECT_FALSE(prechecked.checked.at(object.native()).valid);
  EXPECT_FALSE(prechecked.checked.at(library.native()).valid);
  EXPECT_TRUE(prechecked.checked.at(dirs.asset_index_file("5").native()).valid);
  EXPECT_TRUE(prechecked.checked.at(dirs.client_jar("1.20.1").native()).valid);
  ASSERT_TRUE(prechecked.asset_index);
  EXPECT_EQ(prechecked.objects.size(), 8u);

  // The index the check read stands for the install: a copy spoilt since is neither read nor fetched.
  write_text(dirs.asset_index_file("5"), "not an index");
  progress.clear();
  install_version(client, dirs, version, host_platform(),
                  [this](std::size_t done, std::size_t total) { progress.emplace_back(done, total); }, prechecked);
  EXPECT_EQ(vendor->meta().requests(), 0u);
  EXPECT_EQ(vendor->libraries().requests() + vendor->assets().requests(), 2u);
  EXPECT_TRUE(fs::is_regular_file(object));
  EXPECT_NE(zarvo_fakes::read_text(library), "damaged");
  expect_progress(1 + 6 + 8);

  // A spoilt index gives the install nothing to take over: it fetches the index and plans from it.
  reset_counters();
  prechecked = zarvo_core::install::Precheck(dirs, version, host_platform()).wait();
  EXPECT_FALSE(prechecked.asset_index);
  EXPECT_TRUE(prechecked.objects.empty());
  EXPECT_FALSE(prechecked.checked.at(dirs.asset_index_file("5").native()).valid);
  install_version(client, dirs, version, host_platform(), {}, prechecked);
  EXPECT_EQ(vendor->meta().requests(), 1u);
  EXPECT_EQ(zarvo_core::install::parse_asset_index(zarvo_fakes::read_text(dirs.asset_index_file("5"))).objects.size(),
            index.objects.size());
}

// Another program holds a file of the installation and never lets go: the batch (the client jar) and the single
// download (the asset index) give up at the bound with a text that names the file.
TEST_F(Install, AFileAnotherProgramNeverLetsGoEndsTheInstallAtTheBound) {
  const VersionJson version = document("1.20.1");
  zarvo_core::http::Limits limits;
  limits.part_wait = std::chrono::seconds(1);
  client.set_limits(limits);
  struct Case {
    fs::path held;
    std::string context;  // what the batch puts before the cause
  };
  const std::vector<Case> cases = {
      {dirs.asset_index_file("5"), ""},
      {dirs.client_jar("1.20.1"), "downloading " + version.downloads.client.url + ": "},
  };
  for (const auto& c : cases) {
    fs::create_directories(c.held.parent_path());
    std::optional<zarvo_core::fsio::FileLock> other(std::in_place, zarvo_core::download::part_path(c.held));
    auto ended = std::async(std::launch::async, [&] { return error_of([&] { install(version); }); });
    if (ended.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
      other.reset();
      ended.wait();
      FAIL() << c.held << ": the install waits for the other program without end";
    }
    EXPECT_EQ(ended.get(), c.context + "another program is downloading " + c.held.string() + "; gave up after 1 s");
    EXPECT_FALSE(fs::exists(c.held));
  }
}
