// pelmora-convert on files in containers other than AVI: the same bitstream remuxed from
// AVI gives the same bytes, Y4M output reads back in ffmpeg, the sizes, fits and streams
// the options name, and the messages for files it does not open.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "tests/support/avi_fixtures.h"
#include "tests/support/convert_fixture.h"
#include "tests/support/convert_process.h"
#include "tests/support/frame_bytes.h"
#include "tests/support/media_fixtures.h"

namespace pelmora {
namespace {

// Bytes, ReadFile, Contains, Outcome and RunConvert.
using namespace avi_test;
using testing::kCifFrameBytes;
using testing::kQcifFrameBytes;

class ContainerCliTest : public ConvertProcessTest {
 protected:
  std::string Text(const Outcome& outcome) {
    return std::string(outcome.out.begin(), outcome.out.end());
  }
};

// The AVI's MPEG-4 or H.264 packets, remuxed: the same pictures, so the same bytes, for
// the whole stream and for single frames (each one a fresh random access).
TEST_F(ContainerCliTest, RemuxedAviGivesTheSameBytes) {
  for (const testing::VideoCodec codec :
       {testing::VideoCodec::kMpeg4, testing::VideoCodec::kH264}) {
    if (!testing::EncoderAvailable(codec)) continue;
    SCOPED_TRACE(testing::VideoCodecName(codec));
    const std::string avi = folder.File(std::string(testing::VideoCodecName(codec)) + ".avi");
    testing::EncodedAviSpec spec;
    spec.codec = codec;
    spec.width = 96;
    spec.height = 64;
    spec.frameCount = 30;
    spec.gopSize = 10;
    spec.bFrames = 2;
    ASSERT_TRUE(testing::WriteEncodedAvi(avi, spec));
    const Bytes whole = Convert(avi);
    ASSERT_EQ(whole.size(), 30 * kQcifFrameBytes);
    const Bytes range = Convert("--start 7 --end 21 " + avi);
    std::vector<Bytes> singles;
    for (const int n : {0, 9, 13, 29}) {
      singles.push_back(
          Convert("--start " + std::to_string(n) + " --end " + std::to_string(n) + " " + avi));
    }
    for (const char* extension : {"mp4", "mkv", "mov", "ts"}) {
      SCOPED_TRACE(extension);
      const std::string remuxed = avi + "." + extension;
      ASSERT_TRUE(testing::RunFfmpeg("-fflags +genpts -i " + avi + " -c copy " + remuxed));
      EXPECT_EQ(Convert(remuxed), whole);
      EXPECT_EQ(Convert("--threads 3 " + remuxed), whole);
      EXPECT_EQ(Convert("--start 7 --end 21 " + remuxed), range);
      int i = 0;
      for (const int n : {0, 9, 13, 29}) {
        EXPECT_EQ(
            Convert("--start " + std::to_string(n) + " --end " + std::to_string(n) + " " + remuxed),
            singles[static_cast<std::size_t>(i++)])
            << "frame " << n;
      }
    }
  }
}

// Frames of intra-only streams are shared out to the workers, each fetching any frame;
// long-GOP streams go to them in turn. Either way, the bytes of one thread.
TEST_F(ContainerCliTest, ThreadsWriteTheBytesOfOneThread) {
  const std::string source = folder.File("source.avi");
  ASSERT_TRUE(testing::WriteNumberedSourceAvi(source, 64, 48, 24));
  for (const char* target : {"clip.y4m", "clip.mov", "clip.mkv"}) {
    SCOPED_TRACE(target);
    const std::string file = folder.File(target);
    const std::string codec = std::string(target) == "clip.mov"   ? "-c:v prores_ks"
                              : std::string(target) == "clip.mkv" ? "-c:v libx264 -bf 3 -g 8"
                                                                  : "-pix_fmt yuv420p";
    ASSERT_TRUE(testing::RunFfmpeg("-i " + source + " " + codec + " " + file));
    const Bytes one = Convert("--threads 1 " + file);
    ASSERT_EQ(one.size(), 24 * kQcifFrameBytes);
    EXPECT_EQ(Convert("--threads 4 " + file), one);
    EXPECT_EQ(Convert("--threads 5 --start 3 --end 20 " + file),
              Bytes(one.begin() + 3 * kQcifFrameBytes, one.begin() + 21 * kQcifFrameBytes));
  }
}

// 1080p ProRes holds fewer workers than ten cores, and each worker decodes on slice
// threads as well: the bytes of one thread.
TEST_F(ContainerCliTest, ProResOnSliceThreadsWritesTheBytesOfOneThread) {
  const std::string file = folder.File("clip.mov");
  ASSERT_TRUE(testing::RunFfmpeg(
      "-f lavfi -i testsrc2=size=1920x1080:rate=25 -frames:v 10 -c:v prores_ks " + file));
  const Bytes one = Convert("--threads 1 " + file);
  ASSERT_EQ(one.size(), 10 * kQcifFrameBytes);
  EXPECT_EQ(Convert("--threads 10 " + file), one);
}

// H.264 with B-frames and one flipped bit: the process on one core and on all of them
// writes the same bytes with the same status, and a run from frame 12 on writes the
// frames of the whole run from there, as far as both go.
TEST_F(ContainerCliTest, DamagedH264GivesTheBytesOfOneCore) {
  if (!testing::FfmpegHasEncoder("libx264")) GTEST_SKIP() << "no libx264 encoder";
  cpu_set_t all;
  ASSERT_EQ(sched_getaffinity(0, sizeof(all), &all), 0);
  if (CPU_COUNT(&all) < 2) GTEST_SKIP() << "one core only";
  for (const char* extension : {"mkv", "mp4"}) {
    SCOPED_TRACE(extension);
    const std::string clip = folder.File(std::string("clip.") + extension);
    ASSERT_TRUE(testing::RunFfmpeg(
        "-f lavfi -i testsrc2=size=320x240:rate=25 -frames 24 -c:v libx264 -bf 2 -g 6 " + clip));
    const Bytes healthy = ReadFile(clip);
    const std::string file = folder.File(std::string("damaged.") + extension);
    std::mt19937 random(7);
    for (int flip = 0; flip < 8; ++flip) {
      Bytes damaged = healthy;
      // Past the headers, somewhere in the pictures.
      const std::size_t at = std::uniform_int_distribution<std::size_t>(damaged.size() / 8,
                                                                        damaged.size() - 1)(random);
      damaged[at] ^= static_cast<std::uint8_t>(1u << (random() % 8));
      std::ofstream(file, std::ios::binary)
          .write(reinterpret_cast<const char*>(damaged.data()),
                 static_cast<std::streamsize>(damaged.size()));
      SCOPED_TRACE("bit flipped at byte " + std::to_string(at));
      const Outcome single = RunOnOneCore([&] { return Run("--quiet " + file + " -"); });
      ASSERT_NE(single.status, -1);
      const Outcome whole = Run("--quiet " + file + " -");
      EXPECT_EQ(whole.status, single.status);
      EXPECT_TRUE(whole.out == single.out);
      const Outcome late = Run("--quiet --start 12 " + file + " -");
      const std::size_t from = 12 * kQcifFrameBytes;
      if (whole.out.size() > from) {
        const std::size_t both = std::min(late.out.size(), whole.out.size() - from);
        EXPECT_TRUE(
            std::equal(late.out.begin(), late.out.begin() + both, whole.out.begin() + from));
      }
    }
  }
}

TEST_F(ContainerCliTest, InfoGivesTheFrameRateAndThePicturesOfTheIndex) {
  const std::string source = folder.File("source.avi");
  ASSERT_TRUE(testing::WriteNumberedSourceAvi(source, 64, 48, 12));
  const std::string mp4 = folder.File("clip.mp4");
  ASSERT_TRUE(testing::RunFfmpeg("-r 30000/1001 -i " + source + " -c:v libx264 " + mp4));
  const Outcome info = Run("--info " + mp4);
  EXPECT_EQ(info.status, 0) << info.err;
  const std::string block =
      "clip.mp4\nWidth:64\nHeigth:48\nScale:1001\nRate:30000\nLength:12\n"
      "---------------------\n";
  EXPECT_EQ(Text(info).substr(0, block.size()), block);
  EXPECT_EQ(Text(info).compare(block.size(), 7, "Codec: "), 0) << Text(info);

  // Two video streams: each can be chosen, and --info lists both.
  const std::string small = folder.File("small.avi");
  ASSERT_TRUE(testing::WriteNumberedSourceAvi(small, 32, 16, 5));
  for (const char* extension : {"mkv", "avi"}) {
    SCOPED_TRACE(extension);
    const std::string both = folder.File(std::string("both.") + extension);
    // Matroska holds no raw RGB: a lossless codec keeps the pictures.
    const std::string codec = std::string(extension) == "mkv" ? "-c:v ffv1" : "-c copy";
    ASSERT_TRUE(testing::RunFfmpeg("-i " + source + " -i " + small + " -map 0 -map 1 " + codec +
                                   " " + both));
    const Outcome listed = Run("--info " + both);
    EXPECT_EQ(listed.status, 0) << listed.err;
    EXPECT_TRUE(Contains(Text(listed), "Width:64\n")) << Text(listed);
    EXPECT_TRUE(Contains(Text(listed),
                         "Video stream 0: 64x48, 25/1, 12 frames (shown)\n"
                         "Video stream 1: 32x16, 25/1, 5 frames\n"))
        << Text(listed);
    const Outcome second = Run("--stream 1 --info " + both);
    EXPECT_TRUE(Contains(Text(second), "Width:32\nHeigth:16\n")) << Text(second);
    EXPECT_EQ(Convert("--stream 1 " + both), Convert(small));
    const Outcome missing = Run("--stream 2 " + both + " " + folder.File("out.yuv"));
    EXPECT_EQ(missing.status, 1);
    EXPECT_TRUE(
        Contains(missing.err, both + " has no video stream 2: it has video streams 0 and 1"))
        << missing.err;
  }
}

// Y4M output: the header, FRAME lines and the raw planes, read back by ffprobe.
TEST_F(ContainerCliTest, Y4mOutputReadsBackInFfmpeg) {
  const std::string source = folder.File("source.avi");
  testing::DibAviSpec spec;
  spec.width = 40;
  spec.height = 30;
  spec.frameCount = 7;
  spec.scale = 1001;
  spec.rate = 30000;
  ASSERT_TRUE(testing::WriteDibAvi(source, spec));
  const Bytes raw = Convert("--size cif " + source);
  const std::string y4m = folder.File("out.y4m");
  ASSERT_EQ(Run("--quiet --size cif " + source + " " + y4m).status, 0);

  const std::string header =
      "YUV4MPEG2 W352 H288 F30000:1001 Ip A0:0 C420jpeg XYSCSS=420JPEG XCOLORRANGE=LIMITED\n";
  Bytes expected(header.begin(), header.end());
  for (std::size_t k = 0; k < 7; ++k) {
    const std::string frame = "FRAME\n";
    expected.insert(expected.end(), frame.begin(), frame.end());
    expected.insert(expected.end(), raw.begin() + static_cast<std::ptrdiff_t>(k * kCifFrameBytes),
                    raw.begin() + static_cast<std::ptrdiff_t>((k + 1) * kCifFrameBytes));
  }
  EXPECT_EQ(ReadFile(y4m), expected);
  ASSERT_EQ(Run("--quiet --threads 1 --size cif " + source + " " + y4m).status, 0);
  EXPECT_EQ(ReadFile(y4m), expected);
  const Outcome full = Run("--quiet --format y4m " + source + " /dev/full");
  EXPECT_EQ(full.status, 1);
  EXPECT_TRUE(Contains(full.err, "Write /dev/full at 0 frame error!")) << full.err;
  EXPECT_EQ(testing::RunFfprobe("-count_frames -show_entries "
                                "stream=width,height,r_frame_rate,nb_read_frames,pix_fmt "
                                "-of default=nw=1 " +
                                y4m),
            "width=352\nheight=288\npix_fmt=yuv420p\nr_frame_rate=30000/1001\n"
            "nb_read_frames=7\n");

  // --format says otherwise than the name; y4m on standard output; a reducible rate.
  EXPECT_EQ(Run("--quiet --size cif --format yuv " + source + " " + y4m).status, 0);
  EXPECT_EQ(ReadFile(y4m), raw);
  spec.scale = 2;
  spec.rate = 50;
  ASSERT_TRUE(testing::WriteDibAvi(source, spec));
  const Bytes piped = Convert("--format y4m --size 64x32 " + source);
  EXPECT_EQ(std::string(piped.begin(), piped.begin() + 27), "YUV4MPEG2 W64 H32 F25:1 Ip ");
}

TEST_F(ContainerCliTest, SizesByNameAndWidthByHeight) {
  const std::string source = folder.File("source.avi");
  ASSERT_TRUE(testing::WriteNumberedSourceAvi(source, 48, 32, 2));
  struct Size {
    const char* option;
    std::size_t width;
    std::size_t height;
  };
  for (const Size& size :
       {Size{"sqcif", 128, 96}, Size{"4cif", 704, 576}, Size{"16cif", 1408, 1152},
        Size{"2x2", 2, 2}, Size{"100x50", 100, 50}, Size{"8192x2", 8192, 2}}) {
    SCOPED_TRACE(size.option);
    EXPECT_EQ(Convert(std::string("--size ") + size.option + " " + source).size(),
              2 * size.width * size.height * 3 / 2);
  }
  for (const char* bad : {"3x4", "4x3", "0x2", "8194x2", "2x", "x2", "10X10", "64x48x2", "vga"}) {
    SCOPED_TRACE(bad);
    const Outcome outcome = Run(std::string("--size ") + bad + " " + source + " out.yuv");
    EXPECT_EQ(outcome.status, 2);
    EXPECT_TRUE(Contains(outcome.err, "bad size")) << outcome.err;
  }
}

// crop and pad give the bytes of a picture cut or padded by hand, stretched.
TEST_F(ContainerCliTest, FitCropsAndPadsBeforeTheImport) {
  const auto colour = [](int frame, int x, int y) {
    return static_cast<std::uint32_t>(((x * 7 + frame * 40) & 255) << 16 | ((y * 9) & 255) << 8 |
                                      ((x * y + 3) & 255));
  };
  testing::DibAviSpec wide;
  wide.width = 66;  // to a square output: cut to 32 x 32 from x = 16 (the centre, even)
  wide.height = 32;
  wide.frameCount = 2;
  wide.pixel = colour;
  const std::string wideAvi = folder.File("wide.avi");
  ASSERT_TRUE(testing::WriteDibAvi(wideAvi, wide));
  testing::DibAviSpec cut = wide;
  cut.width = 32;
  cut.pixel = [&](int frame, int x, int y) { return colour(frame, x + 16, y); };
  const std::string cutAvi = folder.File("cut.avi");
  ASSERT_TRUE(testing::WriteDibAvi(cutAvi, cut));
  EXPECT_EQ(Convert("--fit crop --size 64x64 " + wideAvi), Convert("--size 64x64 " + cutAvi));
  // The same pictures in another container (a lossless codec) fit the same way.
  const std::string wideMkv = folder.File("wide.mkv");
  ASSERT_TRUE(testing::RunFfmpeg("-i " + wideAvi + " -c:v ffv1 " + wideMkv));
  EXPECT_EQ(Convert("--fit crop --size 64x64 " + wideMkv), Convert("--size 64x64 " + cutAvi));
  EXPECT_EQ(Convert("--fit pad --size 64x64 " + wideMkv),
            Convert("--fit pad --size 64x64 " + wideAvi));

  testing::DibAviSpec flat = wide;  // 32 x 16 into 32 x 32: 8 black rows above and below
  flat.width = 32;
  flat.height = 16;
  const std::string flatAvi = folder.File("flat.avi");
  ASSERT_TRUE(testing::WriteDibAvi(flatAvi, flat));
  testing::DibAviSpec padded = flat;
  padded.height = 32;
  padded.pixel = [&](int frame, int x, int y) {
    return y >= 8 && y < 24 ? colour(frame, x, y - 8) : 0u;
  };
  const std::string paddedAvi = folder.File("padded.avi");
  ASSERT_TRUE(testing::WriteDibAvi(paddedAvi, padded));
  EXPECT_EQ(Convert("--fit pad --size 64x64 --threads 2 " + flatAvi),
            Convert("--size 64x64 " + paddedAvi));
  // Stretch is the default, and the same aspect ratio leaves nothing to cut or pad.
  EXPECT_EQ(Convert("--fit stretch " + flatAvi), Convert(flatAvi));
  EXPECT_EQ(Convert("--fit crop --size 64x32 " + flatAvi), Convert("--size 64x32 " + flatAvi));
  EXPECT_EQ(Run("--fit zoom " + flatAvi + " out.yuv").status, 2);
}

TEST_F(ContainerCliTest, FilesItDoesNotOpenGetAMessageAndExitOne) {
  const std::string source = folder.File("source.avi");
  ASSERT_TRUE(testing::WriteNumberedSourceAvi(source, 64, 48, 10));
  const std::string flv = folder.File("clip.flv");
  ASSERT_TRUE(testing::RunFfmpeg("-i " + source + " " + flv));
  const std::string list = folder.File("list.ffconcat");
  { std::ofstream(list) << "ffconcat version 1.0\nfile " << source << "\n"; }
  const std::string audio = folder.File("sound.m4a");
  ASSERT_TRUE(testing::RunFfmpeg("-f lavfi -i sine=duration=0.3 " + audio));
  // An MP4 with its index first: cut short, and with its pictures' data cleared.
  const std::string mp4 = folder.File("clip.mp4");
  ASSERT_TRUE(testing::RunFfmpeg("-i " + source + " -c:v libx264 -movflags +faststart " + mp4));
  Bytes bytes = ReadFile(mp4);
  const std::string truncated = folder.File("truncated.mp4");
  std::ofstream(truncated, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size() * 3 / 5));
  const std::string mdat = "mdat";
  const auto data = std::search(bytes.begin(), bytes.end(), mdat.begin(), mdat.end());
  ASSERT_NE(data, bytes.end());
  std::fill(data + 4, bytes.end(), 0);
  const std::string cleared = folder.File("cleared.mp4");
  std::ofstream(cleared, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));

  const std::string empty = folder.File("empty.mpg");
  { std::ofstream{empty}; }

  struct Case {
    std::string input;
    std::string message;
  };
  const Case cases[] = {
      {empty, "Could not open " + empty + ".\npelmora-convert: " + empty + ": the file is empty\n"},
      {flv, "Could not open " + flv +
                ": its container (FLV (Flash Video)) is not one of AVI, "
                "MP4/MOV/3GP, Matroska/WebM, MPEG-TS/M2TS, MPEG-PS, Y4M and raw H.264/HEVC."},
      {list, "Could not open " + list +
                 ": its container (Virtual concatenation script) names "
                 "or reads other files or devices, and only the named file is read."},
      {audio, audio + " does not contain any supported streams"},
      {truncated, "Could not open " + truncated +
                      ": its sample index lists 10 pictures but its "
                      "data holds"},
      {cleared, "Could not open getframe from " + cleared + ", compressor = avc1."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    for (const std::string& arguments :
         {"--info " + c.input, c.input + " " + folder.File("out.yuv")}) {
      const Outcome outcome = Run(arguments);
      EXPECT_EQ(outcome.status, 1);
      EXPECT_TRUE(Contains(outcome.err, c.message)) << outcome.err;
    }
  }
}

}  // namespace
}  // namespace pelmora
