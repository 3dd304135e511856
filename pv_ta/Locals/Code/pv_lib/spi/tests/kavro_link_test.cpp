// The kavro link on the bus: framing as the chip model sees it, the block
// write, frame CRC against crcmod, scrambling against the model's own
// scrambler, retries, and bad input that never reaches the bus.
#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "kavro_f_series/kavro_bus.h"
#include "kavro_f_series/kavro_link_constants.h"
#include "pv_spi/pv_spi_bridge.h"
#include "sensor_rig.h"

namespace {

using namespace teesim::testsupport;
using Bytes = std::vector<uint8_t>;

// Adds nothing to the rig, and no test here runs INIT. A test that needs the chip handle or a
// configuration table therefore sets them itself.
class KavroLink : public SensorRig {};

TEST_F(KavroLink, RegisterWriteAndReadFraming) {
    // A status bit is set first, so that the 0 read below shows the write to 0x0124 at work.
    chip_->set_status(0x0008);
    chip_->clear_transactions();
    uint16_t status = 0;
    secure([&] {
        ASSERT_EQ(pv_kavro_secspi_write_word(0x0124, 0xFFFF), PV_SUCCESS);
        ASSERT_EQ(pv_kavro_secspi_read_word(0x0126, &status), PV_SUCCESS);
    });
    const auto t = chip_->transactions();
    ASSERT_EQ(t.size(), 3u);
    // A write is the command F0, the address, the number of 16-bit words and the data, each high
    // byte first: 0x0124, one word, 0xFFFF.
    EXPECT_EQ(t[0], (Bytes{0xF0, 0x01, 0x24, 0x00, 0x01, 0xFF, 0xFF}));
    EXPECT_EQ(t[1], (Bytes{0xF0, 0x01, 0x26}));
    // The FF bytes are what the driver sends while it clocks the answer in; the answer itself was
    // 0, as the next check shows.
    EXPECT_EQ(t[2], (Bytes{0xF1, 0xFF, 0xFF}));
    EXPECT_EQ(status, 0u) << "0x0124 clears every status bit";
    chip_->set_status(0x0208);
    secure([&] { ASSERT_EQ(pv_kavro_secspi_read_word(0x0126, &status), PV_SUCCESS); });
    EXPECT_EQ(status, 0x0208u);

    // Register access swaps the bytes of each word: the chip id.
    uint16_t id[2] = {};
    kavro_reg_access_t r{0x0000, 0, 4, id};
    secure([&] { ASSERT_EQ(pv_kavro_reg_access(&r), PV_SUCCESS); });
    // The low half of the id comes first. The wire carries 0A A1 00 22, and swapping the bytes of
    // each word gives 0x0AA1 and 0x0022, together 0x00220AA1.
    EXPECT_EQ(id[0], 0x0AA1u);
    EXPECT_EQ(id[1], 0x0022u);
}

TEST_F(KavroLink, A268ByteBlockLandsInItsRegisters) {
    Bytes block(268);
    // 13 is odd, so 256 bytes in a row are all different and a swapped or shifted byte shows up.
    for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<uint8_t>(i * 13 + 7);
    // 0x0054 holds no capture trigger, 0x0124 clears nothing.
    block[0x54 - 0x20] = block[0x55 - 0x20] = 0;
    // An offset in the block is the register address less 0x20. The 268 bytes are 134 registers,
    // 0x0020 to 0x012A, so both special registers fall inside and must be zeroed.
    block[0x124 - 0x20] = block[0x125 - 0x20] = 0;
    secure([&] { ASSERT_EQ(pv_kavro_secspi_write(0x0020, block.data(), 268), PV_SUCCESS); });
    // Sixteen registers: 0x0060, the twelve even addresses from 0x00A2 to 0x00B8, 0x00C8, 0x0106
    // and 0x0126. The count after the loop depends on this list.
    const auto read_only = [](uint16_t a) {
        return a == 0x0060 || (a >= 0x00A2 && a <= 0x00B9) || a == 0x00C8 || a == 0x0106 || a == 0x0126;
    };
    int checked = 0;
    for (uint16_t a = 0x0020; a <= 0x012A; a += 2) {
        if (read_only(a)) continue;
        // The high byte goes first on the wire. The first two pattern bytes are 0x07 and 0x14, so
        // 0x0020 must hold 0x0714.
        const uint16_t want = static_cast<uint16_t>(block[a - 0x20] << 8 | block[a - 0x20 + 1]);
        EXPECT_EQ(chip_->reg(a), want) << std::hex << a;
        ++checked;
    }
    // Guards the loop itself: if the read-only list grew by mistake, registers would go unchecked
    // without any other failure.
    EXPECT_EQ(checked, 134 - 16);
    EXPECT_EQ(chip_->reg(0x012C), 0u) << "nothing past the block";
    EXPECT_EQ(chip_->reg(0x00A2), 400u) << "read-only registers ignore writes";
    EXPECT_EQ(chip_->captures(), 0u);
}

TEST_F(KavroLink, FrameCrcMatchesCrcmod) {
    // The published check value of CRC-32/MPEG-2. This variant has no final inversion, which is
    // why empty input returns the start value of all ones.
    EXPECT_EQ(kavro_crc32(reinterpret_cast<const uint8_t*>("123456789"), 9), 0x0376E6E7u);
    EXPECT_EQ(kavro_crc32(nullptr, 0), 0xFFFFFFFFu);
    std::mt19937 rng(7);
    Bytes frames;
    std::string ours;
    for (int f = 0; f < 4; ++f) {
        // The lengths 1000, 1517, 2034 and 2551 leave 0, 1, 2 and 3 bytes over a multiple of four,
        // so each tail length is covered.
        Bytes data(1000 + 517 * f);
        for (auto& b : data) b = static_cast<uint8_t>(rng());
        write_bytes(dir / ("frame" + std::to_string(f)), data);
        char line[16];
        std::snprintf(line, sizeof line, "%08x ", kavro_crc32(data.data(), static_cast<uint32_t>(data.size())));
        ours += line;
    }
    const std::string theirs =
        run("/usr/bin/python3 -c \"import crcmod.predefined as p,sys;f=p.mkCrcFun('crc-32-mpeg');"
            "print(''.join('%08x ' % f(open(sys.argv[1]+'/frame'+str(i),'rb').read()) for i in range(4)))\" " +
            dir.string());
    // Each CRC in ours is followed by a blank, while the text that run returns lacks the last one,
    // so it is added back before comparing.
    EXPECT_EQ(theirs + " ", ours);
}

TEST_F(KavroLink, FramesThroughTheLinkCrcAndScrambling) {
    Bytes data(14256);
    // The term i >> 7 changes every 128 bytes, so the pattern does not simply repeat and a lost or
    // doubled stretch is noticed.
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 5 + (i >> 7));
    const uint32_t n = static_cast<uint32_t>(data.size());

    // Plain: the frame and its trailer pass; one flipped byte gives 1026 and
    // leaves the data as received.
    chip_->queue_frame(data);
    // Four bytes more than the data, for the CRC trailer that follows each frame. The check below
    // is given n without them and finds the trailer behind the data.
    Bytes got(n + 4);
    secure([&] {
        ASSERT_EQ(pv_kavro_secspi_read_bytes_by_speed(kavro::kFrameAddress, got.data(), n + 4, 10), PV_SUCCESS);
        EXPECT_EQ(kavro_crc32_check(got.data(), n), PV_SUCCESS);
        got[100] ^= 0x01;
        // Taken after the byte is flipped, so the comparison shows that a failed check alters
        // nothing in the buffer.
        const Bytes received = got;
        EXPECT_EQ(kavro_crc32_check(got.data(), n), PV_ERROR_SPI_RAW_DATA_CRC_FAILED);
        EXPECT_EQ(got, received);
    });
    EXPECT_TRUE(std::equal(data.begin(), data.begin() + 100, got.begin()));

    // Scrambled with a seed drawn from the crypto engine, latched by the chip
    // at its next mode command.
    uint32_t seed = 0;
    secure([&] {
        // No detection has run in this test, so the handle must be pointed at k's table before the
        // driver can put a seed into it.
        g_kavro_chip_handle.config = g_kavro_k_config;
        ASSERT_EQ(pv_kavro_enable_encrypt(1), PV_SUCCESS);
        seed = g_kavro_chip_handle.encrypt_seed;
        uint16_t v = 0;
        // Each of these blocks must switch scrambling on in bit 0 of 0x0070 and hold the seed in
        // two halves. A seed of 0x12345678 puts 0x5678 in 0x0072 and 0x1234 in 0x0074.
        for (uint32_t block : {4u, 7u, 8u}) {
            ASSERT_TRUE(kavro_config_value(g_kavro_k_config, block, 0x0070, &v));
            EXPECT_EQ(v & 1, 1) << block;
            kavro_config_value(g_kavro_k_config, block, 0x0072, &v);
            EXPECT_EQ(v, static_cast<uint16_t>(seed)) << block;
            kavro_config_value(g_kavro_k_config, block, 0x0074, &v);
            EXPECT_EQ(v, static_cast<uint16_t>(seed >> 16)) << block;
        }
        ASSERT_TRUE(kavro_config_value(g_kavro_k_config, 2, 0x0070, &v));
        EXPECT_EQ(v, 0) << "other blocks keep scrambling off";
        // From idle, the mode change sends no idle command first. The image command is then the
        // one at which the chip takes over the seed.
        g_kavro_chip_handle.cur_chip_state = KAVRO_STATE_IDLE;
        ASSERT_EQ(kavro_set_mode(KAVRO_BLOCK_IMAGE, kavro::kCmdImage), PV_SUCCESS);
    });
    // Zero is the value used for scrambling off, and a linear feedback register started at zero
    // would stay there and change nothing.
    ASSERT_NE(seed, 0u);
    ASSERT_TRUE(chip_->scrambling());
    EXPECT_EQ(chip_->seed(), seed);
    chip_->queue_frame(data);
    secure([&] {
        ASSERT_EQ(pv_kavro_secspi_read_bytes_by_speed(kavro::kFrameAddress, got.data(), n + 4, 10), PV_SUCCESS);
        // The CRC covers the bytes as sent, so the check has to run before descrambling; the other
        // way round a good frame would fail.
        ASSERT_EQ(kavro_crc32_check(got.data(), n), PV_SUCCESS);
        EXPECT_FALSE(std::equal(data.begin(), data.end(), got.begin()));
        // The descrambler works on 16-bit words, so the bytes are copied into a word buffer: 14256
        // bytes are 7128 words.
        std::vector<uint16_t> words(n / 2);
        std::memcpy(words.data(), got.data(), n);
        pv_prbs_decrypt(seed, words.data(), words.data(), n / 2);
        EXPECT_EQ(std::memcmp(words.data(), data.data(), n), 0);
        // Twice is the identity.
        pv_prbs_decrypt(seed, words.data(), words.data(), n / 2);
        pv_prbs_decrypt(seed, words.data(), words.data(), n / 2);
        EXPECT_EQ(std::memcmp(words.data(), data.data(), n), 0);
        ASSERT_EQ(pv_kavro_enable_encrypt(0), PV_SUCCESS);
        EXPECT_EQ(g_kavro_chip_handle.encrypt_seed, 0u);
    });
    // Past the queued data the FIFO reads 0xFF.
    Bytes tail(8);
    secure([&] { ASSERT_EQ(pv_kavro_secspi_read_bytes(kavro::kFrameAddress, tail.data(), 8), PV_SUCCESS); });
    EXPECT_EQ(tail, Bytes(8, 0xFF));
}

TEST_F(KavroLink, ScramblerFeedbackIsPrimitive) {
    // x^32 + taps: primitive when x has order 2^32 - 1 modulo it, checked
    // against every prime factor of 2^32 - 1 (3, 5, 17, 257, 65537).
    std::string poly = "(1<<32)";
    // The taps list leaves out the leading term x^32, so the string starts with it.
    for (unsigned t : kavro::kPrbsTaps) poly += "|(1<<" + std::to_string(t) + ")";
    // x^N = 1 means that the order of x divides N = 2^32 - 1. If no N/q gives 1 for a prime factor
    // q, the order is N itself, and any nonzero seed then runs through all nonzero states before
    // repeating.
    const std::string out = run(
        "/usr/bin/python3 -c \"\n"
        "P=" + poly + "\n"
        "def mul(a,b):\n"
        "  r=0\n"
        "  while b:\n"
        "    if b&1: r^=a\n"
        "    b>>=1; a<<=1\n"
        "    if a>>32&1: a^=P\n"
        "  return r\n"
        "def pw(e):\n"
        "  r,b=1,2\n"
        "  while e:\n"
        "    if e&1: r=mul(r,b)\n"
        "    b=mul(b,b); e>>=1\n"
        "  return r\n"
        "N=(1<<32)-1\n"
        "print(pw(N)==1 and all(pw(N//q)!=1 for q in (3,5,17,257,65537)))\n\"");
    EXPECT_EQ(out, "True");
}

TEST_F(KavroLink, RetriesThenTransferError) {
    // One lost interrupt: the second attempt goes through.
    spi_->drop_next_irq();
    secure([] { EXPECT_EQ(pv_kavro_secspi_write_word(0x0090, 0x1234), PV_SUCCESS); });
    EXPECT_EQ(chip_->reg(0x0090), 0x1234u);
    // Both attempts are in the trace, the one whose interrupt was lost and the one that succeeded.
    EXPECT_EQ(spi_->trace().size(), 2u);
    // A controller that refuses every transfer: three attempts, then 1023.
    spi_->clear_trace();
    spi_->cmd_irq_bit_reads_zero(true);
    uint16_t v = 0;
    secure([&] {
        EXPECT_EQ(pv_kavro_secspi_write_word(0x0090, 1), PV_ERROR_SPI_TRANSFER_ERROR);
        EXPECT_EQ(pv_kavro_secspi_write_cmd(kavro::kCmdIdle), PV_ERROR_SPI_TRANSFER_ERROR);
        EXPECT_EQ(pv_kavro_secspi_read_word(0x0090, &v), PV_ERROR_SPI_TRANSFER_ERROR);
    });
    spi_->cmd_irq_bit_reads_zero(false);
    // The controller refused before any transfer started, so all the attempts of the three calls
    // leave no trace and the register keeps its value.
    EXPECT_TRUE(spi_->trace().empty());
    EXPECT_EQ(chip_->reg(0x0090), 0x1234u);
}

TEST_F(KavroLink, BadInputNeverReachesTheBus) {
    spi_->clear_trace();
    // Large enough for the longest request that gets through; the refused lengths are stopped
    // before the buffer matters.
    Bytes big(110902, 0);
    uint16_t words[13] = {};
    // 26 bytes is one word above the register access limit of 24, which the last part of this test
    // shows to be accepted.
    kavro_reg_access_t over{0x0020, 0, 26, words};
    secure([&] {
        EXPECT_EQ(pv_kavro_secspi_write(0x0020, big.data(), 3), PV_ERROR_BAD_PARAMS);
        EXPECT_EQ(pv_kavro_secspi_write(0x0020, big.data(), 110897), PV_ERROR_BAD_PARAMS);
        // A transfer holds at most 110901 bytes. A write adds 5 header bytes, so 110896 fits and
        // 110898, the next even length, does not. A read adds 1 command byte, so 110900 is its
        // limit.
        EXPECT_EQ(pv_kavro_secspi_write(0x0020, big.data(), 110898), PV_ERROR_BAD_PARAMS);
        EXPECT_EQ(pv_kavro_secspi_read(0x0020, big.data(), 110901, 1), PV_ERROR_BAD_PARAMS);
        EXPECT_EQ(pv_kavro_secspi_read(0x0020, nullptr, 2, 1), PV_ERROR_BAD_PARAMS);
        EXPECT_EQ(pv_kavro_reg_access(&over), PV_ERROR_BAD_PARAMS);
        EXPECT_EQ(g_spi_function.read_register(0x0020, 25, big.data()), PV_ERROR_BAD_PARAMS);
        EXPECT_EQ(g_spi_function.write_register(0x0020, 25, big.data()), PV_ERROR_BAD_PARAMS);
        EXPECT_EQ(g_spi_function.read_register(0x0020, 2, nullptr), PV_ERROR_BAD_PARAMS);
        EXPECT_EQ(pv_spi_read(big.data(), nullptr, 4, 1), PV_ERROR_BAD_PARAMS);
    });
    EXPECT_TRUE(spi_->trace().empty());
    // The largest write and read go through; speed 0 reads at speed 1.
    secure([&] {
        // A write accepts a null source with a nonzero length, whereas a read into null is refused
        // above.
        EXPECT_EQ(pv_kavro_secspi_write(0x0020, nullptr, 110896), PV_SUCCESS);
        EXPECT_EQ(pv_kavro_secspi_read(0x0020, big.data(), 110900, 0), PV_SUCCESS);
        uint8_t raw[24] = {};
        EXPECT_EQ(g_spi_function.read_register(0x0000, 24, raw), PV_SUCCESS);
        EXPECT_EQ(raw[0], 0x0A);  // raw: the chip's big-endian bytes
        EXPECT_EQ(raw[1], 0xA1);
    });
    const auto t = spi_->trace();
    // 110901 bytes: 108 packets under pause, then 309; the read's address
    // phase, then its data phase at speed 1.
    ASSERT_GE(t.size(), 6u);
    // One long transfer appears as two trace entries: 108 packets of 1024 bytes are 110592, and
    // the remaining 309 make 110901.
    EXPECT_EQ(t[0].length + t[1].length, 110901u);
    EXPECT_EQ(t[2].length, 3u);
    EXPECT_EQ(t[3].length + t[4].length, 110901u);
    EXPECT_EQ(t[3].reg28, 0x00350035u) << "speed 0 reads at speed 1";
}

}  // namespace

namespace {

TEST_F(KavroLink, BridgeSettingsOnTheController) {
    spi_->clear_trace();
    Bytes tx(40, 0x5A), rx(40);
    secure([&] {
        // 31 and 32 bytes stand on both sides of the switch to DMA. The expected rows differ in
        // the dma flag and the command word but share the clock setting.
        ASSERT_EQ(pv_spi_write(tx.data(), rx.data(), 31), PV_SUCCESS);
        ASSERT_EQ(pv_spi_write(tx.data(), rx.data(), 32), PV_SUCCESS);
        // The last two calls differ only in speed, 1 and 10, so the change in reg28 is due to the
        // speed alone.
        ASSERT_EQ(pv_spi_read(tx.data(), rx.data(), 8, 1), PV_SUCCESS);
        ASSERT_EQ(pv_spi_read(tx.data(), rx.data(), 8, 10), PV_SUCCESS);
    });
    const auto t = spi_->trace();
    ASSERT_EQ(t.size(), 4u);
    const struct {
        bool dma;
        uint32_t clock, cmd;
    } want[] = {{false, 0x00310031, 0x00013001}, {true, 0x00310031, 0x00013C01},
                {false, 0x00350035, 0x00013001}, {false, 0x00050005, 0x00013001}};
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(t[i].dma, want[i].dma) << i;
        EXPECT_EQ(t[i].reg00, 0x00310031u) << i;
        EXPECT_EQ(t[i].reg04 & 0xFF, 9u) << i;
        EXPECT_EQ(t[i].reg28, want[i].clock) << i;
        EXPECT_EQ(t[i].cmd, want[i].cmd) << i;
    }
}

TEST_F(KavroLink, ChipStatePrimitive) {
    // From FDT down to image, without a valid OTP on k: idle first, the
    // block, the default DAC, then the command.
    chip_->set_reg(0x0236, 0x7777);
    secure([] {
        // Clearing the handle leaves otp_valid at 0, which is what sends the mode change to the
        // default DAC. The fields it needs are then filled in by hand, as no INIT runs here.
        g_kavro_chip_handle = {};
        g_kavro_chip_handle.chip_id = 0x00220AA1;
        g_kavro_chip_handle.config = g_kavro_k_config;
        g_kavro_chip_handle.cur_chip_state = KAVRO_STATE_FDT_DOWN;
        g_kavro_chip_handle.switch_pending = 1;
    });
    chip_->clear_transactions();
    timer_->reset_reads();
    secure([] { ASSERT_EQ(kavro_set_mode(KAVRO_BLOCK_IMAGE, kavro::kCmdImage), PV_SUCCESS); });
    const auto t = chip_->transactions();
    ASSERT_EQ(t.size(), 7u);
    EXPECT_EQ(t[0], (Bytes{0xC0}));
    // Five header bytes (command, address and word count) and the same 268-byte block as in the
    // block write test.
    EXPECT_EQ(t[1].size(), 5u + 268u);
    EXPECT_EQ(t[1][0], 0xF0);
    EXPECT_EQ(t[2], (Bytes{0xF0, 0x02, 0x20, 0x00, 0x01, 0x00, 0x08}));
    EXPECT_EQ(t[6], (Bytes{0xC2}));
    EXPECT_EQ(chip_->reg(0x0236), 0u);
    EXPECT_EQ(chip_->reg(0x0056), 0u) << "block 4's mode word: image";
    EXPECT_EQ(g_kavro_chip_handle.switch_pending, 0u);
    // Two commands were sent, C0 and C2, so the count is 13002. The register writes between them
    // add no pause.
    EXPECT_EQ(timer_->counter_reads(), 2 * 6501u) << "1 ms after each command";
    // From idle with no block: only the interrupt clear, and C0 is not sent.
    chip_->clear_transactions();
    secure([] {
        g_kavro_chip_handle.cur_chip_state = KAVRO_STATE_IDLE;
        g_kavro_chip_handle.otp_valid = 1;
        // KAVRO_BLOCKS is one past the last block index and stands for no block. With the chip
        // already idle, the idle command is left out as well.
        ASSERT_EQ(kavro_set_mode(KAVRO_BLOCKS, kavro::kCmdIdle), PV_SUCCESS);
    });
    EXPECT_EQ(chip_->transactions(), (std::vector<Bytes>{{0xF0, 0x01, 0x24, 0x00, 0x01, 0xFF, 0xFF}}));
}

}  // namespace

namespace {

TEST_F(KavroLink, AnInjectedResetRestoresPowerOnValues) {
    uint16_t flag = 0, vendor = 0;
    chip_->set_vendor_id(16);
    secure([&] {
        // A marker in an ordinary register: it must be back at 0 after the reset, which shows that
        // the register contents were really lost.
        ASSERT_EQ(pv_kavro_secspi_write_word(0x0090, 0x4321), PV_SUCCESS);
        ASSERT_EQ(pv_kavro_secspi_read_word(0x000E, &flag), PV_SUCCESS);
    });
    EXPECT_EQ(flag, 0u);
    chip_->inject_reset();
    secure([&] {
        ASSERT_EQ(pv_kavro_secspi_read_word(0x000E, &flag), PV_SUCCESS);
        // The vendor id at 0x0006 is read with the vendor bank selected, and the normal bank is
        // restored straight after so that later accesses reach the usual registers.
        ASSERT_EQ(pv_kavro_secspi_write_word(0x0008, 0x1010), PV_SUCCESS);
        ASSERT_EQ(pv_kavro_secspi_read_word(0x0006, &vendor), PV_SUCCESS);
        ASSERT_EQ(pv_kavro_secspi_write_word(0x0008, 0x1111), PV_SUCCESS);
    });
    // Only bit 4 is tested. It was clear before the injected reset, so it tells a chip that has
    // lost its settings from one that still has them.
    EXPECT_EQ(flag & 0x0010, 0x0010) << "the reset flag, in the normal bank";
    EXPECT_EQ(vendor, 16u) << "the vendor bank";
    EXPECT_EQ(chip_->reg(0x0090), 0u);
    EXPECT_EQ(chip_->reg(0x0220), 0x0008u);
}

}  // namespace
