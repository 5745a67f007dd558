/*
 * Checks the whole path from a frame to Y, Cb and Cr planes, together with the converter's
 * geometry, its clip table and its handling of failed allocations. ConvertFrame is compared with a
 * plain model written here: Luma and Chroma per pixel, then Decimate along rows and afterwards
 * along columns. The failure tests install a global hook that is asked about allocations and
 * answers true to make one fail. That hook must be cleared before a step that is expected to
 * succeed.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "engine/clip_table.h"
#include "engine/frame_converter.h"
#include "tests/engine/test_frames.h"

namespace pelmora {
namespace {

using testing::Bgrx;
using testing::Header;
using testing::MakePicture;

class AllocationFailures : public ::testing::Test {
 protected:
  // Runs even when an ASSERT leaves a test early. Without it a hook could outlive the local
  // variables it captured by reference and act on later tests.
  void TearDown() override { SetAllocationFailureHook({}); }
};

TEST(FrameConverter, Geometry) {
  const struct {
    int w, h, mbWidth, mbHeight, lumaWidth, lumaHeight, chromaWidth, chromaHeight;
  } cases[] = {
      {176, 144, 11, 9, 176, 144, 88, 72},
      {352, 288, 22, 18, 352, 288, 176, 144},
      {170, 130, 11, 9, 176, 144, 88, 72},
      {1, 1, 1, 1, 16, 16, 8, 8},
  };
  FrameConverter converter;
  EXPECT_EQ(converter.lumaWidth, 176);  // a new converter has QCIF geometry
  EXPECT_EQ(converter.planes.blocks[0].size(), 25344u);
  EXPECT_EQ(converter.Pixels(), nullptr);
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.w << " x " << c.h);
    ASSERT_TRUE(converter.SetOutputSize(c.w, c.h));
    EXPECT_EQ(converter.mbWidth, c.mbWidth);
    EXPECT_EQ(converter.mbHeight, c.mbHeight);
    EXPECT_EQ(converter.lumaWidth, c.lumaWidth);
    EXPECT_EQ(converter.lumaHeight, c.lumaHeight);
    EXPECT_EQ(converter.chromaWidth, c.chromaWidth);
    EXPECT_EQ(converter.chromaHeight, c.chromaHeight);
    EXPECT_EQ(converter.planes.blocks[0].size(), std::size_t(c.lumaWidth) * c.lumaHeight);
    EXPECT_EQ(converter.planes.blocks[1].size(), std::size_t(c.chromaWidth) * c.chromaHeight);
    EXPECT_EQ(converter.planes.blocks[2].size(), std::size_t(c.chromaWidth) * c.chromaHeight);
    // Setting a size allocates just the output planes; the intermediate chroma planes are first
    // made by a conversion.
    EXPECT_FALSE(converter.u444 || converter.v444 || converter.u422 || converter.v422);
  }
  for (auto [w, h] :
       {std::pair{0, 144}, std::pair{176, -1}, std::pair{kMaxImageDimension + 1, 16}}) {
    // A refused size also drops the planes of the previous one, so after false there is nothing to
    // read until a valid size is set.
    EXPECT_FALSE(converter.SetOutputSize(w, h)) << w << " x " << h;
    EXPECT_FALSE(converter.planes.blocks[0]);
  }
}

TEST(FrameConverter, ClipTable) {
  FrameConverter converter;
  const struct {
    int index, value;
  } cases[] = {{-384, 0}, {-1, 0}, {0, 0}, {100, 100}, {255, 255}, {256, 255}, {639, 255}};
  for (const auto& c : cases) EXPECT_EQ(converter.clipTable[c.index], c.value) << c.index;
  // The pointer sits 384 entries into its block, which is what makes negative indices down to -384
  // valid.
  EXPECT_EQ(converter.clipTable - converter.clipBlock.data(), 384);
}

std::vector<std::uint8_t> Uniform(int w, int h, std::uint8_t value) {
  return MakePicture(w, h, [=](int, int) { return Bgrx{value, value, value, 0}; });
}

// A failed ASSERT in here ends this helper only; the calling test carries on with its next line.
void ExpectPlanes(const FrameConverter& c, int y, int cb, int cr) {
  const std::size_t luma = std::size_t(c.lumaWidth) * c.lumaHeight;
  const std::size_t chroma = std::size_t(c.chromaWidth) * c.chromaHeight;
  for (std::size_t i = 0; i < luma; ++i) ASSERT_EQ(c.planes[0][i], y) << i;
  for (std::size_t i = 0; i < chroma; ++i) ASSERT_EQ(c.planes[1][i], cb) << i;
  for (std::size_t i = 0; i < chroma; ++i) ASSERT_EQ(c.planes[2][i], cr) << i;
}

TEST(ConvertFrame, UniformBlackAndWhite) {
  for (auto [w, h] : {std::pair{176, 144}, std::pair{352, 288}, std::pair{170, 130}}) {
    SCOPED_TRACE(::testing::Message() << w << " x " << h);
    FrameConverter converter;
    // The temporary frame lives until the end of this whole expression, so the header pointer
    // stays valid during the call.
    ASSERT_TRUE(converter.ConvertFrame(Header(Uniform(w, h, 0)), w, h));
    ExpectPlanes(converter, 16, 128, 128);
    ASSERT_TRUE(converter.ConvertFrame(Header(Uniform(w, h, 255)), w, h));
    ExpectPlanes(converter, 234, 128, 128);
    EXPECT_EQ(converter.width, w);  // the working image is the converted frame
  }
}

// The arithmetic the planes follow, written out from its definition: the luma and chroma
// of a pixel, and the 12-tap half-phase decimation of a line with its ends repeated.
int Luma(const Bgrx& p) {
  // The weights add up to 32769, so the largest sum is 255 * 32769 = 8356095. Times 219 that is
  // 1829984805, which still fits in 32 bits.
  const std::int32_t sum = 3736 * p.b + 19235 * p.g + 9798 * p.r;
  return static_cast<int>(((static_cast<std::uint32_t>(sum) * 219 >> 8) + 540672) >> 15);
}
int Chroma(const Bgrx& p, int wb, int wg, int wr) {
  const std::int32_t sum = wb * p.b + wg * p.g + wr * p.r;
  // The sum can be negative, and its signed shift rounds down. The offset is added before the cast
  // and is large enough to make the value positive: the lowest case, -3655680 + 4210688, is 555008
  // and gives 16.
  return static_cast<int>(static_cast<std::uint32_t>((sum * 224 >> 8) + 4210688) >> 15);
}
std::vector<int> Decimate(const std::vector<int>& line) {
  // The weights are symmetric and the two of 228 fall on samples 2k and 2k + 1, so output k lies
  // halfway between them. They sum to 512, so a constant line comes out unchanged: (512 * v + 256)
  // >> 9 = v.
  static constexpr int kTaps[12] = {5, 11, -21, -37, 70, 228, 228, 70, -37, -21, 11, 5};
  const int n = static_cast<int>(line.size());
  std::vector<int> out(n / 2);
  for (int k = 0; k < n / 2; ++k) {
    int sum = 256;
    for (int t = 0; t < 12; ++t) sum += kTaps[t] * line[std::clamp(2 * k - 5 + t, 0, n - 1)];
    // The clamp is needed because the negative weights let the shifted sum range from -58 to 313
    // for byte input.
    out[k] = std::clamp(sum >> 9, 0, 255);
  }
  return out;
}

// A picture whose colours change everywhere, at sizes with and without margins: the
// working image holds the frame scaled to the output size, and the planes are its luma
// and its decimated chroma, top row first, with the last column and row repeated into
// the margins before the decimation.
TEST(ConvertFrame, PlanesAreTheColourOfTheScaledPicture) {
  const auto frame = MakePicture(200, 150, [](int x, int y) {
    return Bgrx{std::uint8_t(x * 3 + y), std::uint8_t(x ^ y), std::uint8_t(y * 5), 0};
  });
  for (auto [w, h] : {std::pair{176, 144}, std::pair{170, 130}}) {
    SCOPED_TRACE(::testing::Message() << w << " x " << h);
    FrameConverter converter;
    ASSERT_TRUE(converter.ConvertFrame(Header(frame), w, h));
    ASSERT_EQ(converter.width, w);
    ASSERT_EQ(converter.height, h);
    const int lw = converter.lumaWidth, lh = converter.lumaHeight;
    // Picture pixel (x, y from the top), margins taking the nearest picture pixel.
    auto pixel = [&](int x, int y) {
      // Working rows are stored bottom-up, so y is flipped after it is limited to the picture.
      // With h = 130, y = 0 reads working row 129 and each y from 129 to 143 reads row 0. Since
      // the model starts from the converter's own scaled image, this test covers the steps after
      // scaling.
      return testing::WorkingPixel(converter, std::min(x, w - 1), h - 1 - std::min(y, h - 1));
    };
    std::vector<std::vector<int>> cb422(lh), cr422(lh);
    for (int y = 0; y < lh; ++y) {
      std::vector<int> cb(lw), cr(lw);
      for (int x = 0; x < lw; ++x) {
        ASSERT_EQ(converter.planes[0][y * lw + x], Luma(pixel(x, y))) << "Y " << x << ", " << y;
        cb[x] = Chroma(pixel(x, y), 16384, -10846, -5538);
        cr[x] = Chroma(pixel(x, y), -2654, -13730, 16384);
      }
      // Rows are decimated first and the columns are built from those rounded, clamped results.
      // The other order could round differently and miss the exact match.
      cb422[y] = Decimate(cb);
      cr422[y] = Decimate(cr);
    }
    for (int x = 0; x < lw / 2; ++x) {
      std::vector<int> cbColumn(lh), crColumn(lh);
      for (int y = 0; y < lh; ++y) {
        cbColumn[y] = cb422[y][x];
        crColumn[y] = cr422[y][x];
      }
      const std::vector<int> cb = Decimate(cbColumn), cr = Decimate(crColumn);
      for (int y = 0; y < lh / 2; ++y) {
        ASSERT_EQ(converter.planes[1][y * (lw / 2) + x], cb[y]) << "Cb " << x << ", " << y;
        ASSERT_EQ(converter.planes[2][y * (lw / 2) + x], cr[y]) << "Cr " << x << ", " << y;
      }
    }
  }
}

TEST(ConvertFrame, ReallocatesPlanesOnlyWhenTheSizeChanges) {
  FrameConverter converter;
  const std::uint8_t* qcifLuma = converter.planes[0];
  const auto frame = Uniform(64, 48, 90);
  ASSERT_TRUE(converter.ConvertFrame(Header(frame), 176, 144));
  // The requested size equals the initial geometry, so the planes made by the constructor must
  // still be in use.
  EXPECT_EQ(converter.planes[0], qcifLuma);  // no SetOutputSize right after construction
  const std::uint8_t* scratch = converter.u444.data();
  ASSERT_TRUE(scratch != nullptr);

  ASSERT_TRUE(converter.ConvertFrame(Header(frame), 176, 144));
  EXPECT_EQ(converter.planes[0], qcifLuma);
  EXPECT_EQ(converter.u444.data(), scratch);
  // Grey 90 gives 90 * 32769 = 2949210, times 219 >> 8 = 2522956, plus 540672, >> 15 = 93.
  ExpectPlanes(converter, 93, 128, 128);

  // Growing and then shrinking checks that the planes take the exact new size both ways and that a
  // larger block is not kept.
  for (auto [w, h] : {std::pair{352, 288}, std::pair{176, 144}}) {
    ASSERT_TRUE(converter.ConvertFrame(Header(frame), w, h));
    EXPECT_EQ(converter.lumaWidth, w);
    EXPECT_EQ(converter.planes.blocks[0].size(), std::size_t(w) * h);
    EXPECT_EQ(converter.u422.size(), std::size_t(w / 2) * h);
    ExpectPlanes(converter, 93, 128, 128);
  }
}

TEST(ConvertFrame, RejectedFrameKeepsThePreviousPlanes) {
  FrameConverter converter;
  ASSERT_TRUE(converter.ConvertFrame(Header(Uniform(176, 144, 0)), 176, 144));
  // Copies the header while the temporary frame still exists; a kept pointer would dangle after
  // this line.
  BITMAPINFOHEADER bad = *Header(Uniform(2, 2, 0));
  bad.biWidth = 0;
  EXPECT_FALSE(converter.ConvertFrame(&bad, 176, 144));
  ExpectPlanes(converter, 16, 128, 128);
}

// Every allocation of a conversion at a new size is failed in turn, until a conversion
// makes no allocation that has not been failed: each failure gives false, and the next
// try succeeds.
TEST_F(AllocationFailures, EveryMissingBlockMakesConvertFrameFail) {
  const auto frame = Uniform(64, 48, 200);
  for (int failing = 1;; ++failing) {
    SCOPED_TRACE(::testing::Message() << "allocation " << failing);
    // Stops the loop if conversions never run out of allocations to fail.
    ASSERT_LT(failing, 100);
    FrameConverter converter;
    int allocation = 0;
    // Set after the converter is constructed, so the count covers the conversion alone. Exactly
    // one allocation, the one numbered failing, is refused.
    SetAllocationFailureHook([&](std::size_t) { return ++allocation == failing; });
    const bool converted = converter.ConvertFrame(Header(frame), 352, 288);
    SetAllocationFailureHook({});
    // Fewer allocations than failing means none was refused, so this conversion must succeed and
    // the search is over. The check on failing makes sure that at least one failure was really
    // tried.
    if (allocation < failing) {
      EXPECT_TRUE(converted);
      EXPECT_GT(failing, 1);
      break;
    }
    EXPECT_FALSE(converted);
    ASSERT_TRUE(converter.ConvertFrame(Header(frame), 352, 288));
    EXPECT_EQ(converter.planes[0][0], 187);
  }
}

// The message of a failed allocation outside the image operations stays in errorText.
TEST_F(AllocationFailures, MessagesOfMissingPlanesStayInErrorText) {
  // These sizes pick out one plane each: at the initial geometry the output planes are kept, so
  // the first allocation of 25344 bytes in the conversion is u444 and the second is v444.
  constexpr std::size_t kFull = 176 * 144, kHalf = 88 * 144;
  const struct {
    std::size_t bytes;
    int occurrence;  // of an allocation of that size during the conversion
    const char* message;
  } cases[] = {
      {kFull, 1, "Could not allocate memory for u444."},
      {kFull, 2, "Could not allocate memory for v444."},
      {kHalf, 1, "Could not allocate memory for u422."},
      {kHalf, 2, "Could not allocate memory for v422."},
  };
  const auto frame = Uniform(176, 144, 30);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    FrameConverter converter;
    int seen = 0;
    SetAllocationFailureHook(
        [&](std::size_t bytes) { return bytes == c.bytes && ++seen == c.occurrence; });
    EXPECT_FALSE(converter.ConvertFrame(Header(frame), 176, 144));
    SetAllocationFailureHook({});
    EXPECT_STREQ(converter.errorText, c.message);
  }
  FrameConverter converter;
  // 101376 bytes is the luma plane of the new size, so it is the output planes that fail here.
  SetAllocationFailureHook([](std::size_t bytes) { return bytes == 352 * 288; });
  EXPECT_FALSE(converter.SetOutputSize(352, 288));
  SetAllocationFailureHook({});
  EXPECT_STREQ(converter.errorText, "Cannot allocate memory for new org frame.");
}

TEST_F(AllocationFailures, NoClipTableMeansNoConversion) {
  // Has to be set before construction, because the constructor allocates the table. The failure is
  // not thrown: it shows as a null clipTable and a message, and later conversions are refused even
  // with memory available again.
  SetAllocationFailureHook([](std::size_t bytes) { return bytes == kClipTableBytes; });
  FrameConverter converter;
  SetAllocationFailureHook({});
  EXPECT_EQ(converter.clipTable, nullptr);
  EXPECT_STREQ(converter.errorText, "Cannot allocate memory for clip table.");
  EXPECT_FALSE(converter.ConvertFrame(Header(Uniform(176, 144, 0)), 176, 144));
}

}  // namespace
}  // namespace pelmora
