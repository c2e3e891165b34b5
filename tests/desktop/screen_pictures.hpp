#pragma once

// What the X server shows, for tests that look at the program's windows as a
// user does on a plain X11 desktop (no compositing manager: a window's
// transparent pixels show black, and a window that goes leaves what is under
// it to be painted again by its owner).

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <optional>
#include <set>
#include <vector>

#include "x11_windows.hpp"

namespace voxmerin::testing {

// The screen's pixels inside `rect` (cut to the screen), 0xRRGGBB each, row by row.
struct ScreenPicture {
  WindowRect rect;
  std::vector<std::uint32_t> pixels;

  std::uint32_t at(int x, int y) const { return pixels[static_cast<std::size_t>(y * rect.width + x)]; }
  // How many pixels satisfy `pick`.
  template <class F>
  std::size_t count(F pick) const {
    return static_cast<std::size_t>(std::count_if(pixels.begin(), pixels.end(), pick));
  }
  std::size_t distinct() const { return std::set<std::uint32_t>(pixels.begin(), pixels.end()).size(); }
};

inline std::optional<ScreenPicture> screen_picture(Display* display, WindowRect rect) {
  rect.width = std::min(rect.width, DisplayWidth(display, DefaultScreen(display)) - rect.x);
  rect.height = std::min(rect.height, DisplayHeight(display, DefaultScreen(display)) - rect.y);
  if (rect.x < 0 || rect.y < 0 || rect.width <= 0 || rect.height <= 0) return std::nullopt;
  XImage* image = XGetImage(display, DefaultRootWindow(display), rect.x, rect.y, static_cast<unsigned>(rect.width),
                            static_cast<unsigned>(rect.height), AllPlanes, ZPixmap);
  if (!image) return std::nullopt;
  ScreenPicture picture{rect, {}};
  picture.pixels.reserve(static_cast<std::size_t>(rect.width * rect.height));
  for (int y = 0; y < rect.height; ++y) {
    for (int x = 0; x < rect.width; ++x)
      picture.pixels.push_back(static_cast<std::uint32_t>(XGetPixel(image, x, y)) & 0xffffff);
  }
  XDestroyImage(image);
  return picture;
}

// Writes the picture as a PNG file (uncompressed), for a person to look at.
inline bool write_png(const ScreenPicture& picture, const std::filesystem::path& path) {
  const auto crc32 = [](const std::string& bytes) {
    std::uint32_t c = 0xffffffffu;
    for (unsigned char b : bytes) {
      c ^= b;
      for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xedb88320u & (0u - (c & 1u)));
    }
    return ~c;
  };
  const auto be32 = [](std::uint32_t v) {
    return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                       static_cast<char>(v)};
  };
  const auto chunk = [&](const char* type, const std::string& data) {
    const std::string body = std::string(type) + data;
    return be32(static_cast<std::uint32_t>(data.size())) + body + be32(crc32(body));
  };
  const int w = picture.rect.width, h = picture.rect.height;
  std::string raw;
  for (int y = 0; y < h; ++y) {
    raw += '\0';
    for (int x = 0; x < w; ++x) {
      const std::uint32_t p = picture.at(x, y);
      raw += {static_cast<char>(p >> 16), static_cast<char>(p >> 8), static_cast<char>(p)};
    }
  }
  // zlib stream of stored deflate blocks.
  std::string z = "\x78\x01";
  for (std::size_t at = 0; at < raw.size() || at == 0; at += 65535) {
    const std::size_t n = std::min<std::size_t>(65535, raw.size() - at);
    const bool last = at + n >= raw.size();
    z += static_cast<char>(last ? 1 : 0);
    z += {static_cast<char>(n & 0xff), static_cast<char>(n >> 8), static_cast<char>(~n & 0xff),
          static_cast<char>((~n >> 8) & 0xff)};
    z.append(raw, at, n);
    if (last) break;
  }
  std::uint32_t a = 1, b = 0;
  for (unsigned char c : raw) a = (a + c) % 65521, b = (b + a) % 65521;
  z += be32((b << 16) | a);
  const std::string header = be32(static_cast<std::uint32_t>(w)) + be32(static_cast<std::uint32_t>(h)) +
                             std::string("\x08\x02\x00\x00\x00", 5);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << "\x89PNG\r\n\x1a\n" << chunk("IHDR", header) << chunk("IDAT", z) << chunk("IEND", "");
  return static_cast<bool>(out);
}

inline int red(std::uint32_t p) { return static_cast<int>((p >> 16) & 0xff); }
inline int green(std::uint32_t p) { return static_cast<int>((p >> 8) & 0xff); }
inline int blue(std::uint32_t p) { return static_cast<int>(p & 0xff); }

}  // namespace voxmerin::testing
