// Separable fixed-point filter engine of the bad-point test. Only as many
// row-filtered lines as the vertical kernel spans are kept, in a ring, and
// border columns come from a precomputed index table.
#include "fp_core/badpoint_blur.h"

#include <cstring>

#include "fp_core/cpl.h"
#include "fp_core/exp_sqrt_fixed.h"

// Blurs 8-bit and 16-bit images with separable kernels whose taps are Q16 fractions adding up to
// about 65536. GaussianBlur_badpoint checks the images, takes its taps from this table or from
// generateGaussianKernel, and lets filterSeparable write to a scratch buffer that is copied out at
// the end. During the call both image headers carry a type code in elemSize, which is put back
// before returning. Each table row starts with its tap count, followed by that many taps. Separate
// helpers halve images and mirror border positions.
const int32_t gaussian_kernel_tab0[GAUSSIAN_KERNEL_ROWS][GAUSSIAN_KERNEL_WORDS] = {
    {7, 1, 418, 12647, 39401, 12647, 418, 1},
    {9, 2, 139, 2672, 15740, 28427, 15740, 2672, 139, 2},
    {11, 2, 58, 790, 5087, 15548, 22563, 15548, 5087, 790, 58, 2},
    {13, 3, 50, 419, 2168, 7007, 14163, 17908, 14163, 7007, 2168, 419, 50, 3},
    {17, 1, 10, 69, 353, 1336, 3759, 7870, 12261, 14213, 12261, 7870, 3759, 1336, 353, 69, 10, 1},
    {21, 1, 5, 29, 117, 395, 1100, 2543, 4880, 7774, 10278, 11281, 10278, 7774, 4880, 2543, 1100, 395, 117, 29, 5, 1},
    {3, 21845, 21845, 21845},
    {5, 3571, 16004, 26386, 16004, 3571},
    {15, 4369, 4369, 4369, 4369, 4369, 4369, 4369, 4369, 4369, 4369, 4369, 4369, 4369, 4369, 4369},
    {5, 7869, 15328, 19142, 15328, 7869},
    {3, 6980, 51576, 6980},
};

uint8_t bfilter2D = 0;

namespace {

constexpr const char* kModule = "guassian_blur";
constexpr int32_t kDefaultInvTwoSigmaSq = 726817;  // where exp_minus reaches 0: the unit impulse
constexpr int32_t kSigmaTolerance = 654;           // 0.01 in Q16
constexpr int kBuiltinKernels = GAUSSIAN_KERNEL_ROWS;
constexpr int kMaxKernelLength = 255;  // far beyond any use; keeps every buffer size in range

// The low three bits select the depth and the next nine hold the channel count minus one: type 12
// is depth 4 with two channels, 2 x 4 = 8 bytes.
uint32_t elementSizeOf(uint32_t type) {
    static const uint32_t kDepthBytes[8] = {1, 1, 2, 2, 4, 4, 8, 4};
    return (((type >> 3) & 0x1FF) + 1) * kDepthBytes[type & 7];
}

// The ranges are half-open, so blocks that merely touch don't overlap.
bool rangesOverlap(const void* a, const void* b, uint32_t n) {
    const auto pa = reinterpret_cast<uintptr_t>(a), pb = reinterpret_cast<uintptr_t>(b);
    return pa < pb + n && pb < pa + n;
}

// The kernel taps of one direction, owned for the duration of a call.
struct Taps {
    // Pass this struct by reference: a copied one would free the same block twice.
    int32_t* data = nullptr;
    int n = 0;
    ~Taps() { cpl_free(data); }
};

// Makes a separate block even when both directions use equal taps, because each Taps frees its
// own. The count is set only once the data is there.
bool copyTaps(Taps& t, const int32_t* from, int n) {
    t.data = static_cast<int32_t*>(cpl_malloc(static_cast<uint32_t>(n) * 4, 0, kModule, "GaussianBlur_badpoint", __LINE__));
    if (t.data == nullptr) return false;
    std::memcpy(t.data, from, static_cast<size_t>(n) * 4);
    t.n = n;
    return true;
}

// The index counts pixels, not bytes. Any elem other than 1 is read as two bytes, which holds
// because GaussianBlur_badpoint admits only 1 and 2; memcpy avoids an unaligned 16-bit access.
uint32_t readPixel(const uint8_t* data, uint32_t elem, size_t index) {
    if (elem == 1) return data[index];
    uint16_t v;
    std::memcpy(&v, data + index * 2, 2);
    return v;
}

void writePixel(uint8_t* data, uint32_t elem, size_t index, uint32_t v) {
    if (elem == 1) {
        data[index] = static_cast<uint8_t>(v);
        return;
    }
    const auto w = static_cast<uint16_t>(v);
    std::memcpy(data + index * 2, &w, 2);
}

// Row pass and column pass over W x H pixels.
bool filterSeparable(const uint8_t* src, uint8_t* dst, uint32_t elem, int w, int h, const Taps& kx, const Taps& ky) {
    const int ax = kx.n / 2, ay = ky.n / 2;
    const uint32_t ring_rows = static_cast<uint32_t>(ky.n);
    // cpl_malloc takes a 32-bit byte count, so a ring too large for that is refused before the
    // product can wrap.
    if (uint64_t{ring_rows} * static_cast<uint64_t>(w) * 4 > 0xFFFFFFFFull) return false;
    auto* cols = static_cast<int32_t*>(
        cpl_malloc(static_cast<uint32_t>(w + 2 * ax) * 4, 0, kModule, "GaussianBlur_badpoint", __LINE__));
    auto* ring = static_cast<uint32_t*>(
        cpl_malloc(ring_rows * static_cast<uint32_t>(w) * 4, 0, kModule, "GaussianBlur_badpoint", __LINE__));
    // The 0xFF fill makes each entry -1, which matches no row number, so every ring slot starts
    // out empty.
    auto* held = static_cast<int32_t*>(cpl_malloc(ring_rows * 4, 0xFF, kModule, "GaussianBlur_badpoint", __LINE__));
    auto* window = static_cast<const uint32_t**>(
        cpl_malloc(ring_rows * static_cast<uint32_t>(sizeof(uint32_t*)), 0, kModule, "GaussianBlur_badpoint", __LINE__));
    const bool ok = cols != nullptr && ring != nullptr && held != nullptr && window != nullptr;
    if (ok) {
        // Source column of every tap position, borders mirrored without repeating the edge.
        for (int i = 0; i < w + 2 * ax; ++i) cols[i] = borderInterpolate(i - ax, w, BP_BORDER_REFLECT_101);
        // Row-filtered line of source row `y`, computed once while it is in the
        // ring. The rows one output row needs span at most ky.n distinct source
        // rows, so they never share a ring slot.
        auto line = [&](int y) -> const uint32_t* {
            const uint32_t slot = static_cast<uint32_t>(y) % ring_rows;
            uint32_t* out = ring + static_cast<size_t>(slot) * w;
            // With three vertical taps, row 3 lands in slot 0 and replaces row 0, which is no
            // longer needed by then.
            if (held[slot] == y) return out;
            const size_t base = static_cast<size_t>(y) * w;
            for (int x = 0; x < w; ++x) {
                // 32 bits are enough: with taps totalling 65536, a 16-bit pixel reaches at most
                // 65535 x 65536 = 4294901760.
                uint32_t acc = 0;
                for (int j = 0; j < kx.n; ++j)
                    acc += static_cast<uint32_t>(kx.data[j]) * readPixel(src, elem, base + static_cast<size_t>(cols[x + j]));
                out[x] = acc >> 16;
            }
            held[slot] = y;
            return out;
        };
        for (int y = 0; y < h; ++y) {
            for (int i = -ay; i <= ay; ++i) window[i + ay] = line(borderInterpolate(y + i, h, BP_BORDER_REFLECT_101));
            for (int x = 0; x < w; ++x) {
                // The centre tap is taken alone, then rows at equal distance above and below share
                // one tap. This holds only for symmetric vertical kernels, which the table rows
                // and the generated kernels are.
                uint32_t acc = static_cast<uint32_t>(ky.data[ay]) * window[ay][x];
                for (int i = 1; i <= ay; ++i)
                    acc += static_cast<uint32_t>(ky.data[ay + i]) * (window[ay - i][x] + window[ay + i][x]);
                writePixel(dst, elem, static_cast<size_t>(y) * w + x, acc >> 16);
            }
        }
    }
    cpl_free(window);
    cpl_free(held);
    cpl_free(ring);
    cpl_free(cols);
    return ok;
}

// Keeps every second pixel of every second row. If any size or format check fails, the destination
// is left as it was.
void downSample(const Mat* src, Mat* dst, uint32_t elem_bytes) {
    if (src == nullptr || dst == nullptr || src->data == nullptr || dst->data == nullptr) return;
    if (src->elemSize != elem_bytes || dst->elemSize != elem_bytes) return;
    if (src->width < 2 || src->height < 2 || dst->height == 0 || dst->width == 0) return;
    // Source rows are taken as 2 x the destination width long; every index must
    // stay inside the source and the destination.
    const uint64_t row = 2ull * dst->width;
    // Largest source pixel index the loop will read: a 3 x 2 destination gives row = 6 and last =
    // 12 + 4 = 16, within a 6 x 4 source of 24 pixels.
    const uint64_t last = (2ull * (dst->height - 1)) * row + 2ull * (dst->width - 1);
    if (last >= uint64_t{src->width} * src->height || uint64_t{dst->width} * dst->height * elem_bytes > dst->size ||
        (last + 1) * elem_bytes > src->size)
        return;
    for (uint32_t y = 0; y < dst->height; ++y)
        for (uint32_t x = 0; x < dst->width; ++x)
            std::memcpy(dst->data + (size_t{y} * dst->width + x) * elem_bytes,
                        src->data + (2 * y * row + 2 * x) * elem_bytes, elem_bytes);
}

// With a table kernel selected, the size and sigma arguments of -1 are not used.
void runWrapper(Mat* src, Mat* dst, int kernel) {
    bfilter2D = 1;
    GaussianBlur_badpoint(src, dst, -1, -1, kernel, -1, -1);
    bfilter2D = 0;
}

}  // namespace

// Builds n Gaussian taps for a Q16 sigma. The caller must release the result with cpl_free; the
// optional kernel struct points at the same block, so it is freed once.
int32_t* generateGaussianKernel(uint32_t type, int n, int32_t sigma, badpoint_kernel* kernel) {
    if (n <= 0 || n > kMaxKernelLength || elementSizeOf(type) != 4) return nullptr;
    auto* k = static_cast<int32_t*>(
        cpl_malloc(static_cast<uint32_t>(n) * 4, 0, kModule, "generateGaussianKernel", __LINE__));
    if (k == nullptr) return nullptr;
    int32_t s = kDefaultInvTwoSigmaSq;
    if (sigma != 0) {
        // Sigma squared is Q32, so dividing 2^48 by twice that gives 1 / (2 sigma^2) in Q16. Sigma
        // 1.0 is 65536, the divisor is 2^33 and the result is 32768, or 0.5.
        const uint64_t sq2 = 2ull * static_cast<uint64_t>(int64_t{sigma} * sigma);
        s = static_cast<int32_t>(static_cast<uint32_t>((1ull << 48) / sq2));
    }
    const int h = (n - 1) / 2;
    int64_t sum = 0;
    for (int i = 0; i < n; ++i) {
        // 32-bit products, wrapping as the target's arithmetic does.
        const uint32_t inner = static_cast<uint32_t>(i - h) * static_cast<uint32_t>(s);
        // One factor is h - i and the other i - h, so the exponent is minus the squared distance
        // times s: one step from the centre with s = 32768 gives -32768.
        const auto x = static_cast<int32_t>(static_cast<uint32_t>(h - i) * inner);
        k[i] = static_cast<int32_t>(exp_minus(x));
        sum += k[i];
    }
    // Scales the taps to a total near 65536 with rounding, so that the later shift by 16 keeps
    // brightness. Raw values 1, 2, 1 become 16384, 32768, 16384.
    for (int i = 0; i < n; ++i) k[i] = static_cast<int32_t>((int64_t{k[i]} * 65536 + sum / 2) / sum);
    if (kernel != nullptr) *kernel = {1, static_cast<uint32_t>(n), type, k};
    return k;
}

// A negative kernel_number builds taps from the sizes and sigmas; a number within the table
// selects that row and ignores them. Any other number, an even size or a failed allocation leaves
// the destination's pixels unchanged.
void GaussianBlur_badpoint(Mat* src, Mat* dst, int kw, int kh, int kernel_number, int32_t sigma_x, int32_t sigma_y) {
    if (src == nullptr || dst == nullptr || src->data == nullptr || dst->data == nullptr) return;
    if (src->elemSize != 1 && src->elemSize != 2) return;
    const uint32_t elem = src->elemSize;
    const uint32_t type = elem == 1 ? BP_DEPTH_8U : BP_DEPTH_16U;
    const uint32_t w = src->width, h = src->height;
    const uint64_t bytes = uint64_t{w} * h * elem;
    // The destination must hold the source's pixels.
    if (bytes == 0 || bytes > src->size || bytes > dst->size || w > 0x7FFFFFF || h > 0x7FFFFFF) return;

    // From here on elemSize no longer holds a byte count, so each exit has to go through restore,
    // and the code below uses elem instead.
    src->elemSize = dst->elemSize = BADPOINT_TYPE_MARKER | type;
    dst->width = w;
    dst->height = h;
    src->step = dst->step = w * elem;
    auto restore = [&] { src->elemSize = dst->elemSize = elem; };

    if (kw == 1 && kh == 1) {
        // No filtering: the destination gets the source's pixels. (Pointing it
        // at the source data would leave both headers owning one block.)
        if (src->data != dst->data) std::memmove(dst->data, src->data, static_cast<size_t>(bytes));
        restore();
        return;
    }

    Taps kx, ky;
    bool ready = false;
    if (kernel_number < 0) {
        // A single-pixel axis has no neighbours to blend, so one tap is used there whatever size
        // was asked for.
        const int hn = w == 1 ? 1 : kw, vn = h == 1 ? 1 : kh;
        if (hn > 0 && vn > 0 && hn <= kMaxKernelLength && vn <= kMaxKernelLength && (hn & 1) && (vn & 1)) {
            kx.data = generateGaussianKernel(BP_DEPTH_32S, hn, sigma_x, nullptr);
            kx.n = kx.data ? hn : 0;
            const int32_t dsig = sigma_x > sigma_y ? sigma_x - sigma_y : sigma_y - sigma_x;
            if (kx.data != nullptr) {
                // Equal sizes with nearly equal sigmas share one set of taps: 65536 and 66000
                // differ by 464, within the tolerance of 654.
                if (hn == vn && dsig <= kSigmaTolerance) {
                    ready = copyTaps(ky, kx.data, hn);
                } else {
                    ky.data = generateGaussianKernel(BP_DEPTH_32S, vn, sigma_y, nullptr);
                    ky.n = ky.data ? vn : 0;
                    ready = ky.data != nullptr;
                }
            }
        }
    } else if (kernel_number < kBuiltinKernels) {
        const int32_t* row = gaussian_kernel_tab0[kernel_number];
        ready = copyTaps(kx, row + 1, row[0]) && copyTaps(ky, row + 1, row[0]);
    }
    if (ready) {
        // Filter into a scratch image so that a failure leaves the destination as it was.
        auto* out = static_cast<uint8_t*>(cpl_malloc(static_cast<uint32_t>(bytes), 0, kModule, "GaussianBlur_badpoint", __LINE__));
        if (out != nullptr) {
            // Source pixels are still being read while output is produced, so the scratch buffer
            // also lets src and dst be the same image.
            if (filterSeparable(src->data, out, elem, static_cast<int>(w), static_cast<int>(h), kx, ky))
                std::memcpy(dst->data, out, static_cast<size_t>(bytes));
            cpl_free(out);
        }
    }
    restore();
}

// Row 6 is a three-tap mean. Both passes round down, so a flat 255 becomes 254 after the row pass
// and 253 after the column pass.
void filter2D(Mat* src, Mat* dst) { runWrapper(src, dst, 6); }
void filterIM(Mat* src, Mat* dst) { runWrapper(src, dst, 7); }
// Row 8 is a mean over fifteen equal taps in each direction.
void filterSG(Mat* src, Mat* dst) { runWrapper(src, dst, 8); }

// Maps a position outside 0 to len - 1 back inside by mirroring. Border types other than the two
// reflecting ones return p unchanged, even when it is out of range.
int borderInterpolate(int p, int len, int border_type) {
    if ((p >= 0 && p < len) || (border_type != BP_BORDER_REFLECT && border_type != BP_BORDER_REFLECT_101)) return p;
    // With a length of 1, BP_BORDER_REFLECT_101 would bounce between -1 and 1 forever.
    if (len <= 1) return 0;
    const int delta = border_type == BP_BORDER_REFLECT_101 ? 1 : 0;
    // One reflection may overshoot the other end, hence the loop: with BP_BORDER_REFLECT_101 and
    // length 3, -5 goes to 5, then -1, then 1.
    do {
        if (p < 0) p = -p - 1 + delta;
        else p = len - 1 - (p - len) - delta;
    } while (p < 0 || p >= len);
    return p;
}

void cvRect(int32_t x, int32_t y, int32_t width, int32_t height, bp_rect* out) {
    if (out != nullptr) *out = {x, y, width, height};
}
void cvPoint(int32_t x, int32_t y, bp_pair* out) {
    if (out != nullptr) *out = {x, y};
}
void cvSize(int32_t width, int32_t height, bp_pair* out) {
    if (out != nullptr) *out = {width, height};
}
void cvSlice(int32_t start, int32_t end, bp_pair* out) {
    if (out != nullptr) *out = {start, end};
}

// Null pointers, a zero count and overlapping ranges copy nothing, and the caller gets no sign of
// it.
void hal_cpl_memcpy(void* dst, const void* src, uint32_t count) {
    if (dst == nullptr || src == nullptr || count == 0 || rangesOverlap(dst, src, count)) return;
    std::memcpy(dst, src, count);
}

void downSampleU8(const Mat* src, Mat* dst) { downSample(src, dst, 1); }
void downSampleS32(const Mat* src, Mat* dst) { downSample(src, dst, 4); }
