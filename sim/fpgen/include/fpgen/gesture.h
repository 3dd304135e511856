// Navigation gestures: a swipe, a tap or a press of a master finger on a
// chip's sensor, rendered as the chip's navigation frames with their base,
// and the navigation code the gesture should give. Directions of the code
// are those of the navigation frame: right is towards higher column index of
// a frame line, down towards higher line index.
#pragma once

#include <cstdint>
#include <vector>

#include "fpgen/master.h"
#include "fpgen/sensor.h"

namespace fpgen {

// The application's navigation codes a gesture can give.
inline constexpr uint32_t kNavCodeUp = 3;
inline constexpr uint32_t kNavCodeDown = 4;
inline constexpr uint32_t kNavCodeLeft = 5;
inline constexpr uint32_t kNavCodeRight = 6;
inline constexpr uint32_t kNavCodeClick = 7;
inline constexpr uint32_t kNavCodeHeavy = 8;

enum class GestureKind { Swipe, Tap, Press };
// Directions on the die: towards higher image column (east) or row (south).
enum class DieDirection { East, West, South, North };

struct GestureParams {
  GestureKind kind = GestureKind::Swipe;
  DieDirection direction = DieDirection::East;
  double speed = 3;      // swipe: pixels a frame on the die (1-4)
  double travel = 0;     // swipe: pixels in all; 0 takes half the die along the way, at least 25
  int frames = 0;        // tap and press: frames of the touch; 0 takes 5 (tap) or 28 (press)
  uint64_t seed = 0;     // noise, pose and contact placement
};

struct Gesture {
  Frame base;                 // the navigation base
  std::vector<Frame> frames;  // one navigation frame per capture, in order
  uint32_t expected_code = 0;
  double die_travel = 0;      // swipe: pixels moved on the die
};

// The navigation-frame code of a swipe on the die for this chip.
uint32_t swipe_code(const ChipGeometry& geometry, DieDirection direction);

Gesture make_gesture(const MasterPrint& master, const SensorModel& sensor, const GestureParams& params);

}  // namespace fpgen
