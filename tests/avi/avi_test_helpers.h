// Helpers of the AVI layer's tests: the services opened on one file, and a capture of
// the messages the AVI source reports.
#pragma once

#include <string>
#include <vector>

#include "avi/avi_source.h"
#include "avi/avifile.h"

namespace pelmora::avi_test {

// File, first video stream, its facts and a frame decoder, released in order.
class OpenedVideo {
 public:
  explicit OpenedVideo(const std::string& path) {
    if (AVIFileOpenA(&file, path.c_str(), OF_READ, nullptr) != 0) return;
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

// Installs a reporter that keeps every report, for the life of the object.
class ReportCapture {
 public:
  ReportCapture() {
    SetSourceErrorReporter([this](const char* text, const char* title) {
      reports.push_back({text, title});
      return 1;
    });
  }
  ~ReportCapture() { SetSourceErrorReporter({}); }
  ReportCapture(const ReportCapture&) = delete;
  ReportCapture& operator=(const ReportCapture&) = delete;

  std::vector<Report> reports;
};

}  // namespace pelmora::avi_test
