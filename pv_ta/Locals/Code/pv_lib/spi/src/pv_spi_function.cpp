// The chip operation table: chip-neutral defaults, then the chip family's
// operations.
#include "pv_spi/pv_spi_function.h"
#include "pv_platform/pv_log.h"

#include "fp_core/fp_ta_services.h"

namespace {

// The default of a slot: ignores its arguments, does nothing, returns 0.
template <typename F>
struct Default;
// Matches a pointer to a function returning uint32_t and deduces its argument list, so a slot gets
// a stub of exactly its own type. A slot with another return type would not compile, since the
// general template has no body.
template <typename... A>
struct Default<uint32_t (*)(A...)> {
    // Output pointers are not written either: a caller of a defaulted slot sees success with its
    // buffers unchanged, so success alone does not prove that data arrived.
    static uint32_t run(A...) { return PV_SUCCESS; }
};

// F is deduced from the slot, which is taken by reference so that the table itself is changed.
template <typename F>
void set_default(F& slot) {
    slot = &Default<F>::run;
}

uint32_t exitWith(const char* function, uint32_t err) { return pv_log_exit("[PV_TA][E][pv_spi_common]", function, err); }

}  // namespace

// Defaults go in first and the chip family's functions over them. The reverse order would wipe out
// the family's entries.
uint32_t pv_spi_function_init(pv_spi_function_t* table) {
    if (table == nullptr) {
        pv_log_line("[PV_TA][E][pv_spi_common][%s] invalid param", __func__);
        return exitWith(__func__, PV_ERROR_BAD_PARAMS);
    }
    // Register access and the read speed have no chip-neutral form: slots
    // 60-62 keep what they hold until the chip family fills them.
    set_default(table->get_chip_id);
    set_default(table->get_fw_version);
    set_default(table->get_vendor_id);
    set_default(table->get_production_date);
    set_default(table->get_sensor_id);
    set_default(table->get_sensor_otp_info);
    set_default(table->get_product_info);
    set_default(table->write_product_info);
    set_default(table->chip_init);
    set_default(table->erase_fw);
    // The kavro family assigns none of the firmware download slots, so for it they stay no-ops
    // that report success.
    set_default(table->download_fw);
    set_default(table->download_cfg);
    set_default(table->fw_cfg_init);
    set_default(table->chip_config_init);
    set_default(table->init_finished);
    set_default(table->pre_get_image);
    set_default(table->get_image);
    set_default(table->post_get_image);
    set_default(table->pre_get_nav_image);
    set_default(table->get_nav_image);
    set_default(table->post_get_nav_image);
    set_default(table->pre_get_nav_base);
    set_default(table->get_nav_base);
    set_default(table->post_get_nav_base);
    set_default(table->nav_complete);
    set_default(table->esd_check);
    set_default(table->data_sample_suspend);
    set_default(table->data_sample_resume);
    set_default(table->set_mode);
    set_default(table->get_mode);
    set_default(table->start_sensor_broken_check);
    set_default(table->stop_sensor_broken_check);
    set_default(table->update_dac_for_sensor_broken_check);
    set_default(table->update_dac_for_sensor_pixel_open_test);
    set_default(table->get_irq_type);
    set_default(table->clear_irq);
    set_default(table->switch_mode);
    set_default(table->aes_set);
    set_default(table->update_fdt_keybase);
    set_default(table->get_orientation);
    set_default(table->get_gsc);
    set_default(table->get_hbd);
    set_default(table->get_hbd_base);
    set_default(table->test_download_fw);
    set_default(table->test_download_cfg);
    set_default(table->test_download_fwcfg);
    set_default(table->test_read_cfg);
    set_default(table->test_read_fw);
    set_default(table->detect_finger_up);
    set_default(table->get_fdt_base);
    set_default(table->get_fdt_threshold);
    set_default(table->update_fdt_down_up_base);
    set_default(table->test_sensor_validity);
    set_default(table->set_data_base_status);
    set_default(table->get_sensor_status);
    set_default(table->write_byte);
    set_default(table->read_byte);
    set_default(table->update_temprature_dac);
    set_default(table->update_dac_offset_by_mean);
    set_default(table->detect_sensor);
    set_default(table->judge_finger_stable);
    set_default(table->destroy);
    set_default(table->enable_hw_encrypt);
    // From here on the table mixes family functions with the remaining defaults.
    const uint32_t err = pv_spi_function_customize(table);
    // The family's error code is passed on as it is, and the defaults already stored stay in the
    // table.
    if (err != PV_SUCCESS) {
        pv_log_line("[PV_TA][E][pv_spi_common][%s] pv_spi_function_customize() failed", __func__);
        return exitWith(__func__, err);
    }
    return PV_SUCCESS;
}

// Adds the bytes modulo 65536: a sum of FFFF plus a byte of 02 (hex) becomes 0001. A null buffer
// or a length of 0 gives 0, which a buffer of zeros gives as well.
uint32_t pv_spi_cal_checksum(const uint8_t* buffer, uint32_t length) {
    uint32_t sum = 0;
    for (uint32_t i = 0; buffer != nullptr && i < length; ++i) sum = (sum + buffer[i]) & 0xFFFF;
    return sum;
}
