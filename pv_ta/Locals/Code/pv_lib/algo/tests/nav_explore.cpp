#include <cstdio>
#include "nav_replay.h"
#include "fpgen/master.h"
#include "fp_ta_standins.h"
int main() {
  const fpgen::MasterPrint m = fpgen::make_master(11);
  for (int type : fpgen::kKavroChipTypes) {
    const auto g = *fpgen::chip_geometry(type);
    const fpgen::SensorModel s(g, 5);
    for (int mode : {3, 7}) {
      printf("chip %d mode %d:", type, mode);
      for (int d = 0; d < 4; ++d) for (int seed = 1; seed <= 3; ++seed) {
        nav_test::setUp(g, mode);
        fpgen::GestureParams p; p.direction = static_cast<fpgen::DieDirection>(d); p.seed = seed; p.speed = 3;
        auto gs = fpgen::make_gesture(m, s, p);
        auto r = nav_test::replay(gs);
        printf(" %u/%u(%zu)", r.code, gs.expected_code, r.codes.size());
      }
      for (auto k : {fpgen::GestureKind::Tap, fpgen::GestureKind::Press}) {
        nav_test::setUp(g, mode);
        fpgen::GestureParams p; p.kind = k; p.seed = 4;
        auto gs = fpgen::make_gesture(m, s, p);
        auto r = nav_test::replay(gs);
        printf(" %s %u/%u(%zu)", k == fpgen::GestureKind::Tap ? "tap" : "press", r.code, gs.expected_code, r.codes.size());
      }
      printf("\n");
    }
  }
}
