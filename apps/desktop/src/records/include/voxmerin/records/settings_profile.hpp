#pragma once

// Settings profile files: the current format `SettingsProfile` (written by
// the export, read by the import) and the earlier product's format
// `ElectronSettingsProfile` (read only). Both are read from a parsed value.
//
//   auto text = json::to_pretty(profile);                 // the file; AI key ""
//   auto tree = json::parse(bytes);
//   auto read = json::read_value<SettingsProfile>(*tree);

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "voxmerin/json/json.hpp"
#include "voxmerin/records/commands.hpp"
#include "voxmerin/records/desktop_settings.hpp"
#include "voxmerin/records/replacements.hpp"

namespace voxmerin {

inline constexpr std::string_view kApplicationId = "ru.voxmerin.desktop";
inline constexpr std::string_view kProductName = "Voxmerin";

struct SettingsProfileApp {
  std::string id;
  std::string name;
  std::string version;
  bool operator==(const SettingsProfileApp&) const = default;
};

// The exportable part of the data file. `commands.ai.apiKey` is never
// written into a profile file: it is written as "".
struct DesktopConfiguration {
  DesktopSettings desktop;
  CommandsSnapshot commands;
  ReplacementsSnapshot replacements;
  bool historyEnabled = true;
  bool operator==(const DesktopConfiguration&) const = default;
};

struct SettingsProfile {
  std::uint64_t schemaVersion = 1;
  SettingsProfileApp app;
  std::string exportedAt;  // Unix milliseconds in decimal digits
  DesktopConfiguration settings;
  // Memory only: the earlier-format settings that an import did not take over.
  std::vector<std::string> unsupportedLegacyFields;
  bool operator==(const SettingsProfile&) const = default;
};

struct ElectronSettingsProfileApp {
  std::string name;
  std::string version;
  bool operator==(const ElectronSettingsProfileApp&) const = default;
};

struct ElectronSettingsProfile {
  std::uint64_t schemaVersion = 0;
  ElectronSettingsProfileApp app;
  std::string exportedAt;
  json::Object settings;  // the earlier product's flat settings, kept as read
  bool operator==(const ElectronSettingsProfile&) const = default;
};

template <>
struct json::Record<SettingsProfileApp> {
  using T = SettingsProfileApp;
  static constexpr std::string_view name = "SettingsProfileApp";
  static constexpr auto fields = std::tuple{json::required("id", &T::id), json::required("name", &T::name),
                                            json::required("version", &T::version)};
};

template <>
struct json::Record<DesktopConfiguration> {
  using T = DesktopConfiguration;
  static constexpr std::string_view name = "DesktopConfiguration";
  static constexpr auto fields = std::tuple{
      json::required("desktop", &T::desktop), json::required<FileCommandsCodec<true>>("commands", &T::commands),
      json::required("replacements", &T::replacements), json::required("historyEnabled", &T::historyEnabled)};
};

template <>
struct json::Record<SettingsProfile> {
  using T = SettingsProfile;
  static constexpr std::string_view name = "SettingsProfile";
  static constexpr auto fields =
      std::tuple{json::required("schemaVersion", &T::schemaVersion), json::required("app", &T::app),
                 json::required("exportedAt", &T::exportedAt), json::required("settings", &T::settings)};
};

template <>
struct json::Record<ElectronSettingsProfileApp> {
  using T = ElectronSettingsProfileApp;
  static constexpr std::string_view name = "ElectronSettingsProfileApp";
  static constexpr auto fields = std::tuple{json::required("name", &T::name), json::required("version", &T::version)};
};

template <>
struct json::Record<ElectronSettingsProfile> {
  using T = ElectronSettingsProfile;
  static constexpr std::string_view name = "ElectronSettingsProfile";
  static constexpr auto fields =
      std::tuple{json::required("schemaVersion", &T::schemaVersion), json::required("app", &T::app),
                 json::required("exportedAt", &T::exportedAt), json::required("settings", &T::settings)};
};

// The text of a profile file: the pretty form, AI key written as "".
inline std::string serialize_settings_profile(const SettingsProfile& p) { return *json::to_pretty(p); }
inline Result<SettingsProfile, json::ReadError> read_settings_profile_value(const json::Value& v) {
  return json::read_value<SettingsProfile>(v);
}
inline Result<ElectronSettingsProfile, json::ReadError> read_electron_settings_profile_value(const json::Value& v) {
  return json::read_value<ElectronSettingsProfile>(v);
}

}  // namespace voxmerin
