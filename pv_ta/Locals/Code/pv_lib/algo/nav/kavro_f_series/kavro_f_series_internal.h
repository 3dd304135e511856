// Seam between the gesture tracking and the force stage of the navigation
// detector.
#pragma once

#include <cstdint>

struct NavForceFrame {
    const uint16_t* E;  // signal image
    int rows;
    int cols;
    uint32_t sensor_type;
    int32_t dx;
    int32_t dy;
    int32_t cost;
    bool finger_up;
    uint32_t xy_result;  // this frame's tracking result
    int32_t cost_limit;  // the sensor type's match-cost limit
};

// Runs the force stage on one frame: 0, 3 (no working memory) or 4 (a
// touched frame without signal, or a base without values). Writes debug
// record words 30-37 when rec is given.
uint32_t navForceStage(const NavForceFrame& frame, const uint32_t* config, int32_t* rec, uint32_t* force_status);
bool navForceDone();
uint32_t navForceResult();
// Clears the per-gesture done flag and result.
void navForceEndGesture();
