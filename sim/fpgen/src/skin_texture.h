// The fine texture of the skin on a grown master: sweat pores on the ridge
// crests and rough ridge edges. Both are drawn once per master, in master
// coordinates, so every touch of the finger shows the same pores and the
// same edge wobble where it meets them, as real skin does. They give the
// print structure along its ridges; without them a ridge is the same
// everywhere along its length.
#pragma once

#include "fpgen/master.h"
#include "fpgen/rng.h"

namespace fpgen {

// Adds the texture to m.ridge (inside the pad) from its own random stream.
void add_skin_texture(MasterPrint& m, Rng rng);

}  // namespace fpgen
