#pragma once

// The overview the main window must show of a seeded data file, checked the
// same way for every program that shows the window (the test host and the
// real `Voxmerin`): the native side's answer, the page's text and a
// screenshot of the window read back from the X server. The program is asked
// through its control socket (`ControlCall`).

#include <voxmerin/desktop_data/history.hpp>
#include <voxmerin/json/json.hpp>
#include <voxmerin/records/data_file.hpp>
#include <voxmerin/records/user_data_protector.hpp>

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "voxmerin/hotkey_listener/hotkey_text.hpp"

namespace voxmerin::testing {

// One command of the "main" window: the answer line {"ok":…} read as a
// value, nothing when the program did not answer.
using ControlCall = std::function<std::optional<json::Value>(std::string_view cmd, std::string_view args)>;

// Pixels of a rectangle of a screenshot within `tolerance` of a colour in every channel.
inline size_t count_near_in(GdkPixbuf* shot, int r, int g, int b, int x0, int y0, int width, int height,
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

inline size_t count_near(GdkPixbuf* shot, int r, int g, int b, int tolerance = 18) {
  return count_near_in(shot, r, g, b, 0, 0, gdk_pixbuf_get_width(shot), gdk_pixbuf_get_height(shot), tolerance);
}

// Mean luminance of a rectangle (0..255).
inline double mean_luma(GdkPixbuf* shot, int x0, int y0, int width, int height) {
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

// Writes the overview's data file into `config_home`/ru.voxmerin.desktop the
// way the program stores it (its key protector in `data_home`): today 57
// words and 90 s saved, 4321 words in 1728.4 s in all (150 words a minute),
// the hotkey Ctrl+Alt+M in toggle mode; `change` may alter that first.
inline void write_overview_data_file(const std::filesystem::path& config_home, const std::filesystem::path& data_home,
                                     const std::function<void(DesktopDataFile&)>& change = {}) {
  const std::uint64_t today = local_overview_day(std::chrono::system_clock::now());
  DesktopDataFile file = default_desktop_data_file(today);
  file.overview.totalWords = 4321;
  file.overview.totalDurationMs = 1728400;
  file.overview.todaySavedTimeMs = 90000;
  file.dailyWordCounts[daily_word_count_key(today)] = 57;
  file.settings.hotkey = "Ctrl+Alt+M";
  file.settings.hotkeyMode = HotkeyMode::Toggle;
  if (change) change(file);
  std::filesystem::create_directories(config_home / "ru.voxmerin.desktop");
  auto protector = make_sodium_user_data_protector(data_home / "ru.voxmerin.desktop");
  auto bytes = serialize_desktop_data_file(file, *protector);
  ASSERT_TRUE(bytes) << bytes.error();
  std::ofstream(config_home / "ru.voxmerin.desktop" / "desktop-data.json", std::ios::binary) << *bytes;
}

inline std::string compact_or_none(const std::optional<json::Value>& value) {
  return value ? json::to_compact(*value).value_or("?") : std::string("no answer");
}

// What the window shows of the file write_overview_data_file wrote; the
// screenshot is kept at `png`.
inline void expect_overview_of_data_file(const ControlCall& call, const std::filesystem::path& png) {
  using namespace std::chrono_literals;
  // What the native side answers is the data file's.
  const auto overview = json::parse(R"({"ok":true,"value":{"todayWords":57,"todaySavedTimeMs":90000,)"
                                    R"("totalWords":4321,"totalDurationMs":1728400,"averageWordsPerMinute":150}})");
  ASSERT_TRUE(overview);
  EXPECT_EQ(compact_or_none(call("desktop_get_overview", "null")), compact_or_none(*overview));

  // What the page shows: the figures, the speed card and the guide of the toggle mode.
  const std::string nbsp = "\u00a0";
  std::string text;
  const auto end = std::chrono::steady_clock::now() + 60s;
  const std::string title = ::geteuid() == 0 ? "Voxmerin (с правами администратора)" : "Voxmerin";
  while (std::chrono::steady_clock::now() < end) {
    auto answer = call("test_page_text", "null");
    const json::Value* value = answer ? answer->find("value") : nullptr;
    text = value && value->is_string() ? value->as_string() : compact_or_none(answer);
    // The title's rights part comes with its own answer, after the figures.
    if (text.find("4" + nbsp + "321") != std::string::npos && text.ends_with("\n" + title)) break;
    std::this_thread::sleep_for(200ms);
  }
  for (const std::string& expected :
       {std::string("Обзор"), std::string("Слов сегодня"), std::string("57"), "4" + nbsp + "321", std::string("150"),
        std::string("слова в минуту"), std::string("Ваша скорость диктовки в 3.8 раза выше"),
        std::string("Начните диктовку"), std::string("Ctrl+Alt+M"), std::string("Нажмите ещё раз для вставки")}) {
    EXPECT_NE(text.find(expected), std::string::npos) << "missing «" << expected << "» in " << text;
  }
  // The window started without a failure: no dialog stands over the overview
  // and no notice tells of a failed action.
  const auto failures = call(
      "test_evaluate",
      R"js({"script":"return [...[...document.querySelectorAll('[role=dialog],[role=alertdialog]')].map((d) => d.innerText), )js"
      R"js(...document.body.innerText.split('\\n').filter((line) => line.startsWith('Не удалось'))]"})js");
  EXPECT_EQ(compact_or_none(failures), R"({"ok":true,"value":[]})");
  EXPECT_TRUE(text.ends_with("\n" + title)) << text;

  // The window as the X server shows it. Painting trails the page's text by a
  // few frames: wait until the first figure (not the dash of the loading
  // state) is drawn in its card.
  std::error_code ignored;
  std::filesystem::remove(png, ignored);
  const std::string shot_args = "{\"path\":" + *json::to_compact(json::Value(png.string())) + "}";
  GdkPixbuf* shot = nullptr;
  const auto shot_end = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < shot_end) {
    ASSERT_EQ(compact_or_none(call("test_screenshot", shot_args)),
              R"({"ok":true,"value":{"height":700,"width":1085}})");
    if (shot) g_object_unref(shot);
    GError* error = nullptr;
    shot = gdk_pixbuf_new_from_file(png.c_str(), &error);
    ASSERT_NE(shot, nullptr) << (error ? error->message : "");
    // The figures drawn on the dark page: a page not painted yet is white,
    // which counts as light too.
    if (count_near_in(shot, 0xf2, 0xf7, 0xf5, 297, 160, 200, 50) > 150 &&
        mean_luma(shot, 0, 40, 240, gdk_pixbuf_get_height(shot) - 80) < 40.0) {
      break;
    }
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

}  // namespace voxmerin::testing
