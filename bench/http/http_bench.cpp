// What a request costs through the HTTP helper (a process started per
// request, the answer through a pipe) beside libcurl in the calling process,
// as the program made its requests before: a fresh client per request, the
// system's roots loaded by each. Against the harness's HTTPS fixture server
// (scripts/harness/start, then source its env file):
//   build/bench/bench_http
// SmallGet: one GET of a 1 KiB answer. Download: a 16 MiB answer read in
// 64 KiB pieces (bytes_per_second).
#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "voxmerin/http_exchange/http_exchange.hpp"

namespace {

using namespace voxmerin::http_exchange;

std::string env(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::size_t collect(char* data, std::size_t size, std::size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

// The system's roots and the test root in one file: what the helper trusts.
const std::string& trusted_roots() {
  static const std::string path = [] {
    const std::string file =
        env("TMPDIR").empty() ? "/tmp/voxmerin-bench-roots.pem" : env("TMPDIR") + "/voxmerin-bench-roots.pem";
    std::ofstream(file, std::ios::binary)
        << read_file("/etc/ssl/certs/ca-certificates.crt") << read_file(env("VOXMERIN_TEST_CA"));
    return file;
  }();
  return path;
}

// The in-process peer: one GET on a fresh libcurl handle.
bool curl_get(const std::string& url, std::string* body) {
  CURL* curl = curl_easy_init();
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_CAINFO, trusted_roots().c_str());
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, body);
  const CURLcode rc = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(curl);
  return rc == CURLE_OK && status == 200;
}

// Scripts a route of the fixture server answering `size` bytes.
bool publish(const std::string& path, std::size_t size) {
  const std::string body(size, 'x');
  CURL* curl = curl_easy_init();
  const std::string url = env("VOXMERIN_TEST_HTTPS_URL") + "/__fixture/route?path=" + path + "&status=200&repeat=0";
  std::string out;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_CAINFO, env("VOXMERIN_TEST_CA").c_str());
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, "PUT");
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &out);
  const CURLcode rc = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(curl);
  return rc == CURLE_OK && status == 204;
}

bool helper_get(const std::string& url, std::size_t* bytes) {
  HttpExchangeRequest request;
  request.url = url;
  request.extra_ca_pem = read_file(env("VOXMERIN_TEST_CA"));
  auto exchange = HttpExchange::start(request);
  if (!exchange || (*exchange)->head().status != 200) return false;
  std::string buffer(kHttpBodyChunk, '\0');
  for (;;) {
    auto n = (*exchange)->read(std::span<char>(buffer.data(), buffer.size()));
    if (!n) return false;
    if (*n == 0) return true;
    *bytes += *n;
  }
}

bool ready(benchmark::State& state, const std::string& path, std::size_t size) {
  if (env("VOXMERIN_TEST_HTTPS_URL").empty()) {
    state.SkipWithError("VOXMERIN_TEST_HTTPS_URL is not set: start the harness");
    return false;
  }
  if (env("VOXMERIN_HTTP_HELPER").empty()) {
    ::setenv("VOXMERIN_HTTP_HELPER", VOXMERIN_BINARY_DIR "/bin/voxmerin-http-helper", 1);
  }
  if (!publish(path, size)) {
    state.SkipWithError("the fixture server took no route");
    return false;
  }
  return true;
}

template <bool kHelper>
void Fetch(benchmark::State& state) {
  const std::size_t size = static_cast<std::size_t>(state.range(0));
  const std::string path = "/bench-http/" + std::to_string(size);
  if (!ready(state, path, size)) return;
  const std::string url = env("VOXMERIN_TEST_HTTPS_URL") + path;
  for (auto _ : state) {
    std::size_t bytes = 0;
    std::string body;
    const bool ok = kHelper ? helper_get(url, &bytes) : curl_get(url, &body);
    bytes += body.size();
    if (!ok || bytes != size) {
      state.SkipWithError("the request failed");
      return;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}
void SmallGetThroughTheHelper(benchmark::State& state) { Fetch<true>(state); }
void SmallGetInProcess(benchmark::State& state) { Fetch<false>(state); }
void DownloadThroughTheHelper(benchmark::State& state) { Fetch<true>(state); }
void DownloadInProcess(benchmark::State& state) { Fetch<false>(state); }
BENCHMARK(SmallGetThroughTheHelper)->Arg(1024)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(SmallGetInProcess)->Arg(1024)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(DownloadThroughTheHelper)->Arg(16 << 20)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(DownloadInProcess)->Arg(16 << 20)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
