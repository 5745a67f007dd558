#include "media/media_index.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <memory>
#include <string>

#include "media/bitstream_order.h"
#include "media/cut_end.h"
#include "media/media_container.h"
#include "media/stepped_frames.h"
#include "media/transport_stream_scan.h"

extern "C" {
#include <libavutil/cpu.h>
}

namespace pelmora {

namespace {

// Errors in a row a decoder may report during the ordering pass before it is given up.
constexpr int kMaxErrorsInARow = 16;
// Packets decoded on open to check that the timestamps order the pictures as the decoder
// puts them out.
constexpr std::int64_t kPacketsChecked = 48;
// Packets a seek may start before the one it is for, to find its way into the stream.
constexpr std::int64_t kFindableReach = 64;
// Pictures a Matroska duration may add past the end of the data, beyond 16 for each read.
constexpr std::int64_t kMaxPicturesCutOff = 4096;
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
  entry.duration = packet.duration;
  if (entry.key) keys_.push_back(static_cast<std::int64_t>(packets_.size()));
  packets_.push_back(entry);
}

void MediaIndex::AddUnreadable(std::int64_t after) {
  MediaPacket entry;
  entry.key = true;
  entry.unreadable = true;
  std::int64_t latest = AV_NOPTS_VALUE;
  for (const MediaPacket& packet : packets_) {
    if (packet.pts != AV_NOPTS_VALUE && (latest == AV_NOPTS_VALUE || packet.pts > latest))
      latest = packet.pts;
  }
  if (latest != AV_NOPTS_VALUE) entry.pts = latest + after;
  std::int64_t order = -1;
  for (const MediaPacket& packet : packets_) order = std::max(order, packet.order);
  entry.order = order + 1;
  keys_.push_back(static_cast<std::int64_t>(packets_.size()));
  packets_.push_back(entry);
  if (!decodeOfRank_.empty()) {
    packets_.back().rank = pictures();
    decodeOfRank_.push_back(packetCount() - 1);
  }
}

void MediaIndex::InsertUnreadable(std::int64_t decodeOrdinal, std::int64_t pts, bool key) {
  MediaPacket entry;
  entry.key = key;
  entry.unreadable = true;
  entry.pts = pts;
  packets_.insert(packets_.begin() + decodeOrdinal, entry);
  ListKeys();
}

void MediaIndex::InsertMissing(std::int64_t decodeOrdinal, std::int64_t order) {
  InsertUnreadable(decodeOrdinal, AV_NOPTS_VALUE, false);
  packets_[static_cast<std::size_t>(decodeOrdinal)].order = order;
}

void MediaIndex::MarkDamaged(std::int64_t decodeOrdinal) {
  packets_[static_cast<std::size_t>(decodeOrdinal)].damaged = true;
}

void MediaIndex::ListKeys() {
  keys_.clear();
  for (std::size_t d = 0; d < packets_.size(); ++d) {
    if (packets_[d].key) keys_.push_back(static_cast<std::int64_t>(d));
  }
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

FrameEntry MediaIndex::Entry(std::int64_t n) const {
  FrameEntry frame;
  if (n < 0 || n >= pictures()) return frame;
  frame.packet = DecodeOrdinalOfRank(n);
  const MediaPacket& listed = packet(frame.packet);
  frame.key = listed.key;
  frame.position = listed.position;
  frame.size = listed.size;
  return frame;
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

// Whether the last packet of a raw HEVC stream is cut short: its decoder reports an error
// when it is decoded from the key packet before it, and none before it. The decoder checks
// where a slice's rows start against the slice's data (the cut a stream's end leaves) only
// on slice threads; on one thread or frame threads it decodes a cut picture without a word.
// At least two threads, whatever the cores, so that the answer does not depend on them.
// The pictures before it that no other refers to are not decoded.
bool LastPictureCutShort(const std::string& path, const AVInputFormat* format, int streamIndex,
                         const MediaIndex& index) {
  const std::int64_t last = index.packetCount() - 1;
  if (last < 0 || index.packet(last).unreadable) return false;
  const std::int64_t start =
      index.packet(last).key ? last : std::max<std::int64_t>(0, index.KeyBefore(last));
  const InputContextPtr input = OpenLocalMedia(path, format);
  if (!input || streamIndex >= static_cast<int>(input->nb_streams)) return false;
  const AVCodec* codec = avcodec_find_decoder(input->streams[streamIndex]->codecpar->codec_id);
  if (codec == nullptr) return false;
  CodecContextPtr decoder(avcodec_alloc_context3(codec));
  if (!decoder ||
      avcodec_parameters_to_context(decoder.get(), input->streams[streamIndex]->codecpar) < 0) {
    return false;
  }
  decoder->skip_loop_filter = AVDISCARD_ALL;
  decoder->skip_frame = AVDISCARD_NONREF;
  decoder->thread_type = FF_THREAD_SLICE;
  decoder->thread_count = std::clamp(av_cpu_count(), 2, 8);
  ErrorCount errors;
  WatchDecoderErrors(decoder.get(), &errors);
  if (avcodec_open2(decoder.get(), codec, nullptr) < 0) return false;
  PacketPtr packet(av_packet_alloc());
  FramePtr frame(av_frame_alloc());
  if (!packet || !frame) return false;
  int before = -1;       // the errors reported before the last packet was sent
  bool refused = false;  // the decoder refused the last packet or failed on it
  const auto drain = [&] {
    int received = 0;
    while ((received = avcodec_receive_frame(decoder.get(), frame.get())) == 0) {
      av_frame_unref(frame.get());
    }
    if (before >= 0 && received != AVERROR(EAGAIN) && received != AVERROR_EOF) refused = true;
  };
  // Straight to the packet before the key packet (the one a seek lands in comes out
  // without its position), else from the top.
  std::int64_t next = 0;  // the decode ordinal of the next packet read; -1: not known yet
  const std::int64_t from = start > 0 ? index.FindableAtOrBefore(start - 1) : -1;
  if (from >= 0 &&
      av_seek_frame(input.get(), -1, index.packet(from).position, AVSEEK_FLAG_BYTE) >= 0) {
    next = -1;
  }
  while (before < 0 && av_read_frame(input.get(), packet.get()) >= 0) {
    const std::int64_t found = packet->stream_index != streamIndex || packet->size <= 0 ? -1
                               : next >= 0                                              ? next
                                           : index.Find(*packet);
    if (found >= 0) {
      next = found + 1;
      while (next < index.packetCount() && index.packet(next).unreadable) ++next;
    }
    if (found >= start && found <= last) {
      if (found == last) {
        before = errors.count.load();
        decoder->skip_frame = AVDISCARD_DEFAULT;
      }
      if (avcodec_send_packet(decoder.get(), packet.get()) < 0 && before >= 0) refused = true;
      drain();
    }
    av_packet_unref(packet.get());
  }
  avcodec_send_packet(decoder.get(), nullptr);
  drain();
  return before == 0 && (errors.count.load() > 0 || refused);
}

// A raw stream cut off at its end: its last packet holds no picture, only what comes
// before one, or (HEVC) its last picture is cut short. That packet fails, or, where it
// gives no frame, one after the last.
void FailCutEnd(const std::string& path, const AVInputFormat* format, int streamIndex,
                const BitstreamOrder* bitstream, MediaIndex* index) {
  if (index->packetCount() == 0) return;
  const bool beforePicture = bitstream != nullptr && bitstream->endsBeforePicture();
  if (!beforePicture && (std::strcmp(format->name, "hevc") != 0 ||
                         !LastPictureCutShort(path, format, streamIndex, *index))) {
    return;
  }
  index->MarkDamaged(index->packetCount() - 1);
  if (index->packet(index->packetCount() - 1).rank < 0) index->AddUnreadable(1);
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
  // A damaged packet fails wherever it is ranked, and whether it comes out proves nothing.
  order.erase(std::remove_if(order.begin(), order.end(),
                             [&](std::int64_t d) { return index->packet(d).damaged; }),
              order.end());
  for (std::size_t i = 1; i < order.size(); ++i) {
    if (index->packet(order[i]).rank <= index->packet(order[i - 1]).rank) return false;
  }
  if (order.empty()) return true;  // nothing decodes: opening the decoder says so
  std::vector<bool> shown(static_cast<std::size_t>(index->packetCount()), false);
  for (const std::int64_t d : order) shown[static_cast<std::size_t>(d)] = true;
  bool dropped = false;
  const std::int64_t checked = std::min(kPacketsChecked, index->packetCount());
  for (std::int64_t d = 0; d < checked; ++d) {
    if (!shown[static_cast<std::size_t>(d)] && !index->packet(d).discard &&
        !index->packet(d).damaged) {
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

// Reads the order of the packet's picture from the bitstream, until the timestamps of an
// MP4, whose sample tables stamp every packet, have shown that they reorder the pictures:
// then they are trusted, and the bitstream is not read further. Matroska's block
// timestamps are read to the end, as a transport stream's are: a damaged block timestamp
// shows as a disagreement with the bitstream.
void FeedBitstreamOrder(const AVPacket& packet, bool tabled, const MediaIndex& index,
                        std::unique_ptr<BitstreamOrder>* bitstream) {
  if (!*bitstream) return;
  const std::int64_t count = index.packetCount();
  if (tabled && count >= 2 && index.packet(count - 1).pts < index.packet(count - 2).pts) {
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
  if (ranked && !intraOnly && !reorders && index->TimestampsReorder()) {
    // A codec that never reorders its pictures shows them in decode order: timestamps
    // that reorder them were damaged.
    std::vector<std::int64_t> orders;
    for (std::int64_t d = 0; d < index->packetCount(); ++d) orders.push_back(d);
    index->RankByOrder(orders);
  }
  if (trusted && bitstream != nullptr && bitstream->complete() &&
      static_cast<std::int64_t>(bitstream->orders().size()) == index->packetCount()) {
    // Where a container that stamps every picture (a transport stream, Matroska) and the
    // bitstream disagree on the order, a timestamp was damaged: the bitstream's order
    // ranks them.
    MediaIndex stated = *index;
    stated.RankByOrder(bitstream->orders());
    for (std::int64_t rank = 0; rank < index->pictures(); ++rank) {
      if (stated.DecodeOrdinalOfRank(rank) != index->DecodeOrdinalOfRank(rank)) {
        index->RankByOrder(bitstream->orders());
        break;
      }
    }
  }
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

// What the demuxer reported of a stream's data while the index was read.
struct DamageSeen {
  std::int64_t firstAt = -1;  // packets of the stream read before the first report, -1 none
  int toMark = 0;             // packets still to take for damaged
  bool since = false;         // a report after the stream's last packet: its end is cut off
  bool placeUnknown = false;  // reported while the file was opened: anywhere in the stream
};

// For each indexed stream, the packets of it a reading of `path` gives before the
// demuxer first reports damage (-1: no report), read without the stream parameters, whose
// reading may have met the damage first.
std::map<int, std::int64_t> FirstReports(const std::string& path, const AVInputFormat* format,
                                         const std::map<int, MediaIndex>& streams) {
  std::map<int, std::int64_t> at;
  const InputContextPtr input = OpenLocalInput(path, format);
  if (!input) return at;
  ErrorCount said;
  WatchDemuxerMessages(input.get(), &said);
  std::map<int, std::int64_t> read;
  PacketPtr packet(av_packet_alloc());
  while (packet) {
    const int got = av_read_frame(input.get(), packet.get());
    if (said.count.load() != 0) {
      for (const auto& [streamIndex, index] : streams) at.emplace(streamIndex, read[streamIndex]);
      break;
    }
    if (got < 0) break;
    if (streams.count(packet->stream_index) != 0 && packet->size > 0) ++read[packet->stream_index];
    av_packet_unref(packet.get());
  }
  WatchDemuxerMessages(input.get(), nullptr);
  return at;
}

// Whether the pictures are ranked by their presentation timestamps, each packet has one.
bool RankedByTimestamps(const MediaIndex& index) {
  for (std::int64_t rank = 0; rank < index.pictures(); ++rank) {
    const MediaPacket& packet = index.packet(index.DecodeOrdinalOfRank(rank));
    if (packet.pts == AV_NOPTS_VALUE) return false;
    if (rank > 0 && packet.pts <= index.packet(index.DecodeOrdinalOfRank(rank - 1)).pts) {
      return false;
    }
  }
  return index.pictures() > 0;
}

// The time from one picture to the next, in the stream's time base, where the stream has
// a constant frame rate: every picture lies on the grid of that step from the first one
// (to a tick, for timestamps rounded to milliseconds), each on a place of its own. 0
// where it has none (a variable frame rate).
double ConstantFrameStep(const AVStream& stream, const MediaIndex& index) {
  AVRational rate = stream.avg_frame_rate;
  if (rate.num <= 0 || rate.den <= 0) rate = stream.r_frame_rate;
  if (rate.num <= 0 || rate.den <= 0 || stream.time_base.num <= 0) return 0;
  const double step = av_q2d(av_inv_q(rate)) / av_q2d(stream.time_base);
  if (!(step >= 2)) return 0;  // too fine a time base to tell a lost picture
  const double tolerance = std::max(1.0, step / 16);
  const std::int64_t first = index.packet(index.DecodeOrdinalOfRank(0)).pts;
  std::int64_t place = 0;
  for (std::int64_t rank = 1; rank < index.pictures(); ++rank) {
    const double offset =
        static_cast<double>(index.packet(index.DecodeOrdinalOfRank(rank)).pts - first);
    const auto next = static_cast<std::int64_t>(std::llround(offset / step));
    if (next <= place || std::abs(offset - static_cast<double>(next) * step) > tolerance) return 0;
    place = next;
  }
  return step;
}

// A transport stream picture whose first start code was damaged: the parser joins it to
// the picture before, with no report (see transport_stream_scan.h). Looked for only where
// the timestamps of a constant frame rate skip a picture, and where every packet the
// demuxer gave starts at a timestamped PES packet: then such a PES packet without a packet
// of its own is a picture lost. The packet that holds it is damaged, and the lost picture
// is placed as if the demuxer had reported damage there. The timestamps rank the pictures:
// the parser reads the joined packet's order from the picture it lost.
void FindJoinedPictures(const std::string& path, const AVStream& stream, MediaIndex* index,
                        DamageSeen* seen) {
  MediaIndex byTime = *index;
  if (!byTime.RankByTimestamps() || !RankedByTimestamps(byTime)) return;
  const double step = ConstantFrameStep(stream, byTime);
  if (step <= 0) return;
  bool skips = false;
  for (std::int64_t rank = 1; rank < byTime.pictures() && !skips; ++rank) {
    const double apart =
        static_cast<double>(byTime.packet(byTime.DecodeOrdinalOfRank(rank)).pts -
                            byTime.packet(byTime.DecodeOrdinalOfRank(rank - 1)).pts);
    skips = std::llround(apart / step) > 1;
  }
  if (!skips) return;
  const std::vector<std::int64_t> starts = TimestampedPesStarts(path, stream.id);
  std::vector<std::int64_t> positions;
  for (std::int64_t d = 0; d < index->packetCount(); ++d) {
    const std::int64_t position = index->packet(d).position;
    if (!std::binary_search(starts.begin(), starts.end(), position)) return;
    positions.push_back(position);
  }
  if (!std::is_sorted(positions.begin(), positions.end())) return;
  bool joined = false;
  for (const std::int64_t start : starts) {
    const auto after = std::lower_bound(positions.begin(), positions.end(), start);
    if (after != positions.end() && *after == start) continue;
    const std::int64_t d = after - positions.begin();
    if (d > 0) index->MarkDamaged(d - 1);
    seen->firstAt = seen->firstAt < 0 ? d : std::min(seen->firstAt, d);
    joined = true;
  }
  if (joined) index->RankByTimestamps();
}

// Whether an MP4 stream lost its display offsets: its bitstream reorders its pictures but
// its timestamps show them in decode order, and its edit list drops pictures by those
// times (the ones decoded first, whatever they show). The bitstream's order ranks the
// others, so the pictures dropped would leave the numbering without a word.
bool DisplayOffsetsLost(const MediaIndex& index, const BitstreamOrder* bitstream) {
  if (bitstream == nullptr || !bitstream->complete() ||
      static_cast<std::int64_t>(bitstream->orders().size()) != index.packetCount() ||
      std::is_sorted(bitstream->orders().begin(), bitstream->orders().end()) ||
      index.TimestampsReorder()) {
    return false;
  }
  for (std::int64_t d = 0; d < index.packetCount(); ++d) {
    if (index.packet(d).discard) return true;
  }
  return false;
}

// A transport stream cut between two PES packets, or an MP4 trimmed by its decode times,
// gives no report: it reads as a shorter stream, except that the pictures decoded after
// the cut but shown before pictures read leave frame times empty (see cut_end.h). Where
// the stream has a constant frame rate and only pictures decoded last are shown after
// each empty time, the end was cut off there: it is taken as damage reported after the
// last packet, so that the lost pictures fail at their places. Where `listsAll` (the
// sample table of an MP4 lists every picture the file holds, trimmed or not), no
// picture is lost past the last one.
void FindCutEnd(const AVStream& stream, const MediaIndex& index, bool listsAll, DamageSeen* seen) {
  if (seen->firstAt >= 0 || !RankedByTimestamps(index)) return;
  const double step = ConstantFrameStep(stream, index);
  if (step <= 0) return;
  bool skips = false;
  for (std::int64_t rank = 1; rank < index.pictures(); ++rank) {
    const double apart = static_cast<double>(index.packet(index.DecodeOrdinalOfRank(rank)).pts -
                                             index.packet(index.DecodeOrdinalOfRank(rank - 1)).pts);
    if (std::llround(apart / step) <= 1) continue;
    if (!ShownOnlyByTheLastDecoded(index.decodeOfRank(), static_cast<std::size_t>(rank),
                                   index.packetCount())) {
      return;
    }
    skips = true;
  }
  if (!skips) return;
  seen->firstAt = index.packetCount();
  seen->since = !listsAll;
}

// Where the demuxer reported damage (a file that ends early, a block it could not read),
// the pictures the container shows are there but the data lacks are read failures at
// their places. Only where the evidence is solid: the stream has a constant frame duration
// and is ranked by its timestamps; then a step of k frame durations between two pictures
// is k - 1 pictures lost, and a Matroska duration that lies past the last picture is the
// pictures cut off its end. Variable frame rates are left alone. The lost pictures are
// put where the demuxer first reported damage in decode order, so that every picture
// decoded after it up to the next key picture fails too. A stream whose end was cut off
// and whose lost pictures cannot be placed gets one unreadable picture after its last:
// its last frame fails.
void PlaceMissingPictures(const AVFormatContext& input, const AVStream& stream,
                          const AVInputFormat* format, const DamageSeen& seen, MediaIndex* index) {
  const AVCodecDescriptor* descriptor = avcodec_descriptor_get(stream.codecpar->codec_id);
  const bool intraOnly =
      descriptor != nullptr && (descriptor->props & AV_CODEC_PROP_INTRA_ONLY) != 0;
  bool endPlaced = false;
  const double step = RankedByTimestamps(*index) ? ConstantFrameStep(stream, *index) : 0;
  if (step > 0) {
    const std::int64_t first = index->packet(index->DecodeOrdinalOfRank(0)).pts;
    const auto placeOf = [&](std::int64_t pts) {
      return static_cast<std::int64_t>(std::llround(static_cast<double>(pts - first) / step));
    };
    const auto ptsOf = [&](std::int64_t place) {
      return first + static_cast<std::int64_t>(std::llround(static_cast<double>(place) * step));
    };
    const std::int64_t reach = ReorderReach(index->decodeOfRank());
    std::vector<std::int64_t> missing;
    // A Matroska stream starts at time 0: pictures on the grid before its first one were
    // lost where the damage came before its first packet.
    const bool matroska = std::strcmp(format->name, "matroska,webm") == 0;
    std::vector<std::int64_t> lostFirst;
    if (matroska && (seen.firstAt == 0 || seen.placeUnknown) && first > 0) {
      const auto before =
          static_cast<std::int64_t>(std::llround(static_cast<double>(first) / step));
      if (std::abs(static_cast<double>(first) - static_cast<double>(before) * step) <= 1) {
        for (std::int64_t place = -before; place < 0; ++place) lostFirst.push_back(ptsOf(place));
      }
    }
    // The data read cleanly before the report proves the frame rate constant: every step
    // in it is one frame. A step of more (a frame rate that changes, frames a recorder
    // dropped) proves nothing, and no picture is placed.
    bool proven = true;
    for (std::int64_t rank = 1; rank < index->pictures(); ++rank) {
      // Pictures shown next to each other that were read after the report, or shortly
      // before it in decode order (those shown around a lost one).
      const std::int64_t read =
          std::max(index->DecodeOrdinalOfRank(rank - 1), index->DecodeOrdinalOfRank(rank));
      const bool clean = !seen.placeUnknown && read < seen.firstAt - reach;
      const std::int64_t before = placeOf(index->packet(index->DecodeOrdinalOfRank(rank - 1)).pts);
      const std::int64_t after = placeOf(index->packet(index->DecodeOrdinalOfRank(rank)).pts);
      if (clean && after - before > 1) {
        proven = false;
        missing.clear();
        lostFirst.clear();
        break;
      }
      for (std::int64_t place = before + 1; place < after; ++place) missing.push_back(ptsOf(place));
    }
    const std::int64_t last =
        placeOf(index->packet(index->DecodeOrdinalOfRank(index->pictures() - 1)).pts);
    if (proven && seen.since && matroska && input.duration != AV_NOPTS_VALUE &&
        input.duration > 0) {
      const auto end = static_cast<double>(
          av_rescale_q(input.duration, AV_TIME_BASE_Q, stream.time_base) - first);
      // A bound, so that a duration damaged to years adds no billions of pictures.
      std::int64_t room = 16 * index->packetCount() + kMaxPicturesCutOff;
      std::int64_t place = last + 1;
      for (; (static_cast<double>(place) + 0.5) * step < end && room > 0; ++place, --room) {
        missing.push_back(ptsOf(place));
      }
      // Placed when the duration ends where the pictures do.
      endPlaced = (static_cast<double>(place) + 0.5) * step >= end;
    }
    std::int64_t at = std::min(seen.firstAt, index->packetCount());
    if (seen.placeUnknown && !missing.empty()) {
      // Where the report came is not known: right after the key packet of the first
      // picture lost, the earliest its packet can have been.
      std::int64_t keyAt = 0;
      for (std::int64_t rank = 0; rank < index->pictures(); ++rank) {
        const std::int64_t d = index->DecodeOrdinalOfRank(rank);
        if (index->packet(d).pts > missing.front()) break;
        if (index->packet(d).key) keyAt = d + 1;
      }
      at = std::min(at, keyAt);
    }
    for (auto pts = missing.rbegin(); pts != missing.rend(); ++pts) {
      index->InsertUnreadable(at, *pts, intraOnly);
    }
    for (auto pts = lostFirst.rbegin(); pts != lostFirst.rend(); ++pts) {
      index->InsertUnreadable(0, *pts, true);
    }
    if (!missing.empty() || !lostFirst.empty()) index->RankByTimestamps();
  }
  if (seen.since && !endPlaced) {
    index->AddUnreadable(step > 0 ? static_cast<std::int64_t>(std::llround(step)) : 1);
  }
}

// A raw stream's packets are the parser's: one it reports it cannot read is damaged. One
// whose order it cannot read has a guessed place, which moves the pictures between it and
// its own: every picture decoded after its key packet fails (and the key picture too,
// unless it is shown before that place).
void FailMisreadPictures(const BitstreamOrder& bitstream, MediaIndex* index) {
  for (const std::int64_t d : bitstream.misread()) index->MarkDamaged(d);
  for (const BitstreamOrder::Unplaced& picture : bitstream.unplaced()) {
    index->MarkDamaged(picture.failsFrom);
  }
}

// A raw stream, which states no times, shows the pictures it lost by its picture order
// counts: each is a read failure at its place (see bitstream_order.h).
void PlaceMissingByPictureOrder(const BitstreamOrder& bitstream, MediaIndex* index) {
  std::vector<MissingPicture> missing = MissingByPictureOrder(*index, bitstream);
  if (missing.empty()) return;
  // The latest first, so that the decode ordinals of the others still hold.
  std::sort(missing.begin(), missing.end(), [](const MissingPicture& a, const MissingPicture& b) {
    return a.decodeOrdinal > b.decodeOrdinal;
  });
  for (const MissingPicture& picture : missing)
    index->InsertMissing(picture.decodeOrdinal, picture.order);
  std::vector<std::int64_t> orders;
  for (std::int64_t d = 0; d < index->packetCount(); ++d) orders.push_back(index->packet(d).order);
  index->RankByOrder(orders);
}
}  // namespace

IndexOutcome BuildMediaIndexes(AVFormatContext* input, const std::string& path,
                               const AVInputFormat* format, const IndexProgress& progress,
                               const std::atomic<bool>* cancel, bool damagedAtOpen) {
  IndexOutcome outcome;
  // Raw H.264/HEVC: ranked by the picture order counts, since no packet has a time.
  const bool raw = std::strcmp(format->name, "h264") == 0 || std::strcmp(format->name, "hevc") == 0;
  // The picture order each stream's bitstream states, where it can be read.
  std::map<int, std::unique_ptr<BitstreamOrder>> bitstreams;
  for (unsigned i = 0; i < input->nb_streams; ++i) {
    AVStream* stream = input->streams[i];
    if (stream->codecpar->codec_type == AVMEDIA_TYPE_VIDEO &&
        (stream->disposition & AV_DISPOSITION_ATTACHED_PIC) == 0) {
      outcome.byStream.emplace(static_cast<int>(i), MediaIndex());
      bitstreams.emplace(static_cast<int>(i), BitstreamOrder::For(stream->codecpar, raw));
    } else {
      stream->discard = AVDISCARD_ALL;
    }
  }
  // Containers whose sample tables stamp every packet.
  const bool tabled = std::strcmp(format->name, "mov,mp4,m4a,3gp,3g2,mj2") == 0;
  const std::int64_t total =
      input->pb != nullptr ? std::max<std::int64_t>(0, avio_size(input->pb)) : 0;
  std::int64_t reported = -kProgressStep;
  PacketPtr packet(av_packet_alloc());
  if (!packet) {
    outcome.failure = "there is not enough memory to index it";
    return outcome;
  }
  // What the demuxer reports while it reads is damage it met. Only in the containers whose
  // demuxers report lost or cut data and have no index of their own to check: an MP4's
  // sample tables are checked before.
  const bool watched =
      std::strcmp(format->name, "matroska,webm") == 0 || std::strcmp(format->name, "mpegts") == 0 ||
      std::strcmp(format->name, "mpeg") == 0 || std::strcmp(format->name, "yuv4mpegpipe") == 0;
  ErrorCount said;
  if (watched) WatchDemuxerMessages(input, &said);
  // The caller's input outlives `said`: it stops counting on every way out.
  const std::unique_ptr<AVFormatContext, void (*)(AVFormatContext*)> unwatch(
      input, [](AVFormatContext* context) { WatchDemuxerMessages(context, nullptr); });
  int heard = 0;
  std::map<int, DamageSeen> damage;
  // Containers whose packets a parser assembles from pieces: the damage a report is about
  // may reach into the packet after the next one.
  const bool parsed =
      std::strcmp(format->name, "mpegts") == 0 || std::strcmp(format->name, "mpeg") == 0 ||
      std::strcmp(format->name, "h264") == 0 || std::strcmp(format->name, "hevc") == 0;
  SteppedFrames frames(path, format);
  for (;;) {
    if (Cancelled(cancel)) {
      outcome.failure = kCancelled;
      return outcome;
    }
    const int read = frames.Read(input, packet.get());
    if (said.count.load() != heard) {
      heard = said.count.load();
      for (auto& [streamIndex, index] : outcome.byStream) {
        DamageSeen& seen = damage[streamIndex];
        // The demuxer may have read on into what it then reported (a block longer than
        // what follows, a frame of a file cut short): the packet before is damaged too.
        if (index.packetCount() > 0) index.MarkDamaged(index.packetCount() - 1);
        seen.toMark = parsed ? 2 : 1;
        seen.since = true;
        if (seen.firstAt < 0) seen.firstAt = index.packetCount();
      }
    }
    if (read == AVERROR_EOF) break;
    if (read < 0) {
      // Data that cannot be read: the stream ends early, and its last packet may hold
      // what was read on into.
      for (auto& [streamIndex, index] : outcome.byStream) {
        DamageSeen& seen = damage[streamIndex];
        if (index.packetCount() > 0) index.MarkDamaged(index.packetCount() - 1);
        seen.since = true;
        if (seen.firstAt < 0) seen.firstAt = index.packetCount();
      }
      break;
    }
    const auto index = outcome.byStream.find(packet->stream_index);
    if (index != outcome.byStream.end() && packet->size > 0) {
      index->second.Add(*packet);
      FeedBitstreamOrder(*packet, tabled, index->second, &bitstreams[packet->stream_index]);
      DamageSeen& seen = damage[packet->stream_index];
      seen.since = false;
      if (seen.toMark > 0) {
        index->second.MarkDamaged(index->second.packetCount() - 1);
        --seen.toMark;
      }
    }
    av_packet_unref(packet.get());
    if (progress && input->pb != nullptr) {
      const std::int64_t done = std::max(avio_tell(input->pb), frames.reached());
      if (done - reported >= kProgressStep) {
        progress(done, total);
        reported = done;
      }
    }
  }

  if (watched && damagedAtOpen) {
    // Damage reported before the pass (the stream parameters were read from all of a
    // small file): a second reading, without them, finds where.
    std::map<int, std::int64_t> at = FirstReports(path, format, outcome.byStream);
    for (auto& [streamIndex, index] : outcome.byStream) {
      DamageSeen& seen = damage[streamIndex];
      const auto found = at.find(streamIndex);
      const std::int64_t firstAt = found != at.end() ? found->second : -1;
      if (firstAt < 0 || firstAt > index.packetCount()) {
        // Not found again: anywhere, and the end may be cut off.
        seen.since = true;
        seen.placeUnknown = true;
        if (seen.firstAt < 0) seen.firstAt = index.packetCount();
        continue;
      }
      if (firstAt > 0) index.MarkDamaged(firstAt - 1);
      if (firstAt < index.packetCount()) index.MarkDamaged(firstAt);
      if (parsed && firstAt + 1 < index.packetCount()) index.MarkDamaged(firstAt + 1);
      seen.since = seen.since || firstAt == index.packetCount();
      seen.firstAt = seen.firstAt < 0 ? firstAt : std::min(seen.firstAt, firstAt);
    }
  }
  // A transport stream cut inside one of its packets: the last packet of each stream is
  // cut short.
  if (std::strcmp(format->name, "mpegts") == 0 && total > 0 && total % 188 != 0 &&
      total % 192 != 0 && total % 204 != 0) {
    for (auto& [streamIndex, index] : outcome.byStream) {
      if (index.packetCount() > 0) index.MarkDamaged(index.packetCount() - 1);
      DamageSeen& seen = damage[streamIndex];
      seen.since = true;
      if (seen.firstAt < 0) seen.firstAt = index.packetCount();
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
    if (indexed && DisplayOffsetsLost(index, bitstreams[streamIndex].get())) {
      outcome.failure = "its sample table is damaged (its display offsets are missing)";
      return outcome;
    }
    if (raw && bitstreams[streamIndex] != nullptr && bitstreams[streamIndex]->complete()) {
      FailMisreadPictures(*bitstreams[streamIndex], &index);
    }
    if (RankWithoutFullDecode(path, format, streamIndex, input->streams[streamIndex]->codecpar,
                              bitstreams[streamIndex].get(), &index)) {
      if (std::strcmp(format->name, "mpegts") == 0) {
        FindJoinedPictures(path, *input->streams[streamIndex], &index, &damage[streamIndex]);
      }
      if (std::strcmp(format->name, "mpegts") == 0 || indexed) {
        FindCutEnd(*input->streams[streamIndex], index, indexed, &damage[streamIndex]);
      }
      const auto seen = damage.find(streamIndex);
      if (seen != damage.end() && seen->second.firstAt >= 0) {
        PlaceMissingPictures(*input, *input->streams[streamIndex], format, seen->second, &index);
      }
      const BitstreamOrder* bitstream = bitstreams[streamIndex].get();
      if (raw && bitstream != nullptr && bitstream->complete()) {
        PlaceMissingByPictureOrder(*bitstream, &index);
      }
      if (raw) FailCutEnd(path, format, streamIndex, bitstream, &index);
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
    const auto seen = damage.find(streamIndex);
    if (seen != damage.end() && seen->second.since) index.AddUnreadable(1);
    if (raw) FailCutEnd(path, format, streamIndex, bitstreams[streamIndex].get(), &index);
  }
  if (progress) progress(total, total);
  return outcome;
}

}  // namespace pelmora
