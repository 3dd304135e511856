// Values at program load of the compass library's named data. Initialisation
// and rate setting (rmq_calibration.cpp) overwrite most of them.
#include "compass/rmq_data.h"

// Stored compensation table 1, which is also the table in use at load.
#define TRAP_TABLE_7                                                        \
    0.286f, 0.286f, 0.286f, 0.286f, 0.286f, 0.286f, 0.286f, 0.286f, 0.235f, \
    0.195f, 0.163f, 0.137f, 0.115f, 0.096f, 0.08f, 0.067f, 0.055f, 0.044f,  \
    0.035f, 0.026f, 0.019f, 0.012f, 0.006f

extern "C" {

float m_interf_mag_threshold = 1000.0f;
int16_t m_interf_enviro_threshold_1 = 10;
int16_t m_interf_enviro_threshold_2 = 10;
float m_interf_enviro_range1 = 15.0f;
float m_interf_enviro_range2 = 30.0f;
int16_t m_interf_enviro_counter1 = 0;
int16_t m_interf_enviro_counter2 = 0;

float mag_field_range_array[7] = {1200, 1600, 1600, 2200, 2200, 2200, 2200};
// Largest size a fitted centre may have on each axis. While it holds the load value 0,
// validate_calibration rejects a centre with a nonzero component.
float mag_field_range = 0.0f;

// fusion_weights recomputes this and qmag_weight on each orientation_fused call, so a value
// written from elsewhere lasts only until the next one.
float qacc_weight = 0.02f;
float qmag_weight = 0.003f;
int16_t fusion_start_delay_counter = 0;
int16_t fusion_start_delay_time = 0;
// All zero has no direction. The first orientation_fused call then gets a zero-length sum and
// starts from the identity quaternion.
float Qfusion[4] = {0, 0, 0, 0};

float fss_mag_interf_threshold = 120.0f;
float fss_mag_threshold = 30.0f;
float fss_radius_ratio = 0.2f;
float fss_radius = 40.0f;
int16_t fss_data_size = 300;
float fss_gyr_threshold = 4.0f;
float fss_gyr_effective_ratio = 0.3f;
float fss_ori_threshold = 40.0f;
float fss_mag_effective_stdev = 5.0f;
int16_t fss_data_discard_size = 0;
int16_t fss_data_num = 0;
float fss_data_gdt[RMQ_SET_CAPACITY] = {};
float fss_data_ori[3 * RMQ_SET_CAPACITY] = {};
float fss_data_mag[3 * RMQ_SET_CAPACITY] = {};
float fss_data_gyr[3 * RMQ_SET_CAPACITY] = {};

int16_t ctn_data_size = 300;
int16_t ctn_data_num = 0;
int16_t ctn_data_discard_size = 0;
float ctn_data_gyr[3 * RMQ_SET_CAPACITY] = {};
float ctn_data_mag[3 * RMQ_SET_CAPACITY] = {};
float ctn_data_gdt[RMQ_SET_CAPACITY] = {};

// Inclusive limits for the lower triangle of the soft-iron matrix. The yx range starts at 0, so a
// negative yx term fails, while zx and zy may have either sign.
float sfi_xx_threshold_min = 0.9f;
float sfi_xx_threshold_max = 1.2f;
float sfi_yy_threshold_min = 0.9f;
float sfi_yy_threshold_max = 1.2f;
float sfi_zz_threshold_min = 0.8f;
float sfi_zz_threshold_max = 1.2f;
float sfi_yx_threshold_min = 0.0f;
float sfi_yx_threshold_max = 0.1f;
float sfi_zx_threshold_min = -0.35f;
float sfi_zx_threshold_max = 0.35f;
float sfi_zy_threshold_min = -0.35f;
float sfi_zy_threshold_max = 0.35f;
float sfi_array[9] = {};
float hdi_array[3] = {};

// Limits on the corrected sample lengths in validate_calibration. Lengths from 38 to 52.5 fit
// between 25 and 65 but fail on their spread, 14.5 against 14.
float mag_radius_max = 65.0f;
float mag_radius_min = 25.0f;
float mag_radius_wide = 14.0f;
float cali_radius = 40.0f;

int16_t rmq_algo_odr = 30;

float gyr_filter_min = 0.02f;
float gyr_filter_max = 2.0f;

int16_t dsc_data_size = 300;
int16_t dsc_data_num = 0;
int16_t dsc_data_discard_size = 0;
float dsc_mag_distance = 0.36f;
float dsc_pitch_roll_threshold = 1.0f;
float dsc_roll = 0.0f;
float dsc_pitch = 0.0f;
int16_t dsc_reset_threshold = 0;
int16_t dsc_reset_count = 0;
float dsc_data_mag[3 * RMQ_SET_CAPACITY] = {};
float dsc_pre_mag[3] = {};
float mag_data_tmp[3 * RMQ_SET_CAPACITY] = {};

// With these values the first kalman_filter step has m_kmf_pt = 1.02 and a gain of 1.02 / 1.12,
// about 0.91.
float m_kmf_a = 1.0f;
float m_kmf_Q = 0.02f;
float m_kmf_R = 0.1f;
float m_kmf_p = 1.0f;
float m_kmf_pt = 0.0f;
float m_kmf_g = 0.0f;
int16_t m_kmf_start_delay = 0;
float m_kmf_output[3] = {};

// A weight of 1 takes the new value whole, so moving_average smooths nothing until smaller weights
// are set.
float o_mvavg_weight_switch_angle = 1.0f;
float o_mvavg_weight_fast = 1.0f;
float o_mvavg_weight_slow = 1.0f;
float m_mvavg_weight_fast = 1.0f;
float m_mvavg_weight_slow = 1.0f;
float magnet_pre[3] = {};
float orient_pre[3] = {};

// Entry i is the share of the azimuth error removed when the azimuth lies i whole degrees from the
// nearest multiple of 45. Errors stay below 22.5, hence 23 entries.
float trap_compensation_table_7[23] = {TRAP_TABLE_7};
float trap_compensation_table_8[23] = {
    0.375f, 0.375f, 0.375f, 0.375f, 0.375f, 0.375f, 0.375f, 0.375f,
    0.375f, 0.311f, 0.26f,  0.218f, 0.183f, 0.154f, 0.129f, 0.107f,
    0.088f, 0.071f, 0.056f, 0.042f, 0.03f,  0.019f, 0.009f};
float trap_compensation_table_10[23] = {
    0.5f,   0.5f,   0.5f,   0.5f,   0.5f,   0.5f,   0.5f,   0.5f,
    0.5f,   0.5f,   0.5f,   0.42f,  0.353f, 0.296f, 0.247f, 0.205f,
    0.168f, 0.136f, 0.107f, 0.081f, 0.058f, 0.037f, 0.017f};
// Entry 0 is zero, so an azimuth less than one degree from the multiple is left as it is.
float trap_compensation_table_16[23] = {
    0.0f,  0.38f, 0.38f, 0.38f, 0.38f, 0.38f, 0.38f, 0.38f,
    0.38f, 0.38f, 0.38f, 0.38f, 0.38f, 0.38f, 0.38f, 0.38f,
    0.38f, 0.3f,  0.24f, 0.18f, 0.13f, 0.08f, 0.04f};
float trap_compensation_table[23] = {TRAP_TABLE_7};

int16_t mag_axis[3] = {};
int16_t gyr_axis[3] = {};
int16_t acc_axis[3] = {};

// Azimuth, pitch and roll in degrees. moving_average and trap_compensation rewrite the azimuth in
// place.
float rmq_ori[3] = {};
float rmq_mag[3] = {};
int16_t rmq_cali_log[15] = {};
// Scratch for the fits, which overwrite DM and invDM on each solve, so two fits must not run at
// once.
float DM[81] = {};
float invDM[81] = {};

}  // extern "C"
