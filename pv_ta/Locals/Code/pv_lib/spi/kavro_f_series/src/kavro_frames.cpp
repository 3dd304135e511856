// Image and navigation frames: the reads from the chip's frame address with
// each frame's CRC and descrambling, and the splits into pixels, with the
// finger-up test of navigation frames against the navigation base.
#include "kavro_f_series/kavro_bus.h"
#include "kavro_f_series/kavro_chip.h"
#include "kavro_f_series/kavro_link_constants.h"
#include "kavro_f_series/kavro_utils.h"
#include "kavro_log.h"
#include "nav/pv_nav.h"
#include "pv_platform/pv_config.h"
#include "pv_spi/pv_irq.h"
#include "pv_spi/pv_sensor.h"

namespace {

// Reads raw frames over SPI, verifies and descrambles them in place, and unpacks them into 16-bit
// pixels through the splitter held in the chip handle. The calls work in pairs: a get call fills
// the caller's raw buffer and keeps its pointer in the handle, and the matching post call splits
// from that pointer, so the buffer must stay valid in between. For navigation, nav_received
// carries the number of verified bytes from the get call to the post call, which uses them up
// frame by frame. A failed read can also schedule a switch to the FDT-up state.
constexpr uint16_t kRegCapture = 0x0054;
constexpr uint16_t kCaptureGo = 0x0110;
constexpr uint16_t kRegNavReady = 0x0060;
constexpr uint32_t kNavPolls = 1000;
constexpr uint32_t kNavBatch = 5;

kavro_chip_handle_t& handle() { return g_kavro_chip_handle; }

// These variants hand over kNavBatch frames in one read; the others give one frame per read and
// need a new capture trigger afterwards.
bool batched() {
    const uint32_t v = kavro_variant();
    return v == KAVRO_ID_F || v == KAVRO_ID_H;
}

// Two pixels are packed in three bytes: 80 columns by 64 lines are 5120 pixels, or 7680 bytes. The
// CRC trailer is not included.
uint32_t imageBytes() { return g_sensor.cols * handle().image_lines * 3 / 2; }
uint32_t navBytes() { return g_sensor.nav_cols * handle().nav_lines * 3 / 2; }

// A failed read: the next interrupt cycle starts from FDT up (image reads
// in image and FF mode, navigation reads always).
uint32_t readFailed(const char* fn, uint32_t err, bool navigation = false) {
    kavro_chip_handle_t& h = handle();
    // In other modes a failed image read leaves the planned chip state alone.
    if (navigation || h.mode == PV_MODE_IMAGE || h.mode == PV_MODE_FF) {
        h.switch_pending = 1;
        h.next_chip_state = KAVRO_STATE_FDT_UP;
    }
    return kavro::exit_with(fn, err);
}

// CRC of one frame of n data bytes and its descrambling in place.
uint32_t checkFrame(uint8_t* frame, uint32_t n) {
    // The CRC covers the bytes as received, so it must be checked before descrambling changes
    // them. A frame that fails stays scrambled.
    const uint32_t err = kavro_crc32_check(frame, n);
    if (err != PV_SUCCESS) return err;
    if (handle().encrypt_enabled != 0) {
        // Little-endian words, a chunk at a time; the scrambler's state runs on.
        uint32_t state = handle().encrypt_seed;
        uint16_t words[256];
        for (uint32_t at = 0; at < n / 2; at += 256) {
            // The last chunk may be short: 1200 bytes are 600 words, handled as 256, 256 and 88.
            const uint32_t count = n / 2 - at < 256 ? n / 2 - at : 256;
            uint8_t* p = frame + 2 * at;
            for (uint32_t i = 0; i < count; ++i) words[i] = static_cast<uint16_t>(p[2 * i] | p[2 * i + 1] << 8);
            pv_prbs_decrypt(state, words, words, count);
            // pv_prbs_decrypt restarts from the seed it is given, so the end state must be saved
            // for the next chunk. Each frame begins again from encrypt_seed.
            state = lfsr_global;
            for (uint32_t i = 0; i < count; ++i) {
                p[2 * i] = static_cast<uint8_t>(words[i]);
                p[2 * i + 1] = static_cast<uint8_t>(words[i] >> 8);
            }
        }
    }
    return PV_SUCCESS;
}

// On success the length includes the CRC trailer, so raw needs room for it. A CRC failure sets the
// length to 0, while a bus error leaves it as it was.
uint32_t readFrame(const char* fn, const char* what, uint8_t* raw, uint32_t n, uint32_t speed, uint32_t* length) {
    uint32_t err = pv_kavro_secspi_read(kavro::kFrameAddress, raw, n + KAVRO_CRC_TRAILER, speed);
    if (err != PV_SUCCESS) {
        pv_log_line("[PV_TA][E][pv_kavro][%s] %s, err = %d", fn, what, static_cast<int>(err));
        return err;
    }
    if ((err = checkFrame(raw, n)) != PV_SUCCESS) {
        *length = 0;
        return err;
    }
    *length = n + KAVRO_CRC_TRAILER;
    return PV_SUCCESS;
}

uint32_t splitImage(const char* fn, uint16_t* pixels, uint32_t* count) {
    kavro_chip_handle_t& h = handle();
    // raw_image is null until an image read has stored its buffer, so a split without one is
    // refused here.
    if (pixels == nullptr || count == nullptr || h.raw_image == nullptr || h.raw_data_split == nullptr)
        return kavro::exit_with(fn, PV_ERROR_BAD_PARAMS);
    const uint32_t err =
        h.raw_data_split(pixels, h.raw_image, imageBytes(), g_sensor.cols, h.image_interleave, 1, h.scan_mode);
    if (err != PV_SUCCESS) {
        KAVRO_LOG(" split raw_data failed", fn);
        return kavro::exit_with(fn, err);
    }
    // Set only after a successful split.
    h.sample_suspended = 1;
    *count = g_sensor.rows * g_sensor.cols;
    return PV_SUCCESS;
}

// True while the frame still shows the finger: enough pixels at least
// nav_pixel_delta below the base.
bool fingerPresent(const uint16_t* base, const uint16_t* frame, uint32_t pixels) {
    uint32_t count = 0;
    for (uint32_t i = 0; i < pixels; ++i) {
        // The subtraction is signed, so a pixel above its base counts as negative and not as a
        // huge drop. With a delta of 50, base 1000 and frame 940 differ by 60 and count.
        if (static_cast<int32_t>(base[i]) - static_cast<int32_t>(frame[i]) >= static_cast<int32_t>(g_sensor.nav_pixel_delta))
            ++count;
        // Tested inside the loop so that the scan ends as soon as enough pixels are found.
        if (count >= g_sensor.nav_pixel_count) return true;
    }
    return false;
}

}  // namespace

// An unknown variant yields null, and the post calls refuse to run with a null splitter.
kavro_split_op_t kavro_split_for(uint32_t variant) {
    switch (variant) {
        case KAVRO_ID_F: return kavro_f_raw_data_split;
        case KAVRO_ID_L: return kavro_l_raw_data_split;
        case KAVRO_ID_FN: return kavro_fn_raw_data_split;
        case KAVRO_ID_E: return kavro_e_raw_data_split;
        case KAVRO_ID_G: return kavro_g_raw_data_split;
        case KAVRO_ID_K: return kavro_k_raw_data_split;
        case KAVRO_ID_J: return kavro_j_raw_data_split;
        case KAVRO_ID_H: return kavro_h_raw_data_split;
        default: return nullptr;
    }
}

uint32_t pv_kavro_get_image(uint8_t* raw, uint32_t* length) {
    const char* fn = __func__;
    kavro_chip_handle_t& h = handle();
    if (raw == nullptr || length == nullptr) return readFailed(fn, PV_ERROR_BAD_PARAMS);
    const uint32_t n = imageBytes();
    // Kept for pv_kavro_post_get_image, which receives no raw pointer of its own.
    h.raw_image = raw;
    h.image_read_length = n + KAVRO_CRC_TRAILER;
    const uint32_t err = readFrame(fn, "read image failed", raw, n, h.image_speed, length);
    if (err != PV_SUCCESS) return readFailed(fn, err);
    return PV_SUCCESS;
}

uint32_t pv_kavro_post_get_image(uint16_t* pixels, uint32_t* count) { return splitImage(__func__, pixels, count); }

uint32_t pv_kavro_get_nav_base_image(uint8_t* raw, uint32_t* length) {
    const char* fn = __func__;
    kavro_chip_handle_t& h = handle();
    // Variant F takes its navigation base as a full image, stored under raw_image. The post call
    // must branch the same way, or it would split from raw_nav instead.
    if (kavro_variant() == KAVRO_ID_F) return pv_kavro_get_image(raw, length);
    if (raw == nullptr || length == nullptr) return readFailed(fn, PV_ERROR_BAD_PARAMS);
    h.raw_nav = raw;
    const uint32_t err = readFrame(fn, "read nav base failed", raw, navBytes(), h.nav_speed, length);
    if (err != PV_SUCCESS) return readFailed(fn, err);
    return PV_SUCCESS;
}

uint32_t pv_kavro_post_get_nav_base_image(uint16_t* pixels, uint32_t* count) {
    const char* fn = __func__;
    kavro_chip_handle_t& h = handle();
    if (kavro_variant() == KAVRO_ID_F) return splitImage(fn, pixels, count);
    if (pixels == nullptr || count == nullptr || h.raw_nav == nullptr || h.raw_data_split == nullptr)
        return kavro::exit_with(fn, PV_ERROR_BAD_PARAMS);
    // The base is split with the navigation geometry and nav_frames, where a full image passes 1.
    const uint32_t err =
        h.raw_data_split(pixels, h.raw_nav, navBytes(), g_sensor.nav_cols, h.nav_interleave, g_sensor.nav_frames, h.scan_mode);
    if (err != PV_SUCCESS) return kavro::exit_with(fn, err);
    h.sample_suspended = 1;
    *count = g_sensor.nav_rows * g_sensor.nav_cols;
    return PV_SUCCESS;
}

uint32_t pv_kavro_get_nav_image(uint8_t* raw, uint32_t* length) {
    const char* fn = __func__;
    kavro_chip_handle_t& h = handle();
    // Called in the wrong state or with a null pointer, it returns without scheduling a chip
    // switch, unlike the failures further down.
    if (h.cur_chip_state != KAVRO_STATE_NAV || raw == nullptr || length == nullptr) return PV_ERROR_BAD_PARAMS;
    // Cleared first, so a failed read leaves no old byte count for the post call.
    h.nav_received = 0;
    h.raw_nav = raw;
    const uint32_t frames = batched() ? kNavBatch : 1;
    const uint32_t n = navBytes();
    // For single-frame variants the length is then rounded up: 1204 becomes 2047, or 2048 with the
    // command byte. The raw buffer must hold this larger length, not just the frame.
    uint32_t read_length = (n + KAVRO_CRC_TRAILER) * frames;
    // Whole DMA packets with the leading command byte.
    if (!batched()) read_length |= 0x3FF;
    uint16_t ready = 0;
    uint32_t polls = 0;
    uint32_t err = PV_SUCCESS;
    // Polls without a pause, at most kNavPolls times. A bus error ends it at once, and a register
    // that stays zero is reported as a general SPI error.
    while (ready == 0 && polls < kNavPolls) {
        ++polls;
        if ((err = pv_kavro_secspi_read_word(kRegNavReady, &ready)) != PV_SUCCESS) {
            kavro::read_error(fn, kRegNavReady, err);
            return readFailed(fn, err, true);
        }
    }
    if (ready == 0) {
        *length = 0;
        return readFailed(fn, PV_ERROR_SPI_GENERAL_ERROR, true);
    }
    if ((err = pv_kavro_secspi_read(kavro::kFrameAddress, raw, read_length, h.nav_speed)) != PV_SUCCESS) {
        KAVRO_LOG(" read nav image failed, err = %d", fn, static_cast<int>(err));
        *length = 0;
        return readFailed(fn, err, true);
    }
    // Frames lie back to back, each followed by its own CRC. One bad frame discards the whole
    // batch, including frames that already passed.
    for (uint32_t k = 0; k < frames; ++k) {
        if ((err = checkFrame(raw + k * (n + KAVRO_CRC_TRAILER), n)) != PV_SUCCESS) {
            KAVRO_LOG(" crc32 frame failed, err = %d", fn, static_cast<int>(err));
            h.nav_received = 0;
            *length = 0;
            return readFailed(fn, err, true);
        }
        // Counts verified frames and trailers only, so the padding of a rounded-up read never
        // reaches the post call.
        h.nav_received += n + KAVRO_CRC_TRAILER;
    }
    *length = h.nav_received;
    // The next capture is started only after this frame has been read and verified.
    if (!batched() && (err = pv_kavro_secspi_write_word(kRegCapture, kCaptureGo)) != PV_SUCCESS) {
        kavro::write_error(fn, kRegCapture, err);
        return readFailed(fn, err, true);
    }
    return PV_SUCCESS;
}

uint32_t pv_kavro_post_get_nav_image(uint16_t* frames, uint32_t* pixels_per_frame, uint8_t* frame_count,
                                     uint8_t* finger_up) {
    const char* fn = __func__;
    kavro_chip_handle_t& h = handle();
    if (frames == nullptr || pixels_per_frame == nullptr || frame_count == nullptr || finger_up == nullptr ||
        h.raw_data_split == nullptr)
        return kavro::exit_with(fn, PV_ERROR_BAD_PARAMS);
    *frame_count = 0;
    *finger_up = 0;
    uint16_t* base = nullptr;
    uint32_t base_count = 0;
    // Without a base, or with one smaller than a frame, the frames are still split but the
    // finger-up test is skipped.
    if (pv_nav_get_base(&base, &base_count) != PV_SUCCESS) base = nullptr;
    const uint32_t n = navBytes();
    const uint32_t stride = n + KAVRO_CRC_TRAILER;
    const uint32_t pixels = g_sensor.nav_rows * g_sensor.nav_cols;
    if (base != nullptr && base_count < pixels) base = nullptr;
    const uint8_t* raw = h.raw_nav;
    // The slots that remain in the output area.
    const uint32_t slots = 110904 / 2 / KAVRO_NAV_FRAME_STRIDE;
    // Ends when less than one whole frame is left or the output slots are used up.
    while (h.nav_received >= stride && raw != nullptr && *frame_count < slots) {
        // Output frames start at a fixed stride, whatever their pixel count, so callers must step
        // by KAVRO_NAV_FRAME_STRIDE.
        uint16_t* out = frames + *frame_count * KAVRO_NAV_FRAME_STRIDE;
        const uint32_t err =
            h.raw_data_split(out, raw, n, g_sensor.nav_cols, h.nav_interleave, g_sensor.nav_frames, h.scan_mode);
        if (err != PV_SUCCESS) {
            KAVRO_LOG(" split raw data frame failed", fn);
            h.nav_received = 0;
            return kavro::exit_with(fn, err);
        }
        raw += stride;
        h.nav_received -= stride;
        ++*frame_count;
        *pixels_per_frame = pixels;
        if (base == nullptr) continue;
        if (fingerPresent(base, out, pixels)) continue;
        *finger_up = 1;
        // The first frame without a finger ends the batch: if that is the third of five,
        // frame_count is 3 and the last two are dropped.
        h.nav_received = 0;
        // With word_15 set, the chip is switched to wait for the next touch right here; otherwise
        // its mode stays as it is. The new state is recorded only if the switch succeeded.
        if (g_config.word_15 != 0) {
            const uint32_t e = kavro_set_mode(KAVRO_BLOCK_NAV_FDT_DOWN, kavro::kCmdFdt);
            if (e != PV_SUCCESS) {
                KAVRO_LOG(" set fdt down failed", fn);
                return kavro::exit_with(fn, e);
            }
            h.cur_chip_state = KAVRO_STATE_FDT_DOWN;
        }
        return PV_SUCCESS;
    }
    // Drops what did not fit or was incomplete, so bytes from this read are not split again by a
    // later call.
    h.nav_received = 0;
    return PV_SUCCESS;
}
