#include "zarvo_core/net/config.hpp"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

// The README's table is how a user learns to point the program elsewhere: every override the code reads stands
// in it, with the default it replaces.
TEST(ServiceConfig, TheReadmeListsEveryOverride) {
  std::ifstream in(std::filesystem::path(ZARVO_SOURCE_DIR) / "README.md");
  std::stringstream readme;
  readme << in.rdbuf();
  for (const auto& service : zarvo_core::config::services()) {
    const std::string row = "| `" + zarvo_core::config::env_name(service.service) + "` | " +
                            std::string(service.default_url) + " |";
    EXPECT_NE(readme.str().find(row), std::string::npos) << row;
  }
}
