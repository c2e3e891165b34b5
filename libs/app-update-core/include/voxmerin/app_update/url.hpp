#pragma once

// URLs as the WHATWG URL Standard parses and serialises them, for the
// schemes the updater meets: http and https are parsed in full (host
// lower-casing, IPv4 and IPv6 forms, default-port elision, dot segments,
// percent-encoding, relative references against a base). Any other scheme is
// kept in a plain generic form, good for naming and refusing it. Hosts must
// be ASCII after percent-decoding (no IDNA).
//
//   auto url = Url::parse("HTTPS://Updates.Example:443/a/../latest.json");
//   url->href()                        -> "https://updates.example/latest.json"
//   auto next = Url::parse("/b?x", &*url);   -> "https://updates.example/b?x"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "voxmerin/common/result.hpp"

namespace voxmerin::app_update {

class Url {
 public:
  // Parses `input` (absolute, or relative to `base`); the error is a short
  // description of what does not parse.
  static Result<Url, std::string> parse(std::string_view input, const Url* base = nullptr);

  // The serialisation.
  std::string href() const;

  const std::string& scheme() const { return scheme_; }  // lower case, without ':'
  bool special() const { return special_; }              // http or https
  const std::string& username() const { return username_; }
  const std::string& password() const { return password_; }
  bool has_host() const { return has_host_; }
  const std::string& host() const { return host_; }            // serialised; IPv6 in brackets
  std::optional<std::uint16_t> port() const { return port_; }  // none: the scheme's default
  // 443 for https, 80 for http, else 0.
  std::uint16_t default_port() const;
  std::string path() const;                                                 // serialised: "/a/b" for http(s)
  const std::optional<std::string>& query() const { return query_; }        // without '?'
  const std::optional<std::string>& fragment() const { return fragment_; }  // without '#'

  // A '/' follows the scheme's colon (always so for http and https).
  bool hierarchical() const { return special_ || has_host_ || opaque_path_.starts_with("/"); }

  void remove_fragment() { fragment_.reset(); }
  // Appends `suffix` to the path's text ("/a/x.exe" -> "/a/x.exe.blockmap").
  void append_to_path(std::string_view suffix);

  bool operator==(const Url& other) const { return href() == other.href(); }

 private:
  std::string scheme_;
  bool special_ = false;
  std::string username_;
  std::string password_;
  bool has_host_ = false;
  std::string host_;
  std::optional<std::uint16_t> port_;
  std::vector<std::string> segments_;  // http(s)
  std::string opaque_path_;            // other schemes, as written
  std::optional<std::string> query_;
  std::optional<std::string> fragment_;

  friend class UrlParser;
};

}  // namespace voxmerin::app_update
