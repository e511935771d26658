// The page's error texts: the whole context chain and the network hint.

#include <gtest/gtest.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "err.hpp"
#include "zarvo_core/base/error.hpp"
#include "zarvo_core/base/fsio.hpp"
#include "zarvo_core/net/http_client.hpp"
#include "zarvo_fakes/test_support.hpp"

namespace zarvo_app {
namespace {

// Runs a callable that is expected to throw and hands whatever it threw, of any type, to err as an
// exception_ptr, so each test compares the finished text. If nothing is thrown, the test is marked
// failed and gets an empty string.
std::string text_of(const std::function<void()>& fail) {
  try {
    fail();
  } catch (...) {
    return err(std::current_exception());
  }
  ADD_FAILURE() << "nothing was thrown";
  return {};
}

// The innermost with_context runs first as the exception unwinds, so each outer text has to be put
// in front of what is already there.
TEST(ErrTest, JoinsTheChainOutermostFirst) {
  const auto text = text_of([] {
    zarvo_core::with_context("outer", [] {
      zarvo_core::with_context("middle", [] { throw zarvo_core::Error("root cause"); });
    });
  });
  EXPECT_EQ(text, "outer: middle: root cause");
}

TEST(ErrTest, TheNetworkHintFollowsEitherNeedleOnce) {
  struct Case {
    std::vector<std::string> chain;
    std::string text;
  };
  // The first chain holds both needles and still gets one hint. "DNS ERROR" and "Error Sending
  // Request" get none, because the needles are matched by case, and the 404 was an answer.
  const Case cases[] = {
      {{"installing 1.21", "error sending request for url (https://x/)", "dns error", "failed to lookup address"},
       "installing 1.21: error sending request for url (https://x/): dns error: failed to lookup address\n"
       "No internet connection?"},
      {{"signing in", "resolving: dns error"}, "signing in: resolving: dns error\nNo internet connection?"},
      {{"fetching", "HTTP status client error (404 Not Found) for url (https://x/)"},
       "fetching: HTTP status client error (404 Not Found) for url (https://x/)"},
      {{"lookup", "DNS ERROR"}, "lookup: DNS ERROR"},
      {{"Error Sending Request"}, "Error Sending Request"},
      {{""}, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text_of([&] { throw zarvo_core::Error(c.chain); }), c.text);
  }
}

TEST(ErrTest, ARequestThatGotNoAnswerGetsTheHintWithoutContext) {
  const auto client = zarvo_core::http_client();
  const zarvo_fakes::RefusingPort closed;
  const std::string url = "http://127.0.0.1:" + std::to_string(closed.port()) + "/latest.json";
  const auto text = text_of([&] { client.get(url); });
  // rfind from position 0 tests for a prefix; the system's own cause may follow it, so only both
  // ends are compared.
  EXPECT_EQ(text.rfind("error sending request for url (" + url + ")", 0), 0u) << text;
  // The hint with its line break is 24 characters long; the size test comes first because substr
  // throws when its start lies past the end.
  EXPECT_TRUE(text.size() > 24 && text.substr(text.size() - 24) == "\nNo internet connection?") << text;
}

TEST(ErrTest, OtherKindsGiveTheirOwnMessage) {
  const auto missing = std::filesystem::temp_directory_path() / "zarvo-err-test-missing" / "file";
  EXPECT_EQ(text_of([&] { zarvo_core::fsio::read_file(missing); }), "No such file or directory (os error 2)");
  // A filesystem_error's own what() usually adds the failed call and the path; the expected text
  // is the system message alone, the same as for read_file.
  EXPECT_EQ(text_of([&] { [[maybe_unused]] auto size = std::filesystem::file_size(missing); }), "No such file or directory (os error 2)");
  const auto json_text = text_of([] { [[maybe_unused]] auto doc = nlohmann::json::parse("{"); });
  EXPECT_NE(json_text.find("parse error"), std::string::npos) << json_text;
  EXPECT_EQ(err(zarvo_core::Error(std::vector<std::string>{"a", "b"})), "a: b");
}

}  // namespace
}  // namespace zarvo_app
