#pragma once
// The data root and every path inside it that the program computes. Nothing here touches the disk.

#include <cstdint>
#include <filesystem>
#include <string_view>

namespace zarvo_core::paths {

struct Dirs {
  std::filesystem::path root;

  // HOME (or the user database), then XDG_DATA_HOME when absolute, else ~/.local/share; joined with "Zarvo".
  // Throws Error("could not determine home directory").
  static Dirs default_root();

  std::filesystem::path version_json(std::string_view id) const;
  std::filesystem::path client_jar(std::string_view id) const;
  std::filesystem::path natives(std::string_view id) const;
  std::filesystem::path libraries_root() const;
  std::filesystem::path library(const std::filesystem::path& relative) const;
  std::filesystem::path assets_root() const;
  std::filesystem::path asset_index_file(std::string_view id) const;
  std::filesystem::path asset_object(std::string_view hash) const;
  std::filesystem::path instances_dir() const;
  std::filesystem::path instance_dir(std::string_view id) const;
  std::filesystem::path runtime_dir() const;
  std::filesystem::path runtime(std::uint32_t major) const;
  std::filesystem::path settings_file() const;
  std::filesystem::path accounts_file() const;
  std::filesystem::path account_file() const;
};

// The user's home directory: HOME when set and not empty, else the user database entry; none when neither.
std::filesystem::path home_dir();
// XDG_DATA_HOME when absolute, else home/.local/share (likewise XDG_CONFIG_HOME / .config).
std::filesystem::path xdg_data_home();
std::filesystem::path xdg_config_home();

// True when `component` is one plain relative path component: not empty, not "." or "..", no "/" or "\" or NUL.
bool is_plain_component(std::string_view component);
// True when `relative` is a relative path of plain components joined by "/" (no empty parts).
bool is_plain_relative_path(std::string_view relative);

}  // namespace zarvo_core::paths
