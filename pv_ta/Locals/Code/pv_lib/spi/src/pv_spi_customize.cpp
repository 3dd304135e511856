// The kavro family's slots of the chip operation table.
#include "fp_core/fp_ta_services.h"
#include "pv_platform/pv_log.h"
#include "kavro_f_series/kavro_bus.h"
#include "kavro_f_series/kavro_chip.h"
#include "pv_spi/pv_spi_function.h"

// Points the slots the kavro family implements at its pv_kavro functions. pv_spi_function_init
// calls it after filling in the defaults, so a slot not assigned here, such as download_fw or
// aes_set, keeps its do-nothing default. Nothing is called on the chip; only pointers are stored.
uint32_t pv_spi_function_customize(pv_spi_function_t* table) {
    // Tested before the first store, so a null table is reported and never written through.
    if (table == nullptr) {
        pv_log_line("[PV_TA][E][pv_kavro][%s] invalid param", __func__);
        return pv_log_exit("[PV_TA][E][pv_kavro]", __func__, PV_ERROR_BAD_PARAMS);
    }
    table->get_chip_id = pv_kavro_get_chip_id;
    table->get_vendor_id = pv_kavro_get_vendor_id;
    table->get_sensor_id = pv_kavro_get_sensor_id;
    table->get_sensor_otp_info = pv_kavro_get_sensor_otp_info;
    table->chip_init = pv_kavro_chip_init;
    table->init_finished = pv_kavro_init_finished;
    table->pre_get_image = pv_kavro_pre_get_image;
    table->pre_get_nav_image = pv_kavro_pre_get_nav_image;
    table->pre_get_nav_base = pv_kavro_pre_get_nav_base_image;
    table->esd_check = pv_kavro_esd_check;
    table->get_orientation = pv_kavro_get_orientation;
    table->test_sensor_validity = pv_kavro_test_sensor_validity;
    table->detect_sensor = pv_kavro_detect_sensor;
    // This slot and write_register get no default in pv_spi_function_init, so these two lines are
    // what makes them callable.
    table->read_register = pv_kavro_read_register;
    table->write_register = pv_kavro_write_register;
    table->enable_hw_encrypt = pv_kavro_enable_encrypt;
    table->chip_config_init = pv_kavro_chip_config_init;
    table->nav_complete = pv_kavro_nav_complete;
    table->data_sample_suspend = pv_kavro_data_sample_suspend;
    table->data_sample_resume = pv_kavro_data_sample_resume;
    table->set_mode = pv_kavro_set_mode;
    table->get_mode = pv_kavro_get_mode;
    table->start_sensor_broken_check = pv_kavro_start_sensor_broken_check;
    table->stop_sensor_broken_check = pv_kavro_stop_sensor_broken_check;
    table->update_dac_for_sensor_broken_check = pv_kavro_update_dac_for_sensor_broken_check;
    table->update_dac_for_sensor_pixel_open_test = pv_kavro_update_dac_for_sensor_pixel_open_test;
    table->get_irq_type = pv_kavro_get_irq_type;
    table->clear_irq = pv_kavro_clear_irq;
    table->switch_mode = pv_kavro_switch_mode;
    // The slot and function names differ here, so match them by hand when changing either.
    table->update_fdt_keybase = pv_kavro_update_fdt_base;
    table->detect_finger_up = pv_kavro_detect_finger_up;
    table->get_fdt_base = pv_kavro_get_fdt_base;
    table->get_fdt_threshold = pv_kavro_get_fdt_threshold;
    table->set_data_base_status = pv_kavro_set_data_base_status;
    // The read speed has no default either; without this line the slot would keep whatever the
    // caller's table held.
    table->get_speed = pv_kavro_f_series_get_speed;
    table->get_image = pv_kavro_get_image;
    table->post_get_image = pv_kavro_post_get_image;
    table->get_nav_image = pv_kavro_get_nav_image;
    table->post_get_nav_image = pv_kavro_post_get_nav_image;
    table->get_nav_base = pv_kavro_get_nav_base_image;
    table->post_get_nav_base = pv_kavro_post_get_nav_base_image;
    // The null table is the one failure, so past that check the whole set is assigned.
    return PV_SUCCESS;
}
