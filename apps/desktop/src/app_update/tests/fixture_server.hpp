/*
 * Sends control requests over HTTPS to the fixture server, using plain libcurl calls and not the
 * client under test. A test first scripts a route, then lets the transport fetch its URL, and may
 * afterwards read back the requests recorded for that path. Script and lookup build the path in
 * the same way, so a short name is enough to connect them. The object keeps no record of routes
 * itself; that state lives in the server.
 */
#pragma once

// Scripts the harness's HTTPS fixture server (tools/fixtures/https_fixture.py)
// for the transport tests. Every test works under a path prefix of its own,
// so that tests running side by side do not meet.

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "voxmerin/json/json.hpp"
#include "voxmerin/testing/harness.hpp"

namespace voxmerin::app_update::fixtures {

// Tests fill this by position, so the order of status, body, headers and options must stay as it
// is.
struct Route {
  int status = 200;
  std::string body;
  std::vector<std::string> headers;            // "Name:Value"
  std::map<std::string, std::string> options;  // delay_ms, repeat, ranges, no_length, truncate, body_split, ...
};

// Create it inside a running test: the constructor reads the current test's name, and gtest has no
// test info outside one. The process id in the prefix also keeps separate runs of the same test
// apart.
class FixtureServer {
 public:
  FixtureServer()
      : base_(voxmerin::testing::env_or_empty("VOXMERIN_TEST_HTTPS_URL")),
        ca_file_(voxmerin::testing::env_or_empty("VOXMERIN_TEST_CA")) {
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    prefix_ = "/b12/" + std::string(test->test_suite_name()) + "." + test->name() + "/" + std::to_string(::getpid());
  }

  const std::string& base() const { return base_; }
  const std::string& ca_file() const { return ca_file_; }
  // The port of the server, as text.
  std::string port() const { return base_.substr(base_.rfind(':') + 1); }
  // A path of this test's own.
  std::string path(std::string_view name) const { return prefix_ + "/" + std::string(name); }
  std::string url(std::string_view name) const { return base_ + path(name); }

  // Status, headers and options travel in the query, while the route's body is the PUT payload.
  // Values are escaped so that a '&' or ':' in a header cannot split the query; option keys go in
  // unescaped and must be plain words.
  void script(std::string_view name, const Route& route) const {
    std::string query = "path=" + escape(path(name)) + "&status=" + std::to_string(route.status);
    for (const auto& h : route.headers) query += "&header=" + escape(h);
    for (const auto& [k, v] : route.options) query += "&" + k + "=" + escape(v);
    long status = 0;
    call("PUT", "/__fixture/route?" + query, route.body, &status);
    EXPECT_EQ(status, 204) << "scripting " << name;
  }

  // The requests the server saw for `name`, in order.
  std::vector<json::Value> requests(std::string_view name) const {
    long status = 0;
    const std::string body = call("GET", "/__fixture/requests?path=" + escape(path(name)), "", &status);
    auto parsed = json::parse(body);
    // An answer that is not a JSON array yields an empty list.
    if (!parsed || !parsed->is_array()) return {};
    return parsed->as_array();
  }

 private:
  // libcurl treats any return value other than the size it offered as a write error and aborts the
  // transfer.
  static std::size_t collect(char* data, std::size_t size, std::size_t count, void* out) {
    static_cast<std::string*>(out)->append(data, size * count);
    return size * count;
  }
  static std::string escape(const std::string& text) {
    // The escaped text belongs to libcurl, so it is copied before curl_free releases it.
    char* escaped = curl_easy_escape(nullptr, text.data(), static_cast<int>(text.size()));
    std::string out(escaped);
    curl_free(escaped);
    return out;
  }
  std::string call(const std::string& method, const std::string& target, const std::string& body, long* status) const {
    std::string out;
    CURL* curl = curl_easy_init();
    const std::string url = base_ + target;
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_CAINFO, ca_file_.c_str());
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
    if (method == "PUT") {
      // libcurl keeps this pointer without copying; body outlives the transfer because the call is
      // synchronous. The explicit size lets a body contain zero bytes.
      curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
      curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    }
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &out);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 30L);
    const CURLcode rc = curl_easy_perform(curl);
    EXPECT_EQ(rc, CURLE_OK) << curl_easy_strerror(rc);
    // The status must be read before cleanup, which destroys the handle.
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, status);
    curl_easy_cleanup(curl);
    return out;
  }

  std::string base_;
  std::string ca_file_;
  std::string prefix_;
};

}  // namespace voxmerin::app_update::fixtures
