// The planar route: which formats take it; pictures made in the test at their own format
// (their planes exactly), at other sizes, samplings and depths (worked values and the
// steps composed by hand); real decodes against the ffmpeg command line's rawvideo.
#include "pipeline/plane_route.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/pixdesc.h>
}

#include "engine/plane_format.h"
#include "engine/plane_scaling.h"
#include "media/ffmpeg_handles.h"
#include "pipeline/output_format.h"
#include "tests/support/avi_fixtures.h"
#include "tests/support/media_fixtures.h"

namespace pelmora {
namespace {

// Membership is tested by format alone, with no picture. The accepted list covers 4:2:0, 4:2:2 and
// 4:4:4, full-range J variants, depths from 8 to 16 bits in little-endian words, and the two 8-bit
// layouts with interleaved chroma.
TEST(PlaneRoute, TakesPlanarYuvFormatsOnly) {
  for (AVPixelFormat format :
       {AV_PIX_FMT_YUV420P, AV_PIX_FMT_YUVJ420P, AV_PIX_FMT_YUV422P, AV_PIX_FMT_YUVJ444P,
        AV_PIX_FMT_YUV420P10LE, AV_PIX_FMT_YUV422P10LE, AV_PIX_FMT_YUV444P12LE,
        AV_PIX_FMT_YUV444P16LE, AV_PIX_FMT_YUV420P9LE, AV_PIX_FMT_NV12, AV_PIX_FMT_NV21})
    EXPECT_TRUE(TakesPlanarRoute(format)) << av_get_pix_fmt_name(format);
  // Each entry misses one or more of the accepted properties: RGB or packed samples, big-endian
  // words, 10-bit interleaved chroma, an alpha plane, no chroma, a palette, other chroma
  // samplings, or a hardware surface. The failure message prints the number because
  // AV_PIX_FMT_NONE has no name to look up.
  for (AVPixelFormat format :
       {AV_PIX_FMT_RGB24, AV_PIX_FMT_BGRA, AV_PIX_FMT_GBRP, AV_PIX_FMT_YUV420P10BE,
        AV_PIX_FMT_P010LE, AV_PIX_FMT_YUVA420P, AV_PIX_FMT_GRAY8, AV_PIX_FMT_YUYV422,
        AV_PIX_FMT_PAL8, AV_PIX_FMT_YUV411P, AV_PIX_FMT_YUV440P, AV_PIX_FMT_YUV410P,
        AV_PIX_FMT_VAAPI, AV_PIX_FMT_NONE})
    EXPECT_FALSE(TakesPlanarRoute(format)) << format;
}

struct PictureDeleter {
  // av_frame_free takes the address of a pointer and nulls it. Here that is the by-value
  // parameter, which is enough because the unique_ptr drops its own copy.
  void operator()(AVFrame* frame) const { av_frame_free(&frame); }
};
using Picture = std::unique_ptr<AVFrame, PictureDeleter>;

// A picture of `format` whose samples are random below 2^depth, or `values` per plane.
Picture MakePicture(AVPixelFormat format, int width, int height, unsigned seed,
                    std::vector<int> values = {}) {
  // Format and size must be set before av_frame_get_buffer, which derives the plane count and row
  // lengths from them. Alignment 0 lets the library choose, so rows may be padded and must be
  // stepped by linesize, not by width.
  Picture picture(av_frame_alloc());
  picture->format = format;
  picture->width = width;
  picture->height = height;
  EXPECT_EQ(av_frame_get_buffer(picture.get(), 0), 0);
  const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(format);
  const int depth = d->comp[0].depth;
  std::mt19937 random(seed);
  // Stops at the first absent plane, so NV12 fills two planes and YUV420P three.
  for (int p = 0; p < 4 && picture->data[p] != nullptr; ++p) {
    // Negating around the shift rounds up: 17 rows with a chroma shift of 1 give -((-17) >> 1) =
    // 9, where a plain 17 >> 1 would leave the last chroma row unfilled.
    const int rows = p == 0 ? height : -((-height) >> d->log2_chroma_h);
    // When Cb and Cr share a plane, each chroma position holds two samples. A 64-pixel NV12 row
    // therefore has 32 positions and 64 samples.
    const int samples = (p == 0 ? width : -((-width) >> d->log2_chroma_w)) *
                        (d->comp[1].plane == d->comp[2].plane && p == 1 ? 2 : 1);
    for (int y = 0; y < rows; ++y) {
      std::uint8_t* row = picture->data[p] + static_cast<std::ptrdiff_t>(y) * picture->linesize[p];
      for (int x = 0; x < samples; ++x) {
        // Maps the sample to its entry in `values`, which is ordered Y, Cb, Cr. In an interleaved
        // plane even samples take entry 1 and odd ones entry 2, which is NV12's order.
        const int component = p == 1 && d->comp[1].plane == d->comp[2].plane ? 1 + x % 2 : p;
        // The modulo keeps random samples in range for the format, 0 to 1023 at 10 bits. The same
        // seed gives the same picture, so a failure can be repeated.
        const unsigned v = values.empty() ? random() % (1u << depth) : values[component];
        // Samples deeper than 8 bits take a two-byte word with the value in its low bits. That is
        // why the byte offset is 2 * x while x still counts samples.
        if (depth > 8) {
          const std::uint16_t word = static_cast<std::uint16_t>(v);
          std::memcpy(row + 2 * x, &word, 2);
        } else {
          row[x] = static_cast<std::uint8_t>(v);
        }
      }
    }
  }
  return picture;
}

// Sets the route along with chroma and depth but checks nothing, so the refusal test can also
// build a shape with an unsupported depth through it.
OutputShape Shape(ChromaFormat chroma, int depth) {
  OutputShape shape;
  shape.route = OutputRoute::kPlanes;
  shape.chroma = chroma;
  shape.depth = depth;
  return shape;
}

// The frame, with guard bytes after it that must stay as they were.
std::vector<std::uint8_t> Convert(const AVFrame& picture, const OutputShape& shape, int width,
                                  int height, bool* converted = nullptr) {
  // The layout supplies the expected frame size, so the buffer matches what the converter should
  // write for this size, chroma and depth, plus 32 bytes of 0xA5 at the end.
  const PlaneLayout layout = OutputPlaneLayout(width, height, shape.chroma, shape.depth);
  std::vector<std::uint8_t> out(layout.frameBytes + 32, 0xA5);
  // A new converter for each call means that no state from an earlier picture can affect the
  // result.
  const bool ok = PlaneConverter().Convert(picture, shape, width, height, out.data());
  // A caller that passes `converted` judges the result itself. Without it, a refused conversion
  // fails the test here.
  if (converted != nullptr)
    *converted = ok;
  else
    EXPECT_TRUE(ok);
  // Checked before the resize below cuts the guard bytes off. A single changed byte among the 32
  // shows a write beyond frameBytes.
  EXPECT_EQ(std::vector<std::uint8_t>(out.end() - 32, out.end()),
            std::vector<std::uint8_t>(32, 0xA5))
      << "wrote past the frame";
  out.resize(layout.frameBytes);
  return out;
}

// Plane p's rows without padding (interleaved chroma taken apart), as rawvideo holds them.
std::vector<std::uint8_t> PlaneBytes(const AVFrame& picture, int p) {
  // The plane geometry comes from FFmpeg's own format descriptor, not from OutputPlaneLayout, so
  // the expected bytes do not depend on the code being tested.
  const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(picture.format));
  const int bytes = d->comp[0].depth > 8 ? 2 : 1;
  const int width = p == 0 ? picture.width : -((-picture.width) >> d->log2_chroma_w);
  const int height = p == 0 ? picture.height : -((-picture.height) >> d->log2_chroma_h);
  // With interleaved chroma, p = 1 and p = 2 both read data[1]. The component's offset then picks
  // the byte within each pair: Cb is at 0 in NV12 and at 1 in NV21, so both formats come out as Cb
  // then Cr.
  const bool interleaved = p > 0 && d->comp[1].plane == d->comp[2].plane;
  std::vector<std::uint8_t> plane;
  for (int y = 0; y < height; ++y) {
    const std::uint8_t* row =
        picture.data[interleaved ? 1 : p] +
        static_cast<std::ptrdiff_t>(y) * picture.linesize[interleaved ? 1 : p];
    if (interleaved) {
      for (int x = 0; x < width; ++x) plane.push_back(row[2 * x + d->comp[p].offset]);
    } else {
      // Copies only the visible samples of the row and leaves out its padding. The byte count
      // doubles above 8 bits: 33 samples at 10 bits are 66 bytes.
      plane.insert(plane.end(), row, row + width * bytes);
    }
  }
  return plane;
}

// At the picture's own size, sampling and depth the output is its planes; odd sizes give
// chroma planes rounded up.
TEST(PlaneRoute, OwnFormatGivesThePlanesThemselves) {
  // The expected frame is the three planes laid end to end in Y, Cb, Cr order. NV12 and NV21 have
  // no separate chroma planes, so for them this also checks that the converter takes the pairs
  // apart in the right order.
  const struct {
    AVPixelFormat format;
    ChromaFormat chroma;
    int depth;
  } cases[] = {
      {AV_PIX_FMT_YUV420P, ChromaFormat::k420, 8},
      {AV_PIX_FMT_YUVJ420P, ChromaFormat::k420, 8},
      {AV_PIX_FMT_YUV422P, ChromaFormat::k422, 8},
      {AV_PIX_FMT_YUV444P, ChromaFormat::k444, 8},
      {AV_PIX_FMT_YUV420P10LE, ChromaFormat::k420, 10},
      {AV_PIX_FMT_YUV422P10LE, ChromaFormat::k422, 10},
      {AV_PIX_FMT_YUV444P16LE, ChromaFormat::k444, 16},
      {AV_PIX_FMT_NV12, ChromaFormat::k420, 8},
      {AV_PIX_FMT_NV21, ChromaFormat::k420, 8},
  };
  for (const auto& c : cases) {
    // The odd sizes exercise rounding up. In 4:2:0, 33x17 has 17x9 chroma, 177x3 has 89x2, and 1x1
    // still has one sample in each chroma plane.
    for (auto [w, h] : {std::pair{64, 48}, std::pair{33, 17}, std::pair{1, 1}, std::pair{177, 3}}) {
      SCOPED_TRACE(::testing::Message() << av_get_pix_fmt_name(c.format) << " " << w << "x" << h);
      const Picture picture = MakePicture(c.format, w, h, static_cast<unsigned>(w * h));
      std::vector<std::uint8_t> want;
      for (int p = 0; p < 3; ++p) {
        const auto plane = PlaneBytes(*picture, p);
        want.insert(want.end(), plane.begin(), plane.end());
      }
      EXPECT_EQ(Convert(*picture, Shape(c.chroma, c.depth), w, h), want);
    }
  }
}

// Uniform pictures: halving keeps a flat value, the depth shifts exactly.
TEST(PlaneRoute, WorkedUniformPictures) {
  // Going up in depth multiplies: 100 at 8 bits is 100 * 4 = 400 at 10. Going down drops the low
  // bits: 1023 >> 2 = 255. In the 16-bit case luma scales to 510 first, and 510 * 64 = 32640,
  // while chroma 300 stays flat and becomes 19200.
  const struct {
    AVPixelFormat format;
    std::vector<int> values;
    ChromaFormat chroma;
    int depth;
    int w, h;
    std::vector<int> expected;  // Y, Cb, Cr
  } cases[] = {
      {AV_PIX_FMT_YUV444P, {100, 50, 200}, ChromaFormat::k420, 10, 32, 24, {400, 200, 800}},
      {AV_PIX_FMT_YUV420P10LE, {940, 64, 1023}, ChromaFormat::k420, 8, 64, 48, {235, 16, 255}},
      // 64 -> 20 columns of 512 average to 510, as 320 -> 176 columns of 100 give 99.
      {AV_PIX_FMT_YUV422P10LE,
       {512, 300, 700},
       ChromaFormat::k444,
       16,
       20,
       10,
       {32640, 19200, 44800}},
      {AV_PIX_FMT_YUV420P, {16, 235, 128}, ChromaFormat::k422, 8, 64, 48, {16, 235, 128}},
      {AV_PIX_FMT_NV12, {77, 1, 254}, ChromaFormat::k444, 8, 30, 30, {75, 0, 253}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(av_get_pix_fmt_name(c.format));
    // Each source picture is 64x48, whatever the output size in the case. Cases that ask for
    // another size therefore go through the scaler, and the small losses in their expected values,
    // such as 77 to 75, come from there.
    const Picture picture = MakePicture(c.format, 64, 48, 1, c.values);
    const PlaneLayout layout = OutputPlaneLayout(c.w, c.h, c.chroma, c.depth);
    const auto out = Convert(*picture, Shape(c.chroma, c.depth), c.w, c.h);
    std::size_t at = 0;
    for (int p = 0; p < 3; ++p) {
      for (std::uint32_t i = 0; i < layout.width[p] * layout.height[p]; ++i) {
        // Two-byte samples are read low byte first: 400 is stored as 0x90, 0x01 and comes back as
        // 144 + 256.
        int v = out[at];
        if (layout.bytesPerSample == 2) v |= out[at + 1] << 8;
        at += layout.bytesPerSample;
        ASSERT_EQ(v, c.expected[p]) << "plane " << p << " sample " << i;
      }
    }
  }
}

// Other sizes, samplings and depths: each plane is the scaled plane, halved where the
// output's chroma is coarser, shifted to the output's depth, in that order.
template <class Sample>
std::vector<Sample> ReferencePlane(const AVFrame& picture, int p, int scaledWidth, int scaledHeight,
                                   bool halveWidth, bool halveHeight, int depth) {
  // Starts from unpadded rows with chroma already separated, so one row is exactly width *
  // sizeof(Sample) bytes and Sample must match the picture's depth: one byte at 8 bits, two above.
  const auto bytes = PlaneBytes(picture, p);
  const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(picture.format));
  const int width = p == 0 ? picture.width : -((-picture.width) >> d->log2_chroma_w);
  const int height = p == 0 ? picture.height : -((-picture.height) >> d->log2_chroma_h);
  std::vector<Sample> source(bytes.size() / sizeof(Sample));
  std::memcpy(source.data(), bytes.data(), bytes.size());
  std::vector<Sample> plane(static_cast<std::size_t>(scaledWidth) * scaledHeight);
  PlaneScaler scaler;
  const auto size = static_cast<std::ptrdiff_t>(sizeof(Sample));
  // Strides are passed in bytes while widths are in samples, hence the factor `size`.
  EXPECT_TRUE(scaler.Scale(source.data(), size * width, width, height, plane.data(),
                           size * scaledWidth, scaledWidth, scaledHeight));
  int w = scaledWidth, h = scaledHeight;
  // Width is halved before height, and w is updated in between because the second step takes its
  // row length and strides from it. An odd width rounds up: 45 columns become 23.
  if (halveWidth) {
    std::vector<Sample> halved(static_cast<std::size_t>((w + 1) / 2) * h);
    if constexpr (sizeof(Sample) == 1)
      HalveWidth(plane.data(), w, w, h, halved.data(), (w + 1) / 2);
    else
      HalveWidth(plane.data(), 2 * w, w, h, halved.data(), 2 * ((w + 1) / 2), (1 << depth) - 1);
    plane = halved;
    w = (w + 1) / 2;
  }
  // The last argument of the 16-bit call is the largest sample at the source's depth, 4095 for 12
  // bits, not at the output's. The depth changes only after this function returns.
  if (halveHeight) {
    std::vector<Sample> halved(static_cast<std::size_t>(w) * ((h + 1) / 2));
    if constexpr (sizeof(Sample) == 1)
      HalveHeight(plane.data(), w, w, h, halved.data(), w);
    else
      HalveHeight(plane.data(), 2 * w, w, h, halved.data(), 2 * w, (1 << depth) - 1);
    plane = halved;
  }
  return plane;
}

// Builds the expected frame from PlaneScaler, the halving functions and ChangeDepth called one by
// one, then requires the converter's bytes to be equal. Doing the steps in another order would
// round differently, so the order is part of what is checked.
TEST(PlaneRoute, ScalesHalvesThenShiftsEachPlane) {
  const struct {
    AVPixelFormat format;
    int sw, sh;
    ChromaFormat chroma;
    int depth;
    int w, h;
  } cases[] = {
      {AV_PIX_FMT_YUV420P, 192, 108, ChromaFormat::k420, 8, 176, 144},
      {AV_PIX_FMT_YUV420P, 176, 144, ChromaFormat::k420, 8, 352, 288},
      {AV_PIX_FMT_YUV444P, 99, 61, ChromaFormat::k420, 8, 99, 61},
      {AV_PIX_FMT_YUV444P, 128, 96, ChromaFormat::k422, 8, 45, 33},
      {AV_PIX_FMT_YUV422P, 160, 90, ChromaFormat::k420, 8, 160, 90},
      {AV_PIX_FMT_YUV420P, 64, 48, ChromaFormat::k444, 8, 64, 48},
      {AV_PIX_FMT_YUV420P10LE, 192, 108, ChromaFormat::k420, 10, 88, 72},
      {AV_PIX_FMT_YUV422P10LE, 160, 90, ChromaFormat::k420, 8, 176, 144},
      {AV_PIX_FMT_YUV444P12LE, 50, 40, ChromaFormat::k420, 16, 25, 21},
      {AV_PIX_FMT_YUV420P, 64, 48, ChromaFormat::k420, 16, 33, 17},
      {AV_PIX_FMT_NV12, 96, 64, ChromaFormat::k420, 10, 48, 32},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << av_get_pix_fmt_name(c.format) << " " << c.sw << "x" << c.sh
                                      << " -> " << c.w << "x" << c.h << " depth " << c.depth);
    const Picture picture = MakePicture(c.format, c.sw, c.sh, static_cast<unsigned>(c.sw + c.w));
    const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(c.format);
    // The depth of the first component stands for all three, and it decides below whether the
    // reference works on bytes or on 16-bit words.
    const int sourceDepth = d->comp[0].depth;
    const PlaneLayout layout = OutputPlaneLayout(c.w, c.h, c.chroma, c.depth);
    std::vector<std::uint8_t> want;
    for (int p = 0; p < 3; ++p) {
      // Chroma is halved in a direction only if the source is at full resolution there and the
      // output is not. A 4:4:4 source going to 4:2:2 at 45x33 has chroma scaled to 45x33, then
      // halved to 23x33. A 4:2:0 source is scaled straight to the output's chroma size.
      const bool halveWidth = p > 0 && c.chroma != ChromaFormat::k444 && d->log2_chroma_w == 0;
      // Height is decided separately from width. A 4:2:2 source going to 4:2:0 at 176x144 already
      // has half-width chroma, so it is scaled to 88x144 and only its height is halved, giving
      // 88x72.
      const bool halveHeight = p > 0 && c.chroma == ChromaFormat::k420 && d->log2_chroma_h == 0;
      const int scaledWidth = halveWidth ? c.w : static_cast<int>(layout.width[p]);
      const int scaledHeight = halveHeight ? c.h : static_cast<int>(layout.height[p]);
      const std::size_t samples = std::size_t{layout.width[p]} * layout.height[p];
      // Held as bytes whatever the output depth, so planes of either sample size can be appended
      // to `want`. Deeper output is written through a 16-bit view of the same buffer.
      std::vector<std::uint8_t> plane(samples * layout.bytesPerSample);
      if (sourceDepth == 8) {
        const auto s = ReferencePlane<std::uint8_t>(*picture, p, scaledWidth, scaledHeight,
                                                    halveWidth, halveHeight, 8);
        // The size is checked before ChangeDepth, which is told to read `samples` values and would
        // run past a shorter plane.
        ASSERT_EQ(s.size(), samples);
        if (c.depth == 8)
          plane = s;
        else
          ChangeDepth(s.data(), static_cast<std::int32_t>(samples), 8,
                      reinterpret_cast<std::uint16_t*>(plane.data()), c.depth);
      } else {
        const auto s = ReferencePlane<std::uint16_t>(*picture, p, scaledWidth, scaledHeight,
                                                     halveWidth, halveHeight, sourceDepth);
        ASSERT_EQ(s.size(), samples);
        // ChangeDepth is called even when source and output are both 10 bits, so that case expects
        // it to leave the samples as they are.
        if (c.depth == 8)
          ChangeDepth(s.data(), static_cast<std::int32_t>(samples), sourceDepth, plane.data(), 8);
        else
          ChangeDepth(s.data(), static_cast<std::int32_t>(samples), sourceDepth,
                      reinterpret_cast<std::uint16_t*>(plane.data()), c.depth);
      }
      want.insert(want.end(), plane.begin(), plane.end());
    }
    EXPECT_EQ(Convert(*picture, Shape(c.chroma, c.depth), c.w, c.h), want);
  }
}

TEST(PlaneRoute, RefusesWhatItCannotConvert) {
  const Picture rgb = MakePicture(AV_PIX_FMT_RGB24, 16, 16, 1);
  const Picture yuv = MakePicture(AV_PIX_FMT_YUV420P, 16, 16, 1);
  // Room for 16x16 in 4:4:4 at two bytes a sample, 1536 bytes, plus two so that the call with the
  // shifted pointer has space as well.
  std::vector<std::uint8_t> out(16 * 16 * 6 + 2);
  PlaneConverter planes;
  EXPECT_FALSE(planes.Convert(*rgb, Shape(ChromaFormat::k420, 8), 16, 16, out.data()));
  EXPECT_FALSE(planes.Convert(*yuv, Shape(ChromaFormat::k420, 12), 16, 16, out.data()));
  EXPECT_FALSE(planes.Convert(*yuv, Shape(ChromaFormat::k420, 8), 0, 16, out.data()));
  // Output deeper than 8 bits is written as 16-bit words, so an odd address is refused. The same
  // request at the even address succeeds in the last check.
  EXPECT_FALSE(planes.Convert(*yuv, Shape(ChromaFormat::k420, 10), 16, 16, out.data() + 1));
  // This frame has a format and a size but no buffer, so its plane pointers are null. The
  // converter has to look at the planes and not only at the header fields.
  Picture empty(av_frame_alloc());
  empty->format = AV_PIX_FMT_YUV420P;
  empty->width = empty->height = 16;
  EXPECT_FALSE(planes.Convert(*empty, Shape(ChromaFormat::k420, 8), 16, 16, out.data()));
  // The converter that refused all the calls above must still convert a valid picture, so a
  // refusal leaves it usable.
  EXPECT_TRUE(planes.Convert(*yuv, Shape(ChromaFormat::k420, 10), 16, 16, out.data()));
}

// Real decodes at their own format, frame by frame through the route, against the
// ffmpeg command line's rawvideo of the same format.
struct DecodeCase {
  const char* name;
  const char* file;
  const char* arguments;  // ffmpeg arguments before the output name
  const char* encoder;    // needed encoder, "" for none
  // Given to ffmpeg for its rawvideo output. The chroma and depth that follow must describe this
  // same format, or the two files could not match byte for byte.
  const char* pixelFormat;
  ChromaFormat chroma;
  int depth;
};

// GoogleTest finds this by argument lookup and prints the case's name instead of the raw bytes of
// the struct.
void PrintTo(const DecodeCase& c, std::ostream* os) { *os << c.name; }

class PlaneRouteDecode : public ::testing::TestWithParam<DecodeCase> {};

// Decodes every frame of `path` and converts it at its own size; false on any failure.
bool DecodeThroughRoute(const std::string& path, const OutputShape& shape,
                        std::vector<std::uint8_t>* out, int* frames) {
  AVFormatContext* opened = nullptr;
  if (avformat_open_input(&opened, path.c_str(), nullptr, nullptr) < 0) return false;
  // The handle takes ownership only after a successful open. On failure avformat_open_input frees
  // the context itself.
  const InputContextPtr input(opened);
  if (avformat_find_stream_info(input.get(), nullptr) < 0) return false;
  const AVCodec* codec = nullptr;
  const int stream = av_find_best_stream(input.get(), AVMEDIA_TYPE_VIDEO, -1, -1, &codec, 0);
  if (stream < 0) return false;
  const CodecContextPtr decoder(avcodec_alloc_context3(codec));
  // Must come before avcodec_open2: formats such as H.264 in MP4 keep their headers in the stream
  // parameters, not in the packets.
  avcodec_parameters_to_context(decoder.get(), input->streams[stream]->codecpar);
  decoder->thread_count = 1;
  if (avcodec_open2(decoder.get(), codec, nullptr) < 0) return false;
  const PacketPtr packet(av_packet_alloc());
  const FramePtr frame(av_frame_alloc());
  bool ok = true;
  PlaneConverter planes;
  // One packet may yield no frame or several, so this receives until the decoder has none ready.
  // It is called after each packet and once more after the flush.
  auto drain = [&] {
    while (avcodec_receive_frame(decoder.get(), frame.get()) == 0) {
      const PlaneLayout layout =
          OutputPlaneLayout(frame->width, frame->height, shape.chroma, shape.depth);
      // The write position is kept as an offset because resize may move the buffer. The pointer is
      // taken again from data() for each frame.
      const std::size_t at = out->size();
      out->resize(at + layout.frameBytes);
      // After the first failure no further picture is converted, but frames are still counted and
      // the buffer still grows, so `frames` reports what was decoded.
      ok = ok && planes.Convert(*frame, shape, frame->width, frame->height, out->data() + at);
      ++*frames;
      av_frame_unref(frame.get());
    }
  };
  while (av_read_frame(input.get(), packet.get()) >= 0) {
    if (packet->stream_index == stream) {
      if (avcodec_send_packet(decoder.get(), packet.get()) < 0) ok = false;
      drain();
    }
    // Runs for packets of other streams too, since av_read_frame hands over a new reference each
    // time.
    av_packet_unref(packet.get());
  }
  // A null packet tells the decoder that the input has ended. Frames it holds back for reordering
  // come out only then, and without this step the count would fall short for streams with
  // B-frames.
  avcodec_send_packet(decoder.get(), nullptr);
  drain();
  return ok;
}

TEST_P(PlaneRouteDecode, EqualsTheCommandLinesRawvideo) {
  const DecodeCase& c = GetParam();
  if (*c.encoder != '\0' && !testing::FfmpegHasEncoder(c.encoder))
    GTEST_SKIP() << "no " << c.encoder << " encoder";
  testing::TempDir dir;
  const std::string input = dir.File(c.file);
  ASSERT_TRUE(testing::RunFfmpeg(std::string(c.arguments) + " " + input));
  const std::string raw = dir.File("ffmpeg.yuv");
  ASSERT_TRUE(
      testing::RunFfmpeg("-i " + input + " -f rawvideo -pix_fmt " + c.pixelFormat + " " + raw));
  std::vector<std::uint8_t> ours;
  int frames = 0;
  ASSERT_TRUE(DecodeThroughRoute(input, Shape(c.chroma, c.depth), &ours, &frames));
  // Every case encodes with -frames:v 6. The explicit count shows a lost frame more clearly than a
  // file mismatch would.
  EXPECT_EQ(frames, 6);
  const std::string written = dir.File("planes.yuv");
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before
  // cmp opens the file.
  std::ofstream(written, std::ios::binary)
      .write(reinterpret_cast<const char*>(ours.data()), static_cast<std::streamsize>(ours.size()));
  // cmp exits with 0 only if the files are identical in content and length; -s keeps it silent.
  EXPECT_EQ(std::system(("cmp -s " + raw + " " + written).c_str()), 0)
      << "the planes differ from ffmpeg's rawvideo";
}

// The file extension in each case chooses the container. The Y4M case needs no encoder and has odd
// dimensions, 175x99. The lambda turns each name into the test's suffix, so names must be unique
// and alphanumeric.
INSTANTIATE_TEST_SUITE_P(
    Sources, PlaneRouteDecode,
    ::testing::Values(
        DecodeCase{"H264", "h264.mp4",
                   "-f lavfi -i testsrc2=size=176x144:rate=25 -frames:v 6 -c:v libx264 "
                   "-preset veryfast -pix_fmt yuv420p",
                   "libx264", "yuv420p", ChromaFormat::k420, 8},
        DecodeCase{"HevcMain10", "hevc10.mkv",
                   "-f lavfi -i testsrc2=size=192x108:rate=25 -frames:v 6 -c:v libx265 "
                   "-preset ultrafast -pix_fmt yuv420p10le -x265-params log-level=error",
                   "libx265", "yuv420p10le", ChromaFormat::k420, 10},
        DecodeCase{"ProRes422", "prores.mov",
                   "-f lavfi -i testsrc2=size=160x90:rate=25 -frames:v 6 -c:v prores_ks "
                   "-profile:v 2 -pix_fmt yuv422p10le",
                   "prores_ks", "yuv422p10le", ChromaFormat::k422, 10},
        DecodeCase{"Y4m444", "444.y4m",
                   "-f lavfi -i testsrc2=size=175x99:rate=25 -frames:v 6 -pix_fmt yuv444p", "",
                   "yuv444p", ChromaFormat::k444, 8}),
    [](const ::testing::TestParamInfo<DecodeCase>& info) { return std::string(info.param.name); });

// Scaled, the route stays close to the command line's own area scaling of the same decode
// (the two round differently): every plane above 40 dB, 8-bit and 10-bit; above 35 dB
// where 4:4:4 chroma is halved by the 12-tap decimation, which the command line's box
// does not match.
TEST(PlaneRoute, ScaledPlanesAreCloseToTheCommandLinesAreaScaling) {
  // The third case needs neither encoder, but the test is skipped as a whole if one of them is
  // absent.
  if (!testing::FfmpegHasEncoder("libx264") || !testing::FfmpegHasEncoder("libx265"))
    GTEST_SKIP() << "no libx264 or libx265 encoder";
  const struct {
    const char* pixelFormat;
    ChromaFormat chroma;
    int depth;
    const char* encode;
    double chromaDecibels;
  } cases[] = {
      {"yuv420p", ChromaFormat::k420, 8, "-c:v libx264 -preset veryfast -crf 10 -pix_fmt yuv420p",
       40},
      {"yuv420p10le", ChromaFormat::k420, 10,
       "-c:v libx265 -preset ultrafast -pix_fmt yuv420p10le -x265-params log-level=error", 40},
      {"yuv444p", ChromaFormat::k420, 8, "-pix_fmt yuv444p -f yuv4mpegpipe", 35},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pixelFormat);
    testing::TempDir dir;
    // The third case passes -f yuv4mpegpipe, so its file holds Y4M despite the name. Opening it
    // relies on the demuxer being found from the content.
    const std::string input = dir.File("source.mkv");
    ASSERT_TRUE(testing::RunFfmpeg("-f lavfi -i testsrc2=size=1280x720:rate=25 -frames:v 3 " +
                                   std::string(c.encode) + " " + input));
    const std::string theirs = dir.File("area.yuv");
    // Only the depth selects the name, because all the cases ask for 4:2:0 output. A case with
    // another chroma format would need its own name here.
    const char* out = c.depth > 8 ? "yuv420p10le" : "yuv420p";
    ASSERT_TRUE(testing::RunFfmpeg("-i " + input + " -vf scale=352:288:flags=area -pix_fmt " + out +
                                   " -f rawvideo " + theirs));
    std::ifstream file(theirs, std::ios::binary);
    const std::vector<std::uint8_t> want((std::istreambuf_iterator<char>(file)),
                                         std::istreambuf_iterator<char>());
    std::vector<std::uint8_t> ours;
    // One layout serves all the frames because the output size is fixed: at 352x288 in 4:2:0 a
    // frame is 152064 bytes at 8 bits and twice that at 10.
    const PlaneLayout layout = OutputPlaneLayout(352, 288, c.chroma, c.depth);
    {
      AVFormatContext* opened = nullptr;
      ASSERT_GE(avformat_open_input(&opened, input.c_str(), nullptr, nullptr), 0);
      const InputContextPtr context(opened);
      ASSERT_GE(avformat_find_stream_info(context.get(), nullptr), 0);
      const AVCodec* codec = nullptr;
      const int stream = av_find_best_stream(context.get(), AVMEDIA_TYPE_VIDEO, -1, -1, &codec, 0);
      ASSERT_GE(stream, 0);
      const CodecContextPtr decoder(avcodec_alloc_context3(codec));
      avcodec_parameters_to_context(decoder.get(), context->streams[stream]->codecpar);
      ASSERT_GE(avcodec_open2(decoder.get(), codec, nullptr), 0);
      const PacketPtr packet(av_packet_alloc());
      const FramePtr frame(av_frame_alloc());
      PlaneConverter planes;
      auto drain = [&] {
        while (avcodec_receive_frame(decoder.get(), frame.get()) == 0) {
          const std::size_t at = ours.size();
          ours.resize(at + layout.frameBytes);
          EXPECT_TRUE(planes.Convert(*frame, Shape(c.chroma, c.depth), 352, 288, ours.data() + at));
          av_frame_unref(frame.get());
        }
      };
      while (av_read_frame(context.get(), packet.get()) >= 0) {
        // A packet the decoder rejects is passed over without failing here. A frame lost that way
        // shows in the size comparison after decoding.
        if (packet->stream_index == stream && avcodec_send_packet(decoder.get(), packet.get()) >= 0)
          drain();
        av_packet_unref(packet.get());
      }
      avcodec_send_packet(decoder.get(), nullptr);
      drain();
    }
    // Must hold before the loop below, which indexes both buffers with the same offset.
    ASSERT_EQ(ours.size(), want.size());
    const int peak = (1 << c.depth) - 1;
    // Runs on through planes and frames without being reset, since both files hold Y, Cb and Cr
    // end to end with no padding.
    std::size_t at = 0;
    for (std::size_t frame = 0; frame < ours.size() / layout.frameBytes; ++frame) {
      for (int p = 0; p < 3; ++p) {
        const std::size_t samples = std::size_t{layout.width[p]} * layout.height[p];
        double squares = 0;
        for (std::size_t i = 0; i < samples; ++i, at += layout.bytesPerSample) {
          int a = ours[at], b = want[at];
          if (layout.bytesPerSample == 2) {
            a |= ours[at + 1] << 8;
            b |= want[at + 1] << 8;
          }
          squares += double(a - b) * (a - b);
        }
        // Peak squared over the mean squared error, in decibels. At 8 bits 40 dB allows a mean
        // squared error of about 65025 / 10000 = 6.5, an error of roughly 2.5 levels. The floor of
        // 1e-9 avoids dividing by zero when the planes are identical.
        const double psnr =
            10 * std::log10(double(peak) * peak * samples / std::max(squares, 1e-9));
        // Luma is held to 40 dB in every case; only the chroma limit varies.
        EXPECT_GT(psnr, p == 0 ? 40 : c.chromaDecibels) << "frame " << frame << " plane " << p;
      }
    }
  }
}

}  // namespace
}  // namespace pelmora
