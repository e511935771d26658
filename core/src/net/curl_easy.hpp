#pragma once
// The easy-handle plumbing the client and the download batch share. Only those two include curl: everyone else sees
// http::Client and its requests and responses.

#include <curl/curl.h>

#include <chrono>
#include <string>

#include "zarvo_core/base/error.hpp"

namespace zarvo_core::http {
class Client;
struct Request;
}  // namespace zarvo_core::http

namespace zarvo_core::http::curl {

// Whether one transfer still moves: curl reports its byte counts about once a second, also while nothing
// arrives, and the transfer is ended once they have stood still for the client's stall limit.
struct StallWatch {
  std::chrono::milliseconds limit;
  curl_off_t moved = -1;
  std::chrono::steady_clock::time_point since = std::chrono::steady_clock::now();
  bool stalled = false;
};

// A handle from the client's pool (or a new one), and its return to the pool.
CURL* acquire_easy(const Client& client);
void release_easy(const Client& client, CURL* easy);
// Applies the shared settings and the request's own to a handle, the stall watch included. `headers_out` receives
// the header list, which must outlive the transfer (free with curl_slist_free_all), as must `watch`.
void prepare(CURL* easy, const Request& request, curl_slist** headers_out, StallWatch& watch);
// The watch for a transfer of this client.
StallWatch stall_watch(const Client& client);
// The error of a transfer the watch ended: "error sending request for url (...)" before the answer began,
// "request or response body error" after, over "the transfer stalled: nothing arrived for {} s".
Error stall_error(const StallWatch& watch, const std::string& url, bool body_started);
// The error for a failed transfer: "error sending request for url (...)" / body / redirect errors.
Error transfer_error(CURLcode code, const std::string& url, const char* error_buffer, bool body_started);

}  // namespace zarvo_core::http::curl
