#include "media/media_index.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <string>

#include "media/bitstream_order.h"
#include "media/media_container.h"

namespace pelmora {

namespace {

// Errors in a row a decoder may report during the ordering pass before it is given up.
constexpr int kMaxErrorsInARow = 16;
// Packets decoded on open to check that the timestamps order the pictures as the decoder
// puts them out.
constexpr std::int64_t kPacketsChecked = 48;
// Packets a seek may start before the one it is for, to find its way into the stream.
constexpr std::int64_t kFindableReach = 64;
// Bytes read between two progress reports.
constexpr std::int64_t kProgressStep = 4 << 20;

constexpr const char* kCancelled = "its indexing was cancelled";

bool Cancelled(const std::atomic<bool>* cancel) {
  return cancel != nullptr && cancel->load(std::memory_order_relaxed);
}

}  // namespace

void MediaIndex::Add(const AVPacket& packet) {
  MediaPacket entry;
  entry.position = packet.pos;
  entry.size = packet.size;
  entry.dts = packet.dts;
  entry.pts = packet.pts;
  entry.key = (packet.flags & AV_PKT_FLAG_KEY) != 0;
  entry.discard = (packet.flags & AV_PKT_FLAG_DISCARD) != 0;
  if (entry.key) keys_.push_back(static_cast<std::int64_t>(packets_.size()));
  packets_.push_back(entry);
}

void MediaIndex::AddUnreadable(std::int64_t after) {
  MediaPacket entry;
  entry.key = true;
  if (!packets_.empty() && packets_.back().pts != AV_NOPTS_VALUE) {
    entry.pts = packets_.back().pts + after;
  }
  keys_.push_back(static_cast<std::int64_t>(packets_.size()));
  packets_.push_back(entry);
}

void MediaIndex::Drop(std::int64_t decodeOrdinal) {
  packets_[static_cast<std::size_t>(decodeOrdinal)].discard = true;
}

bool MediaIndex::RankByTimestamps() {
  std::vector<std::int64_t> orders;
  orders.reserve(packets_.size());
  for (const MediaPacket& packet : packets_) {
    if (!packet.discard && packet.pts == AV_NOPTS_VALUE) return false;
    orders.push_back(packet.pts);
  }
  RankByOrder(orders);
  return true;
}

void MediaIndex::RankByOrder(const std::vector<std::int64_t>& orders) {
  std::vector<std::int64_t> shown;
  for (std::size_t d = 0; d < packets_.size(); ++d) {
    packets_[d].order = orders[d];
    if (!packets_[d].discard) shown.push_back(static_cast<std::int64_t>(d));
  }
  std::stable_sort(shown.begin(), shown.end(), [&](std::int64_t a, std::int64_t b) {
    return packets_[static_cast<std::size_t>(a)].order <
           packets_[static_cast<std::size_t>(b)].order;
  });
  RankInOrder(shown);
}

bool MediaIndex::StartsAtFirstShownKey() const {
  if (packets_.empty()) return true;
  const MediaPacket& first = packets_.front();
  if (!first.key) return false;
  for (const MediaPacket& packet : packets_) {
    if (!packet.discard && packet.order < first.order) return false;
  }
  return true;
}

bool MediaIndex::TimestampsReorder() const {
  for (std::size_t d = 1; d < packets_.size(); ++d) {
    if (packets_[d].pts != AV_NOPTS_VALUE && packets_[d - 1].pts != AV_NOPTS_VALUE &&
        packets_[d].pts < packets_[d - 1].pts) {
      return true;
    }
  }
  return false;
}

void MediaIndex::RankInOrder(const std::vector<std::int64_t>& decodeOrdinals) {
  for (MediaPacket& packet : packets_) packet.rank = -1;
  decodeOfRank_ = decodeOrdinals;
  for (std::size_t rank = 0; rank < decodeOfRank_.size(); ++rank) {
    packets_[static_cast<std::size_t>(decodeOfRank_[rank])].rank = static_cast<std::int64_t>(rank);
  }
  ChooseIdentity();
}

// Packets are found again by their byte positions. Where the demuxer gives a packet no
// position, or two packets the same one, that packet cannot be found after a seek.
void MediaIndex::ChooseIdentity() {
  byIdentity_.clear();
  std::unordered_map<std::int64_t, int> uses;
  for (const MediaPacket& packet : packets_) {
    if (packet.position >= 0) ++uses[packet.position];
  }
  for (std::size_t d = 0; d < packets_.size(); ++d) {
    const std::int64_t position = packets_[d].position;
    if (position >= 0 && uses[position] == 1) {
      byIdentity_.emplace(position, static_cast<std::int64_t>(d));
    }
  }
  identity_ = byIdentity_.empty() ? Identity::kNone : Identity::kPosition;
}

std::int64_t MediaIndex::Find(const AVPacket& packet) const {
  const auto found = byIdentity_.find(packet.pos);
  if (found == byIdentity_.end() || this->packet(found->second).size != packet.size) return -1;
  return found->second;
}

bool MediaIndex::Findable(std::int64_t decodeOrdinal) const {
  const std::int64_t position = packet(decodeOrdinal).position;
  const auto found = byIdentity_.find(position);
  return found != byIdentity_.end() && found->second == decodeOrdinal;
}

std::int64_t MediaIndex::FindableAtOrBefore(std::int64_t decodeOrdinal) const {
  // A few packets back at most: past that, reading from the top is as good.
  for (std::int64_t d = decodeOrdinal; d >= 0 && d > decodeOrdinal - kFindableReach; --d) {
    if (Findable(d)) return d;
  }
  return -1;
}

std::int64_t MediaIndex::StartFor(std::int64_t n) const {
  const std::int64_t target = DecodeOrdinalOfRank(n);
  auto key = std::upper_bound(keys_.begin(), keys_.end(), target);
  while (key != keys_.begin()) {
    --key;
    const MediaPacket& packet = packets_[static_cast<std::size_t>(*key)];
    // A key picture shown after n starts a GOP whose leading pictures, n among them,
    // refer to the GOP before.
    if (packet.rank <= n) return *key;
  }
  return 0;
}

std::int64_t MediaIndex::KeyBefore(std::int64_t decodeOrdinal) const {
  auto key = std::lower_bound(keys_.begin(), keys_.end(), decodeOrdinal);
  return key == keys_.begin() ? -1 : *(key - 1);
}

namespace {

// The decode ordinals of the stream's pictures in the order its decoder puts them out,
// for the first `limit` packets (all when negative); false when the stream cannot be
// decoded. The pictures are decoded without loop filter and transform, which changes
// nothing in their order.
bool DecodeOrder(const std::string& path, const AVInputFormat* format, int streamIndex,
                 const MediaIndex& index, std::int64_t limit, std::vector<std::int64_t>* order,
                 const IndexProgress& progress = {}, const std::atomic<bool>* cancel = nullptr) {
  const InputContextPtr input = OpenLocalMedia(path, format);
  if (!input || streamIndex >= static_cast<int>(input->nb_streams)) return false;
  const AVStream* stream = input->streams[streamIndex];
  const AVCodec* codec = avcodec_find_decoder(stream->codecpar->codec_id);
  if (codec == nullptr) return false;
  CodecContextPtr decoder(avcodec_alloc_context3(codec));
  if (!decoder || avcodec_parameters_to_context(decoder.get(), stream->codecpar) < 0) return false;
  decoder->skip_loop_filter = AVDISCARD_ALL;
  decoder->skip_idct = AVDISCARD_ALL;
  decoder->thread_type = FF_THREAD_SLICE;
  decoder->thread_count = 1;
  if (avcodec_open2(decoder.get(), codec, nullptr) < 0) return false;
  PacketPtr packet(av_packet_alloc());
  FramePtr frame(av_frame_alloc());
  if (!packet || !frame) return false;

  const std::int64_t packets =
      limit >= 0 ? std::min(limit, index.packetCount()) : index.packetCount();
  std::vector<bool> seen(static_cast<std::size_t>(packets), false);
  std::int64_t sent = 0;
  bool inputEnded = false;
  bool soundSeen = false;
  int errorsInARow = 0;
  for (;;) {
    const int received = avcodec_receive_frame(decoder.get(), frame.get());
    if (received == 0) {
      const std::int64_t d = frame->pts;
      // A damaged picture (errors concealed, references missing) before the first sound
      // one is no frame: it refers to pictures the stream lacks from its start. Later it
      // keeps its place, and fails when it is read.
      soundSeen = soundSeen || !IsDamagedPicture(frame.get());
      if (d >= 0 && d < packets && soundSeen && !seen[static_cast<std::size_t>(d)] &&
          !index.packet(d).discard) {
        seen[static_cast<std::size_t>(d)] = true;
        order->push_back(d);
      }
      av_frame_unref(frame.get());
      continue;
    }
    if (received == AVERROR_EOF || (inputEnded && received == AVERROR(EAGAIN))) break;
    if (received != AVERROR(EAGAIN)) {
      if (++errorsInARow > kMaxErrorsInARow) return false;
      continue;
    }
    errorsInARow = 0;
    if (Cancelled(cancel)) return false;
    if (progress && sent % kPacketsChecked == 0) progress(sent, packets);
    if (sent >= packets || av_read_frame(input.get(), packet.get()) < 0) {
      inputEnded = true;
      avcodec_send_packet(decoder.get(), nullptr);
      continue;
    }
    if (packet->stream_index == streamIndex && packet->size > 0) {
      packet->pts = sent++;
      packet->dts = AV_NOPTS_VALUE;
      avcodec_send_packet(decoder.get(), packet.get());
    }
    av_packet_unref(packet.get());
  }
  return true;
}

// Whether the ranks order the first pictures as the decoder puts them out. Files whose
// timestamps were made up without regard to reordering (a remux that generated them from
// decode order) do not. Where they do, the first pictures that the decoder does not put
// out at all (the leading pictures of a stream that starts at an open-GOP key frame, the
// pictures before its first key frame) are no frames, as they are shown by no player.
bool CheckOrderWithDecoder(const std::string& path, const AVInputFormat* format, int streamIndex,
                           MediaIndex* index) {
  std::vector<std::int64_t> order;
  if (!DecodeOrder(path, format, streamIndex, *index, kPacketsChecked, &order)) return true;
  for (std::size_t i = 1; i < order.size(); ++i) {
    if (index->packet(order[i]).rank <= index->packet(order[i - 1]).rank) return false;
  }
  if (order.empty()) return true;  // nothing decodes: opening the decoder says so
  std::vector<bool> shown(static_cast<std::size_t>(index->packetCount()), false);
  for (const std::int64_t d : order) shown[static_cast<std::size_t>(d)] = true;
  bool dropped = false;
  const std::int64_t checked = std::min(kPacketsChecked, index->packetCount());
  for (std::int64_t d = 0; d < checked; ++d) {
    if (!shown[static_cast<std::size_t>(d)] && !index->packet(d).discard) {
      index->Drop(d);
      dropped = true;
    }
  }
  if (dropped) {
    std::vector<std::int64_t> orders;
    for (std::int64_t d = 0; d < index->packetCount(); ++d)
      orders.push_back(index->packet(d).order);
    index->RankByOrder(orders);
  }
  return true;
}

// Reads the order of the packet's picture from the bitstream, until the timestamps of a
// container that stamps every packet have shown that they reorder the pictures: then
// they are trusted, and the bitstream is not read further.
void FeedBitstreamOrder(const AVPacket& packet, bool stamped, const MediaIndex& index,
                        std::unique_ptr<BitstreamOrder>* bitstream) {
  if (!*bitstream) return;
  const std::int64_t count = index.packetCount();
  if (stamped && count >= 2 && index.packet(count - 1).pts < index.packet(count - 2).pts) {
    bitstream->reset();
    return;
  }
  (*bitstream)->Add(packet);
}

// A stream cut inside a GOP: the pictures before its first key packet refer to pictures
// it lacks, so they are no frames, whatever the decoder makes of them (some put them out
// from made-up references without a flag). Only where a key packet comes among the first
// packets: a stream whose container marks no key packets keeps its pictures.
void DropBeforeFirstKey(MediaIndex* index) {
  const std::int64_t checked = std::min(kPacketsChecked, index->packetCount());
  std::int64_t first = 0;
  while (first < checked && !index->packet(first).key) ++first;
  if (first == 0 || first == checked) return;
  for (std::int64_t d = 0; d < first; ++d) index->Drop(d);
}

// How the pictures of a stream are ordered without a decoding pass over all of it.
// Timestamps serve where the codec never reorders pictures, or where they reorder them
// (so they were not made up from decode order); otherwise the order the bitstream states.
// The decoder is asked only where the stream starts inside a GOP, or the timestamps of a
// reordering codec show no reordering: then the first packets are decoded. Pictures that
// decode on their own are never decoded here.
bool RankWithoutFullDecode(const std::string& path, const AVInputFormat* format, int streamIndex,
                           const AVCodecParameters* codec, const BitstreamOrder* bitstream,
                           MediaIndex* index) {
  const AVCodecDescriptor* descriptor = avcodec_descriptor_get(codec->codec_id);
  const int props = descriptor != nullptr ? descriptor->props : AV_CODEC_PROP_REORDER;
  const bool intraOnly = (props & AV_CODEC_PROP_INTRA_ONLY) != 0;
  const bool reorders = !intraOnly && (props & AV_CODEC_PROP_REORDER) != 0;
  if (!intraOnly) DropBeforeFirstKey(index);
  bool ranked = index->RankByTimestamps();
  bool trusted = ranked && (!reorders || index->TimestampsReorder());
  if (!ranked || (!trusted && bitstream != nullptr)) {
    if (bitstream != nullptr && bitstream->complete() &&
        static_cast<std::int64_t>(bitstream->orders().size()) == index->packetCount()) {
      index->RankByOrder(bitstream->orders());
      ranked = trusted = true;
    } else if (!ranked && !reorders) {
      // Decode order is presentation order.
      std::vector<std::int64_t> orders;
      for (std::int64_t d = 0; d < index->packetCount(); ++d) orders.push_back(d);
      index->RankByOrder(orders);
      ranked = trusted = true;
    }
  }
  if (!ranked) return false;
  if (intraOnly || (trusted && index->StartsAtFirstShownKey())) return true;
  return CheckOrderWithDecoder(path, format, streamIndex, index);
}

}  // namespace

IndexOutcome BuildMediaIndexes(AVFormatContext* input, const std::string& path,
                               const AVInputFormat* format, const IndexProgress& progress,
                               const std::atomic<bool>* cancel) {
  IndexOutcome outcome;
  // The picture order each stream's bitstream states, where it can be read.
  std::map<int, std::unique_ptr<BitstreamOrder>> bitstreams;
  for (unsigned i = 0; i < input->nb_streams; ++i) {
    AVStream* stream = input->streams[i];
    if (stream->codecpar->codec_type == AVMEDIA_TYPE_VIDEO &&
        (stream->disposition & AV_DISPOSITION_ATTACHED_PIC) == 0) {
      outcome.byStream.emplace(static_cast<int>(i), MediaIndex());
      bitstreams.emplace(static_cast<int>(i), BitstreamOrder::For(stream->codecpar));
    } else {
      stream->discard = AVDISCARD_ALL;
    }
  }
  // Containers that stamp every packet.
  const bool stamped = std::strcmp(format->name, "mov,mp4,m4a,3gp,3g2,mj2") == 0 ||
                       std::strcmp(format->name, "matroska,webm") == 0;
  const std::int64_t total =
      input->pb != nullptr ? std::max<std::int64_t>(0, avio_size(input->pb)) : 0;
  std::int64_t reported = -kProgressStep;
  PacketPtr packet(av_packet_alloc());
  if (!packet) {
    outcome.failure = "there is not enough memory to index it";
    return outcome;
  }
  for (;;) {
    if (Cancelled(cancel)) {
      outcome.failure = kCancelled;
      return outcome;
    }
    const int read = av_read_frame(input, packet.get());
    if (read == AVERROR_EOF) break;
    if (read < 0) {
      outcome.failure = "its data cannot be read to the end (damaged or truncated)";
      return outcome;
    }
    const auto index = outcome.byStream.find(packet->stream_index);
    if (index != outcome.byStream.end() && packet->size > 0) {
      index->second.Add(*packet);
      FeedBitstreamOrder(*packet, stamped, index->second, &bitstreams[packet->stream_index]);
    }
    av_packet_unref(packet.get());
    if (progress && input->pb != nullptr) {
      const std::int64_t done = avio_tell(input->pb);
      if (done - reported >= kProgressStep) {
        progress(done, total);
        reported = done;
      }
    }
  }

  // A Y4M file cut inside its last frame: that frame is there, and cannot be read.
  if (std::strcmp(format->name, "yuv4mpegpipe") == 0) {
    for (auto& [streamIndex, index] : outcome.byStream) {
      if (index.packetCount() == 0) continue;
      const MediaPacket& last = index.packet(index.packetCount() - 1);
      if (last.position >= 0 && last.position + last.size < total) index.AddUnreadable(1);
    }
  }

  for (auto& [streamIndex, index] : outcome.byStream) {
    // A container whose own index lists more samples than its data holds is truncated.
    const int listed = avformat_index_get_entries_count(input->streams[streamIndex]);
    const bool indexed = std::strcmp(format->name, "mov,mp4,m4a,3gp,3g2,mj2") == 0;
    if (indexed && listed > index.packetCount()) {
      outcome.failure = "its sample index lists " + std::to_string(listed) +
                        " pictures but its data holds " + std::to_string(index.packetCount()) +
                        " (truncated)";
      return outcome;
    }
    if (RankWithoutFullDecode(path, format, streamIndex, input->streams[streamIndex]->codecpar,
                              bitstreams[streamIndex].get(), &index)) {
      continue;
    }
    std::vector<std::int64_t> order;
    // The decoding pass reports its packets.
    if (!DecodeOrder(path, format, streamIndex, index, -1, &order, progress, cancel)) {
      outcome.failure =
          Cancelled(cancel) ? kCancelled : "the order of its pictures cannot be found";
      return outcome;
    }
    index.RankInOrder(order);
  }
  if (progress) progress(total, total);
  return outcome;
}

}  // namespace pelmora
