// The AVIFile services on FFmpeg. A file is its path and its header list, read once;
// its streams are those of the header list; a frame decoder opens the file with
// libavformat and decodes with libavcodec. So a file whose header list reads but that the
// demuxer refuses opens, and its frame decoder does not.
#include "avi/avifile.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "avi/avi_header_reader.h"
#include "media/frame_decoder.h"
#include "media/media_container.h"
#include "media/media_file.h"
#include "media/media_frame_decoder.h"
#include "media/stream_guesses.h"

namespace pelmora {

// Exactly one of header and media is set, and it points into data held by the file, so a stream is
// valid only as long as its AviFile.
struct AviStream {
  AviFile* file = nullptr;
  int typeOrdinal = 0;  // the stream's place among the file's streams of its type
  const AviStreamHeader* header = nullptr;  // an AVI file's stream
  const MediaVideoStream* media = nullptr;  // or a video stream of another container
  // What every decoder of the stream guesses about the encoder, made once.
  std::shared_ptr<StreamGuesses> guesses = std::make_shared<StreamGuesses>();
};

// Streams point at elements of headers.streams or of the media's videos, so neither list may
// change once a stream is handed out. The streams are held by pointer so that their addresses
// survive growth of the vector.
struct AviFile {
  std::string path;
  AviHeaderList headers;
  std::shared_ptr<const MediaFile> media;           // set for containers other than AVI
  std::vector<std::unique_ptr<AviStream>> streams;  // handed out, owned here
};

// A handle given out by AVIStreamGetFrameOpen has a source, which is why the functions below test
// the handle alone.
struct AviGetFrame {
  std::unique_ptr<FrameSource> source;
};

namespace {

constexpr std::int32_t kBadParameter = 1;
constexpr std::int32_t kFileOpenFailed = 2;
constexpr std::int32_t kNoSuchStream = 3;
constexpr std::int32_t kNoStreamInfo = 4;

// Opens a file that is no AVI file: a listed container, indexed; a reason otherwise.
std::int32_t OpenOtherContainer(AviFile* file, const OpenOptions& options, std::string* failure) {
  const ProbedContainer probed = ProbeContainer(file->path);
  if (probed.kind == ProbedContainer::Kind::kRefused) {
    if (failure != nullptr) *failure = probed.reason;
    return kFileOpenFailed;
  }
  // Neither refused with a reason nor a known container: failure stays empty, and OpenSource then
  // prints its message without one.
  if (probed.kind != ProbedContainer::Kind::kMedia) return kFileOpenFailed;
  std::string reason;
  file->media = OpenMediaFile(file->path, probed.format, options.progress, &reason, options.cancel);
  if (!file->media) {
    // The flag is looked at only when opening gave nothing, so a cancel that comes after indexing
    // has finished does not discard the file.
    if (options.cancel != nullptr && options.cancel->load()) return kOpenCancelled;
    if (failure != nullptr) *failure = reason;
    return kFileOpenFailed;
  }
  return 0;
}

}  // namespace

bool AVIFileIsOtherContainer(PAVIFILE file) { return file != nullptr && file->media != nullptr; }

// Null for a stream of an AVI file, which has no container parameters.
std::shared_ptr<const StreamParameters> MediaStreamParameters(PAVISTREAM stream) {
  return stream != nullptr && stream->media != nullptr ? stream->media->parameters : nullptr;
}

// The services keep no state of their own between these two. They report through their
// results, never through FFmpeg's log: the programs turn that log off once at start.
void AVIFileInit() {}

void AVIFileExit() {}

std::int32_t AVIFileOpenA(PAVIFILE* file, const char* path, std::uint32_t /*mode*/,
                          void* /*handler*/, const OpenOptions& options, std::string* failure) {
  if (failure != nullptr) failure->clear();
  if (file == nullptr) return kBadParameter;
  *file = nullptr;
  if (path == nullptr) return kBadParameter;
  auto opened = std::make_unique<AviFile>();
  opened->path = path;
  // The AVI header list is tried first; other containers are probed only when it does not read. On
  // failure the unique_ptr frees the half-built file and the caller's handle stays null.
  if (!ReadAviHeaderList(opened->path, &opened->headers)) {
    const std::int32_t result = OpenOtherContainer(opened.get(), options, failure);
    if (result != 0) return result;
  }
  *file = opened.release();
  return 0;
}

std::int32_t AVIFileGetStream(PAVIFILE file, PAVISTREAM* stream, std::uint32_t type,
                              std::int32_t index) {
  if (stream == nullptr) return kBadParameter;
  *stream = nullptr;
  if (file == nullptr || index < 0) return kBadParameter;
  // Tested before the header list: once media is set, streams come from it alone, and it offers
  // video streams only.
  if (file->media) {
    if (type != streamtypeVIDEO || index >= static_cast<std::int32_t>(file->media->videos.size())) {
      return kNoSuchStream;
    }
    const MediaVideoStream* media = &file->media->videos[static_cast<std::size_t>(index)];
    // Asking twice for the same stream gives the same handle, so its guesses are shared and the
    // list does not grow with repeated calls.
    for (const auto& handed : file->streams) {
      if (handed->media == media) {
        *stream = handed.get();
        return 0;
      }
    }
    file->streams.push_back(std::make_unique<AviStream>(AviStream{file, index, nullptr, media}));
    *stream = file->streams.back().get();
    return 0;
  }
  int ordinal = 0;
  for (const AviStreamHeader& header : file->headers.streams) {
    // The ordinal advances only on streams of the wanted type, because the type test comes first.
    // With video, audio, video and index 1, the first video is number 0 and passed over, the audio
    // is not counted, and the third stream is taken.
    if (header.info.fccType != type || ordinal++ != index) continue;
    for (const auto& handed : file->streams) {
      if (handed->header == &header) {
        *stream = handed.get();
        return 0;
      }
    }
    file->streams.push_back(std::make_unique<AviStream>(AviStream{file, index, &header, nullptr}));
    *stream = file->streams.back().get();
    return 0;
  }
  return kNoSuchStream;
}

std::int32_t AVIStreamInfoA(PAVISTREAM stream, AVISTREAMINFOA* info, std::int32_t size) {
  if (stream == nullptr || info == nullptr || size < 0) return kBadParameter;
  if (stream->header != nullptr && !stream->header->hasInfo) return kNoStreamInfo;
  const AVISTREAMINFOA& facts =
      stream->media != nullptr ? stream->media->info : stream->header->info;
  // A smaller size copies just the leading part of the facts; with a larger one, the bytes past
  // the structure are left untouched.
  std::memcpy(info, &facts,
              std::min<std::size_t>(static_cast<std::size_t>(size), sizeof(AVISTREAMINFOA)));
  return 0;
}

void AVIStreamFrameSize(PAVISTREAM stream, std::int32_t* width, std::int32_t* height) {
  *width = 0;
  *height = 0;
  if (stream != nullptr && stream->media != nullptr) {
    *width = stream->media->info.rcFrame.right;
    *height = stream->media->info.rcFrame.bottom;
    return;
  }
  // Width and height lie at bytes 4 and 8 of the BITMAPINFOHEADER, so 12 bytes are needed; with
  // fewer the size stays 0 x 0. A negative height marks a top-down picture and is returned as its
  // absolute value: -480 gives 480. INT32_MIN has no positive counterpart in 32 bits, so it
  // becomes INT32_MAX.
  if (stream == nullptr || stream->header->format.size() < 12) return;
  const std::uint8_t* format = stream->header->format.data();
  std::int32_t storedWidth;
  std::int32_t storedHeight;
  // Copied rather than read through a cast, since the format is a plain byte buffer.
  std::memcpy(&storedWidth, format + 4, 4);
  std::memcpy(&storedHeight, format + 8, 4);
  *width = storedWidth;
  *height = storedHeight == INT32_MIN ? INT32_MAX : std::abs(storedHeight);
}

PGETFRAME AVIStreamGetFrameOpen(PAVISTREAM stream, const BITMAPINFOHEADER* /*wanted*/,
                                bool* outOfMemory) {
  if (stream == nullptr) return nullptr;
  std::int32_t width = 0;
  std::int32_t height = 0;
  AVIStreamFrameSize(stream, &width, &height);
  // Refused before any decoder is made. outOfMemory is not touched on this path, so the caller
  // should initialise it.
  if (std::int64_t{width} * height > kMaxFramePixels) return nullptr;
  auto getFrame = std::make_unique<AviGetFrame>();
  if (stream->media != nullptr) {
    getFrame->source = MediaFrameDecoder::Open(stream->file->path, stream->file->media->format,
                                               *stream->media, stream->guesses, outOfMemory);
  } else if (stream->header->info.fccType == streamtypeVIDEO) {
    getFrame->source = AviFrameDecoder::Open(
        stream->file->path, stream->typeOrdinal, stream->header->info, stream->header->chunkCount,
        stream->header->indexBroken, stream->header->movieChunks, stream->guesses, outOfMemory);
  }
  // A stream of an AVI file that is not video gets no source and ends here as null, as does a
  // decoder that did not open; the empty handle is freed.
  return getFrame->source ? getFrame.release() : nullptr;
}

const BITMAPINFOHEADER* AVIStreamGetFrame(PGETFRAME getFrame, std::int32_t position) {
  return getFrame != nullptr ? getFrame->source->Fetch(position) : nullptr;
}

const AVFrame* AVIStreamGetPicture(PGETFRAME getFrame, std::int32_t position) {
  return getFrame != nullptr ? getFrame->source->FetchPicture(position) : nullptr;
}

// Destroys the decoder with the handle. A null handle is accepted, since deleting null does
// nothing.
std::int32_t AVIStreamGetFrameClose(PGETFRAME getFrame) {
  delete getFrame;
  return 0;
}

AviFrameDecoderCounters GetFrameDecoderCounters(PGETFRAME getFrame) {
  return getFrame != nullptr ? getFrame->source->counters() : AviFrameDecoderCounters{};
}

void SetFrameDecoderCancel(PGETFRAME getFrame, const std::atomic<bool>* cancel) {
  if (getFrame != nullptr) getFrame->source->SetCancel(cancel);
}

// A null handle counts as a failed advance.
bool AdvanceFrameDecoder(PGETFRAME getFrame, std::int32_t position) {
  return getFrame != nullptr && getFrame->source->Advance(position);
}

bool FrameDecoderOutOfMemory(PGETFRAME getFrame) {
  return getFrame != nullptr && getFrame->source->outOfMemory();
}

void RestartFrameDecoder(PGETFRAME getFrame) {
  if (getFrame != nullptr) getFrame->source->Restart();
}

void ReleaseFrameDecoderPictures(PGETFRAME getFrame) {
  if (getFrame != nullptr) getFrame->source->ReleasePictures();
}

// Gives the caller a decoder of its own, apart from any PGETFRAME, though it shares the stream's
// guesses with them. Null for streams of AVI files.
std::unique_ptr<MediaFrameDecoder> OpenRunFrameDecoder(
    PAVISTREAM stream, const std::function<int(int codecId)>& frameThreadsFor) {
  if (stream == nullptr || stream->media == nullptr) return nullptr;
  return MediaFrameDecoder::OpenForRun(stream->file->path, stream->file->media->format,
                                       *stream->media, frameThreadsFor, stream->guesses);
}

// The result still belongs to getFrame and must not outlive it. Null when the source is of another
// class or does not decode as a run does.
MediaFrameDecoder* RunFrameDecoderOf(PGETFRAME getFrame) {
  auto* decoder =
      getFrame != nullptr ? dynamic_cast<MediaFrameDecoder*>(getFrame->source.get()) : nullptr;
  return decoder != nullptr && decoder->DecodesAsARunDoes() ? decoder : nullptr;
}

// Borrowed from getFrame in the same way, but the condition is that the decoder's packets are as
// stored.
const MediaFrameDecoder* StoredPacketsDecoderOf(PGETFRAME getFrame) {
  const auto* decoder =
      getFrame != nullptr ? dynamic_cast<MediaFrameDecoder*>(getFrame->source.get()) : nullptr;
  return decoder != nullptr && decoder->PacketsAsStored() ? decoder : nullptr;
}

// Takes a snapshot for AVI streams only, which StreamFactsStillHold can later compare with the
// file on disk.
bool GetStreamFacts(PAVISTREAM stream, AviStreamFacts* facts) {
  if (stream == nullptr || stream->header == nullptr || facts == nullptr) return false;
  facts->path = stream->file->path;
  facts->videoOrdinal = stream->typeOrdinal;
  facts->info = stream->header->info;
  facts->chunkCount = stream->header->chunkCount;
  facts->indexBroken = stream->header->indexBroken;
  facts->movieChunks = stream->header->movieChunks;
  facts->guesses = stream->guesses;
  // Zeroed first, so a stored format shorter than the structure leaves zeros in the remaining
  // fields; a longer one is cut to fit.
  facts->format = {};
  std::memcpy(&facts->format, stream->header->format.data(),
              std::min(stream->header->format.size(), sizeof facts->format));
  return true;
}

// Reads the header list again from the path and compares it with the snapshot. A file that no
// longer reads as AVI, or has lost the stream, gives false.
bool StreamFactsStillHold(const AviStreamFacts& facts) {
  AviHeaderList headers;
  if (!ReadAviHeaderList(facts.path, &headers)) return false;
  int videoStreams = 0;
  const AviStreamHeader* header = nullptr;
  for (const AviStreamHeader& stream : headers.streams) {
    // Only video streams with full info are counted, as the increment comes last in the condition.
    // For videoOrdinal 1, the first such stream compares 0 and is passed, the second compares 1
    // and is taken.
    if (stream.hasInfo && stream.info.fccType == streamtypeVIDEO &&
        videoStreams++ == facts.videoOrdinal) {
      header = &stream;
      break;
    }
  }
  // Equal when both are the same object or both are null, or when both are set and their contents
  // match. One set and one null differ.
  const auto sameChunks = [](const MovieChunks& a, const MovieChunks& b) {
    return a == b || (a && b && *a == *b);
  };
  // The info is compared byte by byte, so a change in any of its fields counts. The format and the
  // guesses take no part.
  return header != nullptr && std::memcmp(&header->info, &facts.info, sizeof facts.info) == 0 &&
         header->chunkCount == facts.chunkCount && header->indexBroken == facts.indexBroken &&
         sameChunks(header->movieChunks, facts.movieChunks);
}

// There is no reference count: one call frees the file together with the streams it handed out,
// and their handles are invalid from then on.
std::uint32_t AVIFileRelease(PAVIFILE file) {
  delete file;
  return 0;
}

}  // namespace pelmora
