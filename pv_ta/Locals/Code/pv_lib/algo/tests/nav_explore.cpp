/*
 * Prints, for each Kavro chip type in modes 3 and 7, the code the navigation replay returns for
 * generated swipes, taps and presses beside the code the generator expects. A global object does
 * further work in its constructor, at static initialization: it feeds one press frame by frame to
 * the detector on three chips and prints the debug record. Nothing is asserted, so a mismatch
 * shows only in the printed text.
 */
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
        // Each entry reads returned code, slash, expected code, then the number of codes the
        // replay collected in brackets.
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
#include "nav/kavro_f_series/kavro_f_series_navigation.h"
#include "nav/kavro_f_series/pv_kavro_f_series_nav.h"
#include "nav/pv_nav.h"
struct Dbg { Dbg() {
  const fpgen::MasterPrint m = fpgen::make_master(11);
  for (int type : {8, 12, 7}) {
    const auto g = *fpgen::chip_geometry(type);
    const fpgen::SensorModel s(g, 5);
    nav_test::setUp(g, 7); pv_nav_stop();
    fpgen::GestureParams p; p.kind = fpgen::GestureKind::Press; p.seed = 4;
    auto gs = fpgen::make_gesture(m, s, p);
    for (size_t i = 0; i < gs.frames.size(); ++i) {
      // 40 words of 4 bytes make the 160 bytes given in the descriptor, so the two numbers must
      // change together.
      int32_t rec[40] = {};
      NavDebugDesc dd{0, 0, rec, 160};
      NavFrameDesc fd{gs.frames[i].pixels.data(), gs.base.pixels.data(), (uint32_t)gs.base.pixels.size(), 0};
      uint32_t res = 0;
      uint32_t st = MoveDetectAllDirectPro(&fd, &res, g_nav_config, &dd);
      printf("chip %d f%zu st %u res %u trk %u frc %u P %d ratio %d ppv %d b0 %d b1 %d tm %d mb %d pk %d z %d cost %d dx %d dy %d\n", type, i, st, res, dd.track_status, dd.force_status, rec[2], rec[30], rec[31], rec[32], rec[33], rec[34], rec[35], rec[36], rec[37], rec[24], rec[20], rec[21]);
      // The first non-zero result ends the trace for this chip; later frames are not fed.
      if (res) break;
    }
  }
}} g_dbg;
