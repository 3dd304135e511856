// Stand-ins for the fingerprint application's services on the host. The
// real application provides these; only host programs and tests link this.
#include "fp_ta_standins.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace {

std::vector<std::string> g_log;
pv_base_data_t g_base_record{};
std::vector<uint16_t> g_nav_base;
bool g_nav_held = false;
uint32_t g_nav_fail = 0;

struct ErrorName {
    uint32_t code;
    const char* name;
};

constexpr ErrorName kErrors[] = {
    {0, "PV_SUCCESS"},
    {1000, "PV_ERROR_BASE"},
    {1001, "PV_ERROR_OUT_OF_MEMORY"},
    {1002, "PV_ERROR_OPEN_TA_FAILED"},
    {1003, "PV_ERROR_BAD_PARAMS"},
    {1004, "PV_ERROR_NO_SPACE"},
    {1005, "PV_ERROR_REACH_FINGERS_UPLIMIT"},
    {1006, "PV_ERROR_NOT_MATCH"},
    {1007, "PV_ERROR_CANCELED"},
    {1008, "PV_ERROR_TIMEOUT"},
    {1009, "PV_ERROR_PREPROCESS_FAILED"},
    {1010, "PV_ERROR_GENERIC"},
    {1011, "PV_ERROR_ACQUIRED_PARTIAL"},
    {1012, "PV_ERROR_ACQUIRED_IMAGER_DIRTY"},
    {1013, "PV_ERROR_DUPLICATE_FINGER"},
    {1014, "PV_ERROR_OPEN_DEVICE_FAILED"},
    {1015, "PV_ERROR_HAL_GENERAL_ERROR"},
    {1016, "PV_ERROR_HAL_FILE_DESCRIPTION_NULL"},
    {1017, "PV_ERROR_HAL_IOCTL_FAILED"},
    {1018, "PV_ERROR_HAL_TIMER_FUNC"},
    {1019, "PV_ERROR_CORRUPT_CONTENT"},
    {1020, "PV_ERROR_INCORRECT_VERSION"},
    {1021, "PV_ERROR_CORRUPT_OBJECT"},
    {1022, "PV_ERROR_INVALID_DATA"},
    {1023, "PV_ERROR_SPI_TRANSFER_ERROR"},
    {1024, "PV_ERROR_SPI_GENERAL_ERROR"},
    {1025, "PV_ERROR_SPI_IRQ_HANDLE"},
    {1026, "PV_ERROR_SPI_RAW_DATA_CRC_FAILED"},
    {1027, "PV_ERROR_SPI_RAW_DATA_BUF_BUSY"},
    {1028, "PV_ERROR_SPI_FW_CFG_DATA_ERROR"},
    {1029, "PV_ERROR_SPI_FW_DOWNLOAD_FAILED"},
    {1030, "PV_ERROR_SPI_CFG_DOWNLOAD_FAILED"},
    {1031, "PV_ERROR_SAVE_FP_TEMPLATE"},
    {1032, "PV_ERROR_FP_BUSY"},
    {1033, "PV_ERROR_OPEN_SECURE_OBJECT_FAILED"},
    {1034, "PV_ERROR_READ_SECURE_OBJECT_FAILED"},
    {1035, "PV_ERROR_WRITE_SECURE_OBJECT_FAILED"},
    {1036, "PV_ERROR_SECURE_OBJECT_NOT_EXIST"},
    {1037, "PV_ERROR_WRITE_CONFIG_FAILED"},
    {1038, "PV_ERROR_TEST_SENSOR_FAILED"},
    {1039, "PV_ERROR_SET_MODE_FAILED"},
    {1040, "PV_ERROR_CHIP_ID_NOT_CORRECT"},
    {1041, "PV_ERROR_MAX_NUM"},
    {1042, "PV_ERROR_TEST_BAD_POINT_FAILED"},
    {1043, "PV_ERROR_TEST_FRR_FAR_ENROLL_DIFFERENT_FINGER"},
    {1044, "PV_ERROR_DUPLICATE_AREA"},
    {1045, "PV_ERROR_SPI_COMMUNICATION"},
    {1046, "PV_ERROR_FINGER_NOT_EXIST"},
    {1047, "PV_ERROR_INVALID_PREPROCESS_VERSION"},
    {1048, "PV_ERROR_TA_DEAD"},
    {1049, "PV_ERROR_NAV_TOO_FAST"},
    {1050, "PV_ERROR_UNSUPPORT_CHIP"},
    {1051, "PV_ERROR_INVALID_FINGER_PRESS"},
    {1052, "PV_ERROR_TA_GENERATE_RANDOM"},
    {1053, "PV_ERROR_BIO_ASSAY_FAIL"},
    {1054, "PV_ERROR_INVALID_HAT_VERSION"},
    {1055, "PV_ERROR_INVALID_CHALLENGE"},
    {1056, "PV_ERROR_UNTRUSTED_ENROLL"},
    {1057, "PV_ERROR_INVALID_BASE"},
    {1058, "PV_ERROR_SENSOR_BROKEN_CHECK_NEXT_FRAME"},
    {1059, "PV_ERROR_SENSOR_BROKEN_CHECK_ALGO_ERROR"},
    {1060, "PV_ERROR_SENSOR_IS_BROKEN"},
    {1061, "PV_ERROR_SENSOR_NOT_AVAILABLE"},
    {1062, "PV_ERROR_SENSOR_TEST_FAILED"},
    {1063, "PV_ERROR_MATCH_FAIL_AND_RETRY"},
    {1064, "PV_ERROR_FINGER_NOT_LEAVE"},
    {1065, "PV_ERROR_GET_TEMPERATURE_FAILED"},
    {1066, "PV_ERROR_GET_OTP_INFO_FAILED"},
    {1067, "PV_ERROR_TEST_RESET_PIN"},
    {1068, "PV_ERROR_UNKNOWN_CMD"},
    {1069, "PV_ERROR_TEST_SPI_TRANSFER_TIMEOUT"},
    {1070, "PV_ERROR_ENCODE_TLV"},
    {1071, "PV_ERROR_INVALID_FP_ID"},
    {1074, "PV_ERROR_NATIVE_SERVICE_BASE"},
    {1075, "PV_ERROR_NATIVE_SERVICE_GETSERVICE"},
    {1076, "PV_ERROR_NATIVE_SERVICE_INIT_HAL"},
    {1077, "PV_ERROR_MKDIR_FAILED"},
    {1078, "PV_ERROR_FILE_OPEN_FAILED"},
    {1079, "PV_ERROR_FILE_NOT_EXIST"},
    {1080, "PV_ERROR_TOO_MUCH_UNDER_SATURATED_PIXELS"},
    {1083, "PV_ERROR_NO_GROUP_ID"},
};

}  // namespace

pv_base_data_t* g_base_data = &g_base_record;

void pv_corlith_log(const char* format, ...) {
    char line[1024] = {};
    va_list args;
    va_start(args, format);
    std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    g_log.emplace_back(line);
}

const char* pv_strerror(uint32_t error) {
    for (const auto& e : kErrors) {
        if (e.code == error) return e.name;
    }
    return "INVALID_ERROR";
}

uint32_t pv_nav_get_base(uint16_t** frame, uint32_t* pixel_count) {
    if (frame == nullptr || pixel_count == nullptr) return PV_ERROR_BAD_PARAMS;
    const uint32_t err = g_nav_fail != 0 ? g_nav_fail : (g_nav_held ? 0 : 1010u);
    if (err != 0) {
        pv_corlith_log("[PV_TA][E][pv_nav][%s] exit. err=%s, errno=%d", "pv_nav_get_base", pv_strerror(err),
                       static_cast<int>(err));
        pv_corlith_log("\n");
        return err;
    }
    *frame = g_nav_base.data();
    *pixel_count = static_cast<uint32_t>(g_nav_base.size());
    return 0;
}

namespace fp_ta_standin {

const std::vector<std::string>& logLines() { return g_log; }
void clearLog() { g_log.clear(); }

void resetBases() {
    std::memset(&g_base_record, 0, sizeof g_base_record);
    g_nav_base.clear();
    g_nav_held = false;
    g_nav_fail = 0;
}

void setImageBase(const uint16_t* frame, uint32_t pixels) {
    if (pixels > PV_BASE_FRAME_MAX_PIXELS) pixels = PV_BASE_FRAME_MAX_PIXELS;
    std::memcpy(g_base_record.frame, frame, pixels * sizeof(uint16_t));
    g_base_record.pixel_count = pixels;
}

void setNavBase(const uint16_t* frame, uint32_t pixels) {
    g_nav_base.assign(frame, frame + pixels);
    g_nav_held = true;
}

void failNavBase(uint32_t error) { g_nav_fail = error; }

}  // namespace fp_ta_standin
