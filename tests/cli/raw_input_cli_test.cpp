// pelmora-convert reading headerless YUV (by --input-size, --input-format and
// --input-rate, or by a .qcif/.cif/... name) and standard input: the pictures of the same
// planes wrapped as Y4M, a raw -> CIF -> raw round trip, and a last frame cut short.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "tests/support/avi_fixtures.h"
#include "tests/support/convert_fixture.h"
#include "tests/support/convert_process.h"
#include "tests/support/frame_bytes.h"
#include "tests/support/media_fixtures.h"

namespace pelmora {
namespace {

using namespace avi_test;

using testing::kCifFrameBytes;
using testing::kQcifFrameBytes;

class RawInputCliTest : public ConvertProcessTest {
 protected:
  // `frames` frames of a moving pattern, raw, in `pixelFormat`.
  std::string WriteRaw(const std::string& name, const std::string& size,
                       const std::string& pixelFormat, int frames) {
    const std::string path = folder.File(name);
    EXPECT_TRUE(testing::RunFfmpeg("-f lavfi -i testsrc=size=" + size + ":rate=25 -frames:v " +
                                   std::to_string(frames) + " -pix_fmt " + pixelFormat +
                                   " -f rawvideo " + path));
    return path;
  }

  // The same planes in a Y4M stream, which needs no options.
  std::string WrapAsY4m(const std::string& raw, const std::string& size,
                        const std::string& pixelFormat) {
    const std::string path = raw + ".y4m";
    EXPECT_TRUE(testing::RunFfmpeg("-f rawvideo -video_size " + size + " -pixel_format " +
                                   pixelFormat + " -i " + raw + " -f yuv4mpegpipe " +
                                   "-strict -1 " + path));
    return path;
  }
};

// The pictures of a headerless file are those of the same planes in Y4M, for a size the
// name gives and for sizes and formats the options give, at output sizes smaller, equal
// and larger.
TEST_F(RawInputCliTest, HeaderlessPlanesGiveThePicturesOfTheirY4m) {
  struct Case {
    const char* name;
    const char* size;
    const char* pixelFormat;
    const char* options;
  } const cases[] = {
      {"clip.cif", "352x288", "yuv420p", ""},
      {"clip.qcif", "176x144", "yuv420p", ""},
      {"clip.yuv", "96x64", "yuv420p", "--input-size 96x64"},
      {"odd.yuv", "95x63", "yuv420p", "--input-size 95x63 --input-format yuv420p"},
      {"clip422.yuv", "96x64", "yuv422p", "--input-size 96x64 --input-format yuv422p"},
      {"clip444.yuv", "96x64", "yuv444p", "--input-size 96x64 --input-format yuv444p"},
      {"clip10.yuv", "96x64", "yuv420p10le", "--input-size 96x64 --input-format yuv420p10le"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string raw = WriteRaw(c.name, c.size, c.pixelFormat, 5);
    const std::string y4m = WrapAsY4m(raw, c.size, c.pixelFormat);
    for (const char* size : {"qcif", "cif"}) {
      const std::string options = std::string(c.options) + " --size " + size + " ";
      const Bytes fromY4m = Convert("--size " + std::string(size) + " " + y4m);
      ASSERT_FALSE(fromY4m.empty());
      EXPECT_EQ(Convert(options + raw), fromY4m);
      EXPECT_EQ(Convert(options + "--start 3 --end 4 " + raw),
                Bytes(fromY4m.begin() + static_cast<std::ptrdiff_t>(fromY4m.size() / 5 * 3),
                      fromY4m.end()));
    }
  }
}

// --input-rate is the stream's rate in --info and in a Y4M header; 25 by default.
TEST_F(RawInputCliTest, InputRateIsTheStreamsRate) {
  const std::string raw = WriteRaw("clip.yuv", "64x48", "yuv420p", 3);
  const Outcome info = Run("--input-size 64x48 --input-rate 30000/1001 --info " + raw);
  ASSERT_EQ(info.status, 0) << info.err;
  const std::string text(info.out.begin(), info.out.end());
  EXPECT_TRUE(Contains(text, "clip.yuv\nWidth:64\nHeigth:48\nScale:1001\nRate:30000\nLength:3\n"))
      << text;
  const std::string y4m = folder.File("out.y4m");
  ASSERT_EQ(Run("--quiet --input-size 64x48 --input-rate 50 " + raw + " " + y4m).status, 0);
  EXPECT_EQ(testing::RunFfprobe("-count_frames -show_entries stream=r_frame_rate,nb_read_frames "
                                "-of csv=p=0 " +
                                y4m),
            "50/1,3\n");
  const Outcome defaults = Run("--input-size 64x48 --info " + raw);
  EXPECT_TRUE(
      Contains(std::string(defaults.out.begin(), defaults.out.end()), "Scale:1\nRate:25\n"));
}

// A CIF file converted to CIF and read back as CIF: the same frame count and size, and
// pictures within a few levels of the first (the route through RGB rounds).
TEST_F(RawInputCliTest, RawToCifToRawRoundTrip) {
  const std::string raw = WriteRaw("source.yuv", "352x288", "yuv420p", 6);
  const std::string cif = folder.File("once.cif");
  ASSERT_EQ(Run("--quiet --input-size 352x288 --size cif " + raw + " " + cif).status, 0);
  const Bytes once = ReadFile(cif);
  ASSERT_EQ(once.size(), 6 * kCifFrameBytes);
  const Bytes twice = Convert("--size cif " + cif);
  ASSERT_EQ(twice.size(), once.size());
  const Bytes original = ReadFile(raw);
  double difference = 0;
  for (std::size_t i = 0; i < original.size(); ++i) {
    difference += std::abs(int{original[i]} - int{twice[i]});
  }
  EXPECT_LT(difference / static_cast<double>(original.size()), 3.0);
}

// INPUT - reads standard input, piped or redirected, raw or Y4M, and gives the bytes of
// the file itself.
TEST_F(RawInputCliTest, StandardInputGivesTheBytesOfTheFile) {
  const std::string raw = WriteRaw("clip.cif", "352x288", "yuv420p", 4);
  const std::string y4m = WrapAsY4m(raw, "352x288", "yuv420p");
  const Bytes fromFile = Convert(raw);
  ASSERT_EQ(fromFile.size(), 4 * kQcifFrameBytes);
  const std::string out = folder.File("stdout");
  const auto viaShell = [&](const std::string& command) {
    const int status = std::system(("(" + command + ") >" + out + " 2>/dev/null").c_str());
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << command;
    return ReadFile(out);
  };
  const std::string tool = std::string(PELMORA_CONVERT_PATH) + " --quiet ";
  EXPECT_EQ(viaShell("cat " + raw + " | " + tool + "--input-size cif - -"), fromFile);
  EXPECT_EQ(viaShell(tool + "--input-size cif - - <" + raw), fromFile);
  EXPECT_EQ(viaShell("cat " + y4m + " | " + tool + "- -"), fromFile);
  EXPECT_EQ(viaShell("cat " + y4m + " | " + tool + "--threads 3 --start 1 --end 2 - -"),
            Bytes(fromFile.begin() + kQcifFrameBytes, fromFile.begin() + 3 * kQcifFrameBytes));
  // A frame cut short on standard input fails there, named as standard input.
  const std::string cut = folder.File("cut.cif");
  ASSERT_TRUE(std::system(("head -c 200000 " + raw + " >" + cut).c_str()) == 0);
  const std::string errors = folder.File("errors");
  std::system(
      ("cat " + cut + " | " + tool + "--input-size cif - - >/dev/null 2>" + errors).c_str());
  const Bytes said = ReadFile(errors);
  EXPECT_EQ(std::string(said.begin(), said.end()),
            "pelmora-convert: Read standard input at 1 frame error!\n");
  // Nothing on standard input: nothing to read, and no output reported as done.
  const Outcome empty = Run("--input-size cif - " + folder.File("empty.yuv"));
  EXPECT_EQ(empty.status, 1);
  EXPECT_TRUE(Contains(empty.err, "standard input: nothing to read")) << empty.err;
}

// A last frame cut short is a frame that cannot be read: counted in the length, and a
// run that reaches it writes the whole frames before it and fails there.
TEST_F(RawInputCliTest, LastFrameCutShortFailsAtItsPlace) {
  const std::string whole = WriteRaw("whole.cif", "352x288", "yuv420p", 8);
  const Bytes all = Convert(whole);
  ASSERT_EQ(all.size(), 8 * kQcifFrameBytes);
  for (const std::size_t cut : {std::size_t{1}, kCifFrameBytes / 2, kCifFrameBytes - 1}) {
    SCOPED_TRACE(cut);
    const std::string path = folder.File("cut.cif");
    const Bytes source = ReadFile(whole);
    {
      std::FILE* file = std::fopen(path.c_str(), "wb");
      ASSERT_NE(file, nullptr);
      std::fwrite(source.data(), 1, 7 * kCifFrameBytes + cut, file);
      std::fclose(file);
    }
    const Outcome info = Run("--info " + path);
    EXPECT_TRUE(Contains(std::string(info.out.begin(), info.out.end()), "Length:8\n"));
    const std::string out = folder.File("out.yuv");
    const Outcome run = Run("--quiet " + path + " " + out);
    EXPECT_EQ(run.status, 1);
    EXPECT_TRUE(Contains(run.err, "at 7 frame error!")) << run.err;
    EXPECT_EQ(ReadFile(out), Bytes(all.begin(), all.begin() + 7 * kQcifFrameBytes));
    EXPECT_EQ(Convert("--end 6 " + path), Bytes(all.begin(), all.begin() + 7 * kQcifFrameBytes));
  }
  // No whole frame at all: nothing to convert, and the message says why.
  const std::string tiny = folder.File("tiny.cif");
  ASSERT_TRUE(testing::RunFfmpeg("-f lavfi -i color=size=8x8 -frames:v 1 -f rawvideo " + tiny));
  const Outcome none = Run("--quiet " + tiny + " " + folder.File("none.yuv"));
  EXPECT_EQ(none.status, 1);
  EXPECT_TRUE(Contains(none.err, "holds 96 bytes, less than one 352x288 yuv420p frame"))
      << none.err;
}

TEST_F(RawInputCliTest, FormatOrRateWithoutASizeIsAUsageError) {
  const std::string raw = WriteRaw("clip.yuv", "64x48", "yuv420p", 1);
  for (const char* options : {"--input-format yuv422p", "--input-rate 30"}) {
    const Outcome outcome = Run(std::string(options) + " " + raw + " -");
    EXPECT_EQ(outcome.status, 2) << options;
    EXPECT_TRUE(Contains(outcome.err, "need --input-size")) << outcome.err;
  }
  // Without a size, a .yuv file is no container the tool knows.
  EXPECT_EQ(Run("--quiet " + raw + " -").status, 1);
}

}  // namespace
}  // namespace pelmora
