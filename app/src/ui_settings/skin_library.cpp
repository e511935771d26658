/*
 * Keeps the user's skins and capes as PNG files, each kind in its own folder beside an index.json
 * that describes them. Nothing is held in memory: every call reads the index, works on that copy
 * and writes it back. An image's id comes from its bytes, which is how an add recognises one
 * already stored. Adding and removing go through LibraryChange, which handles image and index as
 * one change, while renaming and touching rewrite the index alone. The lists join the index
 * entries with their images as data URLs.
 */
#include "ui_settings/skin_library.hpp"

#include <algorithm>
#include <chrono>
#include <system_error>

#include <fmt/format.h>

#include "ui_settings/themes.hpp"
#include "zarvo_core/base/clock.hpp"
#include "zarvo_core/base/error.hpp"
#include "zarvo_core/base/fsio.hpp"
#include "zarvo_core/base/hashing.hpp"
#include "zarvo_core/base/json.hpp"
#include "zarvo_core/base/staged_change.hpp"
#include "zarvo_core/base/text.hpp"
#include "zarvo_core/instances/instance.hpp"
#include "zarvo_core/skins/skins.hpp"

namespace zarvo_app::ui_settings {
namespace fs = std::filesystem;
using nlohmann::json;
using zarvo_core::Error;
namespace skins = zarvo_core::skins;

namespace {

// An index of 200 entries is a few dozen kilobytes; anything near this is damage.
constexpr std::uint64_t index_cap = 4 * 1024 * 1024;
constexpr std::size_t max_name_chars = 32;

// One of the two collections: its folder, the index member that holds its entries, and its image cap.
struct Collection {
  // Serves as the folder name and as the index member that holds the entries, so changing it hides
  // an existing collection.
  const char* folder;
  std::uint64_t image_cap;

  fs::path index_file(const fs::path& dir) const { return dir / folder / "index.json"; }
  // The id goes into the path as it is; one that comes from a caller or from the index must pass
  // is_library_id first.
  fs::path image_file(const fs::path& dir, std::string_view id) const {
    return dir / folder / (std::string(id) + ".png");
  }
};

const Collection skin_collection{"skins", skins::max_skin_bytes};
const Collection cape_collection{"capes", skins::max_cape_bytes};

// A missing, oversized or malformed index reads as an empty list, so the first add needs no setup
// step.
std::vector<json> read_index(const fs::path& dir, const Collection& collection) {
  try {
    const std::string text = zarvo_core::fsio::read_regular(collection.index_file(dir), index_cap);
    if (text.size() > index_cap) return {};
    const json document = zarvo_core::json::parse_json(text);
    if (!document.is_object()) return {};
    const auto it = document.find(collection.folder);
    if (it == document.end() || !it->is_array()) return {};
    // Entries are taken over unchecked, whatever they are; each user of the list must expect
    // values that are not objects. Members unknown to this code survive a rewrite.
    return it->get<std::vector<json>>();
  } catch (const std::exception&) {
    return {};
  }
}

std::string index_text(const Collection& collection, const std::vector<json>& entries) {
  // nlohmann::json keeps object keys sorted, which is the order the index is written in.
  const json document = {{collection.folder, entries}, {"version", 1}};
  return zarvo_core::json::pretty(document);
}

// For changes that touch no image; those that do go through LibraryChange.
void write_index(const fs::path& dir, const Collection& collection, const std::vector<json>& entries) {
  zarvo_core::fsio::write_atomic(collection.index_file(dir), index_text(collection, entries));
}

// The folder, made when missing, for a change below it.
const fs::path& made(const fs::path& dir) {
  zarvo_core::fsio::create_folders(dir);
  return dir;
}

// An image and the index that lists it change together: neither is ever left without the other.
struct LibraryChange {
  // The folder is made while the argument for change_ is evaluated, so it exists before the change
  // is constructed.
  LibraryChange(const fs::path& dir, const Collection& collection)
      : collection_(collection), change_(made(dir), {}) {}

  void put_image(std::string_view id, std::string_view png) { change_.put_bytes(image_rel(id), png); }
  void drop_image(std::string_view id) { change_.drop(image_rel(id)); }
  // Takes the complete new list of entries, and comes last, after the image calls: it adds the
  // index to the same change and then carries it out.
  void apply(const std::vector<json>& entries) {
    change_.put_bytes(std::string(collection_.folder) + "/index.json", index_text(collection_, entries));
    change_.apply();
  }

 private:
  // Relative to the library folder and in the same form as Collection::image_file; the two must
  // name the same file.
  std::string image_rel(std::string_view id) const {
    return std::string(collection_.folder) + "/" + std::string(id) + ".png";
  }
  const Collection& collection_;
  zarvo_core::staged_change::Change change_;
};

// An entry that is no object or has no string id matches nothing, so damaged entries are passed
// over instead of raising a type error.
bool has_id(const json& entry, std::string_view id) {
  if (!entry.is_object()) return false;
  const auto it = entry.find("id");
  return it != entry.end() && it->is_string() && it->get_ref<const std::string&>() == id;
}

// The iterator points into the caller's vector and is no longer valid once entries are inserted or
// erased.
std::vector<json>::iterator find_id(std::vector<json>& entries, std::string_view id) {
  return std::find_if(entries.begin(), entries.end(), [&](const json& entry) { return has_id(entry, id); });
}

std::string clean_name(std::string_view name, std::string_view fallback) {
  // Other control characters go without a word; a NUL is refused as in every other name, not made to vanish.
  zarvo_core::instance::check_no_nul(name);
  // Trimming comes before the cut, so leading spaces do not use up the 32 characters. A name of
  // nothing but spaces becomes the fallback.
  std::string out =
      zarvo_core::text::first_chars(zarvo_core::text::trim_unicode(without_control_chars(name)), max_name_chars);
  return out.empty() ? std::string(fallback) : out;
}

std::string data_url(std::string_view png) {
  return "data:image/png;base64," + zarvo_core::hashing::base64_encode(png);
}

// A stored image, or none when it is missing, not a regular file or over its cap.
std::optional<std::string> stored_image(const fs::path& dir, const Collection& collection, std::string_view id) {
  try {
    std::string bytes = zarvo_core::fsio::read_regular(collection.image_file(dir, id), collection.image_cap);
    if (bytes.size() > collection.image_cap) return std::nullopt;
    return bytes;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Entries with an unusable id or image are left out of the answer but stay in the index.
json list(const fs::path& dir, const Collection& collection) {
  json out = json::array();
  for (const auto& entry : read_index(dir, collection)) {
    if (!entry.is_object()) continue;
    const auto id = entry.find("id");
    // The id is checked before it becomes part of a file name, because the index may have been
    // edited by hand.
    if (id == entry.end() || !id->is_string() || !skins::is_library_id(id->get_ref<const std::string&>())) continue;
    const auto image = stored_image(dir, collection, id->get_ref<const std::string&>());
    if (!image) continue;
    // The image is added to a copy for the answer; the index itself never stores it.
    json shown = entry;
    shown["image"] = data_url(*image);
    out.push_back(std::move(shown));
  }
  return out;
}

void remove(const fs::path& dir, const Collection& collection, std::string_view id, const char* invalid) {
  if (!skins::is_library_id(id)) throw Error(invalid);
  auto entries = read_index(dir, collection);
  // Every entry with this id goes. If none has it, the image is still dropped and the index
  // written again.
  std::erase_if(entries, [&](const json& entry) { return has_id(entry, id); });
  LibraryChange change(dir, collection);
  change.drop_image(id);
  change.apply(entries);
}

// "existed" belongs to the answer alone and is set on a copy, so it does not end up in the index.
json with_existed(json entry, bool existed) {
  entry["existed"] = existed;
  return entry;
}

}  // namespace

std::vector<json> skin_index(const fs::path& dir) { return read_index(dir, skin_collection); }
std::vector<json> cape_index(const fs::path& dir) { return read_index(dir, cape_collection); }

void write_skin_index(const fs::path& dir, const std::vector<json>& entries) {
  write_index(dir, skin_collection, entries);
}
void write_cape_index(const fs::path& dir, const std::vector<json>& entries) {
  write_index(dir, cape_collection, entries);
}

std::string without_control_chars(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Without the cast, bytes from 0x80 up would be negative where char is signed and would be
    // dropped as control characters.
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7f) continue;
    // U+0080 to U+009F are the two bytes C2 80 to C2 9F in UTF-8.
    if (c == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
        static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
      // Skips the second byte; the loop's own step skips the first. Other pairs starting with C2,
      // such as the no-break space C2 A0, are kept.
      ++i;
      continue;
    }
    out += text[i];
  }
  return out;
}

std::string clean_skin_name(std::string_view name) { return clean_name(name, "Skin"); }
std::string clean_cape_name(std::string_view name) { return clean_name(name, "Cape"); }

json skin_add(const fs::path& dir, std::string_view png, std::string_view name,
              const std::optional<std::string>& model, std::string_view source) {
  if (const auto problem = skins::check_skin_png(png)) throw Error(*problem);
  const std::string id = skins::content_id(png);
  auto entries = skin_index(dir);
  // A known image returns its stored entry, and the given name and model are ignored. This comes
  // before the limit, so adding it again works in a full library.
  if (const auto it = find_id(entries, id); it != entries.end()) return with_existed(*it, true);
  if (entries.size() >= max_skins) throw Error(fmt::format("You can keep up to {} skins. Remove some first.", max_skins));
  // Any model other than "slim" or "classic" is treated as not given, and the image decides.
  const std::string variant = model && (*model == "slim" || *model == "classic") ? *model
                              : skins::detect_slim(png)                         ? "slim"
                                                                                : "classic";
  json entry = {{"id", id},
                {"name", clean_skin_name(name)},
                {"variant", variant},
                {"added", zarvo_core::clock::unix_seconds()},
                {"lastUsed", 0},
                {"source", source}};
  LibraryChange change(dir, skin_collection);
  change.put_image(id, png);
  // New entries go to the front, so the index runs from newest to oldest.
  entries.insert(entries.begin(), entry);
  change.apply(entries);
  return with_existed(std::move(entry), false);
}

json cape_add(const fs::path& dir, std::string_view png, std::string_view name,
              const std::optional<std::string>& replace) {
  if (const auto problem = skins::check_cape_png(png)) throw Error(*problem);
  const std::string id = skins::content_id(png);
  auto entries = cape_index(dir);
  // An id to replace that is not in the index makes this an ordinary add, with the limit applied.
  const auto replaced = replace ? find_id(entries, *replace) : entries.end();
  const bool replacing = replaced != entries.end();
  // The replaced entry's id and added time, read before the list changes.
  const std::string old_id = replacing ? *replace : std::string();
  // An edited cape keeps its original time; an entry without one gets the current time.
  const json added = replacing && replaced->contains("added") ? (*replaced)["added"] : json(zarvo_core::clock::unix_seconds());

  // An image already stored is returned as it is, unless it is to take the place of a different
  // entry. Replacing a cape with its own unchanged image also ends here, and the new name is not
  // applied.
  if (const auto it = find_id(entries, id); it != entries.end() && !(replacing && old_id != id)) {
    return with_existed(*it, true);
  }
  // A replacement does not make the list longer, so a full library still allows it.
  if (!replacing && entries.size() >= max_capes) {
    throw Error(fmt::format("You can keep up to {} custom capes. Remove some first.", max_capes));
  }
  json entry = {{"id", id}, {"name", clean_cape_name(name)}, {"added", replacing ? added : json(zarvo_core::clock::unix_seconds())}};
  LibraryChange change(dir, cape_collection);
  change.put_image(id, png);
  // old_id differs from id here, since the equal case returned above, so the erase cannot remove
  // the entry being replaced. That entry is looked up again because the erase may have moved it.
  if (replacing) {
    // An older entry with the same image gives way to the edited one.
    std::erase_if(entries, [&](const json& other) { return has_id(other, id); });
    *find_id(entries, old_id) = entry;
  } else {
    entries.insert(entries.begin(), entry);
  }
  // old_id was matched against the index but not checked for its form, so it has to pass
  // is_library_id before it names a file to drop.
  if (replacing && old_id != id && skins::is_library_id(old_id)) change.drop_image(old_id);
  change.apply(entries);
  return with_existed(std::move(entry), false);
}

json skins_list(const fs::path& dir) { return list(dir, skin_collection); }
json capes_list(const fs::path& dir) { return list(dir, cape_collection); }

json skin_update(const fs::path& dir, std::string_view id, const std::optional<std::string>& name,
                 const std::optional<std::string>& model) {
  auto entries = skin_index(dir);
  const auto it = find_id(entries, id);
  if (it == entries.end()) throw Error("This skin is not in your library any more");
  // Both checks come before the first assignment, so a refused call changes nothing.
  if (model && *model != "classic" && *model != "slim") throw Error("The model must be classic or slim");
  if (name) (*it)["name"] = clean_skin_name(*name);
  // The model is stored under "variant", the member that skin_bytes reads.
  if (model) (*it)["variant"] = *model;
  write_skin_index(dir, entries);
  return *it;
}

json cape_rename(const fs::path& dir, std::string_view id, std::string_view name) {
  auto entries = cape_index(dir);
  const auto it = find_id(entries, id);
  if (it == entries.end()) throw Error("This cape is not in your library any more");
  (*it)["name"] = clean_cape_name(name);
  write_cape_index(dir, entries);
  return *it;
}

void skin_remove(const fs::path& dir, std::string_view id) { remove(dir, skin_collection, id, "Invalid skin"); }
void cape_remove(const fs::path& dir, std::string_view id) { remove(dir, cape_collection, id, "Invalid cape"); }

void skin_touch(const fs::path& dir, std::string_view id) {
  try {
    auto entries = skin_index(dir);
    const auto it = find_id(entries, id);
    // A skin removed in the meantime is not an error here.
    if (it == entries.end()) return;
    (*it)["lastUsed"] = zarvo_core::clock::unix_seconds();
    write_skin_index(dir, entries);
  } catch (const std::exception&) {
    // The use time is a convenience for sorting; the skin change it follows has already succeeded.
  }
}

StoredSkin skin_bytes(const fs::path& dir, std::string_view id) {
  if (!skins::is_library_id(id)) throw Error("Invalid skin");
  // The index is needed for the variant, so an image without an entry is reported as gone.
  // cape_bytes needs no entry and goes by the image file alone.
  auto entries = skin_index(dir);
  const auto it = find_id(entries, id);
  if (it == entries.end()) throw Error("This skin is not in your library any more");
  std::string png = zarvo_core::fsio::read_regular(skin_collection.image_file(dir, id), skin_collection.image_cap);
  if (png.size() > skin_collection.image_cap) throw Error("The skin file is too large");
  const auto variant = it->find("variant");
  // An entry without a usable variant counts as classic.
  return StoredSkin{std::move(png), variant != it->end() && variant->is_string() ? variant->get<std::string>()
                                                                                  : std::string("classic")};
}

std::string cape_bytes(const fs::path& dir, std::string_view id) {
  if (!skins::is_library_id(id)) throw Error("Invalid cape");
  auto png = stored_image(dir, cape_collection, id);
  if (!png) throw Error("This cape is not in your library any more");
  return std::move(*png);
}

void cape_export(const fs::path& dir, std::string_view id, const fs::path& target) {
  // The cape is read before the target is touched, so a missing cape leaves an existing file there
  // as it was.
  const std::string png = cape_bytes(dir, id);
  if (lower_extension(target) != "png") throw Error("The file name must end in .png");
  // write_atomic creates its temporary name exclusively, so a file of the user's called <name>.tmp stays.
  zarvo_core::fsio::write_atomic(target, png);
}

std::string read_picked_png(const fs::path& path, std::uint64_t cap, std::string_view too_large) {
  if (lower_extension(path) != "png") throw Error("Choose a PNG file");
  // The type and size are taken from the opened file, so they describe the same file that is read
  // below, even if the path changes meanwhile. A link the user picked is followed.
  const auto opened = zarvo_core::fsio::open_for_reading(path, zarvo_core::fsio::Links::follow);
  if (opened.directory()) throw zarvo_core::io_error(EISDIR);
  // A FIFO or a device has no size to check and might never end; only a plain file is an image file.
  if (!opened.regular()) throw Error("Choose a PNG file");
  if (opened.size() > cap) throw Error(std::string(too_large));
  // One byte more than the cap is asked for, which shows whether the file has grown since its size
  // was taken: with a cap of 100, a result of 101 bytes is too large.
  std::string bytes = zarvo_core::fsio::read_up_to(opened.fd.get(), cap + 1);
  if (bytes.size() > cap) throw Error(std::string(too_large));
  return bytes;
}

std::string picked_name(const fs::path& path, std::string_view fallback) {
  const std::string stem = path.stem().string();
  // The name ends up in JSON, and nlohmann::json throws when it has to write invalid UTF-8, so
  // such a file name gives way to the fallback.
  if (stem.empty() || !zarvo_core::text::is_valid_utf8(stem)) return std::string(fallback);
  return stem;
}

}  // namespace zarvo_app::ui_settings
