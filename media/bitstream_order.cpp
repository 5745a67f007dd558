#include "media/bitstream_order.h"

#include <algorithm>
#include <climits>
#include <map>

#include "media/media_index.h"

namespace pelmora {

namespace {

// The NAL unit types that start a count anew, and HEVC's end of sequence.
constexpr int kH264IdrSlice = 5;
constexpr int kHevcLastTrailing = 5;      // TRAIL_N up to STSA_R: shown after their key
constexpr int kHevcFirstBrokenLink = 16;  // BLA_W_LP; up to IDR_N_LP (20)
constexpr int kHevcLastRefresh = 20;
constexpr int kHevcLastIntraRandomAccess = 21;  // CRA
constexpr int kHevcEndOfSequence = 36;
constexpr int kHevcEndOfStream = 37;
constexpr int kHevcVideoParameters = 32;  // up to the access unit delimiter (35)
constexpr int kHevcSequenceParameters = 33;
constexpr int kHevcDelimiter = 35;
constexpr int kHevcPrefixInformation = 39;
constexpr int kH264Information = 6;  // SEI, then the parameter sets and the delimiter (9)
constexpr int kH264SequenceParameters = 7;
constexpr int kH264Delimiter = 9;
constexpr int kH264EndOfSequence = 10;
constexpr int kH264EndOfStream = 11;
// MPEG-1/2 and MPEG-4 Part 2 start codes and picture coding types.
constexpr std::uint8_t kPictureStart = 0x00;
constexpr std::uint8_t kVideoObjectPlaneStart = 0xB6;
constexpr int kIPicture = 1;
constexpr int kPPicture = 2;
constexpr int kBPicture = 3;
constexpr int kDcPicture = 4;  // MPEG-1's D pictures, which stand alone
constexpr int kMpeg4BPlane = 2;

// Calls `visit(at)` with the offset of the byte after each start code (00 00 01) in the
// packet, until it returns false.
template <typename Visit>
void ForEachStartCode(const AVPacket& packet, Visit visit) {
  const std::uint8_t* data = packet.data;
  for (int at = 2; at < packet.size; ++at) {
    if (data[at] == 1 && data[at - 1] == 0 && data[at - 2] == 0) {
      if (at + 1 >= packet.size || !visit(at + 1)) return;
    }
  }
}

// The same for NAL units stored with a length prefix of `lengthSize` bytes (MP4, Matroska):
// `visit(at)` gets the offset of each unit's first byte.
template <typename Visit>
void ForEachPrefixedUnit(const AVPacket& packet, int lengthSize, Visit visit) {
  std::int64_t at = 0;
  while (at + lengthSize < packet.size) {
    std::int64_t length = 0;
    for (int byte = 0; byte < lengthSize; ++byte) length = (length << 8) | packet.data[at + byte];
    at += lengthSize;
    if (length <= 0 || at + length > packet.size || !visit(static_cast<int>(at))) return;
    at += length;
  }
}

std::int64_t OrderValue(std::int64_t period, std::int64_t count) {
  return period * (std::int64_t{1} << 32) + (count - INT_MIN);
}
std::int64_t PeriodOf(std::int64_t order) { return order >> 32; }
std::int64_t CountOf(std::int64_t order) { return (order & 0xFFFFFFFF) + INT_MIN; }

// Steps between counts of pictures shown one after the other, in missing ones to a step that
// is not the stream's own, at most counted as one picture lost: that many healthy steps are
// needed for each.
constexpr std::int64_t kStepsPerLoss = 8;

}  // namespace

std::unique_ptr<BitstreamOrder> BitstreamOrder::For(const AVCodecParameters* codec,
                                                    bool placesMisread) {
  const AVCodecID id = codec->codec_id;
  std::unique_ptr<BitstreamOrder> order(new BitstreamOrder());
  order->codecId_ = id;
  order->placesMisread_ = placesMisread;
  if (id == AV_CODEC_ID_MPEG1VIDEO || id == AV_CODEC_ID_MPEG2VIDEO || id == AV_CODEC_ID_MPEG4) {
    return order;
  }
  if (id != AV_CODEC_ID_H264 && id != AV_CODEC_ID_HEVC) return nullptr;
  // Parameter sets stored in the container's form (avcC, hvcC) mean length prefixes, whose
  // size they give.
  if (codec->extradata_size > 0 && codec->extradata[0] == 1) {
    const int at = id == AV_CODEC_ID_H264 ? 4 : 21;
    if (codec->extradata_size <= at) return nullptr;
    order->lengthSize_ = (codec->extradata[at] & 3) + 1;
  }
  order->context_.reset(avcodec_alloc_context3(nullptr));
  if (!order->context_ || avcodec_parameters_to_context(order->context_.get(), codec) < 0) {
    return nullptr;
  }
  // The parser logs what it cannot read (a slice that names a missing parameter set, an
  // access unit without a picture) on the context it is given.
  WatchDecoderErrors(order->context_.get(), &order->parserErrors_);
  order->parser_ = av_parser_init(id);
  if (order->parser_ == nullptr) return nullptr;
  // Each packet the demuxer gives holds one whole picture.
  order->parser_->flags |= PARSER_FLAG_COMPLETE_FRAMES;
  return order;
}

BitstreamOrder::~BitstreamOrder() {
  if (parser_ != nullptr) av_parser_close(parser_);
}

void BitstreamOrder::Add(const AVPacket& packet) {
  if (!complete_) return;
  const auto ordinal = static_cast<std::int64_t>(orders_.size());
  misreadLast_ = false;
  unplacedLast_ = false;
  trailingLast_ = false;
  retypedKeyLast_ = false;
  sequenceLast_ = false;
  idrLast_ = false;
  const bool read = parser_ != nullptr ? AddCount(packet) : AddPictureType(packet);
  // A key packet whose picture gives no order, or was retyped by damage, starts no GOP: a
  // picture retyped to a key picture is often one whose slice header the parser then
  // cannot read, and its place may lie before pictures decoded before it. Unless sequence
  // parameters come before its slice, as encoders write them before key pictures only.
  const bool key = (packet.flags & AV_PKT_FLAG_KEY) != 0 &&
                   (!unplacedLast_ || (sequenceLast_ && !retypedKeyLast_));
  if (key) {
    highestBeforeKey_ = highest_;
    latestKey_ = ordinal;
    latestKeyIdr_ = idrLast_;
  }
  if (read) {
    started_ = true;
    if (unplacedLast_) {
      // An HEVC trailing picture, and any H.264 picture after an IDR picture, is shown
      // after its key picture; any other may be shown before it, after every picture
      // decoded before it.
      const bool afterKey = (trailingLast_ || latestKeyIdr_) && !key && latestKey_ >= 0;
      orders_.push_back(afterKey ? keyOrder_ : highestBeforeKey_);
      unplaced_.push_back(
          {ordinal, afterKey ? latestKey_ + 1 : std::max<std::int64_t>(0, latestKey_)});
    }
    if (key) keyOrder_ = orders_.back();
    highest_ = std::max(highest_, orders_.back());
    referenceLostBefore_.push_back(referenceLost_);
    if (misreadLast_) misread_.push_back(ordinal);
  } else if (!started_) {
    // A stream cut before its parameter sets or its first group: these pictures, which no
    // decoder can put out, come first, in decode order.
    orders_.push_back(OrderValue(-1, ordinal));
    highest_ = std::max(highest_, orders_.back());
    referenceLostBefore_.push_back(false);
  } else {
    complete_ = false;
    orders_.clear();
    referenceLostBefore_.clear();
    misread_.clear();
    unplaced_.clear();
  }
}

// The picture order count from the parser; the NAL unit types say where it starts anew.
bool BitstreamOrder::AddCount(const AVPacket& packet) {
  const bool hevc = codecId_ == AV_CODEC_ID_HEVC;
  bool picture = false;
  bool leading = false;
  bool ending = false;
  bool refresh = refreshNext_;
  bool intra = false;  // an IDR or (HEVC) intra random access picture
  refreshNext_ = false;
  referenceLost_ = false;
  // The units up to the picture's first slice; an end of sequence (HEVC: the next
  // picture starts its count anew; in H.264 an instantaneous refresh follows it anyway)
  // ends the packet.
  const auto visit = [&](int at) {
    const int type = hevc ? (packet.data[at] >> 1) & 0x3F : packet.data[at] & 0x1F;
    if (hevc && type < 32) {
      trailingLast_ = trailingLast_ || (!picture && type <= kHevcLastTrailing);
      intra = intra || (type >= kHevcFirstBrokenLink && type <= kHevcLastIntraRandomAccess);
      picture = true;
      refresh = refresh || (type >= kHevcFirstBrokenLink && type <= kHevcLastRefresh);
    } else if (!hevc && type >= 1 && type <= kH264IdrSlice) {
      intra = intra || type == kH264IdrSlice;
      picture = true;
      refresh = refresh || type == kH264IdrSlice;
    }
    if (hevc && type == kHevcEndOfSequence) refreshNext_ = true;
    sequenceLast_ =
        sequenceLast_ ||
        (!picture && (hevc ? type == kHevcVideoParameters || type == kHevcSequenceParameters
                           : type == kH264SequenceParameters));
    // What may only come before a picture (parameter sets, delimiters, supplemental
    // information), and the ends of a sequence or a stream, which may follow the last.
    leading = leading || (hevc ? (type >= kHevcVideoParameters && type <= kHevcDelimiter) ||
                                     type == kHevcPrefixInformation
                               : type >= kH264Information && type <= kH264Delimiter);
    ending = ending || (hevc ? type == kHevcEndOfSequence || type == kHevcEndOfStream
                             : type == kH264EndOfSequence || type == kH264EndOfStream);
    if (!hevc && frameNumGaps_.Read(packet.data + at, packet.size - at)) referenceLost_ = true;
    return !picture || lengthSize_ > 0;  // length prefixes are cheap to walk to the end
  };
  if (lengthSize_ > 0) {
    ForEachPrefixedUnit(packet, lengthSize_, visit);
  } else {
    ForEachStartCode(packet, visit);
    const std::uint8_t* end = packet.data + packet.size;
    if (hevc && packet.size >= 5 && end[-5] == 0 && end[-4] == 0 && end[-3] == 1 &&
        ((end[-2] >> 1) & 0x3F) == kHevcEndOfSequence) {
      refreshNext_ = true;
    }
  }
  endsBeforePicture_ = !picture && leading && !ending;
  if (!picture) return false;
  std::uint8_t* out = nullptr;
  int outSize = 0;
  parser_->output_picture_number = INT_MIN;
  const int errorsBefore = parserErrors_.count.load();
  av_parser_parse2(parser_, context_.get(), &out, &outSize, packet.data, packet.size,
                   AV_NOPTS_VALUE, AV_NOPTS_VALUE, packet.pos);
  misreadLast_ = started_ && parserErrors_.count.load() != errorsBefore;
  unplacedLast_ = parser_->output_picture_number == INT_MIN;
  if (unplacedLast_ && !(misreadLast_ && placesMisread_)) return false;
  // Such a picture holds intra slices only: one whose slice is predicted was retyped (a
  // picture of its GOP), and its count, read as a key picture's, says nothing.
  retypedKeyLast_ = intra && started_ && placesMisread_ && !unplacedLast_ &&
                    parser_->pict_type != AV_PICTURE_TYPE_I &&
                    parser_->pict_type != AV_PICTURE_TYPE_SI;
  if (retypedKeyLast_) {
    misreadLast_ = true;
    unplacedLast_ = true;
    return true;
  }
  idrLast_ = !hevc && intra && !unplacedLast_;
  if (refresh) ++period_;
  if (!unplacedLast_) orders_.push_back(OrderValue(period_, parser_->output_picture_number));
  return true;
}

// The coding type of the packet's picture. An MPEG-1/2 or MPEG-4 Part 2 decoder puts a B
// picture out at once and an I or P picture (any picture others refer to) when the next
// one of them comes, whatever the picture's temporal reference says: so the pictures are
// ranked here, and a damaged temporal reference or a lost group of pictures header,
// which the decoder passes over, moves none of them. A packet holding two MPEG-4 pictures
// (a packed bitstream) is an order not read here.
bool BitstreamOrder::AddPictureType(const AVPacket& packet) {
  const bool mpeg4 = codecId_ == AV_CODEC_ID_MPEG4;
  int type = -1;
  int pictures = 0;
  ForEachStartCode(packet, [&](int at) {
    const std::uint8_t code = packet.data[at];
    if (mpeg4 && code == kVideoObjectPlaneStart && at + 1 < packet.size) {
      if (++pictures > 1) return false;
      // I, P and sprite planes are referred to.
      type = (packet.data[at + 1] >> 6) == kMpeg4BPlane ? kBPicture : kPPicture;
    } else if (!mpeg4 && code == kPictureStart && at + 2 < packet.size) {
      type = (packet.data[at + 2] >> 3) & 7;
      return false;
    }
    return true;
  });
  if (pictures > 1 || type < kIPicture || type > kDcPicture) return false;
  if (type == kBPicture) {
    orders_.push_back(OrderValue(references_, ++shownSince_));
  } else {
    // After the B pictures that follow it in decode order and come before the next one.
    ++references_;
    shownSince_ = 0;
    orders_.push_back(OrderValue(references_, INT_MAX));
  }
  return true;
}

std::vector<MissingPicture> MissingByPictureOrder(const MediaIndex& index,
                                                  const BitstreamOrder& bitstream) {
  // A guessed order would read as a step the stream lacks.
  if (!bitstream.unplaced().empty()) return {};
  const std::vector<bool>& referenceLost = bitstream.referenceLostBefore();
  const bool framesNumbered =
      static_cast<std::int64_t>(referenceLost.size()) == index.packetCount();
  // What is known of each coded video sequence: its key packets in decode order, whether a
  // picture decoded after its last key packet is shown after it, its highest count, and the
  // packets that follow a lost reference picture.
  struct Sequence {
    std::vector<std::int64_t> keys;
    bool shownAfterLastKey = false;
    std::int64_t highest = INT_MIN;
    std::vector<std::int64_t> afterLostReference;
    std::vector<std::int64_t> doubleStepsFrom;  // the counts before steps of two
  };
  std::map<std::int64_t, Sequence> sequences;
  for (std::int64_t d = 0; d < index.packetCount(); ++d) {
    const MediaPacket& packet = index.packet(d);
    if (packet.unreadable || packet.discard || packet.order == AV_NOPTS_VALUE) continue;
    const std::int64_t period = PeriodOf(packet.order);
    if (period < 0) continue;
    Sequence& sequence = sequences[period];
    const std::int64_t count = CountOf(packet.order);
    sequence.highest = std::max(sequence.highest, count);
    if (framesNumbered && referenceLost[static_cast<std::size_t>(d)]) {
      sequence.afterLostReference.push_back(d);
    }
    if (packet.key) {
      sequence.keys.push_back(d);
      sequence.shownAfterLastKey = false;
    } else if (!sequence.keys.empty()) {
      const std::int64_t key = CountOf(index.packet(sequence.keys.back()).order);
      sequence.shownAfterLastKey = sequence.shownAfterLastKey || count > key;
    }
  }
  if (sequences.empty()) return {};
  // The steps between the counts of pictures shown one after the other in a sequence, from
  // its first key picture on: (sequence, the count before the step, the step).
  struct Step {
    std::int64_t period;
    std::int64_t from;
    std::int64_t size;
  };
  std::vector<Step> steps;
  std::int64_t previous = AV_NOPTS_VALUE;
  for (std::int64_t rank = 0; rank < index.pictures(); ++rank) {
    const MediaPacket& packet = index.packet(index.DecodeOrdinalOfRank(rank));
    if (packet.unreadable || packet.order == AV_NOPTS_VALUE) {
      previous = AV_NOPTS_VALUE;
      continue;
    }
    const auto sequence = sequences.find(PeriodOf(packet.order));
    if (sequence != sequences.end() && !sequence->second.keys.empty() &&
        previous != AV_NOPTS_VALUE && PeriodOf(previous) == sequence->first &&
        CountOf(previous) >= CountOf(index.packet(sequence->second.keys.front()).order)) {
      steps.push_back(
          {sequence->first, CountOf(previous), CountOf(packet.order) - CountOf(previous)});
    }
    previous = packet.order;
  }
  std::int64_t unit = 0;
  for (const Step& step : steps) {
    if (unit == 0 || step.size < unit) unit = step.size;
  }
  if (unit <= 0) return {};  // no steps, or two pictures with one count
  std::int64_t doubles = 0;
  for (const Step& step : steps) {
    if (step.size != unit && step.size != 2 * unit) return {};
    if (step.size == 2 * unit) {
      ++doubles;
      sequences[step.period].doubleStepsFrom.push_back(step.from);
    }
  }
  const auto healthy = static_cast<std::int64_t>(steps.size()) - doubles;
  if (healthy < kStepsPerLoss * doubles) return {};
  const std::int64_t lastPeriod = sequences.rbegin()->first;
  std::vector<MissingPicture> missing;
  for (const auto& [period, sequence] : sequences) {
    if (sequence.keys.empty() || sequence.doubleStepsFrom.size() > 1 ||
        sequence.afterLostReference.size() > 1) {
      continue;
    }
    if (!sequence.afterLostReference.empty()) {
      // A lost reference picture, right before the picture that shows it: shown where the
      // counts skip one, or else after the sequence's last.
      const std::int64_t count = sequence.doubleStepsFrom.empty()
                                     ? sequence.highest + unit
                                     : sequence.doubleStepsFrom.front() + unit;
      missing.push_back({sequence.afterLostReference.front(), OrderValue(period, count)});
      continue;
    }
    if (sequence.doubleStepsFrom.empty()) continue;
    const std::int64_t count = sequence.doubleStepsFrom.front() + unit;
    const bool inside =
        period < lastPeriod ||
        (CountOf(index.packet(sequence.keys.back()).order) > count && sequence.shownAfterLastKey);
    if (!inside) continue;
    // The latest key packet shown before it: it is decoded after that one.
    std::int64_t after = sequence.keys.front();
    for (const std::int64_t key : sequence.keys) {
      if (CountOf(index.packet(key).order) < count) after = key;
    }
    missing.push_back({after + 1, OrderValue(period, count)});
  }
  return missing;
}

}  // namespace pelmora
