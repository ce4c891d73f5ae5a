/*
 * Exercises the HTTP client against a local server that each fixture-based test scripts with its
 * own routes, then checks both the client's result and, where it matters, the request the server
 * received. Small bodies travel through http_get_string or a sink passed to http_request and
 * http_request_with_head, while download_to_file writes through a ".part" file beside the target
 * that becomes the target only on success. Server faults such as drops, stalls, missing lengths
 * and ignored ranges are set on the response a route returns. The certificate bundle lookup is
 * tested at the end without any server.
 */
#include "infra/net/http_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

#include "common/sha256.h"
#include "common/text.h"
#include "support/http_server.h"
#include "support/temp_dir.h"

namespace delvanook {
namespace {

namespace fs = std::filesystem;
using test::HttpServer;
using test::HttpServerRequest;
using test::HttpServerResponse;
using ::testing::HasSubstr;

// The bytes run 7, 138, 18 and so on. Since 251 is prime, the sequence takes 251 distinct values
// before it repeats, so a lost, doubled or shifted block shows up in a comparison unless the shift
// is a multiple of 251.
std::string pattern_body(size_t size) {
  std::string body(size, '\0');
  for (size_t i = 0; i < size; ++i) body[i] = static_cast<char>((i * 131 + 7) % 251);
  return body;
}

// GoogleTest builds a new fixture for each TEST_F, so routes, recorded requests and files do not
// carry over from one test to the next. Checks such as "exactly one request was made" depend on
// that.
class HttpClientTest : public ::testing::Test {
 protected:
  // Must be called while the server is running, since it takes the address from it. The 5 second
  // limits keep a hung transfer from blocking the run; tests about stalling override
  // stall_timeout_sec.
  HttpRequest request(const std::string& path) const {
    HttpRequest r;
    r.url = server.base_url() + path;
    r.connect_timeout_sec = 5;
    r.stall_timeout_sec = 5;
    return r;
  }

  HttpServer server;
  test::TempDir dir;
};

// The user agent is compared with a literal, so changing the constant fails here. "X-Probe" is
// sent and found as "x-probe": header names have to match whatever their case. The 11 body bytes
// are the length of "hello world".
TEST_F(HttpClientTest, GetSendsUserAgentAndHeadersAndReturnsBody) {
  server.serve("/hello", "hello world");
  HttpRequest r = request("/hello");
  r.user_agent = MODEL_MIRROR_USER_AGENT;
  r.headers = {{"X-Probe", "42"}};
  std::string body;
  HttpResponse response = http_get_string(r, body);
  ASSERT_TRUE(response.ok) << response.error;
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(body, "hello world");
  EXPECT_EQ(response.body_bytes, 11u);
  EXPECT_EQ(response.header("ACCEPT-RANGES"), "bytes");
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].header("user-agent"), "DelvaNook/1.0");
  EXPECT_EQ(requests[0].header("x-probe"), "42");
}

// A server's error page must not be mistaken for content, so "not here" is dropped and the
// caller's string stays empty. The error kind depends on the code: 404 gives not_found, while 503
// gives network.
TEST_F(HttpClientTest, ErrorStatusFailsWithoutDeliveringTheBody) {
  server.route("/missing", [](const HttpServerRequest&) {
    HttpServerResponse response;
    response.status = 404;
    response.body = "not here";
    return response;
  });
  std::string body;
  HttpResponse response = http_get_string(request("/missing"), body);
  EXPECT_FALSE(response.ok);
  EXPECT_EQ(response.status, 404);
  EXPECT_EQ(response.error, "HTTP 404");
  EXPECT_EQ(response.to_status(), Status::error(ErrorKind::not_found, "HTTP 404"));
  EXPECT_EQ(body, "");

  server.route("/busy", [](const HttpServerRequest&) { return HttpServer::status_only(503); });
  EXPECT_EQ(http_get_string(request("/busy"), body).to_status(), Status::error(ErrorKind::network, "HTTP 503"));
}

// The request is built before stop() so that it holds an address that was just in use and no
// longer answers. Status 0 tells "no HTTP response at all" apart from an error status sent by a
// server.
TEST_F(HttpClientTest, RefusedConnectionFailsWithStatusZero) {
  HttpRequest r = request("/x");
  const std::string url = r.url;
  server.stop();
  std::string body;
  HttpResponse response = http_get_string(r, body);
  EXPECT_FALSE(response.ok);
  EXPECT_EQ(response.status, 0);
  EXPECT_FALSE(response.error.empty());
  EXPECT_EQ(response.kind, ErrorKind::network);
}

// /hop2 leads to /hop1 and then to /target, which is two redirects. /hop1 sends an absolute
// location and /hop2 a relative one, so both forms have to be resolved.
TEST_F(HttpClientTest, RedirectsAreFollowedWithinTheLimitAndOnlyToHttp) {
  server.serve("/target", "arrived");
  server.route("/hop1", [this](const HttpServerRequest&) { return HttpServer::redirect(server.base_url() + "/target"); });
  server.route("/hop2", [](const HttpServerRequest&) { return HttpServer::redirect("/hop1", 301); });
  server.route("/loop", [](const HttpServerRequest&) { return HttpServer::redirect("/loop"); });
  server.route("/to-file", [](const HttpServerRequest&) { return HttpServer::redirect("file:///etc/passwd"); });
  server.route("/to-ftp", [](const HttpServerRequest&) { return HttpServer::redirect("ftp://127.0.0.1/x"); });

  struct Case {
    const char* path;
    int max_redirects;
    bool ok;
  };
  // The limit is inclusive: /hop2 passes with 2 and fails with 1, and 0 refuses even the single
  // redirect of /hop1. /loop can end only through the limit. The file and ftp cases need just one
  // hop of the 5 allowed, so their failure has to come from the scheme.
  const Case cases[] = {
      {"/hop2", 5, true}, {"/hop2", 2, true}, {"/hop2", 1, false}, {"/hop1", 0, false},
      {"/loop", 5, false}, {"/to-file", 5, false}, {"/to-ftp", 5, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " limit " + std::to_string(c.max_redirects));
    HttpRequest r = request(c.path);
    r.max_redirects = c.max_redirects;
    std::string body;
    HttpResponse response = http_get_string(r, body);
    EXPECT_EQ(response.ok, c.ok) << response.error;
    if (c.ok) {
      EXPECT_EQ(body, "arrived");
      EXPECT_EQ(response.effective_url, server.base_url() + "/target");
    } else {
      // A failed case promises only that the target's content did not arrive, not that the string
      // is empty.
      EXPECT_NE(body, "arrived");
    }
  }
}

// The cap is inclusive: 4096 bytes pass with a cap of 4096 and fail with 4095. Even on failure the
// caller never holds more than the cap.
TEST_F(HttpClientTest, BodyCapStopsOversizedResponses) {
  server.serve("/big", std::string(4096, 'x'));
  struct Case {
    std::uint64_t cap;
    bool ok;
  };
  for (const Case c : {Case{4096, true}, Case{4095, false}, Case{10, false}}) {
    HttpRequest r = request("/big");
    r.max_body_bytes = c.cap;
    std::string body;
    HttpResponse response = http_get_string(r, body);
    EXPECT_EQ(response.ok, c.ok) << c.cap;
    if (!c.ok) {
      EXPECT_THAT(response.error, HasSubstr("exceeds"));
    }
    EXPECT_LE(body.size(), c.cap);
  }
}

// With no Content-Length the client cannot refuse up front and has to count bytes as they come in.
// A cap of 50000 must cut the 100000-byte body off, while 200000 must let it through complete.
TEST_F(HttpClientTest, BodyCapAlsoHoldsWhenNoLengthIsAnnounced) {
  server.route("/stream", [](const HttpServerRequest&) {
    HttpServerResponse response;
    response.body = std::string(100000, 'y');
    response.omit_content_length = true;
    return response;
  });
  for (std::uint64_t cap : {std::uint64_t{50000}, std::uint64_t{200000}}) {
    HttpRequest r = request("/stream");
    r.max_body_bytes = cap;
    std::string body;
    HttpResponse response = http_get_string(r, body);
    EXPECT_EQ(response.ok, cap >= 100000) << response.error;
    EXPECT_LE(body.size(), cap);
    if (response.ok) {
      EXPECT_EQ(body.size(), 100000u);
    }
  }
}

// range_start is a zero-based offset and the range is left open at the end. Starting at 4 in ten
// bytes leaves six, "456789", and 206 shows that the server really sent a part.
TEST_F(HttpClientTest, RangeRequestAsksForTheTail) {
  server.serve("/file", "0123456789");
  HttpRequest r = request("/file");
  r.range_start = 4;
  std::string body;
  HttpResponse response = http_get_string(r, body);
  ASSERT_TRUE(response.ok) << response.error;
  EXPECT_EQ(response.status, 206);
  EXPECT_EQ(body, "456789");
  EXPECT_EQ(server.requests().back().header("range"), "bytes=4-");
}

// The handler records method and body together, so one comparison shows that the method was not
// turned into something else and the JSON arrived unchanged.
TEST_F(HttpClientTest, PostSendsTheBody) {
  std::string seen;
  server.route("/events", [&seen](const HttpServerRequest& request) {
    seen = request.method + " " + request.body;
    return HttpServer::status_only(200);
  });
  HttpRequest r = request("/events");
  r.method = "POST";
  r.body = "{\"a\":1}";
  r.headers = {{"Content-Type", "application/json"}};
  std::string body;
  HttpResponse response = http_get_string(r, body);
  ASSERT_TRUE(response.ok) << response.error;
  EXPECT_EQ(seen, "POST {\"a\":1}");
}

// The handler sets a stall after 10 of the 1000 bytes, and the limit is cut to 1 second to keep
// the test short. A timeout must set timed_out but not stopped, because callers see it as a
// network error rather than a cancellation.
TEST_F(HttpClientTest, StalledServerHitsTheLowSpeedLimit) {
  server.route("/stall", [](const HttpServerRequest&) {
    HttpServerResponse response;
    response.body = std::string(1000, 'z');
    response.stall_after = 10;
    return response;
  });
  HttpRequest r = request("/stall");
  r.stall_timeout_sec = 1;
  std::string body;
  HttpResponse response = http_get_string(r, body);
  EXPECT_FALSE(response.ok);
  EXPECT_TRUE(response.timed_out) << response.error;
  EXPECT_FALSE(response.stopped);
  EXPECT_EQ(response.kind, ErrorKind::network);
}

// The handler raises the flag itself, so the stop always comes after the request has reached the
// server. With a stall limit of 600 seconds, the low speed check cannot be what ends the transfer
// soon.
TEST_F(HttpClientTest, StopFlagEndsAStalledTransfer) {
  std::atomic<bool> stop{false};
  server.route("/stall", [&stop](const HttpServerRequest&) {
    stop = true;
    HttpServerResponse response;
    response.body = std::string(1000, 'z');
    response.stall_after = 10;
    return response;
  });
  HttpRequest r = request("/stall");
  r.stall_timeout_sec = 600;
  r.stop = &stop;
  std::string body;
  HttpResponse response = http_get_string(r, body);
  EXPECT_FALSE(response.ok);
  EXPECT_TRUE(response.stopped);
  EXPECT_EQ(response.error, "stopped");
  EXPECT_EQ(response.kind, ErrorKind::cancelled);
}

// Same course as with the atomic flag, but through stop_event: both ways of stopping must give the
// same stopped and cancelled result.
TEST_F(HttpClientTest, StopEventEndsAStalledTransfer) {
  Event stop;
  server.route("/stall", [&stop](const HttpServerRequest&) {
    stop.set();
    HttpServerResponse response;
    response.body = std::string(1000, 'z');
    response.stall_after = 10;
    return response;
  });
  HttpRequest r = request("/stall");
  r.stall_timeout_sec = 600;
  r.stop_event = &stop;
  std::string body;
  HttpResponse response = http_get_string(r, body);
  EXPECT_TRUE(response.stopped);
  EXPECT_EQ(response.kind, ErrorKind::cancelled);
}

// The head has to be complete by the first chunk, so that a sink can tell 206 from 200 before it
// stores anything. The status is therefore collected per chunk and the first one checked. The
// quotes belong to the ETag value and must be kept.
TEST_F(HttpClientTest, HeadSinkSeesStatusAndHeadersOfTheResponse) {
  server.route("/ranged", [](const HttpServerRequest& r) {
    HttpServerResponse response = HttpServer::file_response(r, "0123456789");
    response.headers.emplace_back("ETag", "\"v1\"");
    return response;
  });
  HttpRequest r = request("/ranged");
  r.range_start = 4;
  std::string body;
  std::vector<long> statuses;
  std::optional<std::string> etag;
  HttpResponse response = http_request_with_head(r, [&](std::string_view chunk, const ResponseHead& head) {
    body.append(chunk);
    statuses.push_back(head.status);
    etag = head.header("ETAG");
    return true;
  });
  ASSERT_TRUE(response.ok) << response.error;
  EXPECT_EQ(body, "456789");
  ASSERT_FALSE(statuses.empty());
  EXPECT_EQ(statuses.front(), 206);
  EXPECT_EQ(etag.value_or(""), "\"v1\"");
}

// The text of the exception becomes response.error, so a sink can report its own failure, such as
// a write error, by throwing.
TEST_F(HttpClientTest, ThrowingSinkFailsTheRequestInsteadOfEscaping) {
  server.serve("/x", "data");
  HttpResponse response = http_request(request("/x"), [](std::string_view) -> bool {
    throw std::runtime_error("disk full");
  });
  EXPECT_FALSE(response.ok);
  EXPECT_EQ(response.error, "disk full");
}

// Reports may repeat a value but never go back, and the last one must equal the full size.
// Comparing the optional total with a number also fails if no length was passed on.
TEST_F(HttpClientTest, ProgressReportsBytesAndAnnouncedLength) {
  const std::string body = pattern_body(300000);
  server.serve("/blob", body);
  std::uint64_t last = 0;
  std::optional<std::uint64_t> total;
  HttpResponse response = download_to_file(request("/blob"), dir / "blob", {},
                                           [&](std::uint64_t received, std::optional<std::uint64_t> t) {
                                             EXPECT_GE(received, last);
                                             last = received;
                                             total = t;
                                           });
  ASSERT_TRUE(response.ok) << response.error;
  EXPECT_EQ(last, body.size());
  EXPECT_EQ(total, body.size());
}

// Without keep_partial a broken transfer removes its ".part" file, so the second attempt starts
// clean. The test never creates "sub", which leaves that to download_to_file.
TEST_F(HttpClientTest, DroppedDownloadLeavesNoFileAndTheNextAttemptIsExact) {
  const std::string body = pattern_body(200000);
  std::atomic<int> calls{0};
  server.route("/model.bin", [&](const HttpServerRequest& request) {
    HttpServerResponse response = HttpServer::file_response(request, body);
    // The counter is raised after the comparison, so only the first request is dropped, at 70000
    // of 200000 bytes; later ones get the whole body.
    if (calls++ == 0) response.drop_after = 70000;
    return response;
  });
  const fs::path target = dir / "sub" / "model.bin";
  HttpResponse first = download_to_file(request("/model.bin"), target);
  EXPECT_FALSE(first.ok);
  EXPECT_FALSE(fs::exists(target));
  EXPECT_FALSE(fs::exists(target.string() + ".part"));

  HttpResponse second = download_to_file(request("/model.bin"), target);
  ASSERT_TRUE(second.ok) << second.error;
  EXPECT_EQ(test::read_text(target), body);
  EXPECT_FALSE(fs::exists(target.string() + ".part"));
}

// A resumed download must be byte exact whether or not the server supports ranges. With 206 the
// new bytes continue the partial file; with 200 the body starts at zero and must replace it. If
// 60000 bytes were kept and the full 150000 appended, the file would have 210000.
TEST_F(HttpClientTest, ResumeContinuesOrRestartsAndIsByteExact) {
  const std::string body = pattern_body(150000);
  enum class Server { honours_range, ignores_range };
  for (Server mode : {Server::honours_range, Server::ignores_range}) {
    SCOPED_TRACE(mode == Server::honours_range ? "honours range" : "ignores range");
    std::atomic<int> calls{0};
    // Both passes use the same path, so the second relies on its handler taking over from the
    // first.
    server.route("/w.bin", [&](const HttpServerRequest& request) {
      HttpServerResponse response;
      if (mode == Server::honours_range) {
        response = HttpServer::file_response(request, body);
      } else {
        response.body = body;
      }
      if (calls++ == 0) response.drop_after = 60000;
      return response;
    });
    const fs::path target = dir / "w.bin";
    // Removes the finished file of the previous pass; otherwise the check that the dropped
    // download leaves no target would fail.
    fs::remove(target);
    FileDownloadOptions options;
    options.resume = true;
    options.keep_partial = true;
    HttpResponse first = download_to_file(request("/w.bin"), target, options);
    ASSERT_FALSE(first.ok);
    EXPECT_FALSE(fs::exists(target));
    ASSERT_TRUE(fs::exists(target.string() + ".part"));
    // How much of the 60000 bytes reached the disk is not assumed. The size is read back and the
    // expected Range header built from it.
    const auto kept = fs::file_size(target.string() + ".part");
    EXPECT_GT(kept, 0u);

    HttpResponse second = download_to_file(request("/w.bin"), target, options);
    ASSERT_TRUE(second.ok) << second.error;
    EXPECT_EQ(server.requests().back().header("range"), "bytes=" + std::to_string(kept) + "-");
    EXPECT_EQ(second.status, mode == Server::honours_range ? 206 : 200);
    EXPECT_EQ(test::read_text(target), body);
    EXPECT_FALSE(fs::exists(target.string() + ".part"));
  }
}

// The leftover has 50 bytes but the resource only 10, so a range from byte 50 would lie past its
// end. The result must be the plain body with none of the old 'q' bytes.
TEST_F(HttpClientTest, ResumeOfAnOversizedPartRestartsFromZero) {
  const std::string body = "short body";
  server.serve("/s", body);
  const fs::path target = dir / "s";
  test::write_text(target.string() + ".part", std::string(50, 'q'));
  FileDownloadOptions options;
  options.resume = true;
  HttpResponse response = download_to_file(request("/s"), target, options);
  ASSERT_TRUE(response.ok) << response.error;
  EXPECT_EQ(test::read_text(target), body);
}

// No route exists for "/absent", so the server answers 404. An earlier good file must survive,
// which means the target may not be opened or removed before the new content is complete.
TEST_F(HttpClientTest, FailedDownloadKeepsAnExistingTarget) {
  const fs::path target = dir / "kept.bin";
  test::write_text(target, "previous");
  HttpResponse response = download_to_file(request("/absent"), target);
  EXPECT_FALSE(response.ok);
  EXPECT_EQ(response.status, 404);
  EXPECT_EQ(test::read_text(target), "previous");
}

// No body data arrives here, so a file created only on the first chunk would be missing. Success
// has to leave a file of 0 bytes.
TEST_F(HttpClientTest, EmptyBodyDownloadsAnEmptyFile) {
  server.serve("/empty", "");
  const fs::path target = dir / "empty";
  HttpResponse response = download_to_file(request("/empty"), target);
  ASSERT_TRUE(response.ok) << response.error;
  EXPECT_TRUE(fs::exists(target));
  EXPECT_EQ(fs::file_size(target), 0u);
}

// Size and hash are checked on the finished ".part" file, so content that fails never appears
// under the target name. A mismatch has the kind failed, unlike the network kind of a broken
// transfer.
TEST_F(HttpClientTest, DownloadIsCheckedAgainstTheExpectedSizeAndHashBeforeTheRename) {
  const std::string body = pattern_body(5000);
  server.serve("/f.bin", body);
  struct Case {
    const char* name;
    std::optional<std::uint64_t> size;
    // An empty string turns the hash check off, just as nullopt does for the size. Upper and lower
    // case hex digits count as equal.
    std::string sha256;
    // Empty when the download passes.
    std::string error;
  };
  const Case cases[] = {
      {"nothing expected", std::nullopt, "", ""},
      {"size and hash match", 5000, sha256_hex(body), ""},
      {"upper-case hash", 5000, text::to_upper(sha256_hex(body)), ""},
      {"too short", 6000, "", "size mismatch: expected 6000 bytes, got 5000"},
      {"too long", 4999, "", "size mismatch: expected 4999 bytes, got 5000"},
      {"other content", 5000, sha256_hex("other"),
       "SHA-256 mismatch: expected " + sha256_hex("other") + ", got " + sha256_hex(body)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path target = dir / "f.bin";
    // Each row downloads to the same name, so a file left by a passing row would break the later
    // checks that no target exists.
    fs::remove(target);
    FileDownloadOptions options;
    options.keep_partial = true;  // a file that fails the check goes all the same
    options.expected_size = c.size;
    options.expected_sha256 = c.sha256;
    const HttpResponse response = download_to_file(request("/f.bin"), target, options);
    if (c.error.empty()) {
      EXPECT_TRUE(response.ok) << response.error;
      EXPECT_TRUE(test::read_text(target) == body);
    } else {
      EXPECT_FALSE(response.ok);
      EXPECT_EQ(response.kind, ErrorKind::failed);
      EXPECT_EQ(response.error, c.error);
      EXPECT_FALSE(fs::exists(target));
      EXPECT_FALSE(fs::exists(dir / "f.bin.part"));
    }
  }
}

// A configured path wins and is returned as given, even though "/configured.pem" is never created
// here. Paths from the environment count only if the file exists: a missing CURL_CA_BUNDLE file is
// passed over in favour of REQUESTS_CA_BUNDLE. When nothing fits, the result is an empty string.
TEST(CaBundle, ConfiguredThenEnvironmentThenSystem) {
  test::TempDir dir;
  const fs::path bundle = dir / "ca.pem";
  test::write_text(bundle, "pem");
  const std::string missing = (dir / "missing.pem").string();
  struct Case {
    const char* configured;
    const char* curl_env;
    const char* ssl_env;
    const char* requests_env;
    std::string expected;
  };
  // The rows hold plain pointers into this string and into missing, so both must outlive the table
  // and stay unchanged.
  const std::string b = bundle.string();
  const Case cases[] = {
      {"/configured.pem", b.c_str(), nullptr, nullptr, "/configured.pem"},
      {"", nullptr, b.c_str(), nullptr, b},
      {"", nullptr, nullptr, b.c_str(), b},
      {"", missing.c_str(), nullptr, b.c_str(), b},
      {"", missing.c_str(), nullptr, nullptr, ""},
      {"", nullptr, nullptr, nullptr, ""},
  };
  for (const Case& c : cases) {
    // All three variables are set for each row, with nullptr meaning absent, so that values from
    // the machine running the tests cannot decide the result.
    test::ScopedEnv curl_env("CURL_CA_BUNDLE", c.curl_env);
    test::ScopedEnv ssl_env("SSL_CERT_FILE", c.ssl_env);
    test::ScopedEnv requests_env("REQUESTS_CA_BUNDLE", c.requests_env);
    EXPECT_EQ(resolve_ca_bundle(c.configured), c.expected);
  }
}

}  // namespace
}  // namespace delvanook
