#pragma once
// What keeps the creation of a server safe from the other programs on the same data folder (the window and a
// script's zarvo-bridge): while a server is being made, the mark <servers>/<id>.creating beside its folder is
// held locked, so a start-up elsewhere tells a creation under way from one that was killed halfway, and only
// removes the folder of the latter; and the port of a new server is chosen under one lock for all of them.

#include <filesystem>
#include <string_view>

#include "zarvo_core/base/fsio.hpp"

namespace zarvo_app::servers {

class CreationMark {
 public:
  // Creates and locks the mark of a new id, before its folder exists; an I/O error when the mark or the folder
  // is there already.
  static CreationMark take(const std::filesystem::path& servers, std::string_view id);
  CreationMark(CreationMark&&) noexcept = default;
  CreationMark& operator=(CreationMark&&) = delete;
  // The creation is over, made or undone: the mark goes. The folder is the caller's.
  ~CreationMark();

 private:
  explicit CreationMark(zarvo_core::fsio::FileLock lock) : lock_(std::move(lock)) {}
  zarvo_core::fsio::FileLock lock_;
};

// Held while a new server's port is chosen and written into its server.properties, so that two programs
// creating servers at once never choose the same port.
zarvo_core::fsio::FileLock lock_ports(const std::filesystem::path& servers);

}  // namespace zarvo_app::servers
