// Test fixtures for every layer: AVI files generated on the spot, in a temporary
// directory per test, and helpers that read pictures back from delivered PackedDibs.
//
// Two writers:
//  - WriteDibAvi: a small hand writer of uncompressed (and RLE8) DIB AVIs, for headers a
//    muxer will not write: any size, 8/16/24/32 bits, top-down (negative biHeight), short
//    colour tables, chosen fccHandler/biCompression, stored dwScale/dwRate/dwLength,
//    zero-length chunks, an empty rcFrame, audio-only files. Every stored pixel comes from
//    a callback, so a test knows each one.
//  - WriteEncodedAvi: MJPEG, MPEG-4 Part 2 (with B-frames, long or short GOP; also the
//    "packed bitstream" form through libxvid) and H.264 (libx264) through libavformat and
//    libavcodec. By default every frame shows its own number as a grid of big black and
//    white cells (NumberPattern), which ReadFrameNumber reads back from a decoded frame.
//
// Nothing here throws; writers return false and say why in `error` when given one.
//
// Inside namespace pelmora, this namespace hides GoogleTest's: write ::testing::Test there.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "avi/avifile.h"
#include "engine/packed_dib.h"

namespace pelmora::testing {

// A fresh, uniquely named directory under the system's temporary directory, removed with
// everything in it when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // The full path of `name` inside the directory, as a string ready for AviSource::path.
  std::string File(const std::string& name) const;

 private:
  std::filesystem::path path_;
};

struct Rgb {
  std::uint8_t red = 0;
  std::uint8_t green = 0;
  std::uint8_t blue = 0;
  friend bool operator==(const Rgb&, const Rgb&) = default;
};

// ---------------------------------------------------------------------------------------
// The frame-number pattern: a 4 x 4 grid of cells over the picture, row by row from the
// top left. Cells 0 to 13 hold bits 0 to 13 of the frame number (white = 1, black = 0),
// cell 14 is always white and cell 15 always black, so a flipped or mirrored picture does
// not read as a number. Frame numbers 0 to 16383.

constexpr int kMaxPatternNumber = (1 << 14) - 1;

// True where the pattern of frame `number` is white at (x, y), y counted from the top.
bool NumberPatternIsWhite(int number, int x, int y, int width, int height);
Rgb NumberPatternColour(int number, int x, int y, int width, int height);

// The picture's colour at (x, y), y counted from the top, for a DIB of 8 (through its
// colour table), 16 (5-5-5, low three bits zero), 24 or 32 bits, either row order.
Rgb DibPixel(const BITMAPINFOHEADER* dib, int x, int y);
// The picture height of a DIB (|biHeight|).
int DibHeight(const BITMAPINFOHEADER* dib);

// The number a decoded frame shows, or -1 when it shows no clean pattern (a cell centre
// that is neither clearly dark nor clearly light, or wrong marker cells). Reads the
// middle half of each cell, so compression noise at cell edges does not matter.
int ReadFrameNumber(const BITMAPINFOHEADER* dib);

// ---------------------------------------------------------------------------------------
// Hand-written DIB AVIs.

constexpr std::uint32_t BI_RLE8 = 1;

// What WriteDibAvi stores for frame `frame` at (x, y), y counted from the top picture row:
//   8 bits:  the colour-table index (low byte)
//   16 bits: the 16-bit value as stored (5-5-5 for BI_RGB)
//   24 bits: 0xRRGGBB, stored as blue, green, red
//   32 bits: 0xAARRGGBB, stored as blue, green, red, AA
using StoredPixelFunction = std::function<std::uint32_t(int frame, int x, int y)>;

enum class AudioTrack {
  kNone,         // video only
  kBeforeVideo,  // a PCM stream first (stream 0), the video second, chunks interleaved
  kAfterVideo,   // the video first (stream 0), a PCM stream second, chunks interleaved
  kOnly,         // a PCM stream and no video stream at all
};

struct DibAviSpec {
  std::int32_t width = 16;
  std::int32_t height = 16;  // picture height, always positive here
  bool topDown = false;      // store a negative biHeight and the rows top row first
  std::uint16_t bitCount = 24;
  // biCompression in the format. BI_RLE8 (with bitCount 8) writes RLE8-coded frames;
  // any other value writes the rows uncompressed, whatever it claims.
  std::uint32_t compression = BI_RGB;
  std::uint32_t fccHandler = MakeFourCC('D', 'I', 'B', ' ');
  std::uint32_t scale = 1;
  std::uint32_t rate = 25;
  std::uint32_t start = 0;       // dwStart
  std::uint32_t sampleSize = 0;  // dwSampleSize of the video stream (0 for video, as usual)
  int frameCount = 1;            // video chunks written, empty ones included
  // dwLength as stored; negative means frameCount.
  std::int64_t storedLength = -1;
  // 8 bits: the colour table written, biClrUsed = its size; empty means a grey ramp of
  // 256 entries (entry i = i, i, i) with biClrUsed 0.
  std::vector<RGBQUAD> palette;
  // Frame numbers written as zero-length chunks (indexed, not key frames).
  std::vector<int> emptyFrames;
  bool zeroFrameRect = false;  // store rcFrame as all zero instead of 0, 0, width, height
  // Bytes of the video strh written: 56 in full, 48 leaves out rcFrame, fewer cut it
  // short of the fields every reader needs.
  std::uint32_t streamHeaderBytes = 56;
  bool writeIndex = true;  // write idx1 (and set AVIF_HASINDEX)
  // When positive, an OpenDML index as well: a super index (indx) in the video stream
  // list and, in the movie list after every this many video chunks and after the last, a
  // standard index (ix00) of the video chunks since the one before.
  int openDmlChunksPerIndex = 0;
  AudioTrack audio = AudioTrack::kNone;
  std::string streamName;  // written as the video stream's strn when not empty
  // Stored pixels; the default is the frame-number pattern (white = all bits set for
  // 16/24/32 bits, index 255 for 8 bits, black = 0).
  StoredPixelFunction pixel;
};

bool WriteDibAvi(const std::string& path, const DibAviSpec& spec, std::string* error = nullptr);

// The colour the picture shows for a stored value of `spec` (through the palette, the
// 5-5-5 expansion, or the bytes as they are): what a delivered frame must hold.
Rgb StoredValueColour(const DibAviSpec& spec, std::uint32_t stored);

// The colour table WriteDibAvi writes for `spec` (its palette or the grey ramp).
std::vector<RGBQUAD> WrittenPalette(const DibAviSpec& spec);

// ---------------------------------------------------------------------------------------
// Encoded AVIs through libavformat/libavcodec.

enum class VideoCodec {
  kMjpeg,        // mjpeg, FOURCC MJPG, key frames only
  kMpeg4,        // FFmpeg's mpeg4 encoder, FOURCC FMP4, B-frames stored one VOP a chunk
  kMpeg4Packed,  // libxvid, FOURCC XVID, B-frames in the packed bitstream form
  kH264,         // libx264, FOURCC H264
  kFfv1,         // ffv1, FOURCC FFV1, lossless, key frames only
  kProres,       // prores_ks, FOURCC apcn, 4:2:2 10-bit, key frames only
};

// The chroma sampling of an encoded AVI's pictures.
enum class Chroma { k420, k422, k444 };

const char* VideoCodecName(VideoCodec codec);
// Whether this libavcodec has the encoder that `codec` needs.
bool EncoderAvailable(VideoCodec codec);

using ColourFunction = std::function<Rgb(int frame, int x, int y)>;

// One process encodes each clip of the pattern once (WriteEncodedAvi keeps a copy by the
// fields below): a new field goes into SpecKey in avi_fixtures.cpp too.
struct EncodedAviSpec {
  VideoCodec codec = VideoCodec::kMjpeg;
  int width = 176;
  int height = 144;
  int frameCount = 30;
  int scale = 1;  // frame duration scale/rate seconds
  int rate = 25;
  int gopSize = 250;  // longest distance between key frames
  int bFrames = 2;    // consecutive B-frames (MPEG-4, H.264)
  // H.264 only: open GOPs, whose B-frames after a key frame are shown before it and refer
  // to the GOP before.
  bool openGop = false;
  // MJPEG only: full-range (yuvj420p, the usual) or limited-range (yuv420p) JPEG.
  bool fullRange = true;
  Chroma chroma = Chroma::k420;  // MJPEG and FFV1; MPEG-4 and H.264 take 4:2:0 only
  // The picture of each frame; the default is the frame-number pattern.
  ColourFunction colour;
};

struct EncodedAviInfo {
  int framesWritten = 0;
  int keyFrames = 0;  // packets the encoder marked as key frames
};

bool WriteEncodedAvi(const std::string& path, const EncodedAviSpec& spec,
                     EncodedAviInfo* info = nullptr, std::string* error = nullptr);

// Turns FFmpeg's log off, as the programs do at start: for a test program's main or its
// first fixture, so that decoding damaged files prints nothing of FFmpeg's.
void SilenceFfmpegLog();

// A stream of 100,000 16 x 16 palette frames (a grey ramp) whose top row holds the frame
// number, low byte first: long enough that only direct seeks reach its end quickly.
constexpr int kLongStreamFrames = 100000;
DibAviSpec LongStreamSpec();
// The frame number a long-stream frame holds; -1 for no frame.
int StoredFrameNumber(const BITMAPINFOHEADER* dib);

}  // namespace pelmora::testing
