// voxmerin-devtool: test helpers run from outside the test binaries, and the
// build's writer of the pages' command contract.
//
//   voxmerin-devtool records default-data-file [YYYYMMDD]
//       prints the default data file for that local day (today by default)
//   voxmerin-devtool records read-data-file <path>
//   voxmerin-devtool records read-settings-profile <path>
//   voxmerin-devtool records read-audio-level-profiles <path>
//       prints "ok", or the failure's class, position and message
//       ("data at line 1 column 2: missing field `overview`"), exit status 1
//   voxmerin-devtool contract typescript <path>
//       writes the pages' copy of the command contract (contract.generated.ts)

#include <charconv>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <string_view>

#include "typescript_contract.hpp"
#include "voxmerin/frontend_contract/command_table.hpp"
#include "voxmerin/records/records.hpp"

namespace {

using namespace voxmerin;

constexpr std::string_view kUsage =
    "usage: voxmerin-devtool records default-data-file [YYYYMMDD]\n"
    "       voxmerin-devtool records read-data-file <path>\n"
    "       voxmerin-devtool records read-settings-profile <path>\n"
    "       voxmerin-devtool records read-audio-level-profiles <path>\n"
    "       voxmerin-devtool contract typescript <path>\n";

int usage() {
  std::cerr << kUsage;
  return 2;
}

bool read_file(const char* path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream s;
  s << in.rdbuf();
  out = s.str();
  return true;
}

int report(const json::ReadError& e) {
  std::cout << json::enum_name(e.kind);
  if (e.position) std::cout << " at line " << e.position->line << " column " << e.position->column;
  std::cout << ": " << e.message << "\n";
  return 1;
}

int default_data_file(int argc, char** argv) {
  std::uint64_t day = local_overview_day(std::chrono::system_clock::now());
  if (argc > 3) {
    const std::string_view text = argv[3];
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), day);
    if (ec != std::errc() || end != text.data() + text.size()) return usage();
  }
  FakeUserDataProtector unused;  // the default file holds no AI key
  auto bytes = serialize_desktop_data_file(default_desktop_data_file(day), unused);
  if (!bytes) {
    std::cerr << bytes.error() << "\n";
    return 1;
  }
  std::cout << *bytes;
  return 0;
}

int read_document(std::string_view what, const char* path) {
  std::string bytes;
  if (!read_file(path, bytes)) {
    std::cerr << "cannot read " << path << "\n";
    return 2;
  }
  if (what == "read-data-file") {
    auto protector = make_sodium_user_data_protector(local_data_folder());
    auto r = parse_desktop_data_file(bytes, *protector);
    if (!r) return report(r.error());
    if (r->apiKeyWarning) std::cerr << "warning: " << *r->apiKeyWarning << "\n";
  } else if (what == "read-settings-profile") {
    auto tree = json::parse(bytes);
    if (!tree) return report(tree.error());
    auto r = read_settings_profile_value(*tree);
    if (!r) return report(r.error());
  } else if (what == "read-audio-level-profiles") {
    auto r = deserialize_audio_level_profile_file(bytes);
    if (!r) return report(r.error());
  } else {
    return usage();
  }
  std::cout << "ok\n";
  return 0;
}

int typescript_contract(const char* path) {
  namespace contract = frontend_contract;
  const auto defaults = contract::default_values();
  auto text = devtool::write_typescript_contract(
      {contract::surface_table(), contract::command_table(), contract::event_table(), defaults});
  if (!text) {
    std::cerr << text.error() << "\n";
    return 1;
  }
  // An unchanged file keeps its time, so the pages are not rebuilt for nothing.
  std::string current;
  if (read_file(path, current) && current == *text) return 0;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << *text;
  if (!out.flush()) {
    std::cerr << "cannot write " << path << "\n";
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string_view(argv[1]) == "contract" && std::string_view(argv[2]) == "typescript") {
    return typescript_contract(argv[3]);
  }
  if (argc < 3 || std::string_view(argv[1]) != "records") return usage();
  const std::string_view command = argv[2];
  if (command == "default-data-file") return argc <= 4 ? default_data_file(argc, argv) : usage();
  if (argc != 4) return usage();
  return read_document(command, argv[3]);
}
