/*
 * Exercises the wire format that carries an HTTP exchange as byte strings. Requests, response
 * heads and end records are encoded and decoded again and must compare equal, while hand-built
 * malformed bytes must yield exact error texts. Frames wrap such payloads in a stream: encoded
 * frames are concatenated, fed to a reader in slices, and drained with next() after each feed.
 */
#include "voxmerin/http_exchange/protocol.hpp"

#include <gtest/gtest.h>

namespace voxmerin::http_exchange {
namespace {

using namespace std::chrono_literals;

TEST(HttpExchangeProtocol, RecordsComeBackAsTheyWentWhateverTheirBytes) {
  HttpExchangeRequest request;
  request.method = "POST";
  request.url = "https://127.0.0.1:8443/v1/chat/completions";
  request.headers = {"Content-Type: application/json", "Authorization: Bearer k", "Expect:"};
  // The explicit length keeps the embedded NUL, where a plain literal would stop. Ten bytes are
  // spelled out; the eleventh is the literal's own terminator, so the body also ends in NUL.
  request.body = std::string("{\"a\":1}\0\xff\n", 11);
  request.protocols = "http,https";
  request.max_redirects = 10;
  request.fail_on_http_error = true;
  request.connect_timeout = 5s;
  request.head_timeout = 30s;
  request.body_timeout = 60s;
  request.deadline = 21'600s;
  request.extra_ca_pem = "-----BEGIN CERTIFICATE-----\n...";
  EXPECT_EQ(*decode_http_request(encode_http_request(request)), request);
  // An empty payload is refused for lacking a url, so this passes only if the encoder writes the
  // url field even for a default request.
  EXPECT_EQ(*decode_http_request(encode_http_request(HttpExchangeRequest{})), HttpExchangeRequest{});

  // Content-Range appears twice, so header order and duplicates must both survive.
  const HttpResponseHead head{
      206, {{"Content-Range", "bytes 0-9/20"}, {"X-Bytes", std::string("a\0\x80", 3)}, {"Content-Range", "again"}}};
  EXPECT_EQ(*decode_http_head(encode_http_head(head)), head);

  // The outer dereference opens the decode result; the inner nullopt is an end without failure.
  EXPECT_EQ(*decode_http_end(encode_http_end(std::nullopt)), std::nullopt);
  HttpExchangeFailure failure{22, 111, 407, true, true, std::uint16_t{404}, "The requested URL returned error: 404"};
  EXPECT_EQ(*decode_http_end(encode_http_end(failure)), failure);
}

TEST(HttpExchangeProtocol, FramesAreCutOutOfAStreamFedInAnyPieces) {
  const std::string stream = encode_http_frame(HttpFrameKind::head, "h") +
                             encode_http_frame(HttpFrameKind::body, std::string(70'000, 'x')) +
                             encode_http_frame(HttpFrameKind::end, "");
  // Pieces of 1 and 3 bytes split the five-byte frame header; the last size delivers all three
  // frames in one feed, hence the inner drain loop.
  for (std::size_t piece : {std::size_t{1}, std::size_t{3}, std::size_t{4096}, stream.size()}) {
    HttpFrameReader reader;
    std::vector<HttpFrame> frames;
    for (std::size_t at = 0; at < stream.size(); at += piece) {
      reader.feed(std::string_view(stream).substr(at, piece));
      while (auto frame = *reader.next()) frames.push_back(std::move(*frame));
    }
    ASSERT_EQ(frames.size(), 3u) << "pieces of " << piece;
    EXPECT_EQ(frames[0].kind, HttpFrameKind::head);
    EXPECT_EQ(frames[1].payload.size(), 70'000u);
    EXPECT_EQ(frames[2].kind, HttpFrameKind::end);
    EXPECT_EQ(reader.buffered(), 0u);
  }
}

TEST(HttpExchangeProtocol, WhatCannotBeReadIsRefusedWithItsReason) {
  HttpFrameReader unknown;
  unknown.feed(std::string("Z\0\0\0\0", 5));
  EXPECT_EQ(unknown.next().error(), "unknown frame kind 90");

  HttpFrameReader oversized;
  // Only the header is fed, so the length is refused before any payload arrives.
  oversized.feed(std::string("B\xff\xff\xff\xff", 5));
  EXPECT_EQ(oversized.next().error(), "a frame of 4294967295 bytes is over the limit");

  const std::string request = encode_http_request(HttpExchangeRequest{});
  // Names and values each follow a four-byte length, low byte first, written in octal: \13 is 11,
  // the length of deadline_ms, giving 4+11+4+2 = 21 bytes.
  const struct {
    std::string payload;
    std::string error;
  } requests[] = {
      {request.substr(0, request.size() - 1), "a field is cut short"},
      {"", "the request has no url"},
      {std::string("\6\0\0\0method\3\0\0\0PUT", 17), "unsupported method PUT"},
      {std::string("\13\0\0\0deadline_ms\2\0\0\0-1", 21), "field deadline_ms is negative"},
      {std::string("\13\0\0\0deadline_ms\2\0\0\0 1", 21), "field deadline_ms is not a number:  1"},
      {std::string("\22\0\0\0fail_on_http_error\3\0\0\0yes", 29), "field fail_on_http_error is not 0 or 1: yes"},
      {std::string("\4\0\0\0nope\0\0\0\0", 12), "unknown request field nope"},
  };
  for (const auto& row : requests) EXPECT_EQ(decode_http_request(row.payload).error(), row.error);

  EXPECT_EQ(decode_http_head("").error(), "the head has no status");
  EXPECT_EQ(decode_http_head(encode_http_head({200, {}}) + std::string("\4\0\0\0name\1\0\0\0a", 13)).error(),
            "a header has no value");
  // The literal is split because \0 followed by 70 would be read as the single octal escape \070.
  EXPECT_EQ(decode_http_head(std::string("\6\0\0\0status\5\0\0\0"
                                         "70000",
                                         19))
                .error(),
            "field status is not a number: 70000");
  EXPECT_EQ(decode_http_end(std::string("\4\0\0\0what\0\0\0\0", 12)).error(), "unknown end field what");
}

}  // namespace
}  // namespace voxmerin::http_exchange
