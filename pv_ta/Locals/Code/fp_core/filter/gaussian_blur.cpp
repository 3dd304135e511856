// Separable integer Gaussian blur of 16-bit images with reflect-101 borders.
#include "fp_core/gaussian_blur.h"

#include "fp_core/cpl.h"
#include "fp_core/fixed_math.h"
#include "fp_core/status.h"

namespace {

constexpr int32_t kSigmaTolerance = 654;  // about 0.01 in Q16
constexpr int32_t kMaxKernelLength = 4095;

// Owns one cpl_malloc block for the duration of a call.
template <typename T>
class CplArray {
public:
    explicit CplArray(uint64_t count) {
        if (count > 0 && count * sizeof(T) <= 0xFFFFFFFFull) {
            _data = static_cast<T*>(cpl_malloc(static_cast<uint32_t>(count * sizeof(T)), 0, __FILE_NAME__, "GaussianBlur", __LINE__));
        }
    }
    ~CplArray() { cpl_free(_data); }
    CplArray(const CplArray&) = delete;
    CplArray& operator=(const CplArray&) = delete;
    T* get() const { return _data; }
    T& operator[](uint64_t i) const { return _data[i]; }

private:
    T* _data = nullptr;
};

// Reflect-101 index: mirror about the edge pixel without repeating it.
int32_t reflect101(int64_t p, int32_t length) {
    if (length <= 1) {
        return 0;
    }
    while (p < 0 || p >= length) {
        p = p < 0 ? -p : 2 * static_cast<int64_t>(length) - 2 - p;
    }
    return static_cast<int32_t>(p);
}

const int32_t* tableRow(int32_t index) {
    if (index >= 0 && index <= 10) return g_nFltrTab0Arr[index];
    if (index >= 100 && index <= 105) return g_nFltrTab1Arr[index - 100];
    if (index >= 200 && index <= 208) return g_nFltrTab2Arr[index - 200];
    return nullptr;
}

bool isBlurImage(const Mat* m) {
    return m != nullptr && m->data != nullptr && m->elemSize == MAT_ELEM_U16 &&
           static_cast<uint64_t>(m->width) * m->height * 2 <= m->size;
}

// dst becomes a copy of src inside dst's own block (dst stays the caller's object).
void copyInto(Mat* dst, const Mat* src) {
    if (dst == src) {
        return;
    }
    const uint32_t bytes = src->width * src->height * 2;
    if (dst->size < bytes) {
        return;  // the caller's matrix cannot hold the image
    }
    dst->width = src->width;
    dst->height = src->height;
    dst->step = src->width * 2;
    dst->size = bytes;
    cpl_memcpy(dst->data, src->data, bytes);
}

// One kernel as plain coefficients, from the table or from a sigma.
struct Kernel {
    Mat* owned = nullptr;
    const int32_t* taps = nullptr;
    int32_t length = 0;

    Kernel() = default;
    Kernel(const Kernel&) = delete;
    Kernel& operator=(const Kernel&) = delete;
    ~Kernel() { matFree(&owned); }

    bool fromSigma(int32_t n, int32_t sigma) {
        if (getGaussianKernel(&owned, MAT_ELEM_U32, n, sigma) != FP_OK) {
            return false;
        }
        taps = reinterpret_cast<const int32_t*>(owned->data);
        length = n;
        return true;
    }
    void fromTable(const int32_t* row) {
        taps = row + 1;
        length = row[0];
    }
};

}  // namespace

uint32_t getGaussianKernel(Mat** kernel, uint32_t elementCode, int32_t n, int32_t sigma) {
    if (kernel == nullptr) {
        return FP_ERR_MISSING_ARGUMENT;
    }
    if (n < 1 || n > kMaxKernelLength || elementCode != MAT_ELEM_U32) {
        return FP_ERR_UNSUPPORTED;
    }
    if (*kernel == nullptr || (*kernel)->size < static_cast<uint32_t>(n) * 4) {
        matFree(kernel);
        *kernel = MatCreatNew(1, static_cast<uint32_t>(n), MAT_ELEM_U32);
        if (*kernel == nullptr) {
            return FP_ERR_NO_MEMORY;
        }
    }
    Mat* k = *kernel;
    k->width = 1;
    k->height = static_cast<uint32_t>(n);
    k->step = 4;
    k->size = static_cast<uint32_t>(n) * 4;
    k->elemSize = MAT_ELEM_U32;
    auto* w = reinterpret_cast<int32_t*>(k->data);

    int32_t s = 726817;  // sigma 0: only the centre survives
    if (sigma != 0) {
        const int64_t square = static_cast<int64_t>(sigma) * sigma;
        s = static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>((int64_t{1} << 48) / (2 * square))));
    }
    const int32_t c = (n - 1) / 2;
    int64_t sum = 0;
    for (int32_t i = 0; i < n; ++i) {
        const uint32_t product = static_cast<uint32_t>(s) * static_cast<uint32_t>(c - i) * static_cast<uint32_t>(i - c);
        w[i] = static_cast<int32_t>(fixExpNeg(static_cast<int32_t>(product)));
        sum += w[i];
    }
    if (sum != 0) {
        for (int32_t i = 0; i < n; ++i) {
            w[i] = static_cast<int32_t>((static_cast<int64_t>(w[i]) * 65536 + sum / 2) / sum);
        }
    }
    return FP_OK;
}

uint32_t gaussianBlurStatus(Mat* src, Mat* dst, int32_t kernelWidth, int32_t kernelHeight, int32_t tableIndex,
                            int32_t sigmaX, int32_t sigmaY) {
    if (!isBlurImage(src) || dst == nullptr || dst->data == nullptr || dst->elemSize != MAT_ELEM_U16) {
        return FP_ERR_MISSING_ARGUMENT;
    }
    const int32_t width = static_cast<int32_t>(src->width);
    const int32_t height = static_cast<int32_t>(src->height);
    if (dst->width != src->width || dst->height != src->height) {
        copyInto(dst, src);
        if (dst->width != src->width || dst->height != src->height) {
            return FP_ERR_MISSING_ARGUMENT;
        }
    }
    if (((kernelWidth < 1 || kernelHeight < 1) && tableIndex < 0) || (kernelWidth == 1 && kernelHeight == 1)) {
        copyInto(dst, src);
        return FP_OK;
    }
    if (!isBlurImage(dst)) {
        return FP_ERR_MISSING_ARGUMENT;
    }

    Kernel kx;
    Kernel ky;
    if (tableIndex < 0) {
        const int32_t hs = width == 1 ? 1 : kernelWidth;
        const int32_t vs = height == 1 ? 1 : kernelHeight;
        if (!kx.fromSigma(hs, sigmaX)) {
            return FP_ERR_NO_MEMORY;
        }
        const int64_t sigmaGap = static_cast<int64_t>(sigmaX) - sigmaY;
        if (vs != hs || sigmaGap > kSigmaTolerance || sigmaGap < -kSigmaTolerance) {
            if (!ky.fromSigma(vs, sigmaY)) {
                return FP_ERR_NO_MEMORY;
            }
        } else {
            ky.taps = kx.taps;
            ky.length = kx.length;
        }
    } else {
        const int32_t* row = tableRow(tableIndex);
        if (row == nullptr) {
            return FP_ERR_UNSUPPORTED;  // no such kernel: leave dst as it is
        }
        kx.fromTable(row);
        ky.fromTable(row);
    }
    dst->width = src->width;
    dst->height = src->height;
    dst->step = src->width * 2;
    if (kx.length % 2 == 0 || ky.length % 2 == 0) {
        copyInto(dst, src);
        return FP_OK;
    }

    const int32_t hx = kx.length / 2;
    const int32_t hy = ky.length / 2;
    // Only the rows the vertical kernel spans are held: row r of the
    // intermediate lives in ring slot r % ky.length. The rows one output row
    // needs always lie within ky.length consecutive source rows (the mirrored
    // ones included), so they never share a slot.
    const uint32_t ringRows = static_cast<uint32_t>(ky.length);
    CplArray<uint32_t> ring(static_cast<uint64_t>(ringRows) * width);
    CplArray<int32_t> colIndex(static_cast<uint64_t>(width) + 2 * hx);
    CplArray<int32_t> rowIndex(static_cast<uint64_t>(height) + 2 * hy);
    CplArray<uint32_t> padded(static_cast<uint64_t>(width) + 2 * hx);
    CplArray<uint32_t> acc(static_cast<uint64_t>(width));
    if (ring.get() == nullptr || colIndex.get() == nullptr || rowIndex.get() == nullptr || padded.get() == nullptr ||
        acc.get() == nullptr) {
        return FP_ERR_NO_MEMORY;
    }
    for (int32_t p = -hx; p < width + hx; ++p) {
        colIndex[p + hx] = reflect101(p, width);
    }
    for (int32_t p = -hy; p < height + hy; ++p) {
        rowIndex[p + hy] = reflect101(p, height);
    }
    const auto* in = reinterpret_cast<const uint16_t*>(src->data);
    auto* result = reinterpret_cast<uint16_t*>(dst->data);
    const int32_t paddedWidth = width + 2 * hx;
    auto ringRow = [&](int32_t r) {
        return ring.get() + static_cast<uint64_t>(static_cast<uint32_t>(r) % ringRows) * width;
    };

    // Horizontal pass of one source row into its ring slot (unsigned, truncating
    // shift), over the row padded with its mirrored border so that the tap
    // loops run straight. Taps that share a coefficient (the kernels are
    // symmetric) add their pixel pair first: the sum is the same modulo 2^32.
    auto horizontal = [&](int32_t r) {
        const uint16_t* line = in + static_cast<uint64_t>(r) * width;
        for (int32_t p = 0; p < paddedWidth; ++p) {
            padded[p] = line[colIndex[p]];
        }
        uint32_t* out = ringRow(r);
        const uint32_t centre = static_cast<uint32_t>(kx.taps[hx]);
        const uint32_t* mid = padded.get() + hx;
        for (int32_t x = 0; x < width; ++x) {
            out[x] = centre * mid[x];
        }
        for (int32_t i = 0; i < hx; ++i) {
            const uint32_t a = static_cast<uint32_t>(kx.taps[i]);
            const uint32_t b = static_cast<uint32_t>(kx.taps[kx.length - 1 - i]);
            const uint32_t* left = padded.get() + i;
            const uint32_t* right = padded.get() + (kx.length - 1 - i);
            if (a == b) {
                for (int32_t x = 0; x < width; ++x) {
                    out[x] += a * (left[x] + right[x]);
                }
            } else {
                for (int32_t x = 0; x < width; ++x) {
                    out[x] += a * left[x] + b * right[x];
                }
            }
        }
        for (int32_t x = 0; x < width; ++x) {
            out[x] >>= 16;
        }
    };

    // Vertical pass back to 16 bits. A source row is filtered before any
    // output row at or above it is written, so src may be dst.
    int32_t filtered = 0;  // source rows [0, filtered) are in the ring
    for (int32_t y = 0; y < height; ++y) {
        const int32_t need = y + hy < height - 1 ? y + hy : height - 1;
        for (; filtered <= need; ++filtered) {
            horizontal(filtered);
        }
        const int32_t* idy = rowIndex.get() + y;
        uint32_t* sum = acc.get();
        const uint32_t* centre = ringRow(idy[hy]);
        const uint32_t centreTap = static_cast<uint32_t>(ky.taps[hy]);
        for (int32_t x = 0; x < width; ++x) {
            sum[x] = centreTap * centre[x];
        }
        for (int32_t j = 0; j < hy; ++j) {
            const uint32_t* top = ringRow(idy[j]);
            const uint32_t* bottom = ringRow(idy[ky.length - 1 - j]);
            const uint32_t a = static_cast<uint32_t>(ky.taps[j]);
            const uint32_t b = static_cast<uint32_t>(ky.taps[ky.length - 1 - j]);
            if (a == b) {
                for (int32_t x = 0; x < width; ++x) {
                    sum[x] += a * (top[x] + bottom[x]);
                }
            } else {
                for (int32_t x = 0; x < width; ++x) {
                    sum[x] += a * top[x] + b * bottom[x];
                }
            }
        }
        uint16_t* out = result + static_cast<uint64_t>(y) * width;
        for (int32_t x = 0; x < width; ++x) {
            out[x] = static_cast<uint16_t>(sum[x] >> 16);
        }
    }
    return FP_OK;
}

void GaussianBlur(Mat* src, Mat* dst, int32_t kernelWidth, int32_t kernelHeight, int32_t tableIndex,
                  int32_t sigmaX, int32_t sigmaY) {
    (void)gaussianBlurStatus(src, dst, kernelWidth, kernelHeight, tableIndex, sigmaX, sigmaY);
}
