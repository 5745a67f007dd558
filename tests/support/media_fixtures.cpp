#include "tests/support/media_fixtures.h"

#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <vector>

#include "tests/support/avi_fixtures.h"
#include "tests/support/first_core.h"
#include "tests/support/fixture_cache.h"

namespace pelmora::testing {

namespace {

std::string Capture(const std::string& command, bool* ok) {
  std::string output;
  *ok = false;
  std::FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return output;
  std::array<char, 4096> buffer;
  std::size_t got = 0;
  while ((got = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0)
    output.append(buffer.data(), got);
  const int status = pclose(pipe);
  *ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return output;
}

// `taskset -c N ` for the first core this process may run on; empty if none is known.
std::string OnFirstCore() {
  const int core = FirstAllowedCore();
  return core < 0 ? std::string() : "taskset -c " + std::to_string(core) + " ";
}

// The last word of a shell word list: where an ffmpeg command line writes.
std::string LastWord(const std::string& arguments) {
  std::istringstream words(arguments);
  std::string last;
  for (std::string word; words >> word;) last = word;
  return last;
}

}  // namespace

bool RunFfmpeg(const std::string& arguments) {
  const std::string output = LastWord(arguments);
  const std::string key = FixtureKey("ffmpeg", arguments, output);
  if (FetchFixture(key, output)) return true;
  // On one core: encoders split pictures into slices and threads by the cores they see,
  // and the fixtures' bytes (where a damage lands, whether a decoder sees it) must be the
  // same on every machine.
  const std::string command = OnFirstCore() + "ffmpeg -nostdin -hide_banner -loglevel error -y " +
                              arguments + " </dev/null";
  const int status = std::system(command.c_str());
  const bool ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  if (ok) KeepFixture(key, output);
  return ok;
}

std::string RunFfprobe(const std::string& arguments) {
  const std::string key = FixtureKey("ffprobe", arguments, "");
  std::string output;
  if (FetchFixtureText(key, &output)) return output;
  bool ok = false;
  output = Capture("ffprobe -v error " + arguments + " </dev/null", &ok);
  if (!ok) return std::string();
  // A text that names the file holds this test's path: not one for others to read.
  std::istringstream words(arguments);
  bool namesAFile = false;
  for (std::string word; words >> word;) {
    if (word.front() == '/' && output.find(word) != std::string::npos) namesAFile = true;
  }
  if (!namesAFile) KeepFixtureText(key, output);
  return output;
}

std::vector<ProbedPacket> ProbeVideoPackets(const std::string& path) {
  std::vector<ProbedPacket> packets;
  // One line a packet: "pts|position|size", "N/A" for a missing timestamp.
  std::istringstream lines(RunFfprobe(
      "-select_streams v -show_entries packet=pts,pos,size -of compact=p=0:nk=1:s=\\| " + path));
  for (std::string line; std::getline(lines, line);) {
    ProbedPacket packet;
    long long pts = -1;
    long long size = 0;
    long long position = 0;
    // ffprobe lists the fields in its own order: pts, size, pos.
    if (std::sscanf(line.c_str(), "%lld|%lld|%lld", &pts, &size, &position) == 3 ||
        std::sscanf(line.c_str(), "N/A|%lld|%lld", &size, &position) == 2) {
      packet.pts = pts;
      packet.size = size;
      packet.position = position;
      packets.push_back(packet);
    }
  }
  return packets;
}

bool FfmpegHasEncoder(const std::string& name) {
  static const std::string list = [] {
    const std::string key = FixtureKey("ffmpeg", "-encoders", "");
    std::string text;
    if (FetchFixtureText(key, &text)) return text;
    bool ok = false;
    text = Capture("ffmpeg -hide_banner -encoders 2>/dev/null </dev/null", &ok);
    if (!ok) return std::string();
    KeepFixtureText(key, text);
    return text;
  }();
  return list.find(" " + name + " ") != std::string::npos;
}

bool WriteNumberedSourceAvi(const std::string& path, int width, int height, int frames) {
  DibAviSpec spec;
  spec.width = width;
  spec.height = height;
  spec.bitCount = 24;
  spec.frameCount = frames;
  return WriteDibAvi(path, spec);
}

bool WriteLongRawH264(const std::string& path, int copies) {
  const std::string once = path + ".once.h264";
  if (!RunFfmpeg("-f lavfi -i testsrc=size=320x240:rate=25 -frames:v 500 -c:v libx264 "
                 "-preset ultrafast -g 50 " +
                 once)) {
    return false;
  }
  std::vector<char> bytes;
  {
    std::ifstream in(once, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), {});
  }
  std::remove(once.c_str());
  // Each copy starts with its parameter sets and a key picture: the whole is one stream.
  std::ofstream out(path, std::ios::binary);
  for (int copy = 0; copy < copies; ++copy) {
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  return !bytes.empty() && out.good();
}

}  // namespace pelmora::testing
