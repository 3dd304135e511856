// Host support for tests and tools: the application's navigation call pattern.
#include "nav_replay.h"

#include "nav/pv_nav.h"

namespace nav_replay {

uint32_t setUp(const fpgen::ChipGeometry& chip, uint32_t mode) {
    uint32_t err = pv_nav_init(1, static_cast<uint32_t>(chip.chip_type), static_cast<uint32_t>(chip.nav_rows),
                               static_cast<uint32_t>(chip.nav_cols), static_cast<uint32_t>(chip.nav_frames));
    if (err != 0) return err;
    err = pv_nav_set_mode(mode);
    if (err != 0) return err;
    // The application's default navigation words: selector 0, vote
    // thresholds 1 and 1, frames per event (15 on the whole-image variant).
    return pv_nav_set_config(0, 1, 1, 2, 1, 0, 0, chip.chip_type == 8 ? 15 : 20);
}

Replay replay(const fpgen::Gesture& g) {
    Replay r;
    pv_nav_set_base(g.base.pixels.data(), static_cast<uint32_t>(g.base.pixels.size()));
    const auto call = [&](const fpgen::Frame& f, uint32_t up) {
        uint32_t code = 0;
        const uint32_t st = pv_nav_detect(f.pixels.data(), 0, up, 1, &code);
        r.codes.push_back(code);
        if (st != 0 && r.status == 0) r.status = st;
        if (code != 0 && r.code == 0) r.code = code;
        return code != 0 || st != 0;
    };
    for (const fpgen::Frame& f : g.frames) {
        if (call(f, 0)) return r;
    }
    if (!g.frames.empty()) call(g.frames.back(), 1);
    return r;
}

}  // namespace nav_replay
