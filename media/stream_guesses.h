// The encoder guesses of one opened stream (see EncoderGuesses), made once for every
// decoder of it: the source's and each run's, which would otherwise each decode the top of
// the file again to make the same guesses.
#pragma once

#include <functional>
#include <mutex>
#include <optional>

#include "media/decoder_setup.h"

namespace pelmora {

class StreamGuesses {
 public:
  // The guesses, made by `guess` for the first decoder that asks.
  EncoderGuesses Get(const std::function<EncoderGuesses()>& guess);

 private:
  std::mutex mutex_;
  std::optional<EncoderGuesses> guesses_;
};

// The guesses kept in `shared`, or, where there is none, made by `guess` afresh.
EncoderGuesses GuessOnce(StreamGuesses* shared, const std::function<EncoderGuesses()>& guess);

}  // namespace pelmora
