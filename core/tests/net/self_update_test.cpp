// Self-update against the fake update server, with packages and keys made by minisign in the test.
#include "zarvo_core/net/self_update.hpp"

#include <gtest/gtest.h>

#include <sodium.h>

#include <algorithm>
#include <filesystem>
#include <random>

#include "zarvo_core/base/hashing.hpp"
#include "zarvo_core/base/process.hpp"
#include "zarvo_core/net/http_client.hpp"
#include "zarvo_fakes/test_support.hpp"
#include "zarvo_fakes/updates.hpp"

namespace {

namespace fs = std::filesystem;
namespace su = zarvo_core::self_update;
namespace ms = zarvo_core::minisign;
using zarvo_fakes::error_of;
using zarvo_fakes::read_text;
using zarvo_fakes::write_text;

// ASSERT_TRUE returns from this helper alone, so the calling test runs on after a failed tool. The
// failure is recorded with the tool's error text and output, and later failures in the same test
// may just follow from it.
void run_ok(const std::string& program, std::vector<std::string> args) {
  zarvo_core::process::Command command(program, std::move(args));
  const auto out = zarvo_core::process::run(command, std::chrono::seconds(60));
  ASSERT_TRUE(out.status.success()) << program << ": " << out.err << out.out;
}

// Holds the paths of the two key files and not the keys themselves: sign() hands `sec` to
// minisign, while key() reads and parses `pub`.
struct KeyPair {
  fs::path pub, sec;
};

// Gives each test its own temporary tree with an old installation, a packed new one, two key pairs
// and a fake update server. Most tests publish a release, let check() find it, pass the result to
// download_and_install() and then look at the install folder and what lies beside it.
class SelfUpdate : public ::testing::Test {
 protected:
  void SetUp() override {
    fake.apply_environment();
    key_a = make_key("a");
    key_b = make_key("b");
    write_text(tmp / "pkg" / "zarvo", "new program\n");
    // The install test expects the owner's execute bit on the new program, so it has to be set
    // before tar records the file's mode.
    fs::permissions(tmp / "pkg" / "zarvo", fs::perms::owner_all);
    write_text(tmp / "pkg" / "lib" / "data.txt", "new data\n");
    // Packing `.` from inside pkg puts the program at the top of the archive, with no enclosing
    // folder.
    run_ok("tar", {"-C", (tmp / "pkg").string(), "-czf", package_file().string(), "."});
    write_text(install / "zarvo", "old program\n");
    // This file is not in the package, so after an update its absence tells a replaced folder from
    // one that was merely written over.
    write_text(install / "old-only.txt", "from the old version\n");
  }

  KeyPair make_key(const std::string& name) {
    KeyPair pair{tmp / (name + ".pub"), tmp / (name + ".sec")};
    // -W makes a key without a password, so neither this call nor a later signing stops to ask for
    // one.
    run_ok("minisign", {"-G", "-W", "-p", pair.pub.string(), "-s", pair.sec.string()});
    return pair;
  }

  fs::path package_file() const { return tmp / "zarvo.tar.gz"; }

  // The .minisig text for `file`, pre-hashed or legacy, vouching for `version` in its trusted comment.
  std::string sign(const KeyPair& key, const fs::path& file, bool legacy, const std::string& version = "1.2.0") {
    // Successive calls write to the same path. The text is read back and returned, so a test can
    // hold several signatures at once.
    const auto out = tmp / "out.minisig";
    std::vector<std::string> args = {"-S", "-s", key.sec.string(), "-m", file.string(), "-x", out.string(),
                                     "-t", "zarvo test release version:" + version};
    // The legacy form signs the file's own bytes, where the default signs a hash of them.
    if (legacy) args.push_back("-l");
    run_ok("minisign", args);
    return read_text(out);
  }

  ms::PublicKey key(const KeyPair& pair) { return ms::parse_public_key(read_text(pair.pub)); }

  // Returned by value with the size cap left as it is by default, so the cap test can lower it on
  // its own copy.
  su::Target target() const { return {install, "zarvo"}; }

  // Entries beside the install folder other than the install folder itself.
  std::vector<std::string> beside_install() const {
    // Collects names in the order the directory gives them, which is unspecified; a caller that
    // compares more than one entry must sort them first.
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(install.parent_path())) {
      if (e.path() != install) out.push_back(e.path().filename().string());
    }
    return out;
  }

  // `lib` exists in the new package alone, so finding it would mean a partial install. An empty
  // list beside the folder shows that the refused update also cleared its work folder away.
  void expect_untouched() {
    EXPECT_EQ(read_text(install / "zarvo"), "old program\n");
    EXPECT_TRUE(fs::exists(install / "old-only.txt"));
    EXPECT_FALSE(fs::exists(install / "lib"));
    EXPECT_TRUE(beside_install().empty());
  }

  zarvo_fakes::TempDir tmp;
  // Must be declared after `tmp`, which it is built from. The extra `opt` level keeps the keys,
  // packages and signatures in `tmp` out of beside_install(), which would otherwise list them as
  // leftovers.
  fs::path install = tmp / "opt" / "zarvo";
  zarvo_fakes::UpdateServerFake fake;
  // Declared before `client`, so the variable is in place when the client is made.
  zarvo_fakes::ScopedEnv no_proxy{"NO_PROXY", "127.0.0.1"};
  zarvo_core::http::Client client = zarvo_core::http_client();
  KeyPair key_a, key_b;
};

TEST_F(SelfUpdate, BothSignatureFormsInstallBySwappingTheFolder) {
  for (const bool legacy : {false, true}) {
    SCOPED_TRACE(legacy ? "legacy Ed" : "pre-hashed ED");
    // The round before ends by deleting the install folder, so the old state is laid down again
    // here.
    write_text(install / "zarvo", "old program\n");
    write_text(install / "old-only.txt", "from the old version\n");
    const auto bytes = read_text(package_file());
    // The manifest may carry the signature file as text or as Base64.
    const auto signature = sign(key_a, package_file(), legacy);
    // Each round pairs a signature form with an encoding: the pre-hashed one goes out as plain
    // text, the legacy one as Base64. The last field makes the server announce the package's
    // length.
    fake.publish({"1.2.0", "Better things", bytes,
                  legacy ? zarvo_core::hashing::base64_encode(signature) : signature, true});

    const auto release = su::check(client, "1.0.1");
    ASSERT_TRUE(release);
    EXPECT_EQ(release->version, "1.2.0");
    EXPECT_EQ(release->notes, "Better things");

    std::optional<std::uint64_t> announced;
    std::size_t received = 0;
    int finished = 0;
    su::download_and_install(client, *release, key(key_a), target(),
                             {[&](auto length) { announced = length; },
                              [&](std::size_t n) { received += n; }, [&] { ++finished; }});
    // Holds only if the callback ran with a length and that length is right, since an empty
    // optional equals no number.
    EXPECT_EQ(announced, bytes.size());
    EXPECT_EQ(received, bytes.size());
    EXPECT_EQ(finished, 1);
    EXPECT_EQ(read_text(install / "zarvo"), "new program\n");
    EXPECT_EQ(read_text(install / "lib" / "data.txt"), "new data\n");
    EXPECT_FALSE(fs::exists(install / "old-only.txt"));
    EXPECT_TRUE((fs::status(install / "zarvo").permissions() & fs::perms::owner_exec) != fs::perms::none);
    EXPECT_TRUE(beside_install().empty());
    // Without this, lib/data.txt from the first round would still be there in the second and could
    // satisfy its checks even if nothing was installed.
    fs::remove_all(install);
  }
}

TEST_F(SelfUpdate, RefusedPackagesLeaveTheProgramUntouched) {
  const auto good = read_text(package_file());
  const auto good_signature = sign(key_a, package_file(), false);
  write_text(tmp / "other.bin", "another file\n");
  const auto other_file_signature = sign(key_a, tmp / "other.bin", false);
  std::string tampered = good;
  // Flips a single bit in the middle and keeps the length, so the damage cannot be noticed by
  // size.
  tampered[tampered.size() / 2] ^= 0x20;
  struct Case {
    const char* name;
    std::string package;
    std::string signature;
    std::string expected;
  };
  // A wrong key is reported as such in both signature forms, and not as a mismatch with the file.
  // The last two cases fail before there is a signature to check, so their messages lack the
  // "checking the update's signature" prefix.
  const std::vector<Case> cases = {
      {"tampered package", tampered, good_signature,
       "checking the update's signature: the signature does not match the file"},
      {"signed by another key", good, sign(key_b, package_file(), false),
       "checking the update's signature: the signature was made with another key"},
      {"legacy signature by another key", good, sign(key_b, package_file(), true),
       "checking the update's signature: the signature was made with another key"},
      {"signature of another file", good, other_file_signature,
       "checking the update's signature: the signature does not match the file"},
      {"missing signature", good, "", "the update has no signature"},
      {"not a signature", good, "hello", "invalid minisign signature"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Offered as the version the signatures vouch for, so each case meets the check it names.
    fake.publish({"1.2.0", std::nullopt, c.package, c.signature, true});
    const auto release = su::check(client, "1.0.1");
    ASSERT_TRUE(release);
    // error_of yields "<no error>" when nothing is thrown, so a package that is wrongly accepted
    // shows up here as a differing message.
    EXPECT_EQ(error_of([&] { su::download_and_install(client, *release, key(key_a), target(), {}); }), c.expected);
    // The cases share one installation, so it is checked after each of them; otherwise a change
    // made by one would be blamed on a later one.
    expect_untouched();
  }
}

// The package is intact and the signatures come from the accepted key, so the version in the
// trusted comment is the one thing left to object to. This stops an old, properly signed release
// from being passed off as a new one.
TEST_F(SelfUpdate, TheVersionOfferedMustBeTheOneSigned) {
  const auto package = read_text(package_file());
  const auto unversioned = tmp / "unversioned.minisig";
  // sign() puts a version into each trusted comment, so the signature without one is made by
  // calling minisign directly.
  run_ok("minisign", {"-S", "-s", key_a.sec.string(), "-m", package_file().string(), "-x", unversioned.string(),
                      "-t", "zarvo test release"});
  struct Case {
    const char* name;
    std::string signature;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"an older release offered as a newer one", sign(key_a, package_file(), false, "1.0.0"),
       "the update is signed as version 1.0.0, not 9.9.9"},
      {"the running release offered again", sign(key_a, package_file(), true, "1.0.1"),
       "the update is signed as version 1.0.1, not 9.9.9"},
      {"a signature that names no version", read_text(unversioned), "the update's signature names no version"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake.publish({"9.9.9", std::nullopt, package, c.signature, true});
    const auto release = su::check(client, "1.0.1");
    ASSERT_TRUE(release);
    EXPECT_EQ(error_of([&] { su::download_and_install(client, *release, key(key_a), target(), {}); }), c.expected);
    expect_untouched();
  }
  // The version field may follow other fields, and its value ends at white space: "version:2.1.0
  // hashed" gives 2.1.0. A space right after the colon leaves the value empty, which counts as no
  // version.
  EXPECT_EQ(su::signed_version("timestamp:1700000000\tfile:zarvo.tar.gz\tversion:2.1.0 hashed"), "2.1.0");
  EXPECT_EQ(su::signed_version("version: 2.1.0"), std::nullopt);
}

TEST_F(SelfUpdate, PackageWithoutTheProgramIsRefused) {
  write_text(tmp / "empty" / "readme.txt", "nothing to run\n");
  run_ok("tar", {"-C", (tmp / "empty").string(), "-czf", (tmp / "empty.tar.gz").string(), "."});
  // Signed with the accepted key and for the version offered, so signature and version both pass
  // and the refusal has to come from the package's content.
  fake.publish({"1.5.0", std::nullopt, read_text(tmp / "empty.tar.gz"),
                sign(key_a, tmp / "empty.tar.gz", false, "1.5.0"), true});
  const auto release = su::check(client, "1.0.1");
  ASSERT_TRUE(release);
  EXPECT_EQ(error_of([&] { su::download_and_install(client, *release, key(key_a), target(), {}); }),
            "the package does not hold the program `zarvo`");
  expect_untouched();
}

TEST_F(SelfUpdate, UnknownSizeIsAnnouncedAsMissingAndLeftoversAreCleared) {
  // Imitates the work folder of an update that was cut off. The test does not call
  // remove_leftovers, so the install itself has to clear it.
  fs::create_directories(install.parent_path() / ".zarvo.update-interrupted" / "staged");
  fake.publish({"1.2.0", std::nullopt, read_text(package_file()), sign(key_a, package_file(), false), false});
  const auto release = su::check(client, "1.0.1");
  ASSERT_TRUE(release);
  // The outer optional tells whether the callback ran at all, the inner one whether a length was
  // known. With a single optional, a callback that was not called would look the same as an
  // unknown length.
  std::optional<std::optional<std::uint64_t>> announced;
  // The progress and finish callbacks are left empty here, which the install has to accept.
  su::download_and_install(client, *release, key(key_a), target(), {[&](auto length) { announced = length; }, {}, {}});
  ASSERT_TRUE(announced);
  EXPECT_FALSE(*announced);
  EXPECT_EQ(read_text(install / "zarvo"), "new program\n");
  EXPECT_TRUE(beside_install().empty());
}

TEST_F(SelfUpdate, TheStartRemovesOnlyTheWorkFoldersOfCutOffUpdates) {
  const auto beside = install.parent_path();
  // A name counts as a work folder when it begins with `.zarvo.update-`, whatever it holds: a
  // staged tree, half a download or the old program after a swap. The user's file lacks the
  // leading dot and `.other.update-Ab12Cd` belongs to another name, so both must stay.
  fs::create_directories(beside / ".zarvo.update-Ab12Cd" / "staged" / "lib");
  write_text(beside / ".zarvo.update-Ab12Cd" / "package.tar.gz", "half a download");
  write_text(beside / ".zarvo.update-9xYz00" / "zarvo", "the old program after a swap");
  write_text(beside / "zarvo.update-notes.txt", "the user's");
  fs::create_directories(beside / ".other.update-Ab12Cd");
  su::remove_leftovers(target());
  EXPECT_EQ(read_text(install / "zarvo"), "old program\n");
  auto left = beside_install();
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{".other.update-Ab12Cd", "zarvo.update-notes.txt"}));
}

TEST_F(SelfUpdate, CheckComparesWithTheRunningVersion) {
  // The package and signature are mere placeholders: with the offered version equal to the running
  // one, check() returns no release and does not complain about them.
  fake.publish({"1.0.1", std::nullopt, "x", "y", true});
  EXPECT_FALSE(su::check(client, "1.0.1"));
  // 1.1.0 is newer than the running 1.0.1, so the missing platform entry is what stands in the
  // way. It has to be an error, as an empty result would read as being up to date.
  fake.serve_manifest(R"({"version": "1.1.0", "platforms": {"windows-x86_64": {"url": "u", "signature": "s"}}})");
  EXPECT_EQ(error_of([&] { su::check(client, "1.0.1"); }),
            "reading the release manifest " + fake.server().base_url() +
                "/latest.json: the release manifest has no package for linux-x86_64");
  // A failing server must also raise an error instead of passing for "no update". Just the status
  // text is looked for, so the rest of the message is free to change.
  fake.server().set_behaviour("/latest.json", {zarvo_fakes::Failure::status, 503});
  EXPECT_NE(error_of([&] { su::check(client, "1.0.1"); }).find("503 Service Unavailable"), std::string::npos);
}

// A minisign signature carries the id of its key, so a wrong key can be seen from the manifest's
// signature alone. The request count and the start callback show that no download was begun for
// it.
TEST_F(SelfUpdate, AnotherKeyIsRefusedBeforeThePackageIsFetched) {
  for (const bool legacy : {false, true}) {
    SCOPED_TRACE(legacy ? "legacy Ed" : "pre-hashed ED");
    fake.publish({"1.2.0", std::nullopt, read_text(package_file()), sign(key_b, package_file(), legacy), true});
    // The rounds publish under the same version and so ask about the same package path; the reset
    // gives each its own count.
    fake.server().reset_counters();
    const auto release = su::check(client, "1.0.1");
    ASSERT_TRUE(release);
    bool started = false;
    EXPECT_EQ(error_of([&] {
                su::download_and_install(client, *release, key(key_a), target(), {[&](auto) { started = true; }, {}, {}});
              }),
              "checking the update's signature: the signature was made with another key");
    EXPECT_EQ(fake.server().requests_for(fake.package_path("1.2.0")), 0u);
    EXPECT_FALSE(started);
    expect_untouched();
  }
}

TEST_F(SelfUpdate, APackageOverTheCapIsRefusedAsItShows) {
  // Incompressible bytes, so the package itself is over the cap.
  std::mt19937 random(7);
  // 3 MiB of noise lies between the two caps used below, 2 MiB to be refused and 4 MiB to pass.
  // The fixed seed gives the same bytes on each run.
  std::string noise(3u << 20, '\0');
  for (auto& c : noise) c = static_cast<char>(random());
  write_text(tmp / "big" / "zarvo", noise);
  const auto big = tmp / "big.tar.gz";
  run_ok("tar", {"-C", (tmp / "big").string(), "-czf", big.string(), "."});
  auto capped = target();
  capped.max_package_bytes = 2u << 20;
  for (const bool known_length : {true, false}) {
    SCOPED_TRACE(known_length ? "announced length" : "chunked");
    const auto url = fake.publish({"1.2.0", std::nullopt, read_text(big), sign(key_a, big, true), known_length});
    const auto release = su::check(client, "1.0.1");
    ASSERT_TRUE(release);
    std::size_t received = 0;
    EXPECT_EQ(error_of([&] {
                su::download_and_install(client, *release, key(key_a), capped, {{}, [&](std::size_t n) { received += n; }, {}});
              }),
              "downloading " + url + ": the package is larger than the 2 MiB an update may have");
    // With an announced length the size is known up front, so no byte may be reported as received.
    // In the chunked case the cap has to be noticed while counting, and the reported total must
    // not run past 2 MiB although 3 MiB are on offer.
    EXPECT_LE(received, capped.max_package_bytes);
    if (known_length) {
      EXPECT_EQ(received, 0u);
    }
    expect_untouched();
  }
  // Within the cap the same package installs.
  capped.max_package_bytes = 4u << 20;
  // Sent without a length again, so this also shows that the running count lets a package through
  // when it stays under the cap.
  fake.publish({"1.2.0", std::nullopt, read_text(big), sign(key_a, big, true), false});
  su::download_and_install(client, *su::check(client, "1.0.1"), key(key_a), capped, {});
  EXPECT_EQ(read_text(install / "zarvo"), noise);
}

TEST(SelfUpdateVersions, NewerIsComparedPartByPart) {
  struct Case {
    const char* candidate;
    const char* running;
    bool newer;
  };
  // Parts compare as numbers, so 1.0.10 is above 1.0.9 although it sorts lower as text. A leading
  // `v` is ignored and the number of parts may differ. A pre-release ranks below its own release,
  // but the numbers decide first: 1.1.0-beta.1 is above 1.0.1, while 1.0.1-rc1 is not.
  for (const auto& c : std::vector<Case>{{"1.0.2", "1.0.1", true},
                                         {"1.0.10", "1.0.9", true},
                                         {"1.0.1", "1.0.1", false},
                                         {"1.0.0", "1.0.1", false},
                                         {"v2.0", "1.0.1", true},
                                         {"1.1.0-beta.1", "1.0.1", true},
                                         {"1.0.1-rc1", "1.0.1", false},
                                         {"1.0.1", "1.0.1-rc1", true}}) {
    EXPECT_EQ(su::is_newer(c.candidate, c.running), c.newer) << c.candidate << " vs " << c.running;
  }
  // An empty part is an error and is not read as zero.
  EXPECT_EQ(error_of([] { su::is_newer("1..2", "1.0.1"); }), "invalid version `1..2`");
  // Column 14 is the closing brace of the 14-character text, the point at which the object ends
  // without the field.
  EXPECT_EQ(error_of([] { su::parse_manifest(R"({"notes": "x"})"); }),
            "missing field `version` at line 1 column 14");
}

TEST(Minisign, PublicKeyReadsAsLineFileOrBase64OfTheFile) {
  zarvo_fakes::TempDir tmp;
  run_ok("minisign", {"-G", "-W", "-p", (tmp / "k.pub").string(), "-s", (tmp / "k.sec").string()});
  const auto file = read_text(tmp / "k.pub");
  const auto from_file = ms::parse_public_key(file);
  // Drops the comment line and keeps what follows the first line break, which is the bare key
  // line.
  const auto line = file.substr(file.find('\n') + 1);
  const auto encoded = zarvo_core::hashing::base64_encode(file);
  EXPECT_EQ(ms::parse_public_key(line).key, from_file.key);
  EXPECT_EQ(ms::parse_public_key(encoded).key_id, from_file.key_id);
  EXPECT_EQ(ms::parse_public_key(encoded).key, from_file.key);
  EXPECT_EQ(error_of([] { ms::parse_public_key("RWQ"); }), "invalid minisign public key");
}

// A key A + T, with T the point of order 2, passes the one-shot check for every signature whose k = H(R || A || M)
// is even, and fails the streamed check, which multiplies in the prime-order group only. Such keys are refused
// when read, as the neutral point is.
TEST(Minisign, KeyWithASmallOrderPartIsRefusedWhenRead) {
  // sodium_init returns 1 when the library was already set up, so anything but a negative value is
  // fine.
  ASSERT_GE(sodium_init(), 0);
  std::array<unsigned char, 32> secret{}, honest{}, mixed{};
  crypto_core_ed25519_scalar_random(secret.data());
  // The variant without clamping uses the scalar exactly as drawn. Clamping would change some of
  // its bits, and the signature computed by hand below, which uses `secret` directly, would no
  // longer fit the key.
  ASSERT_EQ(crypto_scalarmult_ed25519_base_noclamp(honest.data(), secret.data()), 0);
  std::array<unsigned char, 32> order_two{};
  // Read as a little-endian number this is 2^255 - 20, one less than the field's prime, so y is
  // -1.
  order_two.fill(0xff);
  order_two[0] = 0xec;
  order_two[31] = 0x7f;  // (0, -1)
  ASSERT_EQ(crypto_core_ed25519_add(mixed.data(), honest.data(), order_two.data()), 0);

  const std::string message = "a package";
  std::array<unsigned char, 64> signature{};
  // Signs by hand, since the key has no ordinary secret: R = r*B, k is the hash of R, key and
  // message reduced to a scalar, and S = r + k*secret. For an even k the order-2 part is
  // multiplied away and the equation holds. About every second draw has an odd k and is thrown
  // away for a fresh r.
  for (;;) {
    unsigned char r[32], k[32], wide[crypto_hash_sha512_BYTES], ka[32];
    crypto_core_ed25519_scalar_random(r);
    crypto_scalarmult_ed25519_base_noclamp(signature.data(), r);
    crypto_hash_sha512_state state;
    crypto_hash_sha512_init(&state);
    crypto_hash_sha512_update(&state, signature.data(), 32);
    crypto_hash_sha512_update(&state, mixed.data(), 32);
    crypto_hash_sha512_update(&state, reinterpret_cast<const unsigned char*>(message.data()), message.size());
    crypto_hash_sha512_final(&state, wide);
    crypto_core_ed25519_scalar_reduce(k, wide);
    if (k[0] & 1) continue;
    crypto_core_ed25519_scalar_mul(ka, k, secret.data());
    crypto_core_ed25519_scalar_add(signature.data() + 32, r, ka);
    break;
  }
  // Establishes the premise: libsodium's one-shot check does accept this signature under the mixed
  // key. If it did not, refusing the key would prove little.
  ASSERT_EQ(crypto_sign_verify_detached(signature.data(), reinterpret_cast<const unsigned char*>(message.data()),
                                        message.size(), mixed.data()),
            0);

  std::array<unsigned char, 32> neutral{};
  neutral[0] = 1;
  for (const auto& point : {mixed, neutral}) {
    // Follows minisign's key layout: two bytes for the algorithm, eight for the key id, then the
    // 32-byte point, 42 bytes in all.
    std::string bytes = "Ed12345678";
    bytes.append(reinterpret_cast<const char*>(point.data()), point.size());
    const auto file = "untrusted comment: minisign public key\n" + zarvo_core::hashing::base64_encode(bytes) + "\n";
    EXPECT_EQ(error_of([&] { ms::parse_public_key(file); }),
              "invalid minisign public key: the key is not a point of the curve's prime-order group");
  }
  // The counterpart: the same layout with an honest point is accepted, so the refusals above are
  // due to the points and not to how the key was put together.
  std::string bytes = "Ed12345678";
  bytes.append(reinterpret_cast<const char*>(honest.data()), honest.size());
  EXPECT_EQ(ms::parse_public_key(zarvo_core::hashing::base64_encode(bytes)).key, honest);
}

// The legacy form is checked while the bytes stream in; it must give libsodium's one-shot verdict on every
// signature, genuine or forged, however the message is cut into pieces.
TEST(Minisign, StreamedLegacyCheckAgreesWithTheOneShotCheck) {
  ASSERT_GE(sodium_init(), 0);
  ms::PublicKey key;
  std::array<unsigned char, crypto_sign_SECRETKEYBYTES> secret{};
  crypto_sign_keypair(key.key.data(), secret.data());
  // An arbitrary id, which signed_by copies into its signatures so that key and signature match.
  key.key_id = {1, 2, 3, 4, 5, 6, 7, 8};
  std::string message(100000, '\0');
  // The i / 7 term keeps the pattern from repeating every 256 bytes, so pieces that were swapped
  // or repeated would alter the message.
  for (std::size_t i = 0; i < message.size(); ++i) message[i] = static_cast<char>(i * 131 + i / 7);

  // Makes both signatures of a minisign file: one over the data, and a global one over the first
  // signature's 64 bytes followed by the trusted comment.
  const auto signed_by = [&](const std::string& text) {
    ms::Signature signature;
    signature.key_id = key.key_id;
    signature.trusted_comment = "version:1.2.0";
    crypto_sign_detached(signature.signature.data(), nullptr, reinterpret_cast<const unsigned char*>(text.data()),
                         text.size(), secret.data());
    std::string global(reinterpret_cast<const char*>(signature.signature.data()), signature.signature.size());
    global += signature.trusted_comment;
    crypto_sign_detached(signature.global_signature.data(), nullptr,
                         reinterpret_cast<const unsigned char*>(global.data()), global.size(), secret.data());
    return signature;
  };
  // Re-signs the trusted comment after the signature bytes were changed, so only the file's check can refuse.
  const auto resealed = [&](ms::Signature signature) {
    std::string global(reinterpret_cast<const char*>(signature.signature.data()), signature.signature.size());
    global += signature.trusted_comment;
    crypto_sign_detached(signature.global_signature.data(), nullptr,
                         reinterpret_cast<const unsigned char*>(global.data()), global.size(), secret.data());
    return signature;
  };
  const auto genuine = signed_by(message);
  std::string other = message;
  other[54321] ^= 1;
  auto flipped_r = genuine;
  // Bytes 0 to 31 of a signature are R and bytes 32 to 63 are S, so index 3 changes R and index 40
  // below changes S.
  flipped_r.signature[3] ^= 0x10;
  auto flipped_s = genuine;
  flipped_s.signature[40] ^= 0x01;
  // S + L names the same scalar but is not the canonical encoding; the one-shot check refuses it.
  auto s_plus_l = genuine;
  {
    static constexpr unsigned char order[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                                0xa2, 0xde, 0xf9, 0xde, 0x14, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                                0, 0, 0, 0x10};
    // Adds byte by byte from the low end: 0x20 + 0xed is 0x10d, which stores 0x0d and carries 1. S
    // is below L, so the sum stays under 2^254 and nothing is carried out of the last byte.
    unsigned carry = 0;
    for (int i = 0; i < 32; ++i) {
      const unsigned sum = s_plus_l.signature[32 + i] + order[i] + carry;
      s_plus_l.signature[32 + i] = static_cast<unsigned char>(sum);
      carry = sum >> 8;
    }
  }
  auto small_order_r = genuine;
  small_order_r.signature.fill(0);
  small_order_r.signature[0] = 1;  // the neutral point as R, S = 0

  struct Case {
    const char* name;
    ms::Signature signature;
    std::string data;
  };
  // No verdict is listed, because libsodium's own answer is the expected one. "A byte less" drops
  // the first byte, so all later bytes move by one place.
  const std::vector<Case> cases = {
      {"genuine", genuine, message},
      {"genuine, empty file", signed_by(""), ""},
      {"another file", genuine, other},
      {"a byte more", genuine, message + "x"},
      {"a byte less", genuine, message.substr(1)},
      {"R changed", resealed(flipped_r), message},
      {"S changed", resealed(flipped_s), message},
      {"S + L", resealed(s_plus_l), message},
      {"neutral R", resealed(small_order_r), message},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const bool one_shot = crypto_sign_verify_detached(c.signature.signature.data(),
                                                      reinterpret_cast<const unsigned char*>(c.data.data()),
                                                      c.data.size(), key.key.data()) == 0;
    // For the 100000-byte message these sizes give one piece, 25 pieces with a last one of 1696
    // bytes, and 14286 pieces with a last one of 5. Each size needs a fresh Verifier, as one is
    // used up by its finish().
    for (const std::size_t piece : {std::size_t{1} << 20, std::size_t{4096}, std::size_t{7}}) {
      ms::Verifier verifier(key, c.signature);
      // substr shortens the last piece to what is left. For the empty file the loop does not run,
      // so finish() has to judge without a single update.
      for (std::size_t at = 0; at < c.data.size(); at += piece) verifier.update(std::string_view(c.data).substr(at, piece));
      const auto streamed = error_of([&] { verifier.finish(); });
      EXPECT_EQ(streamed, one_shot ? "<no error>" : "the signature does not match the file") << "pieces of " << piece;
    }
  }
  // Agreement alone would also hold if both checks refused everything, so the genuine signature is
  // required to pass.
  EXPECT_TRUE(crypto_sign_verify_detached(genuine.signature.data(),
                                          reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                                          key.key.data()) == 0);
}

}  // namespace
