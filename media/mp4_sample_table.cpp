#include "media/mp4_sample_table.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <numeric>
#include <vector>

#include "media/cut_end.h"

namespace pelmora {

namespace {

// The movie box is read whole; past this size the tables are not checked.
constexpr std::uint64_t kMaxMovieBox = 64u << 20;
// Past this many pictures a track's times are not checked.
constexpr std::int64_t kMaxTimedPictures = 1 << 22;

using Bytes = std::vector<std::uint8_t>;

constexpr std::uint32_t Tag(const char (&name)[5]) {
  return static_cast<std::uint32_t>(name[0]) << 24 | static_cast<std::uint32_t>(name[1]) << 16 |
         static_cast<std::uint32_t>(name[2]) << 8 | static_cast<std::uint32_t>(name[3]);
}

std::uint64_t ReadBig(const std::uint8_t* at, int bytes) {
  std::uint64_t value = 0;
  for (int i = 0; i < bytes; ++i) value = value << 8 | at[i];
  return value;
}

// A box inside the movie box: its type and where its body lies in the buffer.
struct Box {
  std::uint32_t type = 0;
  std::size_t body = 0;
  std::size_t end = 0;
  std::size_t size() const { return end - body; }
};

// The boxes directly inside [begin, end) of `data`, up to the first that does not fit.
std::vector<Box> Children(const Bytes& data, std::size_t begin, std::size_t end) {
  std::vector<Box> boxes;
  for (std::size_t at = begin; end - at >= 8;) {
    std::uint64_t size = ReadBig(&data[at], 4);
    std::size_t header = 8;
    if (size == 1) {
      if (end - at < 16) break;
      size = ReadBig(&data[at + 8], 8);
      header = 16;
    } else if (size == 0) {
      size = end - at;
    }
    if (size < header || size > end - at) break;
    boxes.push_back(Box{static_cast<std::uint32_t>(ReadBig(&data[at + 4], 4)), at + header,
                        at + static_cast<std::size_t>(size)});
    at += static_cast<std::size_t>(size);
  }
  return boxes;
}

const Box* Child(const Bytes& data, const Box& parent, std::uint32_t type,
                 std::vector<Box>* storage) {
  *storage = Children(data, parent.body, parent.end);
  for (const Box& box : *storage) {
    if (box.type == type) return &box;
  }
  return nullptr;
}

// The box at the path of types below `parent`, or null.
bool Descend(const Bytes& data, Box parent, std::initializer_list<std::uint32_t> path, Box* found) {
  std::vector<Box> storage;
  for (const std::uint32_t type : path) {
    const Box* child = Child(data, parent, type, &storage);
    if (child == nullptr) return false;
    parent = *child;
  }
  *found = parent;
  return true;
}

// The movie box of the file, read whole; empty when there is none or it is too large.
Bytes ReadMovieBox(const std::string& path, std::uint64_t* fileSize) {
  std::ifstream file(path, std::ios::binary);
  file.seekg(0, std::ios::end);
  *fileSize = static_cast<std::uint64_t>(std::max<std::streamoff>(0, file.tellg()));
  std::uint64_t at = 0;
  while (at + 8 <= *fileSize) {
    std::uint8_t header[16];
    file.seekg(static_cast<std::streamoff>(at));
    if (!file.read(reinterpret_cast<char*>(header), 8)) break;
    std::uint64_t size = ReadBig(header, 4);
    std::uint64_t headerSize = 8;
    if (size == 1) {
      if (!file.read(reinterpret_cast<char*>(header + 8), 8)) break;
      size = ReadBig(header + 8, 8);
      headerSize = 16;
    } else if (size == 0) {
      size = *fileSize - at;
    }
    if (size < headerSize || size > *fileSize - at) break;
    if (ReadBig(header + 4, 4) == Tag("moov")) {
      if (size > kMaxMovieBox) break;
      Bytes movie(static_cast<std::size_t>(size));
      file.seekg(static_cast<std::streamoff>(at));
      if (!file.read(reinterpret_cast<char*>(movie.data()), static_cast<std::streamsize>(size))) {
        break;
      }
      return movie;
    }
    at += size;
  }
  return {};
}

// The end of the media times the track's edit list shows, in the media's time scale, or -1
// where it states none (no edit list, more than one edit that shows media, an edit to the
// end). The demuxer drops the pictures shown past it.
std::int64_t EditEnd(const Bytes& data, const Box& track, std::uint64_t movieScale,
                     std::uint64_t mediaScale) {
  Box edits;
  if (movieScale == 0 || !Descend(data, track, {Tag("edts"), Tag("elst")}, &edits) ||
      edits.size() < 8) {
    return -1;
  }
  const bool wide = data[edits.body] == 1;
  const std::size_t width = wide ? 8 : 4;
  const std::uint64_t entries = ReadBig(&data[edits.body + 4], 4);
  if (edits.size() < 8 + entries * (2 * width + 4)) return -1;
  std::int64_t end = -1;
  for (std::size_t i = 0; i < entries; ++i) {
    const std::uint8_t* entry = &data[edits.body + 8 + i * (2 * width + 4)];
    const std::uint64_t duration = ReadBig(entry, static_cast<int>(width));
    const std::uint64_t time = ReadBig(entry + width, static_cast<int>(width));
    const bool empty = wide ? time == ~0ULL : time == 0xFFFFFFFFULL;  // a time of -1
    if (empty) continue;
    if (end >= 0 || duration == 0 || duration > (1ULL << 40) || time > (1ULL << 40)) return -1;
    const unsigned __int128 scaled =
        static_cast<unsigned __int128>(duration) * mediaScale / movieScale;
    if (scaled > (1ULL << 62)) return -1;
    end = static_cast<std::int64_t>(time + static_cast<std::uint64_t>(scaled));
  }
  return end;
}

// Why the time and display-offset tables of a track of `pictures` samples cannot be
// right, in words, or "". The demuxer takes them as they are: a damaged one moves
// pictures out of order, onto one another, or past the track's end, where they are
// dropped, and the file reads short or in another order without a word. `editEnd`: the
// media time the edit list ends the track at, or -1.
std::string CheckTimes(const Bytes& data, const Box& table, const Box& times, std::int64_t timed,
                       std::int64_t pictures, std::uint64_t trackDuration, std::int64_t editEnd) {
  // Each picture's duration in decode order; past the table the last one repeats, as the
  // demuxer reads it.
  std::vector<std::int64_t> durations;
  durations.reserve(static_cast<std::size_t>(pictures));
  for (std::int64_t i = 0; i < timed && static_cast<std::int64_t>(durations.size()) < pictures;
       ++i) {
    const std::uint8_t* entry = &data[times.body + 8 + 8 * static_cast<std::size_t>(i)];
    const std::int64_t count =
        std::min<std::int64_t>(static_cast<std::int64_t>(ReadBig(entry, 4)),
                               pictures - static_cast<std::int64_t>(durations.size()));
    durations.insert(durations.end(), static_cast<std::size_t>(count),
                     static_cast<std::int64_t>(ReadBig(entry + 4, 4)));
  }
  if (durations.empty()) return "";
  durations.resize(static_cast<std::size_t>(pictures), durations.back());
  // Decode times; the last picture may last no time, the others must.
  std::vector<std::int64_t> shown(durations.size());
  std::int64_t at = 0;
  for (std::size_t i = 0; i < durations.size(); ++i) {
    shown[i] = at;
    if (i + 1 == durations.size()) break;
    if (durations[i] == 0) return "picture " + std::to_string(i) + " has no duration";
    at += durations[i];
  }
  // The media header states the track's duration; muxers state it as long as the
  // pictures' times or longer (an edit that cut the start).
  if (trackDuration > 0 && static_cast<std::uint64_t>(at) > trackDuration + trackDuration / 4) {
    return "its pictures' times run past the track's end";
  }

  Box offsets;
  std::vector<Box> storage;
  const Box* found = Child(data, table, Tag("ctts"), &storage);
  if (found != nullptr && found->size() >= 8) {
    offsets = *found;
    const std::uint64_t entries = ReadBig(&data[offsets.body + 4], 4);
    if (offsets.size() < 8 + 8 * entries) return "cut short";
    std::int64_t listed = 0;
    for (std::size_t i = 0; i < entries; ++i) {
      const std::uint8_t* entry = &data[offsets.body + 8 + 8 * i];
      const std::int64_t count = static_cast<std::int64_t>(ReadBig(entry, 4));
      // Read as signed in either version, as the demuxer does; pictures past the
      // table are shown at their decode times.
      const std::int64_t offset = static_cast<std::int32_t>(ReadBig(entry + 4, 4));
      for (std::int64_t n = 0; n < count && listed + n < pictures; ++n) {
        shown[static_cast<std::size_t>(listed + n)] += offset;
      }
      listed += count;
    }
    if (listed > pictures) {
      return "it shows " + std::to_string(listed) + " pictures but holds " +
             std::to_string(pictures);
    }
  }
  // Pictures are shown near their place in the stream, the pictures a decoder holds back
  // at most apart.
  const std::int64_t longest = *std::max_element(durations.begin(), durations.end());
  std::int64_t decoded = 0;
  for (std::size_t i = 0; i < shown.size(); ++i) {
    if (std::abs(shown[i] - decoded) > 32 * longest) {
      return "picture " + std::to_string(i) + " is shown far from its place";
    }
    decoded += durations[i];
  }
  // At a constant frame rate every picture is shown at a frame time (of the last
  // picture's grid). One off it by less than half a frame keeps its order and is taken
  // at the nearest; two that come to one frame time were moved.
  const std::int64_t step = durations.front();
  const bool constant = step > 0 && std::all_of(durations.begin(), durations.end() - 1,
                                                [&](std::int64_t d) { return d == step; });
  if (constant) {
    const std::int64_t grid = shown.back();
    for (std::int64_t& time : shown) {
      const std::int64_t twice = 2 * (time - grid) + step;
      const std::int64_t frames = twice / (2 * step) - (twice % (2 * step) < 0 ? 1 : 0);
      time = grid + frames * step;
    }
  }
  std::vector<std::int64_t> byTime(shown.size());
  std::iota(byTime.begin(), byTime.end(), 0);
  std::stable_sort(byTime.begin(), byTime.end(), [&](std::int64_t a, std::int64_t b) {
    return shown[static_cast<std::size_t>(a)] < shown[static_cast<std::size_t>(b)];
  });
  const auto apart = [&](std::size_t i) {
    return shown[static_cast<std::size_t>(byTime[i])] -
           shown[static_cast<std::size_t>(byTime[i - 1])];
  };
  for (std::size_t i = 1; i < byTime.size(); ++i) {
    if (apart(i) == 0) return "two pictures are shown at the same time";
  }
  // At a constant frame rate the pictures the edit shows take every frame time from the
  // first to the last: a picture moved past the others, onto a time none shows, leaves its
  // own time empty and the pictures after it shifted by one. A file cut off after a
  // reference picture leaves times empty too, which its index fails at their places.
  if (!constant) return "";
  std::size_t kept = byTime.size();
  while (editEnd >= 0 && kept > 0 && shown[static_cast<std::size_t>(byTime[kept - 1])] >= editEnd) {
    --kept;
  }
  const std::vector<std::int64_t> edited(byTime.begin(),
                                         byTime.begin() + static_cast<std::ptrdiff_t>(kept));
  for (std::size_t i = 1; i < kept; ++i) {
    if (apart(i) != step &&
        !ShownOnlyByTheLastDecoded(edited, i, static_cast<std::int64_t>(byTime.size()))) {
      return "no picture is shown at frame " + std::to_string(i);
    }
  }
  // A picture moved past the edit's end, where the demuxer drops it, leaves the frame
  // times up to that end empty.
  if (kept > 0 && kept < byTime.size() &&
      editEnd - shown[static_cast<std::size_t>(byTime[kept - 1])] > step + step / 2) {
    return "no picture is shown at frame " + std::to_string(kept);
  }
  return "";
}

// Why the video track `track` cannot be trusted, or "".
std::string CheckTrack(const Bytes& data, const Box& track, std::uint64_t movieScale,
                       std::uint64_t fileSize) {
  Box handler;
  if (!Descend(data, track, {Tag("mdia"), Tag("hdlr")}, &handler) || handler.size() < 12 ||
      ReadBig(&data[handler.body + 8], 4) != Tag("vide")) {
    return "";
  }
  Box table;
  if (!Descend(data, track, {Tag("mdia"), Tag("minf"), Tag("stbl")}, &table)) return "";
  const auto count = [&](std::uint32_t type, std::size_t at, Box* box) -> std::int64_t {
    std::vector<Box> storage;
    const Box* found = Child(data, table, type, &storage);
    if (found == nullptr || found->size() < at + 4) return -1;
    *box = *found;
    return static_cast<std::int64_t>(ReadBig(&data[found->body + at], 4));
  };
  const std::string damaged = "its sample table is damaged (";
  Box sizes;
  const std::int64_t sized = count(Tag("stsz"), 8, &sizes);
  Box times;
  const std::int64_t timed = count(Tag("stts"), 4, &times);
  if (sized <= 0 && timed <= 0) return "";  // a fragmented file: the samples are elsewhere

  // The data reference the first sample description names.
  Box descriptions;
  Box references;
  if (count(Tag("stsd"), 4, &descriptions) > 0 &&
      Descend(data, track, {Tag("mdia"), Tag("minf"), Tag("dinf"), Tag("dref")}, &references)) {
    const std::vector<Box> entries = Children(data, descriptions.body + 8, descriptions.end);
    const std::vector<Box> places = Children(data, references.body + 8, references.end);
    if (!entries.empty() && entries.front().size() >= 8) {
      const std::uint64_t reference = ReadBig(&data[entries.front().body + 6], 2);
      if (reference >= 1 && reference <= places.size()) {
        const Box& place = places[static_cast<std::size_t>(reference - 1)];
        // Flag 1: the data is in this file.
        if (place.size() < 4 || (ReadBig(&data[place.body], 4) & 1) == 0) {
          return "its pictures' data is in another file, which is not read";
        }
      }
    }
  }

  Box media;
  std::uint64_t trackDuration = 0;
  std::uint64_t mediaScale = 0;
  if (Descend(data, track, {Tag("mdia"), Tag("mdhd")}, &media) && media.size() >= 24) {
    const bool wide = data[media.body] == 1;  // version 1: 64-bit times
    const std::size_t at = wide ? 20 : 12;
    if (media.size() >= at + 4) mediaScale = ReadBig(&data[media.body + at], 4);
    if (media.size() >= at + 4 && mediaScale == 0) return damaged + "its time scale is 0)";
    const int width = wide ? 8 : 4;
    if (media.size() >= at + 4 + width) trackDuration = ReadBig(&data[media.body + at + 4], width);
  }

  std::int64_t timedSamples = 0;
  if (timed > 0) {
    if (times.size() < 8 + 8 * static_cast<std::uint64_t>(timed)) return damaged + "cut short)";
    for (std::int64_t i = 0; i < timed; ++i) {
      timedSamples += static_cast<std::int64_t>(
          ReadBig(&data[times.body + 8 + 8 * static_cast<std::size_t>(i)], 4));
    }
  }
  if (sized >= 0 && sized < timedSamples) {
    return damaged + "it times " + std::to_string(timedSamples) + " pictures but sizes " +
           std::to_string(sized) + ")";
  }
  if (sized > 0 && ReadBig(&data[sizes.body + 4], 4) == 0) {
    if (sizes.size() < 12 + 4 * static_cast<std::uint64_t>(sized)) return damaged + "cut short)";
    for (std::int64_t i = 0; i < sized; ++i) {
      if (ReadBig(&data[sizes.body + 12 + 4 * static_cast<std::size_t>(i)], 4) > fileSize) {
        return damaged + "picture " + std::to_string(i) + " is listed as larger than the file)";
      }
    }
  }

  // The chunks must hold every sample: each run of chunks, up to the next run's first
  // chunk or the last chunk, holds its samples per chunk in each.
  Box chunks;
  Box offsets;
  std::int64_t chunkCount = count(Tag("stco"), 4, &offsets);
  if (chunkCount < 0) chunkCount = count(Tag("co64"), 4, &offsets);
  const std::int64_t runs = count(Tag("stsc"), 4, &chunks);
  if (sized > 0 && chunkCount >= 0 && runs >= 0) {
    if (chunks.size() < 8 + 12 * static_cast<std::uint64_t>(runs)) return damaged + "cut short)";
    std::int64_t placed = 0;
    for (std::int64_t i = 0; i < runs && placed < sized; ++i) {
      const std::uint8_t* run = &data[chunks.body + 8 + 12 * static_cast<std::size_t>(i)];
      const std::int64_t first = static_cast<std::int64_t>(ReadBig(run, 4));
      const std::int64_t next =
          i + 1 < runs ? static_cast<std::int64_t>(ReadBig(run + 12, 4)) : chunkCount + 1;
      const std::int64_t inRun = std::max<std::int64_t>(0, std::min(next, chunkCount + 1) - first);
      const std::int64_t perChunk = static_cast<std::int64_t>(ReadBig(run + 4, 4));
      placed = inRun > 0 && perChunk > (sized - placed) / inRun ? sized : placed + inRun * perChunk;
    }
    if (placed < sized) {
      return damaged + "its chunks hold " + std::to_string(placed) + " of " +
             std::to_string(sized) + " pictures)";
    }
  }
  const std::int64_t pictures = sized > 0 ? sized : timedSamples;
  if (pictures > 0 && pictures <= kMaxTimedPictures) {
    const std::string timing = CheckTimes(data, table, times, timed, pictures, trackDuration,
                                          EditEnd(data, track, movieScale, mediaScale));
    if (!timing.empty()) return damaged + timing + ")";
  }
  return "";
}

}  // namespace

std::string CheckMp4SampleTables(const std::string& path) {
  std::uint64_t fileSize = 0;
  const Bytes movie = ReadMovieBox(path, &fileSize);
  if (movie.empty()) return "";
  const std::vector<Box> top = Children(movie, 0, movie.size());
  if (top.empty()) return "";
  // The movie's time scale, which edit lists count in.
  std::uint64_t movieScale = 0;
  Box header;
  if (Descend(movie, top.front(), {Tag("mvhd")}, &header) && header.size() >= 24) {
    movieScale = ReadBig(&movie[header.body + (movie[header.body] == 1 ? 20 : 12)], 4);
  }
  for (const Box& box : Children(movie, top.front().body, top.front().end)) {
    if (box.type != Tag("trak")) continue;
    const std::string failure = CheckTrack(movie, box, movieScale, fileSize);
    if (!failure.empty()) return failure;
  }
  return "";
}

}  // namespace pelmora
