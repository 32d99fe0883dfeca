// Reading a day's screenshot folder. A child's tray writes the pictures and the
// readers (the console, ksctl) may run as root, so every file is opened inside the
// folder without following a link and without blocking, checked to be a regular
// file of a sane size, and its picture size read from the JPEG header before any
// decoder sees it. What fails any check is skipped as if it were not there.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace ks {

inline constexpr int64_t kScreenshotMaxBytes = 64ll * 1024 * 1024;
// Larger pictures than this (width x height) are refused before decoding; a
// screen of 8192 x 8192 still passes.
inline constexpr int64_t kScreenshotMaxPixels = 8192ll * 8192;

struct TScreenshotFile {
  std::string Name; // "14_05.jpg"
  std::string Path; // folder + name
  int64_t Size = 0;
  int Width = 0, Height = 0;
};

// Whether a name ends in ".jpg" in any letter case.
bool IsJpegName(const std::string& name);

// The pictures of a folder in time order (by name: "hh_nn.jpg"): regular files,
// not links, 1 byte .. kScreenshotMaxBytes, with a readable JPEG header within
// kScreenshotMaxPixels. A missing or unreadable folder, or one reached through a
// link, gives none.
std::vector<TScreenshotFile> ScanScreenshotFolder(const std::string& folder);

// The bytes of one picture, opened the same safe way (the last path element must
// not be a link, nor the folder holding it); nullopt when a check fails.
std::optional<std::string> ReadScreenshotFile(const std::string& path, int64_t maxBytes = kScreenshotMaxBytes);

// Width and height from the JPEG markers of `bytes` (the first frame header).
std::optional<std::pair<int, int>> JpegDimensions(const std::string& bytes);

// "14_05.jpg" -> "14:05": the name without extension, each "_" as ":".
std::string ScreenshotCaption(const std::string& fileName);

} // namespace ks
