// ZIP archives written by hand for the modpack tests: with libzip, entry names exactly as given and each entry
// shaped (stored, encrypted, marked as compressed by an unknown method), and one with a deflate bomb that
// declares its true size, made in a moment.
#pragma once

#include <zip.h>
#include <zlib.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace modpack_tests {
namespace fs = std::filesystem;

using Entries = std::vector<std::pair<std::string, std::string>>;

// Sets how one entry is written (its compression, its encryption) once it is added.
using Shape = std::function<void(zip_t*, zip_uint64_t index, const std::string& name)>;

// A ZIP written with libzip itself, entry names exactly as given.
inline void write_zip(const fs::path& path, const Entries& entries, const Shape& shape = {}) {
  int code = 0;
  zip_t* zip = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
  ASSERT_NE(zip, nullptr);
  std::vector<std::string> held;
  held.reserve(entries.size());
  for (const auto& [name, bytes] : entries) {
    held.push_back(bytes);
    zip_source_t* source = zip_source_buffer(zip, held.back().data(), held.back().size(), 0);
    const zip_int64_t index = zip_file_add(zip, name.c_str(), source, ZIP_FL_ENC_UTF_8);
    ASSERT_GE(index, 0) << name;
    if (shape) shape(zip, static_cast<zip_uint64_t>(index), name);
  }
  ASSERT_EQ(zip_close(zip), 0);
}

// Stores the entry `name` uncompressed (so its bytes stand in the file as they are), or encrypts it.
inline Shape stored(const std::string& name) {
  return [name](zip_t* zip, zip_uint64_t index, const std::string& entry) {
    if (entry == name) ASSERT_EQ(zip_set_file_compression(zip, index, ZIP_CM_STORE, 0), 0);
  };
}
inline Shape encrypted(const std::string& name) {
  return [name](zip_t* zip, zip_uint64_t index, const std::string& entry) {
    if (entry == name) ASSERT_EQ(zip_file_set_encryption(zip, index, ZIP_EM_TRAD_PKWARE, "secret"), 0);
  };
}

// Marks the stored entry `name` in `bytes` as compressed by a method no reader here knows (imploded), in its
// local header and in the central directory alike.
inline void mark_imploded(std::string& bytes, const std::string& name) {
  int marked = 0;
  for (auto at = bytes.find(name); at != std::string::npos; at = bytes.find(name, at + 1)) {
    if (at >= 30 && bytes.compare(at - 30, 4, "PK\x03\x04") == 0) bytes[at - 30 + 8] = 6, ++marked;
    if (at >= 46 && bytes.compare(at - 46, 4, "PK\x01\x02") == 0) bytes[at - 46 + 10] = 6, ++marked;
  }
  EXPECT_EQ(marked, 2) << name;
}

// ---- a deflate bomb, made in a moment ----

inline constexpr std::size_t mib = 1u << 20;

// `size` zero bytes (whole MiB) as raw deflate: one MiB compressed once and repeated. The piece ends in a full
// flush and refers to nothing before it, so the copies follow each other as they are; then an empty last block.
inline std::string deflated_zeros(std::uint64_t size) {
  const std::string zeros(mib, '\0');
  z_stream stream{};
  EXPECT_EQ(deflateInit2(&stream, 9, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY), Z_OK);
  std::string piece(deflateBound(&stream, mib) + 64, '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(zeros.data()));
  stream.avail_in = mib;
  stream.next_out = reinterpret_cast<Bytef*>(piece.data());
  stream.avail_out = static_cast<uInt>(piece.size());
  EXPECT_EQ(deflate(&stream, Z_FULL_FLUSH), Z_OK);
  piece.resize(piece.size() - stream.avail_out);
  deflateEnd(&stream);
  std::string out;
  for (std::uint64_t i = 0; i < size / mib; ++i) out += piece;
  return out + std::string("\x03\x00", 2);
}

inline std::uint32_t crc32_of(std::string_view bytes) {
  return static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(bytes.data()),
                                          static_cast<uInt>(bytes.size())));
}

inline std::uint32_t crc32_of_zeros(std::uint64_t size) {
  const uLong piece = crc32_of(std::string(mib, '\0'));
  uLong crc = 0;
  for (std::uint64_t i = 0; i < size / mib; ++i) crc = crc32_combine(crc, piece, mib);
  return static_cast<std::uint32_t>(crc);
}

inline void put16(std::string& out, std::uint32_t value) {
  out.push_back(static_cast<char>(value & 0xFF));
  out.push_back(static_cast<char>((value >> 8) & 0xFF));
}
inline void put32(std::string& out, std::uint32_t value) {
  put16(out, value & 0xFFFF);
  put16(out, value >> 16);
}

// A ZIP of stored entries and, last, the entry `name` holding `zeros` zero bytes deflated as above.
inline std::string zip_with_zeros(const Entries& stored, const std::string& name, std::uint64_t zeros) {
  struct Item {
    std::string name;
    std::uint16_t method;
    std::uint32_t crc;
    std::string data;
    std::uint64_t size;
  };
  std::vector<Item> items;
  for (const auto& [entry, bytes] : stored) items.push_back({entry, 0, crc32_of(bytes), bytes, bytes.size()});
  items.push_back({name, 8, crc32_of_zeros(zeros), deflated_zeros(zeros), zeros});
  std::string out;
  std::string central;
  for (const auto& item : items) {
    const auto offset = static_cast<std::uint32_t>(out.size());
    const auto header = [&](std::string& to, bool in_central) {
      put32(to, in_central ? 0x02014b50 : 0x04034b50);
      if (in_central) put16(to, 20);
      put16(to, 20);
      put16(to, 0);
      put16(to, item.method);
      put16(to, 0);
      put16(to, (0 << 9) | (1 << 5) | 1);
      put32(to, item.crc);
      put32(to, static_cast<std::uint32_t>(item.data.size()));
      put32(to, static_cast<std::uint32_t>(item.size));
      put16(to, static_cast<std::uint32_t>(item.name.size()));
      put16(to, 0);
      if (in_central) {
        for (int field = 0; field < 3; ++field) put16(to, 0);  // comment, disk, internal attributes
        put32(to, 0);
        put32(to, offset);
      }
      to += item.name;
    };
    header(out, false);
    out += item.data;
    header(central, true);
  }
  const auto at = static_cast<std::uint32_t>(out.size());
  out += central;
  put32(out, 0x06054b50);
  put32(out, 0);  // this disk, the directory's disk
  put16(out, static_cast<std::uint32_t>(items.size()));
  put16(out, static_cast<std::uint32_t>(items.size()));
  put32(out, static_cast<std::uint32_t>(central.size()));
  put32(out, at);
  put16(out, 0);
  return out;
}

}  // namespace modpack_tests
