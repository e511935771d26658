/*
 * Pins the text forms of the hashing helpers: hex and from_hex undo each other over all 256 byte
 * values, and digests come out as lowercase hex. The file digest is compared with the string
 * digest of the same bytes, so the two ways in must agree.
 */
#include "zarvo_core/base/hashing.hpp"

#include <string>

#include <gtest/gtest.h>

#include "zarvo_fakes/test_support.hpp"

using namespace zarvo_core::hashing;

TEST(Hex, EveryByteBecomesTwoLowercaseDigits) {
  EXPECT_EQ(hex(""), "");
  // The length is given because the literal begins with a NUL byte, where a plain C string would
  // end.
  EXPECT_EQ(hex(std::string("\x00\x0f\x10\x7f\x80\xff", 6)), "000f107f80ff");
  EXPECT_EQ(hex("Az"), "417a");
}

TEST(Hex, ReadsBackWhatItWroteAndNothingElse) {
  const std::string every_byte = [] {
    std::string out;
    for (int b = 0; b < 256; ++b) out += static_cast<char>(b);
    return out;
  }();
  EXPECT_EQ(from_hex(hex(every_byte)), every_byte);
  EXPECT_EQ(from_hex(""), "");
  // The last four have an even length, so they must be refused for their characters alone.
  for (const std::string bad : {"0", "abc", "0g", "AB", " 0", "0\n"}) EXPECT_EQ(from_hex(bad), std::nullopt) << bad;
}

TEST(Digests, KnownValuesInLowercaseHex) {
  EXPECT_EQ(sha1_hex("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d");
  EXPECT_EQ(hex_digest(Algorithm::sha256, ""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(hex_digest(Algorithm::md5, "abc"), "900150983cd24fb0d6963f7d28e17f72");
  zarvo_fakes::TempDir dir;
  zarvo_fakes::write_text(dir / "f", "abc");
  EXPECT_EQ(file_hex_digest(Algorithm::sha1, dir / "f"), sha1_hex("abc"));
  EXPECT_EQ(zarvo_fakes::error_of([&] { file_hex_digest(Algorithm::sha1, dir / "missing"); }),
            "No such file or directory (os error 2)");
}
