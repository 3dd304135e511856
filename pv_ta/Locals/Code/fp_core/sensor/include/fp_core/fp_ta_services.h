// What the algorithm side uses of the fingerprint application: its status
// codes and their names, heap, time, random bytes, error log, name lookups,
// the result hook of a match, the base record with the image base frame, and
// the navigation base frame. The application defines these; host programs and
// tests without it link the stand-ins (fp_core_ta_standins).
#pragma once

#include <cstdint>

// Status codes of the application: PV_SUCCESS, or a PV_ERROR_* code. Codes
// 1072, 1073, 1081 and 1082 have no name (1082 is still returned by the
// calibration decoder for a record of another sensor).
inline constexpr uint32_t PV_SUCCESS = 0;
inline constexpr uint32_t PV_ERROR_BASE = 1000;
inline constexpr uint32_t PV_ERROR_OUT_OF_MEMORY = 1001;
inline constexpr uint32_t PV_ERROR_OPEN_TA_FAILED = 1002;
inline constexpr uint32_t PV_ERROR_BAD_PARAMS = 1003;
inline constexpr uint32_t PV_ERROR_NO_SPACE = 1004;
inline constexpr uint32_t PV_ERROR_REACH_FINGERS_UPLIMIT = 1005;
inline constexpr uint32_t PV_ERROR_NOT_MATCH = 1006;
inline constexpr uint32_t PV_ERROR_CANCELED = 1007;
inline constexpr uint32_t PV_ERROR_TIMEOUT = 1008;
inline constexpr uint32_t PV_ERROR_PREPROCESS_FAILED = 1009;
inline constexpr uint32_t PV_ERROR_GENERIC = 1010;
inline constexpr uint32_t PV_ERROR_ACQUIRED_PARTIAL = 1011;
inline constexpr uint32_t PV_ERROR_ACQUIRED_IMAGER_DIRTY = 1012;
inline constexpr uint32_t PV_ERROR_DUPLICATE_FINGER = 1013;
inline constexpr uint32_t PV_ERROR_OPEN_DEVICE_FAILED = 1014;
inline constexpr uint32_t PV_ERROR_HAL_GENERAL_ERROR = 1015;
inline constexpr uint32_t PV_ERROR_HAL_FILE_DESCRIPTION_NULL = 1016;
inline constexpr uint32_t PV_ERROR_HAL_IOCTL_FAILED = 1017;
inline constexpr uint32_t PV_ERROR_HAL_TIMER_FUNC = 1018;
inline constexpr uint32_t PV_ERROR_CORRUPT_CONTENT = 1019;
inline constexpr uint32_t PV_ERROR_INCORRECT_VERSION = 1020;
inline constexpr uint32_t PV_ERROR_CORRUPT_OBJECT = 1021;
inline constexpr uint32_t PV_ERROR_INVALID_DATA = 1022;
inline constexpr uint32_t PV_ERROR_SPI_TRANSFER_ERROR = 1023;
inline constexpr uint32_t PV_ERROR_SPI_GENERAL_ERROR = 1024;
inline constexpr uint32_t PV_ERROR_SPI_IRQ_HANDLE = 1025;
inline constexpr uint32_t PV_ERROR_SPI_RAW_DATA_CRC_FAILED = 1026;
inline constexpr uint32_t PV_ERROR_SPI_RAW_DATA_BUF_BUSY = 1027;
inline constexpr uint32_t PV_ERROR_SPI_FW_CFG_DATA_ERROR = 1028;
inline constexpr uint32_t PV_ERROR_SPI_FW_DOWNLOAD_FAILED = 1029;
inline constexpr uint32_t PV_ERROR_SPI_CFG_DOWNLOAD_FAILED = 1030;
inline constexpr uint32_t PV_ERROR_SAVE_FP_TEMPLATE = 1031;
inline constexpr uint32_t PV_ERROR_FP_BUSY = 1032;
inline constexpr uint32_t PV_ERROR_OPEN_SECURE_OBJECT_FAILED = 1033;
inline constexpr uint32_t PV_ERROR_READ_SECURE_OBJECT_FAILED = 1034;
inline constexpr uint32_t PV_ERROR_WRITE_SECURE_OBJECT_FAILED = 1035;
inline constexpr uint32_t PV_ERROR_SECURE_OBJECT_NOT_EXIST = 1036;
inline constexpr uint32_t PV_ERROR_WRITE_CONFIG_FAILED = 1037;
inline constexpr uint32_t PV_ERROR_TEST_SENSOR_FAILED = 1038;
inline constexpr uint32_t PV_ERROR_SET_MODE_FAILED = 1039;
inline constexpr uint32_t PV_ERROR_CHIP_ID_NOT_CORRECT = 1040;
inline constexpr uint32_t PV_ERROR_MAX_NUM = 1041;
inline constexpr uint32_t PV_ERROR_TEST_BAD_POINT_FAILED = 1042;
inline constexpr uint32_t PV_ERROR_TEST_FRR_FAR_ENROLL_DIFFERENT_FINGER = 1043;
inline constexpr uint32_t PV_ERROR_DUPLICATE_AREA = 1044;
inline constexpr uint32_t PV_ERROR_SPI_COMMUNICATION = 1045;
inline constexpr uint32_t PV_ERROR_FINGER_NOT_EXIST = 1046;
inline constexpr uint32_t PV_ERROR_INVALID_PREPROCESS_VERSION = 1047;
inline constexpr uint32_t PV_ERROR_TA_DEAD = 1048;
inline constexpr uint32_t PV_ERROR_NAV_TOO_FAST = 1049;
inline constexpr uint32_t PV_ERROR_UNSUPPORT_CHIP = 1050;
inline constexpr uint32_t PV_ERROR_INVALID_FINGER_PRESS = 1051;
inline constexpr uint32_t PV_ERROR_TA_GENERATE_RANDOM = 1052;
inline constexpr uint32_t PV_ERROR_BIO_ASSAY_FAIL = 1053;
inline constexpr uint32_t PV_ERROR_INVALID_HAT_VERSION = 1054;
inline constexpr uint32_t PV_ERROR_INVALID_CHALLENGE = 1055;
inline constexpr uint32_t PV_ERROR_UNTRUSTED_ENROLL = 1056;
inline constexpr uint32_t PV_ERROR_INVALID_BASE = 1057;
inline constexpr uint32_t PV_ERROR_SENSOR_BROKEN_CHECK_NEXT_FRAME = 1058;
inline constexpr uint32_t PV_ERROR_SENSOR_BROKEN_CHECK_ALGO_ERROR = 1059;
inline constexpr uint32_t PV_ERROR_SENSOR_IS_BROKEN = 1060;
inline constexpr uint32_t PV_ERROR_SENSOR_NOT_AVAILABLE = 1061;
inline constexpr uint32_t PV_ERROR_SENSOR_TEST_FAILED = 1062;
inline constexpr uint32_t PV_ERROR_MATCH_FAIL_AND_RETRY = 1063;
inline constexpr uint32_t PV_ERROR_FINGER_NOT_LEAVE = 1064;
inline constexpr uint32_t PV_ERROR_GET_TEMPERATURE_FAILED = 1065;
inline constexpr uint32_t PV_ERROR_GET_OTP_INFO_FAILED = 1066;
inline constexpr uint32_t PV_ERROR_TEST_RESET_PIN = 1067;
inline constexpr uint32_t PV_ERROR_UNKNOWN_CMD = 1068;
inline constexpr uint32_t PV_ERROR_TEST_SPI_TRANSFER_TIMEOUT = 1069;
inline constexpr uint32_t PV_ERROR_ENCODE_TLV = 1070;
inline constexpr uint32_t PV_ERROR_INVALID_FP_ID = 1071;
inline constexpr uint32_t PV_ERROR_NATIVE_SERVICE_BASE = 1074;
inline constexpr uint32_t PV_ERROR_NATIVE_SERVICE_GETSERVICE = 1075;
inline constexpr uint32_t PV_ERROR_NATIVE_SERVICE_INIT_HAL = 1076;
inline constexpr uint32_t PV_ERROR_MKDIR_FAILED = 1077;
inline constexpr uint32_t PV_ERROR_FILE_OPEN_FAILED = 1078;
inline constexpr uint32_t PV_ERROR_FILE_NOT_EXIST = 1079;
inline constexpr uint32_t PV_ERROR_TOO_MUCH_UNDER_SATURATED_PIXELS = 1080;
inline constexpr uint32_t PV_ERROR_NO_GROUP_ID = 1083;
// Catch-all row of the error-name table ("INVALID_ERROR").
inline constexpr uint32_t PV_ERROR_INVALID_ERROR = 1084;

// Room of the base record for the image base frame, in pixels.
inline constexpr uint32_t PV_BASE_FRAME_MAX_PIXELS = 14784;

// Base record of the base module: the image base frame (16-bit raw pixels,
// row stride = sensor columns), then its pixel count, which is non-zero
// while a finger base frame is held.
struct pv_base_data_t {
    uint16_t frame[PV_BASE_FRAME_MAX_PIXELS];
    uint32_t pixel_count;
};
static_assert(sizeof(pv_base_data_t) == 29572, "base record layout");

extern pv_base_data_t* g_base_data;

// --- Error log ---------------------------------------------------------------
// Formats one error line (at most 1023 characters) and writes it to the log.
// Every error line "[PV_TA][E][<module>][%s] <text>" is followed by a second
// call that logs "\n".
void pv_corlith_log(const char* format, ...) __attribute__((format(printf, 1, 2)));

// --- Names (each lookup falls back to its table's catch-all row) -------------
// "PV_SUCCESS", "PV_ERROR_..."; "INVALID_ERROR" for codes without a name.
const char* pv_strerror(uint32_t error);
// Operation names ("OPERATION_ENROLL", ..., "OPERATION_INVAILD" for 45);
// "INVALID_OPERATION" otherwise.
const char* pv_stroperation(uint32_t operation);
// Navigation modes 0-7 ("PV_NAV_MODE_NONE" ... "PV_NAV_MODE_XYZ"); "PV_NAV_MODE_MAX" otherwise.
const char* pv_strnavmode(uint32_t mode);
// Model name of chip types 0-18; "PV_CHIP_UNKNOWN" otherwise.
const char* pv_strchiptype(uint32_t chip_type);

// --- Heap --------------------------------------------------------------------
// Block of `size` bytes, every byte `value`, or nullptr (nothing filled then).
void* pv_malloc_with_default_value(uint32_t size, uint8_t value);
// Block of `size` zero bytes, or nullptr.
void* pv_malloc(uint32_t size);
// Releases a block; nullptr is ignored.
void pv_free(void* block);

// --- Time --------------------------------------------------------------------
// Microseconds of the secure clock into *t; PV_ERROR_GENERIC for a null pointer.
uint32_t pv_get_timestamp(uint64_t* t);
// Microseconds since the previous call (low 32 bits); the first call measures from 0.
uint32_t pv_get_time_delta();
// Floor of the square root of x; 0 and 1 are returned unchanged.
uint32_t pv_sqrt(uint64_t x);

// --- Random ------------------------------------------------------------------
// Fills `length` bytes from the platform's generator; PV_ERROR_TA_GENERATE_RANDOM
// when the generator cannot be reached or reports a failure.
uint32_t pv_generate_random(uint8_t* buffer, uint32_t length);

// --- Hooks -------------------------------------------------------------------
// Told the id of the finger that matched; does nothing in this build and returns 0.
uint32_t pv_sync_auth_result(uint32_t finger_id);

// --- Navigation base ---------------------------------------------------------
// The navigation base frame (16-bit raw pixels) and its pixel count: 0, or
// an error code after logging it when none is held.
uint32_t pv_nav_get_base(uint16_t** frame, uint32_t* pixel_count);
