// Fuzz target: the whole path from file bytes to a converted frame, as the dialog and the
// run take it. OpenSource, then ShowFrame for the first, a middle and the last frame, then
// AVIStreamGetFrame for the same frames in another order (so that the decoder seeks back)
// and ConvertFrame of each frame fetched. Every message must fit the 260 bytes a message has.
#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "avi/avi_source.h"
#include "avi/avifile.h"
#include "engine/frame_converter.h"
#include "tests/fuzz/fuzz_file.h"

extern "C" {
#include <libavutil/log.h>
}

namespace {

int CheckMessage(const char* text, const char* title) {
  if (text == nullptr || title == nullptr) std::abort();
  if (std::strlen(text) >= pelmora::kMessageBufferBytes) std::abort();
  return 1;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  av_log_set_level(AV_LOG_QUIET);  // as the programs have it
  pelmora::AVIFileInit();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static pelmora::fuzz::FuzzFile file;
  pelmora::FrameConverter converter;
  pelmora::AviSource source;
  pelmora::ResetSource(source);
  source.converter = &converter;
  source.path = file.Hold(data, size);
  if (!pelmora::OpenSource(source, CheckMessage)) return 0;
  source.isOpen = 1;

  // Frame numbers are signed 32-bit, as the dialog and the run pass them.
  const std::int64_t last =
      std::min<std::int64_t>(std::int64_t{source.streamInfo.dwLength} - 1, INT32_MAX);
  const std::int32_t frames[] = {0, static_cast<std::int32_t>(last / 2),
                                 static_cast<std::int32_t>(last)};
  for (const std::int32_t n : frames) pelmora::ShowFrame(source, n, CheckMessage);
  for (const std::int32_t n : {frames[2], frames[0], frames[1]}) {
    source.currentFrame = pelmora::AVIStreamGetFrame(source.getFrame, n);
    if (source.currentFrame != nullptr) converter.ConvertFrame(source.currentFrame, 176, 144);
  }
  pelmora::CloseSource(source);
  return 0;
}
