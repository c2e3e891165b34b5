/*
 * Turns strings and numbers into JSON text. Strings are checked as UTF-8 once: valid ones are
 * copied in long runs between escapes, others go through a slower path that replaces broken
 * sequences. Floats take the shortest digits from to_chars and are laid out again by layout_float,
 * which both the Writer methods and the format functions use, so the two agree. A float that is
 * not finite becomes null.
 */
#include "voxmerin/json/writer.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstring>

#include "scan.hpp"
#include "utf8.hpp"

namespace voxmerin::json {

namespace {

// 0: copied as is; 1: escaped; 2: non-ASCII, checked as UTF-8.
constexpr std::array<unsigned char, 256> kEscapeClass = [] {
  std::array<unsigned char, 256> t{};
  for (int i = 0; i < 0x20; ++i) t[i] = 1;
  t['"'] = 1;
  t['\\'] = 1;
  for (int i = 0x80; i < 0x100; ++i) t[i] = 2;
  return t;
}();

void append_escape(std::string& out, unsigned char c) {
  switch (c) {
    case '"': out.append("\\\"", 2); return;
    case '\\': out.append("\\\\", 2); return;
    case '\b': out.append("\\b", 2); return;
    case '\t': out.append("\\t", 2); return;
    case '\n': out.append("\\n", 2); return;
    case '\f': out.append("\\f", 2); return;
    case '\r': out.append("\\r", 2); return;
    default: {
      static constexpr char kHex[] = "0123456789abcdef";
      const char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
      out.append(esc, 6);
    }
  }
}

// Lays out the shortest digits of a finite non-zero float: plain notation
// when the exponent of the first digit lies in [lo, hi], else d.ddde±x.
template <class F>
std::size_t layout_float(F value, char* out, int lo, int hi) {
  char* o = out;
  // Zero is written directly, because its scientific form would not give "0.0"; the sign of -0.0
  // is kept.
  if (value == 0) {
    if (std::signbit(value)) *o++ = '-';
    std::memcpy(o, "0.0", 3);
    return static_cast<std::size_t>(o + 3 - out);
  }
  char sci[48];
  const auto res = std::to_chars(sci, sci + sizeof sci, value, std::chars_format::scientific);
  const char* p = sci;
  if (*p == '-') {
    *o++ = '-';
    ++p;
  }
  char digits[32] = {};
  std::size_t n = 0;
  for (; p < res.ptr && *p != 'e'; ++p) {
    if (*p != '.') digits[n++] = *p;
  }
  // p is at the 'e' of "e+07" / "e-300"
  int e = 0;
  const char* q = p + 1;
  const bool negative_exponent = q < res.ptr && *q == '-';
  // The sign is skipped by hand because from_chars does not accept a '+'.
  if (q < res.ptr && (*q == '+' || *q == '-')) ++q;
  std::from_chars(q, res.ptr, e);
  if (negative_exponent) e = -e;
  if (e >= lo && e <= hi) {
    if (e >= 0) {
      // 1500 arrives as 1.5e+03: the digits are "15" and four integer places are needed, so zeros
      // fill the rest and the result is "1500.0".
      const auto int_digits = static_cast<std::size_t>(e) + 1;
      for (std::size_t i = 0; i < int_digits; ++i) *o++ = i < n ? digits[i] : '0';
      *o++ = '.';
      if (n > int_digits) {
        for (std::size_t i = int_digits; i < n; ++i) *o++ = digits[i];
      } else {
        *o++ = '0';
      }
    } else {
      *o++ = '0';
      *o++ = '.';
      // 0.00012 has exponent -4, so three zeros follow the point before "12".
      for (int i = 0; i < -e - 1; ++i) *o++ = '0';
      for (std::size_t i = 0; i < n; ++i) *o++ = digits[i];
    }
  } else {
    *o++ = digits[0];
    if (n > 1) {
      *o++ = '.';
      for (std::size_t i = 1; i < n; ++i) *o++ = digits[i];
    }
    *o++ = 'e';
    *o++ = e < 0 ? '-' : '+';
    // Writes the exponent without padding: "1e+16" and "1e-7", not "1e-07".
    o = std::to_chars(o, o + 8, e < 0 ? -e : e).ptr;
  }
  return static_cast<std::size_t>(o - out);
}

template <class F>
std::string format_float(F value, int lo, int hi) {
  if (!std::isfinite(value)) return "null";
  char buf[64];
  return std::string(buf, layout_float(value, buf, lo, hi));
}

// Both limits are inclusive. A float of 1e12 is written out in full and 1e13 becomes "1e+13"; for
// doubles the change comes between 1e15 and 1e16.
constexpr int kF32Low = -6, kF32High = 12;
constexpr int kF64Low = -5, kF64High = 15;

}  // namespace

namespace {

// The byte by byte form: copies valid UTF-8 and puts U+FFFD for each broken
// sequence.
void append_checked_string(std::string& out, std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* end = p + s.size();
  while (p < end) {
    // A run of bytes copied unchanged: plain ASCII and valid UTF-8 sequences.
    const auto* run = p;
    for (;;) {
      while (p < end && kEscapeClass[*p] == 0) ++p;
      // Leaves the run at the end or at a byte to escape; a valid sequence is stepped over and the
      // run goes on.
      if (p == end || kEscapeClass[*p] != 2) break;
      std::size_t prefix = 0;
      const std::size_t n = detail::utf8_sequence(p, end, prefix);
      if (n == 0) break;
      p += n;
    }
    out.append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(p - run));
    if (p == end) break;
    if (kEscapeClass[*p] == 1) {
      append_escape(out, *p++);
      continue;
    }
    std::size_t prefix = 0;
    (void)detail::utf8_sequence(p, end, prefix);
    out.append("\xEF\xBF\xBD", 3);  // U+FFFD for the broken sequence
    // At least one byte is always skipped, or the loop would not end. For E2 82 41 the prefix is
    // 2, so one U+FFFD stands for both bytes and the A is copied next.
    p += prefix == 0 ? 1 : prefix;
  }
}

// '\n' and the indentation of the deepest level written from it.
constexpr std::size_t kIndentLevels = 128;
constexpr auto kNewlineIndent = [] {
  std::array<char, 1 + 2 * kIndentLevels> t{};
  t.fill(' ');
  t[0] = '\n';
  return t;
}();

}  // namespace

void append_json_string(std::string& out, std::string_view s) {
  out.push_back('"');
  if (!detail::is_valid_utf8(s)) {
    append_checked_string(out, s);
  } else {
    // Valid text: copy the runs between the bytes to escape in one go.
    const char* p = s.data();
    const char* const end = p + s.size();
    for (;;) {
      const char* q = detail::find_string_special(p, end);
      out.append(p, static_cast<std::size_t>(q - p));
      if (q == end) break;
      append_escape(out, static_cast<unsigned char>(*q));
      p = q + 1;
    }
  }
  out.push_back('"');
}

void Writer::newline_indent() {
  // Two spaces a level: depth 2 takes the newline and four spaces from the table. Deeper levels
  // than it covers are built by hand.
  if (depth_ < kIndentLevels) {
    out_.append(kNewlineIndent.data(), 1 + 2 * static_cast<std::size_t>(depth_));
  } else {
    out_.push_back('\n');
    out_.append(2 * static_cast<std::size_t>(depth_), ' ');
  }
}

void Writer::u64_value(std::uint64_t n) {
  // Enough for the 20 digits of the largest value.
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, n);
  put(buf, static_cast<std::size_t>(r.ptr - buf));
}

void Writer::i64_value(std::int64_t n) {
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, n);
  put(buf, static_cast<std::size_t>(r.ptr - buf));
}

void Writer::f32_value(float f) {
  // JSON has no form for NaN or infinity.
  if (!std::isfinite(f)) return null_value();
  char buf[64];
  put(buf, layout_float(f, buf, kF32Low, kF32High));
}

void Writer::f64_value(double f) {
  if (!std::isfinite(f)) return null_value();
  char buf[64];
  put(buf, layout_float(f, buf, kF64Low, kF64High));
}

std::string format_f32(float f) { return format_float(f, kF32Low, kF32High); }
std::string format_f64(double f) { return format_float(f, kF64Low, kF64High); }

}  // namespace voxmerin::json
