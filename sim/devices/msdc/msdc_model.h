// Model of the MSDC host controller with an eMMC or SD card behind it, and
// of the pad control window: what the card driver relies on, with faults on
// demand.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include <l4host/device_model.h>

namespace sim::msdc {

enum class CardKind { Emmc, Sd };

// Faults, each consumed as it fires.
struct Faults {
  int cmd_timeout_opcode = -1;  // the next command with this opcode times out
  int cmd_crc_opcode = -1;      // ... or answers with a response CRC error
  int data_crc_from = 0;        // data CRC errors on transfers from..from+count-1 (1-based)
  int data_crc_count = 0;
  int data_timeout_at = 0;      // a data time-out on this transfer
  bool switch_error = false;    // the next CMD6 sets the switch error bit
  bool stuck_in_data = false;   // after the next read the card stays in the data state
  bool fifo_overreport = false; // the FIFO count claims 255 bytes whenever data waits
  bool readback_mismatch = false; // EXT_CSD reads the old value after the next switch
};

// The card: JEDEC states, registers and sparse block storage.
class Card {
public:
  Card(CardKind kind, uint64_t blocks);
  struct Answer {
    bool responded = false;
    uint32_t resp[4] = {};
    std::vector<uint8_t> data; // data sent to the host after the response
  };
  Answer command(uint32_t opcode, uint32_t arg, uint32_t blocks, uint32_t blklen, Faults &faults);
  // Data received for the last write command.
  void receive(uint32_t opcode, uint32_t arg, const std::vector<uint8_t> &data);
  // The transfer has ended (automatic CMD12/CMD23).
  void transfer_done(bool stuck);

  CardKind kind() const { return _kind; }
  uint64_t blocks() const { return _blocks; }
  std::array<uint8_t, 512> block(uint64_t n) const;
  uint32_t state() const { return _state; }
  const uint8_t *ext_csd() const { return _ext; }
  uint32_t commands() const { return _commands; }

private:
  uint32_t status_word();
  uint32_t address_block(uint32_t arg) const;
  CardKind _kind;
  uint64_t _blocks;
  std::map<uint64_t, std::array<uint8_t, 512>> _data;
  std::set<uint64_t> _wp_groups;
  uint32_t _state = 0, _rca = 0, _ocr_polls = 0, _blklen = 512;
  bool _app = false, _switch_err = false, _hcs = false, _after_prg = false;
  uint64_t _erase_start = 0, _erase_end = 0;
  uint32_t _cid[4] = {}, _csd[4] = {};
  uint8_t _ext[512] = {};
  uint32_t _commands = 0;
};

// The controller, in front of one card.
class Controller final : public l4h::DeviceModel {
public:
  explicit Controller(std::shared_ptr<Card> card);
  uint32_t read32(uint32_t offset) override;
  void write32(uint32_t offset, uint32_t value) override;

  void set_faults(const Faults &f);
  uint64_t accesses() const;
  uint32_t transfers() const;

private:
  void reset();
  void execute(uint32_t cmd);
  void finish_write();
  mutable std::mutex _m;
  std::shared_ptr<Card> _card;
  std::vector<uint32_t> _regs;
  uint32_t _int = 0;
  std::deque<uint8_t> _rx;
  std::vector<uint8_t> _tx;
  size_t _tx_expected = 0;
  uint32_t _tx_opcode = 0, _tx_arg = 0;
  bool _reading = false, _auto_stop = false;
  Faults _faults;
  uint64_t _accesses = 0;
  uint32_t _transfers = 0;
};

struct Models {
  std::shared_ptr<Card> card;
  std::shared_ptr<Controller> controller;
  std::shared_ptr<l4h::RegisterFile> gpio;
};

// Plugs a controller with a card of `blocks` 512-byte blocks behind
// "MTK6795_MMC0" and a pad window behind "MTK6795_GPIO".
Models install(CardKind kind, uint64_t blocks);

} // namespace sim::msdc
