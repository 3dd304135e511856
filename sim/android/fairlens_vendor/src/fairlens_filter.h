// The stand-in filter object's maker, shared by the factory library.
#pragma once

#include "fairlens/fairlens_vendor.h"

extern "C" FairlensImageAlgorithm* fairlens_filter_new();
