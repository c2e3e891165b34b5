/*
 * Plays a scripted accessibility desktop for tests and logs the calls made on it. focused() hands
 * out an object that answers from a copy of the script and writes to the desktop's own log, so the
 * desktop must outlive it. Failures are scripted by method name.
 */
#include "voxmerin/platform/fake_accessibility.hpp"

#include <poll.h>

#include <cerrno>

#include "voxmerin/common/utf.hpp"

namespace voxmerin::platform {
namespace {

class FakeFocused final : public FocusedAccessible {
 public:
  FakeFocused(FakeFocusedText script, std::vector<std::string>& calls) : script_(std::move(script)), calls_(calls) {}

  Result<bool, std::string> is_password() override {
    VOXMERIN_TRY(call("is_password"));
    return script_.password;
  }
  bool has_text() override {
    calls_.push_back("has_text");
    return script_.has_text;
  }
  Result<std::int64_t, std::string> character_count() override {
    VOXMERIN_TRY(call("character_count"));
    // Counts decoded characters, not bytes: "при" gives 3, not 6.
    return static_cast<std::int64_t>(characters().size());
  }
  Result<std::vector<AccessibleTextRange>, std::string> selections() override {
    VOXMERIN_TRY(call("selections"));
    return script_.selections;
  }
  Result<std::int64_t, std::string> caret_offset() override {
    VOXMERIN_TRY(call("caret_offset"));
    return script_.caret;
  }
  Result<std::string, std::string> text(std::int64_t start, std::int64_t end) override {
    VOXMERIN_TRY(call("text", " " + std::to_string(start) + " " + std::to_string(end)));
    // A scripted reply ignores the requested range.
    if (script_.text_reply) return *script_.text_reply;
    const std::vector<std::string> all = characters();
    std::string out;
    // The end is exclusive and positions outside the text are skipped: with three characters, -1
    // to 2 yields the first two.
    for (std::int64_t i = start; i < end && i < static_cast<std::int64_t>(all.size()); ++i) {
      if (i >= 0) out += all[static_cast<std::size_t>(i)];
    }
    return out;
  }

 private:
  Result<void, std::string> call(const std::string& name, const std::string& detail = "") {
    // Logged before the failure check, so failed calls appear too. Failures are looked up by the
    // bare name, without the detail.
    calls_.push_back(name + detail);
    if (script_.failing.count(name)) return Err(name + ": scripted failure");
    return Ok{};
  }

  std::vector<std::string> characters() const {
    std::vector<std::string> out;
    for (std::size_t pos = 0; pos < script_.text.size();) {
      const DecodedChar c = decode_utf8_at(script_.text, pos);
      out.push_back(script_.text.substr(pos, c.len));
      pos += c.len;
    }
    return out;
  }

  FakeFocusedText script_;
  std::vector<std::string>& calls_;
};

}  // namespace

Result<std::unique_ptr<FocusedAccessible>, std::string> FakeAccessibleDesktop::focused() {
  calls.push_back("focused");
  if (fail_focus) return Err(std::string("focused: scripted failure"));
  // A null pointer in a good result means that nothing has focus.
  if (!focused_object) return std::unique_ptr<FocusedAccessible>();
  return std::unique_ptr<FocusedAccessible>(std::make_unique<FakeFocused>(*focused_object, calls));
}

bool FakeAccessibleDesktop::wait_readable(int fd) {
  calls.push_back("wait_readable");
  // An interrupted poll returns here, so a connection_lost set meanwhile ends the wait.
  while (!connection_lost) {
    pollfd ready{fd, POLLIN, 0};
    const int polled = ::poll(&ready, 1, -1);
    if (polled > 0 || (polled < 0 && errno != EINTR)) break;
  }
  return !connection_lost;
}

}  // namespace voxmerin::platform
