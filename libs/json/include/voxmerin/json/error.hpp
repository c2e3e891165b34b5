#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "voxmerin/json/enum_traits.hpp"

namespace voxmerin {

// The class of a JSON reading failure.
#define VOXMERIN_JSON_KIND(X) \
  X(Io, "io")                 \
  X(Syntax, "syntax")         \
  X(Data, "data")             \
  X(Eof, "eof")
VOXMERIN_JSON_ENUM(JsonKind, VOXMERIN_JSON_KIND);

}  // namespace voxmerin

namespace voxmerin::json {

// Where reading from text stopped: line counted from 1; column counted in
// bytes from the start of the line, the byte at which reading stopped
// included (so the first byte of a line is column 1, and the end of an empty
// last line is column 0).
struct Position {
  std::uint64_t line = 1;
  std::uint64_t column = 0;
  bool operator==(const Position&) const = default;
};

// A reading failure: its class, its message and, when read from text, the
// position. Reading from a parsed value carries no position.
struct ReadError {
  JsonKind kind = JsonKind::Data;
  std::string message;
  std::optional<Position> position;

  // The message, followed by " at line <l> column <c>" when there is a position.
  std::string full_text() const;
  bool operator==(const ReadError&) const = default;
};

// A writing failure (a path that is not valid UTF-8).
struct WriteError {
  std::string message;
  bool operator==(const WriteError&) const = default;
};

}  // namespace voxmerin::json
