// Q8 affine transforms: rigid fit, composition, inversion and the three-point solve.
#include "fp_core/affine.h"

#include "fp_core/fixed_math.h"

namespace {

// 32-bit wrapping helpers: these widths wrap on the target, and results must match it.
int32_t wrap32(int64_t v) { return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(v))); }
int32_t mul32(int32_t a, int32_t b) {
    return static_cast<int32_t>(static_cast<uint32_t>(a) * static_cast<uint32_t>(b));
}
int32_t sub32(int32_t a, int32_t b) {
    return static_cast<int32_t>(static_cast<uint32_t>(a) - static_cast<uint32_t>(b));
}

// Signed division truncating toward zero on wide intermediates (no overflow trap
// for any 32-bit inputs), result cut to 32 bits.
int32_t divWide(__int128 numerator, int64_t denominator) {
    return wrap32(static_cast<int64_t>(static_cast<uint64_t>(numerator / denominator)));
}

// Takes the rotation part k = (a + d) / 2, s = (c - b) / 2 and scales it to length 256; the
// translation stays. With a = d = 192, b = -256, c = 256: n = 320, a = (160 + 49152) / 320 = 154,
// b = (160 - 65536) / 320 = -204, c = 204.
void makeRigid(Transform* t) {
    const int32_t s = sub32(t->c, t->b) >> 1;
    const int32_t k = static_cast<int32_t>(static_cast<uint32_t>(t->d) + static_cast<uint32_t>(t->a)) >> 1;
    const uint32_t sum = static_cast<uint32_t>(mul32(k, k)) + static_cast<uint32_t>(mul32(s, s));
    const int32_t n = static_cast<int32_t>(isqrt32(sum));
    // Reached when no rotation is left, as for the mirror a = 256, d = -256, b = c = 0; the linear
    // part then becomes the identity.
    if (n == 0) {
        t->a = t->d = 256;
        t->b = t->c = 0;
        return;
    }
    const int32_t half = n >> 1;
    t->a = t->d = static_cast<int32_t>(static_cast<uint32_t>(half) + static_cast<uint32_t>(mul32(256, k))) / n;
    t->b = sub32(half, mul32(256, s)) / n;
    t->c = -t->b;
}

}  // namespace

void orthonormalizeTransform(Transform* T) {
    if (T != nullptr) {
        makeRigid(T);
    }
}

void composeTransform(const Transform* A, const Transform* B, Transform* out) {
    if (A == nullptr || B == nullptr || out == nullptr) {
        return;
    }
    auto p = [](int32_t x, int32_t y) { return static_cast<int64_t>(x) * y; };
    Transform r;
    r.a = wrap32((p(A->a, B->a) + p(A->b, B->c)) >> 8);
    r.b = wrap32((p(A->a, B->b) + p(A->b, B->d)) >> 8);
    r.c = wrap32((p(A->c, B->a) + p(A->d, B->c)) >> 8);
    r.d = wrap32((p(A->c, B->b) + p(A->d, B->d)) >> 8);
    r.tx = wrap32(((p(A->a, B->tx) + p(A->b, B->ty)) >> 8) + A->tx);
    r.ty = wrap32(((p(A->c, B->tx) + p(A->d, B->ty)) >> 8) + A->ty);
    // Brings the rounded linear part back to unit scale so that errors do not build up over
    // repeated compositions. Working in r also lets out be the same object as A or B.
    makeRigid(&r);
    *out = r;
}

void invertTransform(const Transform* A, Transform* out) {
    if (A == nullptr || out == nullptr) {
        return;
    }
    const int32_t D = sub32(mul32(A->a, A->d), mul32(A->b, A->c));
    if (D == 0) {
        *out = *A;
        return;
    }
    using W = __int128;
    Transform r;
    // D is a product of two Q8 values, so the factor 65536 brings the linear part back to Q8 (256
    // * 65536 / 65536 = 256), while the translation numerators, already Q16, need only 256.
    r.a = divWide(W(A->d) * 65536, D);
    r.b = divWide(-W(A->b) * 65536, D);
    r.tx = divWide((W(A->b) * A->ty - W(A->tx) * A->d) * 256, D);
    r.c = divWide(-W(A->c) * 65536, D);
    r.d = divWide(W(A->a) * 65536, D);
    r.ty = divWide((W(A->c) * A->tx - W(A->a) * A->ty) * 256, D);
    *out = r;
}

// Both rows use Cramer's rule on coordinate differences. Points (0, 0), (10, 0), (0, 10) moved by
// (5, 7) give d1 = 100, cq = 0, dq = 1024, so d = 256 and ty = (17 * 1024 - 10 * 1024) >> 10 = 7,
// in the unit of the points.
void affineFromPoints(Transform* out, const PointI32 source[3], const PointI32 target[3]) {
    if (out == nullptr || source == nullptr || target == nullptr) {
        return;
    }
    using W = __int128;
    const int32_t X0 = source[0].x, Y0 = source[0].y, X1 = source[1].x, Y1 = source[1].y;
    const int32_t X2 = source[2].x, Y2 = source[2].y;
    const int32_t x0 = target[0].x, y0 = target[0].y, x1 = target[1].x, y1 = target[1].y;
    const int32_t x2 = target[2].x, y2 = target[2].y;
    constexpr int32_t kDegenerate = 0x7FFFFFFF;

    // Second row (c, d, ty), coefficients in Q10 first.
    const int64_t d1 = static_cast<int64_t>(sub32(X1, X0)) * sub32(Y2, Y0) -
                       static_cast<int64_t>(sub32(X2, X0)) * sub32(Y1, Y0);
    int32_t cq = kDegenerate;
    int32_t dq = kDegenerate;
    if (d1 != 0) {
        // Target differences must lie within -2^21 to 2^21 - 1, or the scaling to Q10 wraps.
        const int32_t g1 = mul32(sub32(y1, y0), 1024);
        const int32_t g2 = mul32(sub32(y2, y0), 1024);
        cq = divWide(W(sub32(Y2, Y0)) * g1 - W(sub32(Y1, Y0)) * g2, d1);
        dq = divWide(W(sub32(X2, X0)) * g1 - W(sub32(X1, X0)) * g2, -d1);
    }
    out->c = cq >> 2;
    out->d = dq >> 2;
    // Uses the Q10 coefficients, not the shortened Q8 ones, so the two dropped bits do not shift
    // the translation.
    out->ty = wrap32(static_cast<int64_t>(static_cast<uint64_t>(
        (W(y2) * 1024 - W(X2) * cq - W(Y2) * dq) >> 10)));

    // First row (a, b, tx).
    const int64_t d2 = static_cast<int64_t>(sub32(X0, X1)) * sub32(Y1, Y2) -
                       static_cast<int64_t>(sub32(X1, X2)) * sub32(Y0, Y1);
    int32_t aq = kDegenerate;
    int32_t bq = kDegenerate;
    // As long as no difference wraps, d2 equals d1, so both rows are degenerate together:
    // collinear or repeated source points.
    if (d2 != 0) {
        const int32_t w1 = mul32(sub32(x0, x1), 1024);
        const int32_t w2 = mul32(sub32(x1, x2), 1024);
        aq = divWide(W(sub32(Y1, Y2)) * w1 - W(sub32(Y0, Y1)) * w2, d2);
        bq = divWide(W(sub32(X1, X2)) * w1 - W(sub32(X0, X1)) * w2, -d2);
    }
    out->a = aq >> 2;
    out->b = bq >> 2;
    // Anchored at point 0, where ty uses point 2; switching the anchor can change the low bits.
    out->tx = wrap32(static_cast<int64_t>(static_cast<uint64_t>(
        (W(x0) * 1024 - W(X0) * aq - W(Y0) * bq) >> 10)));
}
