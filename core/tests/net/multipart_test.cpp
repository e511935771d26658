/*
 * Builds multipart form requests and checks their bodies from both sides. One test compares the
 * bytes with a literal text, which needs the boundary the request was built with, so boundary_of
 * reads it back from the Content-Type header. The other sends the request to a local fake server,
 * whose handler stores the parsed parts in local variables that are compared once the response is
 * in.
 */
#include <gtest/gtest.h>

#include <map>

#include "zarvo_core/net/http_client.hpp"
#include "zarvo_fakes/server.hpp"

using zarvo_core::http::FormPart;
using zarvo_core::http::Request;

namespace {

// Gives an empty string when no multipart header is found, which the caller must rule out before
// it builds the expected body.
std::string boundary_of(const Request& request) {
  for (const auto& [name, value] : request.headers) {
    const std::string prefix = "multipart/form-data; boundary=";
    if (name == "Content-Type" && value.rfind(prefix, 0) == 0) return value.substr(prefix.size());
  }
  return {};
}

TEST(MultipartBody, PartsGoInOrderWithTheirDispositionAndType) {
  const auto request = Request::post_multipart(
      "https://example.invalid/up", {FormPart::text("variant", "slim"), FormPart::file("file", "skin.png", "image/png", "PNG"),
                                     FormPart::file("say \"hi\"\r\n", "a\"b.bin", "", "x")});
  EXPECT_EQ(request.method, "POST");
  const std::string b = boundary_of(request);
  ASSERT_FALSE(b.empty());
  // Quotes and line breaks in names are percent-encoded, so they cannot close the quoted value or
  // start a new header line. An empty type still writes its Content-Type line.
  EXPECT_EQ(*request.body,
            "--" + b + "\r\nContent-Disposition: form-data; name=\"variant\"\r\n\r\nslim\r\n" +
            "--" + b + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"skin.png\"\r\n" +
            "Content-Type: image/png\r\n\r\nPNG\r\n" +
            "--" + b + "\r\nContent-Disposition: form-data; name=\"say %22hi%22%0D%0A\"; filename=\"a%22b.bin\"\r\n" +
            "Content-Type: \r\n\r\nx\r\n" +
            "--" + b + "--\r\n");
}

TEST(MultipartBody, AServerReadsBinaryPartsBackUnchanged) {
  zarvo_fakes::FakeServer fake;
  std::map<std::string, std::pair<std::string, std::string>> seen;  // name -> (file name, content)
  std::string file_type;
  fake.compute("/up", [&](const httplib::Request& req, httplib::Response& res) {
    for (const auto& [name, part] : req.files) seen[name] = {part.filename, part.content};
    if (req.has_file("file")) file_type = req.get_file_value("file").content_type;
    res.status = 204;
  });
  fake.start();
  // Bytes that look like the structure of the body itself must not end a part.
  std::string png = "\x89PNG\r\n\x1a\n\r\n--\r\n--x--\r\n";
  // The length is given because the bytes start with a NUL, where a plain C string would end and
  // add nothing.
  png += std::string("\0\xff\0", 3);
  auto request = Request::post_multipart(
      fake.base_url() + "/up", {FormPart::text("variant", "classic"), FormPart::file("file", "skin.png", "image/png", png)});
  const auto response = zarvo_core::http_client().send(request);
  EXPECT_EQ(response.status, 204);
  EXPECT_EQ(seen["variant"], std::make_pair(std::string(), std::string("classic")));
  EXPECT_EQ(seen["file"], std::make_pair(std::string("skin.png"), png));
  EXPECT_EQ(file_type, "image/png");
}

}  // namespace
