// Interface step: every operation refuses until the token builder lands.
#include "pv_fido/pv_fido.h"

#include "fp_core/fp_ta_services.h"

// Provides the FIDO interface with nothing behind it: the status functions return PV_ERROR_GENERIC
// and touch no argument. It defines the same symbols as the working sources, so a program links
// one or the other.
pv_fido_request_t g_authenticator_fido{};

uint32_t pv_fido_store_request(const uint8_t*) { return PV_ERROR_GENERIC; }
// An unchanged position is how encode_tlv reports that nothing was written.
uint8_t* encode_tlv(uint16_t, uint16_t, const uint8_t*, uint8_t* buffer, uint32_t) { return buffer; }
uint32_t pv_fido_build_uvt(const pv_fido_uvt_input_t*, uint8_t*, uint32_t*) { return PV_ERROR_GENERIC; }
uint32_t fido_generate_uvt(const pv_fido_uvt_input_t*, uint8_t*, uint32_t*) { return PV_ERROR_GENERIC; }
uint32_t pv_fido_wrap_object_to_other_ta(const uint8_t*, uint32_t, uint8_t*, uint32_t*) { return PV_ERROR_GENERIC; }
