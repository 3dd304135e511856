// Raw-data splits of the kavro variants: 12-bit samples unpacked from the
// chip's raw lines, padding dropped, pixels put in row order.
#pragma once

#include <cstdint>

// Four 12-bit samples from 6 raw bytes.
void kavro_unpack6(const uint8_t* b, uint16_t* p);

// split(output, raw, byte length, lines, interleave flag, factor, scan mode):
// 0, PV_ERROR_BAD_PARAMS or PV_ERROR_OUT_OF_MEMORY.
using kavro_split_op_t = uint32_t (*)(uint16_t* output, const uint8_t* raw, uint32_t length, uint32_t lines,
                                      uint32_t interleave, uint32_t factor, uint32_t scan_mode);

uint32_t kavro_f_raw_data_split(uint16_t*, const uint8_t*, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t);
uint32_t kavro_l_raw_data_split(uint16_t*, const uint8_t*, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t);
uint32_t kavro_fn_raw_data_split(uint16_t*, const uint8_t*, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t);
uint32_t kavro_e_raw_data_split(uint16_t*, const uint8_t*, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t);
uint32_t kavro_g_raw_data_split(uint16_t*, const uint8_t*, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t);
uint32_t kavro_k_raw_data_split(uint16_t*, const uint8_t*, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t);
uint32_t kavro_j_raw_data_split(uint16_t*, const uint8_t*, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t);
uint32_t kavro_h_raw_data_split(uint16_t*, const uint8_t*, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t);

// The split work pool (rows x cols pixels), allocated on first use and kept.
extern uint16_t* g_rawdata_pool;
