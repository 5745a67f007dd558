// Helpers of the AVI layer's tests: the services opened on one file, a capture of the
// messages the AVI source reports, and a source record loaded as the dialog loads it.
#pragma once

#include <sys/resource.h>

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "avi/avi_source.h"
#include "avi/avifile.h"
#include "engine/frame_converter.h"
#include "tests/support/avi_fixtures.h"
#include "tests/support/whole_file.h"

namespace pelmora::avi_test {

// File, first video stream, its facts and a frame decoder, released in order.
class OpenedVideo {
 public:
  explicit OpenedVideo(const std::string& path, const OpenOptions& options = {}) {
    if (AVIFileOpenA(&file, path.c_str(), OF_READ, nullptr, options) != 0) return;
    if (AVIFileGetStream(file, &stream, streamtypeVIDEO, 0) != 0) return;
    if (AVIStreamInfoA(stream, &info, sizeof info) != 0) return;
    getFrame = AVIStreamGetFrameOpen(stream, nullptr);
  }
  ~OpenedVideo() {
    if (getFrame != nullptr) AVIStreamGetFrameClose(getFrame);
    if (file != nullptr) AVIFileRelease(file);
  }
  OpenedVideo(const OpenedVideo&) = delete;
  OpenedVideo& operator=(const OpenedVideo&) = delete;

  bool ok() const { return getFrame != nullptr; }
  const BITMAPINFOHEADER* Frame(int n) { return AVIStreamGetFrame(getFrame, n); }
  AviFrameDecoderCounters counters() const { return GetFrameDecoderCounters(getFrame); }

  PAVIFILE file = nullptr;
  PAVISTREAM stream = nullptr;
  AVISTREAMINFOA info{};
  PGETFRAME getFrame = nullptr;
};

struct Report {
  std::string text;
  std::string title;
};

// A reporter to hand to the source that keeps every report.
class ReportCapture {
 public:
  ReportCapture() = default;
  ReportCapture(const ReportCapture&) = delete;
  ReportCapture& operator=(const ReportCapture&) = delete;

  std::vector<Report> reports;
  const SourceErrorReporter reporter = [this](const char* text, const char* title) {
    reports.push_back({text, title});
    return 1;
  };
};

// A test's source record with a converter of its own, loaded as the dialog loads it, and
// closed after the test; a folder for its files, and the reports of the source captured.
template <typename Base = ::testing::Test>
class SourceTest : public Base {
 protected:
  void SetUp() override {
    ResetSource(source);
    source.converter = &converter;
  }
  void TearDown() override { CloseSource(source); }

  // Copies the path, opens, and marks the source open.
  bool Load(const std::string& path) {
    source.path = path;
    const bool opened = OpenSource(source, capture.reporter);
    if (opened) source.isOpen = 1;
    return opened;
  }

  testing::TempDir dir;
  ReportCapture capture;
  FrameConverter converter;
  AviSource source;
};

// For the life of the object, files written grow to at most `bytes` (none: 0), and a
// write past that fails with EFBIG instead of raising SIGXFSZ.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) : previousHandler_(std::signal(SIGXFSZ, SIG_IGN)) {
    getrlimit(RLIMIT_FSIZE, &previousLimit_);
    if (bytes != 0) {
      rlimit limit = previousLimit_;
      limit.rlim_cur = bytes;
      setrlimit(RLIMIT_FSIZE, &limit);
    }
  }
  ~FileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &previousLimit_);
    std::signal(SIGXFSZ, previousHandler_);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  rlimit previousLimit_{};
  void (*previousHandler_)(int);
};

// Whole files as bytes, for tests that damage a written file.
inline std::vector<char> ReadFileBytes(const std::string& path) {
  return testing::ReadWholeFile<std::vector<char>>(path);
}

inline void WriteFileBytes(const std::string& path, const std::vector<char>& bytes) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Offset of the first four-character code `code` at or after `from`, or bytes.size().
inline std::size_t FindFourCC(const std::vector<char>& bytes, const char* code,
                              std::size_t from = 0) {
  const auto at =
      std::search(bytes.begin() + static_cast<std::ptrdiff_t>(from), bytes.end(), code, code + 4);
  return static_cast<std::size_t>(at - bytes.begin());
}

inline void Put32(std::vector<char>& bytes, std::size_t offset, std::uint32_t value) {
  std::memcpy(&bytes[offset], &value, 4);
}

}  // namespace pelmora::avi_test
