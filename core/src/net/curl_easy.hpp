#pragma once
// The easy-handle plumbing the client and the downloader share. Only those two include curl: everyone else sees
// http::Client and its requests and responses.

#include <curl/curl.h>

#include <string>

#include "zarvo_core/base/error.hpp"

namespace zarvo_core::http {
class Client;
struct Request;
}  // namespace zarvo_core::http

namespace zarvo_core::http::curl {

// A handle from the client's pool (or a new one), and its return to the pool.
CURL* acquire_easy(const Client& client);
void release_easy(const Client& client, CURL* easy);
// Applies the shared settings and the request's own to a handle. `headers_out` receives the header list, which
// must outlive the transfer (free with curl_slist_free_all).
void prepare(CURL* easy, const Request& request, curl_slist** headers_out);
// The error for a failed transfer: "error sending request for url (...)" / body / redirect errors.
Error transfer_error(CURLcode code, const std::string& url, const char* error_buffer, bool body_started);

}  // namespace zarvo_core::http::curl
