/*
 * Emulates the host controller's registers with a card state machine behind them. A write to
 * SDC_CMD runs execute(), which takes the argument and block count from registers written earlier,
 * passes them to Card::command() and turns the answer into response registers and interrupt bits.
 * Read data then drains through MSDC_RXDATA and write data collects through MSDC_TXDATA; the last
 * byte of either raises transfer complete and moves the card on through transfer_done(). One mutex
 * in Controller covers register accesses and faults, while Card has no lock of its own.
 */
#include "msdc_model.h"

#include <algorithm>
#include <cstring>

#include "msdc/msdc_hw.h"

namespace sim::msdc {

namespace {

// The values go into a status word from bit 9 up, so ST_TRAN with the ready bit reads 4 << 9 |
// 0x100 = 0x900.
enum { ST_IDLE = 0, ST_READY = 1, ST_IDENT = 2, ST_STBY = 3, ST_TRAN = 4, ST_DATA = 5, ST_RCV = 6, ST_PRG = 7 };
constexpr uint32_t kOcrBusyPolls = 3;
constexpr uint64_t kWpGroup = 1024; // blocks per write-protect group
constexpr uint32_t R1_OUT_OF_RANGE = 1u << 31, R1_WP_VIOLATION = 1u << 26, R1_APP_CMD = 1u << 5;

// Sets bits [start, start + size) of a 128-bit register, word 0 the most
// significant.
void put(uint32_t raw[4], uint32_t start, uint32_t size, uint32_t v) {
  for (uint32_t i = 0; i < size; ++i) {
    // Bit 126 lands in word 0 at shift 30. Going bit by bit lets a field cross words: 12 bits from
    // bit 62 fill the top two bits of word 2 and the low ten of word 1.
    const uint32_t bit = start + i, word = 3 - bit / 32, shift = bit % 32;
    raw[word] = (raw[word] & ~(1u << shift)) | (((v >> i) & 1u) << shift);
  }
}

} // namespace

Card::Card(CardKind kind, uint64_t blocks) : _kind(kind), _blocks(blocks) {
  if (kind == CardKind::Emmc) {
    put(_cid, 120, 8, 0x15);
    put(_cid, 104, 8, 0x01);
    const char *name = "ZQMC16";
    for (int i = 0; i < 6; ++i)
      put(_cid, 96 - 8 * i, 8, static_cast<uint8_t>(name[i]));
    put(_cid, 48, 8, 0x10);
    put(_cid, 16, 32, 0x12345678);
    put(_cid, 12, 4, 3); // month
    put(_cid, 8, 4, 7);  // 1997 + 7
    put(_csd, 126, 2, 3);
    put(_csd, 122, 4, 4);     // version 4
    put(_csd, 96, 8, 0x32);   // 25 MHz
    put(_csd, 84, 12, 0x8F5); // classes 0, 2, 4-7, 11
    put(_csd, 80, 4, 9);
    put(_csd, 62, 12, 0xFFF);
    put(_csd, 47, 3, 7);
    // The block count is stored low byte first and cut to 32 bits.
    _ext[212] = static_cast<uint8_t>(blocks);
    _ext[213] = static_cast<uint8_t>(blocks >> 8);
    _ext[214] = static_cast<uint8_t>(blocks >> 16);
    _ext[215] = static_cast<uint8_t>(blocks >> 24);
    _ext[196] = 0x03; // 26 and 52 MHz
    _ext[192] = 5;
  } else {
    put(_cid, 120, 8, 0x03);
    put(_cid, 104, 16, 0x5344);
    const char *name = "ZQSD8";
    for (int i = 0; i < 5; ++i)
      put(_cid, 96 - 8 * i, 8, static_cast<uint8_t>(name[i]));
    put(_cid, 56, 8, 0x80);
    put(_cid, 24, 32, 0xCAFE0001);
    put(_cid, 12, 8, 15); // 2000 + 15
    put(_cid, 8, 4, 6);
    put(_csd, 126, 2, 1);     // CSD version 2
    put(_csd, 96, 8, 0x32);
    put(_csd, 84, 12, 0x5B5); // classes 0, 2, 4, 5, 7, 8, 10
    put(_csd, 80, 4, 9);
    // Capacity is stored in units of 1024 blocks, less one: 16384 blocks give 15. The count must
    // be at least 1024, and a remainder is dropped.
    put(_csd, 48, 22, static_cast<uint32_t>(blocks / 1024 - 1));
  }
}

// Storage is sparse: a block that was never written, or was erased, reads as zeros.
std::array<uint8_t, 512> Card::block(uint64_t n) const {
  auto it = _data.find(n);
  return it == _data.end() ? std::array<uint8_t, 512>{} : it->second;
}

uint32_t Card::address_block(uint32_t arg) const {
  // Sector addressing for eMMC beyond 2 GiB and high-capacity SD; bytes otherwise.
  return _hcs ? arg : arg / 512;
}

// Reading the status changes it. After a write, switch, protect or erase the first call reports 7
// << 9 = 0xE00 without the ready bit and the next one 0x900; a switch error likewise shows once.
uint32_t Card::status_word() {
  uint32_t st = _state;
  if (_after_prg) { // one status in the programming state, then transfer
    st = ST_PRG;
    _after_prg = false;
    _state = ST_TRAN;
  }
  uint32_t s = st << 9 | (st == ST_PRG ? 0 : 0x100);
  if (_switch_err) {
    s |= 0x80;
    _switch_err = false;
  }
  return s;
}

Card::Answer Card::command(uint32_t op, uint32_t arg, uint32_t blocks, uint32_t blklen, Faults &f) {
  ++_commands;
  Answer a;
  const bool app = _app;
  // The prefix set by CMD55 covers a single command, so it is dropped before dispatch whatever
  // that command turns out to be.
  _app = false;
  const bool sd = _kind == CardKind::Sd;
  auto r1 = [&](uint32_t extra = 0) {
    a.responded = true;
    // The state is sampled when r1() is called, so its place matters: CMD7 answers with the new
    // state, while reads and writes call it before leaving ST_TRAN and answer 0x900.
    a.resp[0] = (_state << 9) | 0x100 | extra;
  };
  if (app && sd) {
    switch (op) {
    case 41: {
      if (_state != ST_IDLE && _state != ST_READY)
        return a;
      a.responded = true;
      uint32_t ocr = 0x00FF8000;
      // An argument of zero only queries the voltage range and does not count as a poll. The third
      // non-zero poll reports ready and settles sector or byte addressing for later commands.
      if (arg != 0 && ++_ocr_polls >= kOcrBusyPolls) {
        _hcs = (arg & 0x40000000u) != 0;
        ocr |= 0x80000000u | (_hcs ? 0x40000000u : 0);
        _state = ST_READY;
      }
      a.resp[0] = ocr;
      return a;
    }
    case 6: r1(); return a;
    case 42: r1(); return a;
    default: break;
    }
  }
  switch (op) {
  case 0:
    _state = ST_IDLE;
    // Without this, the first poll after a reset could report ready at once.
    _ocr_polls = 0;
    a.responded = true;
    return a;
  case 1:
    if (sd || (_state != ST_IDLE && _state != ST_READY))
      return a;
    a.responded = true;
    a.resp[0] = 0x40FF8080;
    if (arg != 0 && ++_ocr_polls >= kOcrBusyPolls) {
      // The third non-zero poll answers 0xC0FF8080; earlier ones lack the top bit.
      a.resp[0] |= 0x80000000u;
      _hcs = true;
      _state = ST_READY;
    }
    return a;
  case 2:
    if (_state != ST_READY)
      return a;
    _state = ST_IDENT;
    a.responded = true;
    std::copy(std::begin(_cid), std::end(_cid), a.resp);
    return a;
  case 3:
    if (_state != ST_IDENT)
      return a;
    _state = ST_STBY;
    a.responded = true;
    if (sd) {
      // An SD card chooses its own address and reports it, whereas an eMMC takes the one the host
      // sends in the upper half of the argument.
      _rca = 0x1234;
      a.resp[0] = _rca << 16 | 0x0500;
    } else {
      _rca = arg >> 16;
      a.resp[0] = ST_IDENT << 9;
    }
    return a;
  case 7:
    // Another card's address gets no response, which the controller reports as a command time-out.
    if ((arg >> 16) != _rca)
      return a;
    _state = ST_TRAN;
    r1();
    return a;
  case 8:
    if (sd) {
      if (_state != ST_IDLE)
        return a;
      a.responded = true;
      a.resp[0] = arg & 0xFFF;
      return a;
    }
    if (_state != ST_TRAN)
      return a; // eMMC in idle: CMD8 is not a command there
    r1();
    a.data.assign(_ext, _ext + 512);
    // Only the copy sent to the host is altered; _ext keeps the real values, so the following read
    // shows them.
    if (f.readback_mismatch) {
      f.readback_mismatch = false;
      a.data[183] ^= 0x01;
      a.data[185] ^= 0x01;
    }
    return a;
  case 9:
    if (_state != ST_STBY)
      return a;
    a.responded = true;
    std::copy(std::begin(_csd), std::end(_csd), a.resp);
    return a;
  case 6:
    if (_state != ST_TRAN)
      return a;
    r1();
    if (sd) {
      a.data.assign(64, 0);
      a.data[13] = 0x03; // high speed supported
      // Without the top argument bit the command is just a query, and byte 16 stays zero.
      if (arg & 0x80000000u)
        a.data[16] = 0x01;
      return a;
    }
    if (f.switch_error) {
      f.switch_error = false;
      _switch_err = true;
    } else {
      // The argument carries the index in bits 16-23 and the value in bits 8-15: 0x03B70200 stores
      // 2 in byte 183. On an injected error the register stays unchanged and the failure surfaces
      // in the next CMD13.
      _ext[(arg >> 16) & 0xFF] = static_cast<uint8_t>(arg >> 8);
    }
    _after_prg = true;
    return a;
  case 12:
    // This also frees a card that the stuck_in_data fault left in the data state.
    if (_state == ST_DATA || _state == ST_RCV)
      _state = ST_TRAN;
    r1();
    return a;
  case 13:
    if ((arg >> 16) != _rca)
      return a;
    a.responded = true;
    a.resp[0] = status_word();
    return a;
  case 16:
    _blklen = arg;
    r1();
    return a;
  case 55:
    if (!sd)
      return a; // no application commands on eMMC
    _app = true;
    r1(R1_APP_CMD);
    return a;
  case 17:
  case 18:
  case 24:
  case 25: {
    if (_state != ST_TRAN)
      return a;
    const uint64_t first = address_block(arg);
    const uint64_t n = op == 17 || op == 24 ? 1 : blocks;
    // The sum is 64-bit, so it cannot wrap: on 1024 blocks, 8 blocks from 1020 end at 1028 and are
    // refused. A refused read carries no data, which execute() turns into a data time-out.
    if (first + n > _blocks) {
      r1(R1_OUT_OF_RANGE);
      return a;
    }
    r1();
    if (op == 17 || op == 18) {
      _state = ST_DATA;
      a.data.reserve(n * 512);
      for (uint64_t b = 0; b < n; ++b) {
        const auto blk = block(first + b);
        a.data.insert(a.data.end(), blk.begin(), blk.end());
      }
    } else {
      _state = ST_RCV;
    }
    (void)blklen;
    return a;
  }
  case 28:
  case 29:
    if (_state != ST_TRAN)
      return a;
    // Protection works on whole groups of 1024 blocks: an address in block 3000 selects group 2.
    // Repeating either command changes nothing.
    if (op == 28)
      _wp_groups.insert(address_block(arg) / kWpGroup);
    else
      _wp_groups.erase(address_block(arg) / kWpGroup);
    _after_prg = true;
    r1();
    return a;
  case 30: {
    if (_state != ST_TRAN)
      return a;
    r1();
    uint32_t bitsv = 0;
    // Bit i stands for the i-th group from the addressed one. The word goes out high byte first,
    // so the addressed group is bit 0 of the last byte.
    for (uint32_t i = 0; i < 32; ++i)
      if (_wp_groups.count(address_block(arg) / kWpGroup + i))
        bitsv |= 1u << i;
    a.data = {static_cast<uint8_t>(bitsv >> 24), static_cast<uint8_t>(bitsv >> 16), static_cast<uint8_t>(bitsv >> 8),
              static_cast<uint8_t>(bitsv)};
    return a;
  }
  case 32:
  case 35:
    _erase_start = address_block(arg);
    r1();
    return a;
  case 33:
  case 36:
    _erase_end = address_block(arg);
    r1();
    return a;
  case 38:
    if (_state != ST_TRAN)
      return a;
    // The end block is included, and the range stops at the card's end. A start beyond the end
    // erases nothing.
    for (uint64_t b = _erase_start; b <= _erase_end && b < _blocks; ++b)
      _data.erase(b);
    _after_prg = true;
    r1();
    return a;
  default:
    return a;
  }
}

void Card::receive(uint32_t op, uint32_t arg, const std::vector<uint8_t> &data) {
  const uint64_t first = address_block(arg);
  for (size_t b = 0; b * 512 < data.size(); ++b) {
    // Checked block by block: with group 1 protected, a write to blocks 1022-1025 stores only 1022
    // and 1023.
    if (_wp_groups.count((first + b) / kWpGroup))
      continue; // write-protected: the block keeps its contents
    std::array<uint8_t, 512> blk{};
    std::memcpy(blk.data(), data.data() + b * 512, 512);
    _data[first + b] = blk;
  }
  (void)op;
}

// Ends the data phase whether or not an automatic stop was requested. After a write the next
// status shows programming; a stuck card keeps its state until CMD12.
void Card::transfer_done(bool stuck) {
  if (stuck)
    return;
  if (_state == ST_RCV)
    _after_prg = true;
  if (_state == ST_DATA || _state == ST_RCV)
    _state = ST_TRAN;
}

Controller::Controller(std::shared_ptr<Card> card) : _card(std::move(card)), _regs(MSDC_WINDOW_SIZE / 4, 0) {}

// Runs under the lock write32() already holds, so it must not take it again. Registers, faults,
// counters and the card itself are left alone.
void Controller::reset() {
  _int = 0;
  _rx.clear();
  _tx.clear();
  _tx_expected = 0;
  _reading = false;
}

void Controller::set_faults(const Faults &f) {
  std::lock_guard g(_m);
  // Replaces the whole set, dropping faults that have not fired. Transfer numbers count from the
  // controller's construction, not from this call.
  _faults = f;
}

uint64_t Controller::accesses() const {
  std::lock_guard g(_m);
  return _accesses;
}

uint32_t Controller::transfers() const {
  std::lock_guard g(_m);
  return _transfers;
}

uint32_t Controller::read32(uint32_t off) {
  std::lock_guard g(_m);
  ++_accesses;
  switch (off) {
  case MSDC_CFG:
    // Reset reads as finished and the clock as stable, so polling loops end on their first read.
    return (_regs[off / 4] & ~MSDC_CFG_RST) | MSDC_CFG_CKSTB;
  case MSDC_INT:
    return _int;
  case MSDC_FIFOCS: {
    // _rx holds the entire transfer, but the count reported is capped at the FIFO's size.
    uint32_t rx = static_cast<uint32_t>(std::min<size_t>(_rx.size(), MSDC_FIFO_SIZE));
    if (_faults.fifo_overreport && rx != 0)
      rx = 0xFF;
    return rx;
  }
  case MSDC_RXDATA: {
    // Bytes fill the word from the low end: 11 22 33 44 (hex) reads 0x44332211. Once the data runs
    // out, the remaining bytes are zero.
    uint32_t w = 0;
    for (int i = 0; i < 4 && !_rx.empty(); ++i) {
      w |= static_cast<uint32_t>(_rx.front()) << (8 * i);
      _rx.pop_front();
    }
    // Taking the last byte completes the transfer; clearing _reading keeps later reads of an empty
    // FIFO from completing it again.
    if (_reading && _rx.empty()) {
      _reading = false;
      _int |= MSDC_INT_XFER_COMPL | (_auto_stop ? MSDC_INT_ACMDRDY : 0);
      const bool stuck = _faults.stuck_in_data;
      _faults.stuck_in_data = false;
      _card->transfer_done(stuck);
    }
    return w;
  }
  case SDC_STS:
    return 0;
  case MSDC_DBG_OUT:
    // The selector's value is repeated in each byte: 0x12 reads back as 0x12121212.
    return _regs[MSDC_DBG_SEL / 4] * 0x01010101u;
  default:
    return off / 4 < _regs.size() ? _regs[off / 4] : 0;
  }
}

void Controller::write32(uint32_t off, uint32_t v) {
  std::lock_guard g(_m);
  ++_accesses;
  if (off / 4 >= _regs.size())
    return;
  switch (off) {
  case MSDC_CFG:
    if (v & MSDC_CFG_RST)
      reset();
    _regs[0] = v & ~MSDC_CFG_RST;
    return;
  case MSDC_FIFOCS:
    if (v & MSDC_FIFOCS_CLR) {
      _rx.clear();
      _tx.clear();
    }
    return;
  case MSDC_INT:
    // Writing a one clears that bit: 0x5 pending and 0x1 written leave 0x4.
    _int &= ~v;
    return;
  case SDC_CMD:
    _regs[off / 4] = v;
    execute(v);
    return;
  case MSDC_TXDATA:
    // Bytes past the expected length are dropped, as is all data when no write is pending.
    for (int i = 0; i < 4 && _tx.size() < _tx_expected; ++i)
      _tx.push_back(static_cast<uint8_t>(v >> (8 * i)));
    if (_tx_expected != 0 && _tx.size() == _tx_expected)
      finish_write();
    return;
  default:
    _regs[off / 4] = v;
  }
}

void Controller::finish_write() {
  _card->receive(_tx_opcode, _tx_arg, _tx);
  _card->transfer_done(false);
  _tx.clear();
  _tx_expected = 0;
  _int |= MSDC_INT_XFER_COMPL | (_auto_stop ? MSDC_INT_ACMDRDY : 0);
}

void Controller::execute(uint32_t cmd) {
  const uint32_t op = cmd & SDC_CMD_OPC_MASK;
  const uint32_t dtype = (cmd >> SDC_CMD_DTYPE_SHIFT) & 3;
  const bool write = (cmd & SDC_CMD_RW) != 0;
  const uint32_t blklen = (cmd >> SDC_CMD_BLKLEN_SHIFT) & 0xFFF;
  const uint32_t autocmd = (cmd >> SDC_CMD_AUTOCMD_SHIFT) & 3;
  const uint32_t arg = _regs[SDC_ARG / 4];
  const uint32_t blocks = dtype == SDC_DTYPE_MULTI ? _regs[SDC_BLK_NUM / 4] : 1;
  // An injected command fault fires before the card is asked, so the card's state and command
  // count do not move.
  if (static_cast<int>(op) == _faults.cmd_timeout_opcode) {
    _faults.cmd_timeout_opcode = -1;
    _int |= MSDC_INT_CMDTMO;
    return;
  }
  if (static_cast<int>(op) == _faults.cmd_crc_opcode) {
    _faults.cmd_crc_opcode = -1;
    _int |= MSDC_INT_RSPCRCERR;
    return;
  }
  Card::Answer a = _card->command(op, arg, blocks, blklen, _faults);
  if (!a.responded) {
    _int |= MSDC_INT_CMDTMO;
    return;
  }
  for (int i = 0; i < 4; ++i)
    _regs[SDC_RESP0 / 4 + static_cast<uint32_t>(i)] = a.resp[i];
  _int |= MSDC_INT_CMDRDY;
  if (dtype == SDC_DTYPE_NONE)
    return;
  // Only commands with a data phase are numbered, failed ones included. With data_crc_from 2 and
  // data_crc_count 2, transfers 2 and 3 fail. The card has already run the command by then, so a
  // failed read leaves it in the data state until CMD12.
  const int n = static_cast<int>(++_transfers);
  _auto_stop = autocmd != SDC_AUTO_NONE;
  if (n >= _faults.data_crc_from && n < _faults.data_crc_from + _faults.data_crc_count) {
    _int |= MSDC_INT_DATCRCERR;
    return;
  }
  if (n == _faults.data_timeout_at) {
    _int |= MSDC_INT_DATTMO;
    return;
  }
  if (!write) {
    if (a.data.empty()) {
      _int |= MSDC_INT_DATTMO;
      return;
    }
    _rx.assign(a.data.begin(), a.data.end());
    _reading = true;
  } else {
    _tx.clear();
    // Eight blocks of 512 make 4096 bytes; the write reaches the card only when the last of them
    // arrives.
    _tx_expected = static_cast<size_t>(blocks) * blklen;
    _tx_opcode = op;
    _tx_arg = arg;
  }
}

Models install(CardKind kind, uint64_t blocks) {
  Models m;
  // The card is shared with the controller so that a caller can inspect it. Its accessors take no
  // lock, so read them while no register access is running.
  m.card = std::make_shared<Card>(kind, blocks);
  m.controller = std::make_shared<Controller>(m.card);
  m.gpio = std::make_shared<l4h::RegisterFile>(0x1000);
  l4h::io_set_model("MTK6795_MMC0", m.controller);
  l4h::io_set_model("MTK6795_GPIO", m.gpio);
  return m;
}

} // namespace sim::msdc
