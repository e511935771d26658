// Downloading one large file: its progress, its refusals, the caller's view of its bytes, its part file held
// while written, and transfers that stall or are refused with a body that never ends.

#include "download_fixtures.hpp"

using namespace download_tests;

TEST_F(Downloads, OneFileReportsItsBytesAtABoundedRate) {
  serve_slowly(fake, "/big.bin", 60, std::chrono::milliseconds(10));
  std::vector<std::pair<std::uint64_t, std::uint64_t>> reports;
  FileDownload job{zarvo_core::http::Request::get(url("/big.bin")), dir / "big.bin"};
  job.progress_every = std::chrono::milliseconds(100);
  download_file(client, job, [&](std::uint64_t done, std::uint64_t total) { reports.emplace_back(done, total); });
  EXPECT_EQ(fs::file_size(dir / "big.bin"), 60u * 4096);
  EXPECT_FALSE(fs::exists(dir / "big.bin.part"));
  // About 600 ms of body: a handful of reports on the way, never one per piece, and the final one.
  ASSERT_GE(reports.size(), 3u);
  EXPECT_LE(reports.size(), 10u);
  for (std::size_t i = 0; i + 1 < reports.size(); ++i) {
    EXPECT_EQ(reports[i].second, 0u);
    EXPECT_LE(reports[i].first, reports[i + 1].first);
  }
  const std::uint64_t all = 60 * 4096;
  EXPECT_EQ(reports.back().first, all);
  EXPECT_EQ(reports.back().second, all);
}

TEST_F(Downloads, OneFileRefusedByStatusOrDigestLeavesTheDestination) {
  fake.serve("/file", "the bytes");
  write_text(dir / "dest", "old");
  FileDownload missing{zarvo_core::http::Request::get(url("/nothing")), dir / "dest"};
  try {
    download_file(client, missing, nullptr);
    ADD_FAILURE() << "a 404 was accepted";
  } catch (const zarvo_core::download::StatusError& e) {
    EXPECT_EQ(e.status(), 404);
  }
  FileDownload wrong{zarvo_core::http::Request::get(url("/file")), dir / "dest", dir / "dest.partial"};
  wrong.sha1 = sha1_hex("the bytes");
  wrong.sha256 = std::string(64, '0');
  EXPECT_THROW(download_file(client, wrong, nullptr), zarvo_core::download::ChecksumError);
  EXPECT_EQ(read_text(dir / "dest"), "old");
  EXPECT_FALSE(fs::exists(dir / "dest.partial"));
  EXPECT_FALSE(fs::exists(dir / "dest.part"));
  wrong.sha256 = zarvo_core::hashing::hex_digest(zarvo_core::hashing::Algorithm::sha256, "the bytes");
  download_file(client, wrong, nullptr);
  EXPECT_EQ(read_text(dir / "dest"), "the bytes");
}

// A caller's own rules ride along: it sees the announced length before anything is written and every piece in
// order, and a throw from either gives the download up with the destination untouched and no part file left.
TEST_F(Downloads, OneFileShowsItsLengthAndPiecesToTheCallerWhoMayGiveItUp) {
  fake.serve("/file", "the bytes");
  serve_slowly(fake, "/chunked", 3, std::chrono::milliseconds(1));
  struct Seen {
    std::vector<std::optional<std::uint64_t>> lengths;
    std::string bytes;
    bool part_at_start = false;
  };
  const auto watched = [&](const std::string& path, Seen& seen) {
    FileDownload job{zarvo_core::http::Request::get(url(path)), dir / "dest"};
    job.on_start = [&](std::optional<std::uint64_t> length) {
      seen.lengths.push_back(length);
      seen.part_at_start = fs::exists(dir / "dest.part");
    };
    job.on_piece = [&](std::string_view piece) { seen.bytes += piece; };
    return job;
  };
  Seen plain;
  auto job = watched("/file", plain);
  job.sha1 = sha1_hex("the bytes");
  download_file(client, job, nullptr);
  EXPECT_EQ(plain.lengths, (std::vector<std::optional<std::uint64_t>>{9u}));
  EXPECT_FALSE(plain.part_at_start);
  EXPECT_EQ(plain.bytes, "the bytes");
  EXPECT_EQ(read_text(dir / "dest"), "the bytes");
  Seen chunked;
  download_file(client, watched("/chunked", chunked), nullptr);
  EXPECT_EQ(chunked.lengths, (std::vector<std::optional<std::uint64_t>>{std::nullopt}));
  EXPECT_EQ(chunked.bytes.size(), 3u * 4096);
  EXPECT_EQ(read_text(dir / "dest"), chunked.bytes);

  // A digest given alone is still the one compared.
  write_text(dir / "dest", "old");
  FileDownload wrong{zarvo_core::http::Request::get(url("/file")), dir / "dest"};
  wrong.sha1 = sha1_hex("other bytes");
  EXPECT_THROW(download_file(client, wrong, nullptr), zarvo_core::download::ChecksumError);

  for (const bool at_start : {true, false}) {
    Seen refused;
    auto given_up = watched("/chunked", refused);
    if (at_start) {
      given_up.on_start = [](std::optional<std::uint64_t>) { throw zarvo_core::Error("too large"); };
    } else {
      given_up.on_piece = [&](std::string_view piece) {
        refused.bytes += piece;
        if (refused.bytes.size() > 4096) throw zarvo_core::Error("too large");
      };
    }
    EXPECT_EQ(error_of([&] { download_file(client, given_up, nullptr); }), "too large") << at_start;
    if (at_start) EXPECT_TRUE(refused.bytes.empty());
    EXPECT_EQ(read_text(dir / "dest"), "old") << at_start;
    EXPECT_FALSE(fs::exists(dir / "dest.part")) << at_start;
  }
}

TEST_F(Downloads, AStalledTransferEndsAtTheStallLimitAndASlowOneIsNeverCut) {
  client.set_limits({std::chrono::seconds(1), std::chrono::seconds(30)});
  fake.serve("/stalls", std::string(100000, 's'));
  fake.set_behaviour("/stalls", {Failure::stall});
  // Eight bytes a quarter of a second apart: slower than anything real, but never a second without one.
  fake.compute("/trickle", [](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("application/octet-stream", [](std::size_t offset, httplib::DataSink& sink) {
      if (offset >= 8) {
        sink.done();
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
      return sink.write("t", 1);
    });
  });
  zarvo_fakes::SilentListener silent;
  const std::string silent_url = "http://127.0.0.1:" + std::to_string(silent.port()) + "/asset";
  const std::string stalled = "the transfer stalled: nothing arrived for 1 s";

  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(error_of([&] { download_verified(client, {url("/stalls"), dir / "a", std::nullopt}); }),
            "request or response body error: " + stalled);
  EXPECT_EQ(error_of([&] { download_verified(client, {silent_url, dir / "b", std::nullopt}); }),
            "error sending request for url (" + silent_url + "): " + stalled);
  // In a group of transfers the first to stall ends the whole download.
  const std::string all = error_of([&] {
    download_all(client, {{silent_url, dir / "c", std::nullopt}, {url("/stalls"), dir / "d", std::nullopt}}, 2, {});
  });
  EXPECT_EQ(all.rfind("downloading ", 0), 0u) << all;
  EXPECT_NE(all.find(stalled), std::string::npos) << all;
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
  EXPECT_FALSE(fs::exists(dir / "a"));

  download_verified(client, {url("/trickle"), dir / "slow", std::nullopt});
  EXPECT_EQ(read_text(dir / "slow"), "tttttttt");
}

// An error answer whose body never ends is reported by its status as soon as it arrives, whether the body was to
// go to a file or into memory: the body is never waited for.
TEST_F(Downloads, AnErrorStatusWhoseBodyStallsIsReportedByItsStatus) {
  client.set_limits({std::chrono::seconds(2), std::chrono::seconds(30)});
  fake.serve("/refused", "x");
  fake.set_behaviour("/refused", {Failure::status_stall, 403});
  const std::string address = url("/refused");
  const std::string status = "HTTP status client error (403 Forbidden) for url (" + address + ")";
  struct Case {
    std::string name;
    std::function<void()> run;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"to a file", [&] { download_verified(client, {address, dir / "a", std::nullopt}); }, status},
      {"in a batch", [&] { download_all(client, {{address, dir / "b", std::nullopt}}, 8, {}); },
       "downloading " + address + ": " + status},
      {"one large file",
       [&] { download_file(client, {zarvo_core::http::Request::get(address), dir / "c"}, nullptr); }, status},
      {"into memory",
       [&] { zarvo_core::http::get_json(client, address, [](std::string_view body) { return body.size(); }); },
       status},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(c.run), c.expected) << c.name;
  for (const char* name : {"a", "b", "c"}) EXPECT_FALSE(fs::exists(dir / name)) << name;
}

// One large file holds its part file while it writes it: a clean-up leaves it be, and a second download of the same
// file waits for the first instead of writing into the same part file at once. Both end with the whole file.
TEST_F(Downloads, OneFileHoldsItsPartFileAndASecondOneWaitsForIt) {
  serve_slowly(fake, "/big.bin", 30, std::chrono::milliseconds(50));
  std::string body;
  for (int i = 0; i < 30; ++i) body += std::string(4096, static_cast<char>('a' + i % 26));
  FileDownload job{zarvo_core::http::Request::get(url("/big.bin")), dir / "big.bin", dir / "big.partial"};
  job.sha256 = zarvo_core::hashing::hex_digest(zarvo_core::hashing::Algorithm::sha256, body);
  std::string first = "<not ended>", second = "<not ended>";
  const bool ended = ends_within(std::chrono::seconds(60), [&] {
    auto one = std::async(std::launch::async, [&] { return error_of([&] { download_file(client, job, nullptr); }); });
    // Bytes in the part file: the first download is past its start and in the middle of its body.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    std::error_code ec;
    while (fs::file_size(job.part, ec) == 0 || ec) {
      if (std::chrono::steady_clock::now() > deadline) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_TRUE(zarvo_core::fsio::info_if_held(job.part).has_value()) << "the part file is written without its lock";
    EXPECT_FALSE(zarvo_core::fsio::remove_if_stale(job.part)) << "a clean-up took the part file being written";
    second = error_of([&] { download_file(client, job, nullptr); });
    first = one.get();
  });
  ASSERT_TRUE(ended) << "a download waits on the other for ever";
  EXPECT_EQ(first, "<no error>");
  EXPECT_EQ(second, "<no error>");
  EXPECT_EQ(sha1_hex(read_text(job.dest)), sha1_hex(body)) << "the file is not the body";
  EXPECT_FALSE(fs::exists(job.part));
}
