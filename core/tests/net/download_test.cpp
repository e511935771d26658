// Downloading many files: what a valid file costs, the part files, the batch's limits and order, the files two
// names or two programs share, and the waits for another download.

#include <sys/mount.h>

#include "download_fixtures.hpp"

using namespace download_tests;

TEST_F(Downloads, ValidFileCausesNoRequestInEitherCase) {
  write_text(dir / "a.jar", "content");
  const std::string hash = sha1_hex("content");
  for (const auto& expected : {hash, upper(hash)}) {
    download_verified(client, {url("/a.jar"), dir / "a.jar", expected});
  }
  write_text(dir / "empty", "");
  download_verified(client, {url("/empty"), dir / "empty", std::nullopt});
  EXPECT_EQ(fake.requests(), 0u);
  EXPECT_EQ(read_text(dir / "empty"), "");
  EXPECT_TRUE(is_valid(dir / "a.jar", upper(hash)));
  EXPECT_FALSE(is_valid(dir / "a.jar", std::string("")));
  EXPECT_FALSE(is_valid(dir / "missing", std::nullopt));
  EXPECT_FALSE(is_valid(dir.path(), std::nullopt));
}

TEST_F(Downloads, WrongFileIsReplacedThroughThePartFile) {
  fake.serve("/lib.jar", "new bytes");
  write_text(dir / "libs" / "lib.jar", "stale");
  download_verified(client, {url("/lib.jar"), dir / "libs" / "lib.jar", sha1_hex("new bytes")});
  EXPECT_EQ(read_text(dir / "libs" / "lib.jar"), "new bytes");
  EXPECT_FALSE(fs::exists(dir / "libs" / "lib.jar.part"));
  EXPECT_EQ(fake.requests(), 1u);

  // A longer part file an earlier try left is emptied first, so none of its bytes trail the new ones.
  const std::vector<std::pair<const char*, std::function<void(const DownloadTask&)>>> routines = {
      {"single", [&](const DownloadTask& task) { download_verified(client, task); }},
      {"all", [&](const DownloadTask& task) { download_all(client, {task}, 8, {}); }},
  };
  for (const auto& [name, run] : routines) {
    const auto dest = dir / name;
    write_text(zarvo_core::download::part_path(dest), "the longer leftover of an earlier try");
    run({url("/lib.jar"), dest, sha1_hex("new bytes")});
    EXPECT_EQ(read_text(dest), "new bytes") << name;
  }
}

TEST_F(Downloads, NotFoundCreatesOnlyTheParentFolder) {
  const std::string address = url("/nothing.jar");
  EXPECT_EQ(error_of([&] { download_verified(client, {address, dir / "deep" / "x.jar", std::nullopt}); }),
            "HTTP status client error (404 Not Found) for url (" + address + ")");
  EXPECT_TRUE(fs::is_directory(dir / "deep"));
  EXPECT_FALSE(fs::exists(dir / "deep" / "x.jar.part"));
  EXPECT_FALSE(fs::exists(dir / "deep" / "x.jar"));
}

TEST_F(Downloads, MismatchRemovesThePartFileAndKeepsTheDestination) {
  fake.serve("/f", "served bytes");
  write_text(dir / "f", "old");
  const std::string expected = std::string(40, 'a');
  EXPECT_EQ(error_of([&] { download_verified(client, {url("/f"), dir / "f", expected}); }),
            "SHA1 mismatch for " + url("/f") + ": expected " + expected + ", got " + sha1_hex("served bytes"));
  EXPECT_EQ(read_text(dir / "f"), "old");
  EXPECT_FALSE(fs::exists(dir / "f.part"));
}

TEST_F(Downloads, BrokenBodiesNeverReachTheDestination) {
  const std::string body(200000, 'z');
  for (const auto failure : {Failure::truncate, Failure::wrong_body, Failure::drop}) {
    fake.serve("/b", body);
    fake.set_behaviour("/b", {failure});
    const std::string text = error_of([&] { download_verified(client, {url("/b"), dir / "b", sha1_hex(body)}); });
    EXPECT_NE(text, "<no error>");
    EXPECT_FALSE(fs::exists(dir / "b")) << text;
  }
  fake.clear_behaviour("/b");
  download_verified(client, {url("/b"), dir / "b", sha1_hex(body)});
  EXPECT_EQ(read_text(dir / "b"), body);
}

TEST_F(Downloads, ConnectionLostAfterTheHeadersLeavesThePartFile) {
  fake.serve("/d", "never sent");
  fake.set_behaviour("/d", {Failure::drop});
  write_text(dir / "d", "old");
  const std::vector<std::pair<const char*, std::function<void()>>> routines = {
      {"single", [&] { download_verified(client, {url("/d"), dir / "d", sha1_hex("never sent")}); }},
      {"all", [&] { download_all(client, {{url("/d"), dir / "d", sha1_hex("never sent")}}, 16, {}); }},
  };
  for (const auto& [name, run] : routines) {
    fs::remove(dir / "d.part");
    const std::string text = error_of(run);
    EXPECT_NE(text.find("request or response body error: "), std::string::npos) << name << ": " << text;
    EXPECT_TRUE(fs::exists(dir / "d.part")) << name;
    EXPECT_EQ(read_text(dir / "d"), "old") << name;
  }
}

TEST_F(Downloads, ThrowingProgressLeavesTheClientUsable) {
  fake.serve("/quick", "q");
  fake.serve("/slow", std::string(100000, 's'));
  fake.set_behaviour("/slow", {Failure::stall});
  std::vector<DownloadTask> tasks = {{url("/slow"), dir / "slow", std::nullopt},
                                     {url("/quick"), dir / "quick", std::nullopt}};
  EXPECT_EQ(error_of([&] {
              download_all(client, tasks, 2, [](std::size_t, std::size_t) { throw zarvo_core::Error("stop"); });
            }),
            "stop");
  fake.serve("/after", "after");
  for (int i = 0; i < 3; ++i) {
    download_all(client, {{url("/after"), dir / ("after" + std::to_string(i)), sha1_hex("after")}}, 2, {});
    EXPECT_EQ(read_text(dir / ("after" + std::to_string(i))), "after");
  }
}

TEST_F(Downloads, AllRespectsTheLimitAndCountsEveryFile) {
  std::vector<DownloadTask> tasks;
  for (int i = 0; i < 100; ++i) {
    const std::string path = "/files/" + std::to_string(i);
    const std::string body = std::string(1000 + i, static_cast<char>('a' + i % 26));
    fake.serve(path, body);
    tasks.push_back({url(path), dir / "out" / std::to_string(i), sha1_hex(body)});
  }
  // A few are present already: they are counted without a request.
  for (int i = 0; i < 5; ++i) write_text(dir / "out" / std::to_string(i), std::string(1000 + i, 'a' + i));
  fake.set_latency(std::chrono::milliseconds(20));
  std::vector<std::pair<std::size_t, std::size_t>> calls;
  download_all(client, tasks, 16, [&](std::size_t done, std::size_t total) { calls.emplace_back(done, total); });
  ASSERT_EQ(calls.size(), 100u);
  for (std::size_t i = 0; i < calls.size(); ++i) EXPECT_EQ(calls[i], std::make_pair(i + 1, std::size_t{100}));
  EXPECT_LE(fake.max_open_requests(), 16u);
  EXPECT_GT(fake.max_open_requests(), 1u);
  EXPECT_EQ(fake.requests(), 95u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(fs::file_size(dir / "out" / std::to_string(i)), 1000u + i);
}

TEST_F(Downloads, FirstFailureStopsTheRest) {
  // Limit 1 makes the order of endings the list order: the fifth fails after four progress calls.
  std::vector<DownloadTask> tasks;
  for (int i = 0; i < 10; ++i) {
    const std::string path = "/f" + std::to_string(i);
    if (i != 4) fake.serve(path, "body" + std::to_string(i));
    tasks.push_back({url(path), dir / ("f" + std::to_string(i)), std::nullopt});
  }
  std::size_t calls = 0;
  const std::string text = error_of([&] { download_all(client, tasks, 1, [&](std::size_t, std::size_t) { ++calls; }); });
  EXPECT_EQ(text, "downloading " + url("/f4") + ": HTTP status client error (404 Not Found) for url (" + url("/f4") + ")");
  EXPECT_EQ(calls, 4u);
  EXPECT_EQ(fake.requests(), 5u);
  EXPECT_FALSE(fs::exists(dir / "f5"));
}

TEST_F(Downloads, TransfersStartInListOrder) {
  // Checks finish in any order on their threads; the requests must still go out in the order of the list.
  std::vector<DownloadTask> tasks;
  std::vector<std::string> expected;
  for (int i = 0; i < 40; ++i) {
    const std::string path = "/o" + std::to_string(i);
    fake.serve(path, "x" + std::to_string(i));
    if (i % 3 == 0) write_text(dir / path.substr(1), "x" + std::to_string(i));  // valid already
    else expected.push_back(path);
    tasks.push_back({url(path), dir / path.substr(1), sha1_hex("x" + std::to_string(i))});
  }
  download_all(client, tasks, 1, {});
  EXPECT_EQ(fake.request_log(), expected);
}

TEST_F(Downloads, FailureAbandonsTransfersInFlight) {
  fake.serve("/stalls", std::string(100000, 's'));
  fake.set_behaviour("/stalls", {Failure::stall});
  fake.serve("/bad", "bad");
  std::vector<DownloadTask> tasks = {
      {url("/stalls"), dir / "stalls", std::nullopt},
      {url("/bad"), dir / "bad", std::string(40, '0')},
      {url("/never"), dir / "never", std::nullopt},
  };
  const std::string text = error_of([&] { download_all(client, tasks, 2, {}); });
  EXPECT_EQ(text.rfind("downloading " + url("/bad") + ": SHA1 mismatch for ", 0), 0u) << text;
  EXPECT_FALSE(fs::exists(dir / "stalls"));
  EXPECT_EQ(fake.requests_for("/never"), 0u);
}

TEST_F(Downloads, EmptyListSucceedsWithoutProgress) {
  bool called = false;
  download_all(client, {}, 16, [&](std::size_t, std::size_t) { called = true; });
  EXPECT_FALSE(called);
}

// One file reached by two names of a batch (a linked folder on the way) is fetched once and counted twice: the
// second waits for the first without stopping the transfer loop.
TEST_F(Downloads, TwoNamesOfOneFileInABatchEndWithTheFile) {
  serve_slowly(fake, "/a.jar", 10, std::chrono::milliseconds(50));
  std::string body;
  for (int i = 0; i < 10; ++i) body += std::string(4096, static_cast<char>('a' + i));
  fs::create_directories(dir / "mods");
  fs::create_directory_symlink(dir / "mods", dir / "alias");
  for (const auto& hash : std::vector<std::optional<std::string>>{sha1_hex(body), std::nullopt}) {
    fs::remove(dir / "mods" / "a.jar");
    std::vector<std::size_t> calls;
    std::string error = "<not ended>";
    const bool ended = ends_within(std::chrono::seconds(30), [&] {
      error = error_of([&] {
        download_all(client,
                     {{url("/a.jar"), dir / "mods" / "a.jar", hash}, {url("/a.jar"), dir / "alias" / "a.jar", hash}},
                     8, [&](std::size_t done, std::size_t) { calls.push_back(done); });
      });
    });
    ASSERT_TRUE(ended) << "the batch waits on itself";
    EXPECT_EQ(error, "<no error>");
    EXPECT_EQ(calls, (std::vector<std::size_t>{1, 2}));
    EXPECT_EQ(read_text(dir / "mods" / "a.jar"), body);
    EXPECT_FALSE(fs::exists(dir / "mods" / "a.jar.part"));
  }
}

// Another program downloading the same file at the same time: the batch goes on with its other transfers, waits
// for that one, and keeps what it made when it is the file asked for; a single download waits too. Either way
// the downloads end once the other program lets go.
TEST_F(Downloads, AFileAnotherProgramDownloadsIsWaitedForWithoutStoppingTheRest) {
  serve_slowly(fake, "/one", 4, std::chrono::milliseconds(50));
  serve_slowly(fake, "/two", 4, std::chrono::milliseconds(50));
  fake.serve("/shared.jar", "shared bytes");
  client.set_limits({std::chrono::seconds(2), std::chrono::seconds(30)});
  struct Case {
    std::string name;
    std::function<void(std::atomic<std::size_t>& finished)> run;
    std::size_t others;  // downloads that end while the file is held
  };
  const DownloadTask shared{url("/shared.jar"), dir / "shared.jar", sha1_hex("shared bytes")};
  const std::vector<Case> cases = {
      {"batch",
       [&](std::atomic<std::size_t>& finished) {
         download_all(client,
                      {shared, {url("/one"), dir / "one", std::nullopt}, {url("/two"), dir / "two", std::nullopt}}, 8,
                      [&](std::size_t done, std::size_t) { finished = done; });
       },
       2},
      {"single", [&](std::atomic<std::size_t>&) { download_verified(client, shared); }, 0},
  };
  for (const auto& c : cases) {
    for (const char* name : {"shared.jar", "one", "two"}) fs::remove(dir / name);
    fake.reset_counters();
    std::atomic<std::size_t> finished{0};
    std::future<std::string> error;
    {
      const zarvo_core::fsio::FileLock other(zarvo_core::download::part_path(shared.dest));
      error = std::async(std::launch::async, [&] { return error_of([&] { c.run(finished); }); });
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (finished < c.others && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      EXPECT_EQ(finished, c.others) << c.name << ": the other transfers stood still";
      // Longer than the stall limit: waiting for the other program is no stalled transfer.
      EXPECT_EQ(error.wait_for(std::chrono::seconds(3)), std::future_status::timeout) << c.name;
      // The other program puts the very file in place and lets go.
      write_text(shared.dest, "shared bytes");
    }
    ASSERT_EQ(error.wait_for(std::chrono::seconds(20)), std::future_status::ready) << c.name;
    EXPECT_EQ(error.get(), "<no error>") << c.name;
    EXPECT_EQ(read_text(shared.dest), "shared bytes") << c.name;
    EXPECT_EQ(fake.requests_for("/shared.jar"), 1u) << c.name << ": only the attempt that found the file held";
  }
}

TEST_F(Downloads, AVerificationMadeBeforehandIsWhatTheDownloadsGoBy) {
  write_text(dir / "valid", "valid");
  write_text(dir / "wrong", "old bytes");
  for (const char* name : {"valid", "missing", "wrong"}) fake.serve(std::string("/") + name, name);
  const std::vector<DownloadTask> tasks = {{url("/valid"), dir / "valid", sha1_hex("valid")},
                                           {url("/missing"), dir / "missing", sha1_hex("missing")},
                                           {url("/wrong"), dir / "wrong", sha1_hex("wrong")}};
  auto checked = zarvo_core::download::Verification(tasks).wait();
  ASSERT_EQ(checked.size(), 3u);
  EXPECT_TRUE(checked.at((dir / "valid").native()).valid);
  EXPECT_FALSE(checked.at((dir / "missing").native()).valid);
  EXPECT_FALSE(checked.at((dir / "wrong").native()).valid);
  // Checking reads only: nothing was requested or written.
  EXPECT_EQ(fake.requests(), 0u);
  EXPECT_FALSE(fs::exists(dir / "missing"));
  EXPECT_EQ(read_text(dir / "wrong"), "old bytes");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 2);

  // A file found valid is not read again (this one changed since and stays as it is); the others are fetched.
  write_text(dir / "valid", "changed since");
  std::vector<std::pair<std::size_t, std::size_t>> calls;
  download_all(client, tasks, 16, [&](std::size_t done, std::size_t total) { calls.emplace_back(done, total); },
               checked);
  EXPECT_EQ(fake.requests(), 2u);
  EXPECT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls.back(), std::make_pair(std::size_t{3}, std::size_t{3}));
  EXPECT_EQ(read_text(dir / "missing"), "missing");
  EXPECT_EQ(read_text(dir / "wrong"), "wrong");
  EXPECT_EQ(read_text(dir / "valid"), "changed since");

  // A check made against another hash counts for nothing: the file is checked anew, and fetched.
  checked.at((dir / "valid").native()).sha1 = sha1_hex("something else");
  download_verified(client, tasks[0], checked);
  EXPECT_EQ(fake.requests(), 3u);
  EXPECT_EQ(read_text(dir / "valid"), "valid");
}

TEST_F(Downloads, AVerificationCanPlanItsOwnFilesAndKeepsWhatAFailedPlanGaveIt) {
  write_text(dir / "a", "a");
  write_text(dir / "b", "old");
  write_text(dir / "c", "c");
  const auto caller = std::this_thread::get_id();
  std::thread::id planner;
  zarvo_core::download::Verification verification([&](const zarvo_core::download::Verification::Check& check) {
    planner = std::this_thread::get_id();
    check({{url("/a"), dir / "a", sha1_hex("a")}, {url("/b"), dir / "b", sha1_hex("b")}});
    check({{url("/c"), dir / "c", sha1_hex("c")}});
    throw zarvo_core::Error("the plan stops here");
  });
  const auto checked = verification.wait();
  EXPECT_NE(planner, caller);
  ASSERT_EQ(checked.size(), 3u);
  EXPECT_TRUE(checked.at((dir / "a").native()).valid);
  EXPECT_FALSE(checked.at((dir / "b").native()).valid);
  EXPECT_TRUE(checked.at((dir / "c").native()).valid);
  EXPECT_EQ(fake.requests(), 0u);
  EXPECT_EQ(read_text(dir / "b"), "old");

  // Dropped without waiting: the plan under way still ends before what it uses goes away.
  std::vector<DownloadTask> many;
  for (int i = 0; i < 200; ++i) many.push_back({url("/a"), dir / "a", sha1_hex("a")});
  {
    zarvo_core::download::Verification dropped([&](const zarvo_core::download::Verification::Check& check) {
      for (int round = 0; round < 20; ++round) check(many);
    });
  }
  EXPECT_EQ(fake.requests(), 0u);
}

// A program that holds a part file and never lets go: the wait for it ends at the bound with a text that names
// the file, in a batch and in a single download alike.
TEST_F(Downloads, AFileAnotherProgramNeverLetsGoFailsAtTheBound) {
  fake.serve("/held.jar", "held bytes");
  fake.serve("/other.jar", "other bytes");
  zarvo_core::http::Limits limits;
  limits.part_wait = std::chrono::seconds(1);
  client.set_limits(limits);
  const DownloadTask held{url("/held.jar"), dir / "held.jar", sha1_hex("held bytes")};
  const std::string gave_up = "another program is downloading " + held.dest.string() + "; gave up after 1 s";
  const zarvo_core::fsio::FileLock other(zarvo_core::download::part_path(held.dest));
  struct Case {
    std::string name;
    std::function<void()> run;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"batch",
       [&] { download_all(client, {held, {url("/other.jar"), dir / "other.jar", std::nullopt}}, 8, {}); },
       "downloading " + held.url + ": " + gave_up},
      {"single", [&] { download_verified(client, held); }, gave_up},
  };
  for (const auto& c : cases) {
    std::string error = "<not ended>";
    const bool ended = ends_within(std::chrono::seconds(30), [&] { error = error_of(c.run); });
    ASSERT_TRUE(ended) << c.name << ": the wait for the other program has no end";
    EXPECT_EQ(error, c.error) << c.name;
    EXPECT_FALSE(fs::exists(held.dest)) << c.name;
  }
}

// Two names of one file (a linked folder on the way) asked for with different hashes can never both be right:
// the batch fails, whatever the file held before, and never reports the other task's bytes as done. Names of
// one file that agree, or where one asks for no hash, still end with the file that has the hash.
TEST_F(Downloads, TwoNamesOfOneFileWithDifferentHashesNeverEndAsDone) {
  fake.serve("/x.jar", "bytes of x");
  fake.serve("/y.jar", "bytes of y");
  const std::string x = sha1_hex("bytes of x"), y = sha1_hex("bytes of y");
  fs::create_directories(dir / "mods");
  fs::create_directory_symlink(dir / "mods", dir / "alias");
  const auto file = dir / "mods" / "a.jar";
  struct Case {
    std::optional<std::string> before;  // what the file held
    std::optional<std::string> mods_hash, alias_hash;
    std::optional<std::string> after;  // none: the batch fails and the file stays as it was
  };
  const std::vector<Case> cases = {
      {std::nullopt, x, y, std::nullopt},
      {"bytes of x", x, y, std::nullopt},
      {"bytes of y", x, y, std::nullopt},
      {std::nullopt, x, upper(x), "bytes of x"},
      {std::nullopt, std::nullopt, y, "bytes of y"},
      {"bytes of x", std::nullopt, y, "bytes of y"},
  };
  for (const auto& c : cases) {
    const std::string label =
        c.before.value_or("-") + " " + c.mods_hash.value_or("-") + " " + c.alias_hash.value_or("-");
    fs::remove(file);
    if (c.before) write_text(file, *c.before);
    std::vector<std::size_t> calls;
    const std::string error = error_of([&] {
      download_all(client,
                   {{url(c.mods_hash == y ? "/y.jar" : "/x.jar"), file, c.mods_hash},
                    {url(c.alias_hash == x ? "/x.jar" : "/y.jar"), dir / "alias" / "a.jar", c.alias_hash}},
                   8, [&](std::size_t done, std::size_t) { calls.push_back(done); });
    });
    if (!c.after) {
      EXPECT_NE(error.find("mods/a.jar, which is asked for with another SHA-1"), std::string::npos)
          << label << ": " << error;
      EXPECT_EQ(fs::exists(file) ? std::optional(read_text(file)) : std::nullopt, c.before) << label;
      EXPECT_NE(calls.size(), 2u) << label;
    } else {
      EXPECT_EQ(error, "<no error>") << label;
      EXPECT_EQ(read_text(file), *c.after) << label;
      EXPECT_EQ(calls, (std::vector<std::size_t>{1, 2})) << label;
    }
  }
}

// Two downloads of one file in this program: the second waits for the first for as long as the first keeps taking
// bytes, here three times the bound, and ends with the file the first made, a single download and a batch alike.
TEST_F(Downloads, AFileThisProgramDownloadsIsWaitedForAsLongAsItMoves) {
  serve_slowly(fake, "/flow.jar", 30, std::chrono::milliseconds(100));
  std::string body;
  for (int i = 0; i < 30; ++i) body += std::string(4096, static_cast<char>('a' + i % 26));
  fake.serve("/other.jar", "other bytes");
  zarvo_core::http::Limits limits;
  limits.part_wait = std::chrono::seconds(1);
  client.set_limits(limits);
  const DownloadTask task{url("/flow.jar"), dir / "flow.jar", sha1_hex(body)};
  struct Case {
    std::string name;
    std::function<void()> second;
  };
  const std::vector<Case> cases = {
      {"single", [&] { download_verified(client, task); }},
      {"batch", [&] { download_all(client, {task, {url("/other.jar"), dir / "other.jar", std::nullopt}}, 8, {}); }},
  };
  for (const auto& c : cases) {
    fs::remove(task.dest);
    fake.reset_counters();
    auto first = std::async(std::launch::async, [&] { return error_of([&] { download_verified(client, task); }); });
    const auto part = zarvo_core::download::part_path(task.dest);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!fs::exists(part) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(fs::exists(part)) << c.name;
    const std::string second = error_of(c.second);
    EXPECT_EQ(first.get(), "<no error>") << c.name;
    EXPECT_EQ(second, "<no error>") << c.name;
    EXPECT_EQ(read_text(task.dest), body) << c.name;
    EXPECT_EQ(fake.requests_for("/flow.jar"), 2u) << c.name << ": the second took the file the first made";
  }
}

// A download of ours that stops moving is waited for only up to the bound, counted from its last byte, with a
// text that says so; the stalled one itself ends at the stall limit.
TEST_F(Downloads, AFileThisProgramStoppedDownloadingEndsTheWaitAtTheBound) {
  fake.serve("/stuck.jar", std::string(100000, 's'));
  fake.set_behaviour("/stuck.jar", {Failure::stall});
  zarvo_core::http::Limits limits;
  limits.stall = std::chrono::seconds(5);
  limits.part_wait = std::chrono::seconds(1);
  client.set_limits(limits);
  const DownloadTask task{url("/stuck.jar"), dir / "stuck.jar", std::nullopt};
  auto first = std::async(std::launch::async, [&] { return error_of([&] { download_verified(client, task); }); });
  const auto part = zarvo_core::download::part_path(task.dest);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!fs::exists(part) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(fs::exists(part));
  EXPECT_EQ(error_of([&] { download_verified(client, task); }),
            "another download of " + task.dest.string() + " stopped moving; gave up after 1 s without progress");
  EXPECT_EQ(first.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout) << "the bound is the stall's";
  EXPECT_EQ(first.get(), "request or response body error: the transfer stalled: nothing arrived for 5 s");
  EXPECT_FALSE(fs::exists(task.dest));
}

// Another program's part file that keeps growing by the floor is waited for past the bound, which counts from the
// last time it grew by that much; once the program puts the file in place and lets go, the download ends with it.
TEST_F(Downloads, AnotherProgramsGrowingPartFileIsWaitedFor) {
  // Longer than all the part file grows to, so its growth is toward the size the answer announces.
  const std::string grown(100, 'g');
  fake.serve("/grown.jar", grown);
  fake.serve("/other.jar", "other bytes");
  zarvo_core::http::Limits limits;
  limits.part_wait = std::chrono::seconds(1);
  limits.part_floor = 8;
  client.set_limits(limits);
  const DownloadTask task{url("/grown.jar"), dir / "grown.jar", sha1_hex(grown)};
  struct Case {
    std::string name;
    std::function<void()> run;
  };
  const std::vector<Case> cases = {
      {"single", [&] { download_verified(client, task); }},
      {"batch", [&] { download_all(client, {task, {url("/other.jar"), dir / "other.jar", std::nullopt}}, 8, {}); }},
  };
  for (const auto& c : cases) {
    fs::remove(task.dest);
    fake.reset_counters();
    const auto part = zarvo_core::download::part_path(task.dest);
    std::future<std::string> error;
    {
      const zarvo_core::fsio::FileLock other(part);
      error = std::async(std::launch::async, [&] { return error_of(c.run); });
      // Three times the bound, a few bytes every 300 ms.
      for (int i = 0; i < 10; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        std::ofstream(part, std::ios::app) << "more";
      }
      EXPECT_EQ(error.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout) << c.name;
      write_text(task.dest, grown);
    }
    ASSERT_EQ(error.wait_for(std::chrono::seconds(20)), std::future_status::ready) << c.name;
    EXPECT_EQ(error.get(), "<no error>") << c.name;
    EXPECT_EQ(read_text(task.dest), grown) << c.name;
    EXPECT_EQ(fake.requests_for("/grown.jar"), 1u) << c.name << ": only the attempt that found the file held";
  }
}

// Another program that keeps writing its part file but never lets go holds the download only so long: growth past
// the size the download's answer announces is no progress, and the whole wait ends at its own bound however the
// file grows; each with a text that says what was waited for.
TEST_F(Downloads, AWaitForAnotherProgramHasAnEndHoweverItsFileGrows) {
  fake.serve("/small.jar", "a few dozen bytes of an asset object");
  fake.serve("/large.jar", std::string(100000, 'l'));
  fake.serve("/other.jar", "other bytes");
  zarvo_core::http::Limits limits;
  limits.part_wait = std::chrono::seconds(1);
  limits.part_floor = 8;
  limits.part_wait_total = std::chrono::seconds(3);
  client.set_limits(limits);
  struct Case {
    std::string name;
    std::string path;
    std::uint64_t before;  // what the other program's part file holds at the start
    bool batch;
    std::string waited;    // how the text ends
  };
  const std::vector<Case> cases = {
      {"past its size, single", "/small.jar", 409'600, false, "gave up after 1 s"},
      {"past its size, batch", "/small.jar", 409'600, true, "gave up after 1 s"},
      {"below its size for too long, single", "/large.jar", 0, false, "gave up after 3 s"},
      {"below its size for too long, batch", "/large.jar", 0, true, "gave up after 3 s"},
  };
  for (const auto& c : cases) {
    const DownloadTask task{url(c.path), dir / ("waited" + c.path), std::nullopt};
    const auto part = zarvo_core::download::part_path(task.dest);
    write_text(part, std::string(c.before, 'p'));
    const zarvo_core::fsio::FileLock other(part);
    auto error = std::async(std::launch::async, [&] {
      return error_of([&] {
        if (c.batch) {
          download_all(client, {task, {url("/other.jar"), dir / "other.jar", std::nullopt}}, 8, {});
        } else {
          download_verified(client, task);
        }
      });
    });
    // The floor every 200 ms, until the download gives up.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (error.wait_for(std::chrono::milliseconds(200)) != std::future_status::ready &&
           std::chrono::steady_clock::now() < deadline) {
      std::ofstream(part, std::ios::app) << "growing!";
    }
    ASSERT_EQ(error.wait_for(std::chrono::milliseconds(0)), std::future_status::ready) << c.name << ": no end";
    const std::string said = "another program is downloading " + task.dest.string() + "; " + c.waited;
    EXPECT_EQ(error.get(), c.batch ? "downloading " + task.url + ": " + said : said) << c.name;
    EXPECT_FALSE(fs::exists(task.dest)) << c.name;
  }
}

// Two names of one file that their spelling does not give away: a folder mounted at a second place, and a link
// to a folder that does not exist until the batch makes it. Asked for with two hashes the batch fails and never
// ends with one name holding the other's bytes; otherwise both names end with the bytes of the one with a hash.
TEST_F(Downloads, NamesJoinedByAMountOrByAFolderTheBatchMakesAreOneFile) {
  fake.serve("/x.jar", "bytes of x");
  fake.serve("/y.jar", "bytes of y");
  const std::string x = sha1_hex("bytes of x"), y = sha1_hex("bytes of y");
  fs::create_directories(dir / "mods");
  fs::create_directories(dir / "mounted");
  ASSERT_EQ(::mount((dir / "mods").c_str(), (dir / "mounted").c_str(), nullptr, MS_BIND, nullptr), 0)
      << "a folder cannot be mounted at a second place here: " << std::strerror(errno);
  struct Unmount {
    fs::path at;
    ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
  } unmount{dir / "mounted"};

  struct Joined {
    std::string name;
    fs::path first, second;
    std::function<void()> reset;
  };
  const std::vector<Joined> joins = {
      {"mount", dir / "mods" / "a.jar", dir / "mounted" / "a.jar", [&] { fs::remove(dir / "mods" / "a.jar"); }},
      {"link to a folder the batch makes", dir / "made" / "a.jar", dir / "alias" / "a.jar",
       [&] {
         fs::remove_all(dir / "made");
         fs::remove(dir / "alias");
         fs::create_directory_symlink(dir / "made", dir / "alias");
       }},
  };
  struct Hashes {
    std::optional<std::string> first, second;
    std::optional<std::string> after;  // none: the batch fails
  };
  const std::vector<Hashes> hashes = {
      {x, y, std::nullopt},
      {x, x, "bytes of x"},
      {std::nullopt, y, "bytes of y"},
      {x, std::nullopt, "bytes of x"},
  };
  for (const auto& join : joins) {
    for (const auto& h : hashes) {
      const std::string label = join.name + " " + h.first.value_or("-") + " " + h.second.value_or("-");
      join.reset();
      std::vector<std::size_t> calls;
      const std::string error = error_of([&] {
        download_all(client,
                     {{url(h.first == y ? "/y.jar" : "/x.jar"), join.first, h.first},
                      {url(h.second == x ? "/x.jar" : "/y.jar"), join.second, h.second}},
                     8, [&](std::size_t done, std::size_t) { calls.push_back(done); });
      });
      if (!h.after) {
        EXPECT_NE(error.find("is the same file as"), std::string::npos) << label << ": " << error;
        EXPECT_NE(error.find("asked for with another SHA-1"), std::string::npos) << label << ": " << error;
        EXPECT_NE(calls.size(), 2u) << label;
      } else {
        EXPECT_EQ(error, "<no error>") << label;
        EXPECT_EQ(calls, (std::vector<std::size_t>{1, 2})) << label;
        EXPECT_EQ(read_text(join.first), *h.after) << label;
        EXPECT_EQ(read_text(join.second), *h.after) << label;
      }
    }
  }
}

// Another program whose part file gains a byte now and then, below the floor, makes no progress: the wait ends at
// the bound however long the trickle goes on, with a text that says so, and the caller is told once, as the wait
// begins, which file it waits for. A download of this program is never taken for another program's.
TEST_F(Downloads, AnotherProgramsTricklingPartFileEndsTheWait) {
  // Longer than the trickle grows to, so the trickle is toward the size the answer announces.
  const std::string slow(4096, 's');
  fake.serve("/slow.jar", slow);
  fake.serve("/other.jar", "other bytes");
  zarvo_core::http::Limits limits;
  limits.part_wait = std::chrono::seconds(1);
  limits.part_floor = 1000;
  client.set_limits(limits);
  const DownloadTask task{url("/slow.jar"), dir / "slow.jar", sha1_hex(slow)};
  const auto part = zarvo_core::download::part_path(task.dest);
  std::mutex told_mutex;
  std::vector<std::string> told;
  client.on_part_wait = [&](const fs::path& dest) {
    std::lock_guard lock(told_mutex);
    told.push_back(dest.string());
  };
  const std::string gave_up = "another program is downloading " + task.dest.string() +
                              " too slowly (less than 1000 bytes in 1 s); gave up";
  struct Case {
    std::string name;
    std::function<void()> run;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"single", [&] { download_verified(client, task); }, gave_up},
      {"batch",
       [&] { download_all(client, {task, {url("/other.jar"), dir / "other.jar", std::nullopt}}, 8, {}); },
       "downloading " + task.url + ": " + gave_up},
  };
  for (const auto& c : cases) {
    told.clear();
    const zarvo_core::fsio::FileLock other(part);
    auto error = std::async(std::launch::async, [&] { return error_of(c.run); });
    // A byte every 50 ms, for as long as the download waits, up to twenty times the bound.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (error.wait_for(std::chrono::milliseconds(50)) == std::future_status::timeout &&
           std::chrono::steady_clock::now() < deadline) {
      std::ofstream(part, std::ios::app) << 'x';
    }
    ASSERT_EQ(error.wait_for(std::chrono::milliseconds(0)), std::future_status::ready)
        << c.name << ": a trickle kept the download waiting";
    EXPECT_EQ(error.get(), c.error) << c.name;
    EXPECT_EQ(told, std::vector<std::string>{task.dest.string()}) << c.name;
    EXPECT_FALSE(fs::exists(task.dest)) << c.name;
  }

  // This program's own download of the file is waited for without a word about another program.
  told.clear();
  fs::remove(part);
  serve_slowly(fake, "/own.jar", 10, std::chrono::milliseconds(100));
  const DownloadTask own{url("/own.jar"), dir / "own.jar", std::nullopt};
  auto first = std::async(std::launch::async, [&] { return error_of([&] { download_verified(client, own); }); });
  const auto own_part = zarvo_core::download::part_path(own.dest);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!fs::exists(own_part) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(error_of([&] { download_verified(client, own); }), "<no error>");
  EXPECT_EQ(first.get(), "<no error>");
  EXPECT_TRUE(told.empty());
}
