// One conversion run of a file opened the way the dialog holds it, and everything it leaves
// that anyone can see: for the tests that hold runs on different threads against each other.
#pragma once

#include <sys/resource.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "app/conversion_run.h"
#include "app/message_buffer.h"
#include "app/messages.h"
#include "avi/avi_source.h"
#include "avi/opened_source.h"
#include "engine/frame_converter.h"
#include "pipeline/frame_by_frame_run.h"
#include "pipeline/parallel_run.h"
#include "tests/support/avi_fixtures.h"
#include "tests/support/avi_test_helpers.h"
#include "tests/support/capturing_presenter.h"
#include "tests/support/convert_process.h"

namespace pelmora::avi_test {

// Everything a run leaves that anyone can see.
struct RunRecord {
  bool opened = false;
  RunResult result = RunResult::NoOutput;
  Bytes bytes;
  std::vector<std::pair<std::string, std::string>> boxes;
  std::vector<std::string> statusLines;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> progress;
  Bytes currentFrame;                 // the DIB that source.currentFrame points to; empty for null
  std::int64_t composedBySource = 0;  // pictures composed by source.getFrame
  Bytes workingImage;                 // the source converter's picture (the dialog's preview)
};

// Something a case does to the source, the range and the output before the run, and
// after each frame written (from the progress call, with the frames done so far).
struct Arrangement {
  AviSource* source;
  RunRange* range;
  std::string* outputPath;
  rlim_t* fileSizeLimit;
  std::function<void(std::uint32_t done)>* afterFrame;
  StopRequest* stop;
};
using Arrange = std::function<void(Arrangement&)>;

// `input` opened the way the dialog holds it, and one run of it on `threads`; 0 threads
// is the run that fetches frame by frame (RunFrameByFrame).
inline RunRecord RecordRun(const std::string& input, const std::string& output,
                           const RunRange& asked, unsigned threads, const Arrange& arrange = {}) {
  CapturingPresenter presenter;
  RunRecord record;
  const MessageScope reports(presenter);
  FrameConverter converter;
  OpenedSource opened(input, 0, &converter, ReportMessage);
  AviSource& source = opened.source();
  record.opened = opened.isOpen();
  if (record.opened) {
    RunRange range = asked;
    std::string outputPath = output;
    rlim_t fileSizeLimit = 0;
    std::function<void(std::uint32_t)> afterFrame;
    StopRequest stop{false};
    Arrangement arrangement{&source, &range, &outputPath, &fileSizeLimit, &afterFrame, &stop};
    if (arrange) arrange(arrangement);
    std::FILE* file = std::fopen(outputPath.c_str(), "wb");

    const RunProgress progress = [&](std::uint32_t done, std::uint32_t total) {
      record.progress.emplace_back(done, total);
      if (afterFrame) afterFrame(done);
    };
    {
      const FileSizeLimit limit(fileSizeLimit);
      MessageReporter reporter;
      record.result =
          threads == 0 ? RunFrameByFrame(source, file, outputPath, range, reporter, progress, &stop)
                       : RunParallelConversion(source, file, outputPath, range, threads, reporter,
                                               progress, &stop);
    }

    if (file != nullptr) std::fclose(file);
    if (const BITMAPINFOHEADER* dib = source.currentFrame) {
      const std::int64_t colours =
          dib->biClrUsed != 0 ? dib->biClrUsed : (dib->biBitCount <= 8 ? 1 << dib->biBitCount : 0);
      const std::int64_t bytes =
          dib->biSize + 4 * colours +
          DibRowBytes(dib->biWidth, dib->biBitCount) * testing::DibHeight(dib);
      const auto* first = reinterpret_cast<const std::uint8_t*>(dib);
      record.currentFrame.assign(first, first + bytes);
    }
    record.composedBySource = GetFrameDecoderCounters(source.getFrame).picturesComposed;
    if (converter.imageHeader != nullptr && converter.imagePixels != nullptr) {
      const BITMAPINFOHEADER& image = *converter.imageHeader;
      const std::int64_t bytes =
          DibRowBytes(image.biWidth, image.biBitCount) * testing::DibHeight(&image);
      record.workingImage.assign(converter.imagePixels, converter.imagePixels + bytes);
    }
    if (outputPath != "/dev/full") record.bytes = ReadFile(outputPath);
  }
  record.boxes = presenter.boxes;
  record.statusLines = presenter.statusLines;
  return record;
}

}  // namespace pelmora::avi_test
