// Q8 transforms against double-precision matrices.
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "fp_core/affine.h"

namespace {

// Checks the Q8 transform functions, where 256 stands for 1.0, against hand-worked cases and
// references computed in double. The random tests use generators with fixed seeds, build
// rotations, raw matrices or point triples, call the function and bound its distance from the
// reference. Degenerate and null inputs are covered as well, with the output expected to fall
// back, stay put or carry a marker value.
void expectTransform(const Transform& got, const Transform& want) {
    EXPECT_EQ(got.a, want.a);
    EXPECT_EQ(got.b, want.b);
    EXPECT_EQ(got.tx, want.tx);
    EXPECT_EQ(got.c, want.c);
    EXPECT_EQ(got.d, want.d);
    EXPECT_EQ(got.ty, want.ty);
}

// Rounds the cosine and sine to Q8, so 90 degrees gives {0, -256, tx, 256, 0, ty}; tx and ty are
// passed through unscaled.
Transform rotation(double degrees, int32_t tx, int32_t ty) {
    const double r = degrees * M_PI / 180.0;
    const auto c = static_cast<int32_t>(std::lround(256 * std::cos(r)));
    const auto s = static_cast<int32_t>(std::lround(256 * std::sin(r)));
    return {c, -s, tx, s, c, ty};
}

TEST(Invert, KnownCases) {
    Transform out{};
    const Transform shift{256, 0, 5, 0, 256, -3};
    invertTransform(&shift, &out);
    expectTransform(out, {256, 0, -5, 0, 256, 3});
    // 4 * 4 - 8 * 2 is 0, so no inverse exists and the input is expected back whole, translation
    // included.
    const Transform singular{4, 8, 1, 2, 4, 9};  // a d = b c
    invertTransform(&singular, &out);
    expectTransform(out, singular);
    // out still holds the singular matrix from above, which is how the last check sees that a null
    // input left it untouched.
    invertTransform(nullptr, &out);
    invertTransform(&shift, nullptr);
    expectTransform(out, singular);
}

TEST(Invert, AgainstDoublePrecisionInverse) {
    std::mt19937 rng(3);
    std::uniform_int_distribution<int32_t> lin(-400, 400);
    std::uniform_int_distribution<int32_t> trans(-40000, 40000);
    int checked = 0;
    while (checked < 5000) {
        const Transform t{lin(rng), lin(rng), trans(rng), lin(rng), lin(rng), trans(rng)};
        const double det = (double(t.a) * t.d - double(t.b) * t.c) / 65536.0;
        // The inverse grows as 1 / det, so near-singular draws are skipped; they are not counted,
        // and 5000 cases still run.
        if (std::fabs(det) < 0.25) continue;
        ++checked;
        Transform inv{};
        invertTransform(&t, &inv);
        const double ia = t.d / 256.0 / det, ib = -t.b / 256.0 / det;
        const double ic = -t.c / 256.0 / det, id = t.a / 256.0 / det;
        // Uses the unrounded inverse. Half a Q8 unit of error in ia, times a shift of 40000, would
        // move the result by 0.5 / 256 * 40000, about 78 units, far outside the bound of 1.0
        // below.
        const double itx = -(ia * t.tx + ib * t.ty), ity = -(ic * t.tx + id * t.ty);
        ASSERT_LE(std::fabs(inv.a - 256 * ia), 1.0);
        ASSERT_LE(std::fabs(inv.b - 256 * ib), 1.0);
        ASSERT_LE(std::fabs(inv.c - 256 * ic), 1.0);
        ASSERT_LE(std::fabs(inv.d - 256 * id), 1.0);
        ASSERT_LE(std::fabs(inv.tx - itx), 1.0);
        ASSERT_LE(std::fabs(inv.ty - ity), 1.0);
    }
}

TEST(Invert, RoundTripOfPointsThroughTheQ8Pair) {
    std::mt19937 rng(4);
    for (int i = 0; i < 2000; ++i) {
        const Transform t = rotation(std::uniform_real_distribution<double>(-180, 180)(rng),
                                     std::uniform_int_distribution<int32_t>(-9000, 9000)(rng),
                                     std::uniform_int_distribution<int32_t>(-9000, 9000)(rng));
        Transform inv{};
        invertTransform(&t, &inv);
        // x' = (a x + b y) / 256 + tx with positions in 1/256 pixel.
        const double x = std::uniform_int_distribution<int32_t>(0, 150 * 256)(rng);
        const double y = std::uniform_int_distribution<int32_t>(0, 150 * 256)(rng);
        const double fx = (t.a * x + t.b * y) / 256 + t.tx, fy = (t.c * x + t.d * y) / 256 + t.ty;
        const double bx = (inv.a * fx + inv.b * fy) / 256 + inv.tx, by = (inv.c * fx + inv.d * fy) / 256 + inv.ty;
        // The slack is for the rounded linear part: half a unit over a coordinate of 38400 already
        // costs 75 units per coefficient.
        ASSERT_LE(std::hypot(bx - x, by - y), 512.0) << i;  // within two pixels over a 150-pixel field
    }
}

TEST(Compose, IdentityAndOppositeRotations) {
    const Transform identity = FP_IDENTITY_TRANSFORM;
    Transform t{300, -40, 1234, 60, 210, -77};
    Transform rigid = t;
    // The matrix is not rigid, and composing it with the identity is expected to give its
    // orthonormalized form, not a copy.
    orthonormalizeTransform(&rigid);
    Transform out{};
    composeTransform(&identity, &t, &out);
    expectTransform(out, rigid);
    EXPECT_EQ(out.a, out.d);
    EXPECT_EQ(out.c, -out.b);

    for (double deg : {5.0, 20.0, 45.0, 90.0, 170.0}) {
        const Transform plus = rotation(deg, 0, 0);
        const Transform minus = rotation(-deg, 0, 0);
        composeTransform(&plus, &minus, &out);
        // Rounding leaves a small gap: at 5 degrees, cosine 255 and sine 22 give (255 * 255 + 22 *
        // 22) / 256 = 255.9.
        EXPECT_NEAR(out.a, 256, 2) << deg;
        EXPECT_NEAR(out.b, 0, 2) << deg;
        EXPECT_EQ(out.tx, 0);
        EXPECT_EQ(out.ty, 0);
    }
    composeTransform(nullptr, &t, &out);
    composeTransform(&t, &t, nullptr);
}

TEST(Compose, AgainstDoubleMatrixProduct) {
    std::mt19937 rng(8);
    for (int i = 0; i < 2000; ++i) {
        const double angleA = std::uniform_real_distribution<double>(-180, 180)(rng);
        const double angleB = std::uniform_real_distribution<double>(-180, 180)(rng);
        const Transform A = rotation(angleA, std::uniform_int_distribution<int32_t>(-5000, 5000)(rng), 300);
        const Transform B = rotation(angleB, -700, std::uniform_int_distribution<int32_t>(-5000, 5000)(rng));
        Transform out{};
        composeTransform(&A, &B, &out);
        const double sum = (angleA + angleB) * M_PI / 180;
        EXPECT_NEAR(out.a, 256 * std::cos(sum), 3) << i;
        EXPECT_NEAR(out.c, 256 * std::sin(sum), 3) << i;
        // B is applied first, so its shift passes through A before A's own is added. The reference
        // uses A's rounded entries, which is why one unit is enough.
        const double tx = (A.a * double(B.tx) + A.b * double(B.ty)) / 256 + A.tx;
        EXPECT_NEAR(out.tx, tx, 1.0) << i;
    }
}

TEST(Orthonormalize, DegenerateAndScaled) {
    Transform zero{0, 0, 7, 0, 0, 9};
    orthonormalizeTransform(&zero);
    // A zero linear part has no direction to keep, so it becomes the identity while the
    // translation stays.
    expectTransform(zero, {256, 0, 7, 0, 256, 9});
    Transform scaled{512, -512, 0, 512, 512, 0};  // 45 degrees, scale sqrt(8)
    orthonormalizeTransform(&scaled);
    EXPECT_NEAR(scaled.a, 181, 1);
    EXPECT_NEAR(scaled.c, 181, 1);
    EXPECT_EQ(scaled.b, -scaled.c);
    orthonormalizeTransform(nullptr);
}

TEST(AffineFromPoints, IdentityCollinearAndRandom) {
    Transform out{};
    const PointI32 unit[3] = {{0, 0}, {1, 0}, {0, 1}};
    affineFromPoints(&out, unit, unit);
    expectTransform(out, FP_IDENTITY_TRANSFORM);

    const PointI32 line[3] = {{0, 0}, {5, 5}, {10, 10}};
    const PointI32 target[3] = {{3, 1}, {4, 9}, {2, 6}};
    affineFromPoints(&out, line, target);
    // The source points lie on one line, so no unique affine map exists; the four linear entries
    // then hold this marker.
    EXPECT_EQ(out.a, 0x1FFFFFFF);
    EXPECT_EQ(out.b, 0x1FFFFFFF);
    EXPECT_EQ(out.c, 0x1FFFFFFF);
    EXPECT_EQ(out.d, 0x1FFFFFFF);

    std::mt19937 rng(12);
    std::uniform_int_distribution<int32_t> pos(0, 160);
    int checked = 0;
    while (checked < 3000) {
        PointI32 src[3];
        for (auto& p : src) p = {pos(rng), pos(rng)};
        const double area = double(src[1].x - src[0].x) * (src[2].y - src[0].y) -
                            double(src[2].x - src[0].x) * (src[1].y - src[0].y);
        // area is twice the signed triangle area and the divisor of the solve, so small values
        // magnify rounding.
        if (std::fabs(area) < 2000) continue;  // well-spread triangles only
        ++checked;
        const double angle = std::uniform_real_distribution<double>(-M_PI, M_PI)(rng);
        const double scale = std::uniform_real_distribution<double>(0.8, 1.2)(rng);
        const double A = scale * std::cos(angle), B = -scale * std::sin(angle);
        const double C = scale * std::sin(angle), D = scale * std::cos(angle);
        const double TX = std::uniform_real_distribution<double>(-40, 40)(rng);
        const double TY = std::uniform_real_distribution<double>(-40, 40)(rng);
        PointI32 dst[3];
        for (int k = 0; k < 3; ++k) {
            // Rounding to whole pixels changes the map: an error of 1 pixel across a 50-pixel edge
            // is about 5 Q8 units, so the drawn A to D cannot serve as the reference.
            dst[k] = {static_cast<int32_t>(std::lround(A * src[k].x + B * src[k].y + TX)),
                      static_cast<int32_t>(std::lround(C * src[k].x + D * src[k].y + TY))};
        }
        affineFromPoints(&out, src, dst);
        // Exact solve of the integer correspondences in double.
        const double X1 = src[1].x - src[0].x, Y1 = src[1].y - src[0].y;
        const double X2 = src[2].x - src[0].x, Y2 = src[2].y - src[0].y;
        const double det = X1 * Y2 - X2 * Y1;
        auto solve = [&](double u1, double u2, double* p, double* q) {
            *p = (u1 * Y2 - u2 * Y1) / det;
            *q = (X1 * u2 - X2 * u1) / det;
        };
        double a, b, c, d;
        solve(dst[1].x - dst[0].x, dst[2].x - dst[0].x, &a, &b);
        solve(dst[1].y - dst[0].y, dst[2].y - dst[0].y, &c, &d);
        ASSERT_NEAR(out.a, 256 * a, 2) << checked;
        ASSERT_NEAR(out.b, 256 * b, 2) << checked;
        ASSERT_NEAR(out.c, 256 * c, 2) << checked;
        ASSERT_NEAR(out.d, 256 * d, 2) << checked;
        // Fixed by the first point pair, and in whole pixels like the points, with no factor of
        // 256.
        const double tx = dst[0].x - a * src[0].x - b * src[0].y;
        const double ty = dst[0].y - c * src[0].x - d * src[0].y;
        ASSERT_NEAR(out.tx, tx, 2) << checked;
        ASSERT_NEAR(out.ty, ty, 2) << checked;
    }
}

}  // namespace
