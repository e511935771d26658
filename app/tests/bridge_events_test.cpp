// The bridge's event stream to one listener: console lines batched in order, other events each on their own, and
// a listener that falls behind a flood holds only the newest lines.

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "bridge_shell.hpp"

namespace {

using nlohmann::json;
using Client = zarvo_bridge::EventHub::Client;

// Every chunk the listener would get now, unpacked into (event, payload) pairs.
std::vector<std::pair<std::string, json>> drain(Client& client) {
  std::vector<std::pair<std::string, json>> out;
  for (std::string chunk = client.next(std::chrono::milliseconds(0)); !chunk.empty();
       chunk = client.next(std::chrono::milliseconds(0))) {
    const auto event = chunk.substr(7, chunk.find('\n') - 7);
    const auto data = json::parse(chunk.substr(chunk.find("data: ") + 6));
    if (event == "zarvo-batch") {
      for (const auto& pair : data) out.emplace_back(pair.at(0).get<std::string>(), pair.at(1));
    } else {
      out.emplace_back(event, data);
    }
  }
  return out;
}

Client::Item line(int n) { return {"server-log", json{{"id", "s"}, {"line", std::to_string(n)}}.dump()}; }

TEST(BridgeEvents, LinesAreBatchedInOrderAndOtherEventsKeepTheirPlace) {
  Client client;
  client.push(line(1));
  client.push(line(2));
  client.push(Client::Item{"server-status", json{{"id", "s"}, {"state", "running"}}.dump()});
  client.push(line(3));
  const auto got = drain(client);
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0].second["line"], "1");
  EXPECT_EQ(got[1].second["line"], "2");
  EXPECT_EQ(got[2].first, "server-status");
  EXPECT_EQ(got[3].second["line"], "3");
}

TEST(BridgeEvents, AListenerBehindAFloodKeepsTheNewestLinesAndEveryOtherEvent) {
  Client client;
  client.push(Client::Item{"server-status", json{{"state", "starting"}}.dump()});
  for (int n = 0; n < 5000; ++n) client.push(line(n));
  client.push(Client::Item{"server-status", json{{"state", "stopped"}}.dump()});
  const auto got = drain(client);
  ASSERT_EQ(got.size(), Client::max_waiting_lines + 2);
  EXPECT_EQ(got.front().second["state"], "starting");
  EXPECT_EQ(got.back().second["state"], "stopped");
  for (std::size_t i = 0; i < Client::max_waiting_lines; ++i) {
    ASSERT_EQ(got[i + 1].second["line"], std::to_string(5000 - Client::max_waiting_lines + i));
  }
}

}  // namespace
