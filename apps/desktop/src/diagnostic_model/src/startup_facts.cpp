/*
 * Turns raw platform answers into startup facts: result codes, version states and process
 * elevation. Failures become a state inside the returned value, so callers get no error to handle.
 */
#include "voxmerin/diagnostic_model/startup_facts.hpp"

#include <unistd.h>

#include <charconv>

namespace voxmerin {

// Keeps the low 16 bits, sets facility 7 and the failure bit: 2 becomes 0x80070002, which is
// -2147024894 when signed. Zero stays zero because it means success.
std::int32_t hresult_from_win32(std::uint32_t code) {
  if (code == 0) return 0;
  return static_cast<std::int32_t>((code & 0xFFFFu) | (7u << 16) | 0x80000000u);
}

VersionState version_state_from_device_family(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  std::uint64_t v = 0;
  const bool digits = !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (!digits || ec != std::errc{} || end != text.data() + text.size()) {
    return VersionState{std::nullopt, MetadataState::InvalidFormat, std::nullopt};
  }
  // Four 16-bit parts, highest first: 2814749767106561 gives 10, 0, 0, 1.
  std::vector<std::uint32_t> components = {
      static_cast<std::uint32_t>(v >> 48), static_cast<std::uint32_t>((v >> 32) & 0xFFFF),
      static_cast<std::uint32_t>((v >> 16) & 0xFFFF), static_cast<std::uint32_t>(v & 0xFFFF)};
  return VersionState{std::move(components), MetadataState::Available, std::nullopt};
}

VersionState webview_version_state(const Result<std::string, AnyError>& query) {
  if (query.ok()) {
    auto components = parse_version_components(*query);
    const auto reason = components ? MetadataState::Available : MetadataState::InvalidFormat;
    return VersionState{std::move(components), reason, std::nullopt};
  }
  const Diagnostic d = diagnostic_from_error("webview_version", query.error());
  std::optional<std::int32_t> hresult;
  // The first HRESULT in cause order wins; without one the field stays absent.
  for (const Cause& c : d.causes) {
    if (const auto* h = c.get_if<cause::Hresult>()) {
      hresult = h->code;
      break;
    }
  }
  return VersionState{std::nullopt, MetadataState::QueryFailed, hresult};
}

ProcessElevation query_process_elevation() { return ProcessElevation{::geteuid() == 0, std::nullopt}; }

}  // namespace voxmerin
