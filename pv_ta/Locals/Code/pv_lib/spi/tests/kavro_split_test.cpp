// The raw-data splits: the unpack vector, and for every variant and layout
// (interleaved scan modes included) the split's index map is a permutation
// of its output. Raw frames are written with the chip model's packer.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "kavro_f_series/kavro_chip.h"
#include "kavro_raw_render.h"
#include "pv_platform/pv_config.h"
#include "pv_spi/pv_sensor.h"

namespace {

TEST(KavroSplit, UnpackVector) {
    const uint8_t raw[6] = {0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC};
    uint16_t p[4] = {};
    kavro_unpack6(raw, p);
    // Two samples share three bytes, but not neighbouring ones. Byte 0 (0x12) lends its low digit
    // to the top of sample 0 (2, 34) and its high digit to the bottom of sample 1 (78, 1). Byte 5
    // (0xBC) does the same for samples 2 (C, 56) and 3 (9A, B).
    EXPECT_EQ(p[0], 0x234);
    EXPECT_EQ(p[1], 0x781);
    EXPECT_EQ(p[2], 0xC56);
    EXPECT_EQ(p[3], 0x9AB);
    uint8_t back[6] = {};
    // The packer has to be the exact inverse, because run() builds its frames with it.
    sim::kavro::pack_samples(p, 4, back);
    EXPECT_EQ(std::vector<uint8_t>(back, back + 6), std::vector<uint8_t>(raw, raw + 6));
}

// One call of a split. The id selects the function and chip_type the sensor geometry, so both must
// name the same variant.
struct Layout {
    uint16_t id;
    uint32_t chip_type;
    bool nav;  // lines = nav_cols
    uint32_t interleave, scan;
};

// True for variants whose frame is made of separately packed lines with spare bytes; the other
// three pack the frame as one run of samples.
bool columnVariant(uint16_t id) { return id != KAVRO_ID_F && id != KAVRO_ID_L && id != KAVRO_ID_FN; }

// Writes every sample slot the split reads with its code (one 12-bit half
// of it per pass) and returns the split's output.
std::vector<uint16_t> run(const Layout& c, bool high, uint32_t* status) {
    const uint32_t rows = g_sensor.rows;
    const uint32_t lines = c.nav ? g_sensor.nav_cols : g_sensor.cols;
    const bool g = c.id == KAVRO_ID_G;
    std::vector<uint8_t> raw;
    uint32_t out_pixels = 0;
    if (!columnVariant(c.id)) {
        const uint32_t samples = c.nav ? g_sensor.nav_rows * g_sensor.nav_cols : rows * g_sensor.cols;
        std::vector<uint16_t> s(samples);
        // Codes start at 1, so the zeros of spare bytes can't pass for a sample. A code may exceed
        // 12 bits and is sent in halves: 4096 is low 0 and high 1.
        for (uint32_t x = 0; x < samples; ++x) s[x] = static_cast<uint16_t>(high ? (x + 1) >> 12 : (x + 1) & 0xFFF);
        raw.resize(sim::kavro::packed_bytes(samples));
        sim::kavro::pack_samples(s.data(), samples, raw.data());
        out_pixels = samples;
    } else {
        // With 80 rows a line keeps 120 bytes and takes 126; for KAVRO_ID_G it keeps 121 and takes
        // 123.
        const uint32_t keep = rows * 3 / 2 + (g ? 1 : 0);
        const uint32_t line_bytes = keep + (g ? 2 : 6);
        raw.assign(lines * line_bytes, 0);
        for (uint32_t i = 0; i < lines; ++i) {
            uint32_t at = i * line_bytes;
            if (c.interleave != 0) at = (i >> 1) * 2 * line_bytes + ((i & 1) != 0 ? (g ? line_bytes : keep) : 0);
            std::vector<uint16_t> s(rows);
            for (uint32_t r = 0; r < rows; ++r) {
                const uint32_t code = i * rows + r + 1;
                s[r] = static_cast<uint16_t>(high ? code >> 12 : code & 0xFFF);
            }
            sim::kavro::pack_samples(s.data(), rows, raw.data() + at);
        }
        out_pixels = lines * rows;
    }
    // A 12-bit sample can't be 0xFFFF, so a slot the split never wrote stays recognisable.
    std::vector<uint16_t> out(out_pixels, 0xFFFF);
    *status = kavro_split_for(c.id)(out.data(), raw.data(), static_cast<uint32_t>(raw.size()), lines, c.interleave, 1,
                                    c.scan);
    return out;
}

TEST(KavroSplit, EveryIndexMapIsAPermutation) {
    std::vector<Layout> cases;
    const std::pair<uint16_t, uint32_t> variants[] = {{KAVRO_ID_F, 8},  {KAVRO_ID_L, 11}, {KAVRO_ID_FN, 9},
                                                      {KAVRO_ID_E, 7},  {KAVRO_ID_G, 12}, {KAVRO_ID_K, 10},
                                                      {KAVRO_ID_J, 13}, {KAVRO_ID_H, 14}};
    for (const auto& [id, type] : variants) {
        cases.push_back({id, type, false, 0, 0});
        if (id != KAVRO_ID_F) cases.push_back({id, type, true, 0, 0});
        if (!columnVariant(id)) continue;
        // Interleaving applies to column variants only, and KAVRO_ID_G is not run with scan 3.
        for (uint32_t scan = 0; scan < 4; ++scan)
            if (!(id == KAVRO_ID_G && scan == 3)) cases.push_back({id, type, false, 1, scan});
    }
    for (const Layout& c : cases) {
        const std::string what = std::to_string(c.chip_type) + (c.nav ? " nav" : " image") + " interleave " +
                                 std::to_string(c.interleave) + " scan " + std::to_string(c.scan);
        // The geometry has to be refreshed before run(), which sizes its frame from g_sensor.
        g_config.chip_type = c.chip_type;
        pv_sensor_info_init();
        uint32_t s1 = 1, s2 = 1;
        const auto lo = run(c, false, &s1);
        const auto hi = run(c, true, &s2);
        ASSERT_EQ(s1, PV_SUCCESS) << what;
        ASSERT_EQ(s2, PV_SUCCESS) << what;
        std::set<uint32_t> codes;
        for (size_t x = 0; x < lo.size(); ++x) {
            ASSERT_NE(lo[x], 0xFFFF) << what << ": output " << x << " never written";
            codes.insert(static_cast<uint32_t>(hi[x]) << 12 | lo[x]);
        }
        // As many distinct codes as outputs, the smallest 1 and the largest equal to the count:
        // each sample then appears exactly once.
        EXPECT_EQ(codes.size(), lo.size()) << what;
        EXPECT_EQ(*codes.begin(), 1u) << what;
        EXPECT_EQ(*codes.rbegin(), lo.size()) << what;
    }
}

TEST(KavroSplit, BadInput) {
    g_config.chip_type = 10;
    pv_sensor_info_init();
    // Far too small for a frame, so the calls below must be refused before anything is written.
    uint16_t out[4];
    uint8_t raw[6] = {};
    for (uint16_t id : {KAVRO_ID_F, KAVRO_ID_L, KAVRO_ID_FN, KAVRO_ID_E, KAVRO_ID_G, KAVRO_ID_K, KAVRO_ID_J, KAVRO_ID_H}) {
        EXPECT_EQ(kavro_split_for(id)(nullptr, raw, 6, 80, 0, 1, 0), PV_ERROR_BAD_PARAMS) << id;
        EXPECT_EQ(kavro_split_for(id)(out, nullptr, 6, 80, 0, 1, 0), PV_ERROR_BAD_PARAMS) << id;
    }
    // A line count that is neither the columns nor the navigation columns.
    EXPECT_EQ(kavro_k_raw_data_split(out, raw, 6, 7, 0, 1, 0), PV_ERROR_BAD_PARAMS);
    // Lines shorter than their kept samples: the split stays inside its line.
    EXPECT_EQ(kavro_e_raw_data_split(out, raw, 6, 80, 0, 1, 0), PV_ERROR_BAD_PARAMS);
    // More samples than the frame holds.
    std::vector<uint8_t> big(80 * 80 * 3 / 2 + 6);
    // The frame of 9606 bytes holds 6404 samples, four more than 80 x 80; the output has room for
    // them too.
    std::vector<uint16_t> pixels(80 * 80 + 4);
    EXPECT_EQ(kavro_f_raw_data_split(pixels.data(), big.data(), static_cast<uint32_t>(big.size()), 80, 0, 1, 0),
              PV_ERROR_BAD_PARAMS);
}

}  // namespace
