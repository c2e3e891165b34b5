#pragma once

// Single-pass reading of JSON text without a document tree.
//
// TextReader holds the cursor, the nesting budget and the first failure. Its
// operations return false (or Step::Error) once reading has failed; the
// failure is then in error(). The record, list and scalar readers of
// codec.hpp are built from these operations; most code uses read_text<T>()
// from there and never touches a TextReader.

#include <cstdint>
#include <string>
#include <string_view>

#include "voxmerin/json/error.hpp"
#include "voxmerin/json/value.hpp"

namespace voxmerin::json {

// Opening the 128th nested object or array fails with "recursion limit exceeded".
inline constexpr int kNestingLimit = 128;

// A number token as read from text.
struct Number {
  enum class Kind : std::uint8_t { U64, I64, F64 };
  Kind kind = Kind::U64;
  std::uint64_t u = 0;  // Kind::U64
  std::int64_t i = 0;   // Kind::I64 (always negative)
  double f = 0;         // Kind::F64
  std::string_view text;
};

class TextReader {
 public:
  // Checks the UTF-8 of the whole text once: strings of a valid text are
  // then scanned many bytes at a time.
  explicit TextReader(std::string_view text);
  TextReader(const TextReader&) = delete;
  TextReader& operator=(const TextReader&) = delete;

  // Skips whitespace (space, tab, line feed, carriage return) and returns the
  // next byte without consuming it, or -1 at the end of the text.
  int peek() {
    while (p_ < end_) {
      const char c = *p_;
      if (c != ' ' && c != '\n' && c != '\t' && c != '\r') return static_cast<unsigned char>(c);
      ++p_;
    }
    return -1;
  }
  void bump() { ++p_; }

  bool failed() const { return failed_; }
  const ReadError& error() const { return error_; }
  ReadError take_error() { return std::move(error_); }

  // Failures. `fail_at_peek` reports the byte that peek() returned (or the
  // end); `fail_after` reports the last byte consumed. Both return false.
  bool fail_at_peek(JsonKind kind, std::string message);
  bool fail_after(JsonKind kind, std::string message);
  // "invalid type: <found>, expected <expected>" for the value at peek(),
  // which is read (scalars) or only looked at (containers) to name it. A
  // byte that starts no value fails with "expected value", the end of the
  // text with "EOF while parsing a value".
  bool fail_invalid_type(std::string_view expected);
  // "expected value" for a byte that starts no value, or the end-of-text
  // failure; used where a shape cannot start at peek().
  bool fail_expected_value();

  // Consumes the '{' or '[' at peek(), counting one nesting level.
  bool open() {
    if (--remaining_depth_ == 0) return fail_at_peek(JsonKind::Syntax, "recursion limit exceeded");
    ++p_;
    return true;
  }
  void close() { ++remaining_depth_; }

  // Reads the string at peek() (which must be '"') with its escapes decoded.
  // The view points into the text or into a scratch buffer that the next
  // read_string overwrites.
  bool read_string(std::string_view& out);
  // Reads the number at peek() ('-' or a digit).
  bool read_number(Number& out);
  // Reads the literal `word` ("true", "false" or "null") at peek().
  bool read_literal(std::string_view word);
  // Whitespace and the ':' after an object key.
  bool expect_colon();

  enum class Step : std::uint8_t { Item, End, Error };
  // Inside an object whose '{' was consumed: the next key (Item), or the
  // closing '}', which is consumed (End). `first` is true for the first call
  // of an object and cleared by it. The colon is left for expect_colon().
  Step next_key(bool& first, std::string_view& key);
  // Inside an array whose '[' was consumed: Item when an element follows,
  // End when the closing ']' was consumed.
  Step next_element(bool& first);
  // After the last value of a record given as an array: the closing ']', or
  // "trailing comma" / "trailing characters" for surplus elements.
  bool end_fixed_array();

  // Reads and discards one value, checking that it is well-formed. Works
  // without recursion and without the nesting limit.
  bool skip_value();
  // Reads one value into a tree, with the nesting limit; a key repeated in
  // an object keeps its last value.
  bool read_value(Value& out);
  // Whitespace and then the end of the text, else "trailing characters".
  bool finish();

  // The position of the byte before `consumed_end` (see Position).
  Position position_of(const char* consumed_end) const;

 private:
  template <class Sink>
  bool walk(Sink& sink, bool limited);
  Step next_member(bool& first, char close, const char* eof_message, const char* missing_comma);
  bool read_scalar_found(int c, std::string& found);
  bool fail_at(const char* consumed_end, JsonKind kind, std::string message);
  bool read_escaped_string(const char* start, const char* p, std::string_view& out);
  const char* plain_run_end(const char* p) const;

  const char* begin_;
  const char* p_;
  const char* end_;
  bool utf8_valid_;  // the whole text is valid UTF-8
  int remaining_depth_ = kNestingLimit;
  bool failed_ = false;
  ReadError error_;
  std::string scratch_;
};

}  // namespace voxmerin::json
