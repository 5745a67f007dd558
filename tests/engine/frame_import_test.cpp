/*
 * Checks how LoadFrame turns a device-independent bitmap of any tested depth and row order into
 * the converter's working image, a bottom-up picture with 32 bits per pixel. Frames are built in
 * memory by MakeFrame, loaded through their header, and read back with WorkingPixel, whose row 0
 * is the bottom of the picture. The later tests cover the life of the working block: when it is
 * reused, replaced, lost after a failed allocation, or left alone because a header is refused.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <vector>

#include "engine/frame_converter.h"
#include "tests/engine/test_frames.h"

namespace pelmora {
namespace {

using testing::Bgrx;
using testing::Header;
using testing::MakeFrame;
using testing::WorkingPixel;

// One case per depth and row order: the frame's stored bytes of picture pixel (x, y) and
// the working-image pixel they must give (fourth byte as in a new, zero-filled block).
struct DepthCase {
  const char* name;
  std::uint16_t bitCount;
  // The row order of a bitmap is given by the sign of its height: negative means that the top row
  // is stored first.
  bool topDown;
};

// For the 13 x 7 picture used below no component wraps. The three colour components are multiples
// of 8, so they survive storage in five bits unchanged, and the fourth byte is never 0, so a lost
// one is noticed.
Bgrx Colour(int x, int y) {
  return {static_cast<std::uint8_t>(x * 16 + 8), static_cast<std::uint8_t>(y * 32 + 8),
          static_cast<std::uint8_t>((x + y) * 8), static_cast<std::uint8_t>(x + 1)};
}

// Entry i is blue i, green 255 - i and red 3i modulo 256, so swapped components show up. The
// reserved 0x55 must not reach the working image, whose fourth byte is expected to be 0.
std::vector<RGBQUAD> Palette(int entries) {
  std::vector<RGBQUAD> table(entries);
  for (int i = 0; i < entries; ++i)
    table[i] = {static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(255 - i),
                static_cast<std::uint8_t>(i * 3), 0x55};
  return table;
}

TEST(LoadFrame, EveryDepthAndRowOrder) {
  // With an odd width of 13, rows of 8, 16 and 24 bits take 13, 26 and 39 bytes and need padding
  // to a multiple of four, so a wrong row step shifts the pixels after the first row.
  constexpr int W = 13, H = 7;
  const DepthCase cases[] = {
      {"8 bottom-up", 8, false},   {"8 top-down", 8, true},     {"16 bottom-up", 16, false},
      {"16 top-down", 16, true},   {"24 bottom-up", 24, false}, {"24 top-down", 24, true},
      {"32 bottom-up", 32, false}, {"32 top-down", 32, true},
  };
  const std::vector<RGBQUAD> table = Palette(256);
  for (const DepthCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Picture pixel (x, y), y from the top; stored row s holds picture row H-1-s bottom-up.
    auto pictureRow = [&](int stored) { return c.topDown ? stored : H - 1 - stored; };
    const auto frame = MakeFrame(
        W, H, c.bitCount, c.topDown,
        [&](int stored, std::uint8_t* bytes) {
          const int y = pictureRow(stored);
          for (int x = 0; x < W; ++x) {
            const Bgrx p = Colour(x, y);
            switch (c.bitCount) {
              case 8:
                bytes[x] = static_cast<std::uint8_t>(x * 19 + y);
                break;
              case 16: {
                // Five bits per component, blue lowest, with the unused top bit set to prove that
                // it is ignored. Pixel (1, 0) has blue 24, green 8 and red 8, which packs to
                // 0x8423 and is stored as 0x23, 0x84.
                const unsigned v = (p.b >> 3) | (p.g >> 3) << 5 | (p.r >> 3) << 10 | 0x8000;
                bytes[2 * x] = v & 0xFF;
                bytes[2 * x + 1] = v >> 8;
                break;
              }
              case 24:
                std::memcpy(bytes + 3 * x, &p, 3);
                break;
              case 32:
                std::memcpy(bytes + 4 * x, &p, 4);
                break;
            }
          }
        },
        c.bitCount == 8 ? table : std::vector<RGBQUAD>{});
    FrameConverter converter;
    ASSERT_TRUE(converter.LoadFrame(Header(frame)));
    ASSERT_EQ(converter.width, W);
    ASSERT_EQ(converter.height, H);
    // The height is positive for top-down frames too, since loading turns their rows over.
    ASSERT_EQ(converter.imageHeader->biHeight, H);
    for (int d = 0; d < H; ++d) {
      const int y = H - 1 - d;  // working row d is picture row H-1-d
      for (int x = 0; x < W; ++x) {
        Bgrx want = Colour(x, y);
        // The expected pixel is adjusted by depth: 8 bits go through the palette, 16 bits keep the
        // upper five bits of each component, and 24 bits have no fourth byte to carry over. Only
        // 32-bit frames match Colour in all four bytes.
        if (c.bitCount == 8) {
          const RGBQUAD& e = table[static_cast<std::uint8_t>(x * 19 + y)];
          want = {e.rgbBlue, e.rgbGreen, e.rgbRed, 0};
        } else if (c.bitCount == 16) {
          want = {static_cast<std::uint8_t>(want.b & 0xF8),
                  static_cast<std::uint8_t>(want.g & 0xF8),
                  static_cast<std::uint8_t>(want.r & 0xF8), 0};
        } else if (c.bitCount == 24) {
          want.x = 0;
        }
        ASSERT_EQ(WorkingPixel(converter, x, d), want) << "x " << x << " row " << d;
      }
    }
  }
}

// A five-bit component is moved up by three and its low bits stay 0, so the maximum 31 becomes 248
// and not 255, and 0x0421, a 1 in each component, becomes 8, 8, 8.
TEST(LoadFrame, Rgb555Components) {
  const struct {
    std::uint16_t value;
    Bgrx pixel;
  } cases[] = {
      {0x7FFF, {248, 248, 248, 0}}, {0xFFFF, {248, 248, 248, 0}}, {0x001F, {248, 0, 0, 0}},
      {0x03E0, {0, 248, 0, 0}},     {0x7C00, {0, 0, 248, 0}},     {0x0421, {8, 8, 8, 0}},
  };
  for (const auto& c : cases) {
    const auto frame = MakeFrame(1, 1, 16, false, [&](int, std::uint8_t* bytes) {
      bytes[0] = c.value & 0xFF;
      bytes[1] = c.value >> 8;
    });
    FrameConverter converter;
    ASSERT_TRUE(converter.LoadFrame(Header(frame)));
    EXPECT_EQ(WorkingPixel(converter, 0, 0), c.pixel) << std::hex << c.value;
  }
}

TEST(LoadFrame, PaletteSizeSetsWhereTheRowsStart) {
  for (int entries : {256, 16}) {
    SCOPED_TRACE(entries);
    const std::vector<RGBQUAD> table = Palette(entries);
    const auto frame = MakeFrame(
        4, 1, 8, false,
        [](int, std::uint8_t* bytes) {
          for (int x = 0; x < 4; ++x) bytes[x] = static_cast<std::uint8_t>(x * 5);
        },
        table, entries == 256 ? 0 : entries);
    ASSERT_EQ(frame.size(), 40u + 4 * entries + 4);
    FrameConverter converter;
    ASSERT_TRUE(converter.LoadFrame(Header(frame)));
    for (int x = 0; x < 4; ++x) {
      // Indices 0, 5, 10 and 15 all exist in the 16-entry table, so a wrong colour here means that
      // the row start was misplaced.
      const RGBQUAD& e = table[x * 5];
      EXPECT_EQ(WorkingPixel(converter, x, 0), (Bgrx{e.rgbBlue, e.rgbGreen, e.rgbRed, 0}));
    }
  }
}

// Indices past a short table are black; they never read the bytes after the table,
// which here lie past the end of the frame.
TEST(LoadFrame, IndexPastAShortTableIsBlack) {
  const std::vector<RGBQUAD> table = Palette(16);
  const auto frame = MakeFrame(
      3, 1, 8, false,
      [](int, std::uint8_t* bytes) {
        bytes[0] = 3;
        // 16 is the first index past the table and 255 the largest a byte can hold, so both ends
        // of the missing range are tried.
        bytes[1] = 16;
        bytes[2] = 255;
      },
      table, 16);
  FrameConverter converter;
  ASSERT_TRUE(converter.LoadFrame(Header(frame)));
  EXPECT_EQ(WorkingPixel(converter, 0, 0),
            (Bgrx{table[3].rgbBlue, table[3].rgbGreen, table[3].rgbRed, 0}));
  EXPECT_EQ(WorkingPixel(converter, 1, 0), (Bgrx{0, 0, 0, 0}));
  EXPECT_EQ(WorkingPixel(converter, 2, 0), (Bgrx{0, 0, 0, 0}));
}

TEST(LoadFrame, WorkingImageGeometry) {
  const auto frame = MakeFrame(13, 7, 24, false, [](int, std::uint8_t*) {});
  ASSERT_EQ(frame.size(), 40u + 40 * 7);  // stored rows of 39 bytes and 1 of padding
  FrameConverter converter;
  ASSERT_TRUE(converter.LoadFrame(Header(frame)));
  // The working image always has four bytes per pixel: 13 * 4 = 52 per row, 52 * 7 = 364 for the
  // pixels, and 404 with the 40-byte header in front of them in the same block.
  EXPECT_EQ(converter.rowBytes, 52);
  EXPECT_EQ(converter.stride, 52);
  EXPECT_EQ(converter.imageHeader->biSizeImage, 364u);
  EXPECT_EQ(converter.imageBytes, 404);
  EXPECT_EQ(converter.imageMemory.size(), 404u);
  EXPECT_EQ(converter.imagePixels, reinterpret_cast<std::uint8_t*>(converter.imageHeader) + 40);
  EXPECT_EQ(converter.colourTable, nullptr);
  // bitCount describes the working image, while frameBitCount keeps the depth of the loaded frame.
  EXPECT_EQ(converter.bitCount, 32u);
  EXPECT_EQ(converter.frameBitCount, 24u);
}

TEST(LoadFrame, TopDownLastStoredRowBecomesTheFirst) {
  // Each stored row is filled with its own number, 8 bytes for two pixels. Stored row 143 is the
  // bottom of the picture, so it has to arrive in working row 0.
  const auto frame = MakeFrame(
      2, 144, 32, true, [](int stored, std::uint8_t* bytes) { std::memset(bytes, stored, 8); });
  FrameConverter converter;
  ASSERT_TRUE(converter.LoadFrame(Header(frame)));
  EXPECT_EQ(converter.height, 144);
  EXPECT_EQ(converter.imageHeader->biHeight, 144);
  EXPECT_EQ(WorkingPixel(converter, 0, 0), (Bgrx{143, 143, 143, 143}));
  EXPECT_EQ(WorkingPixel(converter, 1, 143), (Bgrx{0, 0, 0, 0}));
}

TEST(LoadFrame, ReusedBlockKeepsFourthBytesAndUnconvertedDepthsKeepThePicture) {
  auto filled = [](std::uint16_t bitCount, std::uint8_t value) {
    return MakeFrame(3, 2, bitCount, false, [=](int, std::uint8_t* bytes) {
      std::memset(bytes, value, static_cast<std::size_t>(DibRowBytes(3, bitCount)));
    });
  };
  FrameConverter converter;
  // A 32-bit frame writes all four bytes, which leaves 0x40 in the fourth byte of each pixel for
  // the next load to preserve.
  ASSERT_TRUE(converter.LoadFrame(Header(filled(32, 0x40))));
  const BITMAPINFOHEADER* block = converter.imageHeader;
  int allocations = 0;
  // The comma expression counts the allocation and then yields false, so nothing fails; loading
  // further frames of the same size must leave the count at 0.
  SetAllocationFailureHook([&](std::size_t) { return ++allocations, false; });

  ASSERT_TRUE(converter.LoadFrame(Header(filled(24, 0x90))));
  EXPECT_EQ(converter.imageHeader, block);
  EXPECT_EQ(WorkingPixel(converter, 2, 1), (Bgrx{0x90, 0x90, 0x90, 0x40}));

  // A 4-bit frame is accepted but not converted, so the pixels of the 24-bit load stay in place.
  ASSERT_TRUE(converter.LoadFrame(Header(filled(4, 0x11))));
  EXPECT_EQ(converter.imageHeader, block);
  EXPECT_EQ(WorkingPixel(converter, 2, 1), (Bgrx{0x90, 0x90, 0x90, 0x40}));
  EXPECT_EQ(allocations, 0);
  SetAllocationFailureHook({});

  // The same 4-bit frame in a new converter shows the zero filling of a new block, as there is no
  // earlier picture to keep.
  FrameConverter fresh;
  ASSERT_TRUE(fresh.LoadFrame(Header(filled(4, 0x11))));
  for (int d = 0; d < 2; ++d)
    for (int x = 0; x < 3; ++x) EXPECT_EQ(WorkingPixel(fresh, x, d), (Bgrx{0, 0, 0, 0}));
}

TEST(LoadFrame, NewSizeGetsANewZeroFilledBlock) {
  FrameConverter converter;
  const auto small =
      MakeFrame(2, 2, 32, false, [](int, std::uint8_t* b) { std::memset(b, 0xFF, 8); });
  const auto large =
      MakeFrame(4, 2, 24, false, [](int, std::uint8_t* b) { std::memset(b, 0x10, 12); });
  ASSERT_TRUE(converter.LoadFrame(Header(small)));
  ASSERT_TRUE(converter.LoadFrame(Header(large)));
  EXPECT_EQ(converter.width, 4);
  EXPECT_EQ(converter.imageBytes, 40 + 4 * 4 * 2);
  // The fourth byte is 0 and not the 0xFF of the smaller image, so nothing of the old block was
  // carried over.
  EXPECT_EQ(WorkingPixel(converter, 3, 1), (Bgrx{0x10, 0x10, 0x10, 0}));
}

TEST(LoadFrame, FailedAllocationLeavesNoWorkingImage) {
  FrameConverter converter;
  const auto frame = MakeFrame(8, 8, 24, false, [](int, std::uint8_t*) {});
  ASSERT_TRUE(converter.LoadFrame(Header(frame)));
  const auto other = MakeFrame(9, 8, 24, false, [](int, std::uint8_t*) {});
  SetAllocationFailureHook([](std::size_t) { return true; });
  EXPECT_FALSE(converter.LoadFrame(Header(other)));
  SetAllocationFailureHook({});
  EXPECT_STREQ(converter.errorText, "Insufficient memory to load image");
  EXPECT_EQ(converter.imageHeader, nullptr);
  EXPECT_EQ(converter.Pixels(), nullptr);
  // The new width is already recorded although the block is gone, so the width alone does not tell
  // whether there is an image; the header or Pixels() does. Resize has to refuse in this state.
  EXPECT_EQ(converter.width, 9);
  EXPECT_FALSE(converter.Resize(176, 144));
}

// Headers that describe no addressable picture are refused before anything is read or
// allocated; the working image stays as it was.
TEST(LoadFrame, RefusesHeadersWithoutAnAddressablePicture) {
  const struct {
    const char* name;
    std::int32_t width, height;
  } cases[] = {
      {"zero width", 0, 8},
      {"zero height", 8, 0},
      {"negative width", -8, 8},
      {"height INT_MIN", 8, INT_MIN},
      {"width INT_MAX", INT_MAX, 1},
      {"block beyond 32 bits", 40000, 40000},
      {"top-down beyond 32 bits", 40000, -40000},
  };
  FrameConverter converter;
  // Two 24-bit pixels take 6 bytes and the row is padded to 8, so the fill covers one complete
  // row.
  const auto good = MakeFrame(2, 2, 24, false, [](int, std::uint8_t* b) { std::memset(b, 7, 8); });
  ASSERT_TRUE(converter.LoadFrame(Header(good)));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BITMAPINFOHEADER header = *Header(good);  // no pixel data behind it at all
    header.biWidth = c.width;
    header.biHeight = c.height;
    // Cleared in each turn, so the message checked below must come from this case and not from the
    // one before.
    converter.errorText[0] = '\0';
    EXPECT_FALSE(converter.LoadFrame(&header));
    EXPECT_STREQ(converter.errorText, "Insufficient memory to load image");
    // A refused header leaves even the recorded size alone, unlike a failed allocation, which
    // comes after the new size is stored.
    EXPECT_EQ(converter.width, 2);
    EXPECT_EQ(WorkingPixel(converter, 1, 1), (Bgrx{7, 7, 7, 0}));
  }
}

}  // namespace
}  // namespace pelmora
