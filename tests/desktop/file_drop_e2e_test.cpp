// Files dragged onto the main window from another program (a small XDND
// source here, as a file manager would drag them): the page's listener
// receives the enter, over and drop events with the files' paths and puts
// the files in the queue of its files section; a drag that goes away
// without a drop ends with a leave.

#include <gtest/gtest.h>

#include <array>
#include <fstream>

#include "voxmerin/testing/desktop_process.hpp"
#include "voxmerin/testing/eventually.hpp"
#include "voxmerin/testing/harness.hpp"
#include "x11_windows.hpp"
#include "xdnd_source.hpp"

namespace voxmerin::testing {
namespace {

using namespace std::chrono_literals;

// The drag-and-drop events the main page's listener received, in order.
std::vector<json::Value> drop_events(const std::filesystem::path& transcript) {
  std::vector<json::Value> out;
  for (auto& line : read_json_lines(transcript)) {
    const json::Value* event = line.find("event");
    if (event && event->as_string() == "voxmerin://drag-drop" && line.find("window")->as_string() == "main") {
      out.push_back(*line.find("payload"));
    }
  }
  return out;
}

std::string types_of(const std::vector<json::Value>& events) {
  std::string out;
  for (auto& e : events) out += std::string(e.find("type")->as_string()) + " ";
  return out;
}

std::vector<std::string> paths_of(const json::Value& event) {
  std::vector<std::string> out;
  for (auto& p : event.find("paths")->as_array()) out.emplace_back(p.as_string());
  return out;
}

bool listening(const std::filesystem::path& transcript) {
  for (auto& line : read_json_lines(transcript)) {
    const json::Value* listen = line.find("listen");
    if (listen && listen->as_string() == "voxmerin://drag-drop") return true;
  }
  return false;
}

TEST(MainWindowFileDrop, DroppedFilesReachThePageAndItsQueueAndADragWithoutDropEndsWithALeave) {
  VOXMERIN_NEED_DESKTOP_HARNESS();
  Display* display = XOpenDisplay(nullptr);
  ASSERT_NE(display, nullptr);
  DesktopSandbox sandbox;
  const auto transcript = sandbox.root() / "events.jsonl";
  // A space and Cyrillic letters in the names: the URIs carry them escaped.
  const auto first = sandbox.root() / "запись 1.wav";
  const auto second = sandbox.root() / "clip.mp4";
  for (const auto& file : {first, second}) std::ofstream(file) << "RIFF";
  DesktopProcess app(sandbox, {}, {{"VOXMERIN_EVENT_TRANSCRIPT", transcript.string()}});
  ASSERT_TRUE(app.wait_for_event("app_ready")) << app.standard_error();
  std::vector<Window> main;
  ASSERT_TRUE(eventually([&] { return (main = viewable_windows_of(display, app.pid())).size() == 1; }, 20s));
  ASSERT_TRUE(eventually([&] { return listening(transcript); }, 20s)) << "the page subscribes to drops";
  const WindowRect rect = window_rect(display, main[0]);
  const int x = rect.x + rect.width / 2, y = rect.y + rect.height / 2;
  const std::string both_uris = "file://" + sandbox.root().string() +
                                "/%D0%B7%D0%B0%D0%BF%D0%B8%D1%81%D1%8C%201.wav\r\nfile://" + second.string() + "\r\n";
  const std::vector<std::string> both = {first.string(), second.string()};
  {
    XdndSource source(display);
    ASSERT_TRUE(eventually([&] { return source.aware(main[0]); }, 5s)) << "the main window takes XDND drops";

    // A drag that goes away again.
    auto left = source.drag(main[0], x, y, "file://" + second.string() + "\r\n", false);
    EXPECT_TRUE(left.status_seen && left.accepted);
    std::vector<json::Value> events;
    ASSERT_TRUE(eventually([&] { return types_of(events = drop_events(transcript)).ends_with("leave "); }, 5s))
        << types_of(events);
    EXPECT_EQ(types_of(events), "enter over over leave ");
    EXPECT_EQ(paths_of(events.front()), std::vector<std::string>{second.string()});
    const std::size_t before_drop = events.size();

    // A drop of two files.
    auto dropped = source.drag(main[0], x, y, both_uris);
    EXPECT_TRUE(dropped.accepted && dropped.data_sent && dropped.finished) << "the drop was taken and finished";
    ASSERT_TRUE(eventually([&] { return types_of(events = drop_events(transcript)).ends_with("drop "); }, 5s))
        << types_of(events);
    events.erase(events.begin(), events.begin() + static_cast<std::ptrdiff_t>(before_drop));
    EXPECT_EQ(types_of(events), "enter over over drop ") << "no leave before the drop";
    EXPECT_EQ(paths_of(events.front()), both);
    EXPECT_EQ(paths_of(events.back()), both);
    const json::Value& position = *events.back().find("position");
    EXPECT_EQ(position.find("x")->as_u64(), static_cast<std::uint64_t>(rect.width / 2 + 8));
    EXPECT_EQ(position.find("y")->as_u64(), static_cast<std::uint64_t>(rect.height / 2 + 8));

    // The page opens the "Аудио и видео" section and queues the files there.
    std::optional<json::Value> files;
    std::vector<std::string> queued;
    EXPECT_TRUE(eventually(
        [&] {
          files = app.command("main", "desktop_get_files", "{}");
          queued.clear();
          if (!files || !files->find("ok")->as_bool()) return false;
          for (auto& item : files->find("value")->find("items")->as_array()) {
            queued.emplace_back(item.find("path")->as_string());
          }
          return queued.size() == 2;
        },
        10s))
        << (files ? json::to_compact(*files).value_or("") : std::string("no answer"));
    EXPECT_EQ(queued, both);
  }
  XCloseDisplay(display);
}

}  // namespace
}  // namespace voxmerin::testing
