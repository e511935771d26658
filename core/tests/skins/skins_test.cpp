#include "zarvo_core/skins/skins.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include <zlib.h>

#include <fmt/format.h>

#include "zarvo_core/net/config.hpp"
#include "zarvo_core/net/http_client.hpp"
#include "zarvo_fakes/images.hpp"
#include "zarvo_fakes/players.hpp"
#include "zarvo_fakes/test_support.hpp"

namespace skins = zarvo_core::skins;
using zarvo_fakes::PlayerServicesFake;
using zarvo_fakes::PngPixels;
using zarvo_fakes::ScopedEnv;
using zarvo_fakes::TempDir;

namespace {

TEST(ContentId, IsTheFnv1aOfTheBytesInSixteenLowerHexDigits) {
  EXPECT_EQ(skins::content_id(""), "cbf29ce484222325");
  EXPECT_EQ(skins::content_id("a"), "af63dc4c8601ec8c");
  EXPECT_EQ(skins::content_id("foobar"), "85944171f73967e8");
  for (const auto& [id, valid] : std::vector<std::pair<std::string, bool>>{
           {"0123456789abcdef", true}, {"0123456789ABCDEF", false}, {"0123456789abcde", false},
           {"0123456789abcdef0", false}, {"0123456789abcdeg", false}, {"", false}}) {
    EXPECT_EQ(skins::is_library_id(id), valid) << id;
  }
}

// A PNG whose IHDR says width x height, padded with zero bytes to `size` (not decodable, which the checks
// never look at).
std::string header_only(std::uint32_t width, std::uint32_t height, std::size_t size) {
  PngPixels image;
  image.width = width;
  image.height = height;
  image.pixels.assign(std::size_t{width} * height * 4, 0);
  std::string png = zarvo_fakes::encode_png(image);
  if (png.size() < size) png.resize(size, '\0');
  return png;
}

TEST(ImageChecks, TheFirstFailingCheckGivesItsText) {
  const std::string signature = "\x89PNG\r\n\x1a\n";
  struct Case {
    std::string what;
    std::string bytes;
    std::optional<std::string> skin;
    std::optional<std::string> cape;
  };
  const std::vector<Case> cases = {
      {"empty", "", "This is not a PNG image", "This is not a PNG image"},
      {"32 bytes", signature + std::string(24, '\0'), "This is not a PNG image", "This is not a PNG image"},
      {"no signature", "GIF89a" + std::string(100, '\0'), "This is not a PNG image", "This is not a PNG image"},
      {"skin 64x64", header_only(64, 64, 0), std::nullopt, "A cape must be 64x32 pixels (this image is 64x64)"},
      {"skin 64x32", header_only(64, 32, 0), std::nullopt, std::nullopt},
      {"64x48", header_only(64, 48, 0), "A skin must be 64x64 pixels (this image is 64x48)",
       "A cape must be 64x32 pixels (this image is 64x48)"},
      {"cape cap + 1", header_only(64, 32, 524289), std::nullopt, "The cape file is too large"},
      {"skin cap", header_only(64, 64, 1048576), std::nullopt, "The cape file is too large"},
      // The size is checked before the dimensions.
      {"big and wrong", header_only(128, 128, 1048577), "The skin file is too large", "The cape file is too large"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(skins::check_skin_png(c.bytes), c.skin) << c.what;
    EXPECT_EQ(skins::check_cape_png(c.bytes), c.cape) << c.what;
  }
}

PngPixels blank(int color_type, std::size_t samples, std::uint8_t value, std::uint32_t height = 64) {
  PngPixels image;
  image.height = height;
  image.color_type = color_type;
  image.pixels.assign(std::size_t{64} * height * samples, value);
  return image;
}

// Sets one pixel's samples.
void put(PngPixels& image, std::size_t samples, std::uint32_t x, std::uint32_t y, std::vector<std::uint8_t> value) {
  std::copy(value.begin(), value.end(), image.pixels.begin() + (std::size_t{y} * image.width + x) * samples);
}

// The slim columns filled with `value`, the rest with `rest`.
PngPixels columns(int color_type, std::size_t samples, std::vector<std::uint8_t> value, std::vector<std::uint8_t> rest) {
  PngPixels image = blank(color_type, samples, 0);
  for (std::uint32_t y = 0; y < 64; ++y) {
    for (std::uint32_t x = 0; x < 64; ++x) put(image, samples, x, y, zarvo_fakes::in_slim_columns(x, y) ? value : rest);
  }
  return image;
}

TEST(DetectSlim, LooksAtTheAlphaOfTheFourArmColumnsAfterExpansion) {
  struct Case {
    std::string what;
    std::string png;
    bool slim;
  };
  std::vector<Case> cases = {
      {"rgba, columns clear", zarvo_fakes::skin_image(true), true},
      {"rgba, all opaque", zarvo_fakes::skin_image(false), false},
      {"64x32 with nothing opaque", zarvo_fakes::encode_png(blank(PNG_COLOR_TYPE_RGBA, 4, 0, 32)), false},
      {"rgb, no alpha", zarvo_fakes::encode_png(blank(PNG_COLOR_TYPE_RGB, 3, 0)), false},
      {"grey, no alpha", zarvo_fakes::encode_png(blank(PNG_COLOR_TYPE_GRAY, 1, 0)), false},
      {"grey and alpha, columns clear", zarvo_fakes::encode_png(columns(PNG_COLOR_TYPE_GRAY_ALPHA, 2, {9, 0}, {9, 255})),
       true},
      // The pixels of a slim skin cut off after the header.
      {"not decodable", zarvo_fakes::skin_image(true).substr(0, 60), false},
  };
  // A palette image whose index 1 is transparent through tRNS.
  PngPixels palette = columns(PNG_COLOR_TYPE_PALETTE, 1, {1}, {0});
  palette.palette = {{10, 20, 30}, {40, 50, 60}};
  PngPixels untouched = palette;
  palette.trns = {255, 0};
  cases.push_back({"palette with tRNS", zarvo_fakes::encode_png(palette), true});
  cases.push_back({"palette without tRNS", zarvo_fakes::encode_png(untouched), false});
  // One pixel of alpha 1 in any of the four columns makes it classic; so does one in its last row or column.
  for (const auto& r : zarvo_fakes::slim_columns) {
    for (const auto& [x, y] : {std::pair{r[0], r[2]}, std::pair{r[1], r[3]}}) {
      PngPixels one = columns(PNG_COLOR_TYPE_RGBA, 4, {1, 2, 3, 0}, {1, 2, 3, 255});
      put(one, 4, x, y, {1, 2, 3, 1});
      cases.push_back({"one pixel at " + std::to_string(x) + "," + std::to_string(y), zarvo_fakes::encode_png(one), false});
    }
  }
  for (const auto& c : cases) EXPECT_EQ(skins::detect_slim(c.png), c.slim) << c.what;
}

std::size_t status_kb(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field, 0) == 0) return std::stoul(line.substr(std::strlen(field)));
  }
  return 0;
}

TEST(DetectSlim, AChunkThatUnpacksHugeIsClassicWithinASmallMemoryBound) {
  std::string png;
  {
    // A zTXt chunk whose text unpacks to 64 MB, in front of the pixels of an otherwise slim skin.
    const std::string text(64 * 1024 * 1024, 'z');
    uLongf packed_size = compressBound(static_cast<uLong>(text.size()));
    std::string packed(packed_size, '\0');
    ASSERT_EQ(compress2(reinterpret_cast<Bytef*>(packed.data()), &packed_size,
                        reinterpret_cast<const Bytef*>(text.data()), static_cast<uLong>(text.size()), 9),
              Z_OK);
    packed.resize(packed_size);
    png = zarvo_fakes::with_chunk(zarvo_fakes::skin_image(true), "zTXt", std::string("Comment\0\0", 9) + packed);
  }
  ASSERT_LT(png.size(), skins::max_skin_bytes);
  ASSERT_FALSE(skins::check_skin_png(png));
  // The peak of resident memory starts again from here.
  std::ofstream("/proc/self/clear_refs") << "5";
  const std::size_t before = status_kb("VmRSS:");
  EXPECT_FALSE(skins::detect_slim(png));
  const std::size_t peak = status_kb("VmHWM:");
  EXPECT_LT(peak, before + 4 * 1024) << "the decoder held " << (peak - before) << " KB";
}

// ---- the head cache ----

class HeadCache : public ::testing::Test {
 protected:
  HeadCache() { fake_.add_player("Tess_K", id_, png_, false); }

  std::filesystem::path cache_file() const { return root_ / "skins" / (id_ + ".png"); }
  void age_cache(std::chrono::seconds age) {
    const auto when = std::chrono::system_clock::now() - age;
    const auto secs = std::chrono::system_clock::to_time_t(when);
    const struct timespec times[2] = {{secs, 0}, {secs, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, cache_file().c_str(), times, 0), 0);
  }
  std::string skin(std::string_view id) { return skins::skin_png(root_, client_, id); }

  PlayerServicesFake fake_;
  ScopedEnv session_{zarvo_core::config::env_name(zarvo_core::config::Service::session), fake_.environment()[1].second};
  ScopedEnv textures_{zarvo_core::config::env_name(zarvo_core::config::Service::textures), fake_.environment()[2].second};
  TempDir dir_;
  std::filesystem::path root_ = dir_.path() / "Zarvo";
  zarvo_core::http::Client client_ = zarvo_core::http_client();
  std::string id_ = "3f1c2a9be84d4b7e9a01c2d3e4f5a6b7";
  std::string dashed_ = "3f1c2a9b-e84d-4b7e-9a01-c2d3e4f5a6b7";
  std::string png_ = zarvo_fakes::skin_image(false, 64, 7);
};

TEST_F(HeadCache, AFetchIsCachedAndServedForADayUnderTheIdWithoutDashes) {
  EXPECT_EQ(skin(dashed_), png_);
  EXPECT_EQ(zarvo_fakes::read_text(cache_file()), png_);
  const auto seen = fake_.requests();
  EXPECT_EQ(seen, 2u);
  EXPECT_EQ(skin(id_), png_);
  // Ten minutes old is fresh: the file answers, whatever it holds, without a request.
  zarvo_fakes::write_text(cache_file(), "cached bytes");
  age_cache(std::chrono::minutes(10));
  EXPECT_EQ(skin(dashed_), "cached bytes");
  EXPECT_EQ(fake_.requests(), seen);
  // A day old, or stamped in the future, is asked for again and rewritten.
  for (const auto age : {std::chrono::seconds(86400), std::chrono::seconds(-3600)}) {
    zarvo_fakes::write_text(cache_file(), "cached bytes");
    age_cache(age);
    EXPECT_EQ(skin(id_), png_);
    EXPECT_EQ(zarvo_fakes::read_text(cache_file()), png_);
  }
}

TEST_F(HeadCache, ASkinJustPutOnTheProfileIsServedFromTheCacheAtOnce) {
  EXPECT_EQ(skin(id_), png_);
  const auto seen = fake_.requests();
  skins::remember_skin(root_, dashed_, "the new skin");
  EXPECT_EQ(skin(id_), "the new skin");
  EXPECT_EQ(fake_.requests(), seen);

  // A cache that cannot take the new skin loses the old one, so the next read asks the services.
  std::filesystem::remove(cache_file());
  std::filesystem::create_directory(cache_file());
  skins::remember_skin(root_, id_, "not written");
  EXPECT_FALSE(std::filesystem::exists(cache_file()));
  EXPECT_EQ(skin(id_), png_);
  EXPECT_GT(fake_.requests(), seen);

  const auto listing = [&] {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root_)) names.insert(entry.path().string());
    return names;
  };
  const auto before = listing();
  for (const std::string id : {"", "-", "../x"}) skins::remember_skin(root_, id, "bytes");
  EXPECT_EQ(listing(), before);
}

TEST_F(HeadCache, AHeadFetchedBeforeTheSkinChangedIsNotStoredOverIt) {
  // The texture server holds every answer until the test lets it go, and then names the old skin, as the
  // services may do for a while after a change.
  std::mutex mutex;
  std::condition_variable moved;
  int waiting = 0;
  bool released = false;
  fake_.texture_server().compute("/texture/" + id_ + "-skin", [&](const httplib::Request&, httplib::Response& res) {
    std::unique_lock lock(mutex);
    ++waiting;
    moved.notify_all();
    moved.wait_for(lock, std::chrono::seconds(20), [&] { return released; });
    res.set_content(png_, "image/png");
  });
  const auto release = [&] {
    std::lock_guard lock(mutex);
    released = true;
    moved.notify_all();
  };

  // Two fetches run (the account list and the Skins view) when the upload puts the new skin in place.
  std::string answers[2];
  std::vector<std::thread> fetches;
  for (auto& answer : answers) fetches.emplace_back([&] { answer = skin(dashed_); });
  {
    std::unique_lock lock(mutex);
    const bool both = moved.wait_for(lock, std::chrono::seconds(20), [&] { return waiting == 2; });
    EXPECT_TRUE(both);
  }
  skins::remember_skin(root_, id_, "the new skin");
  release();
  for (auto& fetch : fetches) fetch.join();
  EXPECT_EQ(answers[0], "the new skin");
  EXPECT_EQ(answers[1], "the new skin");
  EXPECT_EQ(zarvo_fakes::read_text(cache_file()), "the new skin");

  // A fetch that begins after the change stores what it gets, once the cache has gone stale.
  age_cache(std::chrono::hours(48));
  EXPECT_EQ(skin(id_), png_);
  EXPECT_EQ(zarvo_fakes::read_text(cache_file()), png_);
}

TEST_F(HeadCache, OfflineAStaleCopyIsServedAndWithoutOneThereIsNothing) {
  ScopedEnv offline(zarvo_core::config::env_name(zarvo_core::config::Service::session), "http://127.0.0.1:1");
  EXPECT_THROW(skin(id_), std::exception);
  EXPECT_FALSE(std::filesystem::exists(cache_file()));
  zarvo_fakes::write_text(cache_file(), "two days old");
  age_cache(std::chrono::hours(48));
  EXPECT_EQ(skin(dashed_), "two days old");
}

TEST_F(HeadCache, IdsThatAreNotHexAskNothing) {
  for (const std::string id : {"", "-", "--", "3f1c2a9g", "3f1c 2a9b", "../x"}) {
    EXPECT_THROW(skin(id), zarvo_core::Error) << id;
  }
  EXPECT_EQ(fake_.requests(), 0u);
  EXPECT_FALSE(std::filesystem::exists(root_ / "skins"));
}

TEST_F(HeadCache, ProfilesWithoutACustomSkinOnTheTextureServerGiveNothingAndNoFile) {
  const std::string other = "00000000000000000000000000000001";
  const auto document = [&](std::optional<std::string> url) {
    return PlayerServicesFake::profile_document(other, "Other", url, false);
  };
  fake_.texture("elsewhere", png_);
  const std::vector<PlayerServicesFake::Answer> answers = {
      {204, ""},
      {404, R"({"path":"/session/minecraft/profile/x","error":"Not Found"})"},
      {500, "oops"},
      {200, "not json"},
      {200, R"({"id":"x","properties":[]})"},
      {200, document(std::nullopt)},
      // A texture address on another host than the configured texture server.
      {200, document("http://localhost:" + std::to_string(fake_.texture_server().port()) + "/texture/elsewhere")},
  };
  for (const auto& answer : answers) {
    fake_.session_profile(other, answer);
    EXPECT_THROW(skin(other), std::exception) << answer.body;
    EXPECT_FALSE(std::filesystem::exists(root_ / "skins" / (other + ".png"))) << answer.body;
  }
}

TEST_F(HeadCache, TheTextureIsFetchedThroughTheConfiguredBaseWhateverSchemeTheProfileNames) {
  const std::string other = "00000000000000000000000000000002";
  fake_.texture("other", png_);
  const std::string https_form = "https://127.0.0.1:" + std::to_string(fake_.texture_server().port()) + "/texture/other";
  fake_.session_profile(other, {200, PlayerServicesFake::profile_document(other, "Other", https_form, false)});
  EXPECT_EQ(skin(other), png_);
  EXPECT_EQ(fake_.texture_server().requests_for("/texture/other"), 1u);
}

// Four heads fetched at once whose profiles are as large as an answer may be: each lets go of its profile before
// it asks for the texture, so none waits for memory that another holds while waiting itself.
TEST_F(HeadCache, FourHeadsWithLargeProfilesAtOnceAllArrive) {
  std::vector<std::string> ids;
  for (int i = 0; i < 4; ++i) {
    const std::string id = fmt::format("{:032x}", 0xabc0 + i);
    const std::string name = fmt::format("large{}", i);
    fake_.texture(name, png_);
    std::string document = PlayerServicesFake::profile_document(id, name, fake_.texture_url(name), false);
    document.pop_back();  // the closing brace
    const std::size_t size = zarvo_core::http::max_answer_bytes - 1024;
    document += ",\"padding\":\"" + std::string(size - document.size() - 14, ' ') + "\"}";
    ASSERT_EQ(document.size(), size);
    fake_.session_profile(id, {200, std::move(document)});
    ids.push_back(id);
  }
  std::vector<std::future<std::string>> heads;
  for (const auto& id : ids) {
    heads.push_back(std::async(std::launch::async, [this, id] {
      try {
        // Four answers of the largest size take a sanitizer build longer than the fetch's own limit.
        return skins::skin_png(root_, client_, id, zarvo_fakes::scaled(skins::skin_fetch_timeout));
      } catch (const std::exception& e) {
        return std::string("failed: ") + e.what();
      }
    }));
  }
  for (std::size_t i = 0; i < heads.size(); ++i) {
    ASSERT_EQ(heads[i].wait_for(zarvo_fakes::scaled(std::chrono::seconds(30))), std::future_status::ready) << "head " << i << " waits";
    EXPECT_EQ(heads[i].get(), png_) << "head " << i;
  }
}

TEST_F(HeadCache, AStalledSessionServiceEndsInNothing) {
  fake_.stall_session(id_);
  EXPECT_THROW(skin(id_), std::exception);
  EXPECT_FALSE(std::filesystem::exists(cache_file()));
}

}  // namespace
