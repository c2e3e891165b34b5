/*
 * Turns Russian number words in a text into digits, then splits long digit runs into groups of
 * three. The first pass walks the text by letter runs, looks each one up in a table built once,
 * and extends a sequence while the grammar check lets the next word join; the sequence is then
 * summed and written as one number. The second pass runs over that result, so digits already
 * present in the input are grouped too. Four-digit runs that look like a year are left whole.
 */
#include "voxmerin/text_insertion/number_words.hpp"

#include <array>
#include <limits>
#include <unordered_map>
#include <vector>

#include "unicode_text.hpp"

namespace voxmerin {

namespace {

using Kind = NumberWordKind;

struct Entry {
  std::uint64_t value;
  Kind kind;
  std::string_view forms;  // space-separated
};

// Forms are written with "е" in place of "ё" because lookup_number_word folds the letter before
// searching. A form spelled with "ё" here would not be found.
constexpr std::array<Entry, 40> kVocabulary = {{
    {0, Kind::unit, "ноль нуля нулю нулем нуле"},
    {1, Kind::unit, "один одна одно одного одной одному одним одном одну"},
    {2, Kind::unit, "два две двух двум двумя"},
    {3, Kind::unit, "три трех трем тремя"},
    {4, Kind::unit, "четыре четырех четырем четырьмя"},
    {5, Kind::unit, "пять пяти пятью"},
    {6, Kind::unit, "шесть шести шестью"},
    {7, Kind::unit, "семь семи семью"},
    {8, Kind::unit, "восемь восьми восемью восьмью"},
    {9, Kind::unit, "девять девяти девятью"},
    {10, Kind::teen, "десять десяти десятью"},
    {11, Kind::teen, "одиннадцать одиннадцати одиннадцатью"},
    {12, Kind::teen, "двенадцать двенадцати двенадцатью"},
    {13, Kind::teen, "тринадцать тринадцати тринадцатью"},
    {14, Kind::teen, "четырнадцать четырнадцати четырнадцатью"},
    {15, Kind::teen, "пятнадцать пятнадцати пятнадцатью"},
    {16, Kind::teen, "шестнадцать шестнадцати шестнадцатью"},
    {17, Kind::teen, "семнадцать семнадцати семнадцатью"},
    {18, Kind::teen, "восемнадцать восемнадцати восемнадцатью"},
    {19, Kind::teen, "девятнадцать девятнадцати девятнадцатью"},
    {20, Kind::ten, "двадцать двадцати двадцатью"},
    {30, Kind::ten, "тридцать тридцати тридцатью"},
    {40, Kind::ten, "сорок сорока"},
    {50, Kind::ten, "пятьдесят пятидесяти пятьюдесятью"},
    {60, Kind::ten, "шестьдесят шестидесяти шестьюдесятью"},
    {70, Kind::ten, "семьдесят семидесяти семьюдесятью"},
    {80, Kind::ten, "восемьдесят восьмидесяти восьмьюдесятью"},
    {90, Kind::ten, "девяносто девяноста"},
    {100, Kind::hundred, "сто ста"},
    {200, Kind::hundred, "двести двухсот двумстам двумястами двухстах"},
    {300, Kind::hundred, "триста трехсот тремстам тремястами трехстах"},
    {400, Kind::hundred, "четыреста четырехсот четыремстам четырьмястами четырехстах"},
    {500, Kind::hundred, "пятьсот пятисот пятистам пятьюстами пятистах"},
    {600, Kind::hundred, "шестьсот шестисот шестистам шестьюстами шестистах"},
    {700, Kind::hundred, "семьсот семисот семистам семьюстами семистах"},
    {800, Kind::hundred, "восемьсот восьмисот восьмистам восьмистах восьмьюстами"},
    {900, Kind::hundred, "девятьсот девятисот девятистам девятьюстами девятистах"},
    {1000, Kind::scale, "тысяча тысячи тысяче тысячу тысячей тысячею тысяч тысячам тысячами тысячах"},
    {1000000, Kind::scale,
     "миллион миллиона миллиону миллионом миллионе миллионы миллионов миллионам миллионами "
     "миллионах"},
    {1000000000, Kind::scale,
     "миллиард миллиарда миллиарду миллиардом миллиарде миллиарды миллиардов миллиардам "
     "миллиардами миллиардах"},
}};

// The map owns copies of the forms and is built on the first call; later calls share it.
const std::unordered_map<std::string, NumberWord>& vocabulary() {
  static const auto table = [] {
    std::unordered_map<std::string, NumberWord> t;
    for (const Entry& e : kVocabulary) {
      std::size_t start = 0;
      while (start < e.forms.size()) {
        std::size_t space = e.forms.find(' ', start);
        // The last form has no space after it, so it ends at the end of the string. `start` then
        // lands one past the end and stops the loop.
        if (space == std::string_view::npos) space = e.forms.size();
        t.emplace(std::string(e.forms.substr(start, space - start)), NumberWord{e.value, e.kind});
        start = space + 1;
      }
    }
    return t;
  }();
  return table;
}

// Compared as whole lower-case words. "г." also matches, since the full stop ends the letter run.
constexpr std::array<std::string_view, 6> kYearWords = {"г", "гг", "год", "года", "году", "годом"};

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
// Both helpers test before computing, so a result too large becomes kMax instead of wrapping
// round. The `a != 0` test in sat_mul also guards the division.
std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) { return a > kMax - b ? kMax : a + b; }
std::uint64_t sat_mul(std::uint64_t a, std::uint64_t b) { return (a != 0 && b > kMax / a) ? kMax : a * b; }

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Whether a word may join the sequence. `group` holds the kinds of the
// non-scale words since the last scale word (or the start).
bool accepts(const NumberWord& w, const std::vector<Kind>& group, std::optional<std::uint64_t> last_scale) {
  const bool after_scale = group.empty() && last_scale.has_value();
  // Stays empty when the group is empty, and an empty optional compares unequal to every Kind, so
  // the tests below need no separate check.
  const auto last = group.empty() ? std::optional<Kind>() : group.back();
  switch (w.kind) {
    case Kind::unit:
      // сто пять, двадцать пять, сто двадцать пять, две тысячи пять
      return after_scale || last == Kind::ten || (group.size() == 1 && last == Kind::hundred);
    case Kind::teen:
    case Kind::ten:
      // сто двадцать, две тысячи двадцать
      return after_scale || (group.size() == 1 && last == Kind::hundred);
    // The first word is placed in the group by the caller, so an empty group here means a scale
    // word has just been read. "сто двести" therefore stays two numbers, 100 and 200.
    case Kind::hundred: return group.empty();
    // A scale needs a counting word since the previous scale and must be smaller than that scale.
    // "два миллиона три тысячи" is one number, 2003000.
    case Kind::scale: return !group.empty() && (!last_scale || *last_scale > w.value);
  }
  return false;
}

// Whether the nearest non-white-space character before `pos` is a digit.
bool digit_before(std::string_view s, std::size_t pos) {
  while (pos > 0) {
    const auto d = decode_utf8_before(s, pos);
    if (!is_unicode_white_space(d.cp)) return d.cp >= U'0' && d.cp <= U'9';
    pos -= d.len;
  }
  return false;
}

// `read` marks how far the input has been copied. Everything outside a number sequence,
// punctuation and spacing included, goes to the output unchanged.
std::string words_to_digits(std::string_view s) {
  std::string out;
  std::size_t read = 0;
  while (true) {
    const auto run = next_letter_run(s, read);
    if (!run) break;
    const auto first = lookup_number_word(s.substr(run->start, run->end - run->start));
    // A scale word right after digits ("5 тысяч") is left as it stands:
    // alone it would count once and read as a separate number.
    if (!first || (first->kind == Kind::scale && digit_before(s, run->start))) {
      out.append(s.substr(read, run->end - read));
      read = run->end;
      continue;
    }
    out.append(s.substr(read, run->start - read));
    std::vector<NumberWord> words{*first};
    std::vector<Kind> group;
    std::optional<std::uint64_t> last_scale;
    // A leading scale word leaves the group empty, so hundreds, tens or units may follow it
    // directly: "тысяча двести" becomes 1200.
    if (first->kind == Kind::scale) {
      last_scale = first->value;
    } else {
      group.push_back(first->kind);
    }
    std::size_t end = run->end;
    while (true) {
      const auto next = next_letter_run(s, end);
      // next_letter_run skips over any non-letters, so the gap must be checked. With a comma or a
      // digit in it the sequence ends, and "пять, шесть" keeps its comma.
      if (!next || !text::all_chars(s.substr(end, next->start - end), is_unicode_white_space)) break;
      const auto w = lookup_number_word(s.substr(next->start, next->end - next->start));
      if (!w || !accepts(*w, group, last_scale)) break;
      words.push_back(*w);
      if (w->kind == Kind::scale) {
        group.clear();
        last_scale = w->value;
      } else {
        group.push_back(w->kind);
      }
      // Moves only past accepted words. A refused word is read again by the outer loop as a
      // possible start of a new sequence, so "пять шесть" gives "5 6".
      end = next->end;
    }
    std::uint64_t sum = 0;
    std::uint64_t total = 0;
    // `sum` collects the words since the last scale and `total` the finished scales. For "две
    // тысячи двадцать пять", sum 2 becomes total 2000, then sum reaches 25 and the result is 2025.
    for (const NumberWord& w : words) {
      if (w.kind == Kind::scale) {
        // A scale word with nothing before it counts once, so "тысяча" alone is 1000.
        total = sat_add(total, sat_mul(std::max<std::uint64_t>(sum, 1), w.value));
        sum = 0;
      } else {
        sum = sat_add(sum, w.value);
      }
    }
    out += std::to_string(sat_add(total, sum));
    read = end;
  }
  out.append(s.substr(read));
  return out;
}

bool is_date_separator(char c) { return c == '-' || c == '.' || c == '/'; }

// Length of the run of ASCII digits starting at `pos`.
std::size_t digits_at(std::string_view s, std::size_t pos) {
  std::size_t n = 0;
  while (pos + n < s.size() && is_digit(s[pos + n])) ++n;
  return n;
}

// group_digits asks this only for runs of four digits; `start` and `end` are byte offsets of the
// run in `s`.
bool looks_like_year(std::string_view s, std::size_t start, std::size_t end) {
  // 12.05.2024, 5/2024: a separator after a number of one or two digits.
  if (start >= 2 && is_date_separator(s[start - 1])) {
    std::size_t n = 0;
    while (start - 1 - n > 0 && is_digit(s[start - 2 - n])) ++n;
    if (n == 1 || n == 2) return true;
  }
  // 2024-05-12, 2024.5, 2024-05
  if (end < s.size() && is_date_separator(s[end])) {
    const std::size_t n = digits_at(s, end + 1);
    if (n == 1 || n == 2) {
      const std::size_t after = end + 1 + n;
      if (after == s.size() || !is_date_separator(s[after])) return true;
      // After a second separator a third number of one or two digits is required: 2024-05-12
      // passes here, 2024-05-123 does not.
      const std::size_t m = digits_at(s, after + 1);
      if ((m == 1 || m == 2) && (after + 1 + m == s.size() || !is_digit(s[after + 1 + m]))) return true;
    }
  }
  return starts_with_year_word(s.substr(end));
}

std::string group_digits(std::string_view s) {
  std::string out;
  // A run of n digits gains fewer than n / 3 + 1 spaces, and this reserve covers them all.
  out.reserve(s.size() + s.size() / 3);
  std::size_t i = 0;
  while (i < s.size()) {
    // Working byte by byte is enough: in UTF-8 no byte of a multi-byte character falls in the
    // ASCII digit range.
    if (!is_digit(s[i])) {
      out += s[i++];
      continue;
    }
    const std::size_t n = digits_at(s, i);
    const std::string_view run = s.substr(i, n);
    if (n <= 3 || (n == 4 && looks_like_year(s, i, i + n))) {
      out.append(run);
    } else {
      // The short group comes first. "1234567" has head 1 and gives "1 234 567"; with six digits
      // head is 0, and the `g != 0` test prevents a leading space.
      std::size_t head = n % 3;
      out.append(run.substr(0, head));
      for (std::size_t g = head; g < n; g += 3) {
        if (g != 0) out += ' ';
        out.append(run.substr(g, 3));
      }
    }
    i += n;
  }
  return out;
}

}  // namespace

std::optional<NumberWord> lookup_number_word(std::string_view word) {
  std::string lower = text::to_lower(word);
  // Lower-casing comes first so that "Ё" is folded as well. The search resumes at the replaced
  // letter, which no longer matches, so the loop moves on.
  for (std::size_t pos = lower.find("ё"); pos != std::string::npos; pos = lower.find("ё", pos))
    lower.replace(pos, std::string_view("ё").size(), "е");
  const auto& table = vocabulary();
  auto it = table.find(lower);
  if (it == table.end()) return std::nullopt;
  return it->second;
}

// Returns a half-open byte range that is never empty, or nothing when no letter is left from
// `from` on.
std::optional<TextRange> next_letter_run(std::string_view s, std::size_t from) {
  std::size_t i = from;
  while (i < s.size()) {
    const auto d = decode_utf8_at(s, i);
    if (text::is_alphabetic(d.cp)) break;
    i += d.len;
  }
  if (i >= s.size()) return std::nullopt;
  std::size_t end = i;
  while (end < s.size()) {
    const auto d = decode_utf8_at(s, end);
    if (!text::is_alphabetic(d.cp)) break;
    end += d.len;
  }
  return TextRange{i, end};
}

// White space before the word is optional, and the whole letter run must match: "год" counts,
// "годовой" does not.
bool starts_with_year_word(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto d = decode_utf8_at(s, i);
    if (!is_unicode_white_space(d.cp)) break;
    i += d.len;
  }
  std::size_t end = i;
  while (end < s.size()) {
    const auto d = decode_utf8_at(s, end);
    if (!text::is_alphabetic(d.cp)) break;
    end += d.len;
  }
  const std::string word = text::to_lower(s.substr(i, end - i));
  for (std::string_view y : kYearWords)
    if (word == y) return true;
  return false;
}

// Words must be converted first so that their digits are grouped too: "пять тысяч" becomes "5000"
// and then "5 000".
std::string convert_number_words(std::string_view text) { return group_digits(words_to_digits(text)); }

}  // namespace voxmerin
