/*
 * Turns a probed non-AVI file into a MediaFile: it opens the container, copies the video streams'
 * parameters, indexes their packets and fills in an AVI-style header for each stream.
 * OpenMediaFile first looks for a live result under the file's stat key and runs IndexMediaFile
 * only when there is none. The shared map holds weak pointers under a mutex, so a result lives as
 * long as its users do. The demuxer input is closed once indexing ends; decoders open the path
 * again for themselves.
 */
#include "media/media_file.h"

#include <sys/stat.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <tuple>

#include "media/media_container.h"
#include "media/mp4_sample_table.h"

namespace pelmora {

namespace {

// A stored tag of four printable characters ("avc1"), or the codec's name. Transport
// streams store a stream type number, no characters.
std::uint32_t HandlerOf(const AVCodecParameters* codec) {
  bool printable = true;
  // Bytes are tested lowest first, the order MakeFourCC packs them in: a tag of 0x1B fails on its
  // first byte, and H.264 then gets "h264" from its name.
  for (int byte = 0; byte < 4; ++byte) {
    const unsigned character = (codec->codec_tag >> (8 * byte)) & 0xFF;
    printable = printable && character >= 0x20 && character < 0x7F;
  }
  if (printable) return codec->codec_tag;
  char name[4] = {' ', ' ', ' ', ' '};
  if (const char* codecName = avcodec_get_name(codec->codec_id)) {
    // Longer names are cut ("mpeg2video" gives "mpeg"), shorter ones keep their blanks ("vp9"
    // gives "vp9 ").
    std::memcpy(name, codecName, std::min<std::size_t>(4, std::strlen(codecName)));
  }
  return MakeFourCC(name[0], name[1], name[2], name[3]);
}

AVRational FrameRateOf(const AVStream* stream) {
  // An unknown rate has a zero in it (0/1 or 0/0); refusing both keeps dwScale from ever being
  // zero.
  const auto valid = [](AVRational rate) { return rate.num > 0 && rate.den > 0; };
  if (valid(stream->avg_frame_rate)) return stream->avg_frame_rate;
  if (valid(stream->r_frame_rate)) return stream->r_frame_rate;
  return AVRational{25, 1};
}

AVISTREAMINFOA FactsOf(const AVStream* stream, const MediaIndex& index) {
  AVISTREAMINFOA info{};
  info.fccType = streamtypeVIDEO;
  info.fccHandler = HandlerOf(stream->codecpar);
  const AVRational rate = FrameRateOf(stream);
  info.dwRate = static_cast<std::uint32_t>(rate.num);
  info.dwScale = static_cast<std::uint32_t>(rate.den);
  // Capped at the signed maximum, since frame numbers are passed as std::int32_t.
  info.dwLength = static_cast<std::uint32_t>(std::min<std::int64_t>(index.pictures(), INT32_MAX));
  info.rcFrame = {0, 0, stream->codecpar->width, stream->codecpar->height};
  std::snprintf(info.szName, sizeof info.szName, "%s",
                avcodec_get_name(stream->codecpar->codec_id));
  return info;
}

// What identifies an unchanged file.
using FileKey = std::tuple<dev_t, ino_t, off_t, std::int64_t, std::int64_t>;

bool KeyOf(const std::string& path, FileKey* key) {
  struct stat status {};
  // stat follows symbolic links, so two paths to one file give one key. On failure `key` is left
  // as it was.
  if (stat(path.c_str(), &status) != 0) return false;
  *key = FileKey(status.st_dev, status.st_ino, status.st_size, status.st_mtim.tv_sec,
                 status.st_mtim.tv_nsec);
  return true;
}

std::mutex openFilesMutex;
// Call with openFilesMutex held, and keep it while using the returned reference.
std::map<FileKey, std::weak_ptr<const MediaFile>>& OpenFiles() {
  static std::map<FileKey, std::weak_ptr<const MediaFile>> files;
  return files;
}

std::unique_ptr<MediaFile> IndexMediaFile(const std::string& path, const AVInputFormat* format,
                                          const IndexProgress& progress, std::string* failure,
                                          const std::atomic<bool>* cancel) {
  // What the demuxer reports while it reads the stream parameters: for a small file that
  // is all of it.
  ErrorCount openMessages;
  // openMessages is declared before the input, which keeps a pointer to it, so it is destroyed
  // after the input on every return.
  const InputContextPtr input = OpenLocalMedia(path, format, &openMessages);
  if (!input) {
    *failure = "its container cannot be read";
    return nullptr;
  }
  if (std::strcmp(format->name, "mov,mp4,m4a,3gp,3g2,mj2") == 0) {
    *failure = CheckMp4SampleTables(path);
    if (!failure->empty()) return nullptr;
  }
  // Taken before indexing reads the packets: as a new opening of the file finds them.
  std::map<int, std::shared_ptr<const StreamParameters>> parameters;
  for (unsigned i = 0; i < input->nb_streams; ++i) {
    if (input->streams[i]->codecpar->codec_type != AVMEDIA_TYPE_VIDEO) continue;
    auto& copy = parameters[static_cast<int>(i)];
    copy = CopyStreamParameters(input.get(), input->streams[i]);
    if (!copy) {
      *failure = "there is not enough memory to index it";
      return nullptr;
    }
  }
  IndexOutcome indexes = BuildMediaIndexes(input.get(), path, format, progress, cancel,
                                           openMessages.count.load() != 0);
  if (!indexes.failure.empty()) {
    *failure = indexes.failure;
    return nullptr;
  }
  auto file = std::make_unique<MediaFile>();
  file->path = path;
  file->format = format;
  for (auto& [streamIndex, index] : indexes.byStream) {
    MediaVideoStream video;
    video.streamIndex = streamIndex;
    // The facts read the index, so they are taken before the next line moves it away.
    video.info = FactsOf(input->streams[streamIndex], index);
    video.index = std::make_shared<const MediaIndex>(std::move(index));
    video.parameters = parameters[streamIndex];
    file->videos.push_back(std::move(video));
  }
  return file;
}

}  // namespace

std::shared_ptr<const MediaFile> OpenMediaFile(const std::string& path, const AVInputFormat* format,
                                               const IndexProgress& progress, std::string* failure,
                                               const std::atomic<bool>* cancel) {
  FileKey key;
  // Taken before indexing: if the file changes meanwhile, the result is stored under the old key
  // and a later opening does not match it.
  const bool known = KeyOf(path, &key);
  if (known) {
    std::lock_guard<std::mutex> lock(openFilesMutex);
    // Looking up an absent key adds an empty entry, which counts as expired and goes in the sweep
    // below.
    if (std::shared_ptr<const MediaFile> open = OpenFiles()[key].lock()) {
      // The same file opened with another demuxer is indexed anew, and its result replaces this
      // entry.
      if (open->format == format) return open;
    }
  }
  // Indexing runs without the lock, so a long one does not hold up other openings; two first
  // openings of a file at once may each index it.
  std::shared_ptr<const MediaFile> file = IndexMediaFile(path, format, progress, failure, cancel);
  // Failed and cancelled openings are not stored, so the next one tries again.
  if (file && known) {
    std::lock_guard<std::mutex> lock(openFilesMutex);
    auto& files = OpenFiles();
    for (auto entry = files.begin(); entry != files.end();) {
      entry = entry->second.expired() ? files.erase(entry) : std::next(entry);
    }
    files[key] = file;
  }
  return file;
}

}  // namespace pelmora
