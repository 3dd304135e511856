// Gesture detection on navigation frames: signal image, block-matching
// motion, centroid tracking with direction votes, and the decision. The
// force (heavy press) stage is in kavro_f_series_force.cpp. All arithmetic
// is integer.
#include "nav/kavro_f_series/kavro_f_series_navigation.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "fp_core/cpl.h"
#include "nav/kavro_f_series/kavro_f_series_internal.h"

namespace {

// Turns successive sensor frames into a gesture: a swipe direction, a click or, with the force
// stage, a heavy press. MoveDetectAllDirectPro checks the configuration, builds a signal image,
// matches it against the previous one for motion, computes centroids and passes both to track,
// which collects votes until decide picks a result. In modes with NAV_MODE_Z the frame also goes
// to navForceStage and the two results are merged. Buffers, votes and counters are file-level
// state kept between calls, so frames must come in order, one call at a time.
constexpr char kVersion[] = "Kavro-E/F/G/L_Navigation_v_1.03.11";

// Match-cost limits by sensor type, in the cost's scale (x 1024).
constexpr int32_t g_knMadThrArr[11] = {80 * 1024,  110 * 1024, 95 * 1024,  95 * 1024,  110 * 1024, 110 * 1024,
                                       110 * 1024, 110 * 1024, 110 * 1024, 110 * 1024, 110 * 1024};
// Static votes that make a click, by tracked frame count.
constexpr int32_t knStaticThrArr[21] = {0, 0, 0, 1, 2, 2, 3, 4, 4, 5, 6, 7, 8, 9, 10, 11, 11, 12, 13, 14, 14};

constexpr int kMaxTracked = 20;
constexpr int kMaxSeen = 30;
// Larger than every entry of g_knMadThrArr, so a motion estimate without a match fails the cost
// test and casts no vote.
constexpr int32_t kNoMatch = 0x7FFFFFFF;

// Sensor type 0 samples a fixed 40 x 50 grid from frame row and column 4, step 2.
constexpr int kType0Rows = 40, kType0Cols = 50, kType0Origin = 4, kType0Step = 2;
constexpr int32_t kType0Floor = 101;
constexpr int32_t kRowLevel = 800;  // masked values of a row are centred here

enum Vote { VOTE_STATIC = 0, VOTE_LEFT = 1, VOTE_RIGHT = 2, VOTE_UP = 3, VOTE_DOWN = 4 };

struct Geometry {
    int R, W;          // frame rows and columns
    int first_row;     // first frame row that enters the signal image
    int src_rows;      // frame rows used
    int rows, cols;    // signal image
};

// Kept across the frames of one gesture. The plain start and end points are the touched area's
// centroid, those with a 1 the untouched area's; columns are doubled, so a difference of 20 in X
// is 10 columns.
struct TrackState {
    int32_t done;
    int32_t full_frame;
    int32_t nFrameNum;
    int32_t nAllFrameNum;
    int32_t nStartX, nStartY, nEndX, nEndY;
    int32_t nStartX1, nStartY1, nEndX1, nEndY1;
    int32_t nVotesArr[5];
    int32_t nSumDxMad, nSumDyMad;
    uint32_t emResultXY;
};

struct Centroids {
    int32_t P, Q;
    int32_t mean;
    int32_t X, Y, X1, Y1;
};

uint16_t usNobaseExtraPrevArr[kNavMaxSignalPixels];
uint16_t usNobaseExtraArr[kNavMaxSignalPixels];
int32_t g_nExtraRowNum, g_nExtraColNum, g_nExtraPixelNum, g_nColNum;
int32_t g_nMotionFrames;
TrackState g_track;

bool modeValid(uint32_t mode) { return mode == 1 || mode == 2 || mode == 3 || mode == 5 || mode == 6 || mode == 7; }

// 0, or 2 when the geometry cannot be served.
uint32_t geometryOf(const uint32_t* cfg, uint32_t count, Geometry* g) {
    const uint32_t R = cfg[NAV_CFG_ROWS];
    if (R == 0 || count % R != 0) return 2;
    const uint32_t W = count / R;
    if (R > 0xFFFF || W > 0xFFFF) return 2;
    g->R = static_cast<int>(R);
    g->W = static_cast<int>(W);
    const uint32_t type = cfg[NAV_CFG_SENSOR_TYPE];
    if (type == 0) {
        // The sampling grid must lie inside the frame.
        if (g->R < kType0Origin + kType0Step * (kType0Rows - 1) + 1 ||
            g->W < kType0Origin + kType0Step * (kType0Cols - 1) + 1)
            return 2;
        g->first_row = kType0Origin;
        g->src_rows = 0;
        g->rows = kType0Rows;
        g->cols = kType0Cols;
        return 0;
    }
    g->first_row = 0;
    g->src_rows = g->R;
    // One leading row is skipped on a 44-row frame of these types, leaving 43 rows and so 2 * 43 -
    // 1 = 85 signal rows. The four columns taken off below are two at each edge.
    if ((type == 4 || type == 5) && g->R == 44) {
        g->first_row = 1;
        g->src_rows = 43;
    }
    g->rows = 2 * g->src_rows - 1;
    g->cols = g->W - 4;
    if (g->rows <= 0 || g->cols <= 0) return 2;
    if (static_cast<uint64_t>(g->rows) * static_cast<uint64_t>(g->cols) > kNavMaxSignalPixels) return 2;
    return 0;
}

// The finger signal: a finger lowers the reading, so the signal is base minus frame.
int16_t fingerSignal(uint16_t frame, uint16_t base) { return static_cast<int16_t>(base - frame); }

// Takes every second pixel of the grid without interpolation; geometryOf has made sure that the
// last sample, row 82 and column 102, lies inside the frame. Signals under 101 become 0, which the
// later steps read as untouched.
void buildType0(const NavFrameDesc* fd, const Geometry& g, uint16_t* E) {
    for (int r = 0; r < kType0Rows; ++r) {
        for (int c = 0; c < kType0Cols; ++c) {
            const size_t at = static_cast<size_t>(kType0Origin + kType0Step * r) * g.W + kType0Origin + kType0Step * c;
            const int32_t d = fingerSignal(fd->frame[at], fd->base[at]);
            E[r * kType0Cols + c] = d < kType0Floor ? 0 : static_cast<uint16_t>(d);
        }
    }
}

// 0 or 3 (no working memory).
uint32_t buildInterpolated(const NavFrameDesc* fd, const Geometry& g, uint32_t type, uint16_t* E) {
    const int R = g.src_rows, C = g.W;
    const size_t n = static_cast<size_t>(R) * C;
    auto* d = static_cast<int16_t*>(cpl_malloc(static_cast<uint32_t>(n * sizeof(int16_t)), 0, "kavro_f_series_navigation",
                                               "TouchThreshold", __LINE__));
    auto* mask = static_cast<uint8_t*>(cpl_malloc(static_cast<uint32_t>(n), 0, "kavro_f_series_navigation",
                                                  "TouchThreshold", __LINE__));
    // One row of the signal image's minima list at most per masked pixel.
    auto* minima = static_cast<int16_t*>(cpl_malloc(static_cast<uint32_t>(n * sizeof(int16_t)), 0,
                                                    "kavro_f_series_navigation", "TouchThreshold", __LINE__));
    if (d == nullptr || mask == nullptr || minima == nullptr) {
        cpl_free(d);
        cpl_free(mask);
        cpl_free(minima);
        return 3;
    }
    const int16_t T0 = (type == 6 || type == 7) ? 1000 : 100;
    for (int r = 0; r < R; ++r) {
        for (int c = 0; c < C; ++c) {
            const size_t at = static_cast<size_t>(g.first_row + r) * C + c;
            const size_t i = static_cast<size_t>(r) * C + c;
            d[i] = fingerSignal(fd->frame[at], fd->base[at]);
            mask[i] = d[i] > T0 ? 1 : 0;
        }
    }
    // Local minima of the touched area (the valleys between ridges) set the
    // level below which a pixel no longer counts as touched.
    int found = 0;
    for (int r = 1; r + 1 < R; ++r) {
        for (int c = 2; c + 2 < C; ++c) {
            const size_t i = static_cast<size_t>(r) * C + c;
            // The pixel and its four neighbours must all be touched, so a dip at the edge of the
            // contact is not taken for a valley.
            if (!mask[i] || !mask[i - 1] || !mask[i + 1] || !mask[i - C] || !mask[i + C]) continue;
            const int16_t v = d[i];
            if (v < d[i - 1] && v < d[i + 1] && v < d[i - C] && v < d[i + C]) minima[found++] = v;
        }
    }
    if (found > 4) {
        // The level is the median valley less three times the median deviation from it: a median
        // of 600 and a deviation of 20 give 540. QuickMedian reorders the list, but only the
        // values matter here, and the list is then reused for the deviations.
        const int16_t m = QuickMedian(minima, found);
        for (int k = 0; k < found; ++k) minima[k] = static_cast<int16_t>(std::abs(minima[k] - m));
        const int16_t mad = QuickMedian(minima, found);
        const auto T = static_cast<int16_t>(m - 3 * mad);
        for (int r = 0; r < R; ++r)
            for (int c = 2; c + 2 < C; ++c) {
                const size_t i = static_cast<size_t>(r) * C + c;
                mask[i] = d[i] >= T ? 1 : 0;
            }
    }
    const int cols = g.cols;
    for (int r = 0; r < R; ++r) {
        int64_t sum = 0;
        int masked = 0;
        for (int c = 2; c + 2 < C; ++c) {
            const size_t i = static_cast<size_t>(r) * C + c;
            if (mask[i]) {
                sum += d[i];
                ++masked;
            }
        }
        // Centres the touched pixels of each row on 800, which removes offsets between rows: with
        // a row mean of 650 a signal of 700 becomes 850. Untouched pixels are written as 0, so a
        // row without touched pixels is all 0.
        const int32_t mean = masked > 0 ? static_cast<int32_t>(sum / masked) : 0;
        uint16_t* out = E + static_cast<size_t>(2 * r) * cols;
        for (int c = 2; c + 2 < C; ++c) {
            const size_t i = static_cast<size_t>(r) * C + c;
            out[c - 2] = mask[i] ? static_cast<uint16_t>(d[i] + kRowLevel - mean) : 0;
        }
    }
    // Rows between two frame rows are their average.
    for (int j = 1; j < R; ++j) {
        const uint16_t* above = E + static_cast<size_t>(2 * j - 2) * cols;
        const uint16_t* below = E + static_cast<size_t>(2 * j) * cols;
        uint16_t* mid = E + static_cast<size_t>(2 * j - 1) * cols;
        for (int c = 0; c < cols; ++c) mid[c] = static_cast<uint16_t>((above[c] + below[c]) >> 1);
    }
    cpl_free(d);
    cpl_free(mask);
    cpl_free(minima);
    return 0;
}

struct Motion {
    int32_t dx, dy, cost;
};

// Tries the shifts within the window and keeps the one with the lowest mean absolute difference
// between the image and the shifted previous one. A positive dx means the pattern moved to higher
// columns, a positive dy to higher rows. Ties keep the shift tried first.
Motion estimateMotion(const uint16_t* E, const uint16_t* prev, const Geometry& g, uint32_t type, int32_t G) {
    Motion best{0, 0, kNoMatch};
    const bool t0 = type == 0;
    const int sy_max = t0 ? 25 : 20;
    const int sx_near = t0 ? 25 : 40;
    const int sx_far = (3 * G) / 2;
    const int step = t0 ? 3 : 4;
    const int row_step = t0 ? 3 : 2;
    const int rows = g.rows, cols = g.cols;
    int best_sx = 0, best_sy = 0;
    for (int sy = -sy_max; sy <= sy_max; ++sy) {
        const int sx_lim = std::abs(sy) <= 3 ? sx_near : sx_far;
        for (int sx = -sx_lim; sx <= sx_lim; ++sx) {
            int64_t sum = 0;
            int32_t pairs = 0;
            // Sampled pixels whose shifted partner lies inside the image.
            const int r_first = std::max(0, sy), r_end = std::min(rows, rows + sy);
            const int c_lo = std::max(0, sx), c_end = std::min(cols, cols + sx);
            // Rounds the first column up to a multiple of the step, so every shift samples the
            // same raster of the current image: with step 4 a start of 5 becomes 8.
            const int c_first = (c_lo + step - 1) / step * step;
            const int r_start = (r_first + row_step - 1) / row_step * row_step;
            for (int r = r_start; r < r_end; r += row_step) {
                const uint16_t* cur = E + static_cast<size_t>(r) * cols;
                const uint16_t* old = prev + static_cast<size_t>(r - sy) * cols - sx;
                for (int c = c_first; c < c_end; c += step) {
                    const int32_t a = cur[c], b = old[c];
                    // 0 marks an untouched pixel; comparing it with a touched one would measure
                    // the outline instead of the ridges.
                    if (a == 0 || b == 0) continue;
                    sum += std::abs(a - b);
                    ++pairs;
                }
            }
            // Few pairs can agree by chance, so a shift with under 16 is passed over; if no shift
            // has enough, the cost stays kNoMatch and the motion 0.
            if (pairs < 16) continue;
            // A sum of 3000 over 100 pairs gives 30720, a mean difference of 30 in the scale of
            // the limits. The cap keeps a real match from reading as kNoMatch.
            const auto cost = static_cast<int32_t>(std::min<int64_t>(sum * 1024 / pairs, kNoMatch - 1));
            if (cost < best.cost) {
                best.cost = cost;
                best_sx = sx;
                best_sy = sy;
            }
        }
    }
    if (best.cost != kNoMatch) {
        best.dx = best_sx;
        best.dy = (G >> 1) * best_sy;
    }
    return best;
}

// Averages pixel positions, not weighted by signal, for the touched and the untouched area. X is
// twice the mean column and Y is G times the mean row: column 10 gives X = 20, and with G = 4 row
// 10 gives Y = 40. estimateMotion scales rows by G / 2 against single columns, so a centroid shift
// is about twice the matching motion.
Centroids centroidsOf(const uint16_t* E, const Geometry& g, int32_t G) {
    Centroids k{};
    int64_t sum = 0, sx = 0, sy = 0, zx = 0, zy = 0;
    for (int r = 0; r < g.rows; ++r) {
        for (int c = 0; c < g.cols; ++c) {
            const uint16_t v = E[static_cast<size_t>(r) * g.cols + c];
            if (v != 0) {
                ++k.P;
                sum += v;
                sx += c;
                sy += r;
            } else {
                ++k.Q;
                zx += c;
                zy += r;
            }
        }
    }
    if (k.P > 0) {
        k.mean = static_cast<int32_t>((sum + k.P / 2) / k.P);
        k.X = static_cast<int32_t>((2 * sx + k.P / 2) / k.P);
        k.Y = static_cast<int32_t>((G * sy + k.P / 2) / k.P);
    } else {
        k.X = g.cols / 2;
        k.Y = g.rows / 2;
    }
    if (k.Q > 0) {
        k.X1 = static_cast<int32_t>((2 * zx + k.Q / 2) / k.Q);
        k.Y1 = static_cast<int32_t>((G * zy + k.Q / 2) / k.Q);
    } else {
        k.X1 = g.cols / 2;
        k.Y1 = g.rows / 2;
    }
    return k;
}

// Counts 0 as positive, which is why decide tests the untouched difference for 0 before calling
// it.
bool sameSign(int32_t a, int32_t b) { return (a >= 0) == (b >= 0); }

// Fallback on the displacement from start to end when the votes do not settle the direction. A
// mode with one axis tolerates much sideways drift: dX = 24 with dY = 40 is still right.
uint32_t geometricRule(uint32_t mode, int32_t dX, int32_t dY) {
    const bool x = (mode & NAV_MODE_X) != 0, y = (mode & NAV_MODE_Y) != 0;
    if (x && !y) {
        if (dX >= 20 && 2 * dX >= std::abs(dY)) return NAV_RESULT_RIGHT;
        if (dX <= -20 && 2 * dX <= -std::abs(dY)) return NAV_RESULT_LEFT;
    } else if (y && !x) {
        if (dY >= 18 && 3 * dY >= std::abs(dX)) return NAV_RESULT_DOWN;
        if (dY <= -18 && 3 * dY <= -std::abs(dX)) return NAV_RESULT_UP;
    } else if (x && y) {
        // The sectors leave gaps: dX = 20 with dY = 20 fails down (200 < 220) and right (320 >
        // 180) and stays static. Up asks for a steeper path than down, 9 : 5 against 11 : 10.
        if (dY >= 18 && 10 * dY >= 11 * std::abs(dX)) return NAV_RESULT_DOWN;
        if (dY <= -18 && 5 * dY <= -9 * std::abs(dX)) return NAV_RESULT_UP;
        if (dX <= -20 && 16 * dY <= -9 * dX && 5 * dY >= 4 * dX) return NAV_RESULT_LEFT;
        if (dX >= 20 && 16 * dY <= 9 * dX && 5 * dY >= -4 * dX) return NAV_RESULT_RIGHT;
    }
    return NAV_RESULT_STATIC;
}

uint32_t decide(const uint32_t* cfg) {
    TrackState& t = g_track;
    const uint32_t mode = cfg[NAV_CFG_MODE];
    const int32_t* v = t.nVotesArr;
    const int32_t dX = t.nEndX - t.nStartX, dY = t.nEndY - t.nStartY;
    const int32_t dX1 = t.nEndX1 - t.nStartX1, dY1 = t.nEndY1 - t.nStartY1;
    const int32_t moving = v[VOTE_LEFT] + v[VOTE_RIGHT] + v[VOTE_UP] + v[VOTE_DOWN];
    if (t.nFrameNum < 6 && v[VOTE_STATIC] > moving) return NAV_RESULT_CLICK;
    const int32_t tracked = std::clamp(t.nFrameNum, 0, kMaxTracked);
    // With 10 tracked frames the table asks for 6 static votes, and a margin of 1 lowers that to
    // 5. The clamp above keeps the index inside the 21 entries.
    if (v[VOTE_STATIC] >= knStaticThrArr[tracked] - static_cast<int32_t>(cfg[NAV_CFG_STATIC_MARGIN]))
        return NAV_RESULT_CLICK;

    uint32_t h = NAV_RESULT_NONE, hv = 0, vert = NAV_RESULT_NONE, vv = 0;
    if (mode & NAV_MODE_X) {
        if (v[VOTE_RIGHT] > v[VOTE_LEFT]) h = NAV_RESULT_RIGHT, hv = static_cast<uint32_t>(v[VOTE_RIGHT]);
        if (v[VOTE_RIGHT] < v[VOTE_LEFT]) h = NAV_RESULT_LEFT, hv = static_cast<uint32_t>(v[VOTE_LEFT]);
    }
    if (mode & NAV_MODE_Y) {
        if (v[VOTE_DOWN] > v[VOTE_UP]) vert = NAV_RESULT_DOWN, vv = static_cast<uint32_t>(v[VOTE_DOWN]);
        if (v[VOTE_DOWN] < v[VOTE_UP]) vert = NAV_RESULT_UP, vv = static_cast<uint32_t>(v[VOTE_UP]);
    }
    uint32_t winner = NAV_RESULT_NONE, winner_votes = 0;
    // An equal count on both axes leaves no winner, and a single vote is not enough; both cases go
    // on to geometricRule.
    if (hv > vv) winner = h, winner_votes = hv;
    if (vv > hv) winner = vert, winner_votes = vv;
    if (winner != NAV_RESULT_NONE && winner_votes >= 2) return winner;

    uint32_t result = geometricRule(mode, dX, dY);
    if (!t.full_frame) {
        // The untouched area moving with the touched one means the finger
        // grew or shrank in place rather than slid.
        if ((result == NAV_RESULT_LEFT || result == NAV_RESULT_RIGHT) && dX1 != 0 && sameSign(dX1, dX))
            result = NAV_RESULT_CLICK;
        else if ((result == NAV_RESULT_UP || result == NAV_RESULT_DOWN) && dY1 != 0 && sameSign(dY1, dY))
            result = NAV_RESULT_CLICK;
        else if (result == NAV_RESULT_STATIC &&
                 ((dX1 != 0 && dY1 != 0 && sameSign(dX1, dX) && sameSign(dY1, dY)) ||
                  (std::abs(dX) + std::abs(dY) < 21 && std::abs(dX1) + std::abs(dY1) < 21)))
            result = NAV_RESULT_CLICK;
    }
    return result;
}

// Stages 3 and 4: centroids, votes and decision. Returns the tracking status.
uint32_t track(const Centroids& k, const Motion& m, const uint32_t* cfg, uint32_t type, bool finger_up) {
    TrackState& t = g_track;
    uint32_t status = 0;
    bool decided = false;
    // Once a frame has been covered completely there is no untouched centroid to compare with, so
    // decide skips its grow or shrink test for this gesture.
    if (k.Q == 0) t.full_frame = 1;
    const auto max_tracked = static_cast<int64_t>(cfg[NAV_CFG_MAX_TRACKED]);
    // Waits for the first touched frame, which sets the start points. Frames before it count
    // towards kMaxSeen only, and a lift here goes straight to a decision.
    if (t.nFrameNum == 0 && t.nAllFrameNum < kMaxSeen) {
        if (finger_up) {
            decided = true;
        } else {
            if (k.P > 0) {
                t.nStartX = k.X, t.nStartY = k.Y, t.nStartX1 = k.X1, t.nStartY1 = k.Y1;
                t.nFrameNum = 1;
            }
            t.nAllFrameNum += 1;
        }
    } else if (!finger_up && k.P > 0 && t.nFrameNum < max_tracked && t.nFrameNum < kMaxTracked &&
               t.nAllFrameNum < kMaxSeen) {
        status = 1;
        if (m.cost < g_knMadThrArr[type]) {
            const auto xthr = static_cast<int32_t>(cfg[NAV_CFG_X_VOTE_THR]);
            const auto ythr = static_cast<int32_t>(cfg[NAV_CFG_Y_VOTE_THR]);
            // The larger component picks the axis, and only motion beyond that axis's threshold
            // counts as a direction: dx = 5 and dy = -2 with an X threshold of 3 is a vote for
            // right.
            if (std::abs(m.dx) > std::abs(m.dy)) {
                if (m.dx > xthr) {
                    t.nVotesArr[VOTE_RIGHT] += 1;
                    t.nSumDxMad += m.dx;
                } else if (m.dx < -xthr) {
                    t.nVotesArr[VOTE_LEFT] += 1;
                    t.nSumDxMad += m.dx;
                } else {
                    t.nVotesArr[VOTE_STATIC] += 1;
                }
            } else if (m.dy > ythr) {
                t.nVotesArr[VOTE_DOWN] += 1;
                t.nSumDyMad += m.dy;
            } else if (m.dy < -ythr) {
                t.nVotesArr[VOTE_UP] += 1;
                t.nSumDyMad += m.dy;
            } else {
                t.nVotesArr[VOTE_STATIC] += 1;
            }
        }
        t.nEndX = k.X, t.nEndY = k.Y, t.nEndX1 = k.X1, t.nEndY1 = k.Y1;
        t.nFrameNum += 1;
        t.nAllFrameNum += 1;
    } else {
        // A lift, an empty image or a reached frame limit ends tracking; the frame that does so
        // adds no vote and does not move the end points.
        decided = true;
    }
    if (decided) {
        t.emResultXY = decide(cfg);
        status = 2;
        const int32_t done = t.done;
        const uint32_t result = t.emResultXY;
        // Everything but done and the result is cleared, so the next gesture starts without votes
        // while the caller can still read this one.
        t = TrackState{};
        t.done = done;
        t.emResultXY = result;
    }
    if (t.emResultXY != NAV_RESULT_NONE || finger_up) t.done = 1;
    return status;
}

// Fields 0-19: the centroids and the tracking state they meet.
void writeCentroidDebug(int32_t* rec, const Centroids& k, bool finger_up) {
    // Called before track, so the points and the frame count are those left by earlier frames. The
    // shift below turns doubled columns back into columns.
    const TrackState& t = g_track;
    rec[0] = finger_up ? 1 : 0;
    rec[1] = t.nFrameNum;
    rec[2] = k.P;
    rec[3] = k.mean;
    const int32_t touched[8] = {k.X, k.Y, t.nStartX, t.nStartY, t.nEndX, t.nEndY, t.nEndX - t.nStartX, t.nEndY - t.nStartY};
    const int32_t untouched[8] = {k.X1,         k.Y1,         t.nStartX1, t.nStartY1, t.nEndX1, t.nEndY1,
                                  t.nEndX1 - t.nStartX1, t.nEndY1 - t.nStartY1};
    for (int i = 0; i < 8; ++i) {
        rec[4 + i] = touched[i] >> 1;
        rec[12 + i] = untouched[i] >> 1;
    }
}

// Fields 20-29: motion, its sums and the votes.
void writeVoteDebug(int32_t* rec, const Motion& m) {
    // Called after track, so on the frame that decides the gesture the sums and votes are already
    // 0.
    const TrackState& t = g_track;
    rec[20] = m.dx >> 1;
    rec[21] = m.dy >> 1;
    rec[22] = t.nSumDxMad >> 1;
    rec[23] = t.nSumDyMad >> 1;
    rec[24] = m.cost;
    for (int i = 0; i < 5; ++i) rec[25 + i] = t.nVotesArr[i];
}

}  // namespace

// Finds the middle value by repeated partitioning instead of a full sort, and reorders the array
// on the way. For an even count it returns the lower of the two middle values, index 2 of 6; n
// must be at least 1.
int16_t QuickMedian(int16_t* values, int n) {
    const int k = (n - 1) / 2;
    int lo = 0, hi = n - 1;
    while (lo < hi) {
        const int16_t pivot = values[(lo + hi) / 2];
        int i = lo, j = hi;
        while (i <= j) {
            while (values[i] < pivot) ++i;
            while (values[j] > pivot) --j;
            if (i <= j) {
                std::swap(values[i], values[j]);
                ++i;
                --j;
            }
        }
        if (k <= j) {
            hi = j;
        } else if (k >= i) {
            lo = i;
        } else {
            break;
        }
    }
    return values[k];
}

int32_t MeanValueCalculation(const uint16_t* values, const uint8_t* mask, int n) {
    int64_t sum = 0;
    int32_t count = 0;
    for (int i = 0; i < n; ++i) {
        if (mask[i]) {
            sum += values[i];
            ++count;
        }
    }
    return count > 0 ? static_cast<int32_t>(sum / count) : 0;
}

// Returns 0, 1 for a missing argument, 2 for a configuration or geometry it cannot serve, 3
// without working memory, or 4 from the force stage. On 1, 2 and a 3 from building the image, the
// gesture state and the previous image stay as they were.
uint32_t MoveDetectAllDirectPro(const NavFrameDesc* fd, uint32_t* result, const uint32_t* cfg, NavDebugDesc* debug) {
    if (fd == nullptr || result == nullptr || cfg == nullptr || debug == nullptr || fd->frame == nullptr ||
        fd->base == nullptr)
        return 1;
    const uint32_t mode = cfg[NAV_CFG_MODE], type = cfg[NAV_CFG_SENSOR_TYPE];
    // These bounds also protect table lookups: type indexes the 11 match-cost limits, and the last
    // two words select entries in the force stage's threshold tables.
    if (!modeValid(mode) || type > 10 || cfg[NAV_CFG_MEAN_THR_SEL] > 1 || cfg[NAV_CFG_FORCE_PCT_INDEX] > 4) return 2;
    Geometry g{};
    if (geometryOf(cfg, fd->count, &g) != 0) return 2;
    const auto G = static_cast<int32_t>(std::min<uint32_t>(cfg[NAV_CFG_GAP], 0xFFFF));
    const bool finger_up = fd->finger_up != 0;

    uint16_t* E = usNobaseExtraArr;
    std::memset(E, 0, sizeof usNobaseExtraArr);
    if (type == 0) {
        buildType0(fd, g, E);
    } else if (buildInterpolated(fd, g, type, E) != 0) {
        return 3;
    }
    g_nExtraRowNum = g.rows;
    g_nExtraColNum = g.cols;
    g_nExtraPixelNum = g.rows * g.cols;
    g_nColNum = g.W;

    Motion m{0, 0, kNoMatch};
    if (g_nMotionFrames > 0) m = estimateMotion(E, usNobaseExtraPrevArr, g, type, G);
    // Must follow estimateMotion, which still needs the earlier image.
    std::memcpy(usNobaseExtraPrevArr, E, static_cast<size_t>(g_nExtraPixelNum) * sizeof(uint16_t));
    g_nMotionFrames += 1;

    int32_t* rec = (debug->record != nullptr && debug->record_bytes >= kNavDebugBytes) ? debug->record : nullptr;
    const Centroids k = centroidsOf(E, g, G);
    // Once tracking has its result it rests until the force stage is finished too, and the result
    // waits in emResultXY.
    if (!g_track.done) {
        if (rec != nullptr) writeCentroidDebug(rec, k, finger_up);
        debug->track_status = track(k, m, cfg, type, finger_up);
        if (rec != nullptr) writeVoteDebug(rec, m);
    }

    uint32_t out = g_track.emResultXY;
    uint32_t status = 0;
    if (mode & NAV_MODE_Z) {
        if (!navForceDone()) {
            NavForceFrame frame{E, g.rows, g.cols, type, m.dx, m.dy, m.cost, finger_up, g_track.emResultXY, g_knMadThrArr[type]};
            status = navForceStage(frame, cfg, rec, &debug->force_status);
        }
        // With the force stage on, nothing is reported until both parts are done. A swipe wins
        // over the force result; a tracking click yields to it unless the force result is none, so
        // click with heavy gives heavy.
        out = NAV_RESULT_NONE;
        if (g_track.done && navForceDone()) {
            const uint32_t xy = g_track.emResultXY, z = navForceResult();
            if (xy == NAV_RESULT_NONE || xy == NAV_RESULT_CLICK)
                out = (z == NAV_RESULT_NONE && xy == NAV_RESULT_CLICK) ? NAV_RESULT_CLICK : z;
            else
                out = xy;
        }
    }
    *result = out;
    // track has already cleared the votes and points at its decision; setting the frame count to 0
    // here keeps the next gesture from being matched against this one.
    if (finger_up || out != NAV_RESULT_NONE) {
        // The gesture ends: the next frame starts a new one.
        g_track.done = 0;
        g_track.emResultXY = NAV_RESULT_NONE;
        navForceEndGesture();
        g_nMotionFrames = 0;
        std::memset(usNobaseExtraPrevArr, 0, sizeof usNobaseExtraPrevArr);
    }
    return status;
}

void PrintDebugInfo(const NavDebugDesc* debug) {
    if (debug == nullptr || debug->record == nullptr || debug->record_bytes < kNavDebugBytes) return;
    for (uint32_t i = 0; i < kNavDebugWords; ++i) cpl_printf("nav debug %d: %d\n", static_cast<int>(i), debug->record[i]);
}

const char* getNavigationVersion() { return kVersion; }
