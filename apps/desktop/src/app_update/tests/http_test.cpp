// The update transport against the harness's HTTPS fixture server.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <thread>

#include "fixture_server.hpp"
#include "voxmerin/testing/update_fixtures.hpp"
#include "voxmerin/app_update/http.hpp"
#include "voxmerin/testing/minisign_signer.hpp"
#include "voxmerin/testing/temp_folder.hpp"

namespace voxmerin::app_update {
namespace {

using namespace std::chrono_literals;
using fixtures::Route;

// Each test gets its own server prefix, network settings and probe counter. The client is built
// anew for every fetch from network_ as it stands then, so a test changes a timeout or the CA
// simply by assigning the member before the next request.
class HttpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The variable is checked before the server object reads its address from it.
    VOXMERIN_NEED_ENV("VOXMERIN_TEST_HTTPS_URL");
    server_ = std::make_unique<fixtures::FixtureServer>();
    network_.extra_ca_pem = voxmerin::testing::read_whole_file(server_->ca_file());
    // The lambda captures the fixture, so it counts calls and reads probe_answer_ at the time of
    // the call; a test can flip the answer between two requests.
    network_.probe = [this] {
      ++probes_;
      return probe_answer_;
    };
  }
  fixtures::FixtureServer& server() { return *server_; }
  Url url(std::string_view name) { return *Url::parse(server_->url(name)); }
  UpdateHttpClient client(std::chrono::milliseconds deadline = 10s) {
    return make_update_http_client(network_, deadline);
  }

  // "<Kind>: <message>" of a failure, "HTTP <status>: <body>" of a response.
  std::string fetch(const Url& target, std::optional<ByteRangeRequest> range = std::nullopt) {
    auto response = send_update_request(client(), target, range, false);
    if (!response) return failure_text(response.error());
    // One read into a 1 MiB buffer is enough for the short bodies compared here. A failed read is
    // shown as an empty body, so body errors are tested through other calls.
    std::string body(1 << 20, '\0');
    auto n = response->read(std::span<char>(body.data(), body.size()));
    body.resize(n ? *n : 0);
    return "HTTP " + std::to_string(response->status()) + ": " + body;
  }
  static std::string failure_text(const UpdateFailure& f) {
    std::string kind(json::enum_name(f.kind.variant));
    // Only the Http kind carries a status worth showing, as in "Http(404): ...".
    if (f.kind.variant == UpdateFailureVariant::Http) kind += "(" + std::to_string(f.kind.http_status) + ")";
    return kind + ": " + f.message;
  }
  template <class T>
  static std::string outcome(const Result<T, UpdateFailure>& r) {
    return r ? std::string("ok") : failure_text(r.error());
  }

  std::unique_ptr<fixtures::FixtureServer> server_;
  UpdateNetwork network_;
  int probes_ = 0;
  bool probe_answer_ = true;
};

// Each case scripts one 302 whose Location is under test, fetches it and compares the whole
// outcome text. Same-origin hops end at the "target" route; the others must stop with the exact
// reason.
TEST_F(HttpTest, RedirectsAreFollowedOnlyWithinTheOrigin) {
  const std::string port = server().port();
  const std::string local = "https://localhost:" + port;
  const std::string cross = "Network: cross-origin or HTTPS-downgrade update redirect was rejected";
  server().script("target", {200, "arrived", {}, {}});
  struct Case {
    std::string location;
    std::string expected;
    bool from_localhost = false;
  };
  const Case cases[] = {
      {server().path("target"), "HTTP 200: arrived"},
      {"target", "HTTP 200: arrived"},
      {"HTTPS://LOCALHOST:" + port + server().path("target"), "HTTP 200: arrived", true},
      {"https://localhost:" + port + server().path("target"), cross},
      {"https://127.0.0.1:1" + server().path("target"), cross},
      {"http://127.0.0.1:" + port + server().path("target"),
       "Network: update URL must use HTTPS without embedded credentials"},
      {"https://u:p@127.0.0.1:" + port + server().path("target"),
       "Network: update URL must use HTTPS without embedded credentials"},
      {"https://[::1", "Network: invalid update redirect URL: invalid IPv6 address"},
      {"/caf%C3%A9", "HTTP 404: not found"},
  };
  int n = 0;
  for (const Case& c : cases) {
    // A name per case keeps one case's redirect from answering another's request.
    const std::string name = "hop" + std::to_string(n++);
    server().script(name, {302, "", {"Location:" + c.location}, {}});
    // The upper-case LOCALHOST case must begin on localhost, or its redirect would be
    // cross-origin.
    const std::string start = c.from_localhost ? local + server().path(name) : server().url(name);
    EXPECT_EQ(fetch(*Url::parse(start)), c.expected) << c.location;
  }
  // The same path with raw non-ASCII bytes is not accepted as a header value, unlike its
  // percent-encoded form above.
  server().script("bad-byte", {302, "", {"Location:/caf\xc3\xa9"}, {}});
  EXPECT_EQ(fetch(url("bad-byte")), "Network: update redirect has no valid Location header");
  server().script("no-location", {301, "", {}, {}});
  EXPECT_EQ(fetch(url("no-location")), "Network: update redirect has no valid Location header");
  // Being in the 3xx range is not enough: 300 and 304 come back as ordinary responses even with a
  // usable Location. The first eight characters are "HTTP " plus the three-digit status.
  for (int status : {300, 304}) {
    server().script("status" + std::to_string(status), {status, "", {"Location:" + server().path("target")}, {}});
    EXPECT_EQ(fetch(url("status" + std::to_string(status))).substr(0, 8), "HTTP " + std::to_string(status));
  }
}

// The chain r3, r2, r1, end uses exactly three redirects and a different redirect status for each
// hop; r4 puts one more in front.
TEST_F(HttpTest, AtMostThreeRedirectsAndAnEmptyLocationIsAHop) {
  server().script("r3", {307, "", {"Location:r2"}, {}});
  server().script("r2", {308, "", {"Location:r1"}, {}});
  server().script("r1", {303, "", {"Location:end"}, {}});
  server().script("end", {200, "done", {}, {}});
  server().script("r4", {301, "", {"Location:r3"}, {}});
  std::uint64_t sent = 0;
  auto response = send_update_request(client(), url("r3"), std::nullopt, false, &sent);
  ASSERT_TRUE(response) << failure_text(response.error());
  EXPECT_EQ(response->status(), 200);
  // The counter covers every request of the chain: the first one plus three followed redirects
  // make 4.
  EXPECT_EQ(sent, 4u);
  EXPECT_EQ(fetch(url("r4")), "Network: update request exceeded three redirects");
  EXPECT_EQ(server().requests("end").size(), 1u);  // the fourth redirect was not followed

  // An empty Location resolves to the URL just requested. The first route answers once because of
  // repeat=1, then the second route takes over, so the same path is seen twice.
  server().script("again", {302, "", {"Location:"}, {{"repeat", "1"}}});
  server().script("again", {200, "second", {}, {}});
  EXPECT_EQ(fetch(url("again")), "HTTP 200: second");
  EXPECT_EQ(server().requests("again").size(), 2u);
}

TEST_F(HttpTest, RequestHeadersInOrderAndRanges) {
  const std::string body = fixtures::installer_bytes(1000);
  server().script("ranged", {200, body, {}, {{"ranges", "1"}}});
  // The end of a ByteRangeRequest is exclusive: {100, 200} asks for 100 bytes and goes out as
  // bytes=100-199.
  auto response = send_update_request(client(), url("ranged"), ByteRangeRequest{100, 200}, true);
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status(), 206);
  // The lookup name is in capitals to show that header names match without regard to case.
  EXPECT_EQ(response->header("CONTENT-RANGE"), "bytes 100-199/1000");
  // The buffer is larger than the range, so surplus bytes would show up in the comparison.
  std::string got(500, '\0');
  got.resize(*response->read(std::span<char>(got.data(), got.size())));
  EXPECT_EQ(got, body.substr(100, 100));

  const auto seen = server().requests("ranged");
  ASSERT_EQ(seen.size(), 1u);
  std::vector<std::string> ours;
  for (const auto& header : seen[0].find("header_list")->as_array()) {
    const std::string& name = header.as_array()[0].as_string();
    const std::string& value = header.as_array()[1].as_string();
    // User-Agent is collected although the expected list has none, so sending one would fail the
    // test. The list keeps the order in which the server received the headers.
    if (name == "Accept-Encoding" || name == "Range" || name == "Cache-Control" || name == "User-Agent") {
      ours.push_back(name + ": " + value);
    }
  }
  EXPECT_EQ(ours,
            (std::vector<std::string>{"Accept-Encoding: identity", "Range: bytes=100-199", "Cache-Control: no-store"}));

  // A server that ignores ranges answers with the whole body.
  server().script("whole", {200, body, {}, {}});
  // The transport hands such a 200 back as a plain success; refusing it is left to the caller, as
  // reconstruct_installer does in the range tests.
  auto whole = send_update_request(client(), url("whole"), ByteRangeRequest{100, 200}, false);
  EXPECT_EQ(whole->status(), 200);
  EXPECT_FALSE(whole->header("content-range"));
}

// Three limits are tried in turn: time to the response head, time without body data, and the
// client's overall deadline. Each step relaxes the previous limit so that only the one under test
// can expire.
TEST_F(HttpTest, SlowHeadAndSlowBodyTimeOut) {
  network_.head_timeout = 300ms;
  server().script("slow-head", {200, "late", {}, {{"delay_ms", "3000"}}});
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(fetch(url("slow-head")), "Timeout: no response head within 300 ms");
  // The reply is delayed by 3,000 ms, so finishing within 2,500 ms proves that the wait was cut
  // short.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2500ms);

  network_.head_timeout = 5s;
  network_.body_timeout = 300ms;
  server().script("installer.exe.blockmap",
                  {200, std::string(1000, 'b'), {}, {{"body_split", "10"}, {"body_delay_ms", "3000"}}});
  // fetch_blockmap receives the installer's URL and requests it with .blockmap appended, which is
  // why the route has the longer name. The scripted pause of 3,000 ms exceeds the 300 ms allowed
  // between pieces of data.
  EXPECT_EQ(outcome(fetch_blockmap(network_, url("installer.exe"), 1000, 16'777'216)),
            "Timeout: read update response: no response body data within 300 ms");

  // The overall deadline bounds everything.
  network_.body_timeout = 60s;
  // With 5 s for the head and 60 s for the body, the 400 ms client deadline is the one that
  // expires during the body pause.
  EXPECT_EQ(fetch_update_policy(client(400ms), url("installer.exe.blockmap"), 65'536).error().kind.variant,
            UpdateFailureVariant::Timeout);
}

// The probe decides how a refused connection is reported: a true answer blames the server, a false
// one leaves connectivity in doubt. Each such failure asks once, hence the count of 2.
TEST_F(HttpTest, ConnectionFailuresAskTheProbe) {
  const Url closed = *Url::parse("https://127.0.0.1:9/x");
  EXPECT_EQ(fetch(closed).substr(0, 19), "ServerUnreachable: ");
  probe_answer_ = false;
  EXPECT_EQ(fetch(closed).substr(0, 25), "ConnectivityUnconfirmed: ");
  EXPECT_EQ(probes_, 2);

  // The server's certificate is vouched for by the test CA only.
  network_.extra_ca_pem.clear();
  server().script("tls", {200, "x", {}, {}});
  const std::string tls = fetch(url("tls"));
  EXPECT_EQ(tls.substr(0, 5), "Tls: ") << tls;
  // A certificate failure means that a server was reached, so the probe is not consulted and the
  // count stays at 2.
  EXPECT_EQ(probes_, 2);
  // Text that does not parse as a certificate fails with another kind than an unknown issuer does.
  network_.extra_ca_pem = "not a certificate";
  EXPECT_EQ(fetch(url("tls")).substr(0, 9), "Network: ");
}

// A proxy that refuses every CONNECT: one plain-TCP listener on loopback.
class RefusingProxy {
 public:
  // The port is left at zero, so the kernel picks a free one, and getsockname reads it back before
  // the thread starts. A failed setup is recorded as a test failure; accept4 then fails too and
  // the thread ends.
  RefusingProxy() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(fd_, 4) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      ADD_FAILURE() << "cannot listen on loopback";
    }
    port_ = ntohs(address.sin_port);
    // One connection is served: a single read takes the CONNECT request, the 403 refuses the
    // tunnel, and the thread finishes.
    thread_ = std::thread([this] {
      const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) return;
      char request[4096];
      (void)!::read(client, request, sizeof(request));
      const std::string answer = "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n";
      (void)!::write(client, answer.data(), answer.size());
      ::close(client);
    });
  }
  ~RefusingProxy() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    // The shutdown before this wakes a thread still blocked in accept4; without it the join would
    // hang when no client ever connected. Joining is required, since destroying a joinable
    // std::thread terminates the process.
    thread_.join();
  }
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

// The proxy is chosen through the environment, so the variable must be set before fetch builds its
// client and is removed straight after. The no_proxy variables are cleared because they could
// exempt the loopback server from the proxy.
TEST_F(HttpTest, RefusedProxyTunnelIsAProxyFailure) {
  server().script("proxied", {200, "x", {}, {}});
  RefusingProxy proxy;
  ::setenv("https_proxy", ("http://127.0.0.1:" + std::to_string(proxy.port())).c_str(), 1);
  ::unsetenv("no_proxy");
  ::unsetenv("NO_PROXY");
  const std::string got = fetch(url("proxied"));
  ::unsetenv("https_proxy");
  EXPECT_EQ(got.substr(0, 7), "Proxy: ") << got;
  // A refused tunnel is a proxy matter, so the connectivity probe is not asked.
  EXPECT_EQ(probes_, 0);
}

// Anything but a direct 204 within the deadline counts as no connectivity: another status, a
// redirect, a late answer, a refused connection or a plain http URL.
TEST_F(HttpTest, ProbeAnswersTrueOnlyFor204) {
  ProbeSettings settings{"", network_.extra_ca_pem, 3s};
  const auto probe = [&](const std::string& name, Route route) {
    server().script(name, route);
    settings.url = server().url(name);
    return probe_connectivity(settings);
  };
  EXPECT_TRUE(probe("204", {204, "", {}, {}}));
  EXPECT_FALSE(probe("200", {200, "", {}, {}}));
  // The redirect points at the route that just answered 204, so a false result shows that it was
  // not followed.
  EXPECT_FALSE(probe("302", {302, "", {"Location:" + server().path("204")}, {}}));
  // The next route waits 2,000 ms, well past this deadline, so even its 204 comes too late.
  settings.deadline = 400ms;
  EXPECT_FALSE(probe("slow", {204, "", {}, {{"delay_ms", "2000"}}}));
  settings.url = "https://127.0.0.1:9/generate_204";
  EXPECT_FALSE(probe_connectivity(settings));
  // Same host, port and path as the successful probe; only the scheme differs.
  settings.url = "http://127.0.0.1:" + server().port() + server().path("204");
  EXPECT_FALSE(probe_connectivity(settings));

  const auto seen = server().requests("204");
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen[0].find("headers")->find("Accept")->as_string(), "*/*");
  EXPECT_EQ(seen[0].find("headers")->find("Cache-Control")->as_string(), "no-store");
}

// The size limit is inclusive and holds whether or not the response announces its length. A status
// other than 200 is reported as an Http failure, even an empty 204.
TEST_F(HttpTest, PolicyFetchLimitsAndStatuses) {
  const auto policy = [&](const std::string& name, Route route) {
    server().script(name, route);
    return fetch_update_policy(client(5s), url(name), 65'536);
  };
  auto ok = policy("policy.json", {200, R"({"requiredBelowVersion":null})", {}, {}});
  EXPECT_EQ(*ok, R"({"requiredBelowVersion":null})");
  EXPECT_EQ(server().requests("policy.json")[0].find("headers")->find("Cache-Control")->as_string(), "no-store");
  // Without a Content-Length the bytes have to be counted while reading: 65,536 pass, and one more
  // below is refused.
  EXPECT_EQ(policy("exact", {200, std::string(65'536, ' '), {}, {{"no_length", "1"}}})->size(), 65'536u);
  const std::string over = "InvalidPolicy: HTTP response exceeds the 65536-byte limit";
  EXPECT_EQ(outcome(policy("over", {200, std::string(65'537, ' '), {}, {{"no_length", "1"}}})), over);
  // The route announces 70,000 bytes but sends 2. Getting the limit message instead of a
  // truncation error shows that the announced length is judged before the body is read.
  EXPECT_EQ(outcome(policy("announced", {200, "{}", {"Content-Length:70000"}, {{"truncate", "2"}}})), over);
  // A leading plus in Content-Length does no harm here; the body is read and accepted.
  EXPECT_EQ(outcome(policy("odd-length", {200, "{}", {"Content-Length:+2"}, {}})), "ok");
  EXPECT_EQ(outcome(policy("missing", {404, "", {}, {}})), "Http(404): update policy request returned HTTP 404");
  EXPECT_EQ(outcome(policy("no-content", {204, "", {}, {}})), "Http(204): update policy request returned HTTP 204");
}

// Two sizes matter: the hard limit passed by the caller and the length declared for the map. The
// limit stops the transfer, while the declared length must match the bytes received exactly.
TEST_F(HttpTest, BlockMapFetchSizeRules) {
  const auto fetch_map = [&](const std::string& name, Route route, std::uint64_t declared,
                             std::uint64_t* counter = nullptr) {
    server().script(name + ".exe.blockmap", route);
    return fetch_blockmap(network_, url(name + ".exe"), declared, 16'777'216, counter);
  };
  // The counter is added to, not reset: 5,000 + 70,000 = 75,000.
  std::uint64_t counter = 5'000;
  EXPECT_EQ(fetch_map("good", {200, std::string(70'000, 'm'), {}, {}}, 70'000, &counter)->size(), 70'000u);
  EXPECT_EQ(counter, 75'000u);

  const std::string over = "InvalidBlockmap: HTTP response exceeds the 16777216-byte limit";
  EXPECT_EQ(outcome(fetch_map("announced", {200, "x", {"Content-Length:20000000"}, {{"truncate", "1"}}}, 1000)), over);
  // Only 1,000 bytes are declared, yet the error names the 16,777,216-byte limit: a body without a
  // length is read on until it passes that limit, here by 84 bytes at most.
  EXPECT_EQ(outcome(fetch_map("endless", {200, std::string(16'777'300, 'm'), {}, {{"no_length", "1"}}}, 1000)), over);
  EXPECT_EQ(outcome(fetch_map("short", {200, std::string(999, 'm'), {}, {}}, 1000)),
            "InvalidBlockmap: blockmap length mismatch: expected 1000, got 999");
  EXPECT_EQ(outcome(fetch_map("other-length", {200, std::string(1000, 'm'), {"Content-Length:+1000"}, {}}, 999)),
            "InvalidBlockmap: blockmap length mismatch: expected 999, got 1000");
  // The connection ends after 500 of 1,000 announced bytes, so this is a transport error and not a
  // length mismatch.
  const std::string cut = outcome(fetch_map("cut", {200, std::string(1000, 'm'), {}, {{"truncate", "500"}}}, 1000));
  EXPECT_EQ(cut.rfind("Network: read update response: ", 0), 0u) << cut;
  EXPECT_EQ(outcome(fetch_map("missing", {404, "", {}, {}}, 1000)), "Http(404): blockmap request returned HTTP 404");

  // The values just outside the allowed range, zero and the limit plus one, are refused before any
  // request, which the empty request list below confirms.
  for (std::uint64_t declared : {std::uint64_t{0}, std::uint64_t{16'777'217}}) {
    EXPECT_EQ(outcome(fetch_map("declared", {200, "x", {}, {}}, declared)),
              "InvalidBlockmap: declared blockmap size is outside the allowed range");
  }
  EXPECT_TRUE(server().requests("declared.exe.blockmap").empty());
}

// Adds an output file and a reconstruction context to the HTTP fixture. The context copies
// network_ when it is built, so settings must be changed before that.
class TransferTest : public HttpTest {
 protected:
  ReconstructionContext reconstruction(const Url& installer, std::uint64_t size) {
    ReconstructionContext context;
    context.network = network_;
    context.installer_url = installer;
    context.installer_size = size;
    return context;
  }
  // Truncating on open keeps bytes of an earlier case out of the next one. The caller owns the
  // descriptor and must close it.
  int open_output() { return ::open((folder_ / "out.part").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600); }
  std::string output() { return voxmerin::testing::read_whole_file(folder_ / "out.part"); }
  voxmerin::testing::TempFolder folder_;
};

// The download must deliver exactly the declared number of unencoded bytes with status 200. The
// cases separate faults in the headers, which give InvalidManifest, from a body that ends early,
// which gives a Network failure.
TEST_F(TransferTest, FullInstallerDownload) {
  const std::string installer = fixtures::installer_bytes(200'000);
  const auto download = [&](const std::string& name, Route route, std::uint64_t declared,
                            FullDownloadContext* shared = nullptr) {
    server().script(name, route);
    FullDownloadContext context{network_, 0, {}};
    // A caller passes its own context when it wants to read the counters afterwards; otherwise a
    // fresh one is used and dropped.
    FullDownloadContext& used = shared ? *shared : context;
    used.network = network_;
    const int fd = open_output();
    auto r = download_full_installer(url(name), declared, fd, used);
    ::close(fd);
    return outcome(r);
  };
  // network_bytes starts at 100 and grows by the 200,000 received to 200,100, while the progress
  // callback reports this download alone and ends at 200,000.
  FullDownloadContext counted{network_, 100, {}};
  std::vector<std::uint64_t> progress;
  counted.progress = [&](std::uint64_t received) { progress.push_back(received); };
  // The identity coding is accepted in any letter case. An empty Content-Encoding further down is
  // refused just like gzip.
  EXPECT_EQ(download("ok", {200, installer, {"Content-Encoding:IDENTITY"}, {}}, installer.size(), &counted), "ok");
  EXPECT_EQ(output(), installer);
  EXPECT_EQ(counted.network_bytes, 200'100u);
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back(), 200'000u);

  EXPECT_EQ(download("no-length", {200, installer, {}, {{"no_length", "1"}}}, installer.size()), "ok");
  EXPECT_EQ(download("gzip", {200, installer, {"Content-Encoding:gzip"}, {}}, installer.size()),
            "InvalidManifest: encoded full installer responses are not accepted");
  EXPECT_EQ(download("empty-coding", {200, installer, {"Content-Encoding:"}, {}}, installer.size()),
            "InvalidManifest: encoded full installer responses are not accepted");
  // The full body is present, but 206 is still refused because only a complete response will do.
  EXPECT_EQ(download("partial", {206, installer, {}, {}}, installer.size()),
            "Http(206): full installer request returned HTTP 206");
  // The value parses despite its plus sign and is then compared with the declared size: 200,001
  // against 200,000. In the next case the letters make it no number at all.
  EXPECT_EQ(
      download("length", {200, installer, {"Content-Length:+200001"}, {{"truncate", "200000"}}}, installer.size()),
      "InvalidManifest: installer Content-Length mismatch: expected 200000, got 200001");
  EXPECT_EQ(download("letters", {200, installer, {"Content-Length:12ab"}, {{"truncate", "200000"}}}, installer.size()),
            "InvalidManifest: invalid installer Content-Length");
  EXPECT_EQ(download("short", {200, installer.substr(0, 150'000), {}, {{"no_length", "1"}}}, installer.size()),
            "Network: full installer body was truncated at 150000 of 200000 bytes");
  // One surplus byte is enough to fail, so the output is not silently cut to the declared size.
  EXPECT_EQ(download("long", {200, installer + "!", {}, {{"no_length", "1"}}}, installer.size()),
            "InvalidManifest: full installer body exceeds the declared size");
  const std::string cut = download("cut", {200, installer, {}, {{"truncate", "1000"}}}, installer.size());
  EXPECT_EQ(cut.rfind("Network: read full installer response: ", 0), 0u) << cut;
  EXPECT_EQ(download("zero", {200, "", {}, {}}, 0),
            "InvalidManifest: declared installer size is outside the allowed range");
}

TEST_F(TransferTest, RangeReconstructionRebuildsTheInstaller) {
  // The new installer differs from the cached one in one 64 KiB chunk.
  const std::string current = fixtures::installer_bytes(1'048'576, 7);
  std::string target = current;
  // Complementing guarantees that each byte of the fourth chunk, offsets 196,608 to 262,143,
  // differs from the cached installer, so that chunk has to be fetched.
  for (std::size_t i = 3 * 65'536; i < 4 * 65'536; ++i) target[i] = static_cast<char>(~target[i]);
  std::ofstream(folder_ / "current.exe", std::ios::binary) << current;
  const int current_fd = ::open((folder_ / "current.exe").c_str(), O_RDONLY | O_CLOEXEC);
  auto current_map = *parse_block_map(fixtures::block_map_for(current), current.size());
  auto target_map = *parse_block_map(fixtures::block_map_for(target), target.size());
  const auto plan =
      std::get<DifferentialPlan>(plan_block_transfer(current_map, target_map, current_fd, current.size()));
  ASSERT_EQ(plan.stats.planned_range_requests, 1u);

  server().script("new.exe", {200, target, {}, {{"ranges", "1"}}});
  ReconstructionContext context = reconstruction(url("new.exe"), target.size());
  // The base stands for bytes counted before this step. The last report must reach 1,000 + 65,536
  // = 66,536, however the sum is split between completed and received bytes.
  context.progress_base = 1'000;
  std::vector<std::uint64_t> reports;
  context.progress = [&](std::uint64_t base, std::uint64_t completed, std::uint64_t received) {
    reports.push_back(base + completed + received);
  };
  int out = open_output();
  ASSERT_TRUE(reconstruct_installer(plan, current_fd, out, context));
  ::close(out);
  EXPECT_EQ(output(), target);
  // One request for one 64 KiB chunk is all that crosses the network; the rest of the output is
  // copied from the cached installer through current_fd.
  EXPECT_EQ(context.range_requests, 1u);
  EXPECT_EQ(context.network_bytes, 65'536u);
  EXPECT_EQ(context.completed_range_bytes, 65'536u);
  EXPECT_EQ(reports.back(), 1'000u + 65'536u);
  EXPECT_EQ(server().requests("new.exe")[0].find("headers")->find("Range")->as_string(), "bytes=196608-262143");

  // A server that ignores Range answers 200: refused, the failure kept.
  server().script("ignores.exe", {200, target, {}, {}});
  // The returned error is only text. The typed failure is kept in the context, where a caller can
  // read its kind.
  ReconstructionContext ignoring = reconstruction(url("ignores.exe"), target.size());
  out = open_output();
  EXPECT_EQ(reconstruct_installer(plan, current_fd, out, ignoring).error(), "range request must return 206, got 200");
  ::close(out);
  ASSERT_TRUE(ignoring.last_failure);
  EXPECT_EQ(ignoring.last_failure->kind.variant, UpdateFailureVariant::InvalidRange);
  ::close(current_fd);
}

TEST_F(TransferTest, RangeResponseChecks) {
  // One range: bytes 0-9 of a 10-byte installer.
  const DifferentialPlan plan{{DownloadRange{0, 10}}, PlanStats{10, 10, 1, 0, 1}};
  const std::string ten = "0123456789";
  // The plan holds a single download and no copy step, so no current installer is needed and its
  // descriptor is -1. Each refusal must also leave a typed failure in the context, from which the
  // compared text is made.
  const auto fetch_range = [&](const std::string& name, Route route, std::uint64_t* network_bytes = nullptr) {
    server().script(name, route);
    ReconstructionContext context = reconstruction(url(name), 10);
    const int out = open_output();
    auto r = reconstruct_installer(plan, -1, out, context);
    ::close(out);
    if (network_bytes) *network_bytes = context.network_bytes;
    if (!r && !context.last_failure) ADD_FAILURE() << "no failure kept for " << name;
    return r ? std::string("ok") : failure_text(*context.last_failure);
  };
  const std::string exact = "Content-Range:bytes 0-9/10";
  struct Case {
    std::string name;
    Route route;
    std::string expected;
  };
  // The unit must be spelled in lower case, and both the interval and the total must be present as
  // numbers. They are compared by value, so 000-009/010 passes for 0-9/10. Content-Length is
  // optional, but when given it must be exactly 10.
  const Case cases[] = {
      {"ok", {206, ten, {exact, "Content-Length:+10"}, {}}, "ok"},
      {"no-range", {206, ten, {}, {}}, "InvalidRange: range response is missing Content-Range"},
      {"capital",
       {206, ten, {"Content-Range:Bytes 0-9/10"}, {}},
       "InvalidRange: Content-Range must start with 'bytes '"},
      {"no-space",
       {206, ten, {"Content-Range:bytes0-9/10"}, {}},
       "InvalidRange: Content-Range must start with 'bytes '"},
      {"no-total", {206, ten, {"Content-Range:bytes 0-9"}, {}}, "InvalidRange: Content-Range is malformed"},
      {"star-total",
       {206, ten, {"Content-Range:bytes 0-9/*"}, {}},
       "InvalidRange: Content-Range contains an invalid number"},
      {"star-range",
       {206, ten, {"Content-Range:bytes */10"}, {}},
       "InvalidRange: Content-Range byte interval is malformed"},
      {"other-total",
       {206, ten, {"Content-Range:bytes 0-9/11"}, {}},
       "InvalidRange: Content-Range mismatch: expected bytes 0-9/10, got bytes 0-9/11"},
      {"zeros", {206, ten, {"Content-Range:bytes 000-009/010"}, {}}, "ok"},
      {"plus-length", {206, ten, {exact, "Content-Length:+10"}, {}}, "ok"},
      {"letters-length",
       {206, ten, {exact, "Content-Length:10x"}, {{"truncate", "10"}}},
       "InvalidRange: invalid Content-Length on range response"},
      // A value that is no number at all makes the response malformed for
      // the HTTP client itself (RFC 9112 6.3): it never reaches our checks.
      {"empty-length",
       {206, ten, {exact, "Content-Length:"}, {{"truncate", "10"}}},
       "Network: Invalid Content-Length: value"},
      {"other-length",
       {206, ten, {exact, "Content-Length:9"}, {{"truncate", "9"}}},
       "InvalidRange: range Content-Length is not exact"},
      {"coded",
       {206, ten, {exact, "Content-Encoding:gzip"}, {}},
       "InvalidRange: encoded range responses are not accepted"},
      {"short",
       {206, ten.substr(0, 9), {exact}, {{"no_length", "1"}}},
       "InvalidRange: range body was truncated with 1 bytes remaining"},
      {"status", {200, ten, {exact}, {}}, "InvalidRange: range request must return 206, got 200"},
  };
  for (const Case& c : cases) EXPECT_EQ(fetch_range(c.name, c.route), c.expected) << c.name;

  std::uint64_t counted = 0;
  EXPECT_EQ(fetch_range("long", {206, ten + "x", {exact}, {{"no_length", "1"}}}, &counted),
            "InvalidRange: range body exceeds the requested interval");
  // The surplus byte was received before the refusal, so it counts: 10 + 1 = 11.
  EXPECT_EQ(counted, 11u);

  // A range past the declared size is refused before anything is sent.
  const DifferentialPlan beyond{{DownloadRange{0, 11}}, PlanStats{11, 11, 1, 0, 1}};
  // This name is never scripted; the range end of 11 exceeds the size of 10, and range_requests
  // stays at 0.
  ReconstructionContext context = reconstruction(url("never"), 10);
  const int out = open_output();
  EXPECT_EQ(reconstruct_installer(beyond, -1, out, context).error(), "requested range exceeds installer size");
  ::close(out);
  EXPECT_EQ(context.range_requests, 0u);
  // An empty plan adds up to zero bytes, which is refused before either of the -1 descriptors
  // matters.
  const DifferentialPlan empty{{}, PlanStats{}};
  EXPECT_EQ(reconstruct_installer(empty, -1, -1, context).error(),
            "reconstruction total is outside the installer limit");
}

}  // namespace
}  // namespace voxmerin::app_update
