// Matrices of the bad-point test: a header and a separately allocated data
// block, the form GaussianBlur_badpoint filters.
#include "fp_core/badpoint_blur.h"
#include "fp_core/cpl.h"

namespace {
// Allocates and releases a pixel matrix as two blocks; a header whose data is null stands for an
// empty matrix.
constexpr const char* kModule = "pv_bad_point_mat";
}

Mat* hal_MatCreatNew(uint32_t width, uint32_t height, uint32_t elem_size) {
    auto* m = static_cast<Mat*>(cpl_malloc(sizeof(Mat), 0, kModule, "hal_MatCreatNew", __LINE__));
    if (m == nullptr) return nullptr;
    // Widening width first gives 65536 x 65537 x 1 = 4295032832, which the next test refuses;
    // 32-bit arithmetic would wrap to 65536 and allocate too little.
    const uint64_t bytes = uint64_t{width} * height * elem_size;
    if (bytes == 0 || bytes > 0xFFFFFFFFull) return m;  // all fields 0
    m->data = static_cast<uint8_t*>(cpl_malloc(static_cast<uint32_t>(bytes), 0, kModule, "hal_MatCreatNew", __LINE__));
    // Callers must test data as well as the returned header.
    if (m->data == nullptr) return m;
    m->width = width;
    m->height = height;
    m->step = width * elem_size;
    m->size = static_cast<uint32_t>(bytes);
    m->elemSize = elem_size;
    return m;
}

void pv_matFree(Mat** slot) {
    if (slot == nullptr || *slot == nullptr) return;
    cpl_free((*slot)->data);
    cpl_free(*slot);
    *slot = nullptr;
}
