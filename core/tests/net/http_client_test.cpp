#include "zarvo_core/net/http_client.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <future>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include "zarvo_core/base/json.hpp"
#include "zarvo_core/net/config.hpp"
#include "zarvo_fakes/server.hpp"
#include "zarvo_fakes/test_support.hpp"

using zarvo_core::http::Request;
using zarvo_fakes::FakeServer;
using zarvo_fakes::ScopedEnv;
using zarvo_fakes::TempDir;
using zarvo_fakes::error_of;

namespace {

// Clears every proxy variable so the machine's environment never leaks into a test.
struct NoProxies {
  ScopedEnv a{"HTTPS_PROXY", std::nullopt}, b{"https_proxy", std::nullopt}, c{"HTTP_PROXY", std::nullopt},
      d{"http_proxy", std::nullopt}, e{"ALL_PROXY", std::nullopt}, f{"all_proxy", std::nullopt},
      g{"NO_PROXY", std::nullopt}, h{"no_proxy", std::nullopt};
};

// The backlog the kernel keeps for a TCP socket listening on 127.0.0.1:`port` (what `ss -lt` shows as Send-Q);
// none when there is no such socket.
std::optional<std::uint32_t> listen_backlog(int port) {
  const int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (fd < 0) return std::nullopt;
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } ask{};
  ask.header.nlmsg_len = sizeof(ask);
  ask.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  ask.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  ask.request.sdiag_family = AF_INET;
  ask.request.sdiag_protocol = IPPROTO_TCP;
  ask.request.idiag_states = 1u << 10;  // TCP_LISTEN
  std::optional<std::uint32_t> found;
  if (::send(fd, &ask, sizeof(ask), 0) == static_cast<ssize_t>(sizeof(ask))) {
    alignas(nlmsghdr) char buffer[16384];
    for (bool done = false; !done;) {
      ssize_t got = ::recv(fd, buffer, sizeof(buffer), 0);
      if (got <= 0) break;
      for (auto* message = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(message, static_cast<unsigned>(got));
           message = NLMSG_NEXT(message, got)) {
        if (message->nlmsg_type == NLMSG_DONE || message->nlmsg_type == NLMSG_ERROR) {
          done = true;
          break;
        }
        const auto* socket = static_cast<const inet_diag_msg*>(NLMSG_DATA(message));
        if (ntohs(socket->id.idiag_sport) == port && socket->id.idiag_src[0] == htonl(INADDR_LOOPBACK)) {
          found = socket->idiag_wqueue;
        }
      }
    }
  }
  ::close(fd);
  return found;
}

}  // namespace

TEST(HttpClient, SendsTheUserAgentUnlessTheRequestHasItsOwn) {
  NoProxies no_proxies;
  FakeServer fake;
  fake.serve("/a", "hello", "text/plain");
  fake.start();
  const auto client = zarvo_core::http_client();
  const auto response = client.get(fake.base_url() + "/a");
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.body, "hello");
  EXPECT_EQ(response.header("content-type"), "text/plain");
  EXPECT_EQ(fake.last_user_agent(), "Pellorin/Zarvo/0.1.0");
  client.send(Request::get(fake.base_url() + "/a").header("User-Agent", "other/1"));
  EXPECT_EQ(fake.last_user_agent(), "other/1");
}

TEST(HttpClient, StatusErrorsAreOrdinaryResponsesUntilChecked) {
  NoProxies no_proxies;
  FakeServer fake;
  fake.serve("/gone", "x");
  fake.set_behaviour("/gone", {zarvo_fakes::Failure::status, 503});
  fake.start();
  const auto client = zarvo_core::http_client();
  const std::string missing = fake.base_url() + "/missing";
  const auto response = client.get(missing);
  EXPECT_EQ(response.status, 404);
  EXPECT_EQ(error_of([&] { response.error_for_status(); }),
            "HTTP status client error (404 Not Found) for url (" + missing + ")");
  const std::string gone = fake.base_url() + "/gone";
  EXPECT_EQ(error_of([&] { client.get(gone).error_for_status(); }),
            "HTTP status server error (503 Service Unavailable) for url (" + gone + ")");
  EXPECT_EQ(error_of([&] { client.get_json(missing); }),
            "HTTP status client error (404 Not Found) for url (" + missing + ")");
}

TEST(HttpClient, GetJsonChecksTheStatusThenReadsWithTheCallersReader) {
  NoProxies no_proxies;
  FakeServer fake;
  fake.serve("/list", R"([{"version":"0.16.9"}])", "application/json");
  fake.serve("/object", R"({"version":1})", "application/json");
  fake.start();
  const auto client = zarvo_core::http_client();
  const auto read = [](std::string_view body) {
    const auto node = zarvo_core::json::parse(body);
    return zarvo_core::json::read_list(node, [](const zarvo_core::json::Node& item) { return item.members().size(); });
  };
  EXPECT_EQ(zarvo_core::http::get_json(client, fake.base_url() + "/list", read), std::vector<std::size_t>{1});
  EXPECT_EQ(error_of([&] { zarvo_core::http::get_json(client, fake.base_url() + "/object", read); }),
            "error decoding response body: invalid type: map, expected a sequence at line 1 column 13");
  const std::string missing = fake.base_url() + "/missing";
  EXPECT_EQ(error_of([&] { zarvo_core::http::get_json(client, missing, read); }),
            "HTTP status client error (404 Not Found) for url (" + missing + ")");
}

// An answer read as a plain value is held to the reader's depth, like every other answer.
TEST(HttpClient, PlainJsonAnswersAreHeldToTheReadersLimits) {
  NoProxies no_proxies;
  const auto zeros = [](std::size_t count) {
    std::string text = "[";
    for (std::size_t i = 0; i < count; ++i) text += i ? ",0" : "0";
    return text + "]";
  };
  const std::size_t values = zarvo_core::json::max_values;
  FakeServer fake;
  fake.serve("/full", zeros(values - 1), "application/json");
  fake.serve("/over", zeros(values), "application/json");
  fake.serve("/deep", std::string(200, '[') + std::string(200, ']'), "application/json");
  fake.start();
  const auto client = zarvo_core::http_client();
  EXPECT_EQ(client.get_json(fake.base_url() + "/full").size(), values - 1);
  EXPECT_EQ(client.get(fake.base_url() + "/full").json().size(), values - 1);
  // A plain value costs far more than its bytes for each value it holds, so one read as such is held to the
  // reader's value limit; a typed record reads any number of values its bytes hold.
  for (const auto& error : {error_of([&] { client.get_json(fake.base_url() + "/over"); }),
                            error_of([&] { client.get(fake.base_url() + "/over").json(); })}) {
    EXPECT_NE(error.find("value limit exceeded at line 1 column "), std::string::npos) << error;
  }
  EXPECT_EQ(error_of([&] { client.get_json(fake.base_url() + "/deep"); }),
            "error decoding response body: recursion limit exceeded at line 1 column 129");
}

// What answers hold in memory counts in the program's one budget, under the service they come from, while they are
// read. A body that finds no room beside another answer of its service waits for it on its caller's thread (a
// GET, sent again then) or fails with the budget's text; an answer of another service never waits for it;
// everything is given back when the answer is done.
TEST(HttpClient, AnswersAreHeldToTheProgramsBudget) {
  NoProxies no_proxies;
  namespace budget = zarvo_core::answer_budget;
  auto& program = budget::program();
  FakeServer fake;
  fake.serve("/big", std::string(4u << 20, 'x'), "application/octet-stream");
  fake.serve("/big-chunked", std::string(4u << 20, 'x'), "application/octet-stream");
  fake.set_behaviour("/big-chunked", {.chunked = true});
  fake.compute("/echo-big", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(std::string(4u << 20, 'z'), "application/octet-stream");
  });
  fake.serve("/small", std::string(10'000, 'y'), "application/octet-stream");
  fake.serve("/doc", R"({"a":[1,2,3]})", "application/json");
  fake.start();
  const std::string service = zarvo_core::http::service_of(fake.base_url());
  EXPECT_EQ(service, "127.0.0.1:" + std::to_string(fake.port()));
  const auto client = zarvo_core::http_client();
  ASSERT_EQ(program.held_bytes(), 0u);

  auto response = client.get(fake.base_url() + "/big");
  EXPECT_EQ(response.body.size(), 4u << 20);
  EXPECT_GE(program.held_bytes(), 4u << 20);
  EXPECT_LE(program.held_bytes(), 8u << 20);
  auto copy = response;
  response = {};
  EXPECT_GE(program.held_bytes(), 4u << 20);
  copy = {};
  EXPECT_EQ(program.held_bytes(), 0u);

  for (const std::string path : {"/big", "/big-chunked"}) {
    SCOPED_TRACE(path);
    auto others = program.reserve(service, program.limits().bytes - (1u << 20));
    // A body that finds no room fails a POST at once (it is not sent twice); small answers still read beside.
    EXPECT_EQ(error_of([&] { client.send(Request::post_json(fake.base_url() + "/echo-big", {})); }),
              std::string("request or response body error: ") + budget::busy_text);
    EXPECT_EQ(client.get(fake.base_url() + "/small").body.size(), 10'000u);
    EXPECT_EQ(client.get_json(fake.base_url() + "/doc")["a"].size(), 3u);
    // A GET waits on its caller's thread for the room it needs, and reads once the others are done.
    auto fetched = std::async(std::launch::async, [&] { return client.get(fake.base_url() + path).body.size(); });
    EXPECT_EQ(fetched.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
    others = budget::Hold();
    ASSERT_EQ(fetched.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_EQ(fetched.get(), 4u << 20);
    EXPECT_EQ(program.held_bytes(), 0u);

    // The same pool taken by another service keeps nothing of this one waiting.
    auto elsewhere = program.reserve("elsewhere.example", program.limits().bytes);
    EXPECT_EQ(client.get(fake.base_url() + path).body.size(), 4u << 20);
    EXPECT_EQ(client.send(Request::post_json(fake.base_url() + "/echo-big", {})).body.size(), 4u << 20);
  }
  EXPECT_EQ(program.held_bytes(), 0u);
}

// Slow answers that announce the whole cap, send a first piece and then a byte now and then hold only what they
// sent: while four of them are read, a fifth request to another route of the same service, or to another service,
// is answered at once.
TEST(HttpClient, SlowAnswersHoldOnlyWhatTheySent) {
  NoProxies no_proxies;
  auto& program = zarvo_core::answer_budget::program();
  constexpr std::size_t first_piece = 100'000;
  std::atomic<bool> stop{false};
  FakeServer slow;
  slow.compute("/slow", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(zarvo_core::http::max_answer_bytes, "application/json",
                             [&](size_t offset, size_t, httplib::DataSink& sink) {
                               if (stop) return false;
                               if (offset == 0) return sink.write(std::string(first_piece, ' ').data(), first_piece);
                               std::this_thread::sleep_for(std::chrono::milliseconds(100));
                               sink.write(" ", 1);
                               return true;
                             });
  });
  slow.serve("/doc", R"({"a":[1,2,3]})", "application/json");
  slow.start();
  FakeServer other;
  other.serve("/list", "[4,5]", "application/json");
  other.start();
  const auto client = zarvo_core::http_client();

  std::vector<std::future<std::string>> trickling;
  for (int i = 0; i < 4; ++i) {
    trickling.push_back(std::async(std::launch::async, [&] {
      return error_of([&] { client.get(slow.base_url() + "/slow"); });
    }));
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (slow.requests_for("/slow") < 4 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(slow.requests_for("/slow"), 4u);
  // Their heads and first pieces are in once the four hold at least what arrived.
  while (program.held_bytes() < 4 * first_piece && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_GE(program.held_bytes(), 4 * first_piece);
  EXPECT_LE(program.held_bytes(), 4u * program.limits().floor);

  auto same_service = std::async(std::launch::async, [&] { return client.get_json(slow.base_url() + "/doc"); });
  auto other_service = std::async(std::launch::async, [&] { return client.get_json(other.base_url() + "/list"); });
  const bool answered = same_service.wait_for(std::chrono::seconds(20)) == std::future_status::ready &&
                        other_service.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  stop = true;
  for (auto& answer : trickling) {
    EXPECT_TRUE(answer.get().starts_with("request or response body error"));
  }
  ASSERT_TRUE(answered) << "a request waited for the slow answers";
  EXPECT_EQ(same_service.get()["a"].size(), 3u);
  EXPECT_EQ(other_service.get(), nlohmann::json({4, 5}));
  EXPECT_EQ(program.held_bytes(), 0u);
}

TEST(HttpClient, TransportFailuresNameTheAddress) {
  NoProxies no_proxies;
  const auto client = zarvo_core::http_client();
  int closed_port;
  {
    zarvo_fakes::SilentListener listener;
    closed_port = listener.port();
  }
  const std::string refused = "http://127.0.0.1:" + std::to_string(closed_port) + "/x";
  const std::string text = error_of([&] { client.get(refused); });
  EXPECT_EQ(text.rfind("error sending request for url (" + refused + "): ", 0), 0u) << text;

  FakeServer fake;
  fake.serve("/notjson", "<html>");
  fake.serve("/cut", std::string(100000, 'a'));
  fake.set_behaviour("/cut", {zarvo_fakes::Failure::truncate});
  fake.serve("/drop", "never sent");
  fake.set_behaviour("/drop", {zarvo_fakes::Failure::drop});
  fake.start();
  // Headers arrived, then the connection closed before the first body byte: that is a body failure.
  EXPECT_EQ(error_of([&] { client.get(fake.base_url() + "/drop"); }).rfind("request or response body error: ", 0),
            0u);
  EXPECT_EQ(error_of([&] { client.get_json(fake.base_url() + "/notjson"); })
                .rfind("error decoding response body: ", 0),
            0u);
  EXPECT_EQ(error_of([&] { client.get(fake.base_url() + "/cut"); }).rfind("request or response body error: ", 0),
            0u);
}

// Answers read into memory stop at the cap, however they come; a stream to a file has no cap.
TEST(HttpClient, AnswersInMemoryStopAtTheCap) {
  NoProxies no_proxies;
  using zarvo_core::http::max_answer_bytes;
  constexpr std::size_t mib = 1 << 20;
  std::atomic<std::size_t> sent{0};
  // Bodies made as they go out, a MiB at a time, counting what left the server.
  const auto generated = [&](std::size_t total) {
    return [&sent, total, chunk = std::string(mib, '[')](size_t offset, httplib::DataSink& sink) {
      if (offset >= total) {
        sink.done();
        return true;
      }
      if (!sink.write(chunk.data(), chunk.size())) return false;
      sent += chunk.size();
      return true;
    };
  };
  FakeServer fake;
  fake.serve("/small", R"({"ok":true})", "application/json");
  fake.compute("/endless", [&](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("application/json", generated(400 * mib));
  });
  fake.compute("/announced", [&](const httplib::Request&, httplib::Response& res) {
    const auto body = generated(1024 * mib);
    res.set_content_provider(1024 * mib, "application/json",
                             [body](size_t offset, size_t, httplib::DataSink& sink) { return body(offset, sink); });
  });
  fake.compute("/file", [&](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("application/octet-stream", generated(40 * mib));
  });
  fake.start();
  const auto client = zarvo_core::http_client();
  const std::string refused = "request or response body error: the answer of 127.0.0.1 is larger than 32 MiB";

  struct Case {
    std::string name;
    std::function<void()> read;
    std::size_t sent_below;  // the server was cut off before this much went out
  };
  const std::string endless = fake.base_url() + "/endless", announced = fake.base_url() + "/announced";
  const std::vector<Case> cases = {
      {"get, chunked", [&] { client.get(endless); }, 100 * mib},
      {"get_json, chunked", [&] { client.get_json(endless); }, 100 * mib},
      {"post, chunked", [&] { client.send(Request::post_json(endless, {{"a", 1}})); }, 100 * mib},
      // A length over the cap is refused before the body is read.
      {"get, announced", [&] { client.get(announced); }, max_answer_bytes},
      {"post, announced", [&] { client.send(Request::post_json(announced, {{"a", 1}})); }, max_answer_bytes},
  };
  for (const auto& c : cases) {
    sent = 0;
    EXPECT_EQ(error_of(c.read), refused) << c.name;
    EXPECT_LT(sent.load(), c.sent_below) << c.name;
  }

  EXPECT_EQ(client.get_json(fake.base_url() + "/small"), nlohmann::json({{"ok", true}}));
  std::size_t streamed = 0;
  client.stream(Request::get(fake.base_url() + "/file"), [](long, const std::string&) { return true; },
                [&](std::string_view piece) { streamed += piece.size(); });
  EXPECT_EQ(streamed, 40 * mib);
}

TEST(HttpClient, OnlyHttpsLeavesTheMachine) {
  NoProxies no_proxies;
  const auto client = zarvo_core::http_client();
  for (const char* url : {"http://example.com/x", "ftp://127.0.0.1/x", "file:///etc/passwd", "not a url"}) {
    EXPECT_THROW(zarvo_core::http::check_allowed_url(url), zarvo_core::Error) << url;
  }
  for (const char* url : {"https://example.com/x", "http://127.0.0.1:9/x", "http://localhost/x", "http://[::1]/"}) {
    EXPECT_NO_THROW(zarvo_core::http::check_allowed_url(url)) << url;
  }
  FakeServer fake;
  fake.redirect("/away", "http://example.com/file");
  fake.redirect("/loop", "/loop");
  fake.start();
  EXPECT_NE(error_of([&] { client.get(fake.base_url() + "/away"); }).find("error sending request"), std::string::npos);
  EXPECT_EQ(error_of([&] { client.get(fake.base_url() + "/loop"); }).rfind("error following redirect", 0), 0u);

  // A Location header outside a redirect is not followed, so it does not refuse the answer.
  FakeServer created;
  created.raw().set_pre_routing_handler([](const httplib::Request&, httplib::Response& res) {
    res.status = 201;
    res.set_header("Location", "http://example.com/new");
    res.set_content("made", "text/plain");
    return httplib::Server::HandlerResponse::Handled;
  });
  created.start();
  const auto response = client.get(created.base_url() + "/make");
  EXPECT_EQ(response.status, 201);
  EXPECT_EQ(response.body, "made");
}

TEST(HttpClient, FollowsRedirectsToTheFinalAnswer) {
  NoProxies no_proxies;
  FakeServer fake;
  fake.serve("/target", "here");
  fake.redirect("/start", "/target", 301);
  fake.start();
  const auto response = zarvo_core::http_client().get(fake.base_url() + "/start");
  EXPECT_EQ(response.body, "here");
  EXPECT_EQ(response.url, fake.base_url() + "/target");
}

TEST(HttpClient, ProxyFromTheEnvironment) {
  NoProxies no_proxies;
  using zarvo_core::http::proxy_for;
  {
    ScopedEnv upper("HTTPS_PROXY", "http://upper:1");
    ScopedEnv lower("https_proxy", "http://lower:2");
    EXPECT_EQ(proxy_for("https://a.example/x"), "http://upper:1");
    EXPECT_EQ(proxy_for("http://127.0.0.1/x"), "");
  }
  {
    ScopedEnv lower("https_proxy", "http://lower:2");
    ScopedEnv all("ALL_PROXY", "socks5://all:3");
    ScopedEnv no("no_proxy", "skip.example, .inner.example,10.0.0.1");
    EXPECT_EQ(proxy_for("https://a.example/x"), "http://lower:2");
    EXPECT_EQ(proxy_for("http://a.example/x"), "socks5://all:3");
    EXPECT_EQ(proxy_for("https://skip.example/x"), "");
    EXPECT_EQ(proxy_for("https://deep.skip.example/x"), "");
    EXPECT_EQ(proxy_for("https://noskip.example/x"), "http://lower:2");
    EXPECT_EQ(proxy_for("https://x.inner.example/"), "");
    EXPECT_EQ(proxy_for("https://10.0.0.1/"), "");
  }
  {
    ScopedEnv all("all_proxy", "http://all:4");
    ScopedEnv no("NO_PROXY", "*");
    EXPECT_EQ(proxy_for("https://a.example/x"), "");
  }
}

TEST(HttpClient, RequestsGoThroughTheChosenProxy) {
  NoProxies no_proxies;
  // A plain http request through a proxy carries the absolute address in its request line; the fake answers it.
  FakeServer proxy;
  proxy.raw().set_pre_routing_handler([](const httplib::Request& req, httplib::Response& res) {
    res.set_content("via proxy " + req.target, "text/plain");
    return httplib::Server::HandlerResponse::Handled;
  });
  proxy.start();
  FakeServer direct;
  direct.serve("/x", "direct");
  direct.start();
  ScopedEnv env("http_proxy", proxy.base_url());
  const auto client = zarvo_core::http_client();
  EXPECT_EQ(client.get("http://127.0.0.2:9/x").body, "via proxy http://127.0.0.2:9/x");
  {
    // The upper-case name wins: the lower-case list does not send this host past the proxy.
    ScopedEnv upper_no("NO_PROXY", "elsewhere.example");
    ScopedEnv lower_no("no_proxy", "127.0.0.2");
    EXPECT_EQ(client.get("http://127.0.0.2:9/x").body, "via proxy http://127.0.0.2:9/x");
  }
  ScopedEnv no("no_proxy", "127.0.0.1");
  EXPECT_EQ(client.get(direct.base_url() + "/x").body, "direct");
}

TEST(HttpClient, UntrustedCertificateIsRefused) {
  NoProxies no_proxies;
  TempDir dir;
  const std::string cert = (dir / "cert.pem").string(), key = (dir / "key.pem").string();
  const std::string command = "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=127.0.0.1 "
                              "-addext subjectAltName=IP:127.0.0.1 -keyout " + key + " -out " + cert +
                              " >/dev/null 2>&1";
  ASSERT_EQ(std::system(command.c_str()), 0);
  FakeServer fake(true, cert, key);
  fake.serve("/x", "secret");
  fake.start();
  const std::string url = fake.base_url() + "/x";
  const std::string text = error_of([&] { zarvo_core::http_client().get(url); });
  EXPECT_EQ(text.rfind("error sending request for url (" + url + "): ", 0), 0u) << text;
  EXPECT_NE(text.find("certificate"), std::string::npos) << text;
}

TEST(HttpClient, ConnectTimeoutCoversTheTlsHandshake) {
  NoProxies no_proxies;
  zarvo_fakes::SilentListener listener;
  const std::string url = "https://127.0.0.1:" + std::to_string(listener.port()) + "/x";
  const auto started = std::chrono::steady_clock::now();
  const std::string text = error_of([&] { zarvo_core::http_client().get(url); });
  const auto waited = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(text.rfind("error sending request for url (" + url + "): ", 0), 0u) << text;
  // The handshake never finishes, so only the connect time-out can have ended it.
  EXPECT_GE(waited, std::chrono::seconds(7));
  EXPECT_EQ(listener.accepted(), 1u);
}

TEST(Config, OverridesComeFromTheEnvironment) {
  using zarvo_core::config::Service;
  EXPECT_EQ(zarvo_core::config::env_name(Service::modrinth_api), "ZARVO_MODRINTH_API_URL");
  {
    ScopedEnv env("ZARVO_MODRINTH_API_URL", "http://127.0.0.1:5000/");
    EXPECT_EQ(zarvo_core::config::url(Service::modrinth_api, "/v2/search"), "http://127.0.0.1:5000/v2/search");
  }
  ScopedEnv env("ZARVO_MODRINTH_API_URL", std::nullopt);
  EXPECT_EQ(zarvo_core::config::base_url(Service::modrinth_api), "https://api.modrinth.com");
  for (const auto& service : zarvo_core::config::services()) {
    EXPECT_EQ(std::string(service.default_url).rfind("https://", 0), 0u) << service.name;
  }
}

// The fakes take a burst of connections without turning any away: a backlog of a handful made one of sixteen
// connections opened at once wait a second for the kernel to try again, in the tests and the benchmarks alike.
TEST(FakeServer, ListensWithABacklogForBurstsOfConnections) {
  FakeServer fake;
  fake.start();
  EXPECT_EQ(listen_backlog(fake.port()), std::optional<std::uint32_t>(FakeServer::listen_backlog));
}

// An answer read into memory has an end in time as well as in bytes, whether it never begins or trickles on; the
// text names the service. A stream to a file is never cut while it moves.
TEST(HttpClient, AnswersInMemoryEndAtTheirTimeBound) {
  NoProxies no_proxies;
  FakeServer fake;
  fake.serve("/trickle", std::string(200, ' ') + "[]", "application/json");
  fake.set_behaviour("/trickle", {zarvo_fakes::Failure::trickle, 200, std::chrono::milliseconds(50)});
  fake.serve("/late", "[]", "application/json");
  fake.set_behaviour("/late", {zarvo_fakes::Failure::slow_first_byte, 200, std::chrono::seconds(3)});
  fake.serve("/short", "[1]", "application/json");
  fake.set_behaviour("/short", {zarvo_fakes::Failure::trickle, 200, std::chrono::milliseconds(50)});
  fake.serve("/file", "twenty bytes of file");
  fake.set_behaviour("/file", {zarvo_fakes::Failure::trickle, 200, std::chrono::milliseconds(50)});
  fake.start();
  const auto client = zarvo_core::http_client();
  zarvo_core::http::Limits limits;
  limits.answer = std::chrono::milliseconds(500);
  client.set_limits(limits);
  const std::string trickle = fake.base_url() + "/trickle", late = fake.base_url() + "/late";
  const std::string cause = "the answer of 127.0.0.1 took longer than 500 ms";
  struct Case {
    std::string name;
    std::function<void()> read;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"get", [&] { client.get(trickle); }, "request or response body error: " + cause},
      {"get_json", [&] { client.get_json(trickle); }, "request or response body error: " + cause},
      {"read_checked", [&] { client.read_checked(Request::get(trickle), [](zarvo_core::http::Response&) {}); },
       "request or response body error: " + cause},
      {"post", [&] { client.send(Request::post_json(trickle, {})); }, "request or response body error: " + cause},
      {"no head", [&] { client.get(late); }, "error sending request for url (" + late + "): " + cause},
  };
  for (const auto& c : cases) {
    std::string error = "<not ended>";
    auto read = std::async(std::launch::async, [&] { error = error_of(c.read); });
    ASSERT_EQ(read.wait_for(std::chrono::seconds(30)), std::future_status::ready) << c.name << ": no end";
    EXPECT_EQ(error, c.error) << c.name;
  }
  // A short answer within the bound reads; a stream that moves outlasts it.
  EXPECT_EQ(client.get_json(fake.base_url() + "/short"), nlohmann::json::array({1}));
  std::string streamed;
  client.stream(Request::get(fake.base_url() + "/file"), [](long, const std::string&) { return true; },
                [&](std::string_view piece) { streamed += piece; });
  EXPECT_EQ(streamed, "twenty bytes of file");
}

// The time bound of an answer holds for the whole of it: a try that finds no room, the wait for room and the try
// after it all end at the one deadline, with a text that says what it waited for, long before the budget's own
// wait would end.
TEST(HttpClient, AnAnswersTimeBoundHoldsAcrossItsWaitsForRoom) {
  NoProxies no_proxies;
  namespace budget = zarvo_core::answer_budget;
  auto& program = budget::program();
  std::string zeros = "[0";
  while (zeros.size() < 900'000) zeros += ",0";
  zeros += "]";
  FakeServer fake;
  fake.serve("/big", std::string(4u << 20, 'x'), "application/octet-stream");
  fake.serve("/zeros", zeros, "application/json");
  fake.start();
  const auto client = zarvo_core::http_client();
  zarvo_core::http::Limits limits;
  // Long enough for a first try to reach its body on a loaded machine, far shorter than the budget's wait.
  limits.answer = std::chrono::seconds(5);
  client.set_limits(limits);
  ASSERT_GE(program.limits().wait, 10 * limits.answer);
  const std::string late = std::string("request or response body error: the answer of 127.0.0.1 took longer than "
                                       "5 s: ") + budget::busy_text;
  struct Case {
    std::string name;
    std::function<void()> read;
  };
  const std::vector<Case> cases = {
      {"body", [&] { client.get(fake.base_url() + "/big"); }},
      {"document", [&] { client.get_json(fake.base_url() + "/zeros"); }},
  };
  for (const auto& c : cases) {
    auto others = program.reserve(zarvo_core::http::service_of(fake.base_url()), program.limits().bytes);
    fake.reset_counters();
    auto read = std::async(std::launch::async, [&] { return error_of(c.read); });
    const bool ended = read.wait_for(std::chrono::seconds(40)) == std::future_status::ready;
    others = budget::Hold();
    EXPECT_TRUE(ended) << c.name << ": the wait for room outlasted the answer's bound";
    EXPECT_EQ(read.get(), late) << c.name;
    EXPECT_EQ(fake.requests(), 1u) << c.name << ": no try after the deadline";
  }
  EXPECT_EQ(program.held_bytes(), 0u);
}

// What an answer holds counts its parsed documents beside its bytes: a document of tiny values takes its room in
// the budget while it is read, and a GET whose document finds none is sent once more with room for it reserved
// first, so it reads once the others are done; a POST is refused with the budget's text.
TEST(HttpClient, AnAnswersDocumentIsCountedWithIt) {
  NoProxies no_proxies;
  namespace budget = zarvo_core::answer_budget;
  auto& program = budget::program();
  // Zeros in a list, within the budget's floor as text: four times as much once read, eight bytes per value.
  std::string zeros = "[0";
  std::size_t count = 1;
  for (; zeros.size() < 900'000; ++count) zeros += ",0";
  zeros += "]";
  FakeServer fake;
  fake.serve("/zeros", zeros, "application/json");
  fake.compute("/post-zeros", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(zeros, "application/json");
  });
  fake.start();
  const auto client = zarvo_core::http_client();
  const std::string url = fake.base_url() + "/zeros";

  std::uint64_t held_while_read = 0;
  std::size_t values = 0;
  client.read_checked(Request::get(url), [&](zarvo_core::http::Response& answer) {
    const auto doc = zarvo_core::json::parse(answer.body);
    values = doc.items().size();
    held_while_read = program.held_bytes();
  });
  EXPECT_EQ(values, count);
  // The text, its copy and the entries.
  EXPECT_GE(held_while_read, 2 * zeros.size() + 8 * values);
  EXPECT_EQ(program.held_bytes(), 0u);

  // With the pool taken by other answers of this service, the document finds no room: the GET waits for it
  // holding nothing, then reads; a POST fails at once.
  {
    auto others = program.reserve(zarvo_core::http::service_of(url), program.limits().bytes);
    EXPECT_EQ(error_of([&] {
                client.read_checked(Request::post_json(fake.base_url() + "/post-zeros", {}),
                                    [](zarvo_core::http::Response& answer) { zarvo_core::json::parse(answer.body); });
              }),
              std::string("request or response body error: ") + budget::busy_text);
    EXPECT_EQ(error_of([&] { client.send(Request::post_json(fake.base_url() + "/post-zeros", {})).json(); }),
              std::string("request or response body error: ") + budget::busy_text);
    fake.reset_counters();
    auto fetched = std::async(std::launch::async, [&] { return client.get_json(url).size(); });
    // The first try read the body, found no room for its document and let everything go.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!(fake.requests_for("/zeros") == 1 && program.held_bytes() == program.limits().bytes) &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(program.held_bytes(), program.limits().bytes) << "the waiting GET holds nothing";
    EXPECT_EQ(fetched.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
    others = budget::Hold();
    ASSERT_EQ(fetched.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_EQ(fetched.get(), values);
    EXPECT_EQ(fake.requests_for("/zeros"), 2u);
  }
  EXPECT_EQ(program.held_bytes(), 0u);
}

// A plain value read from an answer is counted as what it holds, a slot and a block for every empty object, not
// as the few bytes of its text, and it stays counted until the caller lets the value go: another answer of the
// service that finds no room beside it waits for it, holding nothing, and reads once it is gone.
TEST(HttpClient, AnAnswersValueIsCountedUntilItIsLetGo) {
  NoProxies no_proxies;
  namespace budget = zarvo_core::answer_budget;
  auto& program = budget::program();
  std::string empties = "[{}";
  std::size_t count = 1;
  for (; empties.size() < 300'000; ++count) empties += ",{}";
  empties += "]";
  FakeServer fake;
  fake.serve("/empties", empties, "application/json");
  fake.start();
  const auto client = zarvo_core::http_client();
  const std::string url = fake.base_url() + "/empties";
  // What a value of that many empty objects holds at the least: its slot in the list and the object's own block.
  const std::uint64_t value_bytes = count * (sizeof(nlohmann::json) + sizeof(nlohmann::json::object_t));
  struct Case {
    std::string name;
    std::function<nlohmann::json()> read;  // the value, kept by the caller in its held form
  };
  std::optional<zarvo_core::http::HeldJson> kept;
  const std::vector<Case> cases = {
      {"get_json", [&] { kept.emplace(client.get_json(url)); return *kept; }},
      {"json", [&] { kept.emplace(client.get(url).json()); return *kept; }},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(program.held_bytes(), 0u) << c.name;
    EXPECT_EQ(c.read().size(), count) << c.name;
    EXPECT_GE(program.held_bytes(), value_bytes) << c.name << ": the value is counted while it is kept";
    kept.reset();
    EXPECT_EQ(program.held_bytes(), 0u) << c.name;
  }

  // With the rest of the pool taken, a second value of the service waits for the first to go.
  kept.emplace(client.get_json(url));
  auto others = program.reserve(zarvo_core::http::service_of(url), program.limits().bytes - program.held_bytes());
  auto second = std::async(std::launch::async, [&] { return client.get_json(url).size(); });
  EXPECT_EQ(second.wait_for(std::chrono::milliseconds(500)), std::future_status::timeout);
  kept.reset();
  others = budget::Hold();
  ASSERT_EQ(second.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_EQ(second.get(), count);
  EXPECT_EQ(program.held_bytes(), 0u);
}

// A fake serves with a worker per connection it serves: at rest it holds no thread beyond its listener, and answers
// that stall on purpose keep no other request waiting.
TEST(FakeServers, HoldThreadsOnlyForTheConnectionsTheyServe) {
  NoProxies no_proxies;
  const auto threads = [] {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++count;
    return count;
  };
  // A thread started and ended first: a runtime that starts a helper thread of its own with the first one (a
  // race detector's) has it counted before the fake starts.
  std::thread([] {}).join();
  const std::size_t before = threads();
  FakeServer fake;
  fake.serve("/a", "a");
  fake.serve("/stuck", std::string(1000, 's'));
  fake.set_behaviour("/stuck", {zarvo_fakes::Failure::stall});
  fake.start();
  EXPECT_LE(threads(), before + 1);

  const auto client = zarvo_core::http_client();
  std::vector<std::future<std::string>> stalled;
  for (int i = 0; i < 20; ++i) {
    stalled.push_back(std::async(std::launch::async, [&] { return error_of([&] { client.get(fake.base_url() + "/stuck"); }); }));
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (fake.requests_for("/stuck") < 20 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(fake.requests_for("/stuck"), 20u);
  auto other = std::async(std::launch::async, [&] { return client.get(fake.base_url() + "/a").body; });
  const bool answered = other.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  fake.stop();  // the stalled answers end with the fake
  ASSERT_TRUE(answered) << "the stalled answers starved the fake";
  EXPECT_EQ(other.get(), "a");
  for (auto& answer : stalled) EXPECT_NE(answer.get(), "<no error>");
}
