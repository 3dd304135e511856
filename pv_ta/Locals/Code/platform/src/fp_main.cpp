// fp_ta: the fingerprint trusted application's program. The main thread
// brings up the SPI controller, the trusted file system, the application's
// state and the secure timer, starts the server thread and then only sleeps.
//
//   fp_ta [--engineering]
//
// --engineering (or FP_TA_ENGINEERING=1 in the environment) serves the test
// and dump commands; a phone leaves it off.
#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "pv_entry/pv_ta_entry.h"
#include "pv_platform/fp_server.h"
#include "pv_user/pv_user.h"
#include "sec_timer/secure_timer.h"
#include "spi/spi_mtk6753.h"
#include "zqcommon/log.h"
#include "zqtsfs/tsfs.h"

#define FP_LOG_INFO(fmt, ...) log_info("[%s:%d/%s]" fmt, __FILE_NAME__, __LINE__, __func__ __VA_OPT__(, ) __VA_ARGS__)
#define FP_LOG_ERROR(fmt, ...) log_error("[%s:%d/%s]" fmt, __FILE_NAME__, __LINE__, __func__ __VA_OPT__(, ) __VA_ARGS__)

namespace {

constexpr char kBuildStamp[] = "2017-05-22_12:03:17";
constexpr char kSpiController[] = "MTK6795_SPI";
constexpr char kStorage[] = "tee_fp";
constexpr size_t kServerStack = 0x100000;
constexpr unsigned kIdleSeconds = 10000;

// The SPI controller's probe result (the chip stack reaches the controller
// through its own bridge).
const spi_ops* g_spi_probe = nullptr;

int init_main() { return static_cast<int>(pv_ta_create_entry_point()); }

int fp_main() {
    FP_LOG_INFO("[VESK][FP]VESK fp server start.123sy\n\n");
    spi_module_init();
    g_spi_probe = arm_spi_probe(kSpiController);
    if (f_init_fs(kStorage) != 0)
        FP_LOG_ERROR("Error: FS init failed!!\n");
    init_main();
    time_module_init();
    secure_timer_ops* timer = arm_secure_timer_probe(nullptr);
    if (timer != nullptr && timer->enable != nullptr)
        timer->enable();
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0 || pthread_attr_setstacksize(&attr, kServerStack) != 0) {
        FP_LOG_INFO("main %s , %d \n\n", __func__, __LINE__);
        return -1;
    }
    pthread_t server;
    if (pthread_create(&server, &attr, fpta::server_loop, nullptr) != 0) {
        FP_LOG_INFO("main %s , %d \n\n", __func__, __LINE__);
        return -1;
    }
    pthread_attr_destroy(&attr);
    for (;;)
        l4_sleep(kIdleSeconds * 1000);
}

void usage(FILE* out) {
    std::fprintf(out,
                 "usage: fp_ta [--engineering]\n"
                 "  --engineering  serve the test and dump commands (also FP_TA_ENGINEERING=1)\n"
                 "  --help         this text\n");
}

}  // namespace

int main(int argc, char** argv) {
    bool engineering = false;
    if (const char* env = std::getenv("FP_TA_ENGINEERING"); env != nullptr && std::strcmp(env, "1") == 0)
        engineering = true;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--engineering") == 0) {
            engineering = true;
        } else if (std::strcmp(argv[i], "--help") == 0) {
            usage(stdout);
            return 0;
        } else {
            std::fprintf(stderr, "fp_ta: unknown argument %s\n", argv[i]);
            usage(stderr);
            return 2;
        }
    }
    pv_ta_set_engineering(engineering);
    FP_LOG_INFO("FP TA build at %s\n", kBuildStamp);
    return fp_main();
}
