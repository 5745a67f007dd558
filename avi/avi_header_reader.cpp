#include "avi/avi_header_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <utility>

namespace pelmora {

namespace {

constexpr std::uint32_t kRiff = MakeFourCC('R', 'I', 'F', 'F');
constexpr std::uint32_t kList = MakeFourCC('L', 'I', 'S', 'T');
constexpr std::uint32_t kAviForm = MakeFourCC('A', 'V', 'I', ' ');
constexpr std::uint32_t kHeaderList = MakeFourCC('h', 'd', 'r', 'l');
constexpr std::uint32_t kStreamList = MakeFourCC('s', 't', 'r', 'l');
constexpr std::uint32_t kMovieList = MakeFourCC('m', 'o', 'v', 'i');
constexpr std::uint32_t kStreamHeader = MakeFourCC('s', 't', 'r', 'h');
constexpr std::uint32_t kStreamFormat = MakeFourCC('s', 't', 'r', 'f');
constexpr std::uint32_t kStreamName = MakeFourCC('s', 't', 'r', 'n');
constexpr std::uint32_t kSuperIndex = MakeFourCC('i', 'n', 'd', 'x');
constexpr std::uint32_t kOldIndex = MakeFourCC('i', 'd', 'x', '1');
constexpr std::uint32_t kRecordList = MakeFourCC('r', 'e', 'c', ' ');

constexpr std::uint64_t kChunkHeaderBytes = 8;
// strh: 48 bytes up to dwSampleSize, then rcFrame as four 16-bit edges.
constexpr std::uint32_t kStreamHeaderBytes = 56;
constexpr std::uint32_t kMinStreamHeaderBytes = 48;
// A bound on the chunks walked in any one list, against files made of tiny chunks.
constexpr int kMaxChunksPerList = 100000;
// Bounds of the chunk count: idx1 bytes read at once (16 a chunk), chunks of the movie
// data walked when there is no idx1. Beyond them the count stays unknown.
constexpr std::uint64_t kMaxIndexBytes = 64u << 20;
constexpr std::int64_t kMaxMovieChunks = 1 << 24;
constexpr std::uint64_t kIndexEntryBytes = 16;
// OpenDML indexes: a super index (indx) lists standard indexes (ix##), each of which lists
// chunks. Both start with a 24-byte header; super index entries are 16 bytes, standard
// index entries 4 bytes a long word.
constexpr std::uint64_t kOpenDmlHeaderBytes = 24;
constexpr std::uint64_t kSuperIndexEntryBytes = 16;
constexpr std::uint8_t kIndexOfIndexes = 0;
constexpr std::uint8_t kIndexOfChunks = 1;
constexpr std::uint32_t kMaxStandardIndexes = 1 << 16;
constexpr std::uint32_t kChunkSizeMask = 0x7FFFFFFF;  // the top bit flags a delta frame

struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};

class BoundedFile {
 public:
  // Regular files only: a FIFO or a device would block or never end. The open itself
  // does not wait for a FIFO's writer.
  bool Open(const std::string& path) {
    const int descriptor = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (descriptor < 0) return false;
    struct stat status {};
    if (::fstat(descriptor, &status) != 0 || !S_ISREG(status.st_mode)) {
      ::close(descriptor);
      return false;
    }
    file_.reset(::fdopen(descriptor, "rb"));
    if (!file_) {
      ::close(descriptor);
      return false;
    }
    if (fseeko(file_.get(), 0, SEEK_END) != 0) return false;
    const off_t end = ftello(file_.get());
    if (end < 0) return false;
    size_ = static_cast<std::uint64_t>(end);
    return true;
  }
  std::uint64_t size() const { return size_; }

  // Reads exactly `bytes` bytes at `offset`; false when they are not all in the file.
  // Small reads go through a window of the file, so that walking many small chunks costs
  // one read per window, not one per chunk.
  bool Read(std::uint64_t offset, void* data, std::size_t bytes) {
    if (offset > size_ || bytes > size_ - offset) return false;
    if (bytes == 0) return true;
    if (bytes > kWindowBytes) return ReadAt(offset, data, bytes);
    if (offset < windowStart_ || offset + bytes > windowStart_ + windowBytes_) {
      windowBytes_ = 0;
      const std::size_t wanted =
          static_cast<std::size_t>(std::min<std::uint64_t>(kWindowBytes, size_ - offset));
      if (!ReadAt(offset, window_, wanted)) return false;
      windowStart_ = offset;
      windowBytes_ = wanted;
    }
    std::memcpy(data, window_ + (offset - windowStart_), bytes);
    return true;
  }

 private:
  static constexpr std::size_t kWindowBytes = 64 * 1024;

  bool ReadAt(std::uint64_t offset, void* data, std::size_t bytes) {
    if (fseeko(file_.get(), static_cast<off_t>(offset), SEEK_SET) != 0) return false;
    return std::fread(data, 1, bytes, file_.get()) == bytes;
  }

  std::unique_ptr<std::FILE, FileCloser> file_;
  std::uint64_t size_ = 0;
  std::uint8_t window_[kWindowBytes];
  std::uint64_t windowStart_ = 0;
  std::size_t windowBytes_ = 0;
};

std::uint32_t Le32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}
std::uint16_t Le16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }

struct Chunk {
  std::uint32_t id = 0;
  std::uint32_t size = 0;
  std::uint64_t data = 0;  // offset of the chunk's data
  std::uint64_t next() const { return data + size + (size & 1); }
};

// The chunk header at `offset`; false unless header and data lie before `end`.
bool ReadChunk(BoundedFile& file, std::uint64_t offset, std::uint64_t end, Chunk* chunk) {
  std::uint8_t header[kChunkHeaderBytes];
  if (offset + kChunkHeaderBytes > end || !file.Read(offset, header, sizeof header)) return false;
  chunk->id = Le32(header);
  chunk->size = Le32(header + 4);
  chunk->data = offset + kChunkHeaderBytes;
  return chunk->size <= end - chunk->data;
}

// Calls `visit(chunk)` for each chunk in [begin, end); false on a chunk that does not
// fit in the list or when `visit` fails.
template <typename Visit>
bool WalkList(BoundedFile& file, std::uint64_t begin, std::uint64_t end, Visit visit) {
  std::uint64_t offset = begin;
  for (int count = 0; offset + kChunkHeaderBytes <= end; ++count) {
    Chunk chunk;
    if (count == kMaxChunksPerList || !ReadChunk(file, offset, end, &chunk)) return false;
    if (!visit(chunk)) return false;
    offset = chunk.next();
  }
  return true;
}

// The list type of a LIST chunk, or 0.
std::uint32_t ListType(BoundedFile& file, const Chunk& chunk) {
  std::uint8_t type[4];
  if (chunk.id != kList || chunk.size < 4 || !file.Read(chunk.data, type, 4)) return 0;
  return Le32(type);
}

void DecodeStreamHeader(const std::uint8_t* p, std::uint32_t stored, AviStreamHeader* stream) {
  AVISTREAMINFOA& info = stream->info;
  info.fccType = Le32(p);
  info.fccHandler = Le32(p + 4);
  info.dwFlags = Le32(p + 8);
  info.wPriority = Le16(p + 12);
  info.wLanguage = Le16(p + 14);
  info.dwInitialFrames = Le32(p + 16);
  info.dwScale = Le32(p + 20);
  info.dwRate = Le32(p + 24);
  info.dwStart = Le32(p + 28);
  info.dwLength = Le32(p + 32);
  info.dwSuggestedBufferSize = Le32(p + 36);
  info.dwQuality = Le32(p + 40);
  info.dwSampleSize = Le32(p + 44);
  info.rcFrame.left = static_cast<std::int16_t>(Le16(p + 48));
  info.rcFrame.top = static_cast<std::int16_t>(Le16(p + 50));
  info.rcFrame.right = static_cast<std::int16_t>(Le16(p + 52));
  info.rcFrame.bottom = static_cast<std::int16_t>(Le16(p + 54));
  stream->hasInfo = stored >= kMinStreamHeaderBytes;
}

// An empty stored frame rectangle takes the format's width and |height|.
void FillEmptyFrame(AviStreamHeader* stream) {
  RECT& frame = stream->info.rcFrame;
  if (frame.left != 0 || frame.top != 0 || frame.right != 0 || frame.bottom != 0) return;
  if (stream->info.fccType != streamtypeVIDEO || stream->format.size() < 12) return;
  const std::int32_t width = static_cast<std::int32_t>(Le32(stream->format.data() + 4));
  const std::int32_t height = static_cast<std::int32_t>(Le32(stream->format.data() + 8));
  frame.right = width;
  frame.bottom = height < 0 ? -static_cast<std::int64_t>(height) : height;
}

bool ReadStreamList(BoundedFile& file, const Chunk& list, AviHeaderList* headers) {
  AviStreamHeader stream;
  const bool ok = WalkList(file, list.data + 4, list.data + list.size, [&](const Chunk& chunk) {
    if (chunk.id == kStreamHeader) {
      std::uint8_t bytes[kStreamHeaderBytes] = {};
      const std::uint32_t kept = std::min(chunk.size, kStreamHeaderBytes);
      if (!file.Read(chunk.data, bytes, kept)) return false;
      DecodeStreamHeader(bytes, chunk.size, &stream);
    } else if (chunk.id == kStreamFormat) {
      stream.format.resize(std::min<std::size_t>(chunk.size, kMaxFormatBytes));
      return file.Read(chunk.data, stream.format.data(), stream.format.size());
    } else if (chunk.id == kStreamName) {
      char* name = stream.info.szName;
      const std::size_t kept = std::min<std::size_t>(chunk.size, sizeof stream.info.szName - 1);
      std::memset(name, 0, sizeof stream.info.szName);
      return file.Read(chunk.data, name, kept);
    }
    return true;
  });
  if (!ok) return false;
  FillEmptyFrame(&stream);
  headers->streams.push_back(std::move(stream));
  return true;
}

// The stream number of a data chunk id ("00dc", "01wb", ...), or -1.
int ChunkStream(std::uint32_t id) {
  const int tens = static_cast<int>(id & 0xFF) - '0';
  const int units = static_cast<int>((id >> 8) & 0xFF) - '0';
  if (tens < 0 || tens > 9 || units < 0 || units > 9) return -1;
  return tens * 10 + units;
}

// A data chunk that holds a frame of its stream: anything but a palette change ("pc").
bool IsFrameChunk(std::uint32_t id, std::size_t streams) {
  const int stream = ChunkStream(id);
  const bool paletteChange = ((id >> 16) & 0xFFFF) == ('p' | 'c' << 8);
  return stream >= 0 && static_cast<std::size_t>(stream) < streams && !paletteChange;
}

// A data chunk id ("NNdc", "NNdb", "NNwb") of a stream the file does not have.
bool NamesNoStream(std::uint32_t id, std::size_t streams) {
  const std::uint32_t type = id >> 16;
  const bool data =
      type == ('d' | 'c' << 8) || type == ('d' | 'b' << 8) || type == ('w' | 'b' << 8);
  const int stream = ChunkStream(id);
  return data && (stream < 0 || static_cast<std::size_t>(stream) >= streams);
}

// Counts idx1's chunks per stream; false for an idx1 that names no chunk at all, which
// the demuxer passes over too. An entry whose chunk does not lie in the file, with its
// offset taken from the movie list or from the file's start, marks its stream's index broken.
bool CountIndexChunks(BoundedFile& file, const Chunk& index, std::uint64_t movieList,
                      std::vector<std::int64_t>* counts, std::vector<bool>* broken) {
  if (index.size > kMaxIndexBytes) return false;
  std::vector<std::uint8_t> entries(index.size - index.size % kIndexEntryBytes);
  if (!file.Read(index.data, entries.data(), entries.size())) return false;
  for (std::size_t at = 0; at < entries.size(); at += kIndexEntryBytes) {
    const std::uint32_t id = Le32(&entries[at]);
    if (NamesNoStream(id, counts->size())) {
      // The entry is damaged; the demuxer passes it over and numbers the frames after it
      // one short, so the index numbers them wrongly for every stream.
      std::fill(broken->begin(), broken->end(), true);
      continue;
    }
    if (!IsFrameChunk(id, counts->size())) continue;
    const auto stream = static_cast<std::size_t>(ChunkStream(id));
    ++(*counts)[stream];
    const std::uint64_t offset = Le32(&entries[at + 8]);
    const std::uint64_t bytes = kChunkHeaderBytes + Le32(&entries[at + 12]);
    const bool inFile = movieList + offset + bytes <= file.size() || offset + bytes <= file.size();
    if (!inFile) (*broken)[stream] = true;
  }
  return std::find_if(counts->begin(), counts->end(), [](std::int64_t n) { return n > 0; }) !=
         counts->end();
}

// The offset of the first chunk in [begin, end) of the movie list (or of a 'rec ' list in
// it) that holds data of one of the streams, or 0.
std::uint64_t FirstDataChunk(BoundedFile& file, std::uint64_t begin, std::uint64_t end,
                             std::size_t streams, bool inRecord = false) {
  std::uint64_t offset = begin;
  for (int count = 0; offset + kChunkHeaderBytes <= end && count < kMaxChunksPerList; ++count) {
    Chunk chunk;
    if (!ReadChunk(file, offset, end, &chunk)) return 0;
    if (!inRecord && ListType(file, chunk) == kRecordList) {
      const std::uint64_t inside =
          FirstDataChunk(file, chunk.data + 4, chunk.data + chunk.size, streams, true);
      if (inside != 0) return inside;
    } else if (const int stream = ChunkStream(chunk.id);
               stream >= 0 && static_cast<std::size_t>(stream) < streams) {
      return offset;
    }
    offset = chunk.next();
  }
  return 0;
}

// Whether idx1's first two data entries point at chunks with their own ids where the
// demuxer places them: it places the first entry at the movie list's first data chunk (but
// for a file offset of the movie data's start when the first chunk lies well after it) and
// every other entry relative to the first one. When the first one points elsewhere, so do
// all the others.
bool FirstEntriesPointAtTheirChunks(BoundedFile& file, const Chunk& index, std::uint64_t movieList,
                                    std::uint64_t movieEnd, std::size_t streams) {
  std::uint8_t first[kIndexEntryBytes];
  if (index.size < kIndexEntryBytes || !file.Read(index.data, first, sizeof first)) return true;
  const std::uint64_t firstChunk = FirstDataChunk(file, movieList + 4, movieEnd, streams);
  if (firstChunk == 0) return true;
  const std::uint64_t firstOffset = Le32(first + 8);
  const std::int64_t shift = movieList + 4 != firstOffset || firstOffset + 500 > firstChunk
                                 ? static_cast<std::int64_t>(firstChunk - firstOffset)
                                 : 0;
  const std::uint64_t entries = std::min<std::uint64_t>(2, index.size / kIndexEntryBytes);
  for (std::uint64_t i = 0; i < entries; ++i) {
    std::uint8_t entry[kIndexEntryBytes];
    std::uint8_t header[4];
    if (!file.Read(index.data + i * kIndexEntryBytes, entry, sizeof entry)) return true;
    // A list or other entry is not looked at, nor one placed past the file's end (which
    // marks its own stream's index broken).
    const std::int64_t at = static_cast<std::int64_t>(Le32(entry + 8)) + shift;
    if (ChunkStream(Le32(entry)) < 0) continue;
    if (at < 0) return false;
    if (static_cast<std::uint64_t>(at) + sizeof header > file.size()) continue;
    if (!file.Read(static_cast<std::uint64_t>(at), header, sizeof header) ||
        Le32(header) != Le32(entry)) {
      return false;
    }
  }
  return true;
}

// What a walk of the movie data finds of each stream: its data chunks, and where each
// chunk lies and how long it is (for the streams whose places are wanted).
struct MovieWalk {
  std::vector<std::int64_t> counts;
  std::vector<bool> placesWanted;
  std::vector<std::vector<MovieChunk>> places;
  std::int64_t walked = 0;
};

// Walks the chunks in [begin, end) of the movie list and of its 'rec ' lists (one level:
// records hold no records); a chunk whose data the file does not hold ends the walk.
bool WalkMovieChunks(BoundedFile& file, std::uint64_t begin, std::uint64_t end, MovieWalk* walk,
                     bool inRecord = false) {
  std::uint64_t offset = begin;
  while (offset + kChunkHeaderBytes <= end) {
    if (++walk->walked > kMaxMovieChunks) return false;
    Chunk chunk;
    if (!ReadChunk(file, offset, end, &chunk)) return true;
    if (!inRecord && ListType(file, chunk) == kRecordList) {
      if (!WalkMovieChunks(file, chunk.data + 4, chunk.data + chunk.size, walk, true)) {
        return false;
      }
    } else if (IsFrameChunk(chunk.id, walk->counts.size())) {
      const auto stream = static_cast<std::size_t>(ChunkStream(chunk.id));
      if (walk->placesWanted[stream]) walk->places[stream].push_back({chunk.data, chunk.size});
      ++walk->counts[stream];
    }
    offset = chunk.next();
  }
  return true;
}

// What an OpenDML super index holds for its stream: `frames`, the sum of the durations
// it lists, and `chunks`, the chunks that its standard indexes list and whose data the file
// holds, counted in order up to the first one it does not (a standard index that the file
// does not hold whole ends the count too). False when it is not a well-formed index of
// indexes.
bool CountOpenDmlChunks(BoundedFile& file, const Chunk& superIndex, std::int64_t* chunks,
                        std::int64_t* frames) {
  std::uint8_t header[kOpenDmlHeaderBytes];
  if (superIndex.size < kOpenDmlHeaderBytes || !file.Read(superIndex.data, header, sizeof header)) {
    return false;
  }
  const std::uint32_t entries = Le32(header + 4);
  if (Le16(header) != kSuperIndexEntryBytes / 4 || header[3] != kIndexOfIndexes ||
      entries > kMaxStandardIndexes ||
      kOpenDmlHeaderBytes + std::uint64_t{entries} * kSuperIndexEntryBytes > superIndex.size) {
    return false;
  }
  *chunks = 0;
  *frames = 0;
  bool whole = true;  // every chunk so far is in the file
  for (std::uint32_t i = 0; i < entries; ++i) {
    std::uint8_t entry[kSuperIndexEntryBytes];
    if (!file.Read(superIndex.data + kOpenDmlHeaderBytes + i * kSuperIndexEntryBytes, entry,
                   sizeof entry)) {
      return false;
    }
    *frames += Le32(entry + 12);
    if (!whole) continue;
    const std::uint64_t offset = Le32(entry) | std::uint64_t{Le32(entry + 4)} << 32;
    Chunk standard;
    std::uint8_t own[kOpenDmlHeaderBytes];
    whole = offset <= file.size() && ReadChunk(file, offset, file.size(), &standard) &&
            standard.size >= kOpenDmlHeaderBytes && file.Read(standard.data, own, sizeof own);
    if (!whole) continue;
    const std::uint32_t longs = Le16(own);
    const std::uint32_t used = Le32(own + 4);
    const std::uint64_t base = Le32(own + 12) | std::uint64_t{Le32(own + 16)} << 32;
    const std::uint64_t entryBytes = 4ull * longs;
    if (own[3] != kIndexOfChunks || longs < 2 ||
        kOpenDmlHeaderBytes + used * entryBytes > standard.size) {
      whole = false;
      continue;
    }
    for (std::uint32_t k = 0; k < used && whole; ++k) {
      std::uint8_t pair[8];
      whole = file.Read(standard.data + kOpenDmlHeaderBytes + k * entryBytes, pair, sizeof pair);
      const std::uint64_t data = base + Le32(pair);
      const std::uint64_t bytes = Le32(pair + 4) & kChunkSizeMask;
      whole = whole && data <= file.size() && bytes <= file.size() - data;
      if (whole) ++*chunks;
    }
  }
  return true;
}

}  // namespace

bool ReadAviHeaderList(const std::string& path, AviHeaderList* list) {
  BoundedFile file;
  if (!file.Open(path)) return false;
  std::uint8_t riff[12];
  if (!file.Read(0, riff, sizeof riff) || Le32(riff) != kRiff || Le32(riff + 8) != kAviForm) {
    return false;
  }
  // A file cut short keeps a RIFF size beyond its end: read what is there.
  const std::uint64_t riffEnd = std::min<std::uint64_t>(8ull + Le32(riff + 4), file.size());

  // The top-level chunks: the first header list, then the movie data (which may be cut
  // short by the file's end) and idx1.
  AviHeaderList headers;
  bool found = false;
  bool openDml = false;
  std::uint64_t movieBegin = 0;
  std::uint64_t movieEnd = 0;
  Chunk index;
  bool hasIndex = false;
  std::vector<std::pair<std::size_t, Chunk>> superIndexes;  // stream number, its indx
  std::uint64_t offset = sizeof riff;
  for (int count = 0; offset + kChunkHeaderBytes <= riffEnd && count < kMaxChunksPerList; ++count) {
    std::uint8_t header[kChunkHeaderBytes];
    if (!file.Read(offset, header, sizeof header)) break;
    Chunk chunk;
    chunk.id = Le32(header);
    chunk.size = Le32(header + 4);
    chunk.data = offset + kChunkHeaderBytes;
    const bool fits = chunk.size <= riffEnd - chunk.data;
    const std::uint32_t type = ListType(file, chunk);
    if (type == kMovieList) {
      if (!found) break;
      movieBegin = chunk.data + 4;
      movieEnd = fits ? chunk.data + chunk.size : riffEnd;
    } else if (type == kHeaderList && !found) {
      if (!fits) break;
      found = WalkList(file, chunk.data + 4, chunk.data + chunk.size, [&](const Chunk& child) {
        if (ListType(file, child) != kStreamList) return true;
        WalkList(file, child.data + 4, child.data + child.size, [&](const Chunk& part) {
          if (part.id == kSuperIndex) {
            openDml = true;
            superIndexes.emplace_back(headers.streams.size(), part);
          }
          return true;
        });
        return ReadStreamList(file, child, &headers);
      });
      if (!found) break;
    } else if (chunk.id == kOldIndex && fits) {
      index = chunk;
      hasIndex = true;
    }
    if (!fits) break;
    offset = chunk.next();
  }
  if (!found) return false;

  const std::size_t streams = headers.streams.size();
  std::vector<std::int64_t> counts(streams, 0);
  std::vector<bool> broken(streams, false);
  const std::uint64_t movieList = movieBegin >= 4 ? movieBegin - 4 : 0;
  bool counted = !openDml && hasIndex && CountIndexChunks(file, index, movieList, &counts, &broken);
  if (counted && !FirstEntriesPointAtTheirChunks(file, index, movieList, movieEnd, streams)) {
    std::fill(broken.begin(), broken.end(), true);
  }
  MovieWalk walk;
  walk.counts.assign(streams, 0);
  walk.places.resize(streams);
  for (std::size_t i = 0; i < streams; ++i) {
    walk.placesWanted.push_back(broken[i] && headers.streams[i].info.fccType == streamtypeVIDEO);
  }
  if (!openDml && (!counted || std::find(broken.begin(), broken.end(), true) != broken.end())) {
    counted = movieEnd > movieBegin && WalkMovieChunks(file, movieBegin, movieEnd, &walk);
    counts = walk.counts;
  }
  for (std::size_t i = 0; i < streams; ++i) {
    AviStreamHeader& header = headers.streams[i];
    header.indexBroken = broken[i];
    if (counted) header.chunkCount = counts[i];
    if (walk.placesWanted[i]) {
      header.movieChunks =
          std::make_shared<const std::vector<MovieChunk>>(std::move(walk.places[i]));
    }
  }
  // OpenDML: the chunks are those the stream's indexes list and the file holds; a video
  // stream is as long as its super index says.
  for (const auto& [stream, superIndex] : superIndexes) {
    std::int64_t chunks = 0;
    std::int64_t frames = 0;
    if (stream >= streams || !CountOpenDmlChunks(file, superIndex, &chunks, &frames)) continue;
    AviStreamHeader& header = headers.streams[stream];
    header.chunkCount = chunks;
    if (header.info.fccType == streamtypeVIDEO && frames > 0 && frames <= UINT32_MAX) {
      header.info.dwLength = static_cast<std::uint32_t>(frames);
    }
  }
  *list = std::move(headers);
  return true;
}

}  // namespace pelmora
