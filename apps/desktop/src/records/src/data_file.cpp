#include "voxmerin/records/data_file.hpp"
#include "voxmerin/common/result.hpp"

namespace voxmerin {
namespace {

// The document as its file holds it: the command block with the AI settings
// in their stored form, every other member the document's own. Written
// without copying the document (its history and daily counts are large).
struct StoredDesktopDataFile {
  const DesktopDataFile& file;
  const CommandsSnapshot& commands;
};

}  // namespace

template <>
struct json::Codec<StoredDesktopDataFile> {
  using Fields = std::remove_cvref_t<decltype(json::Record<DesktopDataFile>::fields)>;
  // Every member is written as the record's own codec would write it, which
  // leaves out only absent members marked so; the document has none.
  static_assert(std::apply([](const auto&... f) { return ((f.presence != json::Presence::OmittedWhenAbsent) && ...); },
                           Fields(json::Record<DesktopDataFile>::fields)));

  static void write(Writer& w, const StoredDesktopDataFile& v) {
    w.begin_object();
    std::apply(
        [&](const auto&... f) {
          (([&] {
             using Field = std::remove_cvref_t<decltype(f)>;
             w.key(f.key);
             if constexpr (std::is_same_v<decltype(f.member), CommandsSnapshot DesktopDataFile::*>) {
               if (f.member == &DesktopDataFile::commands) return Field::codec::write(w, v.commands);
             }
             Field::codec::write(w, v.file.*(f.member));
           }()),
           ...);
        },
        json::Record<DesktopDataFile>::fields);
    w.end_object();
  }
};

Result<AiCommandSettings, std::string> protect_ai_settings(AiCommandSettings ai, const UserDataProtector& protector,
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
                                                             const UserDataProtector& protector,
                                                             std::size_t expected_size) {
  auto ai = protect_ai_settings(file.commands.ai, protector, file.unreadableStoredApiKey);
  VOXMERIN_TRY(ai);
  CommandsSnapshot commands = file.commands;
  commands.ai = std::move(ai).value();
  auto text = json::to_pretty(StoredDesktopDataFile{file, commands}, expected_size);
  if (!text) return Err(std::move(text).error().message);
  return std::move(text).value();
}

Result<ParsedDesktopDataFile, json::ReadError> parse_desktop_data_file(std::string_view bytes,
                                                                       const UserDataProtector& protector) {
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
          "the stored AI key cannot be unprotected and is kept until a new key is entered: " + plain.error();
      parsed.file.unreadableStoredApiKey = std::move(key);
      key.clear();
    }
  }
  return parsed;
}

}  // namespace voxmerin
