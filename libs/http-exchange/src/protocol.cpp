/*
 * Turns requests, response heads and failures into bytes and back. The encoders build a flat list
 * of name and value fields with put_field, and encode_http_frame puts a kind and a length before
 * such a payload or before raw body bytes. On the way in HttpFrameReader cuts the stream into
 * frames, and the decoder for the payload splits it with decode_fields and checks the values.
 * Field names are spelled out separately in encoder and decoder and must be changed together, as a
 * decoder refuses names it does not know.
 */
#include "voxmerin/http_exchange/protocol.hpp"

#include <charconv>
#include <limits>

namespace voxmerin::http_exchange {
namespace {

using Fields = std::vector<std::pair<std::string_view, std::string_view>>;

// Lowest byte first: 300 is written as 2c 01 00 00. The value must fit in 32 bits, as higher bits
// are not written.
void put_u32(std::string& out, std::size_t value) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}

// Needs at least 4 bytes, which the callers check. The cast to unsigned char keeps a byte of 0x80
// or above from spreading its sign over the higher bits.
std::uint32_t get_u32(std::string_view bytes) {
  std::uint32_t value = 0;
  for (int i = 3; i >= 0; --i) value = (value << 8) | static_cast<unsigned char>(bytes[static_cast<std::size_t>(i)]);
  return value;
}

void put_field(std::string& out, std::string_view name, std::string_view value) {
  put_u32(out, name.size());
  out.append(name);
  put_u32(out, value.size());
  out.append(value);
}

// The fields are views into the payload and are valid no longer than its bytes are. An empty
// payload is a valid empty list; a name without a value is an error.
Result<Fields, std::string> decode_fields(std::string_view payload) {
  Fields fields;
  const auto take = [&](std::string_view& piece) -> bool {
    if (payload.size() < 4) return false;
    const std::uint32_t length = get_u32(payload);
    payload.remove_prefix(4);
    // Checked against what is really there, so a huge length fails here and nothing is allocated
    // for it.
    if (payload.size() < length) return false;
    piece = payload.substr(0, length);
    payload.remove_prefix(length);
    return true;
  };
  while (!payload.empty()) {
    std::string_view name, value;
    if (!take(name) || !take(value)) return Err(std::string("a field is cut short"));
    fields.emplace_back(name, value);
  }
  return fields;
}

// The whole text has to be one number that fits the type: 12x, a leading plus or space, and 70000
// for a 16-bit status are errors. A minus sign passes for signed types, so callers that need a
// lower bound check it themselves.
template <class Number>
Result<Number, std::string> number_field(std::string_view name, std::string_view text) {
  Number value{};
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) {
    return Err("field " + std::string(name) + " is not a number: " + std::string(text));
  }
  return value;
}

Result<bool, std::string> flag_field(std::string_view name, std::string_view text) {
  if (text == "1") return true;
  if (text == "0") return false;
  return Err("field " + std::string(name) + " is not 0 or 1: " + std::string(text));
}

Result<std::chrono::milliseconds, std::string> milliseconds_field(std::string_view name, std::string_view text) {
  auto value = VOXMERIN_TRY(number_field<std::int64_t>(name, text));
  if (value < 0) return Err("field " + std::string(name) + " is negative");
  return std::chrono::milliseconds(value);
}

std::string_view flag(bool value) { return value ? "1" : "0"; }

}  // namespace

std::string encode_http_frame(HttpFrameKind kind, std::string_view payload) {
  std::string out;
  out.reserve(kHttpFrameHeaderSize + payload.size());
  out.push_back(static_cast<char>(kind));
  put_u32(out, payload.size());
  out.append(payload);
  return out;
}

// Takes one frame per call; further ones stay buffered for later calls. An incomplete frame and a
// refused one both leave offset_ where it is, so after an error the next call meets the same bytes
// again.
Result<std::optional<HttpFrame>, std::string> HttpFrameReader::next() {
  const std::string_view rest = std::string_view(pending_).substr(offset_);
  if (rest.size() < kHttpFrameHeaderSize) return std::optional<HttpFrame>{};
  const char kind = rest[0];
  if (kind != 'Q' && kind != 'H' && kind != 'B' && kind != 'E') {
    return Err("unknown frame kind " + std::to_string(static_cast<unsigned char>(kind)));
  }
  const std::uint32_t length = get_u32(rest.substr(1));
  // Refused from the header alone; otherwise the reader would go on collecting bytes for a payload
  // of up to 4 GiB.
  if (length > kHttpFrameLimit) return Err("a frame of " + std::to_string(length) + " bytes is over the limit");
  if (rest.size() < kHttpFrameHeaderSize + length) return std::optional<HttpFrame>{};
  // The payload is copied out because the clean-up below changes pending_, which rest points into.
  // A frame with 5 payload bytes moves offset_ by 10.
  HttpFrame frame{static_cast<HttpFrameKind>(kind), std::string(rest.substr(kHttpFrameHeaderSize, length))};
  offset_ += kHttpFrameHeaderSize + length;
  // Whole frames are gone: keep the buffer from growing with the stream.
  if (offset_ == pending_.size()) {
    pending_.clear();
    offset_ = 0;
  } else if (offset_ > kHttpBodyChunk) {
    // Erasing moves the bytes that remain, so it waits until more than 64 KiB are used up instead
    // of running for each small frame.
    pending_.erase(0, offset_);
    offset_ = 0;
  }
  return std::optional<HttpFrame>(std::move(frame));
}

std::string encode_http_request(const HttpExchangeRequest& request) {
  std::string out;
  put_field(out, "method", request.method);
  put_field(out, "url", request.url);
  put_field(out, "protocols", request.protocols);
  put_field(out, "max_redirects", std::to_string(request.max_redirects));
  put_field(out, "fail_on_http_error", flag(request.fail_on_http_error));
  put_field(out, "connect_timeout_ms", std::to_string(request.connect_timeout.count()));
  put_field(out, "head_timeout_ms", std::to_string(request.head_timeout.count()));
  put_field(out, "body_timeout_ms", std::to_string(request.body_timeout.count()));
  put_field(out, "deadline_ms", std::to_string(request.deadline.count()));
  put_field(out, "extra_ca_pem", request.extra_ca_pem);
  for (const auto& header : request.headers) put_field(out, "header", header);
  put_field(out, "body", request.body);
  return out;
}

// Fields may come in any order. A missing one keeps its default, a repeated one takes the last
// value, and repeated header fields add up in order; only the url is required.
Result<HttpExchangeRequest, std::string> decode_http_request(std::string_view payload) {
  const Fields fields = VOXMERIN_TRY(decode_fields(payload));
  HttpExchangeRequest request;
  request.headers.clear();
  bool has_url = false;
  for (const auto& [name, value] : fields) {
    if (name == "method") {
      if (value != "GET" && value != "POST") return Err("unsupported method " + std::string(value));
      request.method = value;
    } else if (name == "url") {
      request.url = value;
      has_url = true;
    } else if (name == "protocols") {
      request.protocols = value;
    } else if (name == "max_redirects") {
      request.max_redirects = VOXMERIN_TRY(number_field<int>(name, value));
      if (request.max_redirects < 0) return Err(std::string("field max_redirects is negative"));
    } else if (name == "fail_on_http_error") {
      request.fail_on_http_error = VOXMERIN_TRY(flag_field(name, value));
    } else if (name == "connect_timeout_ms") {
      request.connect_timeout = VOXMERIN_TRY(milliseconds_field(name, value));
    } else if (name == "head_timeout_ms") {
      request.head_timeout = VOXMERIN_TRY(milliseconds_field(name, value));
    } else if (name == "body_timeout_ms") {
      request.body_timeout = VOXMERIN_TRY(milliseconds_field(name, value));
    } else if (name == "deadline_ms") {
      request.deadline = VOXMERIN_TRY(milliseconds_field(name, value));
    } else if (name == "extra_ca_pem") {
      request.extra_ca_pem = value;
    } else if (name == "header") {
      request.headers.emplace_back(value);
    } else if (name == "body") {
      request.body = value;
    } else {
      return Err("unknown request field " + std::string(name));
    }
  }
  if (!has_url) return Err(std::string("the request has no url"));
  return request;
}

std::string encode_http_head(const HttpResponseHead& head) {
  std::string out;
  put_field(out, "status", std::to_string(head.status));
  for (const auto& [name, value] : head.headers) {
    put_field(out, "name", name);
    put_field(out, "value", value);
  }
  return out;
}

// Goes by position, unlike the other decoders: status first, then name and value in turn, so
// repeated header names and their order survive.
Result<HttpResponseHead, std::string> decode_http_head(std::string_view payload) {
  const Fields fields = VOXMERIN_TRY(decode_fields(payload));
  if (fields.empty() || fields[0].first != "status") return Err(std::string("the head has no status"));
  HttpResponseHead head;
  head.status = VOXMERIN_TRY(number_field<std::uint16_t>("status", fields[0].second));
  // Status and two headers make 5 fields, which leaves 4; an odd rest would let fields[i + 1]
  // below run past the end.
  if ((fields.size() - 1) % 2 != 0) return Err(std::string("a header has no value"));
  for (std::size_t i = 1; i < fields.size(); i += 2) {
    if (fields[i].first != "name" || fields[i + 1].first != "value") {
      return Err("unexpected head field " + std::string(fields[i].first));
    }
    head.headers.emplace_back(fields[i].second, fields[i + 1].second);
  }
  return head;
}

// A failure writes its fields even when they are 0 or false, so its payload is never empty and
// cannot be taken for a success.
std::string encode_http_end(const std::optional<HttpExchangeFailure>& failure) {
  std::string out;
  if (!failure) return out;
  put_field(out, "curl_code", std::to_string(failure->curl_code));
  put_field(out, "os_error", std::to_string(failure->os_error));
  put_field(out, "connect_code", std::to_string(failure->connect_code));
  put_field(out, "timed_out", flag(failure->timed_out));
  put_field(out, "cancelled", flag(failure->cancelled));
  // Left out when there is no status, so that the decoder gives back an empty optional and not 0.
  if (failure->http_status) put_field(out, "http_status", std::to_string(*failure->http_status));
  put_field(out, "message", failure->message);
  return out;
}

Result<std::optional<HttpExchangeFailure>, std::string> decode_http_end(std::string_view payload) {
  const Fields fields = VOXMERIN_TRY(decode_fields(payload));
  if (fields.empty()) return std::optional<HttpExchangeFailure>{};
  HttpExchangeFailure failure;
  for (const auto& [name, value] : fields) {
    if (name == "curl_code") {
      failure.curl_code = VOXMERIN_TRY(number_field<int>(name, value));
    } else if (name == "os_error") {
      failure.os_error = VOXMERIN_TRY(number_field<int>(name, value));
    } else if (name == "connect_code") {
      failure.connect_code = VOXMERIN_TRY(number_field<long>(name, value));
    } else if (name == "timed_out") {
      failure.timed_out = VOXMERIN_TRY(flag_field(name, value));
    } else if (name == "cancelled") {
      failure.cancelled = VOXMERIN_TRY(flag_field(name, value));
    } else if (name == "http_status") {
      failure.http_status = VOXMERIN_TRY(number_field<std::uint16_t>(name, value));
    } else if (name == "message") {
      failure.message = value;
    } else {
      return Err("unknown end field " + std::string(name));
    }
  }
  return std::optional<HttpExchangeFailure>(std::move(failure));
}

}  // namespace voxmerin::http_exchange
