#pragma once

// Shared helpers of the conversion tests: parsed JSON, the report in its
// JSON form, and one-line descriptions of converted records.

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "voxmerin/json/json.hpp"
#include "voxmerin/legacy_desktop_migration/conversion.hpp"

namespace voxmerin::legacy_test {

inline json::Value parse(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : json::Value();
}

inline std::string counts(const LegacyMigrationReport& report) { return summarize_legacy_migration_report(report); }

// The JSON form of a report that counted only `issue`, `n` times.
inline std::string counted(LegacyMigrationIssue issue, int n) {
  LegacyMigrationReport report;
  if (n) report.counts[issue] = static_cast<std::uint64_t>(n);
  return counts(report);
}

inline std::string order_text(const std::optional<double>& order) {
  if (!order) return "";
  char text[32];
  std::snprintf(text, sizeof text, " @%g", *order);
  return text;
}

// "legacy-rule-1 phrase [Привет мир]>[hello] giu on @2"
inline std::string describe(const MigratedReplacementRule& r) {
  return r.rule.id + " " + std::string(json::enum_name(r.rule.kind)) + " [" + r.rule.trigger + "]>[" +
         r.rule.replacement + "] " + r.rule.flags + (r.rule.enabled ? " on" : " off") + order_text(r.order);
}

inline std::string_view key_name(LegacySendKey key) {
  switch (key) {
    case LegacySendKey::enter: return "enter";
    case LegacySendKey::ctrl_enter: return "ctrl_enter";
    case LegacySendKey::ctrl_z: return "ctrl_z";
    case LegacySendKey::ctrl_a: return "ctrl_a";
    case LegacySendKey::ctrl_backspace: return "ctrl_backspace";
  }
  return "?";
}

// "legacy-command-0 program [trigger] target=/bin/x args=a,b dir=/tmp key=enter on @1"
inline std::string describe(const MigratedVoiceCommand& c) {
  std::string out = c.command.id + " " + std::string(json::enum_name(c.command.kind)) + " [" + c.command.trigger +
                    "] target=" + c.command.target;
  if (!c.args.empty()) {
    out += " args=";
    for (std::size_t i = 0; i < c.args.size(); ++i) out += (i ? "," : "") + c.args[i];
  }
  if (c.command.workingDirectory) out += " dir=" + *c.command.workingDirectory;
  if (c.key) out += " key=" + std::string(key_name(*c.key));
  return out + (c.command.enabled ? " on" : " off") + order_text(c.order);
}

template <class T>
std::vector<std::string> describe_all(const std::vector<T>& items) {
  std::vector<std::string> out;
  for (const T& item : items) out.push_back(describe(item));
  return out;
}

}  // namespace voxmerin::legacy_test
