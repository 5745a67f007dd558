/*
 * Keeps the declared facts in one process-wide map guarded by a mutex; declaring a path again
 * replaces its facts, and a lookup returns a copy made under the lock.
 */
#include "media/raw_video_input.h"

#include <map>
#include <mutex>

namespace pelmora {

namespace {

std::mutex declaredMutex;

// The reference reaches the shared map itself, so callers hold declaredMutex while using it.
std::map<std::string, RawVideoFacts>& Declared() {
  static std::map<std::string, RawVideoFacts> declared;
  return declared;
}

}  // namespace

void DeclareRawVideo(const std::string& path, const RawVideoFacts& facts) {
  std::lock_guard<std::mutex> lock(declaredMutex);
  Declared()[path] = facts;
}

std::optional<RawVideoFacts> DeclaredRawVideo(const std::string& path) {
  std::lock_guard<std::mutex> lock(declaredMutex);
  const auto found = Declared().find(path);
  if (found == Declared().end()) return std::nullopt;
  return found->second;
}

}  // namespace pelmora
