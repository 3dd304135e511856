// Turning generated planes and frames into 8-bit pictures, and the contact
// sheet of a master with its impressions.
#pragma once

#include <cstdint>
#include <vector>

#include "fpgen/master.h"
#include "fpgen/sensor.h"

namespace fpgen {

struct Gray8 {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> pixels;
};

// Dark ridges on white paper, like an ink print.
Gray8 master_picture(const MasterPrint& master);
// A raw frame shown as its 12-bit reading (a finger darkens it); with
// `stretch` the range between the 1st and 99th percentile fills 0-255.
Gray8 frame_picture(const Frame& frame, bool stretch = false);

struct SheetItem {
  Pose pose;
  Frame frame;
};

// The master on the left with each impression's sensor window outlined on
// it, and the impressions' raw frames (contrast-stretched) in a grid on the
// right, each shown at `zoom` times its size.
Gray8 contact_sheet(const MasterPrint& master, const std::vector<SheetItem>& items, int zoom = 2);

std::vector<uint8_t> encode_png(const Gray8& image);

}  // namespace fpgen
