/*
 * Runs the guess while holding the lock, so decoders asking at the same moment wait and share one
 * result.
 */
#include "media/stream_guesses.h"

namespace pelmora {

EncoderGuesses StreamGuesses::Get(const std::function<EncoderGuesses()>& guess) {
  const std::lock_guard<std::mutex> lock(mutex_);
  if (!guesses_) guesses_ = guess();
  return *guesses_;
}

EncoderGuesses GuessOnce(StreamGuesses* shared, const std::function<EncoderGuesses()>& guess) {
  return shared != nullptr ? shared->Get(guess) : guess();
}

}  // namespace pelmora
