/*
 * Replaces the driver's global operation table with lambdas that answer from one shared script and
 * count their calls by slot name. A test calls install() first, then adjusts script() and runs the
 * interrupt path, which reaches the slots through g_spi_function; afterwards it reads back the
 * counts and the last arguments. A slot told to fail still fills its outputs, except that
 * get_irq_type then reports 0.
 */
#include "chip_script.h"

#include "pv_spi/pv_spi_function.h"

namespace chip_script {
namespace {

Script g_script;
std::map<std::string, uint32_t> g_calls;
uint32_t g_cleared = 0;
uint32_t g_mode = 0;
uint32_t g_register = 0;
uint32_t g_register_length = 0;

// Counts the call before choosing the result, so a failing call is counted too. With failing set
// to "get_image" and the default failure, that slot returns 1023 and the others 0.
uint32_t call(const char* slot) {
    ++g_calls[slot];
    return g_script.failing == slot ? g_script.failure : 0;
}

}  // namespace

Script& script() { return g_script; }
// Looks the name up with find, so asking about a slot that never ran gives 0 without adding an
// entry.
uint32_t calls(const std::string& slot) {
    auto it = g_calls.find(slot);
    return it == g_calls.end() ? 0 : it->second;
}
uint32_t last_cleared() { return g_cleared; }
uint32_t last_mode() { return g_mode; }
uint32_t last_register() { return g_register; }
uint32_t last_register_length() { return g_register_length; }

void install() {
    // Script changes made before install() are lost here, so tests set them afterwards.
    g_script = Script{};
    g_calls.clear();
    g_cleared = g_mode = g_register = g_register_length = 0;
    pv_spi_function_t& t = g_spi_function;
    t = pv_spi_function_t{};
    t.get_irq_type = [](uint32_t* type) {
        const uint32_t err = call("get_irq_type");
        *type = 0;
        // A type leaves the queue only on success; after a failed read it is still there for the
        // next call.
        if (err == 0 && !g_script.types.empty()) {
            *type = g_script.types.front();
            g_script.types.pop_front();
        }
        return err;
    };
    t.clear_irq = [](uint32_t type) {
        g_cleared = type;
        return call("clear_irq");
    };
    t.pre_get_image = [] { return call("pre_get_image"); };
    // The length is in bytes, two per 16-bit pixel: 2 * 14784 = 29568 by default. The raw buffer
    // is not written; pixel values come from post_get_image.
    t.get_image = [](uint8_t*, uint32_t* length) {
        *length = 2 * g_script.pixels;
        return call("get_image");
    };
    // The caller's buffer must hold g_script.pixels values, as nothing here limits the write.
    t.post_get_image = [](uint16_t* pixels, uint32_t* count) {
        const uint32_t err = call("post_get_image");
        for (uint32_t i = 0; i < g_script.pixels; ++i) pixels[i] = g_script.value;
        *count = g_script.pixels;
        return err;
    };
    t.pre_get_nav_image = [] { return call("pre_get_nav_image"); };
    t.get_nav_image = [](uint8_t*, uint32_t* length) {
        *length = 0;
        return call("get_nav_image");
    };
    t.post_get_nav_image = [](uint16_t* frames, uint32_t* pixels, uint8_t* count, uint8_t* up) {
        frames[0] = g_script.value;
        *pixels = 1;
        *count = g_script.nav_frames;
        *up = g_script.nav_finger_up;
        return call("post_get_nav_image");
    };
    t.pre_get_nav_base = [] { return call("pre_get_nav_base"); };
    t.get_nav_base = [](uint8_t*, uint32_t* length) {
        *length = 0;
        return call("get_nav_base");
    };
    t.post_get_nav_base = [](uint16_t*, uint32_t* count) {
        *count = 0;
        return call("post_get_nav_base");
    };
    t.get_speed = [](uint32_t, uint32_t* speed) {
        *speed = g_script.speed;
        return call("get_speed");
    };
    t.data_sample_suspend = [] { return call("data_sample_suspend"); };
    t.data_sample_resume = [] { return call("data_sample_resume"); };
    t.switch_mode = [] { return call("switch_mode"); };
    t.set_mode = [](uint32_t mode) {
        g_mode = mode;
        return call("set_mode");
    };
    t.nav_complete = [] { return call("nav_complete"); };
    t.detect_finger_up = [] { return call("detect_finger_up"); };
    t.test_sensor_validity = [] { return call("test_sensor_validity"); };
    t.get_mode = [](uint32_t* mode) {
        *mode = 0;
        return call("get_mode");
    };
    // Counted and failed under the shorter name "update_dac", not the field's name.
    t.update_dac_for_sensor_pixel_open_test = [](uint32_t, uint32_t) { return call("update_dac"); };
    t.set_data_base_status = [](uint32_t) { return call("set_data_base_status"); };
    t.download_cfg = [](uint32_t) { return call("download_cfg"); };
    t.read_register = [](uint16_t address, uint32_t length, uint8_t* data) {
        g_register = address;
        g_register_length = length;
        // The values rise from 0xA0 and wrap at eight bits, so byte 96 is 0x00 again.
        for (uint32_t i = 0; i < length; ++i) data[i] = static_cast<uint8_t>(0xA0 + i);
        return call("read_register");
    };
    t.write_register = [](uint16_t address, uint32_t length, uint8_t*) {
        g_register = address;
        g_register_length = length;
        return call("write_register");
    };
    t.get_chip_id = [](uint8_t* buffer, uint32_t length) {
        for (uint32_t i = 0; i < length; ++i) buffer[i] = static_cast<uint8_t>(i + 1);
        return call("get_chip_id");
    };
    t.get_fdt_base = [](uint16_t** values, uint32_t* count) {
        // Static because the caller receives a pointer that must stay valid after the call
        // returns.
        static uint16_t base[16] = {};
        *values = base;
        *count = 16;
        return call("get_fdt_base");
    };
    t.esd_check = [](uint8_t* flag) {
        *flag = g_script.esd_flag;
        return call("esd_check");
    };
}

}  // namespace chip_script
