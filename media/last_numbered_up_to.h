// Frame n of a run of numbered items (decoded pictures, chunks read) that come in with
// their numbers going up: the last item numbered n or less. One item may wait ahead, come
// numbered past the frame asked for last.
#pragma once

#include <cstdint>
#include <utility>

namespace pelmora {

// Item: default-constructible and movable, with a `number` and an explicit operator bool
// (false for the empty item).
template <typename Item>
class LastNumberedUpTo {
 public:
  enum class Step {
    kFound,       // held() is frame n
    kStartsLate,  // the run's first item came numbered past n: no item of it is frame n
    kWantsMore,   // no item past n came yet: Put() the next one and move again
  };

  // Moves on towards frame n by the item waiting ahead, if any; `taken(item)` is told of
  // each item that becomes the one held.
  template <typename Taken>
  Step MoveTo(std::int64_t n, Taken&& taken) {
    if (!ahead_) return Step::kWantsMore;
    if (ahead_.number > n) return held_ ? Step::kFound : Step::kStartsLate;
    held_ = std::move(ahead_);
    ahead_ = {};
    taken(held_);
    return held_.number == n ? Step::kFound : Step::kWantsMore;
  }
  Step MoveTo(std::int64_t n) {
    return MoveTo(n, [](const Item&) {});
  }

  // The next item of the run, numbered past the one held.
  void Put(Item item) { ahead_ = std::move(item); }
  // Forgets the run's items (a new run begins).
  void Clear() {
    held_ = {};
    ahead_ = {};
  }

  // The last item taken, empty before the first.
  const Item& held() const { return held_; }

 private:
  Item held_;
  Item ahead_;
};

}  // namespace pelmora
