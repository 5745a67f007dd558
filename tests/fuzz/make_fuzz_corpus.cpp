// Writes the seed corpus of the fuzz targets: small AVIs from the test fixtures' writers
// (every stored depth, both row orders, RLE8, empty chunks, no index, audio first, encoded
// streams with and without B-frames) and frame headers of every imported depth.
//
//   make_fuzz_corpus DIR   writes DIR/avi (for avi_header_fuzz and avi_open_fetch_fuzz)
//                          and DIR/frame (for convert_frame_fuzz)
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "engine/packed_dib.h"
#include "tests/support/avi_fixtures.h"

namespace {

namespace fs = std::filesystem;
using pelmora::testing::DibAviSpec;
using pelmora::testing::EncodedAviSpec;
using pelmora::testing::VideoCodec;

// The name is the file stem under DIR/avi. Encoded cases go to the same folder, so a name has to
// be unique across both lists, or two cases share one path.
struct NamedDib {
  const char* name;
  DibAviSpec spec;
};

// Each call of add starts from a fresh spec, so a case states only what differs from the defaults
// and nothing carries over to the next one.
std::vector<NamedDib> DibCases() {
  std::vector<NamedDib> cases;
  auto add = [&](const char* name, auto change) {
    DibAviSpec spec;
    spec.frameCount = 3;
    // Runs after the frame count is set, so a case can replace the three frames, as
    // odd_size_empty_chunk does with four.
    change(spec);
    cases.push_back({name, spec});
  };
  add("dib24", [](DibAviSpec&) {});
  add("dib8", [](DibAviSpec& s) { s.bitCount = 8; });
  // Three colours, while an 8-bit pixel can hold indexes up to 255.
  add("dib8_short_palette", [](DibAviSpec& s) {
    s.bitCount = 8;
    s.palette = {{0, 0, 0, 0}, {255, 255, 255, 0}, {0, 0, 255, 0}};
  });
  add("dib16", [](DibAviSpec& s) { s.bitCount = 16; });
  add("dib32_top_down", [](DibAviSpec& s) {
    s.bitCount = 32;
    s.topDown = true;
  });
  // BI_RLE8 is defined for 8-bit DIBs only, so the depth has to change along with the compression.
  add("rle8", [](DibAviSpec& s) {
    s.bitCount = 8;
    s.compression = pelmora::testing::BI_RLE8;
    s.fccHandler = pelmora::MakeFourCC('m', 'r', 'l', 'e');
  });
  // DIB rows are padded to four bytes, and five pixels leave a gap at 8, 16 and 24 bits: 15 bytes
  // become 16 at 24 bits.
  add("odd_size_empty_chunk", [](DibAviSpec& s) {
    s.width = 5;
    s.height = 3;
    s.frameCount = 4;
    s.emptyFrames = {1, 3};
  });
  add("no_index", [](DibAviSpec& s) { s.writeIndex = false; });
  add("audio_first", [](DibAviSpec& s) { s.audio = pelmora::testing::AudioTrack::kBeforeVideo; });
  add("audio_only", [](DibAviSpec& s) { s.audio = pelmora::testing::AudioTrack::kOnly; });
  add("zero_rect_named", [](DibAviSpec& s) {
    s.zeroFrameRect = true;
    s.streamName = "video";
    s.start = 2;
  });
  // A full AVI stream header has 56 bytes. The first 40 end after dwSuggestedBufferSize, which
  // leaves out the quality, the sample size and the frame rectangle.
  add("short_strh", [](DibAviSpec& s) { s.streamHeaderBytes = 40; });
  add("length_beyond_index", [](DibAviSpec& s) { s.storedLength = 1000; });
  return cases;
}

// Codecs are listed whether or not this build can encode them; main asks EncoderAvailable before
// writing each.
std::vector<std::pair<const char*, EncodedAviSpec>> EncodedCases() {
  std::vector<std::pair<const char*, EncodedAviSpec>> cases;
  auto add = [&](const char* name, VideoCodec codec, int bFrames, int gop) {
    EncodedAviSpec spec;
    spec.codec = codec;
    spec.width = 32;
    spec.height = 32;
    // Eight frames with a GOP of 4 span more than one group, so a seek can land on a key frame
    // other than the first.
    spec.frameCount = 8;
    spec.bFrames = bFrames;
    spec.gopSize = gop;
    cases.push_back({name, spec});
  };
  // Motion JPEG codes each picture on its own, hence no B-frames and a GOP of 1.
  add("mjpeg", VideoCodec::kMjpeg, 0, 1);
  add("mpeg4_bframes", VideoCodec::kMpeg4, 2, 4);
  add("mpeg4_packed", VideoCodec::kMpeg4Packed, 2, 4);
  add("h264", VideoCodec::kH264, 2, 4);
  return cases;
}

// A frame header, the two output-size bytes pairs and a few pixel bytes.
std::vector<std::uint8_t> FrameSeed(std::int32_t width, std::int32_t height, std::uint16_t depth,
                                    std::uint32_t colours, std::uint16_t outWidth,
                                    std::uint16_t outHeight) {
  // The layout has to match what convert_frame_fuzz reads: the 40-byte header, the output width at
  // offset 40, the height at 42, then filler from 44. A negative height makes a top-down frame.
  pelmora::BITMAPINFOHEADER header{};
  header.biSize = sizeof header;
  header.biWidth = width;
  header.biHeight = height;
  header.biPlanes = 1;
  header.biBitCount = depth;
  header.biClrUsed = colours;
  // 64 filler bytes serve any frame size, since the target repeats them over the colour table and
  // the pixels.
  std::vector<std::uint8_t> seed(sizeof header + 4 + 64);
  std::memcpy(seed.data(), &header, sizeof header);
  std::memcpy(seed.data() + sizeof header, &outWidth, 2);
  std::memcpy(seed.data() + sizeof header + 2, &outHeight, 2);
  // 37 is odd, so the 64 filler bytes all differ modulo 256; the first is 44 * 37 = 1628, stored
  // as 92.
  for (std::size_t i = sizeof header + 4; i < seed.size(); ++i) {
    seed[i] = static_cast<std::uint8_t>(i * 37);
  }
  return seed;
}

// Truncation lets a rerun replace a longer seed without leaving its tail behind.
bool WriteBytes(const fs::path& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out);
}

}  // namespace

// Returns 2 for wrong usage and 1 if a seed could not be written. One failure does not stop the
// remaining seeds.
int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_fuzz_corpus DIR\n");
    return 2;
  }
  const fs::path root = argv[1];
  const fs::path avi = root / "avi";
  const fs::path frame = root / "frame";
  // Has to come before any writing, since opening an output file does not create its folder.
  // Folders that already exist are accepted.
  fs::create_directories(avi);
  fs::create_directories(frame);

  int written = 0;
  bool ok = true;
  for (const NamedDib& item : DibCases()) {
    std::string error;
    if (!pelmora::testing::WriteDibAvi((avi / (std::string(item.name) + ".avi")).string(),
                                       item.spec, &error)) {
      std::fprintf(stderr, "make_fuzz_corpus: %s: %s\n", item.name, error.c_str());
      ok = false;
      continue;
    }
    ++written;
  }
  for (const auto& [name, spec] : EncodedCases()) {
    // A missing encoder is no failure: the case is skipped without a message and the exit code
    // stays unaffected.
    if (!pelmora::testing::EncoderAvailable(spec.codec)) continue;
    std::string error;
    if (!pelmora::testing::WriteEncodedAvi((avi / (std::string(name) + ".avi")).string(), spec,
                                           nullptr, &error)) {
      std::fprintf(stderr, "make_fuzz_corpus: %s: %s\n", name, error.c_str());
      ok = false;
      continue;
    }
    ++written;
  }

  // The last two arguments pick the output size by their remainder modulo 3: 0 gives 176 or 144, 1
  // gives 352 or 288, and 2 gives a small size. For frame24_odd, 5 leaves 2, so the width is 1 + 5
  // = 6, and 7 leaves 1, so the height is 288.
  const struct {
    const char* name;
    std::vector<std::uint8_t> bytes;
  } frames[] = {
      {"frame8", FrameSeed(4, 4, 8, 0, 0, 0)},
      {"frame8_16_colours", FrameSeed(7, 3, 8, 16, 1, 1)},
      {"frame16", FrameSeed(4, 4, 16, 0, 2, 2)},
      {"frame24_odd", FrameSeed(3, 5, 24, 0, 5, 7)},
      {"frame32_top_down", FrameSeed(4, -4, 32, 0, 0, 1)},
      {"frame24_wide", FrameSeed(100, 1, 24, 0, 2, 0)},
  };
  for (const auto& item : frames) {
    // WriteBytes stands on the left so that it still runs after an earlier failure; with ok first,
    // the && would skip it.
    ok = WriteBytes(frame / item.name, item.bytes) && ok;
    ++written;
  }
  std::printf("make_fuzz_corpus: %d seeds in %s\n", written, root.string().c_str());
  return ok ? 0 : 1;
}
