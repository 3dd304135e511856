// Mat object: creation, release, copy and frame loading.
#include "fp_core/mat.h"

#include "fp_core/cpl.h"
#include "fp_core/status.h"

namespace {

// Data bytes of a matrix, or false when the size does not fit in 32 bits.
bool dataSize(uint32_t width, uint32_t height, uint32_t elemSize, uint32_t* size) {
    // Widening before the multiplication keeps cells from wrapping, because the product of two
    // 32-bit values fits in 64 bits.
    const uint64_t cells = static_cast<uint64_t>(width) * height;
    // Bit matrices pack eight cells to a byte over the whole matrix, not per row, rounded up: 10 x
    // 3 is 30 cells, (30 + 7) / 8 = 4 bytes.
    const uint64_t bytes = elemSize == MAT_ELEM_BIT ? (cells + 7) / 8 : cells * elemSize;
    // The header shares the block with the data, so room for it is held back; otherwise the 32-bit
    // sum in MatCreatNew could wrap.
    if (bytes > 0xFFFFFFFFull - sizeof(Mat)) {
        return false;
    }
    *size = static_cast<uint32_t>(bytes);
    return true;
}

}  // namespace

// Header and data come from one allocation, so a single cpl_free releases both and data must not
// be freed by itself. Returns null when the size is too large or memory runs out.
Mat* MatCreatNew(uint32_t width, uint32_t height, uint32_t elemSize) {
    uint32_t size = 0;
    if (!dataSize(width, height, elemSize, &size)) {
        return nullptr;
    }
    void* block = cpl_malloc(static_cast<uint32_t>(sizeof(Mat)) + size, 0, __FILE_NAME__, __func__, __LINE__);
    if (block == nullptr) {
        return nullptr;
    }
    auto* mat = static_cast<Mat*>(block);
    mat->width = width;
    mat->height = height;
    mat->step = elemSize == MAT_ELEM_BIT ? MAT_BIT_STEP : elemSize * width;
    mat->size = size;
    mat->elemSize = elemSize;
    mat->data = reinterpret_cast<uint8_t*>(mat + 1);
    return mat;
}

// Takes the address of the pointer so it can clear it: a second call on the same slot reports a
// missing argument instead of freeing twice.
uint32_t matFree(Mat** slot) {
    if (slot == nullptr || *slot == nullptr) {
        return FP_ERR_MISSING_ARGUMENT;
    }
    cpl_free(*slot);
    *slot = nullptr;
    return FP_OK;
}

// Needs a matrix already in the destination slot. Growing it frees the old one, so other pointers
// to it dangle, and when memory runs out the slot is left null; callers must check it, as nothing
// is returned.
void matCopy(const Mat* src, Mat** dstSlot) {
    if (src == nullptr || dstSlot == nullptr || *dstSlot == nullptr || *dstSlot == src) {
        return;
    }
    // size doubles as the known capacity and shrinks with each copy: a 100-byte matrix that took
    // 40 bytes is reallocated for a later 60.
    if ((*dstSlot)->size < src->size) {
        matFree(dstSlot);
        *dstSlot = MatCreatNew(src->width, src->height, src->elemSize);
        if (*dstSlot == nullptr) {
            return;
        }
    }
    Mat* dst = *dstSlot;
    dst->size = src->size;
    dst->elemSize = src->elemSize;
    dst->width = src->width;
    dst->height = src->height;
    dst->step = src->step;
    cpl_memcpy(dst->data, src->data, src->size);
}

uint32_t fp_loadImage(Mat** slot, const uint8_t* frame, uint32_t width, uint32_t height) {
    if (slot == nullptr || frame == nullptr) {
        return FP_ERR_MISSING_ARGUMENT;
    }
    const uint64_t bytes = static_cast<uint64_t>(width) * height;
    if (*slot == nullptr) {
        *slot = MatCreatNew(width, height, MAT_ELEM_U8);
        if (*slot == nullptr) {
            return FP_ERR_NO_MEMORY;
        }
    } else if ((*slot)->elemSize != MAT_ELEM_U8 || (*slot)->size < bytes) {
        // A matrix already in the slot must be able to take the frame.
        return FP_ERR_UNSUPPORTED;
    }
    cpl_memcpy((*slot)->data, frame, static_cast<uint32_t>(bytes));
    return FP_OK;
}

// The byte becomes the high half of the word, so 0xAB turns into 0xAB00. size counts bytes, hence
// the halving, and the smaller matrix limits the count.
void widenTo16(const Mat* src8, Mat* dst16) {
    if (src8 == nullptr || dst16 == nullptr || src8->elemSize != MAT_ELEM_U8 || dst16->elemSize != MAT_ELEM_U16) {
        return;
    }
    uint32_t count = src8->size;
    if (count > dst16->size / 2) count = dst16->size / 2;
    auto* out = reinterpret_cast<uint16_t*>(dst16->data);
    for (uint32_t i = 0; i < count; ++i) out[i] = static_cast<uint16_t>(src8->data[i] << 8);
}

// Drops the low byte without rounding: 0xABFF gives 0xAB. Values made by widenTo16 come back
// unchanged.
void narrowTo8(const Mat* src16, Mat* dst8) {
    if (src16 == nullptr || dst8 == nullptr || src16->elemSize != MAT_ELEM_U16 || dst8->elemSize != MAT_ELEM_U8) {
        return;
    }
    uint32_t count = dst8->size;
    if (count > src16->size / 2) count = src16->size / 2;
    const auto* in = reinterpret_cast<const uint16_t*>(src16->data);
    for (uint32_t i = 0; i < count; ++i) dst8->data[i] = static_cast<uint8_t>(in[i] >> 8);
}
