#pragma once
// What the download tests share: a fake server per test with a folder and a client, bodies served slowly, and a
// bound on work that may hang.

#include "zarvo_core/net/download.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include "zarvo_core/base/fsio.hpp"
#include "zarvo_core/base/hashing.hpp"
#include "zarvo_fakes/server.hpp"
#include "zarvo_fakes/test_support.hpp"

namespace download_tests {

namespace fs = std::filesystem;
using zarvo_core::download::download_all;
using zarvo_core::download::download_verified;
using zarvo_core::download::DownloadTask;
using zarvo_core::download::is_valid;
using zarvo_fakes::Failure;
using zarvo_fakes::FakeServer;
using zarvo_fakes::read_text;
using zarvo_fakes::sha1_hex;
using zarvo_fakes::TempDir;
using zarvo_fakes::write_text;
using zarvo_fakes::error_of;
using zarvo_core::download::download_file;
using zarvo_core::download::FileDownload;

inline std::string upper(std::string text) {
  for (auto& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

class Downloads : public ::testing::Test {
 protected:
  void SetUp() override { fake.start(); }
  std::string url(const std::string& path) const { return fake.base_url() + path; }
  FakeServer fake;
  TempDir dir;
  zarvo_core::http::Client client = zarvo_core::http_client();
};

// A body of `pieces` parts of 4 KiB sent `gap` apart, without a Content-Length.
inline void serve_slowly(FakeServer& fake, const std::string& path, int pieces, std::chrono::milliseconds gap) {
  fake.compute(path, [pieces, gap](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("application/octet-stream",
                                     [pieces, gap, sent = 0](size_t, httplib::DataSink& sink) mutable {
                                       if (sent == pieces) {
                                         sink.done();
                                         return true;
                                       }
                                       std::this_thread::sleep_for(gap);
                                       const std::string piece(4096, static_cast<char>('a' + sent % 26));
                                       sink.write(piece.data(), piece.size());
                                       ++sent;
                                       return true;
                                     });
  });
}

// Runs `work` on a thread of its own and tells whether it ended within `bound`. One that hangs is left behind on
// purpose, so the failure is reported and the other tests still run.
inline bool ends_within(std::chrono::seconds bound, std::function<void()> work) {
  auto done = std::make_shared<std::promise<void>>();
  auto ended = done->get_future();
  std::thread runner([work = std::move(work), done] {
    work();
    done->set_value();
  });
  if (ended.wait_for(bound) != std::future_status::ready) {
    runner.detach();
    return false;
  }
  runner.join();
  return true;
}

}  // namespace download_tests
