#include "voxmerin/records/data_file.hpp"
#include "voxmerin/common/result.hpp"

namespace voxmerin {

Result<AiCommandSettings, std::string> protect_ai_settings(AiCommandSettings ai,
                                                           const UserDataProtector& protector,
                                                           const std::optional<std::string>& kept) {
  if (ai.apiKey.empty()) {
    if (kept) ai.apiKey = *kept;
    return ai;
  }
  auto stored = protector.protect(ai.apiKey);
  if (!stored) return Err("the AI key cannot be protected: " + stored.error());
  ai.apiKey = std::move(stored).value();
  return ai;
}

Result<std::string, std::string> serialize_desktop_data_file(const DesktopDataFile& file,
                                                             const UserDataProtector& protector) {
  auto ai = protect_ai_settings(file.commands.ai, protector, file.unreadableStoredApiKey);
  VOXMERIN_TRY(ai);
  DesktopDataFile stored = file;
  stored.commands.ai = std::move(ai).value();
  auto text = json::to_pretty(stored);
  if (!text) return Err(std::move(text).error().message);
  return std::move(text).value();
}

Result<ParsedDesktopDataFile, json::ReadError> parse_desktop_data_file(
    std::string_view bytes, const UserDataProtector& protector) {
  auto read = json::read_text<DesktopDataFile>(bytes);
  VOXMERIN_TRY(read);
  ParsedDesktopDataFile parsed{std::move(read).value(), std::nullopt};
  std::string& key = parsed.file.commands.ai.apiKey;
  if (is_protected_secret(key)) {
    auto plain = protector.unprotect(key);
    if (plain) {
      key = std::move(plain).value();
    } else {
      parsed.apiKeyWarning =
          "the stored AI key cannot be unprotected and is kept until a new key is entered: " +
          plain.error();
      parsed.file.unreadableStoredApiKey = std::move(key);
      key.clear();
    }
  }
  return parsed;
}

}  // namespace voxmerin
