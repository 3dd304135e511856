// The compass library's named tuning values and state. Every object is a
// process-wide datum of compassd, exported by name (C linkage) so that it can
// be read and adjusted from outside the program.
#pragma once

#include <cstdint>

#define RMQ_EXPORT __attribute__((visibility("default")))

enum { RMQ_SET_CAPACITY = 300 };  // samples per axis in every data set

extern "C" {

// Interference check.
RMQ_EXPORT extern float m_interf_mag_threshold;
RMQ_EXPORT extern int16_t m_interf_enviro_threshold_1;
RMQ_EXPORT extern int16_t m_interf_enviro_threshold_2;
RMQ_EXPORT extern float m_interf_enviro_range1;
RMQ_EXPORT extern float m_interf_enviro_range2;
RMQ_EXPORT extern int16_t m_interf_enviro_counter1;
RMQ_EXPORT extern int16_t m_interf_enviro_counter2;

// Magnetic range by chip kind, and the range in use.
RMQ_EXPORT extern float mag_field_range_array[7];
RMQ_EXPORT extern float mag_field_range;

// Quaternion fusion.
RMQ_EXPORT extern float qacc_weight;
RMQ_EXPORT extern float qmag_weight;
RMQ_EXPORT extern int16_t fusion_start_delay_counter;
RMQ_EXPORT extern int16_t fusion_start_delay_time;
RMQ_EXPORT extern float Qfusion[4];

// Second set of the gyroscope-assisted modes.
RMQ_EXPORT extern float fss_mag_interf_threshold;
RMQ_EXPORT extern float fss_mag_threshold;
RMQ_EXPORT extern float fss_radius_ratio;
RMQ_EXPORT extern float fss_radius;
RMQ_EXPORT extern int16_t fss_data_size;
RMQ_EXPORT extern float fss_gyr_threshold;
RMQ_EXPORT extern float fss_gyr_effective_ratio;
RMQ_EXPORT extern float fss_ori_threshold;
RMQ_EXPORT extern float fss_mag_effective_stdev;
RMQ_EXPORT extern int16_t fss_data_discard_size;
RMQ_EXPORT extern int16_t fss_data_num;
RMQ_EXPORT extern float fss_data_gdt[RMQ_SET_CAPACITY];
RMQ_EXPORT extern float fss_data_ori[3 * RMQ_SET_CAPACITY];
RMQ_EXPORT extern float fss_data_mag[3 * RMQ_SET_CAPACITY];
RMQ_EXPORT extern float fss_data_gyr[3 * RMQ_SET_CAPACITY];

// Continuous set.
RMQ_EXPORT extern int16_t ctn_data_size;
RMQ_EXPORT extern int16_t ctn_data_num;
RMQ_EXPORT extern int16_t ctn_data_discard_size;
RMQ_EXPORT extern float ctn_data_gyr[3 * RMQ_SET_CAPACITY];
RMQ_EXPORT extern float ctn_data_mag[3 * RMQ_SET_CAPACITY];
RMQ_EXPORT extern float ctn_data_gdt[RMQ_SET_CAPACITY];

// Soft-iron limits and matrix, hard-iron offset.
RMQ_EXPORT extern float sfi_xx_threshold_min;
RMQ_EXPORT extern float sfi_xx_threshold_max;
RMQ_EXPORT extern float sfi_yy_threshold_min;
RMQ_EXPORT extern float sfi_yy_threshold_max;
RMQ_EXPORT extern float sfi_zz_threshold_min;
RMQ_EXPORT extern float sfi_zz_threshold_max;
RMQ_EXPORT extern float sfi_yx_threshold_min;
RMQ_EXPORT extern float sfi_yx_threshold_max;
RMQ_EXPORT extern float sfi_zx_threshold_min;
RMQ_EXPORT extern float sfi_zx_threshold_max;
RMQ_EXPORT extern float sfi_zy_threshold_min;
RMQ_EXPORT extern float sfi_zy_threshold_max;
RMQ_EXPORT extern float sfi_array[9];
RMQ_EXPORT extern float hdi_array[3];

// Radius limits.
RMQ_EXPORT extern float mag_radius_max;
RMQ_EXPORT extern float mag_radius_min;
RMQ_EXPORT extern float mag_radius_wide;
RMQ_EXPORT extern float cali_radius;

// Output data rate.
RMQ_EXPORT extern int16_t rmq_algo_odr;

// Angular-rate filtering.
RMQ_EXPORT extern float gyr_filter_min;
RMQ_EXPORT extern float gyr_filter_max;

// Main data set.
RMQ_EXPORT extern int16_t dsc_data_size;
RMQ_EXPORT extern int16_t dsc_data_num;
RMQ_EXPORT extern int16_t dsc_data_discard_size;
RMQ_EXPORT extern float dsc_mag_distance;
RMQ_EXPORT extern float dsc_pitch_roll_threshold;
RMQ_EXPORT extern float dsc_roll;
RMQ_EXPORT extern float dsc_pitch;
RMQ_EXPORT extern int16_t dsc_reset_threshold;
RMQ_EXPORT extern int16_t dsc_reset_count;
RMQ_EXPORT extern float dsc_data_mag[3 * RMQ_SET_CAPACITY];
RMQ_EXPORT extern float dsc_pre_mag[3];
RMQ_EXPORT extern float mag_data_tmp[3 * RMQ_SET_CAPACITY];

// Kalman filter.
RMQ_EXPORT extern float m_kmf_a;
RMQ_EXPORT extern float m_kmf_Q;
RMQ_EXPORT extern float m_kmf_R;
RMQ_EXPORT extern float m_kmf_p;
RMQ_EXPORT extern float m_kmf_pt;
RMQ_EXPORT extern float m_kmf_g;
RMQ_EXPORT extern int16_t m_kmf_start_delay;
RMQ_EXPORT extern float m_kmf_output[3];

// Moving averages.
RMQ_EXPORT extern float o_mvavg_weight_switch_angle;
RMQ_EXPORT extern float o_mvavg_weight_fast;
RMQ_EXPORT extern float o_mvavg_weight_slow;
RMQ_EXPORT extern float m_mvavg_weight_fast;
RMQ_EXPORT extern float m_mvavg_weight_slow;
RMQ_EXPORT extern float magnet_pre[3];
RMQ_EXPORT extern float orient_pre[3];

// Trap compensation tables.
RMQ_EXPORT extern float trap_compensation_table[23];
RMQ_EXPORT extern float trap_compensation_table_7[23];
RMQ_EXPORT extern float trap_compensation_table_8[23];
RMQ_EXPORT extern float trap_compensation_table_10[23];
RMQ_EXPORT extern float trap_compensation_table_16[23];

// Axis maps.
RMQ_EXPORT extern int16_t mag_axis[3];
RMQ_EXPORT extern int16_t gyr_axis[3];
RMQ_EXPORT extern int16_t acc_axis[3];

// Outputs, log and fit work space.
RMQ_EXPORT extern float rmq_ori[3];
RMQ_EXPORT extern float rmq_mag[3];
RMQ_EXPORT extern int16_t rmq_cali_log[15];
RMQ_EXPORT extern float DM[81];
RMQ_EXPORT extern float invDM[81];

}  // extern "C"
