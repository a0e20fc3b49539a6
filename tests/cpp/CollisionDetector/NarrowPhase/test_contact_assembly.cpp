// The contact stages after detection, from hand-built pair records: friction, penalty and
// barrier derivatives against finite differences in double precision, the energy kernel,
// the lagged friction update, the device block list and scatter against the deterministic
// host assembly and a dense reference with the affine coefficients, bitwise host results
// under shuffled pair order and thread counts, the host layout by sorted keys, and rows
// with more blocks than 16-bit ordinals can number.
#include <gtest/gtest.h>

#include <Eigen/Dense>
#include <Eigen/Eigenvalues>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <random>
#include <set>
#include <vector>

#include "Application/scene_params.h"
#include "Solver/CollisionDetector/NarrowPhase/contact_pair_math.h"
#include "Solver/CollisionDetector/NarrowPhase/friction_kernel.h"
#include "Solver/LinearSolver/block_spmv.h"
#include "Solver/Utils/scheduler.h"
#include "contact_test_rig.h"
#include "scene_params_fixture.h"
#include "test_support.h"

using namespace tolv;
using namespace tolv::testing;
using nuvra::compute::BlockOrder;
using nuvra::compute::Buffer;

namespace {

using test::fd_gradient;
using test::fd_hessian;
using test::to_d;
using test::to_f;
using test::Vec3;

double mollifier_ref(double y, double eps) { return y < eps ? y * y / eps - y * y * y / (3 * eps * eps) : y - eps / 3; }
double friction_ref(double w, const Vec3 &n, const Vec3 &dx, double eps) {
    const Vec3 u = dx - n * n.dot(dx);
    return w * mollifier_ref(u.norm(), eps);
}
// The contact law of a gap in double precision: 0 penalty, 1 barrier.
double contact_law_ref(double x, double dhat, double kappa, uint type) {
    if (!(x < dhat)) return 0.0;
    return type == 0 ? 0.5 * kappa * (x - dhat) * (x - dhat) : -kappa * (x - dhat) * (x - dhat) * std::log(x / dhat);
}
// The barrier at gap x, and below the gap floor f its second-order expansion at f.
double barrier_ref(double x, double f, double dhat, double kappa) {
    if (x >= f) return contact_law_ref(x, dhat, kappa, 1);
    const double b1 = kappa * (dhat - f) * (2.0 * std::log(f / dhat) - dhat / f + 1.0);
    const double b2 = kappa * ((dhat / f) * (dhat / f) + 2.0 * dhat / f - 3.0 - 2.0 * std::log(f / dhat));
    const double s = x - f;
    return contact_law_ref(f, dhat, kappa, 1) + s * (b1 + 0.5 * s * b2);
}


// Below its gap floor a barrier pair keeps an energy that rises as it sinks, with the force
// and stiffness of that energy (a constant energy there let the line search take steps that
// pushed pressed pairs into the floor while their terms pushed back), and the three values
// join the barrier's at the floor. Floors of a pair near 0.2 m (a 32nd of its float floor)
// and of the activation distance's share.
TEST(PairBarrier, BelowItsGapFloorTheEnergyKeepsRisingWithItsOwnTerms) {
    const float d_hat = 1e-3f, kappa = 2.8e4f;
    for (const float floor : {pair_barrier_gap_floor(d_hat, float_floor_of(0.2135f)), pair_barrier_gap_floor(d_hat)}) {
        SCOPED_TRACE(::testing::Message() << "gap floor " << floor);
        const PairBarrierGap at{floor, floor, false};
        const GroundContactScalars c0 = pair_barrier_scalars(at, d_hat, kappa);
        double last = c0.energy;
        for (const double f : {0.999, 0.9, 0.5, 0.1, 0.0, -0.5, -2.0}) {
            SCOPED_TRACE(::testing::Message() << "gap " << f << " floors");
            const PairBarrierGap b{float(f * floor), floor, true};
            const GroundContactScalars c = pair_barrier_scalars(b, d_hat, kappa);
            ASSERT_TRUE(c.active);
            const double e = barrier_ref(b.gap, floor, d_hat, kappa);
            EXPECT_NEAR(c.energy, e, 1e-5 * e);
            EXPECT_GT(double(c.energy), last);  // deeper costs more
            last = c.energy;
            // Force and stiffness: the derivatives of that energy (central differences in double).
            const double h = 1e-3 * floor;
            const double g = (barrier_ref(b.gap + h, floor, d_hat, kappa) - barrier_ref(b.gap - h, floor, d_hat, kappa)) / (2 * h);
            EXPECT_NEAR(c.g, g, 1e-4 * std::abs(g));
            EXPECT_LT(c.g, c0.g);  // pushes apart harder than at the floor
            EXPECT_NEAR(c.h, c0.h, 1e-6 * c0.h);
        }
        // Continuous at the floor with the barrier's own value and derivatives.
        const GroundContactScalars above = ground_contact_scalars(floor, d_hat, kappa, 1u);
        EXPECT_EQ(c0.energy, above.energy);
        EXPECT_EQ(c0.g, above.g);
        EXPECT_EQ(c0.h, above.h);
    }
}

// Fresh scene parameters and a bound task scheduler for each test.
class ContactAssemblyTest : public SceneParamsTest {
protected:
    void SetUp() override {
        SceneParamsTest::SetUp();
        scheduler.bind();
    }
    void TearDown() override {
        scheduler.unbind();
        SceneParamsTest::TearDown();
    }
    TaskScheduler scheduler{0};
};

// ---- friction -------------------------------------------------------------------------------

TEST_F(ContactAssemblyTest, FrictionGradientAndHessianMatchFiniteDifferencesAndArePSD) {
    std::mt19937 rng(7);
    std::uniform_real_distribution<double> u(-1, 1);
    const double eps = kFrictionEps;
    // Tangential slip below and above the mollifier width, plus a normal component.
    for (double slip : {2e-5, 6e-5, 3e-4, 2e-3})
        for (int trial = 0; trial < 4; ++trial) {
            const Vec3 n = Vec3(u(rng), u(rng), u(rng)).normalized();
            Vec3 t = Vec3(u(rng), u(rng), u(rng));
            t = (t - n * n.dot(t)).normalized();
            const Vec3 dx = slip * t + 1e-3 * u(rng) * n;
            const double w = 0.5 + std::abs(u(rng));
            const auto f = [&](const VecX &y) { return friction_ref(w, n, Vec3(y), eps); };
            const FrictionGradientHessian r = friction_gradient_hessian(float(w), to_f(n), to_f(dx), float(eps));
            SCOPED_TRACE(::testing::Message() << "slip " << slip << " trial " << trial);
            EXPECT_NEAR(friction_energy(float(w), to_f(n), to_f(dx), float(eps)), f(dx), 1e-4 * f(dx));
            const VecX g = fd_gradient(f, dx, slip * 1e-3);
            EXPECT_LT((to_d(r.gradient) - g).norm(), 1e-3 * g.norm());
            const MatX H = fd_hessian(f, dx, slip * 1e-2);
            EXPECT_LT((dense3(r.hessian) - H).norm(), 2e-3 * H.norm());
            test::expect_symmetric_psd(dense3(r.hessian), 1e-5, "friction Hessian");
        }
}

TEST_F(ContactAssemblyTest, FrictionEdgeCases) {
    const float eps = kFrictionEps;
    const float3 n(0.0f, 1.0f, 0.0f);
    // At y = eps both branches agree: v = 1/eps, f1' = 0, f0 = 2 eps / 3.
    EXPECT_NEAR(friction_mollifier_f0(eps, eps), 2.0f * eps / 3.0f, 1e-10f);
    EXPECT_NEAR(friction_mollifier_f0(std::nextafter(eps, 0.0f), eps), 2.0f * eps / 3.0f, 1e-9f);
    const auto at = friction_gradient_hessian(2.0f, n, float3(eps, 0.0f, 0.0f), eps);
    EXPECT_NEAR(at.gradient.x, 2.0f, 1e-4f);
    EXPECT_NEAR(at.hessian[0][0], 0.0f, 1e-2f);
    EXPECT_NEAR(at.hessian[2][2], 2.0f / eps, 1e-2f / eps);
    // Displacement along the normal: no force, energy 0, Hessian w (2/eps) P.
    const auto normal = friction_gradient_hessian(3.0f, n, float3(0.0f, 0.5f, 0.0f), eps);
    EXPECT_EQ(normal.gradient, float3(0.0f));
    EXPECT_EQ(friction_energy(3.0f, n, float3(0.0f, 0.5f, 0.0f), eps), 0.0f);
    EXPECT_FLOAT_EQ(normal.hessian[0][0], 3.0f * 2.0f / eps);
    EXPECT_EQ(normal.hessian[1][1], 0.0f);
    // No friction weight: nothing at all.
    const auto none = friction_gradient_hessian(0.0f, n, float3(1e-3f, 0.0f, 0.0f), eps);
    EXPECT_EQ(none.gradient, float3(0.0f));
    EXPECT_EQ(dense3(none.hessian).norm(), 0.0);
}

// The first Newton iteration of a step models the friction by its secant stiffness at the
// last step's slip when the contact slid steadily (nearly tangentially): the sticking limit
// for a contact at rest or one that approached or left the surface, a stiffness whose force
// at the slip is the friction weight for a sliding one; isotropic and positive
// semi-definite in the tangent plane either way. A record of that iteration adds no
// friction force.
TEST_F(ContactAssemblyTest, FirstIterationFrictionHessianIsTheSecantAtASteadySlip) {
    const float eps = kFrictionEps, w = 1.5f;
    const float3 n = float3(1.0f, 2.0f, -2.0f) * (1.0f / 3.0f);
    const float3 t = float3(2.0f, 1.0f, 2.0f) * (1.0f / 3.0f);  // unit, tangent to n
    const Eigen::Matrix3d P = Eigen::Matrix3d::Identity() - to_d(n) * to_d(n).transpose();
    const double stick = 2.0 * w / eps;
    struct Case {
        float slip;        // tangential length of the last step's slip
        float normal;      // its normal part
        double stiffness;  // expected w f1(y)/y, or the sticking limit
    } cases[] = {{0.0f, 0.0f, stick},
                 {0.25f * eps, 0.0f, w * (2.0 / eps - 0.25 / eps)},
                 {eps, 0.005f * eps, w / eps},
                 {3e-3f, -2e-5f, w / 3e-3},
                 {3e-3f, 6e-5f, stick},    // approached the surface: an impact
                 {3e-3f, -1e-3f, stick}};  // left it
    for (const Case &c : cases) {
        SCOPED_TRACE(::testing::Message() << "slip " << c.slip << " normal " << c.normal);
        const float3 slip = t * c.slip + n * c.normal;
        const Eigen::Matrix3d H = dense3(friction_first_iteration_hessian(w, n, slip, eps));
        EXPECT_LT((H - c.stiffness * P).norm(), 1e-5 * c.stiffness);
        test::expect_symmetric_psd(H, 1e-5, "first-iteration friction Hessian");
        // Sliding steadily: the modelled force at the slip is the friction weight.
        if (c.slip >= eps && c.stiffness != stick) {
            EXPECT_NEAR((H * to_d(t * c.slip)).norm(), w, 1e-4 * w);
        }
    }
    // At rest it is the sticking limit of the friction Hessian itself.
    const auto rest = friction_gradient_hessian(w, n, float3(0.0f), eps);
    EXPECT_LT((dense3(friction_first_iteration_hessian(w, n, float3(0.0f), eps)) - dense3(rest.hessian)).norm(),
              1e-6 * dense3(rest.hessian).norm());

    // The pair record of each iteration: first (k1 and w), later (w only), barrier only (k1 only).
    // A first-iteration record without a carry holds its steady slip's length along the normal.
    Pair p;
    init_collision_pair(p);
    p.vec1 = float4(n, 0.5f);
    p.vec3 = float4(n * friction_steady_slip_length(n, t * 3e-3f), w);
    p.vec2 = float4(-2.0f, 40.0f, 0.3f, 0.3f);
    ASSERT_TRUE(contact_pair_in_first_iteration(p));
    const ContactPairDerivatives first = contact_pair_derivatives(p);
    EXPECT_LT((to_d(first.gradient) - (-2.0) * to_d(n)).norm(), 1e-6);
    EXPECT_LT((dense3(first.hessian) - 40.0 * to_d(n) * to_d(n).transpose() - (w / 3e-3) * P).norm(), 1e-3);
    // One that carries a sticking displacement c into the step (tangential part): the
    // friction force and Hessian at c, from the first iteration on.
    const float3 c = t * (0.4f * eps);
    p.vec3 = float4(c, w);
    const ContactPairDerivatives carried = contact_pair_derivatives(p);
    const FrictionGradientHessian fc = friction_gradient_hessian(w, n, c, eps);
    EXPECT_LT((to_d(carried.gradient) - (-2.0) * to_d(n) - to_d(fc.gradient)).norm(), 1e-6 * w);
    EXPECT_NEAR(length(fc.gradient), w * (0.8 - 0.16), 1e-4 * w);  // w f1(0.4 eps)
    EXPECT_LT((dense3(carried.hessian) - 40.0 * to_d(n) * to_d(n).transpose() - dense3(fc.hessian)).norm(),
              1e-6 * dense3(fc.hessian).norm());
    p.vec3 = float4(t * 3e-3f, w);
    p.vec2 = float4(0.0f, 0.0f, 0.3f, 0.3f);
    ASSERT_FALSE(contact_pair_in_first_iteration(p));
    const ContactPairDerivatives later = contact_pair_derivatives(p);
    const FrictionGradientHessian f = friction_gradient_hessian(w, n, t * 3e-3f, eps);
    EXPECT_EQ(later.gradient, f.gradient);
    EXPECT_NEAR(length(later.gradient), w, 1e-4f);
    EXPECT_LT((dense3(later.hessian) - dense3(f.hessian)).norm(), 1e-6 * dense3(f.hessian).norm());
}

// ---- penalty and barrier of one pair ---------------------------------------------------------

// A soft vertex-face pair and a soft edge-edge pair at a gap inside the activation
// distance: the energy kernel against a double-precision energy of the four vertex
// positions, and the scattered gradient and diagonal blocks against its finite differences.
TEST_F(ContactAssemblyTest, PairEnergyGradientAndHessianMatchFiniteDifferences) {
    std::mt19937 rng(11);
    std::uniform_real_distribution<double> u(-1, 1);
    const float thickness = 1e-3f, d_hat = 1e-2f, stiffness = 1e3f, mu = 0.4f;
    for (uint energy_type : {0u, 1u})
        for (uint type : {kPairTypeVF, kPairTypeEE}) {
            SCOPED_TRACE(::testing::Message() << "energy type " << energy_type << " pair type " << type);
            params->contact_energy_type = int(energy_type);
            ContactRig rig(4, 4, BlockOrder::Shuffled);
            // Four vertices; the stored weights give the distance vector sum a_k x_k.
            const float z = 0.3f, w = 0.25f;
            Pair p = make_pair(type, uint4(0, 1, 2, 3), z, w, rng);
            const float4 a = collision_pair_weights(p);
            std::vector<Vec3> x0(4), x(4);
            for (Vec3 &v : x0) v = Vec3(u(rng), u(rng), u(rng));
            // Move vertex 0 so that the distance vector has length thickness + gap.
            const Vec3 n = Vec3(u(rng), u(rng), u(rng)).normalized();
            const double gap = 4e-3;
            Vec3 m = Vec3::Zero();
            for (int k = 0; k < 4; ++k) m += double(a[k]) * x0[k];
            x0[0] += (n * (2 * thickness + gap) - m) / double(a[0]);
            // The current positions slide tangentially by about 5e-5 from the step start.
            for (int k = 0; k < 4; ++k) {
                Vec3 t(u(rng), u(rng), u(rng));
                x[k] = x0[k] + 5e-5 * (t - n * n.dot(t));
            }
            // Record at the current positions: normal, k1, k2 of the law, friction weight
            // mu |k1| of the step start, displacement since the step start.
            auto distance_vector = [&](const std::vector<Vec3> &pos) {
                Vec3 r = Vec3::Zero();
                for (int k = 0; k < 4; ++k) r += double(a[k]) * pos[k];
                return r;
            };
            const Vec3 mc = distance_vector(x);
            const float kappa = stiffness * p.vec1[3];
            const GroundContactScalars c =
                ground_contact_scalars(float(mc.norm()) - 2 * thickness, d_hat, kappa, energy_type);
            const GroundContactScalars c0 = ground_contact_scalars(float(gap), d_hat, kappa, energy_type);
            p.vec1 = float4(to_f(mc.normalized()), p.vec1[3]);
            p.vec2 = float4(c.g, c.h, z, w);
            p.vec3 = float4(to_f(distance_vector(x) - distance_vector(x0)), -mu * c0.g);
            const Vec3 nf = to_d(float3(p.vec1[0], p.vec1[1], p.vec1[2]));
            const double fw = p.vec3[3];
            // As in a later Newton iteration: the first iteration's record carries the
            // friction only, the pair found again carries the barrier only.
            Pair friction = p, barrier = p;
            friction.vec2 = float4(0.0f, 0.0f, z, w);
            barrier.vec3 = float4(0.0f);

            // E(positions of the four vertices) in double precision.
            auto energy = [&](const VecX &X) {
                std::vector<Vec3> pos(4);
                for (int k = 0; k < 4; ++k) pos[k] = X.segment<3>(3 * k);
                const double contact =
                    contact_law_ref(distance_vector(pos).norm() - 2 * thickness, d_hat, double(kappa), energy_type);
                return contact + friction_ref(fw, nf, distance_vector(pos) - distance_vector(x0), kFrictionEps);
            };
            VecX X(12);
            for (int k = 0; k < 4; ++k) X.segment<3>(3 * k) = x[k];

            std::vector<float3> xf(4), x0f(4);
            for (int k = 0; k < 4; ++k) {
                xf[k] = to_f(x[k]);
                x0f[k] = to_f(x0[k]);
            }
            const Buffer<float3> bx = rig.upload(xf), bx0 = rig.upload(x0f), rest = rig.upload(std::vector<float3>(4));
            const Buffer<float> bdhat = rig.upload(std::vector<float>(4, d_hat));
            const Buffer<float> bthick = rig.upload(std::vector<float>(4, thickness));
            const Buffer<float> bmu = rig.upload(std::vector<float>(4, mu));
            const Buffer<uint> vtb = rig.upload(std::vector<uint>(4, kNotAffineBody));
            rig.set_pairs({friction, barrier}, 0);

            rig.narrow.reset_contact_energy(rig.stream);
            rig.narrow.device_compute_contact_energy(rig.stream, bx, bx0, bdhat, bthick, bmu, stiffness);
            const auto e = rig.narrow.download_contact_energy(rig.stream);
            EXPECT_NEAR(double(e.first) + e.second, energy(X), 2e-3 * energy(X));

            Buffer<float3> grad = rig.upload(std::vector<float3>(4));
            Buffer<float3x3> diag = rig.upload(std::vector<float3x3>(4));
            rig.narrow.device_evaluate_and_assemble_contact(rig.stream, bx, bx0, bmu, bdhat, bthick, bx, vtb, rest, 4,
                                                            grad, diag);
            const std::vector<float3> g = rig.download(grad);
            const std::vector<float3x3> H = rig.download(diag);
            const VecX fd = fd_gradient(energy, X, 1e-7);
            const MatX fh = fd_hessian(energy, X, 1e-6);
            for (int k = 0; k < 4; ++k) {
                SCOPED_TRACE(::testing::Message() << "vertex " << k);
                EXPECT_LT((-to_d(g[k]) - fd.segment<3>(3 * k)).norm(), 2e-3 * fd.norm());
                // The assembled block leaves out the curvature of the normal direction,
                // a_k^2 k1 / d (I - n n^T); everything else matches the energy's Hessian.
                const Eigen::Matrix3d curvature =
                    double(a[k]) * a[k] * c.g / mc.norm() * (Eigen::Matrix3d::Identity() - nf * nf.transpose());
                const Eigen::Matrix3d expected = fh.block<3, 3>(3 * k, 3 * k) - curvature;
                EXPECT_LT((dense3(H[k]) - expected).norm(), 3e-3 * expected.norm());
            }
        }
}

TEST_F(ContactAssemblyTest, EnergyKernelCases) {
    // (energy type, k1, friction weight, gap): the contact term needs k1 != 0 and type 0
    // or 1; the friction term a weight; a barrier gap at or below zero is raised to its
    // floor, while the penalty is finite there and keeps it.
    struct Case {
        int energy_type;
        float k1, friction_weight, gap;
        bool contact, friction, clamped;
    };
    const Case cases[] = {
        {1, -1.0f, 0.0f, 4e-3f, true, false, false}, {0, -1.0f, 0.0f, 4e-3f, true, false, false},
        {2, -1.0f, 2.0f, 4e-3f, false, true, false}, {1, 0.0f, 2.0f, 4e-3f, false, true, false},
        {1, -1.0f, 0.0f, -5e-4f, true, false, true}, {1, -1.0f, 0.0f, 0.0f, true, false, true},
        {0, -1.0f, 0.0f, -5e-4f, true, false, false},
        {1, -1.0f, 0.0f, 1e-2f, false, false, false},  // exactly at thickness + d_hat: inactive
    };
    std::mt19937 rng(5);
    const float thickness = 1e-3f, d_hat = 1e-2f;
    for (const Case &cs : cases) {
        SCOPED_TRACE(::testing::Message() << "type " << cs.energy_type << " gap " << cs.gap << " k1 " << cs.k1);
        params->contact_energy_type = cs.energy_type;
        ContactRig rig(4, 4, BlockOrder::Parallel);
        // Vertex 0 above the triangle's point with weights (0.4, 0.3, 0.3), along y, at the
        // current positions; since the step start the whole pair slid, vertex 0 further.
        const std::vector<float3> x = {float3(0.3f, 2 * thickness + cs.gap, 0.3f), float3(0, 0, 0), float3(1, 0, 0),
                                       float3(0, 0, 1)};
        std::vector<float3> x0 = x;
        for (float3 &v : x0) v.x -= 1e-3f;
        x0[0].z -= 2e-4f;
        Pair p = make_pair(kPairTypeVF, uint4(0, 1, 2, 3), 0.4f, 0.3f, rng, false);
        p.vec1 = float4(0.0f, 1.0f, 0.0f, 1.0f);
        p.vec2[0] = cs.k1;
        p.vec3[3] = cs.friction_weight;
        rig.set_pairs({p}, 0);
        const Buffer<float3> bx = rig.upload(x), bx0 = rig.upload(x0);
        const Buffer<float> bdhat = rig.upload(std::vector<float>(4, d_hat));
        const Buffer<float> bthick = rig.upload(std::vector<float>(4, thickness));
        rig.narrow.reset_contact_energy(rig.stream);
        rig.narrow.device_compute_contact_energy(rig.stream, bx, bx0, bdhat, bthick, bthick, 1e3f);
        const auto e = rig.narrow.download_contact_energy(rig.stream);
        EXPECT_TRUE(std::isfinite(e.first) && std::isfinite(e.second));
        EXPECT_EQ(e.first > 0.0f, cs.contact);
        EXPECT_EQ(e.second > 0.0f, cs.friction);
        EXPECT_EQ(rig.host.contact_energy[2], cs.clamped ? 1.0f : 0.0f);
        if (cs.contact && !cs.clamped) {
            const double expected = contact_law_ref(cs.gap, d_hat, 1e3, uint(cs.energy_type));
            EXPECT_NEAR(e.first, expected, 1e-3 * expected);
        }
        if (cs.clamped) {
            // Inside its thickness at the step start too: the barrier's gap is the depth at
            // the step start (at most d_hat / 2, 3/4 of the distance) plus the motion since,
            // with the thickness at least two gap floors below the distance (ccd_min_separation) the swept bound lets
            // the pair reach; below the gap floor the barrier goes on as its expansion there.
            const Vec3 d_now = to_d(x[0]) - (0.4 * to_d(x[1]) + 0.3 * to_d(x[2]) + 0.3 * to_d(x[3]));
            const Vec3 d_start = to_d(x0[0]) - (0.4 * to_d(x0[1]) + 0.3 * to_d(x0[2]) + 0.3 * to_d(x0[3]));
            // The gap floor: 1e-3 d_hat, at most a 32nd of the pair's float floor.
            const float3 points[4] = {x[0], x[1], x[2], x[3]};
            const double floor = float_floor_of_points(points), gap_floor = std::min(1e-3 * d_hat, floor / 32.0);
            const double h = std::max(2.0 * thickness, floor), d0 = d_start.norm();
            const double h_eff =
                d0 > h ? h : std::min(d0 - std::min({h - d0, 0.5 * d_hat, 0.75 * d0}), double(ccd_min_separation(float(d0), float(h))) - 2.0 * gap_floor);
            EXPECT_NEAR(e.first, barrier_ref(d_now.norm() - h_eff, gap_floor, d_hat, 1e3), 1e-3 * e.first);
        }
    }
}

// ---- lagged friction update ----------------------------------------------------------------

TEST_F(ContactAssemblyTest, FrictionUpdateFirstAndLaterIterations) {
    std::mt19937 rng(3);
    ContactRig rig(8, 8, BlockOrder::Shuffled);
    std::vector<float3> x0(8), x(8);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    for (uint v = 0; v < 8; ++v) {
        x0[v] = float3(u(rng), u(rng), u(rng));
        x[v] = x0[v] + float3(0.1f, -0.2f, 0.05f);  // a common translation
    }
    x[0] += float3(0.01f, 0.0f, 0.0f);  // vertex 0 moves further
    std::vector<float> mu = {0.2f, 0.9f, 0.4f, 0.9f, 0.6f, 0.9f, 0.9f, 0.9f};
    const std::vector<Pair> pairs = {make_pair(kPairTypeVF, uint4(0, 1, 2, 3), 0.2f, 0.3f, rng, false),
                                     make_pair(kPairTypeEE, uint4(4, 5, 6, 7), 0.4f, 0.6f, rng, false),
                                     make_pair(kPairTypeVF, uint4(5, 6, 7, 4), 0.1f, 0.1f, rng, false)};
    // Only the first two are friction pairs; the third was appended later.
    rig.set_pairs(pairs, 2);
    // Step-start velocities: the first iteration stores each pair's slip over the last
    // step, h sum a_k v_k, where the displacement is still zero.
    std::vector<float3> v0(8);
    for (float3 &v : v0) v = float3(u(rng), u(rng), u(rng));
    params->implicit_dt = 0.02f;
    params->num_substep = 1;
    const Buffer<float3> bx = rig.upload(x), bx0 = rig.upload(x0), bv0 = rig.upload(v0);
    const Buffer<float> bmu = rig.upload(mu);
    params->current_nonlinear_iter = 0;
    rig.narrow.device_evaluate_contact(rig.stream, bx0, bx0, bmu, bmu, bmu, bv0);
    rig.host.narrow_phase_list.clear();
    rig.narrow.download_narrow_phase_list(rig.stream);
    for (uint p = 0; p < 2; ++p) {
        const float4 a = collision_pair_weights(pairs[p]);
        float3 slip(0.0f);
        for (uint k = 0; k < 4; ++k) slip += v0[pairs[p].indices[k] & kPairIndexMask] * (0.02f * a[k]);
        const Pair &q = rig.host.narrow_phase_list[p];
        const float3 n(q.vec1[0], q.vec1[1], q.vec1[2]);
        // No carry: the record holds the steady slip's length along the normal.
        const float3 expected = n * friction_steady_slip_length(n, slip);
        for (int c = 0; c < 3; ++c) EXPECT_NEAR(q.vec3[c], expected[c], 1e-6f);
        EXPECT_EQ(q.vec2[0], pairs[p].vec2[0]);  // barrier terms kept
        EXPECT_TRUE(contact_pair_in_first_iteration(q));
    }
    params->current_nonlinear_iter = 1;
    rig.narrow.device_evaluate_contact(rig.stream, bx, bx0, bmu, bmu, bmu, bv0);
    rig.host.narrow_phase_list.clear();
    rig.narrow.download_narrow_phase_list(rig.stream);
    const std::vector<Pair> &out = rig.host.narrow_phase_list;
    ASSERT_EQ(out.size(), 3u);
    // First pair: weight -mu k1 with mu the mean of vertices 0 and 2, displacement of
    // vertex 0 only (the common translation cancels), barrier terms cleared.
    EXPECT_FLOAT_EQ(out[0].vec3[3], -0.5f * (0.2f + 0.4f) * pairs[0].vec2[0]);
    EXPECT_NEAR(out[0].vec3[0], 0.01f, 1e-6f);
    EXPECT_NEAR(out[0].vec3[1], 0.0f, 1e-6f);
    EXPECT_EQ(out[0].vec2[0], 0.0f);
    EXPECT_EQ(out[0].vec2[1], 0.0f);
    EXPECT_FLOAT_EQ(out[1].vec3[3], -0.5f * (0.6f + 0.9f) * pairs[1].vec2[0]);
    for (int c = 0; c < 3; ++c) EXPECT_NEAR(out[1].vec3[c], 0.0f, 1e-6f);
    // The appended pair is untouched.
    EXPECT_EQ(std::memcmp(&out[2], &pairs[2], sizeof(Pair)), 0);
}

// A pair's carry keeps its tangential displacement under the step's friction weight, also
// where that weight is smaller than the force the carry held; its normal part is left out,
// and a carry without the weight it was built with (none) gives nothing. The pair's friction
// energy at the step start is w f0(|c|) on both sides of the gradient's 1e-6 m slip threshold
// (double-precision reference).
TEST(FrictionCarry, KeepsItsDisplacementUnderANewWeightAndItsEnergyIsContinuous) {
    std::mt19937 rng(11);
    const double eps = kFrictionEps;
    const Pair base = make_pair(kPairTypeVF, uint4(0, 1, 2, 3), 0.3f, 0.4f, rng);
    const float3 n(base.vec1[0], base.vec1[1], base.vec1[2]);
    float3 t = cross(n, float3(0.3f, 0.9f, -0.2f));
    t = t * (1.0f / length(t));
    const std::vector<float3> x0 = {float3(0.1f, 0.2f, 0.3f), float3(0.4f, -0.1f, 0.2f), float3(-0.3f, 0.5f, 0.1f),
                                    float3(0.2f, 0.1f, -0.4f)};
    auto pos = [&](uint v) { return x0[v]; };
    auto zero = [](uint) { return float3(0.0f); };
    auto mu = [](uint) { return 0.5f; };
    const float w = -0.5f * base.vec2[0];
    for (const float ratio : {0.0f, 0.5f, 0.8f, 1.0f, 2.0f}) {
        SCOPED_TRACE(::testing::Message() << "w0 / w = " << ratio);
        Pair p = base;
        float3 carry = t * float(0.7 * eps) + n * float(0.3 * eps);
        contact_pair_friction_update(p, pos, pos, mu, zero, 0.01f, true, carry, ratio * w);
        const float3 expected = ratio > 0.0f ? t * float(0.7 * eps) : float3(0.0f);
        EXPECT_LT(length(carry - expected), 1e-5f * float(eps));
        EXPECT_FLOAT_EQ(p.vec3[3], w);
    }
    for (const double y : {0.5e-6, 0.99e-6, 1.01e-6, 2e-6}) {
        SCOPED_TRACE(::testing::Message() << "carry " << y);
        const float3 carry = t * float(y) + n * 1e-6f;
        const double e = contact_pair_energy(
                             base, pos, pos, [](uint) { return 1e-3f; }, [](uint) { return 1e-3f; }, 1.0f, 2u, carry)
                             .friction;
        const double ref = base.vec3[3] * mollifier_ref(y, eps);
        EXPECT_NEAR(e, ref, 1e-3 * ref);
    }
}

// A pair at rest that moved less than the smoothing length over its step carries that
// tangential displacement into the next step (by its index words); one that slid, or that
// was still moving when the step began, carries nothing. A frame tried again starts from
// the committed carries.
TEST_F(ContactAssemblyTest, FrictionAnchorsCarryTheStickingDisplacementIntoTheNextStep) {
    std::mt19937 rng(5);
    ContactRig rig(8, 8, BlockOrder::Shuffled);
    std::vector<float3> x0(8), x(8), still(8, float3(0.0f)), moving(8, float3(0.0f));
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    for (uint v = 0; v < 8; ++v) x0[v] = float3(u(rng), u(rng), u(rng));
    const std::vector<Pair> pairs = {make_pair(kPairTypeVF, uint4(0, 1, 2, 3), 0.2f, 0.3f, rng, false),
                                     make_pair(kPairTypeEE, uint4(4, 5, 6, 7), 0.4f, 0.6f, rng, false)};
    rig.set_pairs(pairs, 2);
    params->implicit_dt = 0.02f;
    params->num_substep = 1;
    const std::vector<float> mu(8, 0.5f);
    const Buffer<float> bmu = rig.upload(mu);
    const Buffer<float3> bx0 = rig.upload(x0);
    moving[0] = float3(0.0f, 0.0f, 1.0f);  // 2 cm over the last step
    auto first_iteration = [&](const std::vector<float3> &v0) {
        const Buffer<float3> bv0 = rig.upload(v0);
        rig.set_pairs(pairs, 2);
        params->current_nonlinear_iter = 0;
        rig.narrow.device_evaluate_contact(rig.stream, bx0, bx0, bmu, bmu, bmu, bv0);
        rig.host.narrow_phase_list.clear();
        rig.narrow.download_narrow_phase_list(rig.stream);
        return rig.host.narrow_phase_list;
    };
    auto tangent_of = [](const Pair &p, const float3 &d) {
        const float3 n(p.vec1[0], p.vec1[1], p.vec1[2]);
        return d - n * dot(n, d);
    };
    const float4 a0 = collision_pair_weights(pairs[0]), a1 = collision_pair_weights(pairs[1]);
    // Step 1, at rest: vertex 0 moves 4e-5 (within the smoothing length), vertex 4 0.5 mm.
    x = x0;
    x[0] += float3(4e-5f, 0.0f, 0.0f);
    x[4] += float3(0.0f, 5e-4f, 0.0f);
    rig.narrow.restore_friction_anchors();
    first_iteration(still);
    rig.narrow.end_step_friction_anchors(rig.stream, x, x0);
    const auto &anchors = rig.narrow.friction_anchors();
    const float3 c0 = tangent_of(pairs[0], float3(4e-5f, 0.0f, 0.0f) * a0[0]);
    ASSERT_GT(length(c0), 1e-6f);
    const bool pair1_sticks = length(tangent_of(pairs[1], float3(0.0f, 5e-4f, 0.0f) * a1[0])) < kFrictionEps;
    ASSERT_FALSE(pair1_sticks);  // slid: no carry
    ASSERT_EQ(anchors.size(), 1u);
    const auto it = anchors.find({pairs[0].indices[0], pairs[0].indices[1], pairs[0].indices[2], pairs[0].indices[3]});
    ASSERT_NE(it, anchors.end());
    const float tol = 1e-3f * length(c0);  // the positions' rounding of a 4e-5 move
    const float3 kept(it->second[0], it->second[1], it->second[2]);
    EXPECT_LT(length(kept - c0), tol);
    // Step 2 takes the carry back: its first-iteration record holds it, its friction force is
    // the one at the carry, and a later iteration adds the step's displacement to it.
    {
        const std::vector<Pair> q = first_iteration(still);
        // Under the same friction weight the carry comes back as it was kept.
        EXPECT_EQ(it->second[3], q[0].vec3[3]);
        const float3 cq(q[0].vec3[0], q[0].vec3[1], q[0].vec3[2]);
        EXPECT_LT(length(cq - kept), 1e-4f * length(kept));
        const float3 n(q[0].vec1[0], q[0].vec1[1], q[0].vec1[2]);
        const FrictionGradientHessian f = friction_gradient_hessian(q[0].vec3[3], n, cq, kFrictionEps);
        EXPECT_GT(length(f.gradient), 0.0f);
        EXPECT_LT(length(contact_pair_friction(q[0]).gradient - f.gradient), 1e-6f * length(f.gradient));
        // It is the gradient of the pair's friction energy at the step start, which takes the
        // carry too (central differences over the carry, at the step-start positions).
        const float3 g = contact_pair_friction(q[0]).gradient;
        auto energy = [&](const float3 &carry) {
            return double(contact_pair_energy(
                              q[0], [&](uint v) { return x0[v]; }, [&](uint v) { return x0[v]; },
                              [](uint) { return 1e-3f; }, [](uint) { return 1e-3f; }, 1.0f, 2u, carry)
                              .friction);
        };
        const float step = 1e-7f;
        for (int c = 0; c < 3; ++c) {
            float3 e(0.0f);
            e[c] = step;
            const double fd = (energy(cq + e) - energy(cq - e)) / (2.0 * step);
            EXPECT_NEAR(fd, g[c], 2e-3 * length(g));
        }
        std::vector<float3> x2 = x0;
        x2[0] += float3(0.0f, 0.0f, 1e-5f);
        const Buffer<float3> bx2 = rig.upload(x2);
        params->current_nonlinear_iter = 1;
        rig.narrow.device_evaluate_contact(rig.stream, bx2, bx0, bmu, bmu, bmu, rig.upload(still));
        rig.host.narrow_phase_list.clear();
        rig.narrow.download_narrow_phase_list(rig.stream);
        const float3 expected = c0 + float3(0.0f, 0.0f, 1e-5f) * a0[0];
        for (int c = 0; c < 3; ++c) EXPECT_NEAR(rig.host.narrow_phase_list[0].vec3[c], expected[c], 2.0f * tol);
        // The step ends where it began: pair 0 keeps c0, and pair 1, at rest now, anchors.
        rig.narrow.end_step_friction_anchors(rig.stream, x0, x0);
        ASSERT_EQ(rig.narrow.friction_anchors().size(), 2u);
    }
    // A frame tried again starts from the committed carries (none were committed).
    rig.narrow.restore_friction_anchors();
    EXPECT_TRUE(rig.narrow.friction_anchors().empty());
    // A contact still moving when its step began carries nothing, however little it moved.
    first_iteration(moving);
    rig.narrow.end_step_friction_anchors(rig.stream, x, x0);
    EXPECT_EQ(rig.narrow.friction_anchors().count(
                  {pairs[0].indices[0], pairs[0].indices[1], pairs[0].indices[2], pairs[0].indices[3]}),
              0u);
}

// ---- the contact system --------------------------------------------------------------------

struct PathResult {
    std::vector<float3> gradient;
    std::vector<float3x3> diagonal;
    std::vector<MatrixTriplet3x3> blocks;
    uint count = 0;
};

// The device path of the Newton step on the pairs (friction data as given).
PathResult run_device_path(ContactRig &rig, const ContactScene &s, const std::vector<Pair> &pairs) {
    rig.set_pairs(pairs, 0);
    const ContactSceneBuffers b = rig.scene_buffers(s);
    rig.device_layout(b.vert_to_body, s.soft);
    rig.evaluate_and_assemble(b, s.soft);
    rig.narrow.device_assemble_contact_triplet(rig.stream, b.rest, s.soft);
    rig.narrow.download_contact_triplets(rig.stream);
    return {rig.download(b.gradient), rig.download(b.diagonal), rig.host.sa_cgA_contact_offdiag_triplet,
            rig.host.narrow_phase_collision_count[5]};
}

// The deterministic host path on the same pairs.
PathResult run_host_path(ContactRig &rig, const ContactScene &s, const std::vector<Pair> &pairs) {
    rig.set_pairs(pairs, 0);
    rig.narrow.download_narrow_phase_list(rig.stream);
    PathResult r;
    r.gradient.assign(s.num_dofs(), float3(0.0f));
    r.diagonal.assign(s.num_dofs(), float3x3{});
    rig.narrow.host_perPair_evaluate_gradient_hessian(s.vert_to_body, s.rest, s.soft, r.gradient, r.diagonal);
    rig.narrow.consistent_solve(rig.stream, s.vert_to_body, s.rest, s.soft);
    r.count = rig.host.narrow_phase_collision_count[5];
    r.blocks.assign(rig.host.sa_cgA_contact_offdiag_triplet.begin(),
                    rig.host.sa_cgA_contact_offdiag_triplet.begin() + r.count);
    return r;
}

TEST_F(ContactAssemblyTest, DeviceSystemEqualsHostSystemAndDenseReference) {
    std::mt19937 rng(21);
    const ContactScene s = make_contact_scene(30, 3, 6, rng);
    const std::vector<Pair> random_pairs = make_random_pairs(s, 400, rng);
    // A pair whose two sides lie on the same body: entries of equal DOFs from the two
    // sides couple on the body's own rows.
    const std::vector<Pair> same_body = {make_pair(
        kPairTypeVF, uint4(s.body_vertex(1, 0), s.body_vertex(1, 1), s.body_vertex(1, 2), s.body_vertex(1, 3)), 0.2f,
        0.3f, rng)};
    for (const std::vector<Pair> *pairs : {&random_pairs, &same_body}) {
        MatX A_ref;
        VecX b_ref;
        dense_contact_system(*pairs, s, A_ref, b_ref);
        for (BlockOrder order : test::kAllBlockOrders) {
            SCOPED_TRACE(::testing::Message() << pairs->size() << " pairs, block order " << int(order));
            ContactRig rig(s.num_verts(), s.num_dofs(), order);
            const PathResult dev = run_device_path(rig, s, *pairs);
            const PathResult host = run_host_path(rig, s, *pairs);
            const MatX A_dev = dense_from_blocks(dev.diagonal, dev.blocks.data(), contact_dispatch_size(dev.count),
                                                 s.num_dofs());
            const MatX A_host = dense_from_blocks(host.diagonal, host.blocks.data(), host.count, s.num_dofs());
            EXPECT_LT(rel_error(A_dev, A_ref), 1e-5);
            EXPECT_LT(rel_error(A_host, A_ref), 1e-5);
            EXPECT_LT(rel_error(A_dev, A_host), 1e-5);
            EXPECT_LT((dense_from_vectors(dev.gradient, s.num_dofs()) - b_ref).norm(), 1e-5 * b_ref.norm());
            EXPECT_LT((dense_from_vectors(host.gradient, s.num_dofs()) - b_ref).norm(), 1e-5 * b_ref.norm());
            // Both lists drive the block-sparse product of the linear solve.
            std::vector<float3> xv(s.num_dofs());
            for (uint d = 0; d < s.num_dofs(); ++d) xv[d] = float3(float(d % 7) - 3.0f, 1.0f, float(d % 3));
            const VecX y_ref = A_ref * dense_from_vectors(xv, s.num_dofs());
            for (const PathResult *r : {&dev, &host})
                for (bool serial : {true, false}) {
                    if (r == &host && !serial) continue;  // the host list is walked by one thread
                    std::vector<float3> y(s.num_dofs());
                    HostSpmvScratch scratch;
                    HostSpmvOperands ops;
                    ops.diag = &r->diagonal;
                    ops.contact = &r->blocks;
                    ops.contact_count = r->count;
                    host_block_spmv(ops, xv, y, serial, scratch);
                    EXPECT_LT((dense_from_vectors(y, s.num_dofs()) - y_ref).norm(), 1e-5 * y_ref.norm());
                }
        }
    }
}

TEST_F(ContactAssemblyTest, HostAssemblyIsBitwiseIdenticalUnderShuffledPairsAndThreadCounts) {
    std::mt19937 rng(33);
    const ContactScene s = make_contact_scene(24, 2, 5, rng);
    std::vector<Pair> pairs = make_random_pairs(s, 300, rng);
    // Duplicates of one record exercise the byte-wise tie break of the canonical order.
    pairs.push_back(pairs[17]);
    pairs.push_back(pairs[17]);
    std::vector<PathResult> results;
    for (uint threads : {1u, 0u})
        for (int shuffle = 0; shuffle < 2; ++shuffle) {
            TaskScheduler local(threads);
            scheduler.unbind();
            local.bind();
            std::vector<Pair> order = pairs;
            if (shuffle) std::shuffle(order.begin(), order.end(), rng);
            ContactRig rig(s.num_verts(), s.num_dofs(), shuffle ? BlockOrder::Shuffled : BlockOrder::OneThread);
            results.push_back(run_host_path(rig, s, order));
            local.unbind();
            scheduler.bind();
        }
    for (size_t i = 1; i < results.size(); ++i) {
        SCOPED_TRACE(::testing::Message() << "run " << i);
        ASSERT_EQ(results[i].count, results[0].count);
        EXPECT_EQ(std::memcmp(results[i].gradient.data(), results[0].gradient.data(),
                              results[0].gradient.size() * sizeof(float3)),
                  0);
        EXPECT_EQ(std::memcmp(results[i].diagonal.data(), results[0].diagonal.data(),
                              results[0].diagonal.size() * sizeof(float3x3)),
                  0);
        EXPECT_EQ(std::memcmp(results[i].blocks.data(), results[0].blocks.data(),
                              results[0].count * sizeof(MatrixTriplet3x3)),
                  0);
    }
    // Rows in ascending order, columns ascending within a row, each (row, column) once,
    // with the row's first and last record flagged.
    const PathResult &r = results[0];
    for (uint i = 0; i < r.count; ++i) {
        const uint *h = r.blocks[i].header;
        const bool first = i == 0 || r.blocks[i - 1].header[0] != h[0];
        const bool last = i + 1 == r.count || r.blocks[i + 1].header[0] != h[0];
        if (!first) {
            EXPECT_LT(r.blocks[i - 1].header[1], h[1]);
        }
        EXPECT_EQ(h[2], kTripletLive | (first ? kTripletSegmentStart : 0u) | (last ? kTripletSegmentEnd : 0u));
    }
}

TEST_F(ContactAssemblyTest, HostLayoutBySortedKeysGivesOneBlockPerKeyAndTheSameSystem) {
    std::mt19937 rng(44);
    const ContactScene s = make_contact_scene(20, 2, 5, rng);
    const std::vector<Pair> pairs = make_random_pairs(s, 250, rng);
    MatX A_ref;
    VecX b_ref;
    dense_contact_system(pairs, s, A_ref, b_ref);
    ContactRig rig(s.num_verts(), s.num_dofs(), BlockOrder::Shuffled);
    rig.set_pairs(pairs, 0);
    const ContactSceneBuffers b = rig.scene_buffers(s);
    rig.narrow.reset_contact_assembly_counts(rig.stream);
    rig.narrow.device_prepare_contact_pairs(rig.stream, b.vert_to_body, s.soft);
    rig.narrow.check_narrow_phase_capacity(rig.stream);
    rig.narrow.resize_collision_buffers(rig.device, rig.stream);
    rig.narrow.device_build_contact_triplet_info(rig.stream, b.vert_to_body, s.soft);
    rig.narrow.host_assemble_contact_triplet(rig.stream);
    rig.evaluate_and_assemble(b, s.soft);
    rig.narrow.device_scatter_contact_offdiag_blocks(rig.stream, b.rest, s.soft);
    rig.narrow.download_contact_triplets(rig.stream);
    const uint blocks = rig.host.narrow_phase_collision_count[5];
    // Exactly one block per distinct (row, column) of the requests, rows in DOF order.
    const uint requests = rig.host.narrow_phase_collision_count[4];
    std::vector<uint2> indices(requests);
    rig.stream << rig.dev.sa_cgA_contact_offdiag_triplet_indices.view(0, requests).copy_to(indices.data());
    std::vector<uint> property(requests);
    rig.stream << rig.dev.sa_cgA_contact_offdiag_triplet_property.view(0, requests).copy_to(property.data());
    std::set<std::pair<uint, uint>> keys;
    for (uint i = 0; i < requests; ++i) {
        const uint row = indices[i][0] & 0x0FFFFFFFu, col = indices[i][1] & 0x0FFFFFFFu;
        keys.insert({row, col});
        ASSERT_LT(property[i], blocks);
        EXPECT_EQ(rig.host.sa_cgA_contact_offdiag_triplet[property[i]].header[0], row);
        EXPECT_EQ(rig.host.sa_cgA_contact_offdiag_triplet[property[i]].header[1], col);
    }
    EXPECT_EQ(blocks, uint(keys.size()));
    for (uint i = 1; i < blocks; ++i)
        EXPECT_LE(rig.host.sa_cgA_contact_offdiag_triplet[i - 1].header[0],
                  rig.host.sa_cgA_contact_offdiag_triplet[i].header[0]);
    const MatX A = dense_from_blocks(rig.download(b.diagonal), rig.host.sa_cgA_contact_offdiag_triplet.data(),
                                     contact_dispatch_size(blocks), s.num_dofs());
    EXPECT_LT(rel_error(A, A_ref), 1e-5);
}

TEST_F(ContactAssemblyTest, EntryCountsPerPairAndAffinePairsOfFiftySixRequests) {
    std::mt19937 rng(55);
    const ContactScene s = make_contact_scene(10, 2, 4, rng);
    // soft-soft VF (4 DOFs), soft EE against a body (2 + 4), body against body (4 + 4).
    const std::vector<Pair> pairs = {
        make_pair(kPairTypeVF, uint4(0, 1, 2, 3), 0.2f, 0.3f, rng),
        make_pair(kPairTypeEE, uint4(4, 5, s.body_vertex(0, 0), s.body_vertex(0, 1)), 0.5f, 0.5f, rng),
        make_pair(kPairTypeVF, uint4(s.body_vertex(0, 2), s.body_vertex(1, 0), s.body_vertex(1, 1), s.body_vertex(1, 2)),
                  0.2f, 0.3f, rng)};
    ContactRig rig(s.num_verts(), s.num_dofs(), BlockOrder::Shuffled);
    rig.set_pairs(pairs, 0);
    const Buffer<uint> vtb = rig.upload(s.vert_to_body);
    rig.device_layout(vtb, s.soft);
    EXPECT_EQ(rig.host.narrow_phase_collision_count[4], 4u * 3u + 6u * 5u + 8u * 7u);
    // Each DOF's count: 3 for the soft VF vertices, 5 for the EE pair's DOFs, and the
    // first body's DOFs 5 + 7 (two pairs), the second body's 7.
    const std::vector<uint> count = rig.download(rig.dev.contact_dof_count0);
    for (uint v : {0u, 1u, 2u, 3u}) EXPECT_EQ(count[v], 3u);
    for (uint v : {4u, 5u}) EXPECT_EQ(count[v], 5u);
    for (uint j = 0; j < 4; ++j) {
        EXPECT_EQ(count[s.soft + j], 12u);
        EXPECT_EQ(count[s.soft + 4 + j], 7u);
    }
    // Side codes: within one side 0 or 3, across the sides 1 or 2.
    const uint requests = rig.host.narrow_phase_collision_count[4];
    std::vector<uint> info(requests);
    std::vector<uint2> words(requests);
    rig.stream << rig.dev.sa_triplet_info.view(0, requests).copy_to(info.data())
               << rig.dev.sa_cgA_contact_offdiag_triplet_indices.view(0, requests).copy_to(words.data());
    for (uint i = 0; i < requests; ++i) {
        if ((info[i] & 0x3FFFFFFFu) != 2) continue;
        const bool row_second = (words[i][0] & 0x0FFFFFFFu) >= s.soft + 4, col_second = (words[i][1] & 0x0FFFFFFFu) >= s.soft + 4;
        EXPECT_EQ(info[i] >> 30, 2u * row_second + col_second);
    }
}

// A vertex touching 70,000 triangles: its row holds 210,000 distinct blocks, more than
// 16-bit row ordinals can number. Every request maps to its own (row, column) block and
// the block list's product equals the per-pair product of the off-diagonal blocks.
TEST_F(ContactAssemblyTest, RowWithMoreBlocksThanSixteenBitOrdinals) {
    std::mt19937 rng(66);
    const uint triangles = 70000, verts = 1 + 3 * triangles;
    std::vector<Pair> pairs;
    pairs.reserve(triangles);
    for (uint t = 0; t < triangles; ++t)
        pairs.push_back(make_pair(kPairTypeVF, uint4(0, 1 + 3 * t, 2 + 3 * t, 3 + 3 * t), 0.3f, 0.3f, rng));
    ContactRig rig(verts, verts, BlockOrder::Parallel);
    rig.set_pairs(pairs, 0);
    const Buffer<uint> vtb = rig.upload(std::vector<uint>(verts, kNotAffineBody));
    const Buffer<float3> rest = rig.upload(std::vector<float3>(verts));
    rig.device_layout(vtb, verts);
    rig.narrow.device_assemble_contact_triplet(rig.stream, rest, verts);
    rig.narrow.download_contact_triplets(rig.stream);
    const uint blocks = rig.host.narrow_phase_collision_count[5];
    EXPECT_EQ(blocks, 12u * triangles);
    const uint requests = rig.host.narrow_phase_collision_count[4];
    std::vector<uint2> indices(requests);
    std::vector<uint> property(requests);
    rig.stream << rig.dev.sa_cgA_contact_offdiag_triplet_indices.view(0, requests).copy_to(indices.data())
               << rig.dev.sa_cgA_contact_offdiag_triplet_property.view(0, requests).copy_to(property.data());
    uint mismatched = 0;
    for (uint i = 0; i < requests; ++i) {
        const MatrixTriplet3x3 &t = rig.host.sa_cgA_contact_offdiag_triplet[property[i]];
        mismatched += t.header[0] != (indices[i][0] & 0x0FFFFFFFu) || t.header[1] != (indices[i][1] & 0x0FFFFFFFu);
    }
    EXPECT_EQ(mismatched, 0u);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    std::vector<float3> x(verts), y_list(verts, float3(0.0f)), y_pairs(verts, float3(0.0f));
    for (float3 &v : x) v = float3(u(rng), u(rng), u(rng));
    HostSpmvScratch scratch;
    host_spmv_triplets(rig.host.sa_cgA_contact_offdiag_triplet.data(), blocks, x, y_list, false, scratch);
    rig.narrow.download_narrow_phase_list(rig.stream);
    rig.narrow.host_perPair_hessian_product(x, y_pairs);
    // The device twin of the per-pair product gives the same vector.
    const Buffer<float3> bx = rig.upload(x);
    Buffer<float3> by = rig.upload(std::vector<float3>(verts, float3(0.0f)));
    rig.narrow.device_perPair_hessian_product(rig.stream, bx.view(), by.view());
    const std::vector<float3> y_device = rig.download(by);
    double err = 0, err_device = 0, norm = 0;
    for (uint v = 0; v < verts; ++v) {
        err = std::max(err, double(length(y_list[v] - y_pairs[v])));
        err_device = std::max(err_device, double(length(y_device[v] - y_pairs[v])));
        norm = std::max(norm, double(length(y_pairs[v])));
    }
    EXPECT_LT(err, 1e-4 * norm);
    EXPECT_LT(err_device, 1e-4 * norm);
}

}  // namespace
