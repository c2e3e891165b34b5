// The main window in a real WebKitGTK window under the harness: the host
// program (the shell with the embedded front end) reads a data file written
// here, the page shows its overview, and a screenshot of the window is read
// back from the X server and checked for what it shows.
#include <voxmerin/common/child_process.hpp>
#include <voxmerin/desktop_data/history.hpp>
#include <voxmerin/records/data_file.hpp>
#include <voxmerin/testing/harness.hpp>
#include <voxmerin/testing/temp_folder.hpp>

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

namespace voxmerin::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// One request line to the control socket, one answer line back.
std::optional<std::string> control(const fs::path& socket_path, const std::string& request,
                                   std::chrono::milliseconds deadline = 20s) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socket_path.c_str());
  std::optional<std::string> answer;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    const std::string line = request + "\n";
    if (::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size())) {
      std::string buffer;
      const auto end = std::chrono::steady_clock::now() + deadline;
      while (std::chrono::steady_clock::now() < end) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        char chunk[4096];
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n <= 0) break;
        buffer.append(chunk, static_cast<size_t>(n));
        if (const size_t nl = buffer.find('\n'); nl != std::string::npos) {
          answer = buffer.substr(0, nl);
          break;
        }
      }
    }
  }
  ::close(fd);
  return answer;
}

// Pixels of a rectangle of a screenshot within 40 of a colour in every channel.
size_t count_near_in(GdkPixbuf* shot, int r, int g, int b, int x0, int y0, int width, int height,
                     int tolerance = 40) {
  const int channels = gdk_pixbuf_get_n_channels(shot);
  const int stride = gdk_pixbuf_get_rowstride(shot);
  const guchar* pixels = gdk_pixbuf_get_pixels(shot);
  size_t count = 0;
  for (int y = y0; y < std::min(y0 + height, gdk_pixbuf_get_height(shot)); ++y) {
    for (int x = x0; x < std::min(x0 + width, gdk_pixbuf_get_width(shot)); ++x) {
      const guchar* p = pixels + y * stride + x * channels;
      if (std::abs(p[0] - r) <= tolerance && std::abs(p[1] - g) <= tolerance && std::abs(p[2] - b) <= tolerance) {
        ++count;
      }
    }
  }
  return count;
}

size_t count_near(GdkPixbuf* shot, int r, int g, int b, int tolerance = 18) {
  return count_near_in(shot, r, g, b, 0, 0, gdk_pixbuf_get_width(shot), gdk_pixbuf_get_height(shot), tolerance);
}

// Mean luminance of a rectangle (0..255).
double mean_luma(GdkPixbuf* shot, int x0, int y0, int width, int height) {
  const int channels = gdk_pixbuf_get_n_channels(shot);
  const int stride = gdk_pixbuf_get_rowstride(shot);
  const guchar* pixels = gdk_pixbuf_get_pixels(shot);
  double sum = 0;
  for (int y = y0; y < y0 + height; ++y) {
    for (int x = x0; x < x0 + width; ++x) {
      const guchar* p = pixels + y * stride + x * channels;
      sum += 0.2126 * p[0] + 0.7152 * p[1] + 0.0722 * p[2];
    }
  }
  return sum / (static_cast<double>(width) * height);
}

class MainWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    VOXMERIN_NEED_ENV("DISPLAY");
    config_ = folder_ / "config";
    data_ = folder_ / "data";
    socket_ = folder_ / "control.sock";
    fs::create_directories(config_ / "ru.voxmerin.desktop");
    fs::create_directories(data_);
  }

  void TearDown() override {
    if (host_) {
      (void)control(socket_, R"({"window":"main","cmd":"quit","args":null})", 5s);
      if (!host_->wait_until(MonotonicTime::clock::now() + 10s).value_or(std::nullopt)) {
        (void)host_->kill_until(MonotonicTime::clock::now() + 10s);
      }
    }
  }

  // Writes the data file the way the program stores it.
  void write_data_file(const DesktopDataFile& file) {
    ::setenv("XDG_DATA_HOME", data_.c_str(), 1);
    auto protector = make_sodium_user_data_protector(data_ / "ru.voxmerin.desktop");
    auto bytes = serialize_desktop_data_file(file, *protector);
    ASSERT_TRUE(bytes) << bytes.error();
    std::ofstream(config_ / "ru.voxmerin.desktop" / "desktop-data.json", std::ios::binary) << *bytes;
  }

  void start_host() {
    SpawnOptions options;
    options.program = MAIN_WINDOW_HOST;
    options.stdout_mode = StdioMode::pipe;
    options.env_overrides = {{"XDG_CONFIG_HOME", config_.string()},
                             {"XDG_DATA_HOME", data_.string()},
                             {"VOXMERIN_CONTROL_SOCKET", socket_.string()}};
    auto child = ChildProcess::spawn(options);
    ASSERT_TRUE(child) << child.error();
    host_.emplace(std::move(child.value()));
    // "ready" once the main loop runs.
    std::string out;
    const auto end = std::chrono::steady_clock::now() + 60s;
    while (out.find("ready\n") == std::string::npos && std::chrono::steady_clock::now() < end) {
      pollfd p{host_->stdout_pipe().get(), POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      char chunk[512];
      const ssize_t n = ::read(host_->stdout_pipe().get(), chunk, sizeof chunk);
      if (n <= 0) break;
      out.append(chunk, static_cast<size_t>(n));
    }
    ASSERT_NE(out.find("ready\n"), std::string::npos) << "the host did not start: " << out;
  }

  std::string call(const std::string& cmd, const std::string& args = "null") {
    auto answer = control(socket_, R"({"window":"main","cmd":")" + cmd + R"(","args":)" + args + "}");
    return answer.value_or("no answer");
  }

  TempFolder folder_{"voxmerin-main-window"};
  fs::path config_, data_, socket_;
  std::optional<ChildProcess> host_;
};

TEST_F(MainWindowTest, ShowsTheOverviewOfItsDataFile) {
  const std::uint64_t today = local_overview_day(std::chrono::system_clock::now());
  DesktopDataFile file = default_desktop_data_file(today);
  file.overview.totalWords = 4321;
  file.overview.totalDurationMs = 1728400;  // 150 words a minute
  file.overview.todaySavedTimeMs = 90000;
  file.dailyWordCounts[daily_word_count_key(today)] = 57;
  file.settings.hotkey = "Ctrl+Alt+M";
  file.settings.hotkeyMode = HotkeyMode::Toggle;
  write_data_file(file);
  start_host();

  // What the native side answers is the data file's.
  EXPECT_EQ(call("desktop_get_overview"),
            R"({"ok":true,"value":{"todayWords":57,"todaySavedTimeMs":90000,"totalWords":4321,)"
            R"("totalDurationMs":1728400,"averageWordsPerMinute":150}})");

  // What the page shows: the figures, the speed card and the guide of the toggle mode.
  const std::string nbsp = "\u00a0";
  std::string text;
  const auto end = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < end) {
    text = call("test_page_text");
    if (text.find("4" + nbsp + "321") != std::string::npos) break;
    std::this_thread::sleep_for(200ms);
  }
  for (const std::string& expected :
       {std::string("Обзор"), std::string("Слов сегодня"), std::string("57"), "4" + nbsp + "321",
        std::string("150"), std::string("слова в минуту"), std::string("Ваша скорость диктовки в 3.8 раза выше"),
        std::string("Начните диктовку"), std::string("Ctrl+Alt+M"), std::string("Нажмите ещё раз для вставки")}) {
    EXPECT_NE(text.find(expected), std::string::npos) << "missing «" << expected << "» in " << text;
  }
  const std::string title = ::geteuid() == 0 ? "Voxmerin (с правами администратора)" : "Voxmerin";
  EXPECT_NE(text.find("\\n" + title + "\""), std::string::npos) << text;

  // The window as the X server shows it.
  const fs::path png = fs::path(VOXMERIN_BINARY_DIR) / "tests" / "main-window-overview.png";
  std::error_code ignored;
  fs::remove(png, ignored);
  // Painting trails the page's text by a few frames: wait until the first
  // figure (not the dash of the loading state) is drawn in its card.
  GdkPixbuf* shot = nullptr;
  const auto shot_end = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < shot_end) {
    ASSERT_EQ(call("test_screenshot", R"({"path":")" + png.string() + R"("})"),
              R"({"ok":true,"value":{"width":1085,"height":700}})");
    if (shot) g_object_unref(shot);
    GError* error = nullptr;
    shot = gdk_pixbuf_new_from_file(png.c_str(), &error);
    ASSERT_NE(shot, nullptr) << (error ? error->message : "");
    if (count_near_in(shot, 0xf2, 0xf7, 0xf5, 297, 160, 200, 50) > 150) break;
    std::this_thread::sleep_for(200ms);
  }
  EXPECT_GT(count_near_in(shot, 0xf2, 0xf7, 0xf5, 297, 160, 200, 50), 150u) << "the figures never appeared in " << png;
  const int width = gdk_pixbuf_get_width(shot);
  const int height = gdk_pixbuf_get_height(shot);
  // A dark page: the sidebar and the content area are dark, the title bar darker still.
  EXPECT_LT(mean_luma(shot, 0, 40, 240, height - 80), 40.0);
  EXPECT_LT(mean_luma(shot, 260, 40, width - 280, height - 80), 60.0);
  // The emerald accents: the active section's entry and the guide's step numbers.
  EXPECT_GT(count_near(shot, 0x10, 0xb9, 0x81), 600u) << "no guide step numbers in " << png;
  // Text was drawn: many light pixels (the figures and headings).
  EXPECT_GT(count_near(shot, 0xf2, 0xf7, 0xf5, 40), 2000u) << "no light text in " << png;
  g_object_unref(shot);
}

}  // namespace
}  // namespace voxmerin::testing
