/*
 * Reads JSON text with a cursor, p_, that moves forward over the caller's bytes, one token per
 * call. The first failure is kept with its position, and every failing step returns false or
 * Step::Error, so callers just pass it up. Code that knows the shape it wants takes members one at
 * a time through next_key, expect_colon and next_element. read_value and skip_value instead run
 * walk, which reports what it meets to a sink. Strings come back as views, either into the text or
 * into the shared buffer scratch_, so a view must be used before another string is read.
 */
#include "voxmerin/json/text_reader.hpp"

#include <array>
#include <charconv>
#include <cstring>
#include <limits>
#include <vector>

#include "scan.hpp"
#include "utf8.hpp"
#include "voxmerin/common/utf.hpp"
#include "voxmerin/json/codec.hpp"

namespace voxmerin::json {

namespace {

constexpr std::string_view kEofString = "EOF while parsing a string";
constexpr std::string_view kEofValue = "EOF while parsing a value";
constexpr std::string_view kControl = "control character (\\u0000-\\u001F) found while parsing a string";

// Byte classes inside a string: 0 copies as is, then the bytes that end or
// interrupt a run.
enum : unsigned char { kPlain = 0, kQuote, kBackslash, kControlByte, kNonAscii };
// Index it with an unsigned byte: a plain char of 0x80 or above can be negative. 0x7F stays plain,
// since just the bytes below 0x20 count as control bytes here.
constexpr std::array<unsigned char, 256> kStringClass = [] {
  std::array<unsigned char, 256> t{};
  for (int i = 0; i < 0x20; ++i) t[i] = kControlByte;
  t['"'] = kQuote;
  t['\\'] = kBackslash;
  for (int i = 0x80; i < 0x100; ++i) t[i] = kNonAscii;
  return t;
}();

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Accepts both letter cases. The -1 for any other byte lets read_hex4 tell a bad digit from a
// zero.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Whether a number token that from_chars could not represent is too large
// (rather than too small): the decimal exponent of its first significant
// digit is positive.
bool number_overflows(std::string_view text) {
  std::size_t i = 0;
  if (i < text.size() && text[i] == '-') ++i;
  // For "1e400" this ends at 1 and the sum below is 401, so the number is too large. For
  // "0.001e-400" the two zeros after the point make it -2 and the sum is -402, so it is too small.
  long long magnitude = 0;  // exponent of the first significant digit, plus one
  bool found = false;
  for (; i < text.size() && is_digit(text[i]); ++i) {
    if (found || text[i] != '0') {
      found = true;
      ++magnitude;
    }
  }
  if (i < text.size() && text[i] == '.') {
    for (++i; i < text.size() && is_digit(text[i]); ++i) {
      if (found) continue;
      if (text[i] != '0') {
        found = true;
      } else {
        --magnitude;
      }
    }
  }
  long long exponent = 0;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    for (; i < text.size() && is_digit(text[i]); ++i) {
      // Once the value reaches a billion, further digits are dropped, so a very long exponent
      // cannot overflow the long long and its sign still decides the result.
      if (exponent < 1'000'000'000) exponent = exponent * 10 + (text[i] - '0');
    }
    if (negative) exponent = -exponent;
  }
  return found && magnitude + exponent > 0;
}

}  // namespace

// Only pointers into the text are kept, so the text must outlive the reader and the views it hands
// out. The whole-text UTF-8 check runs once here and lets plain_run_end pass over non-ASCII bytes
// without checking them again.
TextReader::TextReader(std::string_view text)
    : begin_(text.data()), p_(text.data()), end_(text.data() + text.size()), utf8_valid_(detail::is_valid_utf8(text)) {}

// The end of the run of bytes from p that a string copies as they are. In a
// valid text non-ASCII bytes belong to the run; otherwise they end it, to be
// checked one sequence at a time (and to fail where the first broken one is).
const char* TextReader::plain_run_end(const char* p) const {
  // This search does not stop at bytes of 0x80 and above, so in a valid text the sequence checks
  // in the string readers are not reached.
  if (utf8_valid_) return detail::find_string_special(p, end_);
  while (p < end_ && kStringClass[static_cast<unsigned char>(*p)] == kPlain) ++p;
  return p;
}

// Counts newlines from the start of the text, a cost paid only when an error is recorded. The
// column is the number of bytes, not characters, consumed on the last line: for "{\n  x" with the
// x consumed, the line goes up by one and the column is 3.
Position TextReader::position_of(const char* consumed_end) const {
  Position pos;
  const char* line_start = begin_;
  const char* q = begin_;
  while (q < consumed_end) {
    const void* nl = std::memchr(q, '\n', static_cast<std::size_t>(consumed_end - q));
    if (nl == nullptr) break;
    ++pos.line;
    q = static_cast<const char*>(nl) + 1;
    line_start = q;
  }
  pos.column = static_cast<std::uint64_t>(consumed_end - line_start);
  return pos;
}

// The first error wins; later calls leave it as it is and skip the position scan. `consumed_end`
// points just past the last byte that counts as read. The result is false in both cases, so
// callers can return the call directly.
bool TextReader::fail_at(const char* consumed_end, JsonKind kind, std::string message) {
  if (!failed_) {
    failed_ = true;
    error_ = ReadError{kind, std::move(message), position_of(consumed_end)};
  }
  return false;
}

// Counts the offending byte as consumed, so the column names that byte; at the end of the text
// there is none to add.
bool TextReader::fail_at_peek(JsonKind kind, std::string message) {
  return fail_at(p_ < end_ ? p_ + 1 : end_, kind, std::move(message));
}

// For errors about a token that was already read whole: the position is the token's end.
bool TextReader::fail_after(JsonKind kind, std::string message) { return fail_at(p_, kind, std::move(message)); }

bool TextReader::fail_expected_value() {
  if (peek() < 0) return fail_at_peek(JsonKind::Eof, std::string(kEofValue));
  return fail_at_peek(JsonKind::Syntax, "expected value");
}

// `c` must be the byte that peek() just gave. The scalar is read to its end, so a broken one
// reports its own error. `found` is set before a literal is checked and means something only when
// the result is true.
bool TextReader::read_scalar_found(int c, std::string& found) {
  switch (c) {
    case '"': {
      std::string_view s;
      if (!read_string(s)) return false;
      found = found_of_string(s);
      return true;
    }
    case 't': found = "boolean `true`"; return read_literal("true");
    case 'f': found = "boolean `false`"; return read_literal("false");
    case 'n': found = "null"; return read_literal("null");
    default:
      if (starts_number(c)) {
        Number n;
        if (!read_number(n)) return false;
        found = found_of(n);
        return true;
      }
      return fail_expected_value();
  }
}

// Containers are refused at their opening bracket, with their contents unread. Scalars are read
// first, so a malformed string or number gives a syntax error rather than a type mismatch.
bool TextReader::fail_invalid_type(std::string_view expected) {
  const int c = peek();
  if (c == '[') return fail_at_peek(JsonKind::Data, invalid_type_text("sequence", expected));
  if (c == '{') return fail_at_peek(JsonKind::Data, invalid_type_text("map", expected));
  std::string found;
  if (!read_scalar_found(c, found)) return false;
  return fail_after(JsonKind::Data, invalid_type_text(found, expected));
}

// Expects p_ at the opening quote. Without escapes `out` is a view into the text and nothing is
// copied; the first backslash hands over to read_escaped_string. p_ moves past the closing quote
// only on success.
bool TextReader::read_string(std::string_view& out) {
  const char* start = p_ + 1;
  const char* p = start;
  const auto* uend = reinterpret_cast<const unsigned char*>(end_);
  for (;;) {
    p = plain_run_end(p);
    // Must come before the switch, which reads *p: the run may stop at the end of the text, where
    // there is no byte to read.
    if (p == end_) return fail_at(end_, JsonKind::Eof, std::string(kEofString));
    switch (kStringClass[static_cast<unsigned char>(*p)]) {
      case kQuote:
        out = std::string_view(start, static_cast<std::size_t>(p - start));
        p_ = p + 1;
        return true;
      case kBackslash: return read_escaped_string(start, p, out);
      case kControlByte: return fail_at(p + 1, JsonKind::Syntax, std::string(kControl));
      default: {
        std::size_t prefix = 0;
        const auto* up = reinterpret_cast<const unsigned char*>(p);
        const std::size_t n = detail::utf8_sequence(up, uend, prefix);
        if (n == 0) {
          // The first `prefix` bytes are good, so this is the byte that breaks the sequence. For
          // C3 28 the prefix is 1 and the error falls on 28. If the text stops inside the
          // sequence, it is an end-of-text error instead.
          const char* bad = p + prefix;
          if (bad >= end_) return fail_at(end_, JsonKind::Eof, std::string(kEofString));
          return fail_at(bad + 1, JsonKind::Syntax, "invalid unicode code point");
        }
        p += n;
      }
    }
  }
}

// Takes over at the first backslash, `p`, after copying the bytes already scanned from `start`.
// The result is a view of scratch_, which the next string with an escape overwrites.
bool TextReader::read_escaped_string(const char* start, const char* p, std::string_view& out) {
  scratch_.assign(start, p);
  // Reads exactly four digits and leaves p after them: "00e9" gives 14 * 16 + 9 = 233. It moves
  // the p of the enclosing method, so errors raised later count these digits as consumed.
  auto read_hex4 = [&](std::uint32_t& value) {
    value = 0;
    for (int i = 0; i < 4; ++i, ++p) {
      if (p == end_) return fail_at(end_, JsonKind::Eof, std::string(kEofString));
      const int h = hex_value(*p);
      if (h < 0) return fail_at(p + 1, JsonKind::Syntax, "invalid escape");
      value = value * 16 + static_cast<std::uint32_t>(h);
    }
    return true;
  };
  for (;;) {
    // On the first pass p is at the backslash, so this run is empty.
    const char* run = p;
    p = plain_run_end(p);
    scratch_.append(run, p);
    if (p == end_) return fail_at(end_, JsonKind::Eof, std::string(kEofString));
    switch (kStringClass[static_cast<unsigned char>(*p)]) {
      case kQuote:
        out = scratch_;
        p_ = p + 1;
        return true;
      case kControlByte: return fail_at(p + 1, JsonKind::Syntax, std::string(kControl));
      case kNonAscii: {
        std::size_t prefix = 0;
        const auto* up = reinterpret_cast<const unsigned char*>(p);
        const std::size_t n = detail::utf8_sequence(up, reinterpret_cast<const unsigned char*>(end_), prefix);
        if (n == 0) {
          const char* bad = p + prefix;
          if (bad >= end_) return fail_at(end_, JsonKind::Eof, std::string(kEofString));
          return fail_at(bad + 1, JsonKind::Syntax, "invalid unicode code point");
        }
        scratch_.append(p, n);
        p += n;
        break;
      }
      default: {  // backslash
        ++p;
        if (p == end_) return fail_at(end_, JsonKind::Eof, std::string(kEofString));
        const char e = *p++;
        switch (e) {
          case '"': scratch_.push_back('"'); break;
          case '\\': scratch_.push_back('\\'); break;
          case '/': scratch_.push_back('/'); break;
          case 'b': scratch_.push_back('\b'); break;
          case 'f': scratch_.push_back('\f'); break;
          case 'n': scratch_.push_back('\n'); break;
          case 'r': scratch_.push_back('\r'); break;
          case 't': scratch_.push_back('\t'); break;
          case 'u': {
            std::uint32_t cp = 0;
            if (!read_hex4(cp)) return false;
            // A low half can only follow a high one, so one that comes first is refused before the
            // pair is looked for.
            if (cp >= 0xDC00 && cp <= 0xDFFF) {
              return fail_at(p, JsonKind::Syntax, "lone leading surrogate in hex escape");
            }
            if (cp >= 0xD800 && cp <= 0xDBFF) {
              for (const char want : {'\\', 'u'}) {
                if (p == end_) return fail_at(end_, JsonKind::Eof, std::string(kEofString));
                if (*p != want) {
                  return fail_at(p + 1, JsonKind::Syntax, "unexpected end of hex escape");
                }
                ++p;
              }
              std::uint32_t low = 0;
              if (!read_hex4(low)) return false;
              if (low < 0xDC00 || low > 0xDFFF) {
                return fail_at(p, JsonKind::Syntax, "lone leading surrogate in hex escape");
              }
              // Each half carries ten bits. For D83D and DE00 this is 0x10000 + 0xF400 + 0x200 =
              // 0x1F600. The largest pair gives 0x10FFFF, so the result stays within Unicode.
              cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
            }
            voxmerin::append_utf8(scratch_, static_cast<char32_t>(cp));
            break;
          }
          default: return fail_at(p, JsonKind::Syntax, "invalid escape");
        }
      }
    }
  }
}

// Expects p_ at a minus sign or a digit. The grammar is checked by hand while the integer part is
// summed up, and only then is the kind chosen: U64, I64 for negatives, and F64 for fractions,
// exponents and integers that fit neither.
bool TextReader::read_number(Number& out) {
  const char* s = p_;
  const char* p = p_;
  const bool negative = *p == '-';
  if (negative) ++p;
  if (p == end_) return fail_at(end_, JsonKind::Eof, std::string(kEofValue));
  std::uint64_t u = 0;
  bool overflow = false;
  if (*p == '0') {
    ++p;
    // A leading zero must stand alone: "0" and "0.5" pass, "01" fails at the 1.
    if (p < end_ && is_digit(*p)) return fail_at(p + 1, JsonKind::Syntax, "invalid number");
  } else if (is_digit(*p)) {
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    for (; p < end_ && is_digit(*p); ++p) {
      const auto d = static_cast<std::uint64_t>(*p - '0');
      // Tests whether u * 10 + d would pass the maximum without computing it. With u =
      // 1844674407370955161 a digit 5 still fits and a 6 does not. After an overflow the digits
      // are still consumed, but u is no longer used.
      if (overflow || u > (kMax - d) / 10) {
        overflow = true;
      } else {
        u = u * 10 + d;
      }
    }
  } else {
    return fail_at(p + 1, JsonKind::Syntax, "invalid number");
  }
  bool is_float = false;
  if (p < end_ && *p == '.') {
    is_float = true;
    ++p;
    if (p == end_) return fail_at(end_, JsonKind::Eof, std::string(kEofValue));
    if (!is_digit(*p)) return fail_at(p + 1, JsonKind::Syntax, "invalid number");
    while (p < end_ && is_digit(*p)) ++p;
  }
  if (p < end_ && (*p == 'e' || *p == 'E')) {
    is_float = true;
    ++p;
    if (p < end_ && (*p == '+' || *p == '-')) ++p;
    if (p == end_) return fail_at(end_, JsonKind::Eof, std::string(kEofValue));
    if (!is_digit(*p)) return fail_at(p + 1, JsonKind::Syntax, "invalid number");
    while (p < end_ && is_digit(*p)) ++p;
  }
  out.text = std::string_view(s, static_cast<std::size_t>(p - s));
  p_ = p;
  if (!is_float && !overflow) {
    if (!negative || u == 0) {  // "-0" is the integer 0
      out.kind = Number::Kind::U64;
      out.u = u;
      return true;
    }
    // The bound is 2^63, the magnitude of the smallest int64, which has no positive counterpart.
    // The negation is therefore done in unsigned arithmetic and converted afterwards. One step
    // beyond, -9223372036854775809 becomes an F64.
    if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1) {
      out.kind = Number::Kind::I64;
      out.i = static_cast<std::int64_t>(0 - u);
      return true;
    }
  }
  double d = 0;
  const auto [end, ec] = std::from_chars(s, p, d);
  // from_chars gives the same error for too large and too small and leaves d unset. "1e400" is
  // refused, while "1e-400" becomes zero and "-1e-400" keeps its sign as -0.0.
  if (ec == std::errc::result_out_of_range) {
    if (number_overflows(out.text)) return fail_at(p, JsonKind::Syntax, "number out of range");
    d = negative ? -0.0 : 0.0;
  }
  out.kind = Number::Kind::F64;
  out.f = d;
  return true;
}

// Compares byte by byte so that the error falls on the first wrong one: "trap" fails at the a.
// What follows the word is not checked here, so the x of "truex" is left for the next step to
// refuse.
bool TextReader::read_literal(std::string_view word) {
  const char* p = p_;
  for (const char want : word) {
    if (p == end_) return fail_at(end_, JsonKind::Eof, std::string(kEofValue));
    if (*p != want) return fail_at(p + 1, JsonKind::Syntax, "expected ident");
    ++p;
  }
  p_ = p;
  return true;
}

bool TextReader::expect_colon() {
  const int c = peek();
  if (c == ':') {
    ++p_;
    return true;
  }
  if (c < 0) return fail_at_peek(JsonKind::Eof, "EOF while parsing an object");
  return fail_at_peek(JsonKind::Syntax, "expected `:`");
}

// The part that objects and arrays share: the closing bracket ends the
// container (consumed); the end of the text fails; after the first member a
// comma must come, and then a member rather than the closing bracket. On
// Item, peek() is the member's first byte.
TextReader::Step TextReader::next_member(bool& first, char close, const char* eof_message, const char* missing_comma) {
  // The closing bracket is tested before `first`, which lets both "[]" and the end after a last
  // member through here.
  int c = peek();
  if (c == close) {
    ++p_;
    return Step::End;
  }
  if (c < 0) {
    fail_at_peek(JsonKind::Eof, eof_message);
    return Step::Error;
  }
  // No comma is due yet. In "[,1]" this returns Item with the comma still in place, and the read
  // of the member refuses it.
  if (first) {
    first = false;
    return Step::Item;
  }
  if (c != ',') {
    fail_at_peek(JsonKind::Syntax, missing_comma);
    return Step::Error;
  }
  ++p_;
  c = peek();
  if (c == close) {
    fail_at_peek(JsonKind::Syntax, "trailing comma");
    return Step::Error;
  }
  if (c < 0) {
    fail_at_peek(JsonKind::Eof, std::string(kEofValue));
    return Step::Error;
  }
  return Step::Item;
}

// On Item the key is read but its colon is not: the caller must call expect_colon before the
// value. The key may live in scratch_, so use or copy it before reading a string value.
TextReader::Step TextReader::next_key(bool& first, std::string_view& key) {
  const Step step = next_member(first, '}', "EOF while parsing an object", "expected `,` or `}`");
  if (step != Step::Item) return step;
  if (peek() != '"') {
    fail_at_peek(JsonKind::Syntax, "key must be a string");
    return Step::Error;
  }
  return read_string(key) ? Step::Item : Step::Error;
}

TextReader::Step TextReader::next_element(bool& first) {
  return next_member(first, ']', "EOF while parsing a list", "expected `,` or `]`");
}

// Called once all the expected elements are read. A further element, as in "[1,2,3]" where two
// were wanted, fails at the 3; a comma right before the bracket gets its own message.
bool TextReader::end_fixed_array() {
  const int c = peek();
  if (c == ']') {
    ++p_;
    return true;
  }
  if (c < 0) return fail_at_peek(JsonKind::Eof, "EOF while parsing a list");
  if (c == ',') {
    ++p_;
    if (peek() == ']') return fail_at_peek(JsonKind::Syntax, "trailing comma");
  }
  return fail_at_peek(JsonKind::Syntax, "trailing characters");
}

// Call it after the top-level value: anything still left in the text is an error.
bool TextReader::finish() {
  if (peek() >= 0) return fail_at_peek(JsonKind::Syntax, "trailing characters");
  return true;
}

// The grammar of one value, without recursion: `stack` holds the open
// containers. `limited` applies the nesting limit.
template <class Sink>
bool TextReader::walk(Sink& sink, bool limited) {
  // Holds one '[' or '{' for each open container, so nesting uses this string and not the call
  // stack.
  std::string stack;
  for (;;) {
    const int c = peek();
    bool first = false;
    if (c == '[' || c == '{') {
      if (limited) {
        if (!open()) return false;
      } else {
        ++p_;
      }
      stack.push_back(static_cast<char>(c));
      if (c == '[') {
        sink.begin_array();
      } else {
        sink.begin_object();
      }
      first = true;
    } else {
      switch (c) {
        case '"': {
          std::string_view s;
          if (!read_string(s)) return false;
          sink.string(s);
          break;
        }
        case 't':
          if (!read_literal("true")) return false;
          sink.boolean(true);
          break;
        case 'f':
          if (!read_literal("false")) return false;
          sink.boolean(false);
          break;
        case 'n':
          if (!read_literal("null")) return false;
          sink.null();
          break;
        default: {
          if (!starts_number(c)) return fail_expected_value();
          Number n;
          if (!read_number(n)) return false;
          sink.number(n);
        }
      }
      // A scalar with no open container is the whole value. Past this point the stack is not
      // empty, which the use of back() below relies on.
      if (stack.empty()) return true;
    }
    // Move to the next value, closing the containers that end here.
    for (;;) {
      Step step;
      if (stack.back() == '[') {
        step = next_element(first);
      } else {
        std::string_view key;
        step = next_key(first, key);
        if (step == Step::Item) {
          if (!expect_colon()) return false;
          // The sink gets the key before the value is read, because a value with escapes would
          // overwrite the buffer the key may point into.
          sink.key(key);
        }
      }
      if (step == Step::Error) return false;
      if (step == Step::Item) break;
      if (limited) close();
      sink.end();
      stack.pop_back();
      if (stack.empty()) return true;
      // The container just closed was itself a member of its parent, so the parent now needs a
      // comma or its own closing bracket.
      first = false;
    }
  }
}

namespace {

// Ignores every event, so a skipped value is still fully checked by walk but nothing is built.
struct SkipSink {
  void begin_array() {}
  void begin_object() {}
  void end() {}
  void key(std::string_view) {}
  void string(std::string_view) {}
  void number(const Number&) {}
  void boolean(bool) {}
  void null() {}
};

// Builds the tree bottom-up: the members of the open containers wait on one
// stack and move into their array or object (one allocation each) when it
// closes.
struct TreeSink {
  explicit TreeSink(Value& root) : root(root) {}

  struct Open {
    std::size_t first;  // the container's first member on `pending`
    bool object;
    std::string key;  // the container's own key in its parent object
  };

  template <class T>
  void put(T&& v) {
    if (open.empty()) {
      root = Value(std::forward<T>(v));
    } else {
      // Inside an array the key is left over or empty and does no harm: end() takes only the
      // values there.
      pending.emplace_back(std::piecewise_construct, std::forward_as_tuple(std::move(pending_key)),
                           std::forward_as_tuple(std::forward<T>(v)));
    }
  }
  // Sets the container's own key aside, since the keys of its members will overwrite pending_key.
  void begin(bool object) { open.push_back(Open{pending.size(), object, std::move(pending_key)}); }
  void begin_array() { begin(false); }
  void begin_object() { begin(true); }
  void end() {
    Open top = std::move(open.back());
    open.pop_back();
    const auto first = pending.begin() + static_cast<std::ptrdiff_t>(top.first);
    // Put back before put() runs, so that the finished container lands in its parent under its own
    // key. For {"x":0,"a":[1,2]} the array opens with first = 1 and key "a"; closing it leaves "x"
    // and "a" on `pending`.
    pending_key = std::move(top.key);
    if (top.object) {
      Object o = Object::from_members(
          std::vector<Object::value_type>(std::make_move_iterator(first), std::make_move_iterator(pending.end())));
      // The moved-from members must go before put() adds the container, which would otherwise sit
      // behind them. `first` is not usable after that.
      pending.erase(first, pending.end());
      put(std::move(o));
    } else {
      Array a;
      a.reserve(static_cast<std::size_t>(pending.end() - first));
      for (auto it = first; it != pending.end(); ++it) a.push_back(std::move(it->second));
      pending.erase(first, pending.end());
      put(std::move(a));
    }
  }
  // Copies the key, as the view may not survive the next string.
  void key(std::string_view k) { pending_key.assign(k); }
  void string(std::string_view s) { put(std::string(s)); }
  void number(const Number& n) {
    switch (n.kind) {
      case Number::Kind::U64: put(n.u); break;
      case Number::Kind::I64: put(n.i); break;
      case Number::Kind::F64: put(n.f); break;
    }
  }
  void boolean(bool b) { put(b); }
  void null() { put(nullptr); }

  Value& root;
  std::vector<Open> open;
  std::vector<Object::value_type> pending;
  std::string pending_key;
};

}  // namespace

// No nesting limit applies, as walk does not recurse.
bool TextReader::skip_value() {
  SkipSink sink;
  return walk(sink, false);
}

// `out` is assigned only when the outermost value is complete, so a failed read leaves it
// unchanged.
bool TextReader::read_value(Value& out) {
  TreeSink sink(out);
  return walk(sink, true);
}

Result<Value, ReadError> parse(std::string_view text) {
  TextReader r(text);
  Value v;
  // finish() runs only after a good value, so text left after it is an error too. The tree owns
  // copies of its strings and does not depend on `text`.
  if (!r.read_value(v) || !r.finish()) return make_err(r.take_error());
  return v;
}

}  // namespace voxmerin::json
