// The earlier installation's settings document, read from outside: the whole
// conversion on the input, and, when the input is a JSON value, the
// conversion of a version-1 document holding it under each converted key.
// A conversion must end without a crash, be repeatable, and keep the
// limits and shapes its records promise.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "voxmerin/common/utf.hpp"
#include "voxmerin/json/json.hpp"
#include "voxmerin/legacy_desktop_migration/conversion.hpp"

namespace {

using namespace voxmerin;

void check(bool ok) {
  if (!ok) std::abort();
}

void check_converted(const MigratedLegacySettings& m) {
  for (const auto& [issue, count] : m.report.counts) check(count >= 1);
  check(json::parse(summarize_legacy_migration_report(m.report)).ok());
  constexpr std::array<std::uint64_t, 6> kDelays = {250, 500, 800, 1000, 1500, 2000};
  check(std::find(kDelays.begin(), kDelays.end(), m.clipboardRestoreDelayMs) != kDelays.end());
  check(is_valid_utf8(m.hotkey));
  for (const auto& r : m.replacementRules) {
    check(!r.rule.id.empty() && is_valid_utf8(r.rule.trigger));
    check(!r.order || std::isfinite(*r.order));
  }
  for (const auto& c : m.commands) {
    check(!c.command.id.empty() && c.args.size() <= 64 && (c.key.has_value() == (c.command.kind == CommandKind::Keys)));
    for (const auto& a : c.args) check(!a.empty());
  }
  for (const auto& h : m.history) check(!h.text.empty() && !h.id.empty() && !h.createdAt.empty());
  check(m.ai.triggers.size() <= 20);
}

void convert(std::string_view text) {
  auto first = migrate_legacy_desktop_settings(text, "2024-01-31T09:05:00.250Z");
  auto second = migrate_legacy_desktop_settings(text, "2024-01-31T09:05:00.250Z");
  check(first.ok() == second.ok());
  if (!first) {
    check(first.error() == second.error());
    return;
  }
  check(*first == *second);
  check_converted(*first);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  convert(text);
  auto value = json::parse(text);
  if (!value) return 0;
  for (const char* key : {"replacements", "expertReplacements", "commands", "dictationHistory", "stats",
                          "aiProviderProfile", "aiFreeformCommand", "hotkeyModifiers", "clipboardRestoreDelayMs"}) {
    json::Value document = json::Object{};
    document.set("version", json::Value(std::uint64_t{1}));
    document.set(key, *value);
    auto written = json::to_compact(document);
    if (written) convert(*written);
  }
  return 0;
}
