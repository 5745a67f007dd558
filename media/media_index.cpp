#include "media/media_index.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "media/media_container.h"

namespace pelmora {

namespace {

// Errors in a row a decoder may report during the ordering pass before it is given up.
constexpr int kMaxErrorsInARow = 16;
// Packets decoded on open to check that the timestamps order the pictures as the decoder
// puts them out.
constexpr std::int64_t kPacketsChecked = 48;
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
  entry.dts = packet.dts;
  entry.pts = packet.pts;
  entry.key = (packet.flags & AV_PKT_FLAG_KEY) != 0;
  entry.discard = (packet.flags & AV_PKT_FLAG_DISCARD) != 0;
  if (entry.key) keys_.push_back(static_cast<std::int64_t>(packets_.size()));
  packets_.push_back(entry);
}

void MediaIndex::Drop(std::int64_t decodeOrdinal) {
  packets_[static_cast<std::size_t>(decodeOrdinal)].discard = true;
}

bool MediaIndex::RankByTimestamps() {
  std::vector<std::int64_t> shown;
  for (std::size_t d = 0; d < packets_.size(); ++d) {
    if (packets_[d].discard) continue;
    if (packets_[d].pts == AV_NOPTS_VALUE) return false;
    shown.push_back(static_cast<std::int64_t>(d));
  }
  std::stable_sort(shown.begin(), shown.end(), [&](std::int64_t a, std::int64_t b) {
    return packets_[static_cast<std::size_t>(a)].pts < packets_[static_cast<std::size_t>(b)].pts;
  });
  RankInOrder(shown);
  return true;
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
  return found != byIdentity_.end() ? found->second : -1;
}

bool MediaIndex::Findable(std::int64_t decodeOrdinal) const {
  const std::int64_t position = packet(decodeOrdinal).position;
  const auto found = byIdentity_.find(position);
  return found != byIdentity_.end() && found->second == decodeOrdinal;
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
  int errorsInARow = 0;
  for (;;) {
    const int received = avcodec_receive_frame(decoder.get(), frame.get());
    if (received == 0) {
      const std::int64_t d = frame->pts;
      // A damaged picture (errors concealed, references missing) is no frame.
      const bool damaged = IsDamagedPicture(frame.get());
      if (d >= 0 && d < packets && !damaged && !seen[static_cast<std::size_t>(d)] &&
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

// Whether the timestamps order the first pictures as the decoder puts them out. Files
// whose timestamps were made up without regard to reordering (a remux that generated them
// from decode order) do not. Where they do, the first pictures that the decoder does not
// put out at all (the leading pictures of a stream that starts at an open-GOP key frame)
// are no frames, as they are shown by no player.
bool CheckTimestampsWithDecoder(const std::string& path, const AVInputFormat* format,
                                int streamIndex, MediaIndex* index) {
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
  if (dropped) index->RankByTimestamps();
  return true;
}

}  // namespace

IndexOutcome BuildMediaIndexes(AVFormatContext* input, const std::string& path,
                               const AVInputFormat* format, const IndexProgress& progress,
                               const std::atomic<bool>* cancel) {
  IndexOutcome outcome;
  for (unsigned i = 0; i < input->nb_streams; ++i) {
    AVStream* stream = input->streams[i];
    if (stream->codecpar->codec_type == AVMEDIA_TYPE_VIDEO &&
        (stream->disposition & AV_DISPOSITION_ATTACHED_PIC) == 0) {
      outcome.byStream.emplace(static_cast<int>(i), MediaIndex());
    } else {
      stream->discard = AVDISCARD_ALL;
    }
  }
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
    if (index != outcome.byStream.end() && packet->size > 0) index->second.Add(*packet);
    av_packet_unref(packet.get());
    if (progress && input->pb != nullptr) {
      const std::int64_t done = avio_tell(input->pb);
      if (done - reported >= kProgressStep) {
        progress(done, total);
        reported = done;
      }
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
    if (index.RankByTimestamps() && CheckTimestampsWithDecoder(path, format, streamIndex, &index)) {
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
