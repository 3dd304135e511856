// Algorithm core: one include for all shared records and routines.
#pragma once

#include "fp_core/status.h"
#include "fp_core/cpl.h"
#include "fp_core/mat.h"
#include "fp_core/template_types.h"
#include "fp_core/fixed_math.h"
#include "fp_core/exp_sqrt_fixed.h"
#include "fp_core/affine.h"
#include "fp_core/index_pool.h"
#include "fp_core/sign_bits.h"
#include "fp_core/gaussian_blur.h"
#include "fp_core/template_codec.h"
#include "fp_core/stitch_painting.h"
#include "fp_core/template_release.h"
