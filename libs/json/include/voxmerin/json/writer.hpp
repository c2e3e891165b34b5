#pragma once

// The JSON text writer: one growable buffer, compact or pretty.
//
// `expected_size` is the size the caller expects the text to reach (for a
// file it rewrites, the size it had last time): the buffer is reserved once
// for it, with a little room to grow, instead of doubling from a small start.
//
// Compact: no whitespace outside strings. Pretty: one member a line, two
// spaces of indentation a level, ": " after keys, empty containers as "{}"
// and "[]", line feeds only, and no line break after the document.
//
//   Writer w(Writer::Style::Pretty);
//   w.begin_object();
//   w.field("a", std::vector<std::uint64_t>{1, 2});   // key + value (codec.hpp)
//   w.key("b"); w.begin_object(); w.end_object();
//   w.end_object();
//   auto text = std::move(w).finish();   // Result<std::string, WriteError>
//
// Strings are escaped as the program's files need: \b \t \n \f \r, other
// control characters as \u00xx (lower-case hex), '"' and '\' with a backslash,
// everything else (including '/', U+007F and all non-ASCII characters) as its
// UTF-8 bytes. Bytes that are not valid UTF-8 are written as U+FFFD, so the
// output is always valid UTF-8.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "voxmerin/common/result.hpp"
#include "voxmerin/json/error.hpp"

namespace voxmerin::json {

template <class T, class Enable>
struct Codec;

// Appends `s` as a JSON string (quotes, escapes, U+FFFD for invalid bytes).
void append_json_string(std::string& out, std::string_view s);

class Writer {
 public:
  enum class Style : std::uint8_t { Compact, Pretty };

  explicit Writer(Style style = Style::Compact, std::size_t expected_size = 0) : style_(style) {
    out_.reserve(expected_size == 0 ? 128 : expected_size + expected_size / 16 + 128);
  }

  Style style() const { return style_; }
  bool pretty() const { return style_ == Style::Pretty; }

  void begin_object() { open('{'); }
  void end_object() { close('}'); }
  void begin_array() { open('['); }
  void end_array() { close(']'); }

  // Starts a member of the innermost object: separator, indentation, the key
  // and the colon. The value follows with one of the value calls.
  void key(std::string_view k) {
    separator();
    append_string(k);
    if (pretty()) {
      out_.append(": ", 2);
    } else {
      out_.push_back(':');
    }
  }
  // Starts an element of the innermost array.
  void element() { separator(); }

  void null_value() { put("null", 4); }
  void bool_value(bool b) { b ? put("true", 4) : put("false", 5); }
  void u64_value(std::uint64_t n);
  void i64_value(std::int64_t n);
  // Shortest text that reads back at the value's own width; NaN and the
  // infinities are written as null.
  void f32_value(float f);
  void f64_value(double f);
  void string_value(std::string_view s) {
    append_string(s);
    has_value_ = true;
  }

  // key(k) and the value written by its codec (codec.hpp).
  template <class T>
  void field(std::string_view k, const T& value) {
    key(k);
    Codec<T, void>::write(*this, value);
  }

  // Records the first error; the document then fails as a whole.
  void fail(std::string message) {
    if (!error_) error_ = std::move(message);
  }
  bool failed() const { return error_.has_value(); }

  // The finished document, or the first error (the partial text is dropped).
  Result<std::string, WriteError> finish() && {
    if (error_) return make_err(WriteError{std::move(*error_)});
    return std::move(out_);
  }
  const std::string& buffer() const { return out_; }

 private:
  void put(const char* s, std::size_t n) {
    out_.append(s, n);
    has_value_ = true;
  }
  void separator() {
    if (has_value_) out_.push_back(',');
    if (pretty()) newline_indent();
  }
  void newline_indent();
  void open(char c) {
    out_.push_back(c);
    ++depth_;
    has_value_ = false;
  }
  void close(char c) {
    --depth_;
    if (has_value_ && pretty()) newline_indent();
    out_.push_back(c);
    has_value_ = true;
  }
  void append_string(std::string_view s) { append_json_string(out_, s); }

  std::string out_;
  std::uint32_t depth_ = 0;
  bool has_value_ = false;
  Style style_;
  std::optional<std::string> error_;
};

// Float texts as the writers produce them ("0.1", "1e+13", "-0.0"); NaN and
// the infinities give "null".
std::string format_f32(float f);
std::string format_f64(double f);

}  // namespace voxmerin::json
