/*
 * Turns a raw transcript into text ready to insert at the caret. format_text_for_insertion
 * optionally reads the surrounding text, then format_transcript runs a fixed chain of steps on one
 * string. Replacement happens midway and hands over a list of literals; the spacing, period and
 * case steps after it run before those literals are restored, so the order of the chain matters.
 * The remaining helpers each perform one step and keep no state.
 */
#include "voxmerin/text_insertion/text_formatter.hpp"

#include "unicode_text.hpp"
#include "voxmerin/text_insertion/autoreplace.hpp"
#include "voxmerin/text_insertion/number_words.hpp"
#include "voxmerin/text_insertion/protected_literals.hpp"
#include "voxmerin/text_insertion/support_routines.hpp"

namespace voxmerin {

namespace {

// An absent character is in no set, so callers can pass a missing neighbour without checking it
// first.
bool in(std::optional<char32_t> c, std::u32string_view set) { return c && set.find(*c) != std::u32string_view::npos; }

bool is_ascii_punctuation(char32_t c) {
  return (c >= 0x21 && c <= 0x2F) || (c >= 0x3A && c <= 0x40) || (c >= 0x5B && c <= 0x60) || (c >= 0x7B && c <= 0x7E);
}
bool is_removable_punctuation(char32_t c) { return is_ascii_punctuation(c) || in(c, U"«»“”„"); }
// Wider than the removable set by the em dash and the ellipsis: both count as ending a line, yet
// remove_punctuation leaves them in place.
bool is_terminal_mark(char32_t c) { return is_ascii_punctuation(c) || in(c, U"«»—“”„…"); }

constexpr std::u32string_view kClosingMarks = U"!\"'),.:;?]}“”»";
constexpr std::u32string_view kSpaceAfterMarks = U"!\"'),.:;?]}“”»-—";
// Straight quotes appear here and in kClosingMarks because they can open or close, so no space is
// added on either side of them.
constexpr std::u32string_view kOpeningEnds = U"\n\r\"'([{«“„";
constexpr std::u32string_view kSentenceNeutral = U"\"'()-<>[]{}«»—“”„";
constexpr std::u32string_view kSentenceEnds = U"\n\r.!?…";
constexpr std::u32string_view kSpacingPunctuation = U"!,.:;?";

bool is_letter(char32_t c) { return text::is_alphabetic(c); }
bool is_letter_or_numeric(char32_t c) { return is_letter(c) || text::is_numeric(c); }

// Step 3: punctuation removed, horizontal white space runs collapsed, trimmed.
std::string remove_punctuation(std::string_view s) {
  std::string out;
  bool in_space = false;
  for (std::size_t i = 0; i < s.size();) {
    const DecodedChar d = decode_utf8_at(s, i);
    i += d.len;
    // in_space is left as it is, so "a - b" becomes "a b" with one space. Punctuation inside a
    // word closes up: "well-known" becomes "wellknown".
    if (is_removable_punctuation(d.cp)) continue;
    if (text::is_horizontal_space(d.cp)) {
      if (!in_space) out += ' ';
      in_space = true;
      continue;
    }
    in_space = false;
    append_utf8(out, d.cp);
  }
  return std::string(trim_unicode_white_space(out));
}

// from must not be empty, or the search would never advance. Inserted text is not searched again,
// because matching reads s and not out.
std::string replace_all(std::string_view s, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(s.size());
  std::size_t copied = 0;
  for (std::size_t pos = s.find(from); pos != std::string_view::npos; pos = s.find(from, copied)) {
    out.append(s.substr(copied, pos - copied));
    out.append(to);
    copied = pos + from.size();
  }
  out.append(s.substr(copied));
  return out;
}

// Step 11: a capital at the start of every sentence.
std::string sentence_case(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  bool at_start = true;
  for (std::size_t i = 0; i < s.size();) {
    const DecodedChar d = decode_utf8_at(s, i);
    i += d.len;
    if (at_start) {
      if (text::is_lowercase(d.cp)) {
        out += text::upper_char(d.cp);
        at_start = false;
        continue;
      }
      // White space, quotes and brackets keep the sentence start pending, so "ok. (yes" becomes
      // "Ok. (Yes". Anything else, such as a digit, uses it up: "3 apples" stays as it is.
      if (!(is_unicode_white_space(d.cp) || in(d.cp, kSentenceEnds) || in(d.cp, kSentenceNeutral))) at_start = false;
    } else if (in(d.cp, kSentenceEnds)) {
      at_start = true;
    }
    append_utf8(out, d.cp);
  }
  return out;
}

// Step 12 with a caret context.
std::string adjust_to_context(std::string s, const TextContext& ctx, bool capitalize) {
  if (capitalize) {
    std::optional<char32_t> b;
    for (std::size_t end = ctx.before.size(); end > 0;) {
      const DecodedChar d = decode_utf8_before(ctx.before, end);
      if (!text::is_horizontal_space(d.cp)) {
        b = d.cp;
        break;
      }
      end -= d.len;
    }
    const bool starts_sentence = !b || in(b, U"\n\r.!?");
    for (std::size_t i = 0; i < s.size();) {
      const DecodedChar d = decode_utf8_at(s, i);
      if (is_letter(d.cp)) {
        // A marker at the first letter keeps its case, since the later restore needs its text
        // unchanged. The search stops there and does not move on to the next word.
        if (!std::string_view(s).substr(i).starts_with(kProtectedLiteralMarkerPrefix)) {
          s.replace(i, d.len, starts_sentence ? text::upper_char(d.cp) : text::lower_char(d.cp));
        }
        break;
      }
      i += d.len;
    }
  }
  std::optional<char32_t> a;
  for (std::size_t i = 0; i < ctx.after.size();) {
    const DecodedChar d = decode_utf8_at(ctx.after, i);
    if (!text::is_horizontal_space(d.cp)) {
      a = d.cp;
      break;
    }
    i += d.len;
  }
  // The period would cut a sentence that continues after the caret: "Hello." before " world"
  // becomes "Hello". This can empty s, which is why the spacing checks below test for that.
  if (a && (in(a, kClosingMarks) || text::is_lowercase(*a) || text::is_numeric(*a)) && !s.empty() && s.back() == '.')
    s.pop_back();

  bool leading = false;
  if (!s.empty() && !in(text::first_char(s), kClosingMarks) && !ctx.before.empty()) {
    // This looks at the character directly before the caret, not at b, so an existing space
    // prevents a second one.
    const char32_t c = *text::last_char(ctx.before);
    leading = !text::is_horizontal_space(c) && (is_letter_or_numeric(c) || in(c, kSpaceAfterMarks));
  }
  bool trailing = false;
  if (!s.empty() && !in(text::last_char(s), kOpeningEnds)) {
    const auto f = text::first_char(ctx.after);
    // With nothing after the caret a space is still added, so that further typing starts a new
    // word.
    trailing = !f || (!text::is_horizontal_space(*f) && is_letter_or_numeric(*f));
  }
  if (leading) s.insert(0, " ");
  if (trailing) s += ' ';
  return s;
}

}  // namespace

std::string apply_trailing_period_rule(std::string_view line, bool add) {
  std::string_view rest = line;
  std::string_view brk;
  // The two-character break is tested first; otherwise the carriage return would count as content
  // and a period would land after it.
  if (rest.ends_with("\r\n")) {
    brk = rest.substr(rest.size() - 2);
  } else if (rest.ends_with('\n')) {
    brk = rest.substr(rest.size() - 1);
  }
  rest.remove_suffix(brk.size());
  if (rest.empty()) return std::string(line);
  std::size_t content_end = rest.size();
  while (content_end > 0 && (rest[content_end - 1] == ' ' || rest[content_end - 1] == '\t')) --content_end;
  // Blank lines come back unchanged, so adding periods never puts one on an empty line.
  if (content_end == 0) return std::string(line);
  std::string content(rest.substr(0, content_end));
  if (add) {
    if (!is_terminal_mark(*text::last_char(content))) content += '.';
  } else {
    while (!content.empty() && content.back() == '.') content.pop_back();
  }
  return content + std::string(rest.substr(content_end)) + std::string(brk);
}

// Removes space before punctuation, adds it after, and collapses runs of blanks, so "a ,b" becomes
// "a, b". Numbers are exempt: "3.14" and "12:30" stay whole.
std::string normalize_spacing(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 8);
  // The last two characters written (p and the one before it).
  std::optional<char32_t> p;
  std::optional<char32_t> before_p;
  auto write = [&](char32_t c) {
    append_utf8(out, c);
    before_p = p;
    p = c;
  };
  std::size_t i = 0;
  while (i < s.size()) {
    const DecodedChar d = decode_utf8_at(s, i);
    if (text::is_horizontal_space(d.cp)) {
      std::size_t j = i;
      while (j < s.size()) {
        const DecodedChar e = decode_utf8_at(s, j);
        if (!text::is_horizontal_space(e.cp)) break;
        j += e.len;
      }
      std::optional<char32_t> n;
      std::optional<char32_t> after_n;
      if (j < s.size()) {
        const DecodedChar e = decode_utf8_at(s, j);
        n = e.cp;
        if (j + e.len < s.size()) after_n = decode_utf8_at(s, j + e.len).cp;
      }
      i = j;
      if (in(n, kSpacingPunctuation)) continue;
      if (in(p, U",.:") && before_p && text::is_numeric(*before_p) && n && text::is_numeric(*n)) {
        // A blank inside a number is dropped, so "3. 14" becomes "3.14". After a comma this
        // happens only if a single digit follows: "1, 5" becomes "1,5", but "10, 20" keeps its
        // space as a list.
        if (*p != U',' || !(after_n && text::is_numeric(*after_n))) continue;
      }
      // An unset p differs from both characters, so a leading run is still written as one space.
      if (p != U' ' && p != U'\t') write(U' ');
      continue;
    }
    write(d.cp);
    i += d.len;
    // The mark has just been written, so before_p is now the character in front of it.
    if (in(d.cp, kSpacingPunctuation) && i < s.size()) {
      const char32_t next = decode_utf8_at(s, i).cp;
      if (is_letter_or_numeric(next)) {
        const bool keeps_number = in(d.cp, U",.:") && before_p && text::is_numeric(*before_p) && text::is_numeric(next);
        if (!keeps_number) write(U' ');
      }
    }
  }
  return out;
}

std::string format_transcript(std::string_view input, const std::optional<TextContext>& context,
                              const TextFormattingOptions& options) {
  std::string s(trim_unicode_white_space(input));
  if (s.empty()) return {};
  if (options.convertNumbers) s = convert_number_words(s);
  if (!options.addPunctuation) s = remove_punctuation(s);
  if (options.capitalizeFirstWord) {
    // Removing punctuation can leave nothing, and there would be no first character to decode.
    if (!s.empty()) {
      const DecodedChar d = decode_utf8_at(s, 0);
      s.replace(0, d.len, text::upper_char(d.cp));
    }
  } else {
    s = text::to_lower(s);
  }
  s = apply_trailing_period_per_line(s, options.addTrailingPeriod);
  s = normalize_spacing(s);
  ProtectedLiteralList literals;
  // literals starts empty and is passed on to the strip and restore steps below.
  s = apply_autoreplacements(std::move(s), options, options.addTrailingPeriod, literals);
  if (options.replaceTypography) {
    s = replace_all(s, "«", "\"");
    s = replace_all(s, "»", "\"");
    s = replace_all(s, "—", "-");
  }
  // Spacing and periods are applied a second time because replacements may have introduced new
  // punctuation or blanks.
  s = normalize_spacing(s);
  s = apply_trailing_period_per_line(s, options.addTrailingPeriod);
  if (options.capitalizeFirstWord) s = sentence_case(s);
  if (context) {
    s = adjust_to_context(std::move(s), *context, options.capitalizeFirstWord);
  } else if (s.empty()) {
    // Input that was not blank but lost all its characters still yields a space, unlike blank
    // input, which returned empty at the top.
    s = " ";
  } else if (!in(text::last_char(s), U"\n\r")) {
    s += ' ';
  }
  s = strip_period_after_protected_literals(s, literals);
  s = restore_protected_literals(std::move(s), literals);
  // Uppercasing comes after the restore, so it covers the literals too and cannot alter a marker
  // before it is looked up.
  if (options.uppercaseText) s = text::to_upper(s);
  return s;
}

TextForInsertion format_text_for_insertion(SharedTextContextProvider& provider, std::string_view text,
                                           const TextFormattingOptions& options) {
  TextForInsertion result;
  std::optional<TextContext> context;
  if (options.smartInsertion) {
    // The lock covers only the provider check and the read; formatting runs after it is released.
    // Without a provider, context stays empty and the text is formatted as if smart insertion were
    // off.
    std::lock_guard<std::mutex> guard(provider.lock);
    if (provider.provider) {
      TextContextRead read = provider.provider->read_text_context();
      context = std::move(read.context);
      result.contextIssue = read.issue;
    }
  }
  result.text = format_transcript(text, context, options);
  return result;
}

}  // namespace voxmerin
