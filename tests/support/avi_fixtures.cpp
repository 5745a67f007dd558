/*
 * Makes the AVI clips that tests convert, and reads pictures back to tell which frame they show.
 * One path builds uncompressed or RLE8 files byte by byte in memory, so that header fields,
 * indexes and empty frames can be set at will; the other drives FFmpeg's encoders and AVI muxer.
 * Unless a test supplies its own picture function, both draw the frame number as a grid of black
 * and white cells, which the reading side recovers from a decoded DIB. Writers return false and
 * fill in an optional error text on failure. Clips drawn with the standard pattern are encoded
 * once per process and copied from then on.
 */
#include "tests/support/avi_fixtures.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>

#include "media/ffmpeg_handles.h"

extern "C" {
#include <libavutil/opt.h>
}

namespace pelmora::testing {

// ---------------------------------------------------------------------------------------
// TempDir

TempDir::TempDir() {
  // mkdtemp replaces the X's in the string's own buffer and returns that buffer, or null on
  // failure. path_ is then left empty, which the destructor takes as nothing to remove.
  std::string pattern = (std::filesystem::temp_directory_path() / "pelmora-test-XXXXXX").string();
  if (char* made = ::mkdtemp(pattern.data())) path_ = made;
}

TempDir::~TempDir() {
  // The error_code overload keeps remove_all from throwing on a file system error, since an
  // exception leaving a destructor would end the program.
  std::error_code ignored;
  if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
}

std::string TempDir::File(const std::string& name) const { return (path_ / name).string(); }

// ---------------------------------------------------------------------------------------
// The frame-number pattern

namespace {

// The picture is divided into 16 cells, numbered row by row from the top left. Cells 0 to 13 carry
// the number's bits, lowest first, so numbers from 0 to 16383 can be told apart; the last two
// cells have fixed colours that show whether the pattern is there at all.
constexpr int kPatternColumns = 4;
constexpr int kPatternRows = 4;
constexpr int kNumberBits = 14;
constexpr int kWhiteMarkerCell = 14;  // cell 15, the last, is always black

// For number 5 (binary 101) cells 0 and 2 are white, and so is marker cell 14, which like cell 15
// does not depend on the number.
bool CellIsWhite(int number, int cell) {
  if (cell < kNumberBits) return (number >> cell) & 1;
  return cell == kWhiteMarkerCell;
}

// Scales a pixel position to its cell: at width 100, x = 50 gives column 50 * 4 / 100 = 2. The
// clamps keep positions outside the picture in the border cells, and max(…, 1) avoids a division
// by zero.
int CellAt(int x, int y, int width, int height) {
  const int column = std::clamp(x * kPatternColumns / std::max(width, 1), 0, kPatternColumns - 1);
  const int row = std::clamp(y * kPatternRows / std::max(height, 1), 0, kPatternRows - 1);
  return row * kPatternColumns + column;
}

}  // namespace

bool NumberPatternIsWhite(int number, int x, int y, int width, int height) {
  return CellIsWhite(number, CellAt(x, y, width, height));
}

// The colour is pure black or white, so chroma subsampling and the choice of YUV matrix hardly
// affect what is read back.
Rgb NumberPatternColour(int number, int x, int y, int width, int height) {
  const std::uint8_t level = NumberPatternIsWhite(number, x, y, width, height) ? 255 : 0;
  return {level, level, level};
}

// A negative biHeight marks a DIB stored top row first; the number of rows is its magnitude.
int DibHeight(const BITMAPINFOHEADER* dib) {
  return dib->biHeight < 0 ? -dib->biHeight : dib->biHeight;
}

// Takes x and y from the top left of the picture, whatever the storage order. The pixels must
// directly follow the header and palette, and the caller must keep x and y inside the picture, as
// there is no range check. A bit count other than 8, 16, 24 or 32 gives a default Rgb.
Rgb DibPixel(const BITMAPINFOHEADER* dib, int x, int y) {
  const auto* base = reinterpret_cast<const std::uint8_t*>(dib);
  const int height = DibHeight(dib);
  // At 8 bits, biClrUsed = 0 means a full table of 256 entries. The table lies between the header
  // and the pixels, so a wrong count would shift every row.
  const std::uint32_t colours =
      dib->biBitCount == 8 ? (dib->biClrUsed != 0 ? dib->biClrUsed : 256) : 0;
  const std::uint8_t* rows = base + dib->biSize + 4 * colours;
  const std::int64_t rowBytes = DibRowBytes(dib->biWidth, dib->biBitCount);
  // Bottom-up storage puts the last picture row first: with 12 rows, y = 0 is stored row 11.
  const int storedRow = dib->biHeight < 0 ? y : height - 1 - y;
  const std::uint8_t* row = rows + storedRow * rowBytes;
  switch (dib->biBitCount) {
    case 8: {
      const std::uint8_t* entry = base + dib->biSize + 4 * row[x];
      // Palette entries are stored blue, green, red, reserved, hence the reversed indexes; the 24
      // and 32 bit pixels below have the same byte order.
      return {entry[2], entry[1], entry[0]};
    }
    case 16: {
      const unsigned v = row[2 * x] | row[2 * x + 1] << 8;
      // Five bits a channel, moved up without filling the low three bits: full white 0x7FFF reads
      // as 248, not 255. StoredValueColour does the same, so the two agree exactly.
      return {static_cast<std::uint8_t>(((v >> 10) & 0x1F) << 3),
              static_cast<std::uint8_t>(((v >> 5) & 0x1F) << 3),
              static_cast<std::uint8_t>((v & 0x1F) << 3)};
    }
    case 24:
      return {row[3 * x + 2], row[3 * x + 1], row[3 * x]};
    case 32:
      return {row[4 * x + 2], row[4 * x + 1], row[4 * x]};
    default:
      return {};
  }
}

// Inverse of NumberPatternColour, made to withstand lossy coding: averages the middle of each cell
// and calls the cell black or white. Returns -1 for a null DIB, for a cell of middling brightness
// or for a wrong marker cell, so a blank or blurred picture is not taken for a frame number.
int ReadFrameNumber(const BITMAPINFOHEADER* dib) {
  if (dib == nullptr) return -1;
  const int width = dib->biWidth;
  const int height = DibHeight(dib);
  int number = 0;
  for (int cell = 0; cell < kPatternColumns * kPatternRows; ++cell) {
    const int column = cell % kPatternColumns;
    const int row = cell / kPatternColumns;
    // Multiplying before dividing spreads the remainder of a width not divisible by 4 over the
    // cells, so that together they cover the whole picture.
    const int x0 = column * width / kPatternColumns;
    const int x1 = (column + 1) * width / kPatternColumns;
    const int y0 = row * height / kPatternRows;
    const int y1 = (row + 1) * height / kPatternRows;
    // The middle half of the cell.
    const int left = x0 + (x1 - x0) / 4;
    // Leaving out the cell's outer quarters avoids pixels blurred by neighbouring cells: a cell
    // from 0 to 16 is read from 4 up to 12. The max keeps at least one column, and the one below
    // at least one row, so count is never 0 in the division.
    const int right = std::max(left + 1, x1 - (x1 - x0) / 4);
    const int top = y0 + (y1 - y0) / 4;
    const int bottom = std::max(top + 1, y1 - (y1 - y0) / 4);
    long sum = 0;
    long count = 0;
    for (int y = top; y < bottom; ++y) {
      for (int x = left; x < right; ++x) {
        const Rgb c = DibPixel(dib, x, y);
        sum += c.red + c.green + c.blue;
        count += 3;
      }
    }
    const long mean = sum / count;
    bool white;
    // Means from 64 to 192 are undecided and fail the whole read, since one wrongly guessed bit
    // would give a plausible but wrong frame number.
    if (mean < 64) {
      white = false;
    } else if (mean > 192) {
      white = true;
    } else {
      return -1;
    }
    if (cell < kNumberBits) {
      // The marker cells have the same colour for any number, so 0 serves as the number here. An
      // all-black picture fails at cell 14 and an all-white one at cell 15.
      number |= static_cast<int>(white) << cell;
    } else if (white != CellIsWhite(0, cell)) {
      return -1;
    }
  }
  return number;
}

// ---------------------------------------------------------------------------------------
// Hand-written DIB AVIs

namespace {

constexpr std::uint32_t kAvifHasIndex = 0x10;
constexpr std::uint32_t kAvifIsInterleaved = 0x100;
constexpr std::uint32_t kAviifKeyFrame = 0x10;

// PCM alongside the video: 8000 Hz, mono, 16 bits, 320 samples a video frame.
constexpr std::uint32_t kAudioRate = 8000;
constexpr std::uint32_t kAudioBlockAlign = 2;
// 320 samples at 8000 Hz last 40 ms, one frame at 25 frames a second. The chunk size stays the
// same whatever the clip's frame rate, so at other rates sound and picture differ in length.
constexpr std::uint32_t kAudioSamplesPerChunk = 320;

// Builds a RIFF file in a growing byte buffer, low byte first. Chunk sizes are unknown when a
// chunk opens, so Begin writes 0 and End fills in the real size. Nested chunks must be ended
// innermost first, or the outer sizes would miss bytes. Offsets into the buffer are also offsets
// in the finished file.
class RiffWriter {
 public:
  void Put8(std::uint8_t v) { bytes_.push_back(v); }
  void Put16(std::uint16_t v) {
    Put8(v & 0xFF);
    Put8(v >> 8);
  }
  void Put32(std::uint32_t v) {
    Put16(v & 0xFFFF);
    Put16(v >> 16);
  }
  void PutFourCC(const char* code) { Put32(MakeFourCC(code[0], code[1], code[2], code[3])); }
  void PutBytes(const std::vector<std::uint8_t>& data) {
    bytes_.insert(bytes_.end(), data.begin(), data.end());
  }

  // Opens a chunk (or, with a list type, a RIFF/LIST) and returns its start for End.
  std::size_t Begin(const char* id, const char* listType = nullptr) {
    const std::size_t start = bytes_.size();
    PutFourCC(id);
    // Placeholder for the size, which End overwrites at start + 4.
    Put32(0);
    if (listType != nullptr) PutFourCC(listType);
    return start;
  }
  void End(std::size_t start) {
    // The size leaves out the 8 bytes of id and size but includes a list type. Five data bytes
    // give size 5 and one padding byte: RIFF chunks start at even offsets, and the padding counts
    // only in the enclosing list's size.
    const std::uint32_t size = static_cast<std::uint32_t>(bytes_.size() - start - 8);
    std::memcpy(&bytes_[start + 4], &size, 4);
    if (size & 1) Put8(0);
  }
  std::size_t size() const { return bytes_.size(); }
  // Overwrites four bytes already in the buffer; it does not extend it.
  void Set32(std::size_t at, std::uint32_t v) { std::memcpy(&bytes_[at], &v, 4); }
  void Truncate(std::size_t size) { bytes_.resize(std::min(size, bytes_.size())); }
  const std::vector<std::uint8_t>& bytes() const { return bytes_; }

 private:
  std::vector<std::uint8_t> bytes_;
};

// One uncompressed frame as it lies in the file, with rows bottom-up unless the spec is top-down.
// The buffer starts out as zeros, so any bytes of a row beyond its pixels stay 0. spec.pixel must
// be set; WriteDibAvi supplies the default before calling.
std::vector<std::uint8_t> StoredRows(const DibAviSpec& spec, int frame) {
  const std::int64_t rowBytes = DibRowBytes(spec.width, spec.bitCount);
  std::vector<std::uint8_t> rows(static_cast<std::size_t>(rowBytes * spec.height), 0);
  for (int stored = 0; stored < spec.height; ++stored) {
    const int y = spec.topDown ? stored : spec.height - 1 - stored;
    std::uint8_t* row = rows.data() + stored * rowBytes;
    for (int x = 0; x < spec.width; ++x) {
      const std::uint32_t v = spec.pixel(frame, x, y);
      switch (spec.bitCount) {
        case 8:
          row[x] = v & 0xFF;
          break;
        case 16:
          row[2 * x] = v & 0xFF;
          row[2 * x + 1] = (v >> 8) & 0xFF;
          break;
        case 24:
          row[3 * x] = v & 0xFF;
          row[3 * x + 1] = (v >> 8) & 0xFF;
          row[3 * x + 2] = (v >> 16) & 0xFF;
          break;
        case 32:
          std::memcpy(row + 4 * x, &v, 4);
          break;
        default:
          break;
      }
    }
  }
  return rows;
}

// RLE8 in encoded mode only: runs of one index, an end of line after every row and an
// end of bitmap after the last.
std::vector<std::uint8_t> Rle8Frame(const DibAviSpec& spec, int frame) {
  std::vector<std::uint8_t> data;
  for (int stored = 0; stored < spec.height; ++stored) {
    const int y = spec.topDown ? stored : spec.height - 1 - stored;
    int x = 0;
    while (x < spec.width) {
      const std::uint8_t index = spec.pixel(frame, x, y) & 0xFF;
      int run = 1;
      // The run length has to fit one byte, so longer runs are split: 600 equal pixels become runs
      // of 255, 255 and 90.
      while (x + run < spec.width && run < 255 && (spec.pixel(frame, x + run, y) & 0xFF) == index) {
        ++run;
      }
      data.push_back(static_cast<std::uint8_t>(run));
      data.push_back(index);
      x += run;
    }
    data.push_back(0);
    // A zero count makes the second byte a command: 0 ends the line, 1 ends the bitmap. The last
    // row gets only the end of bitmap, which stands in for its end of line.
    data.push_back(stored + 1 < spec.height ? 0 : 1);
  }
  return data;
}

// The number pattern as raw stored values: black is 0 and white has all colour bits set at each
// depth. At 8 bits white is index 255, which is white in the grey ramp that WrittenPalette
// supplies by default.
std::uint32_t DefaultStoredPixel(const DibAviSpec& spec, int frame, int x, int y) {
  if (!NumberPatternIsWhite(frame, x, y, spec.width, spec.height)) return 0;
  switch (spec.bitCount) {
    case 8:
      return 255;
    case 16:
      return 0x7FFF;
    case 24:
      return 0xFFFFFF;
    default:
      return 0xFFFFFFFF;
  }
}

// Returns false in every case, so that a caller can report and leave in one return statement. A
// null error drops the text.
bool Fail(std::string* error, const std::string& why) {
  if (error != nullptr) *error = why;
  return false;
}

// Writes a strh chunk whose full fields take 56 bytes. A smaller keptBytes gives a file with a
// shortened stream header; 48, for example, drops just the frame rectangle, which takes the last 8
// bytes.
void PutStreamHeader(RiffWriter& out, const char* type, std::uint32_t handler, std::uint32_t scale,
                     std::uint32_t rate, std::uint32_t start, std::uint32_t length,
                     std::uint32_t bufferSize, std::uint32_t sampleSize,
                     const std::int16_t (&frame)[4], std::uint32_t keptBytes = 56) {
  const std::size_t strh = out.Begin("strh");
  const std::size_t fields = out.size();
  out.PutFourCC(type);
  out.Put32(handler);
  out.Put32(0);  // dwFlags
  out.Put16(0);  // wPriority
  out.Put16(0);  // wLanguage
  out.Put32(0);  // dwInitialFrames
  out.Put32(scale);
  out.Put32(rate);
  out.Put32(start);
  out.Put32(length);
  out.Put32(bufferSize);
  out.Put32(0xFFFFFFFF);  // dwQuality: default
  out.Put32(sampleSize);
  for (std::int16_t edge : frame) out.Put16(static_cast<std::uint16_t>(edge));
  // The cut must come before End, so that the chunk's size describes the shortened header.
  out.Truncate(fields + std::min<std::uint32_t>(keptBytes, 56));
  out.End(strh);
}

void PutAudioStreamList(RiffWriter& out, std::uint32_t chunks) {
  const std::size_t strl = out.Begin("LIST", "strl");
  const std::int16_t noFrame[4] = {0, 0, 0, 0};
  // For PCM the scale is the block size and the rate the bytes per second: 16000 / 2 gives 8000
  // samples a second. The length therefore counts samples, 3200 for 10 chunks, while the buffer
  // size is in bytes, 640 a chunk.
  PutStreamHeader(out, "auds", 0, kAudioBlockAlign, kAudioRate * kAudioBlockAlign, 0,
                  chunks * kAudioSamplesPerChunk, kAudioSamplesPerChunk * kAudioBlockAlign,
                  kAudioBlockAlign, noFrame);
  const std::size_t strf = out.Begin("strf");
  out.Put16(1);  // WAVE_FORMAT_PCM
  out.Put16(1);  // channels
  out.Put32(kAudioRate);
  out.Put32(kAudioRate * kAudioBlockAlign);
  out.Put16(kAudioBlockAlign);
  out.Put16(16);  // bits per sample
  out.End(strf);
  out.End(strl);
}

}  // namespace

// The palette that goes into an 8 bit file: the spec's own, or a grey ramp where index i has level
// i, so that stored values read back unchanged as brightness.
std::vector<RGBQUAD> WrittenPalette(const DibAviSpec& spec) {
  if (!spec.palette.empty()) return spec.palette;
  std::vector<RGBQUAD> ramp(256);
  for (int i = 0; i < 256; ++i) {
    const auto level = static_cast<std::uint8_t>(i);
    ramp[i] = {level, level, level, 0};
  }
  return ramp;
}

// The colour a reader should see for a value given by spec.pixel, worked out without the file, as
// the counterpart of DibPixel. An index beyond a short palette gives a default Rgb.
Rgb StoredValueColour(const DibAviSpec& spec, std::uint32_t stored) {
  switch (spec.bitCount) {
    case 8: {
      const std::vector<RGBQUAD> palette = WrittenPalette(spec);
      const std::uint32_t index = stored & 0xFF;
      if (index >= palette.size()) return {};
      return {palette[index].rgbRed, palette[index].rgbGreen, palette[index].rgbBlue};
    }
    case 16:
      return {static_cast<std::uint8_t>(((stored >> 10) & 0x1F) << 3),
              static_cast<std::uint8_t>(((stored >> 5) & 0x1F) << 3),
              static_cast<std::uint8_t>((stored & 0x1F) << 3)};
    default:
      return {static_cast<std::uint8_t>((stored >> 16) & 0xFF),
              static_cast<std::uint8_t>((stored >> 8) & 0xFF),
              static_cast<std::uint8_t>(stored & 0xFF)};
  }
}

// Lays out the whole file in memory and writes it at the end, so bad arguments leave no file
// behind. The order is fixed by the format and by what depends on what: frame data first for the
// largest chunk size, then the header lists, the movi list, and last the index built up while the
// chunks were written.
bool WriteDibAvi(const std::string& path, const DibAviSpec& given, std::string* error) {
  DibAviSpec spec = given;
  if (spec.width <= 0 || spec.height <= 0 || spec.frameCount < 0) {
    return Fail(error, "bad picture size or frame count");
  }
  if (!spec.pixel) {
    // The lambda refers to the local copy of the spec, not to the caller's, and is valid as long
    // as that copy lives. DefaultStoredPixel does not call spec.pixel, so there is no recursion.
    spec.pixel = [&spec](int frame, int x, int y) { return DefaultStoredPixel(spec, frame, x, y); };
  }
  const bool rle = spec.compression == BI_RLE8 && spec.bitCount == 8;
  const bool hasVideo = spec.audio != AudioTrack::kOnly;
  const bool hasAudio = spec.audio != AudioTrack::kNone;
  // The first two characters are the stream's number, which follows from the order of the strl
  // lists below: with audio before video, the video is stream 01. The ending is dc for compressed
  // and db for uncompressed pictures.
  const char* videoId =
      spec.audio == AudioTrack::kBeforeVideo ? (rle ? "01dc" : "01db") : (rle ? "00dc" : "00db");
  // Also true without audio, where it has no effect because each use checks hasAudio as well. With
  // audio only, it makes the sound stream 00.
  const bool audioFirst = spec.audio != AudioTrack::kAfterVideo;
  const char* audioId = audioFirst ? "00wb" : "01wb";
  const std::vector<RGBQUAD> palette =
      spec.bitCount == 8 ? WrittenPalette(spec) : std::vector<RGBQUAD>{};

  // Frame data first, to know the largest chunk.
  std::vector<std::vector<std::uint8_t>> frames(spec.frameCount);
  std::uint32_t largest = 0;
  for (int f = 0; f < spec.frameCount && hasVideo; ++f) {
    // An empty frame keeps its zero-length vector and still gets a chunk and index entries, so
    // later frames keep their numbers.
    if (std::find(spec.emptyFrames.begin(), spec.emptyFrames.end(), f) != spec.emptyFrames.end()) {
      continue;
    }
    frames[f] = rle ? Rle8Frame(spec, f) : StoredRows(spec, f);
    largest = std::max<std::uint32_t>(largest, static_cast<std::uint32_t>(frames[f].size()));
  }
  // storedLength lets the stream header claim a length other than the number of frames written;
  // the main header keeps the real frame count.
  const std::uint32_t length = spec.storedLength >= 0
                                   ? static_cast<std::uint32_t>(spec.storedLength)
                                   : static_cast<std::uint32_t>(spec.frameCount);
  const std::uint32_t streams = (hasVideo ? 1 : 0) + (hasAudio ? 1 : 0);
  const bool openDml = hasVideo && spec.openDmlChunksPerIndex > 0;
  // Rounds up, so that a last, partly filled index counts too: 10 frames at 4 per index give (10 +
  // 3) / 4 = 3.
  const int standardIndexes =
      openDml ? (spec.frameCount + spec.openDmlChunksPerIndex - 1) / spec.openDmlChunksPerIndex : 0;
  std::size_t superEntries = 0;

  RiffWriter out;
  const std::size_t riff = out.Begin("RIFF", "AVI ");
  const std::size_t hdrl = out.Begin("LIST", "hdrl");
  const std::size_t avih = out.Begin("avih");
  // Microseconds per frame: scale 1 and rate 25 give 40000. The 64 bit constant keeps the product
  // from overflowing, and a rate of 0 is written as 0 instead of being divided by.
  out.Put32(spec.rate != 0 ? static_cast<std::uint32_t>(1000000ull * spec.scale / spec.rate) : 0);
  out.Put32(0);  // dwMaxBytesPerSec
  out.Put32(0);  // dwPaddingGranularity
  out.Put32((spec.writeIndex ? kAvifHasIndex : 0) | kAvifIsInterleaved);
  out.Put32(static_cast<std::uint32_t>(spec.frameCount));
  out.Put32(0);  // dwInitialFrames
  out.Put32(streams);
  out.Put32(largest);
  out.Put32(static_cast<std::uint32_t>(spec.width));
  out.Put32(static_cast<std::uint32_t>(spec.height));
  for (int i = 0; i < 4; ++i) out.Put32(0);
  out.End(avih);

  if (hasAudio && audioFirst) PutAudioStreamList(out, static_cast<std::uint32_t>(spec.frameCount));
  if (hasVideo) {
    const std::size_t strl = out.Begin("LIST", "strl");
    std::int16_t rect[4] = {0, 0, static_cast<std::int16_t>(spec.width),
                            static_cast<std::int16_t>(spec.height)};
    if (spec.zeroFrameRect) std::fill(std::begin(rect), std::end(rect), 0);
    PutStreamHeader(out, "vids", spec.fccHandler, spec.scale, spec.rate, spec.start, length,
                    largest, spec.sampleSize, rect, spec.streamHeaderBytes);
    const std::size_t strf = out.Begin("strf");
    const std::uint32_t imageBytes =
        static_cast<std::uint32_t>(DibRowBytes(spec.width, spec.bitCount) * spec.height);
    out.Put32(40);
    out.Put32(static_cast<std::uint32_t>(spec.width));
    out.Put32(static_cast<std::uint32_t>(spec.topDown ? -spec.height : spec.height));
    out.Put16(1);
    out.Put16(spec.bitCount);
    out.Put32(spec.compression);
    out.Put32(imageBytes);
    out.Put32(0);
    out.Put32(0);
    // Zero colours used stands for the full 256 entries at 8 bits, which is what the default ramp
    // holds.
    out.Put32(spec.palette.empty() ? 0 : static_cast<std::uint32_t>(spec.palette.size()));
    out.Put32(0);
    for (const RGBQUAD& entry : palette) {
      out.Put8(entry.rgbBlue);
      out.Put8(entry.rgbGreen);
      out.Put8(entry.rgbRed);
      out.Put8(entry.rgbReserved);
    }
    out.End(strf);
    if (!spec.streamName.empty()) {
      const std::size_t strn = out.Begin("strn");
      for (char c : spec.streamName) out.Put8(static_cast<std::uint8_t>(c));
      out.Put8(0);
      out.End(strn);
    }
    if (openDml) {
      // A super index with room for every standard index; filled in as they are written.
      const std::size_t indx = out.Begin("indx");
      out.Put16(4);  // longs per entry
      out.Put8(0);   // sub-type
      out.Put8(0);   // an index of indexes
      out.Put32(static_cast<std::uint32_t>(standardIndexes));
      out.PutFourCC(videoId);
      for (int i = 0; i < 3; ++i) out.Put32(0);
      superEntries = out.size();
      // Each entry takes 16 bytes: a 64 bit file offset, the size of the standard index and the
      // number of frames it covers. The space is reserved now because those values are known only
      // once movi is written, and inserting bytes later would move every offset.
      for (int i = 0; i < 4 * standardIndexes; ++i) out.Put32(0);
      out.End(indx);
    }
    out.End(strl);
  }
  if (hasAudio && !audioFirst) {
    PutAudioStreamList(out, static_cast<std::uint32_t>(spec.frameCount));
  }
  out.End(hdrl);

  struct IndexEntry {
    std::uint32_t id;
    std::uint32_t flags;
    std::uint32_t offset;
    std::uint32_t size;
  };
  std::vector<IndexEntry> index;
  const std::size_t movi = out.Begin("LIST", "movi");
  // idx1 offsets count from the movi list type, 8 bytes into the list, so the first chunk has
  // offset 4.
  const std::size_t moviFourCC = movi + 8;
  auto putChunk = [&](const char* id, const std::vector<std::uint8_t>& data, std::uint32_t flags) {
    const std::size_t chunk = out.Begin(id);
    out.PutBytes(data);
    out.End(chunk);
    // The entry records the data size without a padding byte, in agreement with the chunk's own
    // header.
    index.push_back({MakeFourCC(id[0], id[1], id[2], id[3]), flags,
                     static_cast<std::uint32_t>(chunk - moviFourCC),
                     static_cast<std::uint32_t>(data.size())});
  };
  const std::vector<std::uint8_t> silence(kAudioSamplesPerChunk * kAudioBlockAlign, 0);
  // A standard index of the video chunks since the last one: absolute data offsets.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> unindexed;  // data offset, size word
  const std::string standardId = std::string("ix") + std::string(videoId, 2);
  // Writes the index for the chunks gathered in unindexed, fills in its reserved super index entry
  // and empties the list for the next group. These ix chunks bypass putChunk and so do not appear
  // in idx1.
  auto putStandardIndex = [&](int ordinal) {
    const std::size_t ix = out.Begin(standardId.c_str());
    out.Put16(2);  // longs per entry
    out.Put8(0);
    out.Put8(1);  // an index of chunks
    out.Put32(static_cast<std::uint32_t>(unindexed.size()));
    out.PutFourCC(videoId);
    out.Put32(0);  // base offset, 64 bits: the offsets are the file's own
    out.Put32(0);
    out.Put32(0);
    for (const auto& [offset, size] : unindexed) {
      out.Put32(offset);
      out.Put32(size);
    }
    out.End(ix);
    const std::size_t entry = superEntries + 16 * static_cast<std::size_t>(ordinal);
    // Sets only the low half of the 64 bit offset; the high half keeps its reserved zero. The size
    // in the next line includes the index chunk's 8 byte header.
    out.Set32(entry, static_cast<std::uint32_t>(ix));
    out.Set32(entry + 8, static_cast<std::uint32_t>(out.size() - ix));
    out.Set32(entry + 12, static_cast<std::uint32_t>(unindexed.size()));
    unindexed.clear();
  };
  for (int f = 0; f < spec.frameCount; ++f) {
    if (hasAudio && audioFirst) putChunk(audioId, silence, kAviifKeyFrame);
    if (hasVideo) {
      // Taken before the chunk is written: standard indexes point at the data, 8 bytes past the
      // chunk header, whereas idx1 points at the header.
      const std::size_t data = out.size() + 8;
      putChunk(videoId, frames[f], frames[f].empty() ? 0 : kAviifKeyFrame);
      // In a standard index the top bit of the size word marks a chunk that is not a key frame,
      // and the other 31 bits hold the size.
      const std::uint32_t deltaFlag = frames[f].empty() ? 0x80000000u : 0;
      unindexed.emplace_back(static_cast<std::uint32_t>(data),
                             static_cast<std::uint32_t>(frames[f].size()) | deltaFlag);
    }
    if (hasAudio && !audioFirst) putChunk(audioId, silence, kAviifKeyFrame);
    // Closes a group when it is full or the clip ends. With 10 frames at 4 per index this happens
    // after frames 3, 7 and 9, for ordinals 0, 1 and 2, which matches the three entries reserved
    // above.
    if (openDml && ((f + 1) % spec.openDmlChunksPerIndex == 0 || f + 1 == spec.frameCount)) {
      putStandardIndex(f / spec.openDmlChunksPerIndex);
    }
  }
  out.End(movi);

  if (spec.writeIndex) {
    const std::size_t idx1 = out.Begin("idx1");
    for (const IndexEntry& entry : index) {
      out.Put32(entry.id);
      out.Put32(entry.flags);
      out.Put32(entry.offset);
      out.Put32(entry.size);
    }
    out.End(idx1);
  }
  out.End(riff);

  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  if (!file) return Fail(error, "cannot create " + path);
  file.write(reinterpret_cast<const char*>(out.bytes().data()),
             static_cast<std::streamsize>(out.size()));
  if (!file) return Fail(error, "cannot write " + path);
  return true;
}

// ---------------------------------------------------------------------------------------
// Encoded AVIs

namespace {

struct EncoderChoice {
  const char* encoder;
  std::uint32_t tag;
};

// Pairs an encoder's FFmpeg name with the four-character code written to the file. Encoders are
// looked up by name because a codec can have several, and kMpeg4 and kMpeg4Packed use different
// ones for the same format.
EncoderChoice ChoiceFor(VideoCodec codec) {
  switch (codec) {
    case VideoCodec::kMjpeg:
      return {"mjpeg", MakeFourCC('M', 'J', 'P', 'G')};
    case VideoCodec::kMpeg4:
      return {"mpeg4", MakeFourCC('F', 'M', 'P', '4')};
    case VideoCodec::kMpeg4Packed:
      return {"libxvid", MakeFourCC('X', 'V', 'I', 'D')};
    case VideoCodec::kH264:
      return {"libx264", MakeFourCC('H', '2', '6', '4')};
    case VideoCodec::kFfv1:
      return {"ffv1", MakeFourCC('F', 'F', 'V', '1')};
    case VideoCodec::kProres:
      return {"prores_ks", MakeFourCC('a', 'p', 'c', 'n')};
  }
  return {"", 0};
}

// The YUVJ formats have the same layout as the plain ones but mark full-range samples.
AVPixelFormat ChromaFormat(Chroma chroma, bool jpegRange) {
  switch (chroma) {
    case Chroma::k422:
      return jpegRange ? AV_PIX_FMT_YUVJ422P : AV_PIX_FMT_YUV422P;
    case Chroma::k444:
      return jpegRange ? AV_PIX_FMT_YUVJ444P : AV_PIX_FMT_YUV444P;
    case Chroma::k420:
      break;
  }
  return jpegRange ? AV_PIX_FMT_YUVJ420P : AV_PIX_FMT_YUV420P;
}

// avformat_free_context does not close the file, so it is closed first. pb is still null if
// encoding failed before the file was opened.
struct FormatOutputDeleter {
  void operator()(AVFormatContext* context) const {
    if (context->pb != nullptr) avio_closep(&context->pb);
    avformat_free_context(context);
  }
};

// Encoders report statistics at the info level; tests want quiet output.
class QuietLog {
 public:
  // FFmpeg's log level belongs to the whole process, so the previous one is put back on leaving
  // the scope. Copying is disabled because a copy would restore it a second time.
  QuietLog() : level_(av_log_get_level()) { av_log_set_level(AV_LOG_ERROR); }
  ~QuietLog() { av_log_set_level(level_); }
  QuietLog(const QuietLog&) = delete;
  QuietLog& operator=(const QuietLog&) = delete;

 private:
  int level_;
};

std::string AvError(int code) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(code, text, sizeof text);
  return text;
}

}  // namespace

const char* VideoCodecName(VideoCodec codec) {
  switch (codec) {
    case VideoCodec::kMjpeg:
      return "Mjpeg";
    case VideoCodec::kMpeg4:
      return "Mpeg4";
    case VideoCodec::kMpeg4Packed:
      return "Mpeg4Packed";
    case VideoCodec::kH264:
      return "H264";
    case VideoCodec::kFfv1:
      return "Ffv1";
    case VideoCodec::kProres:
      return "Prores";
  }
  return "Unknown";
}

// Depends on how the linked FFmpeg was built: external encoders such as libx264 may be absent, and
// tests can then skip.
bool EncoderAvailable(VideoCodec codec) {
  return avcodec_find_encoder_by_name(ChoiceFor(codec).encoder) != nullptr;
}

namespace {

// Sets up muxer, encoder, output file and colour conversion, then sends the pictures through one
// at a time and flushes. Smart pointers release everything on the early returns, but a failure
// after the file is opened can leave a partial file at path.
bool EncodeAvi(const std::string& path, const EncodedAviSpec& spec, EncodedAviInfo* info,
               std::string* error) {
  const QuietLog quiet;
  const EncoderChoice choice = ChoiceFor(spec.codec);
  const AVCodec* encoder = avcodec_find_encoder_by_name(choice.encoder);
  if (encoder == nullptr) return Fail(error, std::string("no encoder ") + choice.encoder);

  AVFormatContext* rawOutput = nullptr;
  // Names the muxer explicitly, so the path's extension does not matter.
  int result = avformat_alloc_output_context2(&rawOutput, nullptr, "avi", path.c_str());
  if (result < 0) return Fail(error, "avi muxer: " + AvError(result));
  std::unique_ptr<AVFormatContext, FormatOutputDeleter> output(rawOutput);

  CodecContextPtr context(avcodec_alloc_context3(encoder));
  const bool mjpeg = spec.codec == VideoCodec::kMjpeg;
  context->width = spec.width;
  context->height = spec.height;
  // The time base is the length of one frame, so a frame's timestamp is simply its number.
  context->time_base = {spec.scale, spec.rate};
  context->framerate = {spec.rate, spec.scale};
  context->gop_size = spec.gopSize;
  context->max_b_frames = mjpeg ? 0 : spec.bFrames;
  context->codec_tag = choice.tag;
  context->pix_fmt =
      spec.codec == VideoCodec::kProres ? AV_PIX_FMT_YUV422P10LE : ChromaFormat(spec.chroma, false);
  context->color_range = AVCOL_RANGE_MPEG;
  if (mjpeg) {
    if (spec.fullRange) {
      context->pix_fmt = ChromaFormat(spec.chroma, true);
      context->color_range = AVCOL_RANGE_JPEG;
    } else {
      // The MJPEG encoder expects full-range input; limited range is accepted only at this looser
      // compliance level.
      context->strict_std_compliance = FF_COMPLIANCE_UNOFFICIAL;
    }
  }
  if (spec.codec == VideoCodec::kH264) {
    av_opt_set(context->priv_data, "preset", "veryfast", 0);
    av_opt_set(context->priv_data, "crf", "16", 0);
    // Turning off scene cut detection leaves key frames to gopSize alone, although the number
    // pattern changes abruptly between frames. Encoder options have to be set before
    // avcodec_open2.
    const std::string params =
        "scenecut=0:bframes=" + std::to_string(spec.bFrames) + (spec.openGop ? ":open-gop=1" : "");
    av_opt_set(context->priv_data, "x264-params", params.c_str(), 0);
  } else {
    // Fixed fine quantiser; no extra key frames at scene changes.
    context->flags |= AV_CODEC_FLAG_QSCALE;
    // global_quality is in lambda units, so FF_QP2LAMBDA turns quantiser 3 into that scale.
    context->global_quality = FF_QP2LAMBDA * 3;
    av_opt_set_int(context.get(), "sc_threshold", 1000000000, 0);
  }
  result = avcodec_open2(context.get(), encoder, nullptr);
  if (result < 0)
    return Fail(error, std::string("open ") + choice.encoder + ": " + AvError(result));

  AVStream* stream = avformat_new_stream(output.get(), nullptr);
  if (stream == nullptr) return Fail(error, "new stream");
  // Done after the encoder is opened, because opening can create the extradata that the file's
  // header needs.
  avcodec_parameters_from_context(stream->codecpar, context.get());
  stream->codecpar->codec_tag = choice.tag;
  stream->time_base = context->time_base;

  result = avio_open(&output->pb, path.c_str(), AVIO_FLAG_WRITE);
  if (result < 0) return Fail(error, "create " + path + ": " + AvError(result));
  result = avformat_write_header(output.get(), nullptr);
  if (result < 0) return Fail(error, "write header: " + AvError(result));

  FramePtr frame(av_frame_alloc());
  frame->format = context->pix_fmt;
  frame->width = spec.width;
  frame->height = spec.height;
  frame->color_range = context->color_range;
  // Allocates from the format and size set above, so those must come first.
  if (av_frame_get_buffer(frame.get(), 0) < 0) return Fail(error, "frame buffer");

  ScalerPtr scaler(sws_getContext(
      spec.width, spec.height, AV_PIX_FMT_RGB24, spec.width, spec.height, context->pix_fmt,
      SWS_BICUBIC | SWS_ACCURATE_RND | SWS_FULL_CHR_H_INP, nullptr, nullptr, nullptr));
  if (!scaler) return Fail(error, "swscale context");
  const int* bt601 = sws_getCoefficients(SWS_CS_ITU601);
  // Full-range RGB goes in, BT.601 YUV comes out, in full or limited range to match what the
  // encoder was told. The last three values are neutral: brightness 0, contrast and saturation 1.0
  // in 16.16 fixed point.
  sws_setColorspaceDetails(scaler.get(), bt601, 1, bt601,
                           context->color_range == AVCOL_RANGE_JPEG ? 1 : 0, 0, 1 << 16, 1 << 16);

  // swscale reads whole vectors past a row's last pixel: a padded row stride and a spare row.
  const int rgbStride = FFALIGN(spec.width * 3, 64) + 64;
  std::vector<std::uint8_t> rgb(static_cast<std::size_t>(rgbStride) * (spec.height + 1));
  PacketPtr packet(av_packet_alloc());
  EncodedAviInfo counts;

  // Writes out the packets that are ready. EAGAIN means the encoder wants another frame and EOF
  // that it has been flushed; both end the loop as success. One input frame may yield no packet or
  // several, because B-frames are held back until a later frame is coded.
  auto drain = [&]() -> bool {
    for (;;) {
      const int received = avcodec_receive_packet(context.get(), packet.get());
      if (received == AVERROR(EAGAIN) || received == AVERROR_EOF) return true;
      if (received < 0) return Fail(error, "encode: " + AvError(received));
      ++counts.framesWritten;
      if (packet->flags & AV_PKT_FLAG_KEY) ++counts.keyFrames;
      // Writing the header may have changed the stream's time base, so timestamps are converted
      // from the encoder's.
      av_packet_rescale_ts(packet.get(), context->time_base, stream->time_base);
      packet->stream_index = stream->index;
      // The muxer takes over the packet's reference and leaves it blank, so the same packet can be
      // used for the next receive.
      const int written = av_interleaved_write_frame(output.get(), packet.get());
      if (written < 0) return Fail(error, "write packet: " + AvError(written));
    }
  };

  for (int n = 0; n < spec.frameCount; ++n) {
    for (int y = 0; y < spec.height; ++y) {
      for (int x = 0; x < spec.width; ++x) {
        const Rgb c = spec.colour ? spec.colour(n, x, y)
                                  : NumberPatternColour(n, x, y, spec.width, spec.height);
        std::uint8_t* p = &rgb[static_cast<std::size_t>(y) * rgbStride + 3 * x];
        p[0] = c.red;
        p[1] = c.green;
        p[2] = c.blue;
      }
    }
    // The encoder may still hold a reference to the previous picture's buffer, for B-frames or
    // lookahead. This gives the frame a buffer of its own in that case; drawing into the shared
    // one would alter a picture not yet coded.
    if (av_frame_make_writable(frame.get()) < 0) return Fail(error, "frame not writable");
    const std::uint8_t* source[1] = {rgb.data()};
    const int sourceStride[1] = {rgbStride};
    sws_scale(scaler.get(), source, sourceStride, 0, spec.height, frame->data, frame->linesize);
    frame->pts = n;
    result = avcodec_send_frame(context.get(), frame.get());
    if (result < 0) return Fail(error, "encode: " + AvError(result));
    if (!drain()) return false;
  }
  // A null frame tells the encoder that no more input follows; the drain after it collects the
  // delayed packets, without which the clip's last frames would be lost.
  avcodec_send_frame(context.get(), nullptr);
  if (!drain()) return false;
  // Writes the index and completes the header's sizes and counts, so it must run while the file is
  // still open and after the last packet.
  result = av_write_trailer(output.get());
  if (result < 0) return Fail(error, "write trailer: " + AvError(result));
  if (info != nullptr) *info = counts;
  return true;
}

// Every field of the spec but the picture: what tells two clips of the pattern apart.
static_assert(sizeof(EncodedAviSpec) == 72, "a new field of EncodedAviSpec goes into SpecKey");
// The picture function is left out because only clips without one are looked up by key. The comma
// after each number keeps neighbouring fields apart: 1 and 12 would otherwise look like 11 and 2.
std::string SpecKey(const EncodedAviSpec& spec) {
  std::string key;
  for (const int field :
       {static_cast<int>(spec.codec), spec.width, spec.height, spec.frameCount, spec.scale,
        spec.rate, spec.gopSize, spec.bFrames, static_cast<int>(spec.openGop),
        static_cast<int>(spec.fullRange), static_cast<int>(spec.chroma)}) {
    key += std::to_string(field) + ",";
  }
  return key;
}

}  // namespace

bool WriteEncodedAvi(const std::string& path, const EncodedAviSpec& spec, EncodedAviInfo* info,
                     std::string* error) {
  // Two picture functions cannot be compared, so such a clip is encoded afresh each time.
  if (spec.colour) return EncodeAvi(path, spec, info, error);
  // A program that runs many tests in one process (the decoding tests under valgrind)
  // encodes each clip of the pattern once, and copies it for the next test that asks.
  struct Kept {
    std::string path;
    EncodedAviInfo info;
  };
  static std::mutex guard;
  // Being static, the folder and its clips last until the program ends, when the TempDir
  // destructor removes them.
  static TempDir folder;
  static std::map<std::string, Kept> kept;
  // Held during encoding too, so two threads asking for the same clip do not both encode it, and
  // none sees a half-written copy.
  const std::lock_guard<std::mutex> lock(guard);
  const std::string key = SpecKey(spec);
  std::error_code copyError;
  auto found = kept.find(key);
  if (found == kept.end()) {
    EncodedAviInfo made;
    if (!EncodeAvi(path, spec, &made, error)) return false;
    const std::string copy = folder.File(std::to_string(kept.size()) + ".avi");
    // A failed copy is no error, since the caller's clip is already at path; the clip just is not
    // remembered and is encoded again next time.
    if (std::filesystem::copy_file(path, copy, copyError)) kept[key] = {copy, made};
    if (info != nullptr) *info = made;
    return true;
  }
  // The caller may reuse a path, so an existing file is replaced, as it would be by encoding.
  if (!std::filesystem::copy_file(found->second.path, path,
                                  std::filesystem::copy_options::overwrite_existing, copyError)) {
    return Fail(error, "copy of the kept clip: " + copyError.message());
  }
  if (info != nullptr) *info = found->second.info;
  return true;
}

// Lasts for the rest of the process, unlike QuietLog. While EncodeAvi runs, its QuietLog still
// raises the level to errors and then returns to silence.
void SilenceFfmpegLog() { av_log_set_level(AV_LOG_QUIET); }

// For clips with more frames than the 14 bit pattern can number. The first three pixels of the top
// row hold the frame number as palette indexes, low byte first: frame 70000 is stored as 112, 17,
// 1. The other pixels are 0.
DibAviSpec LongStreamSpec() {
  DibAviSpec spec;
  spec.bitCount = 8;
  spec.frameCount = kLongStreamFrames;
  spec.pixel = [](int frame, int x, int y) -> std::uint32_t {
    return y == 0 && x < 3 ? (static_cast<std::uint32_t>(frame) >> (8 * x)) & 0xFF : 0;
  };
  return spec;
}

// Reads back the number written by LongStreamSpec: 112 + 17 * 256 + 1 * 65536 = 70000. It relies
// on the default grey ramp, where red equals the stored index, and on lossless pixels, since there
// are no marker cells to reveal a wrong value. A null DIB gives -1.
int StoredFrameNumber(const BITMAPINFOHEADER* dib) {
  if (dib == nullptr) return -1;
  return DibPixel(dib, 0, 0).red | DibPixel(dib, 1, 0).red << 8 | DibPixel(dib, 2, 0).red << 16;
}

}  // namespace pelmora::testing
