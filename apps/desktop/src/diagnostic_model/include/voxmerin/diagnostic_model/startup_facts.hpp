#pragma once

// The system facts of a start-up context: version states and the elevation
// of this process. The queries themselves belong to the code that attaches
// the context; these functions turn their answers into the record's values
// and never fail.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "voxmerin/diagnostic_model/classify.hpp"

namespace voxmerin {

// The Win32-to-HRESULT rule: a code above 0 keeps its low 16 bits, with
// facility 7 and the failure bit set; 0 gives 0.
std::int32_t hresult_from_win32(std::uint32_t code);

// A device-family version: one unsigned 64-bit decimal (a leading '+'
// allowed) split into four 16-bit components, most significant first;
// any other text gives reason invalid_format.
VersionState version_state_from_device_family(std::string_view text);

// The version state of a web-view runtime query: its version text parsed
// into 1 to 4 components (invalid_format when it does not parse), or, when
// the query failed, query_failed with the HRESULT of the first hresult cause
// classified from the failure (none when there is none).
VersionState webview_version_state(const Result<std::string, AnyError>& query);

struct ProcessElevation {
  std::optional<bool> elevated;
  std::optional<std::int32_t> hresult;
};

// Whether this process runs with administrator rights: the effective user
// is root.
ProcessElevation query_process_elevation();

}  // namespace voxmerin
