#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "voxmerin/text_insertion/protected_literals.hpp"
#include "voxmerin/text_insertion/regex.hpp"

namespace voxmerin::text {

// Compiles the program's literal expressions; one that does not compile
// stops the program with "valid protected literal regex".
std::vector<Regex> compile_protected_literal_patterns(const std::vector<std::string>& sources);

// The nine literal expressions, compiled once, in their fixed order.
const std::vector<Regex>& protected_literal_patterns();

// Where the markers of a literal list stand in a text. A marker is found by
// its shape (the marker prefix, decimal digits, "TOKEN", as
// make_protected_literal_marker writes it) and names the newest list entry
// with that marker text below a bound; restoring newest to oldest expands a
// marker inside a literal only when it is older than that literal.
class MarkerTable {
 public:
  MarkerTable() = default;
  explicit MarkerTable(const ProtectedLiteralList& list);

  // Entries are added in list order.
  void add(const std::string& marker, std::size_t index);
  // Forgets the entries from `size` on.
  void truncate(std::size_t size);
  std::size_t size() const { return by_index_.size(); }

  struct Hit {
    std::size_t start = 0;
    std::size_t end = 0;
    std::size_t index = 0;
  };
  // The entries whose marker is `marker`, oldest first; none when there is none.
  const std::vector<std::size_t>* find(std::string_view marker) const;
  // The first marker at or after `from` that names an entry below `bound`.
  std::optional<Hit> next(std::string_view text, std::size_t from, std::size_t bound) const;

 private:
  std::unordered_map<std::string, std::vector<std::size_t>> entries_;
  std::vector<std::string> by_index_;
};

// The length a text takes once its markers are restored, for a list that
// grows (and may be cut back) while it is in use.
class RestoredLengths {
 public:
  explicit RestoredLengths(const ProtectedLiteralList& list) : list_(list) {}

  std::size_t of(std::string_view text);
  // Forgets the entries from `size` on (after the list was cut back to it).
  void truncate(std::size_t size);

 private:
  std::size_t measure(std::string_view text, std::size_t bound) const;
  const ProtectedLiteralList& list_;
  MarkerTable table_;
  std::vector<std::size_t> lengths_;  // of each entry's literal, restored
};

}  // namespace voxmerin::text
