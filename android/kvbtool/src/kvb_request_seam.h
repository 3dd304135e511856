// Tests only: a hook that sees every built request and may give it another
// status than the fixed one. The shipped tool never sets it.
#pragma once

#include "kvb_request.h"

// Returns the status to report; fixed is what the request reports itself.
typedef uint32_t (*kvb_request_hook)(kvb_req kind, const req_data *req, uint32_t fixed);
void kvb_set_request_hook(kvb_request_hook hook);
