/*
 * Reads, writes and checks settings profiles kept as JSON. An import goes through a bounded read,
 * parsing and a look at a few telling fields that decide between the current format and the
 * Electron one. A current profile then has its structure checked before it is read into types,
 * while an Electron one goes through the caller's converter and
 * configuration_from_electron_profile. Both ways end in validate_settings_profile, which export
 * also runs before writing. Refusals of content are InvalidData errors with a Russian message.
 */
#include "voxmerin/desktop_data/profiles.hpp"
#include "voxmerin/common/result.hpp"

#include <unistd.h>

#include <array>
#include <cerrno>

#include "voxmerin/common/shared_helpers.hpp"
#include "voxmerin/desktop_data/normalize.hpp"
#include "voxmerin/desktop_data/validation.hpp"

namespace voxmerin {
namespace {

// The limit as shown in messages. The checks use kSettingsProfileSizeLimit, so the two have to be
// changed together.
constexpr std::string_view kSizeLimitKb = "1024";

IoError invalid_profile(std::string message) {
  return IoError{IoErrorKind::InvalidData, std::move(message), std::nullopt};
}

IoError not_an_object(std::string_view name) {
  return invalid_profile("поле " + std::string(name) + " должно быть объектом");
}

IoError invalid_profile_value_error(const IoError& validation) {
  return invalid_profile("невалидное значение профиля: " + validation.message);
}

IoError electron_profile_import_error(LegacySettingsError failure) {
  // An unsupported version gets its own message; the other converter failures share one.
  return invalid_profile(failure == LegacySettingsError::unsupported_version
                             ? "версия Electron-настроек не поддерживается"
                             : "не удалось прочитать настройки Electron-профиля");
}

// The value must be an object named `name`.
Result<const json::Object*, IoError> expect_profile_object(const json::Value& value, std::string_view name) {
  if (!value.is_object()) return Err(not_an_object(name));
  // The pointer leads into the parsed document and is good only as long as that document lives.
  return &value.as_object();
}

// `key` of `object` must be present and hold an object.
Result<const json::Object*, IoError> require_profile_object_field(const json::Object& object, std::string_view key) {
  auto it = object.find(key);
  // An absent field and one of the wrong type get different messages, the second from
  // expect_profile_object.
  if (it == object.end()) {
    return Err(invalid_profile("в профиле отсутствует обязательное поле " + std::string(key)));
  }
  return expect_profile_object(it->second, key);
}

template <std::size_t N>
Result<void, IoError> require_profile_fields(const json::Object& object, std::string_view section,
                                             const std::array<std::string_view, N>& keys) {
  // Tests presence alone, so a key holding null passes, and stops at the first one absent. The
  // section and "hotkey" make a path such as settings.desktop.hotkey in the message.
  for (std::string_view key : keys) {
    if (!object.contains(key)) {
      return Err(
          invalid_profile("в профиле отсутствует обязательное поле " + std::string(section) + "." + std::string(key)));
    }
  }
  return Ok{};
}

const json::Value* member(const json::Object& object, std::string_view key) {
  auto it = object.find(key);
  return it == object.end() ? nullptr : &it->second;
}

// `object[key]` as an object named `name`, with its required keys.
template <std::size_t N>
Result<const json::Object*, IoError> section(const json::Object& parent, std::string_view key, std::string_view name,
                                             std::string_view section_name,
                                             const std::array<std::string_view, N>& keys) {
  // member gives null for an absent key and is dereferenced here at once, so the caller must have
  // checked `parent` for `key` first. `name` appears in the message about a wrong type,
  // `section_name` in the path of an absent field.
  auto object = expect_profile_object(*member(parent, key), name);
  if (!object) return object;
  VOXMERIN_TRY(require_profile_fields(**object, section_name, keys));
  return object;
}

// Every element of `parent[key]` must be an object with `keys`.
template <std::size_t N>
Result<void, IoError> require_elements(const json::Object& parent, std::string_view key, std::string_view list_name,
                                       const std::array<std::string_view, N>& keys) {
  // Like section, this relies on the caller having found `key` in `parent`.
  const json::Value& items = *member(parent, key);
  if (!items.is_array()) {
    return Err(invalid_profile("поле " + std::string(list_name) + " должно быть массивом"));
  }
  for (std::size_t i = 0; i < items.as_array().size(); ++i) {
    // The index goes into the name, so an error points at one element, such as
    // settings.commands.items[2]. An empty array passes.
    const std::string name = std::string(list_name) + "[" + std::to_string(i) + "]";
    auto element = expect_profile_object(items.as_array()[i], name);
    VOXMERIN_TRY(element);
    if (auto r = require_profile_fields(**element, name, keys); !r) return r;
  }
  return Ok{};
}

// The size is written out and has to follow the list. With a size too large, the remaining entries
// would be empty keys, and a profile without such a key would be refused.
constexpr std::array<std::string_view, 23> kDesktopKeys = {"microphoneId",
                                                           "microphoneLabel",
                                                           "keepMicHot",
                                                           "hotkey",
                                                           "hotkeyMode",
                                                           "saveToClipboard",
                                                           "clipboardRestoreDelayMs",
                                                           "postRecognitionKey",
                                                           "smartInsertion",
                                                           "addPunctuation",
                                                           "capitalizeFirstWord",
                                                           "addTrailingPeriod",
                                                           "convertNumbers",
                                                           "replaceTypography",
                                                           "showWidget",
                                                           "playSounds",
                                                           "playNotificationSounds",
                                                           "autoDownloadUpdate",
                                                           "autoLaunch",
                                                           "alwaysRunAsAdmin",
                                                           "hardwareAcceleration",
                                                           "notifyOnEmptyResult",
                                                           "recognitionArchiveEnabled"};

// One of these directly under "settings" marks an Electron profile. Names such as keepMicHot and
// hotkeyMode are also desktop keys of the current format, but there they sit one level deeper, in
// settings.desktop, and so do not match. A key that the current format puts directly under
// "settings" must not be added here.
constexpr std::array<std::string_view, 30> kElectronMarkers = {"micDeviceId",
                                                               "micDeviceLabel",
                                                               "micDeviceGroupId",
                                                               "keepMicHot",
                                                               "hotkeyModifiers",
                                                               "hotkeyKey",
                                                               "hotkeyMode",
                                                               "autoLaunch",
                                                               "alwaysRunAsAdmin",
                                                               "autoDownloadUpdate",
                                                               "saveToClipboard",
                                                               "clipboardRestoreDelayMs",
                                                               "postRecognitionSendKey",
                                                               "addPunctuation",
                                                               "capitalizeFirstWord",
                                                               "smartInsertionFromCaretContext",
                                                               "addTrailingPeriod",
                                                               "convertNumbers",
                                                               "playSounds",
                                                               "playNotificationSounds",
                                                               "showWidget",
                                                               "liveSessionArchiveEnabled",
                                                               "notifyOnEmptyResult",
                                                               "hardwareAcceleration",
                                                               "replacementsEnabled",
                                                               "replaceTypographic",
                                                               "commandsEnabled",
                                                               "supportHintLastShownOn",
                                                               "aiProviderProfile",
                                                               "aiFreeformCommand"};

// The presence checks of a current-format profile.
Result<void, IoError> check_current_structure(const json::Object& root) {
  // From the outside in: the fields of a parent are checked before a child is fetched, as the
  // fetches below dereference what member returns. Only presence and the object or array shape are
  // looked at; the types and values of single fields are left to the steps after this one.
  if (auto r = require_profile_fields(
          root, "profile", std::array<std::string_view, 4>{"schemaVersion", "app", "exportedAt", "settings"});
      !r) {
    return r;
  }
  // as_object is called without a test because import_settings_profile has already made sure that
  // "app" and "settings" are objects.
  const json::Object& app = member(root, "app")->as_object();
  if (auto r = require_profile_fields(app, "app", std::array<std::string_view, 3>{"id", "name", "version"}); !r) {
    return r;
  }
  const json::Object& settings = member(root, "settings")->as_object();
  if (auto r = require_profile_fields(
          settings, "settings",
          std::array<std::string_view, 4>{"desktop", "commands", "replacements", "historyEnabled"});
      !r) {
    return r;
  }
  if (auto r = section(settings, "desktop", "desktop", "settings.desktop", kDesktopKeys); !r) {
    // The Result of section holds a pointer and this function returns none, so the error is moved
    // into a new Result.
    return Err(std::move(r).error());
  }
  auto commands = section(settings, "commands", "commands", "settings.commands",
                          std::array<std::string_view, 3>{"enabled", "items", "ai"});
  VOXMERIN_TRY(commands);
  // The keys are required in disabled commands too; "enabled" is merely one of them here.
  if (auto r =
          require_elements(**commands, "items", "settings.commands.items",
                           std::array<std::string_view, 6>{"id", "enabled", "kind", "trigger", "target", "arguments"});
      !r) {
    return r;
  }
  if (auto r = section(**commands, "ai", "ai", "settings.commands.ai",
                       std::array<std::string_view, 7>{"enabled", "baseUrl", "apiKey", "model", "trigger",
                                                       "instruction", "systemInstruction"});
      !r) {
    return Err(std::move(r).error());
  }
  auto replacements = section(settings, "replacements", "replacements", "settings.replacements",
                              std::array<std::string_view, 2>{"enabled", "items"});
  VOXMERIN_TRY(replacements);
  return require_elements(**replacements, "items", "settings.replacements.items",
                          std::array<std::string_view, 6>{"id", "enabled", "kind", "trigger", "replacement", "flags"});
}

Result<void, IoError> check_header(std::uint64_t schema, bool product, std::string_view version,
                                   std::string_view exported_at) {
  // The version comes first, so a profile of another schema is reported as that and not by a later
  // mismatch. `product` is worked out by the caller, because the two formats identify the program
  // differently.
  if (schema != 1) return Err(invalid_profile("версия профиля " + std::to_string(schema) + " не поддерживается"));
  if (!product) return Err(invalid_profile("файл профиля создан не для Voxmerin или повреждён"));
  if (is_blank(version)) return Err(invalid_profile("поле app.version не может быть пустым"));
  if (is_blank(exported_at)) return Err(invalid_profile("поле exportedAt не может быть пустым"));
  return Ok{};
}

Result<SettingsProfile, IoError> import_electron_profile(const json::Value& root,
                                                         const LegacySettingsConverter& converter) {
  auto read = read_electron_settings_profile_value(root);
  if (!read) return Err(invalid_profile(read.error().message));
  ElectronSettingsProfile& electron = *read;
  // Only the name identifies the program here: a profile with both an app.id and an Electron
  // marker has been refused before this point.
  if (auto r = check_header(electron.schemaVersion, electron.app.name == kProductName, electron.app.version,
                            electron.exportedAt);
      !r) {
    return Err(std::move(r).error());
  }
  // These have no place in a DesktopConfiguration. Their names are passed on with the settings,
  // and what comes back reaches the caller as unsupportedLegacyFields.
  constexpr std::array<std::string_view, 4> kUnsupported = {"micDeviceGroupId", "supportHintLastShownOn", "stats",
                                                            "dictationHistory"};
  std::vector<std::string> unsupported = json::collect_profile_import_strings(kUnsupported, electron.settings);
  // The converter takes the settings as text with a version in it. This sets the version to 1,
  // replacing any value the profile had under that key.
  electron.settings.insert_or_assign("version", json::Value(std::uint64_t{1}));
  auto text = json::to_compact(json::Value(electron.settings));
  if (!text) return Err(invalid_profile(text.error().message));
  // An empty converter is an allowed argument; it makes an Electron profile fail with the message
  // for unreadable settings, while current profiles import as usual.
  if (!converter) return Err(electron_profile_import_error(LegacySettingsError::invalid_json));
  auto migrated = converter(*text);
  if (!migrated) return Err(electron_profile_import_error(migrated.error()));
  const DesktopConfiguration base{default_desktop_settings(), default_commands_snapshot(),
                                  ReplacementsSnapshot{true, default_replacement_rules()}, true};
  SettingsProfile profile;
  profile.schemaVersion = electron.schemaVersion;
  // The id is filled in here, as the Electron form brings none and validate_settings_profile
  // requires it. Name and version are the profile's own.
  profile.app = SettingsProfileApp{std::string(kApplicationId), electron.app.name, electron.app.version};
  profile.exportedAt = electron.exportedAt;
  profile.settings = configuration_from_electron_profile(base, std::move(migrated).value());
  profile.unsupportedLegacyFields = std::move(unsupported);
  // The converted profile has to pass the same checks as one in the current format, so an imported
  // value out of bounds is refused here and not repaired.
  VOXMERIN_TRY(validate_settings_profile(profile));
  return profile;
}

}  // namespace

// Fills in the fixed header fields and checks nothing: a blank version or date is found only by
// validate_settings_profile, which export_settings_profile calls.
SettingsProfile new_settings_profile(std::string version, std::string exportedAt, DesktopConfiguration configuration) {
  SettingsProfile p;
  // Has to match the one schema version check_header accepts, or a profile made here could not be
  // exported.
  p.schemaVersion = 1;
  p.app = SettingsProfileApp{std::string(kApplicationId), std::string(kProductName), std::move(version)};
  p.exportedAt = std::move(exportedAt);
  p.settings = std::move(configuration);
  return p;
}

Result<void, IoError> validate_settings_profile(const SettingsProfile& p) {
  // Here the id and the name must both match. The header goes first, so values are judged only for
  // a profile known to belong to this program and schema.
  if (auto r = check_header(p.schemaVersion, p.app.id == kApplicationId && p.app.name == kProductName, p.app.version,
                            p.exportedAt);
      !r) {
    return r;
  }
  if (auto r = validate_desktop_configuration(p.settings); !r) return Err(invalid_profile_value_error(r.error()));
  return Ok{};
}

Result<std::string, IoError> export_settings_profile(const SettingsProfile& profile) {
  // Validating before writing keeps a profile with values the import would refuse from reaching a
  // file.
  VOXMERIN_TRY(validate_settings_profile(profile));
  auto text = json::to_pretty(profile);  // the AI key is written as ""
  if (!text) return Err(other_io_error(text.error().message));
  // Measures the finished text in bytes, indentation included, against the limit the import uses.
  // A text of exactly that size passes in both directions.
  if (text->size() > kSettingsProfileSizeLimit) {
    return Err(invalid_profile("профиль настроек превышает допустимый размер " + std::string(kSizeLimitKb) + " КБ"));
  }
  return std::move(text).value();
}

Result<SettingsProfile, IoError> import_settings_profile(UniqueFd file, const LegacySettingsConverter& converter) {
  std::string bytes;
  char buffer[65536];
  // Reads up to one byte past the limit. That extra byte tells a file that is too large from one
  // of exactly the limit, without loading the rest.
  while (bytes.size() <= kSettingsProfileSizeLimit) {
    // The loop condition keeps this at 1 or more: with exactly the limit read, one byte is asked
    // for. A result of 0 from read therefore means the end of the file.
    const std::size_t want = std::min(sizeof buffer, kSettingsProfileSizeLimit + 1 - bytes.size());
    const ssize_t n = ::read(file.get(), buffer, want);
    // A read interrupted by a signal has delivered nothing and is repeated; this test must come
    // before the general error one.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Err(IoError::from_errno(errno));
    if (n == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  // The descriptor is not needed past this point, so it is let go before parsing. The early
  // returns leave that to the destructor of `file`.
  file.reset();
  if (bytes.size() > kSettingsProfileSizeLimit) {
    return Err(invalid_profile("файл профиля превышает допустимый размер " + std::string(kSizeLimitKb) + " КБ"));
  }
  auto parsed = json::parse(bytes);
  if (!parsed) return Err(invalid_profile(parsed.error().full_text()));
  // The object pointers below lead into `parsed`, which therefore has to stay unmoved until the
  // profile is read.
  const json::Value& root_value = *parsed;
  auto root = expect_profile_object(root_value, "profile");
  VOXMERIN_TRY(root);
  // Both formats have "app" and "settings" as objects, so these are required before the format is
  // known.
  auto app = require_profile_object_field(**root, "app");
  VOXMERIN_TRY(app);
  auto settings = require_profile_object_field(**root, "settings");
  VOXMERIN_TRY(settings);

  const json::Value* id = member(**app, "id");
  // The id is optional at this stage, as its absence is a sign of the Electron format. If present
  // it has to be right, whichever format follows.
  if (id) {
    if (!id->is_string()) return Err(invalid_profile("поле app.id должно быть строкой"));
    if (id->as_string() != kApplicationId) {
      return Err(invalid_profile("файл профиля создан не для Voxmerin или повреждён"));
    }
  }
  const bool has_desktop = (*settings)->contains("desktop");
  bool has_marker = false;
  for (std::string_view key : kElectronMarkers) has_marker = has_marker || (*settings)->contains(key);
  // A marker together with an app.id or settings.desktop fits neither format, and guessing could
  // drop half of the settings, so the profile is refused.
  if (has_marker && (id || has_desktop)) {
    return Err(invalid_profile("профиль одновременно содержит признаки текущего и Electron-формата"));
  }
  if (has_marker) return import_electron_profile(root_value, converter);
  // Without a marker, the current format needs both signs. One of the two is enough to name the
  // other as absent; with neither, the format is unknown.
  if (id && !has_desktop) return Err(invalid_profile("в профиле отсутствует обязательное поле settings.desktop"));
  if (!id && has_desktop) return Err(invalid_profile("в профиле отсутствует обязательное поле app.id"));
  if (!id) return Err(invalid_profile("не удалось определить поддерживаемый формат профиля настроек"));

  // Runs before the typed read so that an absent field is reported by its full path.
  VOXMERIN_TRY(check_current_structure(**root));
  auto profile = read_settings_profile_value(root_value);
  if (!profile) return Err(invalid_profile(profile.error().message));
  // The typed read does not replace this step: the product name, the schema version and the rules
  // for the settings values are checked here.
  VOXMERIN_TRY(validate_settings_profile(*profile));
  return std::move(profile).value();
}

}  // namespace voxmerin
