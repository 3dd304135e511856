// Everything the crypto primitives offer, in one include.
#pragma once

#include "crypto_primitives/ps_aes.h"
#include "crypto_primitives/ps_bignum.h"
#include "crypto_primitives/ps_digest.h"
#include "crypto_primitives/ps_ecc.h"
#include "crypto_primitives/ps_platform.h"
#include "crypto_primitives/ps_random.h"
#include "crypto_primitives/ps_rsa.h"
#include "crypto_primitives/ps_status.h"
#include "crypto_primitives/ps_trace.h"
#include "crypto_primitives/ps_x509.h"
