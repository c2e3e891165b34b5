// Reads the `text` member of the speech library's result JSON, for example
//   {"lang": "", ..., "text": "привет мир", "timestamps": [0.20, 0.80], ...}
// A small reader of its own until the runner moves to the project's JSON
// library: one top-level object; other members are skipped iteratively;
// anything malformed gives no text.

#include <cstdint>

#include "runner.hpp"

namespace voxmerin {

namespace {

// A forward reader over text it does not own, so the JSON must outlive it. Failure is reported by
// an empty optional or false; the position may by then have moved, so callers give up instead of
// retrying.
class Cursor {
 public:
  explicit Cursor(std::string_view text) : text_(text) {}

  void skip_space() {
    while (pos_ < text_.size() &&
           (text_[pos_] == ' ' || text_[pos_] == '\t' || text_[pos_] == '\n' || text_[pos_] == '\r')) {
      ++pos_;
    }
  }
  // Leading space is consumed even when the character does not match; the character itself is
  // consumed on a match only.
  bool eat(char c) {
    skip_space();
    if (pos_ < text_.size() && text_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }
  bool at_end() const { return pos_ >= text_.size(); }
  // Requires that at_end() is false, as there is no bounds check.
  char peek() const { return text_[pos_]; }

  // A JSON string at the cursor, unescaped.
  std::optional<std::string> string() {
    if (!eat('"')) return std::nullopt;
    std::string out;
    while (pos_ < text_.size()) {
      const char c = text_[pos_++];
      if (c == '"') return out;
      // JSON allows control characters in escaped form only. The cast matters where char is
      // signed: bytes of Cyrillic text would be negative there and be refused as control
      // characters.
      if (static_cast<unsigned char>(c) < 0x20) return std::nullopt;
      if (c != '\\') {
        out += c;
        continue;
      }
      if (pos_ >= text_.size()) return std::nullopt;
      const char e = text_[pos_++];
      switch (e) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          auto unit = hex4();
          if (!unit) return std::nullopt;
          char32_t code = *unit;
          // Characters above U+FFFF are written as two escapes, a high and a low half. substr
          // gives an empty view at the end of the text, so a final high half is simply left
          // unpaired.
          if (code >= 0xD800 && code <= 0xDBFF && text_.substr(pos_, 2) == "\\u") {
            const std::size_t saved = pos_;
            pos_ += 2;
            auto low = hex4();
            if (low && *low >= 0xDC00 && *low <= 0xDFFF) {
              code = 0x10000 + ((code - 0xD800) << 10) + (*low - 0xDC00);
            } else {
              pos_ = saved;
            }
          }
          // A lone half has no valid UTF-8 form, so the replacement character takes its place.
          if (code >= 0xD800 && code <= 0xDFFF) code = 0xFFFD;
          append_utf8(out, code);
          break;
        }
        default: return std::nullopt;
      }
    }
    return std::nullopt;
  }

  // Skips one value of any kind.
  bool skip_value() {
    skip_space();
    // One counter serves braces and brackets alike, since the aim is to find where the value ends.
    // In "[0.20, 0.80]," the inner comma is passed at depth 1, the bracket brings the depth back
    // to 0, and the cursor stops at the last comma.
    int depth = 0;
    while (pos_ < text_.size()) {
      const char c = text_[pos_];
      if (c == '"') {
        // Strings are read properly, so brackets, commas and escaped quotes inside them do not
        // affect the depth.
        if (!string()) return false;
      } else if (c == '{' || c == '[') {
        ++depth;
        ++pos_;
      } else if (c == '}' || c == ']') {
        // This bracket closes the enclosing object, after a number or a literal; it is left for
        // the caller, as is the comma below.
        if (depth == 0) return true;
        --depth;
        ++pos_;
      } else if (c == ',' && depth == 0) {
        return true;
      } else {
        ++pos_;
      }
      if (depth == 0 && (c == '"' || c == '}' || c == ']')) return true;
    }
    return depth == 0;
  }

 private:
  std::optional<char32_t> hex4() {
    // Checked once up front, so the loop can read four characters without testing the end each
    // time.
    if (pos_ + 4 > text_.size()) return std::nullopt;
    char32_t value = 0;
    for (int i = 0; i < 4; ++i) {
      const char h = text_[pos_++];
      value <<= 4;
      if (h >= '0' && h <= '9') value |= static_cast<char32_t>(h - '0');
      else if (h >= 'a' && h <= 'f') value |= static_cast<char32_t>(h - 'a' + 10);
      else if (h >= 'A' && h <= 'F') value |= static_cast<char32_t>(h - 'A' + 10);
      else return std::nullopt;
    }
    return value;
  }

  // Expects no surrogates; string() has replaced them by this point. U+043F, for example, takes
  // two bytes: 0xC0 | 0x10 is 0xD0, and 0x80 | 0x3F is 0xBF.
  static void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }

  std::string_view text_;
  std::size_t pos_ = 0;
};

}  // namespace

std::optional<std::string> result_json_text(std::string_view json) {
  Cursor cursor(json);
  if (!cursor.eat('{')) return std::nullopt;
  if (cursor.eat('}')) return std::nullopt;
  while (true) {
    cursor.skip_space();
    auto key = cursor.string();
    if (!key || !cursor.eat(':')) return std::nullopt;
    cursor.skip_space();
    // The first top-level match ends the reading, so what follows it is not examined. A "text" key
    // inside a nested value cannot match, because skip_value passes over the whole value.
    if (*key == "text") {
      if (cursor.at_end() || cursor.peek() != '"') return std::nullopt;
      return cursor.string();
    }
    if (!cursor.skip_value()) return std::nullopt;
    if (cursor.eat(',')) continue;
    return std::nullopt;  // end of object without a text member, or malformed
  }
}

}  // namespace voxmerin
