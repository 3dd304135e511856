// Numbers of the interface between the gate and the normal-world driver:
// secure monitor call ids, interrupts, fast calls, wake-ups, buffer words.
#pragma once

#include <cstdint>

namespace nwsim {

// Secure monitor call function ids sent by the gate.
inline constexpr uint32_t T_SCHED_NT = 0x33000000;
inline constexpr uint32_t T_ACK_N_NQ = 0x33000002;
inline constexpr uint32_t T_ACK_N_INVOKE_DRV = 0x33000003;
inline constexpr uint32_t T_INVOKE_N_SERVICE = 0x33000004;
inline constexpr uint32_t T_ACK_N_BOOT_OK = 0x33000006;
inline constexpr uint32_t T_ACK_N_KERNEL_OK = 0x33000008;
inline constexpr uint32_t T_NOTIFY_N_ERR = 0x3300000A;
inline constexpr uint32_t T_BOOT_NT_OS = 0xB2000001;
inline constexpr uint32_t T_ACK_T_OS_FOREGROUND = 0xB2000003;
inline constexpr uint32_t T_ACK_T_OS_BACKSTAGE = 0xB2000004;
inline constexpr uint32_t T_ACK_N_FAST_CALL = 0xB2000005;
inline constexpr uint32_t T_ACK_N_INIT_FC_BUF = 0xB2000007;
inline constexpr uint32_t T_GET_BOOT_PARAMS = 0xB2000008;

// Name of an SMC id for logs ("unknown" for others).
const char* smc_name(uint32_t function_id);

// Interrupts the normal world raises in the secure world.
inline constexpr uint32_t kIrqFastCall = 280;       // PARAMETER_BUFFER: fast call or wake-up
inline constexpr uint32_t kIrqDriverRequest = 286;  // DRIVER_PARAMETER_BUFFER
inline constexpr uint32_t kIrqServiceDone = 279;    // BACKWARD_BUFFER: outward call finished

// PARAMETER_BUFFER words (32-bit little-endian, byte offset = 4 x word).
inline constexpr uint32_t kParamPending = 0;  // nonzero: a call is pending
inline constexpr uint32_t kParamType = 1;
inline constexpr uint32_t kParamCommand = 2;
inline constexpr uint32_t kParamResultLen = 3;
inline constexpr uint32_t kParamArg0 = 4;  // words 4-7; reply: word 4 = result
inline constexpr uint32_t kTypeFastCall = 256;
inline constexpr uint32_t kTypeWakeUp = 512;
inline constexpr uint32_t kNqAckCode = 96;  // word 2 after a queue request

// Fast-call commands.
inline constexpr uint32_t kFcInitNq = 64;
inline constexpr uint32_t kFcInitService = 66;
inline constexpr uint32_t kFcInitSysCtrl = 68;
inline constexpr uint32_t kFcInitDriver = 70;

// Wake-up codes.
inline constexpr uint32_t kWakeQueue = 0x75000002;
inline constexpr uint32_t kWakeLoader = 0x75000006;

// Outward service ids (fast call 66, BACKWARD_BUFFER word 0).
inline constexpr uint32_t kServiceTime = 7;
inline constexpr uint32_t kServiceFiles = 8;
inline constexpr uint32_t kTimeCallWord3 = 7;  // SMC message word 3 of a time call

// Driver ids (fast call 70, DRIVER_PARAMETER_BUFFER word 0).
inline constexpr uint32_t kDriverFingerprint = 100;
inline constexpr uint32_t kDriverKeymaster = 101;
inline constexpr uint32_t kDriverGatekeeper = 120;

// DRIVER_PARAMETER_BUFFER words: the driver id in word 0, the request
// length (in) and the reply length (out) in word 1.
inline constexpr uint32_t kDrvParamId = 0;
inline constexpr uint32_t kDrvParamLength = 1;

// Limits the gate puts on the buffers it maps.
inline constexpr uint32_t kMaxServiceFilesSize = 0x100000;
inline constexpr uint32_t kMaxServiceTimeSize = 0x1000;
inline constexpr uint32_t kMaxDriverBigSize = 0x100000;  // 100 and 101
inline constexpr uint32_t kMaxDriverGkSize = 0x1000;     // 120
inline constexpr uint32_t kLogBufferSize = 0x40000;
inline constexpr uint32_t kNqEntryBytes = 32;
inline constexpr uint32_t kNqHeaderBytes = 32;

// Key page: tag and key slots.
inline constexpr uint32_t kKeyTagOffset = 0x200;
inline constexpr uint32_t kKeyTag = 0x434D4254;  // "TBMC"
struct KeySlot { uint32_t offset; uint32_t size; };
// Slot of key id 1..14; {0, 0} for other ids.
KeySlot key_slot(uint32_t id);

// Service buffer 8 (files): header words and the data area.
inline constexpr uint32_t kVfsOpcode = 0x00;  // request opcode; result after completion
inline constexpr uint32_t kVfsTotalLength = 0x04;
inline constexpr uint32_t kVfsArg0 = 0x08;
inline constexpr uint32_t kVfsArg1 = 0x0C;
inline constexpr uint32_t kVfsArg2 = 0x10;
inline constexpr uint32_t kVfsData = 0x1000;

// Normal-world file opcodes in service buffer 8.
inline constexpr uint32_t kNwOpen = 17;
inline constexpr uint32_t kNwRead = 18;
inline constexpr uint32_t kNwWrite = 19;
inline constexpr uint32_t kNwIoctl = 20;
inline constexpr uint32_t kNwClose = 21;
inline constexpr uint32_t kNwFtruncate = 22;
inline constexpr uint32_t kNwUnlink = 23;
inline constexpr uint32_t kNwLseek = 24;
inline constexpr uint32_t kNwRename = 25;
inline constexpr uint32_t kNwMkdir = 33;
inline constexpr uint32_t kNwRmdir = 34;

// Log ring header.
inline constexpr uint32_t kLogSizeOffset = 4;
inline constexpr uint32_t kLogPositionOffset = 8;
inline constexpr uint32_t kLogDataOffset = 16;

}  // namespace nwsim
