// Random bytes from the crypto engine.
#include "fp_core/fp_ta_services.h"
#include "pv_platform/pv_log.h"
#include "zqcommon/crypto_client.h"

namespace {
constexpr const char* kRandomDevice = "random_client";
}

uint32_t pv_generate_random(uint8_t* buffer, uint32_t length) {
    if (buffer == nullptr || length == 0) return PV_ERROR_BAD_PARAMS;
    int ret = tvm_tls_open(kRandomDevice);
    if (ret != 0) {
        pv_log_line("[PV_TA][E][pv_tee_internal_api][%s] did not open tvm tls device. Error=%d", __func__, ret);
        return PV_ERROR_TA_GENERATE_RANDOM;
    }
    // The generator's own status counts: a silent failure would hand out
    // whatever the buffer held.
    uint32_t err = PV_SUCCESS;
    // Requests at most kMaxPiece bytes at a time and stops after the first failed piece. The
    // subtraction cannot wrap, because done is below length whenever the body runs.
    for (uint32_t done = 0; done < length && ret == 0;) {
        constexpr uint32_t kMaxPiece = ZQ_CRYPTO_MAX_PIECE;
        const uint32_t piece = length - done < kMaxPiece ? length - done : kMaxPiece;
        ret = TVM_RAND_Generate(buffer + done, piece);
        done += piece;
    }
    if (ret != 0) {
        pv_log_line("[PV_TA][E][pv_tee_internal_api][%s] generate random failed. Error=%d", __func__, ret);
        err = PV_ERROR_TA_GENERATE_RANDOM;
    }
    // The device is closed even when generation failed. ret is overwritten here, so the earlier
    // failure has to be in err already.
    ret = tvm_tls_close();
    if (ret != 0) {
        pv_log_line("[PV_TA][E][pv_tee_internal_api][%s] did not close tvm tls device.Error=%d", __func__, ret);
        // A failed close fails the whole call, even though the buffer has been filled by then.
        err = PV_ERROR_TA_GENERATE_RANDOM;
    }
    return err;
}
