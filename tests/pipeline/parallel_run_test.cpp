// The pipelined run against the run that fetches frame by frame: the same bytes, status
// lines, progress, messages and stops for any number of threads, on streams whose packets
// are shared out (raw, MJPEG) and on streams decoded once by a frame-threaded decoder
// (MPEG-4 with B-frames, H.264 with a B-pyramid, RLE), damaged ones included, in AVI and in
// the other containers.
#include "pipeline/parallel_run.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <ostream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "app/conversion_run.h"
#include "app/message_buffer.h"
#include "app/messages.h"
#include "avi/avi_source.h"
#include "avi/opened_source.h"
#include "engine/frame_converter.h"
#include "media/decoder_setup.h"
#include "media/packet_reader.h"
#include "pipeline/frame_by_frame_run.h"
#include "pipeline/raw_rows.h"
#include "tests/support/avi_fixtures.h"
#include "tests/support/frame_bytes.h"
#include "tests/support/media_fixtures.h"

#include "tests/support/avi_test_helpers.h"
#include "tests/support/capturing_presenter.h"
#include "tests/support/convert_process.h"
#include "tests/support/run_record.h"

namespace pelmora {
namespace {

using Bytes = std::vector<std::uint8_t>;
using testing::VideoCodec;

using testing::kQcifFrameBytes;

using avi_test::ReadFile;

using avi_test::Arrange;
using avi_test::Arrangement;
using avi_test::RecordRun;
using avi_test::RunRecord;

void ExpectSameRun(const RunRecord& parallel, const RunRecord& single) {
  EXPECT_EQ(parallel.result, single.result);
  EXPECT_EQ(parallel.bytes.size(), single.bytes.size());
  EXPECT_TRUE(parallel.bytes == single.bytes);
  EXPECT_EQ(parallel.boxes, single.boxes);
  EXPECT_EQ(parallel.statusLines, single.statusLines);
  EXPECT_EQ(parallel.progress, single.progress);
  EXPECT_TRUE(parallel.currentFrame == single.currentFrame);
  // After a complete run the preview shows End, whichever thread converted it.
  if (single.result == RunResult::Complete) {
    EXPECT_TRUE(parallel.workingImage == single.workingImage);
  }
}

// The run that fetches frame by frame (`single`) kept `framesKept` whole frames of `range`,
// and the pipeline gives that same run on 1, 2, 3 and 8 threads.
void ExpectKeptAndSameAtEveryThreadCount(const std::string& input, const std::string& output,
                                         const char* name, const RunRange& range,
                                         const Arrange& arrange, std::size_t framesKept,
                                         const RunRecord& single) {
  const std::size_t lumaBytes = range.width * range.height;
  ASSERT_EQ(single.bytes.size(), framesKept * (lumaBytes + 2 * (lumaBytes / 4))) << name;
  for (unsigned threads : {1u, 2u, 3u, 8u}) {
    SCOPED_TRACE(std::string(name) + ", " + std::to_string(threads) + " threads");
    ExpectSameRun(RecordRun(input, output, range, threads, arrange), single);
  }
}

// Uncompressed rows, which the pipeline reads from the file straight into the DIB it
// converts: kDib of an odd width (padded at 16 and 24 bits), kDibRows of a width a
// multiple of 4 (no padding), kDibRowsTopDown those stored top row first (a negative
// biHeight).
enum class Source { kDib, kDibRows, kDibRowsTopDown, kDibRle8, kEncoded };

struct StreamCase {
  const char* name;
  Source source;
  VideoCodec codec;             // kEncoded only
  int gopSize;                  // kEncoded only
  bool independent;             // packets shared out to the workers
  std::uint16_t bitCount = 24;  // uncompressed rows only
};
void PrintTo(const StreamCase& c, std::ostream* out) { *out << c.name; }

constexpr int kFrames = 24;

// Where the video chunks' data lie in an AVI file: offset and size of each, in file order.
std::vector<std::pair<std::size_t, std::size_t>> VideoChunks(const Bytes& file) {
  std::vector<std::pair<std::size_t, std::size_t>> chunks;
  const auto word = [&](std::size_t at) {
    return static_cast<std::uint32_t>(file[at]) | static_cast<std::uint32_t>(file[at + 1]) << 8 |
           static_cast<std::uint32_t>(file[at + 2]) << 16 |
           static_cast<std::uint32_t>(file[at + 3]) << 24;
  };
  const std::string text(file.begin(), file.end());
  const std::size_t movi = text.find("movi");
  if (movi == std::string::npos) return chunks;
  std::size_t at = movi + 4;
  while (at + 8 <= file.size()) {
    const std::string id = text.substr(at, 4);
    const std::size_t size = word(at + 4);
    if (id == "LIST") {
      at += 12;  // into the record list
      continue;
    }
    if (id == "idx1") break;
    if (id.compare(0, 2, "00") == 0 && id[2] == 'd') chunks.emplace_back(at + 8, size);
    at += 8 + size + (size & 1);
  }
  return chunks;
}

class ParallelRunTest : public ::testing::TestWithParam<StreamCase> {
 protected:
  void SetUp() override {
    const StreamCase& c = GetParam();
    input = folder.File("in.avi");
    output = folder.File("out.yuv");
    std::string error;
    if (c.source != Source::kEncoded) {
      // An odd size, every channel varying with x, y and the frame, and empty chunks
      // that repeat the picture before them, one of them at the start of a range below.
      testing::DibAviSpec spec;
      spec.width = c.source == Source::kDib || c.source == Source::kDibRle8 ? 37 : 40;
      spec.height = 29;
      spec.topDown = c.source == Source::kDibRowsTopDown;
      spec.frameCount = kFrames;
      spec.emptyFrames = {3, 9, 10};
      if (c.source == Source::kDibRle8) {
        spec.bitCount = 8;
        spec.compression = testing::BI_RLE8;
        spec.pixel = [](int frame, int x, int y) {
          return static_cast<std::uint32_t>((x / 4 + y / 3 + frame * 7) & 255);
        };
      } else {
        // At 32 bits the fourth byte varies too; at 16, the bit above 5-5-5.
        spec.bitCount = c.bitCount;
        spec.pixel = [](int frame, int x, int y) {
          return static_cast<std::uint32_t>(
              ((x * 3 + y + frame) & 255) << 24 | ((x * 7 + frame * 5) & 255) << 16 |
              ((y * 9 + frame * 3) & 255) << 8 | ((x + y + frame * 11) & 255));
        };
      }
      ASSERT_TRUE(testing::WriteDibAvi(input, spec, &error)) << error;
    } else {
      if (!testing::EncoderAvailable(c.codec)) GTEST_SKIP() << "no encoder";
      testing::EncodedAviSpec spec;
      spec.codec = c.codec;
      spec.width = 160;
      spec.height = 120;
      spec.frameCount = kFrames;
      spec.gopSize = c.gopSize;
      spec.bFrames = 2;
      ASSERT_TRUE(testing::WriteEncodedAvi(input, spec, nullptr, &error)) << error;
    }
  }

  testing::TempDir folder;
  std::string input;
  std::string output;
};

// The codec's word only: the demuxer marks every frame key when an index flags none.
TEST_P(ParallelRunTest, StreamIsSharedOutAsItsCodecAllows) {
  InputContextPtr file = OpenLocalAvi(input);
  ASSERT_TRUE(file);
  ASSERT_GE(avformat_find_stream_info(file.get(), nullptr), 0);
  ASSERT_GE(file->nb_streams, 1u);
  EXPECT_EQ(IsIntraOnlyCodec(file->streams[0]->codecpar->codec_id), GetParam().independent);
}

// Uncompressed rows go from the file straight into the workers' DIBs, at every depth,
// padded or not; the chunks of other streams are decoded.
TEST_P(ParallelRunTest, UncompressedRowsAreReadStraight) {
  avi_test::OpenedVideo video(input);
  ASSERT_TRUE(video.ok());
  AviStreamFacts facts;
  ASSERT_TRUE(GetStreamFacts(video.stream, &facts));
  const std::unique_ptr<PacketReader> reader = PacketReader::Open(facts);
  ASSERT_TRUE(reader);
  const Source source = GetParam().source;
  const bool rows =
      source == Source::kDib || source == Source::kDibRows || source == Source::kDibRowsTopDown;
  EXPECT_EQ(RawRows::Open(facts, *reader) != nullptr, rows);
}

// Runs over ranges of a stream of `frames` frames give the frame-by-frame run's bytes on
// 1, 2, 3 and 8 threads, every frame from the pipeline: the source's decoder composed one
// picture, End at the end.
void ExpectSameRunsForAnyThreadCount(const std::string& input, const std::string& output,
                                     std::uint32_t frames) {
  struct Range {
    const char* name;
    std::uint32_t start, end, width, height;
    std::uint32_t step = 1;
  };
  const Range ranges[] = {
      {"whole stream, QCIF", 0, frames - 1, 176, 144},
      {"odd middle, CIF", 3, 16, 352, 288},
      {"two frames at the end", frames - 2, frames - 1, 176, 144},
      {"the last frame", frames - 1, frames - 1, 176, 144},
      // A key frame of the short GOPs, whose leading B-frames need the GOP before.
      {"from a key frame", 10, 19, 176, 144},
      {"one frame", 7, 7, 352, 288},
      // Planes whose chroma bytes are not a quarter of the luma bytes' count exactly.
      {"odd output size", 2, 13, 18, 11},
      // The frames between are decoded and passed over; the last written is not End.
      {"one frame in three", 0, frames - 1, 176, 144, 3},
      {"one in four from inside a GOP", 5, frames - 2, 98, 76, 4},
  };
  for (const Range& r : ranges) {
    const RunRange range{r.start, r.end, r.width, r.height, r.step};
    const RunRecord single = RecordRun(input, output, range, 0);
    ASSERT_EQ(single.result, RunResult::Complete) << r.name;
    const std::size_t lumaBytes = r.width * r.height;
    ASSERT_EQ(single.bytes.size(), RunFrameCount(range) * (lumaBytes + 2 * (lumaBytes / 4)))
        << r.name;
    for (unsigned threads : {1u, 2u, 3u, 8u}) {
      SCOPED_TRACE(std::string(r.name) + ", " + std::to_string(threads) + " threads");
      const RunRecord parallel = RecordRun(input, output, range, threads);
      ExpectSameRun(parallel, single);
      EXPECT_EQ(parallel.composedBySource, 1);
    }
  }
}

TEST_P(ParallelRunTest, SameRunForAnyThreadCount) {
  ExpectSameRunsForAnyThreadCount(input, output, kFrames);
}

// The same stream of frames that show their numbers, written by the ffmpeg command line
// in each of the other containers with a codec of its kind.
struct ContainerCase {
  const char* name;
  const char* encoder;    // the ffmpeg encoder the case needs
  const char* arguments;  // between the input and the output
  const char* extension;
};
void PrintTo(const ContainerCase& c, std::ostream* out) { *out << c.name; }

constexpr std::uint32_t kContainerFrames = 30;

class OtherContainerRunTest : public ::testing::TestWithParam<ContainerCase> {
 protected:
  void SetUp() override {
    const ContainerCase& c = GetParam();
    if (!testing::FfmpegHasEncoder(c.encoder)) GTEST_SKIP() << "no encoder " << c.encoder;
    const std::string source = folder.File("numbered.avi");
    ASSERT_TRUE(testing::WriteNumberedSourceAvi(source, 160, 120, kContainerFrames));
    input = folder.File(std::string("in.") + c.extension);
    ASSERT_TRUE(testing::RunFfmpeg("-i " + source + " " + c.arguments + " " + input));
    output = folder.File("out.yuv");
  }

  testing::TempDir folder;
  std::string input;
  std::string output;
};

// Long-GOP streams through the run's frame-threaded decoder, intra-only ones decoded by
// the workers.
TEST_P(OtherContainerRunTest, SameRunForAnyThreadCount) {
  ExpectSameRunsForAnyThreadCount(input, output, kContainerFrames);
}

// One H.264 stream with B-frames (a B-pyramid) in MP4, in Matroska and in AVI, damaged in
// the same packet: a byte counted from the packet's end, where the three layouts hold the
// same bytes. Each container gives the same result and the same bytes, at every thread
// count; a run that stops kept whole healthy frames only. The packets lie past those the
// other containers' index decodes at open to check the order.
TEST(SameStreamInThreeContainers, DamageGivesOneResult) {
  if (!testing::FfmpegHasEncoder("libx264")) GTEST_SKIP() << "no encoder libx264";
  testing::TempDir folder;
  constexpr int kFrames = 100;
  // A moving test pattern: no two packets end alike.
  const std::string mp4 = folder.File("in.mp4");
  ASSERT_TRUE(
      testing::RunFfmpeg("-f lavfi -i testsrc2=size=160x120:rate=25:duration=4"
                         " -c:v libx264 -g 12 -bf 3 -x264-params b-pyramid=normal"
                         " -pix_fmt yuv420p " +
                         mp4));
  const std::vector<std::string> containers = {mp4, folder.File("in.mkv"), folder.File("in.avi")};
  ASSERT_TRUE(testing::RunFfmpeg("-i " + mp4 + " -c copy " + containers[1]));
  ASSERT_TRUE(testing::RunFfmpeg("-i " + mp4 + " -c copy -bsf:v h264_mp4toannexb -time_base 1/25 " +
                                 containers[2]));
  // Sizes and positions of the MP4's video packets, in decode order.
  std::vector<std::pair<std::size_t, std::size_t>> packets;
  std::istringstream rows(
      testing::RunFfprobe("-select_streams v -show_entries packet=size,pos "
                          "-of csv=p=0 " +
                          mp4));
  std::size_t size = 0;
  std::size_t position = 0;
  char comma = 0;
  while (rows >> size >> comma >> position) packets.emplace_back(position, size);
  ASSERT_EQ(packets.size(), static_cast<std::size_t>(kFrames));
  const Bytes mp4Bytes = ReadFile(mp4);
  const std::string output = folder.File("out.yuv");
  const RunRange range{0, kFrames - 1, 176, 144};
  const RunRecord healthy = RecordRun(mp4, output, range, 1);
  ASSERT_EQ(healthy.result, RunResult::Complete);

  struct Damage {
    std::size_t packet;
    std::size_t fromEnd;
  };
  // Reference and non-reference B-frames, P-frames, a key frame's GOP, the last GOPs.
  const Damage damages[] = {{50, 5}, {53, 40}, {58, 5}, {61, 40}, {66, 5}, {70, 40}, {75, 5}};
  for (const Damage& damage : damages) {
    const auto [at, bytes] = packets[damage.packet];
    const std::string tail(mp4Bytes.begin() + static_cast<std::ptrdiff_t>(at + bytes - 32),
                           mp4Bytes.begin() + static_cast<std::ptrdiff_t>(at + bytes));
    std::vector<RunRecord> runs;
    for (const std::string& container : containers) {
      Bytes file = ReadFile(container);
      const std::string text(file.begin(), file.end());
      const std::size_t found = text.find(tail);
      ASSERT_NE(found, std::string::npos) << container;
      ASSERT_EQ(text.find(tail, found + 1), std::string::npos) << container;
      file[found + 32 - damage.fromEnd] ^= 0xFF;
      const std::string damaged = folder.File("damaged" + container.substr(container.rfind('.')));
      std::ofstream(damaged, std::ios::binary)
          .write(reinterpret_cast<const char*>(file.data()),
                 static_cast<std::streamsize>(file.size()));
      for (unsigned threads : {1u, 2u, 4u}) {
        runs.push_back(RecordRun(damaged, output, range, threads));
      }
    }
    for (std::size_t i = 0; i < runs.size(); ++i) {
      SCOPED_TRACE("packet " + std::to_string(damage.packet) + ", byte " +
                   std::to_string(damage.fromEnd) + " from its end, " +
                   containers[i / 3].substr(containers[i / 3].rfind('.') + 1) + ", " +
                   std::to_string(1u << (i % 3)) + " threads");
      EXPECT_EQ(runs[i].result, runs[0].result);
      EXPECT_TRUE(runs[i].bytes == runs[0].bytes);
      if (runs[i].result != RunResult::Complete) {
        EXPECT_EQ(runs[i].bytes.size() % kQcifFrameBytes, 0u);
        EXPECT_TRUE(std::equal(runs[i].bytes.begin(), runs[i].bytes.end(), healthy.bytes.begin()));
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Containers, OtherContainerRunTest,
    ::testing::Values(
        ContainerCase{"H264BPyramidMp4", "libx264",
                      "-c:v libx264 -g 8 -bf 3 -x264-params b-pyramid=normal", "mp4"},
        ContainerCase{"H264Mkv", "libx264", "-c:v libx264 -g 8 -bf 2", "mkv"},
        ContainerCase{"H264Ts", "libx264", "-c:v libx264 -g 8 -bf 2", "ts"},
        ContainerCase{"H264Raw", "libx264", "-c:v libx264 -g 8 -bf 2 -f h264", "h264"},
        ContainerCase{"HevcMkv", "libx265", "-c:v libx265 -x265-params log-level=none:keyint=8",
                      "mkv"},
        ContainerCase{"Mpeg2Ps", "mpeg2video", "-c:v mpeg2video -g 6 -bf 2 -f vob", "mpg"},
        ContainerCase{"Vp9Webm", "libvpx-vp9", "-c:v libvpx-vp9 -g 8 -b:v 200k", "webm"},
        ContainerCase{"Mpeg4Mp4", "mpeg4", "-c:v mpeg4 -g 8 -bf 2", "mp4"},
        ContainerCase{"ProresMov", "prores_ks", "-c:v prores_ks", "mov"},
        ContainerCase{"MjpegMov", "mjpeg", "-c:v mjpeg", "mov"},
        ContainerCase{"Ffv1Mkv", "ffv1", "-c:v ffv1", "mkv"},
        ContainerCase{"RawMkv", "rawvideo", "-c:v rawvideo -pix_fmt yuv420p", "mkv"},
        ContainerCase{"Y4m", "rawvideo", "-pix_fmt yuv422p", "y4m"}),
    [](const ::testing::TestParamInfo<ContainerCase>& info) { return info.param.name; });

// The output changed under the run after frame `done` was written.
Arrange AfterFrame(std::uint32_t done, std::function<void(const std::string& path)> change) {
  return [done, change](Arrangement& a) {
    const std::string path = *a.outputPath;
    *a.afterFrame = [done, change, path](std::uint32_t written) {
      if (written == done) change(path);
    };
  };
}

// Each stop, reached with workers ahead of the writer, ends the run at the same frame
// with the same message and log, and leaves the same whole frames.
TEST_P(ParallelRunTest, SameStopForAnyThreadCount) {
  struct Case {
    const char* name;
    RunRange range;
    Arrange arrange;
    std::size_t framesKept;
    std::uint32_t stoppedAt;
    const char* message;  // after the output path; null: not looked at here
  };
  const char* const changed = " was removed or changed during the run!";
  const Case cases[] = {
      // The decoder delivers no frame past the stream's end, which a longer dwLength in
      // the record lets the run reach.
      {"frame past the stream's end", RunRange{kFrames - 6, kFrames + 5},
       [](Arrangement& a) { a.source->streamInfo.dwLength = kFrames + 10; }, 6, kFrames, nullptr},
      {"file size limit inside the fourth frame", RunRange{2, 20},
       [](Arrangement& a) { *a.fileSizeLimit = 3 * kQcifFrameBytes + kQcifFrameBytes / 3; }, 3, 5,
       nullptr},
      {"file size limit inside the third frame, odd output size", RunRange{0, 9, 18, 11},
       [](Arrangement& a) { *a.fileSizeLimit = 2 * 296 + 100; }, 2, 2, nullptr},
      {"full device", RunRange{0, 9}, [](Arrangement& a) { *a.outputPath = "/dev/full"; }, 0, 0,
       nullptr},
      {"no converter", RunRange{1, 9}, [](Arrangement& a) { a.source->converter = nullptr; }, 0, 1,
       nullptr},
      // Written on, the frames would follow a hole of zeros as long as the frames lost.
      {"output emptied after the third frame", RunRange{2, 20},
       AfterFrame(3, [](const std::string& path) { ::truncate(path.c_str(), 0); }), 0, 5, changed},
      {"output cut back to one frame after the second", RunRange{0, 9},
       AfterFrame(2, [](const std::string& path) { ::truncate(path.c_str(), kQcifFrameBytes); }), 1,
       2, changed},
      {"output renamed after the first frame", RunRange{4, 12},
       AfterFrame(1,
                  [](const std::string& path) { std::rename(path.c_str(), (path + "~").c_str()); }),
       0, 5, changed},
      {"output removed after the last frame", RunRange{0, 9},
       AfterFrame(10, [](const std::string& path) { std::remove(path.c_str()); }), 0, 9, changed},
  };
  for (const Case& c : cases) {
    const RunRecord single = RecordRun(input, output, c.range, 0, c.arrange);
    ASSERT_EQ(single.result, RunResult::Stopped) << c.name;
    ASSERT_EQ(single.boxes.size(), 1u) << c.name;
    if (c.message != nullptr) {
      EXPECT_EQ(single.boxes[0].first, output + c.message) << c.name;
    }
    EXPECT_EQ(single.statusLines.back(),
              "Convert stopped at frame " + std::to_string(c.stoppedAt) + "\n")
        << c.name;
    ASSERT_NO_FATAL_FAILURE(ExpectKeptAndSameAtEveryThreadCount(input, output, c.name, c.range,
                                                                c.arrange, c.framesKept, single));
  }
}

// A stop request ends the run before the next frame, whatever the workers have done
// ahead: no message, the frames written kept whole, the same at every thread count.
TEST_P(ParallelRunTest, SameInterruptionForAnyThreadCount) {
  struct Case {
    const char* name;
    RunRange range;
    Arrange arrange;
    std::uint32_t framesKept;
  };
  const Case cases[] = {
      {"after the fourth frame", RunRange{1, 20},
       [](Arrangement& a) {
         StopRequest* stop = a.stop;
         *a.afterFrame = [stop](std::uint32_t done) {
           if (done == 4) stop->store(true);
         };
       },
       4},
      {"before the first frame, CIF", RunRange{0, 9, 352, 288},
       [](Arrangement& a) { a.stop->store(true); }, 0},
  };
  for (const Case& c : cases) {
    const RunRecord single = RecordRun(input, output, c.range, 0, c.arrange);
    ASSERT_EQ(single.result, RunResult::Interrupted) << c.name;
    EXPECT_TRUE(single.boxes.empty()) << c.name;
    EXPECT_EQ(single.statusLines.back(),
              "Convert stopped at frame " + std::to_string(c.range.start + c.framesKept) + "\n")
        << c.name;
    EXPECT_TRUE(single.currentFrame.empty()) << c.name;
    ASSERT_NO_FATAL_FAILURE(ExpectKeptAndSameAtEveryThreadCount(input, output, c.name, c.range,
                                                                c.arrange, c.framesKept, single));
  }
}

// A damaged chunk in the middle, or a file cut off inside one: the pipeline gives the frames
// and the stop that fetching frame by frame gives, and the output keeps whole frames only.
TEST_P(ParallelRunTest, DamagedFileDecidedAsFrameByFrame) {
  struct Case {
    const char* name;
    bool cut;  // cut the file inside the chunk, rather than overwrite its data
    bool stops;
  };
  const Case cases[] = {{"undecodable chunk 11", false, false},
                        {"file cut inside chunk 14", true, true}};
  const Bytes original = ReadFile(input);
  const auto chunks = VideoChunks(original);
  ASSERT_EQ(chunks.size(), static_cast<std::size_t>(kFrames));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes damaged = original;
    if (c.cut) {
      damaged.resize(chunks[14].first + chunks[14].second / 2);
    } else {
      for (std::size_t i = 0; i < chunks[11].second; ++i) {
        damaged[chunks[11].first + i] = static_cast<std::uint8_t>(0x5A ^ (i * 37));
      }
    }
    const std::string damagedInput = folder.File("damaged.avi");
    std::ofstream(damagedInput, std::ios::binary)
        .write(reinterpret_cast<const char*>(damaged.data()),
               static_cast<std::streamsize>(damaged.size()));
    // One frame in four passes over chunk 11 and lands on chunk 14.
    const RunRange stepped{2, kFrames - 1, 176, 144, 4};
    const RunRecord steppedSingle = RecordRun(damagedInput, output, stepped, 0);
    for (unsigned threads : {1u, 3u}) {
      SCOPED_TRACE("one in four, " + std::to_string(threads) + " threads");
      ExpectSameRun(RecordRun(damagedInput, output, stepped, threads), steppedSingle);
    }
    const RunRange range{2, kFrames - 1, 176, 144};
    const RunRecord single = RecordRun(damagedInput, output, range, 0);
    if (c.stops) {
      // At chunk 14 at the latest (frames 2 to 13 kept); earlier where a picture shown
      // before it needs chunk 14 (B-frames).
      EXPECT_EQ(single.result, RunResult::Stopped);
      EXPECT_LE(single.bytes.size(), 12 * kQcifFrameBytes);
      EXPECT_GE(single.bytes.size(), 10 * kQcifFrameBytes);
    }
    EXPECT_EQ(single.bytes.size() % kQcifFrameBytes, 0u);
    for (unsigned threads : {1u, 2u, 8u}) {
      SCOPED_TRACE(std::to_string(threads) + " threads");
      ExpectSameRun(RecordRun(damagedInput, output, range, threads), single);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Streams, ParallelRunTest,
    ::testing::Values(
        StreamCase{"RawDib", Source::kDib, VideoCodec::kMjpeg, 0, true},
        StreamCase{"RawDibRows", Source::kDibRows, VideoCodec::kMjpeg, 0, true},
        StreamCase{"RawDibRowsTopDown", Source::kDibRowsTopDown, VideoCodec::kMjpeg, 0, true},
        StreamCase{"RawDib16", Source::kDib, VideoCodec::kMjpeg, 0, true, 16},
        StreamCase{"RawDib16Rows", Source::kDibRows, VideoCodec::kMjpeg, 0, true, 16},
        StreamCase{"RawDib32", Source::kDib, VideoCodec::kMjpeg, 0, true, 32},
        StreamCase{"RawDib32RowsTopDown", Source::kDibRowsTopDown, VideoCodec::kMjpeg, 0, true, 32},
        // RLE can code a frame as changes to the one before it.
        StreamCase{"Rle8Dib", Source::kDibRle8, VideoCodec::kMjpeg, 0, false},
        StreamCase{"Mjpeg", Source::kEncoded, VideoCodec::kMjpeg, 1, true},
        // One decoder a worker for every picture, where fetching keeps one too.
        StreamCase{"Prores", Source::kEncoded, VideoCodec::kProres, 1, true},
        // One key frame: every worker decodes the whole GOP.
        StreamCase{"Mpeg4LongGop", Source::kEncoded, VideoCodec::kMpeg4, 250, false},
        // Key frames inside the ranges, where the decoder starts further back.
        StreamCase{"Mpeg4ShortGop", Source::kEncoded, VideoCodec::kMpeg4, 5, false},
        // B-frames in the packed form: a chunk with two pictures, then a placeholder.
        StreamCase{"Mpeg4Packed", Source::kEncoded, VideoCodec::kMpeg4Packed, 8, false},
        // Two B-frames with a B-pyramid: pictures leave the decoder two late.
        StreamCase{"H264", Source::kEncoded, VideoCodec::kH264, 250, false},
        StreamCase{"H264ShortGop", Source::kEncoded, VideoCodec::kH264, 6, false}),
    [](const ::testing::TestParamInfo<StreamCase>& info) { return info.param.name; });

}  // namespace
}  // namespace pelmora
