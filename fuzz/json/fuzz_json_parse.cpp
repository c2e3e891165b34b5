// Feeds arbitrary bytes to the tree parse and to the single-pass record
// readers. Checks that nothing crashes or overflows the stack, that a parsed
// value written back (compact and pretty) parses to the same value, and that
// a failure always carries a position inside the input. A failure before the
// end of the text is also compared with the byte-by-byte string path, which a
// byte that is not UTF-8 appended to the text forces: both must agree.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "voxmerin/json/json.hpp"

namespace voxmerin {
#define VOXMERIN_FUZZ_MODE(X) \
  X(Hold, "hold")             \
  X(Toggle, "toggle")
VOXMERIN_JSON_ENUM(FuzzMode, VOXMERIN_FUZZ_MODE);
}  // namespace voxmerin

namespace {

struct Leaf {
  std::uint64_t count = 0;
  float level = 0;
  std::optional<std::string> label;
  voxmerin::FuzzMode mode = voxmerin::FuzzMode::Hold;
};

struct Strict {
  std::uint64_t a = 0;
  std::int32_t b = 0;
};

struct Root {
  Strict strict;
  std::vector<Leaf> items;
  std::map<std::string, std::uint64_t> counts;
  std::optional<Leaf> last;
  bool enabled = true;
  voxmerin::json::Value extra;
};

}  // namespace

namespace voxmerin {

template <>
struct json::Record<Leaf> {
  static constexpr std::string_view name = "Leaf";
  static constexpr auto fields =
      std::tuple{json::required("count", &Leaf::count), json::defaulted("level", &Leaf::level),
                 json::defaulted("label", &Leaf::label), json::defaulted("mode", &Leaf::mode)};
};

template <>
struct json::Record<Strict> {
  static constexpr std::string_view name = "Strict";
  static constexpr auto unknown_keys = json::UnknownKeys::Reject;
  static constexpr auto fields = std::tuple{json::required("a", &Strict::a), json::required("b", &Strict::b)};
};

template <>
struct json::Record<Root> {
  static constexpr std::string_view name = "Root";
  static constexpr auto fields =
      std::tuple{json::required("strict", &Root::strict),    json::defaulted("items", &Root::items),
                 json::defaulted("counts", &Root::counts),   json::defaulted("last", &Root::last),
                 json::defaulted("enabled", &Root::enabled), json::defaulted("extra", &Root::extra)};
};

}  // namespace voxmerin

namespace {

void check_position(const voxmerin::json::ReadError& e, std::string_view text) {
  if (!e.position || e.position->line < 1 || e.position->column > text.size()) std::abort();
}

// `read` fails on `text` with `e`: unless the failure is at the end of the
// text, the same text with an invalid byte appended fails the same way.
template <class Read>
void check_checked_path(const voxmerin::json::ReadError& e, std::string_view text, Read read) {
  const auto last_line = text.rfind('\n');
  const voxmerin::json::Position end{1 + static_cast<std::uint64_t>(std::count(text.begin(), text.end(), '\n')),
                                     last_line == std::string_view::npos ? text.size() : text.size() - last_line - 1};
  if (e.kind == voxmerin::JsonKind::Eof || e.position == end) return;
  std::string checked(text);
  checked += '\xff';
  auto again = read(checked);
  if (again.ok() || !(again.error() == e)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace json = voxmerin::json;
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  auto value = json::parse(text);
  if (value.ok()) {
    for (auto written : {json::to_compact(*value), json::to_pretty(*value)}) {
      if (!written.ok()) std::abort();
      auto again = json::parse(*written);
      if (!again.ok() || !(*again == *value)) std::abort();
    }
    (void)json::read_value<Root>(*value);
    (void)json::read_value<std::vector<Leaf>>(*value);
  } else {
    check_position(value.error(), text);
    check_checked_path(value.error(), text, [](std::string_view t) { return json::parse(t); });
  }

  auto root = json::read_text<Root>(text);
  if (root.ok()) {
    // Written back, a record is JSON again (an infinite float becomes null,
    // which its reader refuses, so the record itself may not read back).
    auto written = json::to_pretty(*root);
    if (!written.ok() || !json::parse(*written).ok()) std::abort();
  } else {
    check_position(root.error(), text);
    check_checked_path(root.error(), text, [](std::string_view t) { return json::read_text<Root>(t); });
  }
  (void)json::read_text<std::vector<Leaf>>(text);
  (void)json::read_text<voxmerin::FuzzMode>(text);
  return 0;
}
