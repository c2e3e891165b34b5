/*
 * Parses URLs much as the WHATWG rules do for http and https, with optional resolution against a
 * base, and writes them back as text. UrlParser cleans the input, and run() reads the scheme and
 * picks one of three routes: relative, authority or generic. The first two continue through path,
 * query and fragment, each filling its part of the shared url_ and handing on the position where
 * the next begins. Other schemes are split into parts but not normalised. Failures come back as
 * text, never as a partial Url.
 */
#include "voxmerin/app_update/url.hpp"

#include <fmt/format.h>

#include <array>
#include <limits>

#include "split.hpp"

namespace voxmerin::app_update {
namespace {

constexpr char kEof = '\0';  // returned by at() past the end; input NULs are encoded before use

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// The argument must satisfy is_hex. Setting bit 0x20 folds 'A' to 'a', so both give 10.
int hex_value(char c) {
  if (is_digit(c)) return c - '0';
  return (c | 0x20) - 'a' + 10;
}
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }
// For http and https a backslash counts as a slash; generic() does not use this.
bool is_slash(char c) { return c == '/' || c == '\\'; }

// The percent-encode sets, as node's URL applies them.
bool in_c0_set(unsigned char b) { return b < 0x20 || b > 0x7E; }
bool in_fragment_set(unsigned char b) {
  return in_c0_set(b) || b == ' ' || b == '"' || b == '<' || b == '>' || b == '`';
}
// The query, path and userinfo sets build on one another. '%' is in none of them, so escapes
// already present in the input stay as they are and are not encoded twice.
bool in_query_set(unsigned char b) { return in_c0_set(b) || b == ' ' || b == '"' || b == '#' || b == '<' || b == '>'; }
bool in_special_query_set(unsigned char b) { return in_query_set(b) || b == '\''; }
bool in_path_set(unsigned char b) { return in_query_set(b) || b == '?' || b == '`' || b == '{' || b == '}'; }
bool in_userinfo_set(unsigned char b) {
  return in_path_set(b) || b == '/' || b == ':' || b == ';' || b == '=' || b == '@' || b == '[' || b == '\\' ||
         b == ']' || b == '^' || b == '|';
}

// Works on bytes and not characters: a UTF-8 "é" (C3 A9) becomes %C3%A9.
template <class InSet>
void append_encoded(std::string& out, std::string_view text, InSet in_set) {
  for (char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if (in_set(b)) {
      out += fmt::format("%{:02X}", b);
    } else {
      out.push_back(c);
    }
  }
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}
// Dot segments are recognised in their escaped spelling too, since path() keeps "%2e" undecoded in
// its buffer.
bool single_dot(std::string_view s) { return s == "." || equals_ignoring_case(s, "%2e"); }
bool double_dot(std::string_view s) {
  return s == ".." || equals_ignoring_case(s, ".%2e") || equals_ignoring_case(s, "%2e.") ||
         equals_ignoring_case(s, "%2e%2e");
}

// Decodes in a single pass, so "%2541" gives "%41" and not "A". A '%' without two hex digits is
// copied unchanged, and parse_host then refuses it.
std::string percent_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && is_hex(s[i + 1]) && is_hex(s[i + 2])) {
      out.push_back(static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// ---- IPv4 ----

// One part of an IPv4 address: hexadecimal after "0x", octal after a leading
// zero, else decimal. None for text that is no number; values that do not
// fit in 64 bits become the largest value (too large for any address).
std::optional<std::uint64_t> ipv4_number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  // After the prefix is removed the digits may be empty, so "0x" is 0. A lone "0" is too short for
  // the octal case and is read as decimal.
  unsigned radix = 10;
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    radix = 16;
    s.remove_prefix(2);
  } else if (s.size() >= 2 && s[0] == '0') {
    radix = 8;
    s.remove_prefix(1);
  }
  std::uint64_t value = 0;
  bool overflow = false;
  for (char c : s) {
    unsigned digit;
    if (radix == 16 && is_hex(c)) {
      digit = static_cast<unsigned>(hex_value(c));
    } else if (is_digit(c) && static_cast<unsigned>(c - '0') < radix) {
      digit = static_cast<unsigned>(c - '0');
    } else {
      return std::nullopt;
    }
    // The loop goes on after an overflow, so that a later bad digit still makes the text no
    // number.
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / radix) overflow = true;
    if (!overflow) value = value * radix + digit;
  }
  return overflow ? std::numeric_limits<std::uint64_t>::max() : value;
}

// Decides whether a host must be an IPv4 address, looking at its last part and ignoring one
// trailing dot. A last part made of digits counts even if ipv4_number refuses it: "a.08" therefore
// fails as an address and does not pass as a name.
bool ends_in_a_number(std::string_view host) {
  auto parts = split_at(host, '.');
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  const std::string_view last = parts.back();
  if (!last.empty()) {
    bool digits = true;
    for (char c : last) digits = digits && is_digit(c);
    if (digits) return true;
  }
  return ipv4_number(last).has_value();
}

Result<std::string, std::string> parse_ipv4(std::string_view host) {
  auto parts = split_at(host, '.');
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return Err(std::string("invalid IPv4 address: too many parts"));
  std::vector<std::uint64_t> numbers;
  for (auto part : parts) {
    auto n = ipv4_number(part);
    if (!n) return Err(std::string("invalid IPv4 address: a part is not a number"));
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return Err(std::string("invalid IPv4 address: a part is out of range"));
  }
  // The last part has 5 - n bytes for n parts: 8 bits with four parts, 32 with one. The oversized
  // value from ipv4_number is caught by this bound or the 255 check above.
  const unsigned shift = 8 * static_cast<unsigned>(5 - numbers.size());
  if (shift < 64 && numbers.back() >= (std::uint64_t{1} << shift)) {
    return Err(std::string("invalid IPv4 address: out of range"));
  }
  std::uint64_t address = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  return fmt::format("{}.{}.{}.{}", (address >> 24) & 255, (address >> 16) & 255, (address >> 8) & 255, address & 255);
}

// ---- IPv6 ----

Result<std::string, std::string> parse_ipv6(std::string_view in) {
  const auto fail = [] { return Err(std::string("invalid IPv6 address")); };
  std::array<std::uint16_t, 8> address{};
  std::size_t piece = 0;
  std::optional<std::size_t> compress;
  std::size_t p = 0;
  auto c = [&](std::size_t i) { return i < in.size() ? in[i] : kEof; };
  if (c(p) == ':') {
    // An address may start with a double colon but not with a single one.
    if (c(p + 1) != ':') return fail();
    p += 2;
    compress = ++piece;
  }
  while (p < in.size()) {
    if (piece == 8) return fail();
    if (c(p) == ':') {
      if (compress) return fail();
      ++p;
      // The ':' before this one was consumed with the preceding piece, so this second colon
      // completes a "::". It takes up one slot, which stays zero.
      compress = ++piece;
      continue;
    }
    unsigned value = 0, length = 0;
    while (length < 4 && p < in.size() && is_hex(c(p))) {
      value = value * 16 + static_cast<unsigned>(hex_value(c(p)));
      ++p;
      ++length;
    }
    if (c(p) == '.') {
      if (length == 0) return fail();
      // The digits were read as hex but belong to a dotted IPv4 tail, so step back and read them
      // again as decimal.
      p -= length;
      // The IPv4 tail fills two slots, so at least two must be free.
      if (piece > 6) return fail();
      unsigned seen = 0;
      while (p < in.size()) {
        std::optional<unsigned> v4;
        if (seen > 0) {
          if (c(p) == '.' && seen < 4) {
            ++p;
          } else {
            return fail();
          }
        }
        if (!is_digit(c(p))) return fail();
        while (p < in.size() && is_digit(c(p))) {
          const unsigned digit = static_cast<unsigned>(c(p) - '0');
          if (!v4) {
            v4 = digit;
          } else if (*v4 == 0) {
            // A second digit after 0 would be a leading zero, as in "01", which is refused here.
            return fail();
          } else {
            v4 = *v4 * 10 + digit;
          }
          if (*v4 > 255) return fail();
          ++p;
        }
        address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + *v4);
        ++seen;
        if (seen == 2 || seen == 4) ++piece;
      }
      if (seen != 4) return fail();
      break;
    }
    if (c(p) == ':') {
      ++p;
      // A single colon at the end is refused. For "1::" the second colon is still ahead, so that
      // passes.
      if (p >= in.size()) return fail();
    } else if (p < in.size()) {
      return fail();
    }
    address[piece] = static_cast<std::uint16_t>(value);
    ++piece;
  }
  if (compress) {
    // Moves the pieces after "::" to the end, last one first. For "::1" the 1 sits in slot 1 with
    // compress = 1 and piece = 2, so one swap puts it in slot 7 and leaves zeros behind.
    std::size_t swaps = piece - *compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[*compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return fail();
  }
  // The longest run of two or more zero pieces (the first of equals) becomes "::".
  std::optional<std::size_t> zeros_at;
  // Starting at 1 with a strict comparison leaves a single zero piece written out and lets the
  // earlier of two equal runs win.
  std::size_t best = 1;
  for (std::size_t i = 0; i < 8;) {
    std::size_t j = i;
    while (j < 8 && address[j] == 0) ++j;
    if (j - i > best) {
      best = j - i;
      zeros_at = i;
    }
    i = j == i ? i + 1 : j;
  }
  std::string out = "[";
  for (std::size_t i = 0; i < 8; ++i) {
    if (zeros_at && i >= *zeros_at && i < *zeros_at + best) {
      // Past the first piece, the preceding one has already written a colon, so one more completes
      // the "::".
      if (i == *zeros_at) out += i == 0 ? "::" : ":";
      continue;
    }
    out += fmt::format("{:x}", address[i]);
    if (i != 7) out += ":";
  }
  return out + "]";
}

// Turns the host text into its stored form: a bracketed IPv6 address, a dotted IPv4 address or a
// lower-case ASCII name.
Result<std::string, std::string> parse_host(std::string_view input) {
  if (input.starts_with("[")) {
    if (!input.ends_with("]")) return Err(std::string("invalid IPv6 address"));
    return parse_ipv6(input.substr(1, input.size() - 2));
  }
  // Decoding comes before the checks, so "%2F" is refused as a slash and an escaped digit takes
  // part in the IPv4 test.
  std::string domain = percent_decode(input);
  if (domain.empty()) return Err(std::string("empty host"));
  for (char& ch : domain) {
    const auto b = static_cast<unsigned char>(ch);
    if (b >= 0x80) return Err(std::string("non-ASCII host names are not supported"));
    ch = lower(ch);
    if (b < 0x20 || b == 0x7F) return Err(std::string("forbidden host code point"));
    switch (ch) {
      case ' ':
      case '#':
      case '%':
      case '/':
      case ':':
      case '<':
      case '>':
      case '?':
      case '@':
      case '[':
      case '\\':
      case ']':
      case '^':
      case '|': return Err(std::string("forbidden host code point"));
      default: break;
    }
  }
  if (ends_in_a_number(domain)) return parse_ipv4(domain);
  return domain;
}

}  // namespace

// Holds the state of one parse. url_ starts empty and the steps append to it, so an instance is
// good for a single run(). base_ is borrowed and must outlive the parser.
class UrlParser {
 public:
  UrlParser(std::string_view input, const Url* base) : base_(base) {
    // Leading and trailing C0 controls and spaces go, and so does every tab
    // and line break; other control bytes are kept for percent-encoding.
    std::size_t b = 0, e = input.size();
    while (b < e && static_cast<unsigned char>(input[b]) <= 0x20) ++b;
    while (e > b && static_cast<unsigned char>(input[e - 1]) <= 0x20) --e;
    for (char c : input.substr(b, e - b)) {
      if (c != '\t' && c != '\n' && c != '\r') in_.push_back(c);
    }
  }

  Result<Url, std::string> run() {
    std::size_t p = 0;
    if (!in_.empty() && is_alpha(in_[0])) {
      std::size_t i = 1;
      while (i < in_.size() &&
             (is_alpha(in_[i]) || is_digit(in_[i]) || in_[i] == '+' || in_[i] == '-' || in_[i] == '.'))
        ++i;
      // Without the colon the scanned letters are not a scheme, and p stays 0 so they are read
      // again as part of a relative reference.
      if (i < in_.size() && in_[i] == ':') {
        for (std::size_t k = 0; k < i; ++k) url_.scheme_.push_back(lower(in_[k]));
        p = i + 1;
      }
    }
    if (url_.scheme_.empty()) {
      if (base_ == nullptr) return Err(std::string("relative URL without a base"));
      if (!base_->special_) return Err(std::string("relative URL against a base that is not http or https"));
      url_.scheme_ = base_->scheme_;
      url_.special_ = true;
      return relative(p);
    }
    url_.special_ = url_.scheme_ == "http" || url_.scheme_ == "https";
    if (!url_.special_) return generic(p);
    // With a base of the same scheme, "https:page" is relative to it. Otherwise
    // "https:example.com" names a host, however many slashes follow the colon.
    if (base_ != nullptr && base_->scheme_ == url_.scheme_ && !(at(p) == '/' && at(p + 1) == '/')) return relative(p);
    while (is_slash(at(p))) ++p;
    return authority(p);
  }

 private:
  char at(std::size_t i) const { return i < in_.size() ? in_[i] : kEof; }
  // Needed beside at(), which returns the same value for a NUL byte in the input as for the end.
  bool end(std::size_t i) const { return i >= in_.size(); }

  void copy_base_authority() {
    url_.username_ = base_->username_;
    url_.password_ = base_->password_;
    url_.has_host_ = base_->has_host_;
    url_.host_ = base_->host_;
    url_.port_ = base_->port_;
  }

  Result<Url, std::string> relative(std::size_t p) {
    // An empty reference repeats the base with its query but without its fragment.
    if (end(p)) {
      copy_base_authority();
      url_.segments_ = base_->segments_;
      url_.query_ = base_->query_;
      return url_;
    }
    if (is_slash(at(p))) {
      if (is_slash(at(p + 1))) {
        p += 2;
        while (is_slash(at(p))) ++p;
        return authority(p);
      }
      copy_base_authority();
      // The path starts at the root, so the base's segments are not copied.
      return path(p + 1);
    }
    copy_base_authority();
    url_.segments_ = base_->segments_;
    if (at(p) == '?') return query(p + 1);
    if (at(p) == '#') {
      url_.query_ = base_->query_;
      return fragment(p + 1);
    }
    // The reference replaces whatever follows the base's last slash: "c" against /a/b or against
    // /a/ gives /a/c.
    if (!url_.segments_.empty()) url_.segments_.pop_back();
    return path(p);
  }

  Result<Url, std::string> authority(std::size_t p) {
    std::size_t e = p;
    while (!end(e) && !is_slash(at(e)) && at(e) != '?' && at(e) != '#') ++e;
    std::string_view auth = std::string_view(in_).substr(p, e - p);
    // The last '@' ends the user information; earlier ones belong to it and are encoded as %40.
    const std::size_t at_sign = auth.rfind('@');
    if (at_sign != std::string_view::npos) {
      const std::string_view userinfo = auth.substr(0, at_sign);
      const std::size_t colon = userinfo.find(':');
      append_encoded(url_.username_, userinfo.substr(0, colon), in_userinfo_set);
      if (colon != std::string_view::npos) append_encoded(url_.password_, userinfo.substr(colon + 1), in_userinfo_set);
      auth.remove_prefix(at_sign + 1);
    }
    std::size_t colon = std::string_view::npos;
    bool brackets = false;
    for (std::size_t i = 0; i < auth.size(); ++i) {
      if (auth[i] == '[') brackets = true;
      if (auth[i] == ']') brackets = false;
      // Colons inside brackets are part of an IPv6 address, so the port separator is the first one
      // outside them.
      if (auth[i] == ':' && !brackets) {
        colon = i;
        break;
      }
    }
    auto host = VOXMERIN_TRY(parse_host(auth.substr(0, colon)));
    url_.has_host_ = true;
    url_.host_ = std::move(host);
    // An empty port, as in "host:", is accepted and leaves port_ unset.
    if (colon != std::string_view::npos && colon + 1 < auth.size()) {
      std::uint32_t port = 0;
      for (char c : auth.substr(colon + 1)) {
        if (!is_digit(c)) return Err(std::string("invalid port number"));
        port = port * 10 + static_cast<std::uint32_t>(c - '0');
        // Checked after each digit, which also keeps `port` from overflowing on long input.
        if (port > 65535) return Err(std::string("port number out of range"));
      }
      if (port != url_.default_port()) url_.port_ = static_cast<std::uint16_t>(port);
    }
    // With no slash, path() starts at '?', '#' or the end and adds one empty segment, so the path
    // becomes "/".
    return path(is_slash(at(e)) ? e + 1 : e);
  }

  // The path from `p` (just after its leading slash) up to '?', '#' or the end.
  Result<Url, std::string> path(std::size_t p) {
    std::string buffer;
    for (;; ++p) {
      const char c = at(p);
      const bool stop = end(p) || c == '?' || c == '#';
      if (stop || is_slash(c)) {
        if (double_dot(buffer)) {
          if (!url_.segments_.empty()) url_.segments_.pop_back();
          // A dot segment at the very end leaves an empty segment, which keeps the trailing slash:
          // "a/b/.." becomes "/a/" and "a/.." becomes "/". Popping at the root does nothing.
          if (!is_slash(c)) url_.segments_.emplace_back();
        } else if (single_dot(buffer)) {
          if (!is_slash(c)) url_.segments_.emplace_back();
        } else {
          url_.segments_.push_back(buffer);
        }
        buffer.clear();
        if (stop) break;
      } else {
        append_encoded(buffer, std::string_view(&in_[p], 1), in_path_set);
      }
    }
    if (at(p) == '?') return query(p + 1);
    if (at(p) == '#') return fragment(p + 1);
    return url_;
  }

  Result<Url, std::string> query(std::size_t p) {
    const std::size_t hash = in_.find('#', p);
    // Set even when no text follows, so href() can tell "/a?" from "/a".
    url_.query_.emplace();
    append_encoded(*url_.query_,
                   std::string_view(in_).substr(p, hash == std::string::npos ? std::string::npos : hash - p),
                   in_special_query_set);
    if (hash != std::string::npos) return fragment(hash + 1);
    return url_;
  }

  Result<Url, std::string> fragment(std::size_t p) {
    url_.fragment_.emplace();
    append_encoded(*url_.fragment_, std::string_view(in_).substr(p), in_fragment_set);
    return url_;
  }

  // Schemes other than http and https: scheme, optional authority, path,
  // query and fragment, kept as written.
  Result<Url, std::string> generic(std::size_t p) {
    std::string_view rest = std::string_view(in_).substr(p);
    // The fragment is cut off first, because a '?' after '#' belongs to the fragment.
    const std::size_t hash = rest.find('#');
    if (hash != std::string_view::npos) {
      url_.fragment_ = std::string(rest.substr(hash + 1));
      rest = rest.substr(0, hash);
    }
    const std::size_t question = rest.find('?');
    if (question != std::string_view::npos) {
      url_.query_ = std::string(rest.substr(question + 1));
      rest = rest.substr(0, question);
    }
    if (rest.starts_with("//")) {
      const std::size_t slash = rest.find('/', 2);
      url_.has_host_ = true;
      // User information and port are not split off here; they stay inside host_.
      url_.host_ = std::string(rest.substr(2, slash == std::string_view::npos ? std::string_view::npos : slash - 2));
      rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    }
    url_.opaque_path_ = std::string(rest);
    return url_;
  }

  std::string in_;
  const Url* base_;
  Url url_;
};

Result<Url, std::string> Url::parse(std::string_view input, const Url* base) { return UrlParser(input, base).run(); }

std::uint16_t Url::default_port() const {
  if (scheme_ == "https") return 443;
  if (scheme_ == "http") return 80;
  return 0;
}

std::string Url::path() const {
  if (!special_) return opaque_path_;
  std::string out;
  for (const auto& segment : segments_) {
    out += '/';
    out += segment;
  }
  return out.empty() ? "/" : out;
}

// Extends the last path segment ahead of any query or fragment: with ".map", /a/app?x becomes
// /a/app.map?x. The suffix is added as given, without encoding or dot handling.
void Url::append_to_path(std::string_view suffix) {
  if (!special_) {
    opaque_path_ += suffix;
  } else if (segments_.empty()) {
    segments_.emplace_back(suffix);
  } else {
    segments_.back() += suffix;
  }
}

std::string Url::href() const {
  std::string out = scheme_ + ":";
  if (has_host_) {
    out += "//";
    // A password without a user name is still written, as ":password@".
    if (!username_.empty() || !password_.empty()) {
      out += username_;
      if (!password_.empty()) out += ":" + password_;
      out += "@";
    }
    out += host_;
    if (port_) out += ":" + std::to_string(*port_);
  }
  out += path();
  if (query_) out += "?" + *query_;
  if (fragment_) out += "#" + *fragment_;
  return out;
}

}  // namespace voxmerin::app_update
