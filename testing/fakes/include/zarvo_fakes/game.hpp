#pragma once
// Versions whose client jar is the fake game (testing/game/FakeGame.java): a launch of them really starts,
// writes what it was started with to $ZARVO_FAKE_GAME_RECORD and exits with $ZARVO_FAKE_GAME_EXIT.

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "zarvo_fakes/vendor.hpp"

namespace zarvo_fakes {

// A ZIP (jar) holding the entries in order; a name ending in "/" is a folder entry.
std::string zip_bytes(const std::vector<std::pair<std::string, std::string>>& entries);

// The bytes of the fake game's jar.
std::string fake_game_jar();

struct FakeGameShape {
  std::string id = "fakegame-1";
  std::uint32_t java_major = 17;
  bool old_style = false;  // one "minecraftArguments" string instead of structured arguments
  std::size_t assets = 3;
  std::size_t libraries = 2;
  std::size_t asset_bytes = 512;
  std::size_t library_bytes = 2048;
};

// Serves a version in the vendor's shape: the fake game as client jar (main class FakeGame), plain libraries,
// natives by classifier (for linux a real jar holding "libfake.so" and a manifest), an asset
// index with its objects, and the vendor's argument block.
VendorFake::Entry add_fake_game_version(VendorFake& vendor, const FakeGameShape& shape);

}  // namespace zarvo_fakes
