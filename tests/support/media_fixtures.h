// Video files in containers other than AVI, made at test time with the ffmpeg command
// line from a generated AVI whose frames show their numbers (the frame-number pattern).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace pelmora::testing {

// Runs `ffmpeg -hide_banner -loglevel error -y ARGUMENTS` (a shell word list); true when
// it exits 0.
bool RunFfmpeg(const std::string& arguments);

// Runs `ffprobe -v error ARGUMENTS` and returns its standard output, or "" on failure.
std::string RunFfprobe(const std::string& arguments);

// The video packets of `path` as ffprobe lists them, in the file's order: timestamp (-1
// where there is none), byte position and size. Empty when ffprobe fails.
struct ProbedPacket {
  std::int64_t pts = -1;
  std::int64_t position = 0;
  std::int64_t size = 0;
};
std::vector<ProbedPacket> ProbeVideoPackets(const std::string& path);

// Whether the ffmpeg command line lists the encoder `name`.
bool FfmpegHasEncoder(const std::string& name);

// Writes a 24-bit DIB AVI of `frames` frames of `width` x `height` at 25 frames a second,
// each showing its number, as the source for the ffmpeg runs.
bool WriteNumberedSourceAvi(const std::string& path, int width, int height, int frames);

// Writes a raw H.264 stream of 500 320 x 240 pictures (a key picture every 50, about
// 435 kB) `copies` times over: a stream of 500 x `copies` frames whose index reads every
// byte of it, for what happens while a file is indexed.
bool WriteLongRawH264(const std::string& path, int copies);

}  // namespace pelmora::testing
