// Reference pictures an H.264 stream lacks, told by the frame_num of its slice headers: each
// reference picture adds one to it, so where the sequence parameters forbid gaps in it, a
// picture whose frame_num lies two past the last reference picture's follows a reference
// picture that was lost, right before it in decode order.
#pragma once

#include <cstdint>
#include <map>

namespace pelmora {

class FrameNumGaps {
 public:
  // Reads a NAL unit (its header byte first, start code left off, emulation prevention bytes
  // in place): parameter sets are kept, and the first slice of each picture is checked.
  // True when the unit is the first slice of a picture that follows a lost reference picture.
  bool Read(const std::uint8_t* unit, int size);

 private:
  struct Sequence {
    int frameNumBits = 0;
    bool gapsAllowed = true;
    bool separateColourPlanes = false;
  };
  std::map<int, Sequence> sequences_;  // by seq_parameter_set_id
  std::map<int, int> pictures_;        // seq_parameter_set_id by pic_parameter_set_id
  int referenceFrameNum_ = -1;         // of the last reference picture, -1 unknown
};

}  // namespace pelmora
