/*
 * Stores command results as files named by an MD5 of the command, in a directory read from the
 * environment on each call. A caller computes the key first, tries a fetch, and after a miss runs
 * the command and keeps its result under that same key. An empty key turns fetches into misses and
 * keeps into no-ops, so callers need no check of their own. File system errors are not thrown: a
 * failed fetch is a miss, a failed keep leaves the entry as it was.
 */
#include "tests/support/fixture_cache.h"

#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <system_error>
#include <vector>

extern "C" {
#include <libavutil/md5.h>
}

#include "tests/support/whole_file.h"

namespace pelmora::testing {

namespace {

namespace fs = std::filesystem;

fs::path CacheDirectory() {
  const char* directory = std::getenv("PELMORA_TEST_FIXTURE_CACHE");
  return directory == nullptr ? fs::path() : fs::path(directory);
}

std::string Md5Hex(const std::string& bytes) {
  std::array<std::uint8_t, 16> digest{};
  av_md5_sum(digest.data(), reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
  std::string hex;
  for (const std::uint8_t byte : digest) {
    constexpr char kDigits[] = "0123456789abcdef";
    hex += kDigits[byte >> 4];
    hex += kDigits[byte & 15];
  }
  return hex;
}

std::string FileBytes(const fs::path& path) { return ReadWholeFile<std::string>(path); }

// A word without the shell quotes around it.
std::string Unquoted(const std::string& word) {
  if (word.size() >= 2 && (word.front() == '"' || word.front() == '\'') &&
      word.back() == word.front()) {
    return word.substr(1, word.size() - 2);
  }
  return word;
}

// A name of its own in the cache directory for a copy being written.
fs::path PartName(const fs::path& directory) {
  // The process id separates tests running at once, the counter separates calls within one
  // process.
  static std::atomic<int> count{0};
  return directory / ("part-" + std::to_string(::getpid()) + "-" + std::to_string(count++));
}

}  // namespace

std::string FixtureKey(const std::string& program, const std::string& arguments,
                       const std::string& output) {
  if (CacheDirectory().empty()) return {};
  // One file of the command's own: not a pattern of several, not a pipe.
  if (!output.empty() && (output.front() != '/' || output.find('%') != std::string::npos)) {
    return {};
  }
  std::string key = program;
  std::istringstream words(arguments);
  for (std::string word; words >> word;) {
    const std::string name = Unquoted(word);
    std::error_code error;
    // An output of /tmp/a/clip.avi adds only " out.avi", so tests with different folders share a
    // key. The extension stays because ffmpeg picks the container by it.
    if (!output.empty() && name == output) {
      key += " out" + fs::path(output).extension().string();
    } else if (name.front() == '/' && fs::is_regular_file(name, error)) {
      key += " file:" + Md5Hex(FileBytes(name));
    } else {
      // Options land here, and so do paths that name no regular file, which count by their text.
      key += " " + word;
    }
  }
  return Md5Hex(key);
}

bool FetchFixture(const std::string& key, const std::string& path) {
  if (key.empty()) return false;
  std::error_code error;
  return fs::copy_file(CacheDirectory() / key, path, fs::copy_options::overwrite_existing, error);
}

void KeepFixture(const std::string& key, const std::string& path) {
  std::error_code error;
  if (fs::is_regular_file(path, error)) KeepFixtureText(key, FileBytes(path));
}

bool FetchFixtureText(const std::string& key, std::string* text) {
  if (key.empty()) return false;
  std::ifstream in(CacheDirectory() / key, std::ios::binary);
  if (!in) return false;
  text->assign(std::istreambuf_iterator<char>(in), {});
  return true;
}

void KeepFixtureText(const std::string& key, const std::string& text) {
  if (key.empty()) return;
  const fs::path directory = CacheDirectory();
  std::error_code error;
  fs::create_directories(directory, error);
  const fs::path part = PartName(directory);
  {
    // The inner scope closes the stream before the rename below.
    std::ofstream out(part, std::ios::binary);
    out << text;
    if (!out.flush()) {
      out.close();
      fs::remove(part, error);
      return;
    }
  }
  // The part file lies in the same directory, so the rename replaces the entry in one step. The
  // remove after it matters only when the rename failed.
  fs::rename(part, directory / key, error);
  fs::remove(part, error);
}

}  // namespace pelmora::testing
