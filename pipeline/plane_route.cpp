/*
 * Turns a decoded planar YUV picture into back-to-back output planes without going through RGB. A
 * format check reduces libav's descriptor to depth, chroma shifts and chroma order, and
 * interleaved chroma is first split into two planes. Y, Cb and Cr then go one after another
 * through scaling, halving where the output's chroma is coarser, and a depth change last. The
 * scalers and scratch vectors live in the converter and are reused from plane to plane, so one
 * converter must not run two conversions at once.
 */
#include "pipeline/plane_route.h"

#include <bit>
#include <cstring>
#include <new>

extern "C" {
#include <libavutil/pixdesc.h>
}

#include "engine/frame_converter.h"
#include "engine/plane_format.h"
#include "pipeline/output_format.h"

namespace pelmora {

// Two-byte samples are written as the machine holds them.
static_assert(std::endian::native == std::endian::little, "outputs are little-endian");

namespace {

// What the route needs to know of a source format.
struct SourceFormat {
  // Shared by all three components; above 8, a sample takes two bytes.
  int depth = 8;
  int chromaShiftX = 0;      // log2 of the chroma subsampling across
  int chromaShiftY = 0;      // and down
  bool interleaved = false;  // Cb and Cr alternate in plane 1 (8 bits)
  int cbOffset = 0;          // interleaved: the byte of a pair that holds Cb
  int crOffset = 1;
};

// Judges a format by the properties in its descriptor, not by a list of names, so whatever passes
// here must fit what Convert assumes: three components of equal depth, with Y alone in plane 0.
// `source` is written only when the answer is true.
bool Describe(AVPixelFormat format, SourceFormat* source) {
  const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(format);
  if (d == nullptr) return false;
  constexpr std::uint64_t kRefused = AV_PIX_FMT_FLAG_BE | AV_PIX_FMT_FLAG_PAL |
                                     AV_PIX_FMT_FLAG_BITSTREAM | AV_PIX_FMT_FLAG_HWACCEL |
                                     AV_PIX_FMT_FLAG_RGB | AV_PIX_FMT_FLAG_ALPHA |
                                     AV_PIX_FMT_FLAG_FLOAT | AV_PIX_FMT_FLAG_BAYER;
  if ((d->flags & kRefused) != 0 || (d->flags & AV_PIX_FMT_FLAG_PLANAR) == 0 ||
      d->nb_components != 3)
    return false;
  // 4:2:0, 4:2:2 and 4:4:4 only (not 4:1:1, 4:1:0 or 4:4:0).
  if (d->log2_chroma_w > 1 || d->log2_chroma_h > d->log2_chroma_w) return false;
  const int depth = d->comp[0].depth;
  if (depth < 8 || depth > 16) return false;
  const int sampleBytes = depth > 8 ? 2 : 1;
  // A non-zero shift means the value sits above the low bits of its word, as in p010, which keeps
  // its 10 bits at the top of 16. The later steps take the value as it stands, so such formats are
  // refused.
  for (int c = 0; c < 3; ++c)
    if (d->comp[c].depth != depth || d->comp[c].shift != 0) return false;
  if (d->comp[0].plane != 0 || d->comp[0].step != sampleBytes || d->comp[0].offset != 0)
    return false;
  SourceFormat s;
  s.depth = depth;
  s.chromaShiftX = d->log2_chroma_w;
  s.chromaShiftY = d->log2_chroma_h;
  const AVComponentDescriptor& cb = d->comp[1];
  const AVComponentDescriptor& cr = d->comp[2];
  if (cb.plane == 1 && cr.plane == 2) {
    if (cb.step != sampleBytes || cr.step != sampleBytes || cb.offset != 0 || cr.offset != 0)
      return false;
  } else if (cb.plane == 1 && cr.plane == 1 && depth == 8 && cb.step == 2 && cr.step == 2) {
    s.interleaved = true;
    // nv12 gives offsets 0 and 1, nv21 gives 1 and 0, so one loop in Convert can split both.
    s.cbOffset = cb.offset;
    s.crOffset = cr.offset;
  } else {
    return false;
  }
  *source = s;
  return true;
}

// The returned pointer holds only until the same buffer is resized again. A failed resize throws,
// and Convert turns that into false.
template <class Sample>
Sample* Samples(std::vector<std::uint8_t>& buffer, std::size_t count) {
  buffer.resize(count * sizeof(Sample));
  return reinterpret_cast<Sample*>(buffer.data());
}

// Both planes are dense, with pitches in bytes. An odd width rounds up, so 5 samples become 3.
// Two-byte samples also pass the largest value of their depth, 1023 at 10 bits, because the type
// alone does not tell it.
template <class Sample>
void HalveWidthAt(const Sample* source, std::int32_t width, std::int32_t height,
                  Sample* destination, int bits) {
  const std::ptrdiff_t in = static_cast<std::ptrdiff_t>(sizeof(Sample)) * width;
  const std::ptrdiff_t out = static_cast<std::ptrdiff_t>(sizeof(Sample)) * ((width + 1) / 2);
  if constexpr (sizeof(Sample) == 1)
    HalveWidth(source, in, width, height, destination, out);
  else
    HalveWidth(source, in, width, height, destination, out, (1 << bits) - 1);
}

// The width does not change here, so one pitch serves both planes.
template <class Sample>
void HalveHeightAt(const Sample* source, std::int32_t width, std::int32_t height,
                   Sample* destination, int bits) {
  const std::ptrdiff_t pitch = static_cast<std::ptrdiff_t>(sizeof(Sample)) * width;
  if constexpr (sizeof(Sample) == 1)
    HalveHeight(source, pitch, width, height, destination, pitch);
  else
    HalveHeight(source, pitch, width, height, destination, pitch, (1 << bits) - 1);
}

// One source plane and the steps that make its output plane.
template <class Sample>
struct PlaneJob {
  const Sample* source;
  // Counted in bytes, like libav's linesize, not in samples.
  std::ptrdiff_t sourceStride;
  std::int32_t sourceWidth, sourceHeight;
  std::int32_t scaledWidth, scaledHeight;  // the size scaled to, before any halving
  bool halveWidth, halveHeight;
  std::int32_t width, height;  // the output plane's
  int fromBits, toBits;
};

// Refers to the converter's own vectors, so capacity grown for one plane is there for the next
// plane and the next picture.
struct Buffers {
  std::vector<std::uint8_t>& scaled;
  std::vector<std::uint8_t>& halved;
  std::vector<std::uint8_t>& sourceDepth;
};

// Scales, halves and shifts one plane into `out`: every step after the first reads the
// previous one's dense plane, and the last writes into `out` itself.
template <class Sample>
bool MakePlane(const PlaneJob<Sample>& job, PlaneScaler& scaler, const Buffers& buffers,
               std::uint8_t* out) {
  const std::size_t samples = static_cast<std::size_t>(job.width) * job.height;
  const bool sameDepth = job.fromBits == job.toBits;
  // The plane at its final size: `out` itself when the depth stays, otherwise scratch that the
  // depth change reads at the end.
  Sample* plane =
      sameDepth ? reinterpret_cast<Sample*>(out) : Samples<Sample>(buffers.sourceDepth, samples);
  // With a halving to come, scaling goes to scratch. For 4:4:4 at 10 bits to 1920x1080 4:2:0 at 8
  // bits, chroma is scaled to 1920x1080, halved to 960x1080, then to 960x540, and only then
  // written to `out` at 8 bits.
  Sample* scaled = !job.halveWidth && !job.halveHeight
                       ? plane
                       : Samples<Sample>(buffers.scaled, static_cast<std::size_t>(job.scaledWidth) *
                                                             job.scaledHeight);
  const auto scaledStride = static_cast<std::ptrdiff_t>(sizeof(Sample)) * job.scaledWidth;
  bool done;
  if constexpr (sizeof(Sample) == 2)
    done = scaler.Scale(job.source, job.sourceStride, job.sourceWidth, job.sourceHeight, scaled,
                        scaledStride, job.scaledWidth, job.scaledHeight, job.fromBits);
  else
    done = scaler.Scale(job.source, job.sourceStride, job.sourceWidth, job.sourceHeight, scaled,
                        scaledStride, job.scaledWidth, job.scaledHeight);
  if (!done) return false;
  const Sample* current = scaled;
  if (job.halveWidth) {
    // The result is final unless the height is halved too; then it needs a buffer of its own,
    // still with all the scaled rows.
    Sample* halved = job.halveHeight
                         ? Samples<Sample>(buffers.halved,
                                           static_cast<std::size_t>(job.width) * job.scaledHeight)
                         : plane;
    HalveWidthAt(current, job.scaledWidth, job.scaledHeight, halved, job.fromBits);
    current = halved;
  }
  // job.width is right in both cases: the width was either halved just above or scaled straight to
  // it.
  if (job.halveHeight) HalveHeightAt(current, job.width, job.scaledHeight, plane, job.fromBits);
  if (sameDepth) return true;
  // A row at a time, so that no count outgrows 32 bits.
  for (std::int32_t y = 0; y < job.height; ++y) {
    const std::size_t first = static_cast<std::size_t>(y) * job.width;
    // Reaching this with 8 output bits means the source is deeper, so samples are two bytes. The
    // one-byte instantiation has nothing to do here, since 8 to 8 bits has already returned.
    if (job.toBits == 8) {
      if constexpr (sizeof(Sample) == 2)
        ChangeDepth(plane + first, job.width, job.fromBits, out + first, 8);
    } else {
      // `first` counts samples, so the cast must come before the addition for it to step two bytes
      // at a time.
      ChangeDepth(plane + first, job.width, job.fromBits,
                  reinterpret_cast<std::uint16_t*>(out) + first, job.toBits);
    }
  }
  return true;
}

}  // namespace

// Asks the same check that Convert starts with, so the two cannot disagree about a format.
bool TakesPlanarRoute(AVPixelFormat format) {
  SourceFormat unused;
  return Describe(format, &unused);
}

bool PlaneConverter::Convert(const AVFrame& picture, const OutputShape& shape, std::uint32_t width,
                             std::uint32_t height, std::uint8_t* out) {
  SourceFormat source;
  if (!Describe(static_cast<AVPixelFormat>(picture.format), &source)) return false;
  const auto maxSize = static_cast<std::uint32_t>(kMaxImageDimension);
  // These limits come before the sizes are cast to signed 32-bit values and multiplied further
  // down.
  if (picture.width < 1 || picture.height < 1 || picture.width > kMaxImageDimension ||
      picture.height > kMaxImageDimension || width < 1 || height < 1 || width > maxSize ||
      height > maxSize)
    return false;
  if (shape.depth != 8 && shape.depth != 10 && shape.depth != 16) return false;
  // Interleaved chroma fills only planes 0 and 1, so a third pointer is required only when Cr has
  // its own plane.
  if (picture.data[0] == nullptr || picture.data[1] == nullptr ||
      (!source.interleaved && picture.data[2] == nullptr))
    return false;
  // Deeper samples are stored through 16-bit pointers, which need an even address.
  if (shape.depth > 8 && reinterpret_cast<std::uintptr_t>(out) % 2 != 0) return false;

  const PlaneLayout layout = OutputPlaneLayout(width, height, shape.chroma, shape.depth);
  const std::int32_t W = picture.width;
  const std::int32_t H = picture.height;
  // Negating around the shift rounds up: for a width of 5, -5 >> 1 is -3, giving 3 chroma samples,
  // where 5 >> 1 would lose the last one.
  const std::int32_t chromaWidth = -((-W) >> source.chromaShiftX);  // rounded up
  const std::int32_t chromaHeight = -((-H) >> source.chromaShiftY);
  const bool outHalfWidth = shape.chroma != ChromaFormat::k444;
  const bool outHalfHeight = shape.chroma == ChromaFormat::k420;

  try {
    const std::uint8_t* planes[3] = {picture.data[0], picture.data[1], picture.data[2]};
    std::ptrdiff_t strides[3] = {picture.linesize[0], picture.linesize[1], picture.linesize[2]};
    if (source.interleaved) {
      // Cb and Cr apart, so that each is a plane of its own.
      const std::size_t samples = static_cast<std::size_t>(chromaWidth) * chromaHeight;
      cb_.resize(samples);
      cr_.resize(samples);
      for (std::int32_t y = 0; y < chromaHeight; ++y) {
        const std::uint8_t* pairs = picture.data[1] + static_cast<std::ptrdiff_t>(y) * strides[1];
        std::uint8_t* cb = cb_.data() + static_cast<std::size_t>(y) * chromaWidth;
        std::uint8_t* cr = cr_.data() + static_cast<std::size_t>(y) * chromaWidth;
        for (std::int32_t x = 0; x < chromaWidth; ++x) {
          cb[x] = pairs[2 * x + source.cbOffset];
          cr[x] = pairs[2 * x + source.crOffset];
        }
      }
      planes[1] = cb_.data();
      planes[2] = cr_.data();
      // The split planes have no padding and one byte a sample, so their stride is their width.
      strides[1] = strides[2] = chromaWidth;
    }

    const Buffers buffers{scaled_, halved_, atSourceDepth_};
    std::uint8_t* plane = out;
    for (int p = 0; p < 3; ++p) {
      const bool chroma = p != 0;
      // Halving is needed only where the source has full chroma in this direction and the output
      // does not; 4:2:0 to 4:2:0 scales directly.
      const bool halveWidth = chroma && outHalfWidth && source.chromaShiftX == 0;
      const bool halveHeight = chroma && outHalfHeight && source.chromaShiftY == 0;
      const auto outWidth = static_cast<std::int32_t>(layout.width[p]);
      const auto outHeight = static_cast<std::int32_t>(layout.height[p]);
      // Cb and Cr go from the same size to the same size, so one scaler serves both.
      PlaneScaler& scaler = chroma ? chroma_ : luma_;
      // Only the argument's type matters; it selects the sample type for the whole job.
      auto make = [&](auto sampleType) {
        using Sample = decltype(sampleType);
        const PlaneJob<Sample> job{reinterpret_cast<const Sample*>(planes[p]),
                                   strides[p],
                                   chroma ? chromaWidth : W,
                                   chroma ? chromaHeight : H,
                                   halveWidth ? static_cast<std::int32_t>(width) : outWidth,
                                   halveHeight ? static_cast<std::int32_t>(height) : outHeight,
                                   halveWidth,
                                   halveHeight,
                                   outWidth,
                                   outHeight,
                                   source.depth,
                                   shape.depth};
        return MakePlane(job, scaler, buffers, plane);
      };
      // The source's depth decides, not the output's: an 8-bit picture going to 10 bits is scaled
      // and halved as bytes and widened at the end.
      const bool made = source.depth > 8 ? make(std::uint16_t{}) : make(std::uint8_t{});
      if (!made) return false;
      // Moves to where the next plane starts; a 1920x1080 Y plane at 10 bits takes 4147200 bytes.
      plane += static_cast<std::size_t>(outWidth) * outHeight * layout.bytesPerSample;
    }
  } catch (const std::bad_alloc&) {
    // Scratch vectors can fail to grow after earlier planes were written, so `out` may be partly
    // filled.
    return false;
  }
  return true;
}

}  // namespace pelmora
