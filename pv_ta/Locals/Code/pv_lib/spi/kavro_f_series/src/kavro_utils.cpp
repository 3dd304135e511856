// Raw-data splits of the kavro variants. Raw lines carry 12-bit samples
// packed four to 6 bytes; e and g deliver one raw line per column (g's lines
// end in a 4-byte group of two samples), k, j and h one column per line
// padded to the frame's line count, f, l and fn the frame in row order.
// Interleaved scans deliver the lines in pairs in the scan mode's order.
#include "kavro_f_series/kavro_utils.h"

#include "fp_core/fp_ta_services.h"
#include "pv_platform/pv_log.h"
#include "pv_spi/pv_sensor.h"

// Turns packed raw lines into a frame of 16-bit samples, with the frame size taken from g_sensor.
// The public split functions are thin wrappers over splitColumns, splitSamples and splitInOrder.
// The first two unpack into the global pool as scratch and then write output, while the third
// unpacks straight into output. g_sensor must therefore hold the geometry first, and two splits
// must not overlap, since they would share the pool. Size checks come before the first write to
// output.
uint16_t* g_rawdata_pool = nullptr;

namespace {

// The prefix is joined to fmt as a literal, so fmt must be a string literal, and its first
// conversion must be %s because fn is passed first.
#define UTILS_LOG(fmt, fn, ...) pv_log_line("[PV_TA][E][kavro_utils]" fmt, fn, ##__VA_ARGS__)

uint32_t utilsExit(const char* fn, uint32_t err) { return pv_log_exit("[PV_TA][E][kavro_utils]", fn, err); }

// Kept across splits; grown when a later sensor has more pixels than the
// one it was made for.
uint32_t g_pool_pixels = 0;

// Gives room for one full frame at 2 bytes a sample, or null when the allocation fails. The zero
// fill happens only on allocation, so a reused pool still holds the previous split's samples.
uint16_t* pool() {
    const uint32_t pixels = g_sensor.rows * g_sensor.cols;
    if (g_rawdata_pool != nullptr && g_pool_pixels < pixels) {
        pv_free(g_rawdata_pool);
        g_rawdata_pool = nullptr;
    }
    if (g_rawdata_pool == nullptr) {
        g_rawdata_pool = static_cast<uint16_t*>(pv_malloc_with_default_value(pixels * 2, 0));
        // Recording 0 pixels after a failure keeps size and pointer in step.
        g_pool_pixels = g_rawdata_pool != nullptr ? pixels : 0;
    }
    return g_rawdata_pool;
}

// Unpacks `count` samples (a multiple of 2) from raw; a count of 2 mod 4 ends
// in a 4-byte group.
void unpackLine(const uint8_t* raw, uint32_t count, uint16_t* out) {
    uint32_t i = 0;
    for (; i + 4 <= count; i += 4, raw += 6) kavro_unpack6(raw, out + i);
    // With g's 54 rows the loop takes 52 samples from 78 bytes and this tail the last two from 4
    // more. Byte 2 is skipped: in a full group it belongs to the third sample.
    if (i + 2 <= count) {
        out[i] = static_cast<uint16_t>((raw[0] & 0x0F) << 8 | raw[1]);
        out[i + 1] = static_cast<uint16_t>(raw[3] << 4 | raw[0] >> 4);
    }
}

// Byte 12 lands at sample 8, and a tail shorter than 6 bytes is ignored. Nothing here bounds
// output; splitInOrder checks the length first.
uint32_t unpackAll(uint16_t* output, const uint8_t* raw, uint32_t length) {
    for (uint32_t at = 0; at + 6 <= length; at += 6) kavro_unpack6(raw + at, output + at / 6 * 4);
    return PV_SUCCESS;
}

// The start line (in rows-sized units) of kept line i of an interleaved e or
// g frame; false for an unknown scan mode (the previous start is kept).
bool interleavedStart(bool g, uint32_t i, uint32_t lines, uint32_t f, uint32_t scan, uint32_t* j) {
    const uint32_t cols = g_sensor.cols;
    // Walks in from the right edge in groups of four, rising within a group. With 176 cols and f =
    // 1, k = 1, 3, 5, 7 give 172 to 175 and k = 9 gives 168.
    auto formula = [&](uint32_t k) { return (((f * (k >> 1)) & 3) + (((cols - 1) >> 2) - ((f * (k >> 1)) >> 2)) * 4) / f; };
    switch (scan) {
        // With 176 lines, i = 0, 1, 2, 3 give 0, 88, 1, 89.
        case 0: *j = (i >> 1) + (g ? cols / 2 : lines / 2) * (i & 1); return true;
        case 1: *j = (i & 1) != 0 ? formula(i) : i >> 1; return true;
        case 2: {
            // The pairs run backwards from mode 1, yet the first line of a pair is still the left
            // one: with 176 lines and f = 1, i = 0 gives 87 and i = 1 gives 91.
            const uint32_t k = lines - 1 - i;
            *j = (k & 1) == 0 ? formula(k) : k >> 1;
            return true;
        }
        // Blocks of eight at f = 1, even lines in the first four places and odd lines in the next:
        // i = 0, 1, 2, 3 give 0, 4, 1, 5, and i = 8 gives 8.
        case 3:
            if (g) return false;
            *j = (i >> 1) + (4 / f) * ((i & 1) + i / (8 / f));
            return true;
        default: return false;
    }
}

void columnsBadParams(const char* fn, bool g) {
    if (g)
        UTILS_LOG(" [%s] bad parameters", fn);
    else
        UTILS_LOG(" [%s] bad params", fn);
}

// e and g: lines into the pool (column order), then the transpose when the
// frame has one line per column.
uint32_t splitColumns(const char* fn, bool g, uint16_t* output, const uint8_t* raw, uint32_t length, uint32_t lines,
                      uint32_t interleave, uint32_t factor, uint32_t scan) {
    const uint32_t rows = g_sensor.rows;
    // Bytes a line must hold: 64 rows need 96. g's 54 rows need 81 plus one, because the tail
    // group has a byte that carries no sample.
    const uint32_t keep = rows * 3 / 2 + (g ? 1 : 0);
    const uint32_t capacity = rows * g_sensor.cols;
    // More lines than the sensor has columns would overrun the pool. In an interleaved scan a
    // factor of 0, or one above 8 in mode 3, would divide by zero in interleavedStart.
    if (output == nullptr || raw == nullptr || lines == 0 || lines * rows > capacity || (interleave != 0 && (factor == 0 || factor > 8))) {
        columnsBadParams(fn, g);
        return PV_ERROR_BAD_PARAMS;
    }
    const uint32_t line_bytes = length / lines;
    if (keep > line_bytes) {
        columnsBadParams(fn, g);
        return PV_ERROR_BAD_PARAMS;
    }
    uint16_t* p = pool();
    if (p == nullptr) {
        UTILS_LOG(" [%s] allocated memory failed", fn);
        return PV_ERROR_OUT_OF_MEMORY;
    }
    // Lives outside the loop because interleavedStart leaves it untouched for a mode it rejects.
    uint32_t j = 0;
    for (uint32_t i = 0; i < lines; ++i) {
        const uint8_t* line = raw + i * line_bytes;
        if (interleave != 0) {
            // A pair keeps its first two lines' worth of samples (g: each line its own).
            const uint32_t pair = i >> 1;
            line = raw + pair * 2 * line_bytes + ((i & 1) != 0 ? (g ? line_bytes : keep) : 0);
            if (!interleavedStart(g, i, lines, factor, scan, &j)) {
                if (g)
                    UTILS_LOG(" [%s] unsupport scan mode=%u", fn, static_cast<unsigned>(scan));
                else
                    UTILS_LOG(" [%s] unknown scan mode=%u", fn, static_cast<unsigned>(scan));
            }
        } else {
            j = i;
        }
        // formula works from the full sensor width, so a start can fall outside a frame with fewer
        // lines; this check keeps the write below inside the pool.
        if ((j + 1) * rows > lines * rows) {
            columnsBadParams(fn, g);
            return PV_ERROR_BAD_PARAMS;
        }
        unpackLine(line, rows, p + j * rows);
    }
    // The pool holds line c as column c, so its sample r belongs at row r, column c. With fewer
    // lines than sensor columns the output stays in column order.
    if (lines == g_sensor.cols) {
        for (uint32_t c = 0; c < lines; ++c)
            for (uint32_t r = 0; r < rows; ++r) output[r * lines + c] = p[c * rows + r];
    } else {
        for (uint32_t x = 0; x < lines * rows; ++x) output[x] = p[x];
    }
    return PV_SUCCESS;
}

// k, j and h: single samples, placed column by column.
uint32_t splitSamples(const char* fn, bool k, uint16_t* output, const uint8_t* raw, uint32_t length, uint32_t lines,
                      uint32_t interleave, uint32_t scan) {
    const uint32_t R = g_sensor.rows;
    if (lines != g_sensor.cols && lines != g_sensor.nav_cols) {
        if (k) {
            UTILS_LOG(" [%s] invalid col_num col_num=%u", fn, static_cast<unsigned>(lines));
            return utilsExit(fn, PV_ERROR_BAD_PARAMS);
        }
        UTILS_LOG(" %s, invalid col_num col_num = %d", fn, static_cast<int>(lines));
        return PV_ERROR_BAD_PARAMS;
    }
    const uint32_t keep = R * 3 / 2;
    const uint32_t line_bytes = length / lines;
    // The second test matters when nav_cols is larger than cols: such a frame would overrun the
    // pool.
    if (keep > line_bytes || lines * R > R * g_sensor.cols) {
        if (k) {
            UTILS_LOG(" [%s] bad params", fn);
            return utilsExit(fn, PV_ERROR_BAD_PARAMS);
        }
        UTILS_LOG(" %s, bad params", fn);
        return PV_ERROR_BAD_PARAMS;
    }
    uint16_t* p = pool();
    if (p == nullptr) {
        if (k) {
            UTILS_LOG(" [%s] out of memory", fn);
            return utilsExit(fn, PV_ERROR_OUT_OF_MEMORY);
        }
        UTILS_LOG(" %s, out of memory", fn);
        return PV_ERROR_OUT_OF_MEMORY;
    }
    const uint32_t N = lines;
    // x counts down the columns. With R = 64 and N = 120, x = 65 is row 1 of column 1 and goes to
    // output[121].
    auto place = [&](uint32_t x, uint16_t v) { output[N * (x % R) + x / R] = v; };
    if (interleave == 0) {
        for (uint32_t i = 0; i < lines; ++i) unpackLine(raw + i * line_bytes, R, p + i * R);
        for (uint32_t x = 0; x < lines * R; ++x) {
            if (lines == g_sensor.cols)
                place(x, p[x]);
            else
                output[x] = p[x];
        }
        return PV_SUCCESS;
    }
    // In samples, H is half the frame and Q four columns; W is the number of four-column groups
    // across the sensor.
    const uint32_t H = R * N / 2, Q = 4 * R, W = g_sensor.cols / 4;
    for (uint32_t pair = 0; pair < N / 2; ++pair) {
        const uint8_t* base = raw + pair * 2 * line_bytes;
        unpackLine(base, R, p);
        // The pool holds just the current pair, and the second line starts keep bytes in, ahead of
        // the pair's padding.
        unpackLine(base + keep, R, p + R);
        for (uint32_t r = 0; r < R; ++r) {
            const uint32_t a = pair * R + r, b = pair * R + r;
            uint32_t xa = 0, xb = 0;
            switch (scan) {
                case 0: xa = a; xb = H + b; break;
                // With 120 columns the second line of pairs 0 to 3 goes to columns 116 to 119, and
                // that of pair 4 to column 112.
                case 1: xa = a; xb = Q * (W - 1 - b / Q) + b % Q; break;
                // Both halves are mirrored: with 120 columns pair 0 goes to 59 and 63, pair 1 to
                // 58 and 62, and pair 4 to 55 and 67.
                case 2:
                    xa = H - R * (1 + a / R) + a % R;
                    xb = H + Q * (1 + b / Q) - R * (1 + (b % Q) / R) + b % R;
                    break;
                // Pair 0 goes to columns 0 and 4, pair 3 to 3 and 7, pair 4 to 8 and 12.
                case 3: xa = 8 * R * (a / Q) + a % Q; xb = Q + 8 * R * (b / Q) + b % Q; break;
                default: continue;
            }
            if (xa >= N * R || xb >= N * R) continue;  // stays inside the frame
            place(xa, p[r]);
            place(xb, p[R + r]);
        }
    }
    return PV_SUCCESS;
}

uint32_t splitInOrder(const char* fn, bool any_width, uint16_t* output, const uint8_t* raw, uint32_t length,
                      uint32_t lines) {
    if (output == nullptr || raw == nullptr) {
        UTILS_LOG(" [%s] bad params", fn);
        return PV_ERROR_BAD_PARAMS;
    }
    if (lines != g_sensor.cols && !(any_width && lines == g_sensor.nav_cols)) {
        UTILS_LOG(" [%s] invalid col_num col_num=%u", fn, static_cast<unsigned>(lines));
        return PV_ERROR_BAD_PARAMS;
    }
    // Counts whole 6-byte groups just as unpackAll does, so 88 x 108 = 9504 samples are filled by
    // 14256 bytes.
    if (length / 6 * 4 > g_sensor.rows * g_sensor.cols) {
        UTILS_LOG(" [%s] bad params", fn);
        return PV_ERROR_BAD_PARAMS;
    }
    return unpackAll(output, raw, length);
}

}  // namespace

// Bytes 12 34 56 78 9A BC (hex) give 234, 781, C56 and 9AB: bytes 0 and 5 each lend a nibble to
// two samples.
void kavro_unpack6(const uint8_t* b, uint16_t* p) {
    p[0] = static_cast<uint16_t>((b[0] & 0x0F) << 8 | b[1]);
    p[1] = static_cast<uint16_t>(b[3] << 4 | b[0] >> 4);
    p[2] = static_cast<uint16_t>((b[5] & 0x0F) << 8 | b[2]);
    p[3] = static_cast<uint16_t>(b[4] << 4 | b[5] >> 4);
}

uint32_t kavro_f_raw_data_split(uint16_t* output, const uint8_t* raw, uint32_t length, uint32_t lines, uint32_t,
                                uint32_t, uint32_t) {
    return splitInOrder(__func__, false, output, raw, length, lines);
}

uint32_t kavro_l_raw_data_split(uint16_t* output, const uint8_t* raw, uint32_t length, uint32_t lines, uint32_t,
                                uint32_t, uint32_t) {
    return splitInOrder(__func__, true, output, raw, length, lines);
}

uint32_t kavro_fn_raw_data_split(uint16_t* output, const uint8_t* raw, uint32_t length, uint32_t lines, uint32_t,
                                 uint32_t, uint32_t) {
    return splitInOrder(__func__, true, output, raw, length, lines);
}

uint32_t kavro_e_raw_data_split(uint16_t* output, const uint8_t* raw, uint32_t length, uint32_t lines,
                                uint32_t interleave, uint32_t factor, uint32_t scan) {
    return splitColumns(__func__, false, output, raw, length, lines, interleave, factor, scan);
}

uint32_t kavro_g_raw_data_split(uint16_t* output, const uint8_t* raw, uint32_t length, uint32_t lines,
                                uint32_t interleave, uint32_t factor, uint32_t scan) {
    return splitColumns(__func__, true, output, raw, length, lines, interleave, factor, scan);
}

uint32_t kavro_k_raw_data_split(uint16_t* output, const uint8_t* raw, uint32_t length, uint32_t lines,
                                uint32_t interleave, uint32_t, uint32_t scan) {
    // Checked here because splitSamples does not test the pointers itself.
    if (output == nullptr || raw == nullptr) {
        UTILS_LOG(" [%s] bad params", __func__);
        return utilsExit(__func__, PV_ERROR_BAD_PARAMS);
    }
    return splitSamples(__func__, true, output, raw, length, lines, interleave, scan);
}

uint32_t kavro_j_raw_data_split(uint16_t* output, const uint8_t* raw, uint32_t length, uint32_t lines,
                                uint32_t interleave, uint32_t, uint32_t scan) {
    if (output == nullptr || raw == nullptr) {
        UTILS_LOG(" %s, bad params", __func__);
        return PV_ERROR_BAD_PARAMS;
    }
    return splitSamples(__func__, false, output, raw, length, lines, interleave, scan);
}

uint32_t kavro_h_raw_data_split(uint16_t* output, const uint8_t* raw, uint32_t length, uint32_t lines,
                                uint32_t interleave, uint32_t, uint32_t scan) {
    if (output == nullptr || raw == nullptr) {
        UTILS_LOG(" %s, bad params", __func__);
        return PV_ERROR_BAD_PARAMS;
    }
    return splitSamples(__func__, false, output, raw, length, lines, interleave, scan);
}
