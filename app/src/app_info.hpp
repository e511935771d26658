#pragma once
// What the program says about itself: names, version, its one window, and its own folders.

#include <filesystem>
#include <string_view>

namespace zarvo_app::app_info {

#ifndef ZARVO_VERSION
#define ZARVO_VERSION "1.0.1"
#endif

inline constexpr std::string_view product_name = "Zarvo";
inline constexpr std::string_view version = ZARVO_VERSION;
// Names the configuration folder and the local data folder.
inline constexpr std::string_view identifier = "net.pellorin.zarvo";

struct WindowConfig {
  std::string_view label = "main";
  std::string_view title = "Zarvo";
  std::string_view page = "index.html";
  int width = 980;
  int height = 640;
  int min_width = 640;
  int min_height = 460;
  bool decorated = false;
  bool resizable = true;
};

inline constexpr WindowConfig main_window{};

// The XDG configuration directory joined with the identifier; throws when there is no home to resolve it from.
std::filesystem::path config_dir();
// The XDG data directory joined with the identifier; throws likewise.
std::filesystem::path local_data_dir();

}  // namespace zarvo_app::app_info
