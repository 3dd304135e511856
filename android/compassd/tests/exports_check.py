#!/usr/bin/env python3
"""Every named datum of the compass library is exported from compassd with
its size: nm -D --size lists it as a defined object."""
import subprocess
import sys

# name: size in bytes (float 4, int16 2, arrays as listed).
NAMES = {
    "m_interf_mag_threshold": 4,
    "m_interf_enviro_threshold_1": 2,
    "m_interf_enviro_threshold_2": 2,
    "m_interf_enviro_range1": 4,
    "m_interf_enviro_range2": 4,
    "mag_field_range_array": 28,
    "qacc_weight": 4,
    "qmag_weight": 4,
    "fss_mag_interf_threshold": 4,
    "fss_mag_threshold": 4,
    "ctn_data_size": 2,
    "sfi_zy_threshold_max": 4,
    "sfi_zx_threshold_min": 4,
    "fss_radius_ratio": 4,
    "sfi_yy_threshold_max": 4,
    "sfi_xx_threshold_max": 4,
    "sfi_zz_threshold_min": 4,
    "rmq_algo_odr": 2,
    "fss_radius": 4,
    "gyr_filter_min": 4,
    "sfi_zy_threshold_min": 4,
    "fss_data_size": 2,
    "mag_radius_max": 4,
    "dsc_data_size": 2,
    "dsc_mag_distance": 4,
    "sfi_yx_threshold_max": 4,
    "mag_radius_wide": 4,
    "sfi_zz_threshold_max": 4,
    "sfi_zx_threshold_max": 4,
    "dsc_pitch_roll_threshold": 4,
    "fss_gyr_threshold": 4,
    "sfi_yy_threshold_min": 4,
    "gyr_filter_max": 4,
    "mag_radius_min": 4,
    "fss_gyr_effective_ratio": 4,
    "cali_radius": 4,
    "fss_ori_threshold": 4,
    "sfi_xx_threshold_min": 4,
    "fss_mag_effective_stdev": 4,
    "m_kmf_a": 4,
    "trap_compensation_table_16": 92,
    "o_mvavg_weight_switch_angle": 4,
    "o_mvavg_weight_fast": 4,
    "m_mvavg_weight_fast": 4,
    "m_kmf_Q": 4,
    "m_kmf_R": 4,
    "m_kmf_p": 4,
    "trap_compensation_table_7": 92,
    "trap_compensation_table_8": 92,
    "o_mvavg_weight_slow": 4,
    "trap_compensation_table": 92,
    "trap_compensation_table_10": 92,
    "m_mvavg_weight_slow": 4,
    "m_interf_enviro_counter1": 2,
    "m_interf_enviro_counter2": 2,
    "ctn_data_num": 2,
    "dsc_roll": 4,
    "dsc_reset_threshold": 2,
    "dsc_pitch": 4,
    "fss_data_discard_size": 2,
    "dsc_data_num": 2,
    "sfi_yx_threshold_min": 4,
    "dsc_reset_count": 2,
    "dsc_data_discard_size": 2,
    "fss_data_num": 2,
    "ctn_data_discard_size": 2,
    "m_kmf_start_delay": 2,
    "m_kmf_output": 12,
    "magnet_pre": 12,
    "orient_pre": 12,
    "mag_axis": 6,
    "rmq_ori": 12,
    "fusion_start_delay_counter": 2,
    "rmq_mag": 12,
    "Qfusion": 16,
    "gyr_axis": 6,
    "acc_axis": 6,
    "fusion_start_delay_time": 2,
    "mag_field_range": 4,
    "dsc_data_mag": 3600,
    "rmq_cali_log": 30,
    "sfi_array": 36,
    "ctn_data_gyr": 3600,
    "ctn_data_mag": 3600,
    "fss_data_gdt": 1200,
    "mag_data_tmp": 3600,
    "hdi_array": 12,
    "dsc_pre_mag": 12,
    "fss_data_ori": 3600,
    "fss_data_mag": 3600,
    "fss_data_gyr": 3600,
    "ctn_data_gdt": 1200,
    "m_kmf_pt": 4,
    "m_kmf_g": 4,
    "DM": 324,
    "invDM": 324,
}

out = subprocess.run(["nm", "-D", "--defined-only", "-S", sys.argv[1]], capture_output=True, text=True,
                     check=True).stdout
exported = {}
for line in out.splitlines():
    parts = line.split()
    if len(parts) == 4 and parts[2] in "BDbdRr":
        exported[parts[3]] = int(parts[1], 16)
bad = []
for name, size in NAMES.items():
    if name not in exported:
        bad.append(f"{name}: not exported")
    elif exported[name] != size:
        bad.append(f"{name}: {exported[name]} bytes, want {size}")
for b in bad:
    print("FAIL", b)
print(f"{len(NAMES) - len(bad)} of {len(NAMES)} names exported with their sizes")
sys.exit(1 if bad else 0)
