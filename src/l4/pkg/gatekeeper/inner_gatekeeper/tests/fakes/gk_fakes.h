// Test fakes of what the gatekeeper core calls outside itself: a log sink,
// the enciphered-file layer over a plain directory, the secure-storage HUK,
// a settable secure clock, a random source and a keymaster that answers
// commands 30 and 31 with known keys. Tests only.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace gkfake {

// Back to defaults with files kept in `dir` (created by the caller).
void reset(const std::string &dir);
const std::string &dir();

// Log lines (gk_test_log only; programs that link the real log lack these).
const std::vector<std::string> &log_lines();
bool logged(const std::string &text);
void clear_log();

// Files.
std::string file_path(const std::string &name);
void set_open_fail(bool fail);
// Writes stop (answer 0) after `n` more bytes (-1: no limit).
void set_write_limit(int n);

// Secure storage.
const std::vector<uint8_t> &huk();
void set_huk_fail(bool fail);

// Secure clock.
void set_clock_ms(uint64_t ms);
void advance_clock_ms(uint64_t ms);
void set_clock_fail(bool fail);

// Keymaster: the password-signature key and the per-boot token key.
const std::vector<uint8_t> &password_key();
const std::vector<uint8_t> &token_key();
void set_keymaster_down(bool down);
// The keymaster answers with this result word (0: success).
void set_keymaster_result(int32_t result);
int keymaster_calls();
// The enrolling flag word (+8) of the last command 31.
uint32_t last_sign_flag();

}  // namespace gkfake
