// The AVIFile services the AVI source needs: open a file, find its first video
// stream, read the stream's facts and fetch decoded frames by number. Implemented on
// libavformat and libavcodec; the results are those the callers rely on.
//
// Besides AVI, the services open the containers listed in media_container.h. Their
// streams have facts in the shape of an AVI stream header (media_file.h) and frames
// numbered in presentation order (media_index.h).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "avi/movie_chunks.h"
#include "engine/packed_dib.h"

struct AVFrame;  // FFmpeg's decoded picture

namespace pelmora {

constexpr std::uint32_t MakeFourCC(char a, char b, char c, char d) {
  return static_cast<std::uint32_t>(static_cast<std::uint8_t>(a)) |
         static_cast<std::uint32_t>(static_cast<std::uint8_t>(b)) << 8 |
         static_cast<std::uint32_t>(static_cast<std::uint8_t>(c)) << 16 |
         static_cast<std::uint32_t>(static_cast<std::uint8_t>(d)) << 24;
}

constexpr std::uint32_t streamtypeVIDEO = MakeFourCC('v', 'i', 'd', 's');
constexpr std::uint32_t OF_READ = 0;

struct RECT {
  std::int32_t left;
  std::int32_t top;
  std::int32_t right;
  std::int32_t bottom;
};

// The stream facts as stored in the file's stream header, 140 bytes.
struct AVISTREAMINFOA {
  std::uint32_t fccType;
  std::uint32_t fccHandler;
  std::uint32_t dwFlags;
  std::uint32_t dwCaps;
  std::uint16_t wPriority;
  std::uint16_t wLanguage;
  std::uint32_t dwScale;
  std::uint32_t dwRate;
  std::uint32_t dwStart;
  std::uint32_t dwLength;
  std::uint32_t dwInitialFrames;
  std::uint32_t dwSuggestedBufferSize;
  std::uint32_t dwQuality;
  std::uint32_t dwSampleSize;
  RECT rcFrame;
  std::uint32_t dwEditCount;
  std::uint32_t dwFormatChangeCount;
  char szName[64];
};
static_assert(sizeof(AVISTREAMINFOA) == 140, "AVISTREAMINFOA must be 140 bytes");

// Opaque handles. The file owns its streams; a frame decoder belongs to its stream's file
// and must be closed before the file is released.
struct AviFile;
struct AviStream;
struct AviGetFrame;
using PAVIFILE = AviFile*;
using PAVISTREAM = AviStream*;
using PGETFRAME = AviGetFrame*;

// Called while a file other than AVI is indexed on open, with the bytes read so far and
// the file's size (0 when unknown), on the thread that opens it.
using OpenProgress = std::function<void(std::int64_t done, std::int64_t total)>;

// What an opening is handed besides the file's name, both optional: the progress of the
// index, and a flag that, while set, gives the indexing up within a packet (AVIFileOpenA
// then returns kOpenCancelled), so that a program can leave, or load another file, without
// waiting out an index.
struct OpenOptions {
  OpenProgress progress;
  const std::atomic<bool>* cancel = nullptr;
};
constexpr std::int32_t kOpenCancelled = 5;

// Results are 0 on success and nonzero on failure. Where `failure` is given, it receives
// why a file in a container other than AVI was refused or could not be indexed ("its
// container (...) is not one of ..."), and is left empty when the file opened or failed as
// an AVI file does.
void AVIFileInit();
void AVIFileExit();
std::int32_t AVIFileOpenA(PAVIFILE* file, const char* path, std::uint32_t mode, void* handler,
                          const OpenOptions& options = {}, std::string* failure = nullptr);
std::int32_t AVIFileGetStream(PAVIFILE file, PAVISTREAM* stream, std::uint32_t type,
                              std::int32_t index);
std::int32_t AVIStreamInfoA(PAVISTREAM stream, AVISTREAMINFOA* info, std::int32_t size);
// The largest picture the services decode: 8192 x 8192 pixels (64 Mi pixels), enough for
// 8K video (7680 x 4320) with room to spare, in any shape of up to that area. A stream
// whose format gives a larger frame gets no decoder, and a picture that decodes larger
// than the cap gives no frame; either way nothing of its size is allocated.
constexpr std::int64_t kMaxFramePixels = std::int64_t{8192} * 8192;

// The frame size of a video stream's format: biWidth and |biHeight| of its strf, 0 x 0
// when it has none; for a stream of another container, the width and height the
// container gives.
void AVIStreamFrameSize(PAVISTREAM stream, std::int32_t* width, std::int32_t* height);

// A decoder that delivers every frame as a PackedDib of 8 (256-entry table), 16 (5-5-5),
// 24 or 32 bits per pixel; null when no decoder can handle the stream, or (`outOfMemory`,
// where given, then set) when there was not the memory to open one.
PGETFRAME AVIStreamGetFrameOpen(PAVISTREAM stream, const BITMAPINFOHEADER* wanted,
                                bool* outOfMemory = nullptr);
// Frame `position` decoded; valid until the next fetch from the same decoder or its
// close. Null on failure and for a null decoder.
const BITMAPINFOHEADER* AVIStreamGetFrame(PGETFRAME getFrame, std::int32_t position);
std::int32_t AVIStreamGetFrameClose(PGETFRAME getFrame);
// Frame `position`'s decoded picture as AVIStreamGetFrame finds it, before it is turned
// into a PackedDib (the planar route takes its planes); valid as a fetched frame is.
const AVFrame* AVIStreamGetPicture(PGETFRAME getFrame, std::int32_t position);

// What a frame decoder has done since it was opened, for tests and diagnostics: packets
// read from the file, seeks (a jump in the file or a reopening of it) and pictures
// composed into a PackedDib. All zero for a null decoder.
struct AviFrameDecoderCounters {
  std::int64_t packetsRead;
  std::int64_t seeks;
  std::int64_t picturesComposed;
};
AviFrameDecoderCounters GetFrameDecoderCounters(PGETFRAME getFrame);
// While `*cancel` is set, a fetch from this decoder gives up between two pictures and
// delivers null; the next fetch after it is cleared starts afresh from a key frame.
// Null (the default) never cancels. Lets a run end without waiting out a long decode.
void SetFrameDecoderCancel(PGETFRAME getFrame, const std::atomic<bool>* cancel);

// Decodes up to frame `position` as AVIStreamGetFrame does, without delivering it, and
// says whether the frame is there: the decoding has the course that fetching every frame
// would have. The frame last delivered is no longer valid afterwards. False for a null
// decoder.
bool AdvanceFrameDecoder(PGETFRAME getFrame, std::int32_t position);

// Whether the last fetch or advance that found no frame failed for want of memory.
bool FrameDecoderOutOfMemory(PGETFRAME getFrame);

// Where what a decoder decoded before can change a damaged picture it decodes later,
// even after a seek (MPEG-4 Part 2: its guess at how the encoder padded the stream;
// H.264: what it conceals from), the next fetch starts from a key frame on a decoder that
// has decoded nothing, as the run pipeline's decoder starts: a run's frames then do not
// hang on what was fetched before it. Otherwise, and for a null decoder, nothing changes.
void RestartFrameDecoder(PGETFRAME getFrame);

// Where the next fetch gives the same frames from a decoder that has decoded nothing (the
// other containers), lets go of the decoder and the pictures it holds, which the next
// fetch decodes again from a key frame; the frame last fetched stays valid. For a run that
// decodes on decoders of its own meanwhile. Otherwise, and for a null decoder, nothing
// changes.
void ReleaseFrameDecoderPictures(PGETFRAME getFrame);

class StreamGuesses;

// What a frame decoder of the stream is opened with: the file, the stream's place among
// the file's video streams, its stored facts, its chunk count (-1: unknown), whether
// the index can be trusted (and, where it can't, the chunks the movie data holds), its
// stored format, and the encoder guesses every decoder of the stream shares. False for a
// null stream and a stream of another container.
struct AviStreamFacts {
  std::string path;
  int videoOrdinal = 0;
  AVISTREAMINFOA info{};
  std::int64_t chunkCount = -1;
  bool indexBroken = false;
  MovieChunks movieChunks;                 // with a broken index
  BITMAPINFOHEADER format{};               // the strf's header as stored (zero where it is shorter)
  std::shared_ptr<StreamGuesses> guesses;  // null: each decoder guesses afresh
};
bool GetStreamFacts(PAVISTREAM stream, AviStreamFacts* facts);
// Whether the file at facts.path still holds the stream those facts were read from: the
// header list read again gives the same facts (a file changed since it was opened does not).
bool StreamFactsStillHold(const AviStreamFacts& facts);
std::uint32_t AVIFileRelease(PAVIFILE file);

// Whether the file is in a container other than AVI.
bool AVIFileIsOtherContainer(PAVIFILE file);

// The parameters that opening the file read for a stream of another container; null for
// an AVI stream and a null stream.
struct StreamParameters;
std::shared_ptr<const StreamParameters> MediaStreamParameters(PAVISTREAM stream);

// A frame decoder of its own for a run on a stream of another container (the source's
// index and encoder guesses shared), decoding long-GOP streams on `frameThreadsFor(codecId)` frame
// threads (codecId: the stream's AVCodecID); null for an AVI stream or where it cannot be opened.
class MediaFrameDecoder;
std::unique_ptr<MediaFrameDecoder> OpenRunFrameDecoder(
    PAVISTREAM stream, const std::function<int(int codecId)>& frameThreadsFor);
// The frame decoder behind `getFrame`, where it is one of another container's that a run
// may decode on (MediaFrameDecoder::DecodesAsARunDoes); null otherwise. It has decoded the
// first frame at open, and a run from there goes on from where that left it.
MediaFrameDecoder* RunFrameDecoderOf(PGETFRAME getFrame);
// The frame decoder behind `getFrame`, where its stream's packets are the file's bytes as
// stored (MediaFrameDecoder::PacketsAsStored): its index says where each one lies. Null
// otherwise.
const MediaFrameDecoder* StoredPacketsDecoderOf(PGETFRAME getFrame);

}  // namespace pelmora
