// Per-element math of the energy terms, checked against double-precision references
// written here: central differences of independent energies, eigen-projected Hessians and
// the worked values of each term.
#include <cmath>
#include <limits>
#include <vector>

#include "Solver/Energies/abd_inertia_element.h"
#include "Solver/Energies/abd_ortho_element.h"
#include "Solver/Energies/bending_element.h"
#include "Solver/Energies/ground_collision_element.h"
#include "Solver/Energies/soft_inertia_element.h"
#include "Solver/Energies/spring_element.h"
#include "Solver/Energies/stretch_face_element.h"
#include "energy_element_reference.h"
#include "nuvra/runtime.h"

using namespace tolv;
using namespace tolv::test;

namespace {

const float kNaN = std::numeric_limits<float>::quiet_NaN();
const float kInf = std::numeric_limits<float>::infinity();

template <uint N> bool all_zero(const ElementGradientHessian<N> &r) {
    return dense_gradient(r).cwiseAbs().maxCoeff() == 0.0 && dense_hessian(r).cwiseAbs().maxCoeff() == 0.0;
}

// ---------------------------------------------------------------------------------------
// Inertia switches: the table of which parts of an inertia term stay on. Rows are keyed by
// (quasi-static and not fixed, static, mode); mode -1 matches every mode.
struct SwitchRow {
    bool qs_free, st;
    int mode;
    bool gradient, hessian;
};
const SwitchRow kSwitchTable[] = {
    {false, false, -1, true, true},  {false, true, -1, true, false}, {true, false, 2, true, true},
    {true, false, 1, false, true},   {true, false, 0, false, false}, {true, true, 2, true, false},
    {true, true, 1, false, false},   {true, true, 0, false, false},
};
const SwitchRow &switch_row(bool qs_free, bool st, int mode) {
    for (const SwitchRow &r : kSwitchTable)
        if (r.qs_free == qs_free && r.st == st && (r.mode == -1 || r.mode == mode)) return r;
    ADD_FAILURE() << "no table row";
    return kSwitchTable[0];
}

template <typename Body> void for_every_switch_setting(Body body) {
    for (bool qs : {false, true})
        for (bool st : {false, true})
            for (int mode : {0, 1, 2})
                for (bool fixed : {false, true}) {
                    const SwitchRow &row = switch_row(qs && !fixed, st, mode);
                    const InertiaSwitches sw = inertia_switches(fixed, qs, st, QuasiStaticInertiaMode(mode));
                    body(fixed, row, sw, ::testing::Message() << "qs=" << qs << " st=" << st << " mode=" << mode
                                                              << " fixed=" << fixed);
                }
}

}  // namespace

TEST(SoftInertiaElement, SwitchTableAndValues) {
    // Two substeps: dt is half the implicit step, so all factors grow fourfold.
    const float dt = 0.02f / float(2);
    const float3 x(0.3f, -1.2f, 2.0f), xt(0.1f, -1.0f, 2.5f);
    for_every_switch_setting([&](bool fixed, const SwitchRow &row, InertiaSwitches sw, const ::testing::Message &msg) {
        SoftInertiaInputs in{x, xt, 0.7f, fixed ? 1e3f : 1.0f, dt};
        const double k = double(in.inertia_weight) * 0.7 / (0.01 * 0.01);
        const Vec3 d = to_d(x) - to_d(xt);
        const auto r = soft_inertia_gradient_hessian(in, sw);
        const auto e = soft_inertia_energy(in, sw);
        EXPECT_EQ(r.status, kElementOk) << msg;
        const Vec3 g_ref = row.gradient ? Vec3(k * d) : Vec3::Zero();
        const MatX h_ref = row.hessian ? MatX(k * MatX::Identity(3, 3)) : MatX::Zero(3, 3);
        EXPECT_LE((dense_gradient(r) - g_ref).norm(), 1e-6 * k) << msg;
        EXPECT_LE((dense_hessian(r) - h_ref).cwiseAbs().maxCoeff(), 1e-6 * k) << msg;
        EXPECT_NEAR(e.energy, row.gradient ? 0.5 * k * d.squaredNorm() : 0.0, 1e-6 * k) << msg;
    });
}

namespace {
AbdInertiaInputs random_abd_inertia(Rng &rng) {
    AbdInertiaInputs in;
    for (int k = 0; k < 4; ++k) {
        in.q[k] = rng.vec(-1, 1);
        in.q_tilde[k] = in.q[k] + rng.vec(-0.1, 0.1);
    }
    // A symmetric positive definite mass matrix.
    Eigen::Matrix4d B = Eigen::Matrix4d::Random();
    Eigen::Matrix4d M = B * B.transpose() + 0.5 * Eigen::Matrix4d::Identity();
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j) in.mass_matrix[i][j] = float(M(i, j));
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < i; ++j) in.mass_matrix[i][j] = in.mass_matrix[j][i];
    in.inertia_weight = float(rng.uniform(0.5, 2));
    in.dt = 0.01f;
    return in;
}

double abd_inertia_energy_ref(const AbdInertiaInputs &in, const VecX &q) {
    double e = 0;
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j)
            e += double(in.mass_matrix[i][j]) * (point(q, i) - to_d(in.q_tilde[i])).dot(point(q, j) - to_d(in.q_tilde[j]));
    return 0.5 * double(in.inertia_weight) / (double(in.dt) * double(in.dt)) * e;
}
}  // namespace

TEST(AbdInertiaElement, MatchesFiniteDifferencesOfReference) {
    Rng rng(11);
    for (int trial = 0; trial < 10; ++trial) {
        const AbdInertiaInputs in = random_abd_inertia(rng);
        const VecX q = stack(in.q);
        const EnergyFn f = [&](const VecX &y) { return abd_inertia_energy_ref(in, y); };
        const InertiaSwitches on;
        EXPECT_NEAR(abd_inertia_energy(in, on).energy, f(q), 1e-5 * f(q));
        const auto r = abd_inertia_gradient_hessian(in, on);
        EXPECT_EQ(r.status, kElementOk);
        EXPECT_LT(rel_diff(dense_gradient(r), fd_gradient(f, q, 1e-4)), 1e-5);
        EXPECT_LT(rel_diff(dense_hessian(r), fd_hessian(f, q, 1e-3)), 1e-5);
    }
}

TEST(AbdInertiaElement, SwitchTable) {
    Rng rng(12);
    const AbdInertiaInputs base = random_abd_inertia(rng);
    const VecX q = stack(base.q);
    const EnergyFn f = [&](const VecX &y) { return abd_inertia_energy_ref(base, y); };
    const VecX g_full = fd_gradient(f, q, 1e-4);
    const MatX h_full = fd_hessian(f, q, 1e-3);
    for_every_switch_setting([&](bool, const SwitchRow &row, InertiaSwitches sw, const ::testing::Message &msg) {
        const auto r = abd_inertia_gradient_hessian(base, sw);
        const auto e = abd_inertia_energy(base, sw);
        EXPECT_LT((dense_gradient(r) - (row.gradient ? g_full : VecX::Zero(12))).cwiseAbs().maxCoeff(),
                  1e-5 * g_full.cwiseAbs().maxCoeff())
            << msg;
        EXPECT_LT((dense_hessian(r) - (row.hessian ? h_full : MatX::Zero(12, 12))).cwiseAbs().maxCoeff(),
                  1e-5 * h_full.cwiseAbs().maxCoeff())
            << msg;
        EXPECT_NEAR(e.energy, row.gradient ? f(q) : 0.0, 1e-5 * f(q)) << msg;
    });
}

// ---------------------------------------------------------------------------------------
namespace {
double ortho_energy_ref(const VecX &a, double kappa, double volume) {
    double e = 0;
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) {
            const double r = point(a, i).dot(point(a, j)) - (i == j ? 1.0 : 0.0);
            e += r * r;
        }
    return kappa * volume * e;
}
}  // namespace

TEST(AbdOrthoElement, MatchesFiniteDifferencesOfReference) {
    Rng rng(21);
    for (int trial = 0; trial < 10; ++trial) {
        AbdOrthoInputs in;
        for (int i = 0; i < 3; ++i) in.a[i] = rng.vec(-1.2, 1.2);
        in.stiffness = float(rng.uniform(0.5, 3));
        in.volume = float(rng.uniform(0.1, 2));
        const VecX a = stack(in.a);
        const EnergyFn f = [&](const VecX &y) { return ortho_energy_ref(y, in.stiffness, in.volume); };
        EXPECT_NEAR(abd_ortho_energy(in).energy, f(a), 1e-5 * f(a));
        const auto r = abd_ortho_gradient_hessian(in);
        EXPECT_EQ(r.status, kElementOk);
        EXPECT_LT(rel_diff(dense_gradient(r), fd_gradient(f, a, 1e-5)), 1e-5);
        EXPECT_LT(rel_diff(dense_hessian(r), fd_hessian(f, a, 1e-4)), 1e-5);
    }
}

TEST(AbdOrthoElement, RotationsScalingAndCompression) {
    const float kappa = 2.0f, volume = 0.5f;
    const double s = 4.0 * kappa * volume;
    // Any rotation: zero energy and gradient, H_ii = s (I + a_i a_i^T), H_ij = s a_j a_i^T.
    Rng rng(22);
    const Eigen::Matrix3d R = rng.rotation();
    AbdOrthoInputs rot{{to_f(R.col(0)), to_f(R.col(1)), to_f(R.col(2))}, kappa, volume};
    EXPECT_NEAR(abd_ortho_energy(rot).energy, 0.0, 1e-5);
    const auto rr = abd_ortho_gradient_hessian(rot);
    EXPECT_LT(dense_gradient(rr).cwiseAbs().maxCoeff(), 1e-5);
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) {
            const Eigen::Matrix3d ref = i == j ? Eigen::Matrix3d(s * (Eigen::Matrix3d::Identity() + R.col(i) * R.col(i).transpose()))
                                               : Eigen::Matrix3d(s * R.col(j) * R.col(i).transpose());
            EXPECT_LT((dense3(rr.block(i, j)) - ref).cwiseAbs().maxCoeff(), 1e-5) << i << j;
        }
    // Uniform scaling A = cI: energy 3 kappa V (c^2 - 1)^2, gradient s (c^2 - 1) c e_i; for
    // c < 1/sqrt(2) the diagonal blocks s ((2c^2 - 1) I + c^2 e_i e_i^T) are written indefinite.
    for (float c : {1.5f, 1.0f, 0.9f, 0.5f}) {
        AbdOrthoInputs in{{float3(c, 0, 0), float3(0, c, 0), float3(0, 0, c)}, kappa, volume};
        const double c2m1 = double(c) * c - 1.0;
        EXPECT_NEAR(abd_ortho_energy(in).energy, 3 * kappa * volume * c2m1 * c2m1, 1e-5) << c;
        const auto r = abd_ortho_gradient_hessian(in);
        for (int i = 0; i < 3; ++i) {
            const Vec3 e = Vec3::Unit(i);
            EXPECT_LT((to_d(r.gradients[i]) - s * c2m1 * c * e).norm(), 1e-5) << c;
            const Eigen::Matrix3d ref = s * ((2.0 * c * c - 1.0) * Eigen::Matrix3d::Identity() + double(c) * c * e * e.transpose());
            EXPECT_LT((dense3(r.block(i, i)) - ref).cwiseAbs().maxCoeff(), 1e-5) << c;
        }
        const double min_eig = Eigen::SelfAdjointEigenSolver<MatX>(dense_hessian(r)).eigenvalues().minCoeff();
        if (c < 0.7f) {
            EXPECT_LT(min_eig, 0.0) << c;
        }
    }
    // Zero volume: nothing.
    AbdOrthoInputs none{{float3(2, 0, 0), float3(0, 1, 1), float3(0, 0, 3)}, kappa, 0.0f};
    EXPECT_EQ(abd_ortho_energy(none).energy, 0.0f);
    EXPECT_TRUE(all_zero(abd_ortho_gradient_hessian(none)));
}

// ---------------------------------------------------------------------------------------
namespace {
double spring_energy_ref(const VecX &x, double L, double k) {
    const double l = (point(x, 0) - point(x, 1)).norm();
    return 0.5 * k * (l - L) * (l - L);
}
}  // namespace

TEST(SpringElement, MatchesReferenceAndProjectsCompression) {
    Rng rng(31);
    for (int trial = 0; trial < 20; ++trial) {
        SpringInputs in{rng.vec(-1, 1), rng.vec(-1, 1), 0.0f, float(rng.uniform(1, 100))};
        const double len = (to_d(in.x0) - to_d(in.x1)).norm();
        const bool stretched = trial % 2 == 0;
        in.rest_length = float(len * (stretched ? rng.uniform(0.3, 1.0) : rng.uniform(1.05, 3.0)));
        const VecX x = stack<2>({in.x0, in.x1});
        const EnergyFn f = [&](const VecX &y) { return spring_energy_ref(y, in.rest_length, in.stiffness); };
        EXPECT_NEAR(spring_energy(in).energy, f(x), 1e-5 * std::max(1.0, f(x)));
        const auto r = spring_gradient_hessian(in);
        EXPECT_EQ(r.status, kElementOk);
        EXPECT_LT(rel_diff(dense_gradient(r), fd_gradient(f, x, 1e-6)), 1e-4);
        const MatX H = dense_hessian(r);
        expect_symmetric_psd(H, 1e-6, "spring");
        if (stretched) {
            EXPECT_LT(rel_diff(H, fd_hessian(f, x, 1e-4)), 1e-4);
        } else {
            // Compressed: only the stiffness along the spring, k d d^T.
            const Vec3 d = (to_d(in.x0) - to_d(in.x1)).normalized();
            EXPECT_LT((dense3(r.hessians[0]) - double(in.stiffness) * d * d.transpose()).cwiseAbs().maxCoeff(),
                      1e-4 * in.stiffness);
        }
    }
}

TEST(SpringElement, RestLengthDoubleLengthAndCoincidentVertices) {
    const double k = 4.0;
    const Vec3 d(1, 0, 0);
    const Eigen::Matrix3d ddt = d * d.transpose(), eye = Eigen::Matrix3d::Identity();
    struct Case {
        float3 x0, x1;
        float L;
        Eigen::Matrix3d H;
        double energy;
        Vec3 g0;
    };
    const Case cases[] = {
        {float3(1, 0, 0), float3(0, 0, 0), 1.0f, k * ddt, 0.0, Vec3::Zero()},                        // at rest length
        {float3(2, 0, 0), float3(0, 0, 0), 1.0f, k * ddt + k / 2 * (eye - ddt), 0.5 * k, Vec3(k, 0, 0)},  // l = 2L
        {float3(0.5f, 0, 0), float3(0, 0, 0), 1.0f, k * ddt, 0.5 * k * 0.25, Vec3(-k / 2, 0, 0)},   // compressed
        {float3(1, 1, 1), float3(1, 1, 1), 1e-6f, Eigen::Matrix3d::Zero(), 0.5 * k * 1e-12, Vec3::Zero()},  // coincident
    };
    for (const Case &c : cases) {
        SpringInputs in{c.x0, c.x1, c.L, float(k)};
        const auto r = spring_gradient_hessian(in);
        EXPECT_EQ(r.status, kElementOk);
        EXPECT_NEAR(spring_energy(in).energy, c.energy, 1e-6);
        EXPECT_LT((to_d(r.gradients[0]) - c.g0).norm(), 1e-6);
        EXPECT_LT((to_d(r.gradients[1]) + c.g0).norm(), 1e-6);
        EXPECT_LT((dense3(r.hessians[0]) - c.H).cwiseAbs().maxCoeff(), 1e-6);
        EXPECT_LT((dense3(r.hessians[1]) + c.H).cwiseAbs().maxCoeff(), 1e-6);
        EXPECT_LT((dense3(r.hessians[2]) + c.H).cwiseAbs().maxCoeff(), 1e-6);
        EXPECT_LT((dense3(r.hessians[3]) - c.H).cwiseAbs().maxCoeff(), 1e-6);
    }
}

// ---------------------------------------------------------------------------------------
namespace {
// Signed dihedral angle through atan2 in double precision.
double theta_ref(const VecX &x) {
    const Vec3 x0 = point(x, 0), x1 = point(x, 1), x2 = point(x, 2), x3 = point(x, 3);
    const Vec3 n1 = (x1 - x2).cross(x0 - x2), n2 = (x0 - x3).cross(x1 - x3);
    return std::atan2(n1.cross(n2).dot((x0 - x1).normalized()), n1.dot(n2));
}

// a modulo 2 pi, in [-pi, pi].
double wrap_angle(double a) { return std::remainder(a, 2.0 * M_PI); }

double stencil_k(const BendingInputs &in) { return double(in.stiffness) * in.stiffness_scale * in.weight; }

// 1/2 k (theta - theta0)^2 with the difference taken modulo 2 pi.
double bending_energy_ref(const BendingInputs &in, const VecX &x) {
    const double d = wrap_angle(theta_ref(x) - in.rest_angle);
    return 0.5 * stencil_k(in) * d * d;
}

// The angle near the base point x without the jump by 2 pi where it wraps, for differencing.
EnergyFn local_theta(const VecX &x) {
    const double base = theta_ref(x);
    return [base](const VecX &y) { return base + wrap_angle(theta_ref(y) - base); };
}

BendingInputs random_stencil(Rng &rng) {
    for (;;) {
        BendingInputs in;
        in.x[0] = rng.vec(-0.2, 0.2);
        in.x[1] = in.x[0] + float3(1, 0, 0) + rng.vec(-0.2, 0.2);
        in.x[2] = float3(0.5f, 1.0f, 0.0f) + rng.vec(-0.5, 0.5);
        in.x[3] = float3(0.5f, -1.0f, 0.0f) + rng.vec(-0.5, 0.5);
        const double t = theta_ref(stack(in.x));
        // Away from 0, where the stencil is nearly flat and the angle's digits are few.
        if (std::abs(t) < 0.2) continue;
        in.rest_angle = float(rng.uniform(-3, 3));
        in.stiffness = float(rng.uniform(0.5, 2));
        in.weight = float(rng.uniform(0.2, 1));
        in.stiffness_scale = float(rng.uniform(0.5, 2));
        return in;
    }
}

// Wing x2 in the x-y plane; wing x3 turned by phi about the edge x0-x1 (the x axis) from
// lying on top of wing x2: phi = 0 is the fold flat onto itself, phi = pi the flat sheet.
// The whole stencil then rotated and moved.
BendingInputs fold_stencil(double phi, float rest_angle, const Eigen::Matrix3d &rot, const Vec3 &shift) {
    const Vec3 p[4] = {{0, 0, 0}, {1, 0, 0}, {0.4, 1, 0}, {0.6, 0.8 * std::cos(phi), 0.8 * std::sin(phi)}};
    BendingInputs in;
    for (int i = 0; i < 4; ++i) in.x[i] = to_f(rot * p[i] + shift);
    in.rest_angle = rest_angle;
    in.stiffness = 1.5f;
    in.weight = 0.8f;
    in.stiffness_scale = 1.0f;
    return in;
}
}  // namespace

TEST(BendingElement, AngleGradientEnergyAndGaussNewtonBlocks) {
    Rng rng(41);
    for (int trial = 0; trial < 40; ++trial) {
        const BendingInputs in = random_stencil(rng);
        const VecX x = stack(in.x);
        const BendingAngleGradient a = bending_angle_gradient(in.x[0], in.x[1], in.x[2], in.x[3]);
        EXPECT_NEAR(wrap_angle(a.theta - theta_ref(x)), 0.0, 1e-5);
        const VecX dtheta = fd_gradient(local_theta(x), x, 1e-6);
        VecX grad(12);
        for (int i = 0; i < 4; ++i) grad.segment<3>(3 * i) = to_d(a.grad[i]);
        EXPECT_LT(rel_diff(grad, dtheta), 1e-4);
        EXPECT_LT((to_d(a.grad[0]) + to_d(a.grad[1]) + to_d(a.grad[2]) + to_d(a.grad[3])).norm(), 1e-5);

        const double k = stencil_k(in);
        const EnergyFn f = [&](const VecX &y) { return bending_energy_ref(in, y); };
        EXPECT_NEAR(bending_energy(in).energy, f(x), 1e-5 * std::max(1.0, f(x)));
        const auto r = bending_gradient_hessian(in);
        EXPECT_EQ(r.status, kElementOk);
        EXPECT_LT(rel_diff(dense_gradient(r), fd_gradient(f, x, 1e-6)), 1e-3);
        const MatX H = dense_hessian(r);
        EXPECT_LT(rel_diff(H, MatX(k * dtheta * dtheta.transpose())), 1e-4);
        expect_symmetric_psd(H, 1e-6, "bending");
    }
}

TEST(BendingElement, EnergyIsContinuousAndDifferentiableAcrossTheFold) {
    // Rest angles flat, bent, close to the fold from either side and at the fold itself.
    const float rests[] = {0.0f, 0.4f, -2.5f, 3.0f, -3.1f, kBendingPi};
    Rng rng(43);
    for (int pose = 0; pose < 3; ++pose) {
        // Pose 0 is axis-aligned, so phi = 0 folds the wings exactly onto each other.
        const Eigen::Matrix3d rot = pose == 0 ? Eigen::Matrix3d::Identity() : rng.rotation();
        const Vec3 shift = pose == 0 ? Vec3::Zero() : to_d(rng.vec(-1, 1));
        for (const float rest : rests) {
            SCOPED_TRACE(::testing::Message() << "pose " << pose << " rest angle " << rest);
            // Sweep through the fold: the energy follows the wrapped reference and changes by
            // no more than |dE/dphi| <= k pi allows per step (theta turns with phi one to one).
            const double step = 1e-3;
            float previous = 0.0f;
            for (int i = -20; i <= 20; ++i) {
                const BendingInputs in = fold_stencil(i * step, rest, rot, shift);
                const ElementEnergy e = bending_energy(in);
                ASSERT_EQ(e.status, kElementOk);
                EXPECT_NEAR(e.energy, bending_energy_ref(in, stack(in.x)), 1e-5) << "phi " << i * step;
                if (i > -20) {
                    EXPECT_LE(std::abs(e.energy - previous), stencil_k(in) * M_PI * step * 1.05 + 1e-5);
                }
                previous = e.energy;
                const auto r = bending_gradient_hessian(in);
                EXPECT_EQ(r.status, kElementOk);
                EXPECT_TRUE(r.outputs_finite());
            }
            if (pose == 0) {
                const BendingInputs at = fold_stencil(0.0, rest, rot, shift);
                EXPECT_EQ(bending_angle(at.x[0], at.x[1], at.x[2], at.x[3]), kBendingPi);
            }
            // Differences of the reference on both sides of the fold.
            for (const double phi : {-1e-2, -1e-3, 1e-3, 1e-2}) {
                const BendingInputs in = fold_stencil(phi, rest, rot, shift);
                const VecX x = stack(in.x);
                const EnergyFn f = [&](const VecX &y) { return bending_energy_ref(in, y); };
                const auto r = bending_gradient_hessian(in);
                const VecX g_ref = fd_gradient(f, x, 1e-6);
                EXPECT_LT((dense_gradient(r) - g_ref).cwiseAbs().maxCoeff(), 1e-3 * std::max(1.0, g_ref.norm()))
                    << "phi " << phi;
                const VecX dtheta = fd_gradient(local_theta(x), x, 1e-6);
                EXPECT_LT(rel_diff(dense_hessian(r), MatX(stencil_k(in) * dtheta * dtheta.transpose())), 1e-4)
                    << "phi " << phi;
            }
        }
        // At its rest angle the Gauss-Newton blocks are the exact Hessian, also at the fold.
        for (const double phi : {-1e-2, 0.0, 1e-2}) {
            BendingInputs in = fold_stencil(phi, 0.0f, rot, shift);
            in.rest_angle = bending_angle(in.x[0], in.x[1], in.x[2], in.x[3]);
            const VecX x = stack(in.x);
            const double d0 = wrap_angle(theta_ref(x) - in.rest_angle);
            const EnergyFn f = [&](const VecX &y) {
                const double d = wrap_angle(theta_ref(y) - in.rest_angle) - d0;
                return 0.5 * stencil_k(in) * d * d;
            };
            EXPECT_LT(rel_diff(dense_hessian(bending_gradient_hessian(in)), fd_hessian(f, x, 1e-4)), 1e-3)
                << "pose " << pose << " phi " << phi;
        }
    }
}

TEST(BendingElement, DegenerateHingesStayFinite) {
    const float3 x0(0, 0, 0), x1(1, 0, 0), x2(0.4f, 1, 0), x3(0.6f, -1, 0);
    struct Case {
        const char *what;
        float3 x[4];
        float theta;  // the angle the stencil reads
    };
    const Case cases[] = {
        {"wing x2 on the edge", {x0, x1, float3(0.5f, 0, 0), x3}, 0.0f},
        {"wing x3 on the edge line", {x0, x1, x2, float3(2, 0, 0)}, 0.0f},
        {"both wings on the edge", {x0, x1, float3(0.3f, 0, 0), float3(0.7f, 0, 0)}, 0.0f},
        {"collapsed edge", {x0, x0, x2, x3}, 0.0f},
        {"all four points equal", {x0, x0, x0, x0}, 0.0f},
        {"wing tips coincide", {x0, x1, x2, x2}, kBendingPi},
        {"tiny wing folded flat", {x0, x1, x2, float3(0.5f, 1e-4f, 0)}, kBendingPi},
    };
    for (const Case &c : cases)
        for (const float rest : {0.0f, 2.0f, -3.0f}) {
            SCOPED_TRACE(::testing::Message() << c.what << ", rest angle " << rest);
            const BendingInputs in{{c.x[0], c.x[1], c.x[2], c.x[3]}, rest, 1.0f, 0.5f, 2.0f};
            EXPECT_EQ(bending_angle(in.x[0], in.x[1], in.x[2], in.x[3]), c.theta);
            const ElementEnergy e = bending_energy(in);
            EXPECT_EQ(e.status, kElementOk);
            const double d = wrap_angle(double(c.theta) - rest);
            EXPECT_NEAR(e.energy, 0.5 * 1.0 * d * d, 1e-5);
            const auto r = bending_gradient_hessian(in);
            EXPECT_EQ(r.status, kElementOk);
            EXPECT_TRUE(r.outputs_finite());
        }
}

TEST(BendingElement, WorkedAnglesAndSymmetries) {
    const float3 x0(0, 0, 0), x1(1, 0, 0), x2(0.5f, 1, 0), x3(0.5f, -1, 0);
    EXPECT_EQ(bending_angle(x0, x1, x2, x3), 0.0f);
    const float up = bending_angle(x0, x1, float3(0.5f, 1, 0.3f), x3);
    const float down = bending_angle(x0, x1, float3(0.5f, 1, -0.3f), x3);
    EXPECT_NEAR(up, 0.2915f, 1e-4);
    EXPECT_NEAR(down, -0.2915f, 1e-4);
    EXPECT_NEAR(up, std::atan(0.3), 1e-5);
    // Exchanging the wings and reversing the edge leaves the angle unchanged.
    Rng rng(42);
    for (int trial = 0; trial < 10; ++trial) {
        const BendingInputs in = random_stencil(rng);
        EXPECT_NEAR(bending_angle(in.x[1], in.x[0], in.x[3], in.x[2]), bending_angle(in.x[0], in.x[1], in.x[2], in.x[3]),
                    1e-5);
    }
    // Folded flat onto itself (antiparallel normals): angle pi, energy 1/2 k (pi - theta0)^2.
    BendingInputs fold{{x0, x1, x2, float3(0.5f, 1, 0)}, 0.4f, 2.0f, 0.5f, 1.0f};
    EXPECT_EQ(bending_angle(fold.x[0], fold.x[1], fold.x[2], fold.x[3]), kBendingPi);
    EXPECT_NEAR(bending_energy(fold).energy, 0.5 * 1.0 * (M_PI - 0.4) * (M_PI - 0.4), 1e-5);
    // A rest angle near -pi: the fold is 0.2 away across the wrap, not 2 pi - 0.2.
    fold.rest_angle = -(kBendingPi - 0.2f);
    EXPECT_NEAR(bending_energy(fold).energy, 0.5 * 1.0 * 0.2 * 0.2, 1e-5);
    // At the rest angle: zero gradient, Gauss-Newton blocks that are not zero.
    BendingInputs at_rest{{x0, x1, float3(0.5f, 1, 0.3f), x3}, up, 1.0f, 1.0f, 1.0f};
    const auto r = bending_gradient_hessian(at_rest);
    EXPECT_LT(dense_gradient(r).cwiseAbs().maxCoeff(), 1e-6);
    EXPECT_GT(dense_hessian(r).cwiseAbs().maxCoeff(), 0.1);
    // The global scale 0 switches the term off.
    at_rest.stiffness_scale = 0.0f;
    at_rest.rest_angle = 1.0f;
    EXPECT_EQ(bending_energy(at_rest).energy, 0.0f);
    EXPECT_TRUE(all_zero(bending_gradient_hessian(at_rest)));
}

// ---------------------------------------------------------------------------------------
namespace {
Eigen::Matrix2d to_d2x2(const float2x2 &m) {
    Eigen::Matrix2d r;
    for (int c = 0; c < 2; ++c)
        for (int row = 0; row < 2; ++row) r(row, c) = m[c][row];
    return r;
}
float2x2 to_f2x2(const Eigen::Matrix2d &m) {
    return nuvra::make_float2x2(float2(float(m(0, 0)), float(m(1, 0))), float2(float(m(0, 1)), float(m(1, 1))));
}

Eigen::Matrix<double, 3, 2> deformation_ref(const VecX &x, const Eigen::Matrix2d &dm_inv) {
    Eigen::Matrix<double, 3, 2> ds;
    ds.col(0) = point(x, 1) - point(x, 0);
    ds.col(1) = point(x, 2) - point(x, 0);
    return ds * dm_inv;
}

double membrane_density_ref(const VecX &f6, double k_st, double k_sh) {
    const double l0 = f6.head<3>().norm(), l1 = f6.tail<3>().norm(), s = f6.head<3>().dot(f6.tail<3>());
    return 0.5 * k_st * ((l0 - 1) * (l0 - 1) + (l1 - 1) * (l1 - 1)) + 0.5 * k_sh * s * s;
}

double face_energy_ref(const StretchFaceInputs &in, const VecX &x) {
    const Eigen::Matrix<double, 3, 2> F = deformation_ref(x, to_d2x2(in.inv_rest_shape));
    VecX f6(6);
    f6 << F.col(0), F.col(1);
    return double(in.rest_area) * membrane_density_ref(f6, in.stiffness.x, in.stiffness.y);
}

// A random face: rest triangle in a plane, its inverse rest shape and area, and a deformed
// position built from a chosen deformation gradient.
StretchFaceInputs random_face(Rng &rng, const Eigen::Matrix<double, 3, 2> &F) {
    Eigen::Matrix2d dm;
    do {
        dm << rng.uniform(0.2, 1.5), rng.uniform(-0.5, 0.5), rng.uniform(-0.3, 0.3), rng.uniform(0.2, 1.5);
    } while (std::abs(dm.determinant()) < 0.1);
    StretchFaceInputs in;
    in.inv_rest_shape = to_f2x2(Eigen::Matrix2d(dm.inverse()));
    in.rest_area = float(0.5 * std::abs(dm.determinant()));
    in.stiffness = float2(float(rng.uniform(0.5, 5)), float(rng.uniform(0.5, 5)));
    // [e1 e2] = F Dm, with the float inverse's own Dm so the float F matches the chosen one.
    const Eigen::Matrix<double, 3, 2> ds = F * to_d2x2(in.inv_rest_shape).inverse();
    const Vec3 x0 = Vec3::Random();
    in.x[0] = to_f(x0);
    in.x[1] = to_f(x0 + ds.col(0));
    in.x[2] = to_f(x0 + ds.col(1));
    return in;
}

Eigen::Matrix<double, 3, 2> random_F(Rng &rng) {
    Eigen::Matrix<double, 3, 2> F;
    for (int c = 0; c < 2; ++c)
        for (int r = 0; r < 3; ++r) F(r, c) = rng.uniform(-1.5, 1.5);
    return F;
}

MatX dense6(const FaceMat6 &h) {
    MatX m(6, 6);
    for (int k = 0; k < 2; ++k)
        for (int l = 0; l < 2; ++l)
            for (int c = 0; c < 3; ++c)
                for (int r = 0; r < 3; ++r) m(3 * k + r, 3 * l + c) = h.block[k][l][c][r];
    return m;
}

// The F-space Hessian of the whole face energy by central differences, its negative
// eigenvalues clamped at zero.
MatX projected_face_hessian_ref(const VecX &f6, double k_st, double k_sh) {
    const EnergyFn energy = [&](const VecX &f) {
        const double l0 = f.head<3>().norm(), l1 = f.tail<3>().norm(), s = f.head<3>().dot(f.tail<3>());
        return 0.5 * k_st * ((l0 - 1) * (l0 - 1) + (l1 - 1) * (l1 - 1)) + 0.5 * k_sh * s * s;
    };
    return psd_projection(fd_hessian(energy, f6, 1e-4));
}
}  // namespace

TEST(StretchFaceElement, MatchesReferenceEnergyGradientAndProjectedHessian) {
    Rng rng(51);
    for (int trial = 0; trial < 20; ++trial) {
        const StretchFaceInputs in = random_face(rng, random_F(rng));
        const VecX x = stack(in.x);
        const EnergyFn f = [&](const VecX &y) { return face_energy_ref(in, y); };
        EXPECT_NEAR(stretch_face_energy(in).energy, f(x), 1e-4 * std::max(1.0, f(x)));
        const auto r = stretch_face_gradient_hessian(in);
        EXPECT_EQ(r.status, kElementOk);
        EXPECT_LT(rel_diff(dense_gradient(r), fd_gradient(f, x, 1e-6)), 1e-4);
        EXPECT_LT((to_d(r.gradients[0]) + to_d(r.gradients[1]) + to_d(r.gradients[2])).norm(),
                  1e-5 * dense_gradient(r).norm());

        // Reference 9x9: A J^T H_F J with J the Jacobian of vec(F) by central differences.
        const Eigen::Matrix2d dm_inv = to_d2x2(in.inv_rest_shape);
        const Eigen::Matrix<double, 3, 2> F = deformation_ref(x, dm_inv);
        VecX f6(6);
        f6 << F.col(0), F.col(1);
        MatX J(6, 9);
        for (int a = 0; a < 9; ++a) {
            VecX xp = x, xm = x;
            xp(a) += 1e-3;
            xm(a) -= 1e-3;
            const Eigen::Matrix<double, 3, 2> dF = (deformation_ref(xp, dm_inv) - deformation_ref(xm, dm_inv)) / 2e-3;
            J.col(a) << dF.col(0), dF.col(1);
        }
        const MatX hf_ref = projected_face_hessian_ref(f6, in.stiffness.x, in.stiffness.y);
        const MatX H_ref = double(in.rest_area) * J.transpose() * hf_ref * J;
        const MatX H = dense_hessian(r);
        EXPECT_LT(rel_diff(H, H_ref), 1e-4) << "trial " << trial;
        expect_symmetric_psd(H, 1e-5, "face");
    }
}

TEST(StretchFaceElement, ExactHessianWhereTheEnergyIsConvex) {
    // Both columns stretched, unsheared or sheared, with a shear stiffness the stretch
    // outweighs: the exact Hessian is positive semi-definite and the blocks are that Hessian.
    // (Projecting the shear part alone drops its negative curvature even here: a model
    // stiffer than the energy, whose Newton steps fall short on a stretched, sheared cloth.)
    Rng rng(52);
    for (int trial = 0; trial < 20; ++trial) {
        const Eigen::Matrix3d R = rng.rotation();
        const double angle = trial < 10 ? 0.5 * M_PI : rng.uniform(0.35 * M_PI, 0.65 * M_PI);
        Eigen::Matrix<double, 3, 2> F;
        F.col(0) = R.col(0) * rng.uniform(1.3, 2.0);
        F.col(1) = (R.col(0) * std::cos(angle) + R.col(1) * std::sin(angle)) * rng.uniform(1.3, 2.0);
        StretchFaceInputs in = random_face(rng, F);
        in.stiffness.y = 0.25f * in.stiffness.x;
        const VecX x = stack(in.x);
        const EnergyFn f = [&](const VecX &y) { return face_energy_ref(in, y); };
        const MatX exact = fd_hessian(f, x, 1e-4);
        ASSERT_GT(Eigen::SelfAdjointEigenSolver<MatX>(exact).eigenvalues()(0), -1e-4 * exact.norm()) << trial;
        EXPECT_LT(rel_diff(dense_hessian(stretch_face_gradient_hessian(in)), exact), 2e-4) << trial;
    }
}

TEST(StretchFaceElement, WorkedValues) {
    const float2x2 eye = float2x2::identity();
    // Rest shape: zero energy and gradient, vertex block (0, 0) = [[2, 1, 0], [1, 2, 0], [0, 0, 0]].
    StretchFaceInputs rest{{float3(0, 0, 0), float3(1, 0, 0), float3(0, 1, 0)}, eye, 1.0f, float2(1, 1)};
    EXPECT_EQ(stretch_face_energy(rest).energy, 0.0f);
    const auto r0 = stretch_face_gradient_hessian(rest);
    EXPECT_EQ(dense_gradient(r0).cwiseAbs().maxCoeff(), 0.0);
    Eigen::Matrix3d b00;
    b00 << 2, 1, 0, 1, 2, 0, 0, 0, 0;
    EXPECT_LT((dense3(r0.hessians[0]) - b00).cwiseAbs().maxCoeff(), 1e-6);
    // No stiffness along the face normal anywhere.
    const MatX H0 = dense_hessian(r0);
    for (int i = 0; i < 3; ++i) EXPECT_LT(H0.row(3 * i + 2).cwiseAbs().maxCoeff(), 1e-6);

    // Columns (2, 0, 0) and (0, 3, 0): energy 2.5, gradients (-1, -2, 0), (1, 0, 0), (0, 2, 0),
    // block (0, 0) = [[17/3, 6, 0], [6, 10.5, 0], [0, 0, 7/6]].
    StretchFaceInputs big{{float3(0, 0, 0), float3(2, 0, 0), float3(0, 3, 0)}, eye, 1.0f, float2(1, 1)};
    EXPECT_NEAR(stretch_face_energy(big).energy, 2.5, 1e-6);
    const auto r1 = stretch_face_gradient_hessian(big);
    const Vec3 g_ref[3] = {Vec3(-1, -2, 0), Vec3(1, 0, 0), Vec3(0, 2, 0)};
    for (int i = 0; i < 3; ++i) EXPECT_LT((to_d(r1.gradients[i]) - g_ref[i]).norm(), 1e-6) << i;
    Eigen::Matrix3d b1;
    b1 << 17.0 / 3, 6, 0, 6, 10.5, 0, 0, 0, 7.0 / 6;
    EXPECT_LT((dense3(r1.hessians[0]) - b1).cwiseAbs().maxCoeff(), 1e-5);

    // A rigid rotation leaves the energy and rotates the gradients.
    Rng rng(53);
    const Eigen::Matrix3d R = rng.rotation();
    StretchFaceInputs turned = big;
    for (int i = 0; i < 3; ++i) turned.x[i] = to_f(R * to_d(big.x[i]));
    EXPECT_NEAR(stretch_face_energy(turned).energy, 2.5, 1e-5);
    const auto rt = stretch_face_gradient_hessian(turned);
    for (int i = 0; i < 3; ++i) EXPECT_LT((to_d(rt.gradients[i]) - R * g_ref[i]).norm(), 1e-5) << i;

    // Shear alone (k_st = 0) for f0 = (1, 0, 0), f1 = (0.5, 1, 0), k_sh = 1: eigenvalues lambda,
    // 0.5 twice, 0 three times (the two of -0.5 clamped).
    const FaceDeformation sheared = face_deformation(float3(0, 0, 0), float3(1, 0, 0), float3(0.5f, 1, 0), eye);
    const VecX ev = Eigen::SelfAdjointEigenSolver<MatX>(dense6(face_projected_hessian(sheared, 0.0f, 1.0f))).eigenvalues();
    const double expected[6] = {0, 0, 0, 0.5, 0.5, 2.5447270864500684};
    for (int i = 0; i < 6; ++i) EXPECT_NEAR(ev(i), expected[i], 1e-5) << i;
}

TEST(StretchFaceMatrix, VertexMappingFormsAgreeAndStaySymmetric) {
    Rng rng(54);
    for (int trial = 0; trial < 10; ++trial) {
        const StretchFaceInputs in = random_face(rng, random_F(rng));
        const FaceDeformation d = face_deformation(in.x[0], in.x[1], in.x[2], in.inv_rest_shape);
        const FaceMat6 hf = face_projected_hessian(d, in.stiffness.x, in.stiffness.y);
        const FaceMat9 summed = dsl_face_hessian_to_vertices(dsl_face_jacobian(in.inv_rest_shape), hf, in.rest_area);
        const FaceMat9 direct = stretch_face_vertex_hessian(in.inv_rest_shape, hf, in.rest_area);
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j) {
                for (int c = 0; c < 3; ++c)
                    for (int r = 0; r < 3; ++r) ASSERT_EQ(summed.block[i][j][c][r], direct.block[i][j][c][r]);
                EXPECT_LT((dense3(direct.block[j][i]) - dense3(direct.block[i][j]).transpose()).cwiseAbs().maxCoeff(),
                          1e-5 * dense3(direct.block[i][i]).cwiseAbs().maxCoeff());
            }
    }
}

TEST(StretchFaceMatrix, SignAndNormalise) {
    struct Case {
        float x, sign;
    };
    const Case cases[] = {{0.0f, 0.0f}, {-0.0f, 0.0f}, {kNaN, 0.0f}, {1e-30f, 1.0f}, {kInf, 1.0f}, {-3.0f, -1.0f}, {-kInf, -1.0f}};
    for (const Case &c : cases) EXPECT_EQ(dsl_sign(c.x), c.sign) << c.x;
    const FaceVec6 zero{};
    EXPECT_TRUE(std::isnan(dsl_vec6_normalize(zero).half[0].x));
    const FaceVec6 v{{float3(3, 0, 0), float3(0, 4, 0)}};
    EXPECT_FLOAT_EQ(dsl_vec6_squared_norm(dsl_vec6_normalize(v)), 1.0f);
}

// ---------------------------------------------------------------------------------------
namespace {
const GroundParams kPenalty{0.0f, 1000.0f, 0u, true};
const GroundParams kBarrier{0.0f, 1000.0f, 1u, true};

double contact_ref(double d, double d_hat, double kappa, bool barrier) {
    if (d >= d_hat) return 0;
    return barrier ? -kappa * (d - d_hat) * (d - d_hat) * std::log(d / d_hat) : 0.5 * kappa * (d - d_hat) * (d - d_hat);
}
// Lagged friction with the normal force of the contact law at the step-start height.
double ground_energy_ref(const GroundVertexInputs &v, const GroundParams &p, const VecX &x) {
    const double kappa = double(v.area) * p.stiffness;
    const bool barrier = p.contact_energy_type != 0;
    const double d = x(1) - p.floor_y - v.thickness;
    const double ds = double(v.x_start.y) - p.floor_y - v.thickness;
    double e = contact_ref(d, v.d_hat, kappa, barrier);
    if (ds < v.d_hat) {
        const double h = 1e-7;
        const double force = (contact_ref(ds + h, v.d_hat, kappa, barrier) - contact_ref(ds - h, v.d_hat, kappa, barrier)) / (2 * h);
        const double lambda = -force * v.friction_mu;
        // The displacement since the step start plus the carry (tangential).
        const double ux = x(0) - v.x_start.x + v.carry.x, uz = x(2) - v.x_start.z + v.carry.z;
        const double y = std::sqrt(ux * ux + uz * uz), eps = kGroundFrictionEps;
        e += lambda * (y < eps ? y * y / eps - y * y * y / (3 * eps * eps) : y - eps / 3);
    }
    return e;
}
}  // namespace

TEST(GroundCollisionElement, ContactAndFrictionMatchReference) {
    Rng rng(61);
    // (contact law, slip below or above the mollifier width)
    for (const GroundParams &p : {kPenalty, kBarrier})
        for (double slip : {3e-5, 2e-3})
            for (int trial = 0; trial < 5; ++trial) {
                GroundVertexInputs v;
                v.area = float(rng.uniform(0.5, 2));
                v.d_hat = 1e-2f;
                v.thickness = 1e-3f;
                v.friction_mu = float(rng.uniform(0.1, 0.5));
                v.x_start = float3(float(rng.uniform(-1e-3, 1e-3)), float(1e-3 + rng.uniform(2e-3, 8e-3)),
                                   float(rng.uniform(-1e-3, 1e-3)));
                const double phi = rng.uniform(0, 6.28);
                v.x = v.x_start + float3(float(slip * std::cos(phi)), float(rng.uniform(-1e-3, 1e-3)),
                                         float(slip * std::sin(phi)));
                const VecX x = to_d(v.x);
                const EnergyFn f = [&](const VecX &y) { return ground_energy_ref(v, p, y); };
                ::testing::Message msg;
                msg << "type " << p.contact_energy_type << " slip " << slip << " trial " << trial;
                const GroundVertexEnergy e = ground_vertex_energy(v, p);
                EXPECT_EQ(e.status, kElementOk) << msg;
                EXPECT_NEAR(e.contact + e.friction, f(x), 1e-4 * std::abs(f(x))) << msg;
                const GroundVertexGradientHessian r = ground_vertex_gradient_hessian(v, p);
                EXPECT_TRUE(r.touched) << msg;
                EXPECT_LT(rel_diff(to_d(r.gradient), fd_gradient(f, x, 1e-8)), 1e-3) << msg;
                const MatX H = dense3(r.hessian);
                EXPECT_LT(rel_diff(H, fd_hessian(f, x, slip * 1e-2)), 1e-3) << msg;
                expect_symmetric_psd(H, 1e-6, "ground");
            }
}

TEST(GroundCollisionElement, WorkedValuesAtHalfActivationDistance) {
    const float d_hat = 0.01f, area = 2.0f;
    const double kappa = area * 1000.0, dh = d_hat;
    GroundVertexInputs v;
    v.area = area;
    v.d_hat = d_hat;
    v.thickness = 0.0f;
    v.friction_mu = 0.0f;
    v.x = v.x_start = float3(0.3f, d_hat / 2, 0.1f);
    struct Case {
        GroundParams p;
        double g, h, energy;
    };
    const Case cases[] = {
        {kPenalty, -kappa * dh / 2, kappa, kappa * dh * dh / 8},
        {kBarrier, kappa * dh / 2 * (2 * std::log(0.5) - 1), kappa * (5 + 2 * std::log(2.0)), kappa * dh * dh / 4 * std::log(2.0)},
    };
    for (const Case &c : cases) {
        const auto r = ground_vertex_gradient_hessian(v, c.p);
        EXPECT_TRUE(r.touched);
        EXPECT_NEAR(r.gradient.y, c.g, 1e-5 * std::abs(c.g));
        EXPECT_EQ(r.gradient.x, 0.0f);
        EXPECT_EQ(r.gradient.z, 0.0f);
        MatX h_ref = MatX::Zero(3, 3);
        h_ref(1, 1) = c.h;
        EXPECT_LT((dense3(r.hessian) - h_ref).cwiseAbs().maxCoeff(), 1e-5 * c.h);
        EXPECT_NEAR(ground_vertex_energy(v, c.p).contact, c.energy, 1e-5 * c.energy);
    }
}

TEST(GroundCollisionElement, ActivationFixedVerticesAndFrictionOnly) {
    GroundVertexInputs v;
    v.area = 1.0f;
    v.d_hat = 0.01f;
    v.friction_mu = 0.3f;
    for (const GroundParams &p : {kPenalty, kBarrier}) {
        // d = d_hat exactly, now and at the step start: inactive.
        v.x = v.x_start = float3(0.0f, 0.01f, 0.0f);
        auto r = ground_vertex_gradient_hessian(v, p);
        EXPECT_FALSE(r.touched);
        EXPECT_EQ(ground_vertex_energy(v, p).contact, 0.0f);
        // Step start inside the activation distance, current position above it: friction only.
        v.x_start = float3(0.0f, 0.005f, 0.0f);
        v.x = float3(0.01f, 0.02f, 0.0f);
        r = ground_vertex_gradient_hessian(v, p);
        EXPECT_TRUE(r.touched);
        EXPECT_GT(r.gradient.x, 0.0f);
        EXPECT_EQ(r.gradient.y, 0.0f);
        const GroundVertexEnergy e = ground_vertex_energy(v, p);
        EXPECT_EQ(e.contact, 0.0f);
        EXPECT_GT(e.friction, 0.0f);
        // A fixed vertex and a switched-off floor contribute nothing.
        v.x = float3(0.0f, 0.001f, 0.0f);
        v.fixed = true;
        EXPECT_FALSE(ground_vertex_gradient_hessian(v, p).touched);
        v.fixed = false;
        GroundParams off = p;
        off.use_floor = false;
        EXPECT_FALSE(ground_vertex_gradient_hessian(v, off).touched);
        EXPECT_EQ(ground_vertex_energy(v, off).contact, 0.0f);
    }
    // At rest on the ground the friction keeps its stiffness: lambda (2/eps) P, no force.
    v.x = v.x_start = float3(0.0f, 0.005f, 0.0f);
    const auto r = ground_vertex_gradient_hessian(v, kPenalty);
    const double lambda = 1000.0 * 0.005 * 0.3;
    EXPECT_NEAR(r.hessian[0][0], lambda * 2 / kGroundFrictionEps, 1e-3 * lambda / kGroundFrictionEps);
    EXPECT_NEAR(r.hessian[2][2], lambda * 2 / kGroundFrictionEps, 1e-3 * lambda / kGroundFrictionEps);
    EXPECT_EQ(r.gradient.x, 0.0f);
}

// In a step's first Newton iteration (zero displacement) the friction Hessian follows the
// vertex's slip over the last step, h v_start: the secant stiffness lambda f1(y)/y P when it
// slid steadily (normal part at most 1 % of the tangential one), the sticking limit
// lambda (2/eps) P at rest, on an impact and on a lift-off. The contact part, the gradient and
// the energy are those of any other iteration, and later iterations ignore the velocity.
TEST(GroundCollisionElement, FirstIterationFrictionHessianFollowsTheLastStepSlip) {
    const double eps = kGroundFrictionEps, h = 0.01;
    const Vec3 t = Vec3(0.6, 0.0, 0.8);  // unit tangent
    struct Case {
        const char *what;
        double slip;    // tangential length of h v_start
        double normal;  // its vertical part, as a fraction of slip
        bool steady;
    } cases[] = {{"at rest", 0.0, 0.0, false},
                 {"slow steady slip", 0.4 * eps, 0.0, true},
                 {"steady slip", 20 * eps, -0.005, true},
                 {"impact", 20 * eps, -0.05, false},
                 {"lift-off", 20 * eps, 0.05, false}};
    for (const GroundParams &base : {kPenalty, kBarrier})
        for (const Case &c : cases) {
            SCOPED_TRACE(::testing::Message() << c.what << ", type " << base.contact_energy_type);
            GroundVertexInputs v;
            v.area = 1.5f;
            v.d_hat = 0.01f;
            v.thickness = 1e-3f;
            v.friction_mu = 0.5f;
            v.x = v.x_start = float3(0.2f, 0.005f, -0.1f);
            v.v_start = to_f(Vec3(t * c.slip + Vec3(0.0, c.normal * c.slip, 0.0)) / h);
            GroundParams first = base, later = base;
            first.first_iteration = true;
            first.dt = later.dt = float(h);
            // Double-precision references: the normal force and the contact stiffness by
            // central differences of the contact law at the (shared) current and start height.
            const double kappa = double(v.area) * base.stiffness, d = double(v.x.y) - v.thickness, dd = 1e-6;
            const bool barrier = base.contact_energy_type != 0;
            auto law = [&](double y) { return contact_ref(y, v.d_hat, kappa, barrier); };
            const double lambda = -(law(d + dd) - law(d - dd)) / (2 * dd) * v.friction_mu;
            const double contact_h = (law(d + dd) - 2 * law(d) + law(d - dd)) / (dd * dd);
            const double y = c.slip;
            const double stiffness = !c.steady ? 2 * lambda / eps : y < eps ? lambda * (2 / eps - y / (eps * eps)) : lambda / y;
            Eigen::Matrix3d expected = stiffness * (Eigen::Matrix3d::Identity() - Vec3::UnitY() * Vec3::UnitY().transpose());
            expected(1, 1) = contact_h;

            const GroundVertexGradientHessian r = ground_vertex_gradient_hessian(v, first);
            const GroundVertexGradientHessian r_later = ground_vertex_gradient_hessian(v, later);
            ASSERT_EQ(r.status, kElementOk);
            EXPECT_LT((dense3(r.hessian) - expected).norm(), 2e-3 * expected.norm());
            expect_symmetric_psd(dense3(r.hessian), 1e-6, "first-iteration ground");
            EXPECT_EQ(r.gradient, r_later.gradient);
            EXPECT_EQ(ground_vertex_energy(v, first).friction, ground_vertex_energy(v, later).friction);
            // Sliding faster than eps, the linear model's friction force at the last slip is
            // the Coulomb force lambda, not many times it.
            if (c.steady && y >= eps) {
                EXPECT_NEAR((dense3(r.hessian) * (t * y)).norm(), lambda, 2e-3 * lambda);
            }
            // Later iterations do not read the velocity.
            GroundVertexInputs still = v;
            still.v_start = float3(0.0f);
            EXPECT_EQ(dense3(ground_vertex_gradient_hessian(still, later).hessian), dense3(r_later.hessian));
        }
}

// A vertex carrying a friction anchor: the carried force, in the first iteration (at the
// step start) and later ones, is the gradient of the friction energy of the displacement
// carry + (x - x_start), and the Hessian its second derivative (in the first iteration at
// the carry itself); at the step start the force is lambda f1(|c|) along the carry.
TEST(GroundCollisionElement, CarriedFrictionForceIsTheGradientOfTheFrictionEnergy) {
    Rng rng(63);
    const double eps = kGroundFrictionEps;
    for (const GroundParams &base : {kPenalty, kBarrier})
        for (const double carried : {0.3 * eps, 0.9 * eps})
            for (const double moved : {0.0, 0.2 * eps})
                for (const bool first : {true, false}) {
                    if (first && moved != 0.0) continue;  // the first iteration is at the step start
                    SCOPED_TRACE(::testing::Message() << "type " << base.contact_energy_type << " carry " << carried
                                                      << " move " << moved << (first ? " first" : " later"));
                    GroundVertexInputs v;
                    v.area = float(rng.uniform(0.5, 2));
                    v.d_hat = 1e-2f;
                    v.thickness = 1e-3f;
                    v.friction_mu = 0.5f;
                    v.x_start = float3(0.1f, float(1e-3 + rng.uniform(2e-3, 8e-3)), -0.2f);
                    const double phi = rng.uniform(0, 6.28), psi = rng.uniform(0, 6.28);
                    v.carry = float3(float(carried * std::cos(phi)), 0.0f, float(carried * std::sin(phi)));
                    v.x = v.x_start + float3(float(moved * std::cos(psi)), 0.0f, float(moved * std::sin(psi)));
                    v.v_start = float3(0.3f, 0.0f, 0.0f);  // a slip the carry takes precedence over
                    GroundParams p = base;
                    p.first_iteration = first;
                    p.dt = 0.01f;
                    // The friction energy alone: the reference without the contact part.
                    const EnergyFn friction = [&](const VecX &y) {
                        VecX at_start = y;
                        at_start(1) = v.x_start.y;  // the contact part then cancels
                        GroundVertexInputs no_friction = v;
                        no_friction.friction_mu = 0.0f;
                        return ground_energy_ref(v, p, at_start) - ground_energy_ref(no_friction, p, at_start);
                    };
                    v.x.y = v.x_start.y;
                    const VecX x = to_d(v.x);
                    EXPECT_NEAR(ground_vertex_energy(v, p).friction, friction(x), 1e-4 * friction(x));
                    const GroundVertexGradientHessian r = ground_vertex_gradient_hessian(v, p);
                    ASSERT_EQ(r.status, kElementOk);
                    GroundVertexInputs without = v;
                    without.friction_mu = 0.0f;
                    const GroundVertexGradientHessian contact = ground_vertex_gradient_hessian(without, p);
                    const Vec3 g = to_d(r.gradient) - to_d(contact.gradient);
                    const MatX H = dense3(r.hessian) - dense3(contact.hessian);
                    const VecX g_ref = fd_gradient(friction, x, 1e-9);
                    EXPECT_LT(rel_diff(g, g_ref), 1e-3);
                    const MatX H_ref = fd_hessian(friction, x, 1e-7);
                    EXPECT_LT((H - H_ref).block(0, 0, 3, 3).norm(), 2e-3 * H_ref.norm());
                    if (moved != 0.0) continue;
                    // At the step start: lambda f1(|c|) along the carry, lambda from the contact
                    // law's force at the start height (central differences).
                    const double kappa = double(v.area) * p.stiffness, ds = double(v.x_start.y) - v.thickness;
                    const bool barrier = p.contact_energy_type != 0;
                    auto law = [&](double y) { return contact_ref(y, v.d_hat, kappa, barrier); };
                    const double lambda = -(law(ds + 1e-7) - law(ds - 1e-7)) / 2e-7 * v.friction_mu;
                    const double y = carried, f1 = 2 * y / eps - y * y / (eps * eps);
                    EXPECT_LT(rel_diff(g, Vec3(lambda * f1 * to_d(v.carry) / y)), 1e-3);
                }
    // The energy is continuous down to zero slip: a carry just below and just above 1e-6 m
    // (where the friction gradient's own cut-off lies) gives w f0(y) on either side.
    GroundVertexInputs v;
    v.area = 1.0f;
    v.d_hat = 1e-2f;
    v.friction_mu = 0.5f;
    v.x = v.x_start = float3(0.2f, 0.004f, -0.1f);
    const double w = ground_friction_weight(v, kBarrier);
    for (const double y : {0.99e-6, 1.01e-6}) {
        v.carry = float3(float(0.6 * y), 0.0f, float(0.8 * y));
        const double f0 = y * y / eps - y * y * y / (3 * eps * eps);
        EXPECT_NEAR(ground_vertex_energy(v, kBarrier).friction, w * f0, 1e-4 * w * f0) << y;
    }
}

// The anchor a vertex leaves at the end of a step, from the anchor it started the step with
// and its motion: a vertex at rest over the step before, or one that already carried an
// anchor, anchors its total tangential displacement while that stays below the smoothing
// length, with the step's weight; one that slid in, moved beyond the smoothing length, is
// out of the band, fixed, or on a switched-off floor, leaves none.
TEST(GroundCollisionElement, AnchorsFollowTheRestAndHoldRules) {
    const float eps = kGroundFrictionEps, h = 0.01f;
    GroundVertexInputs base;
    base.area = 1.0f;
    base.d_hat = 0.01f;
    base.thickness = 1e-3f;
    base.friction_mu = 0.5f;
    base.x_start = float3(0.2f, 0.004f, -0.1f);
    GroundParams p = kBarrier;
    p.dt = h;
    const float w = ground_friction_weight(base, p);
    ASSERT_GT(w, 0.0f);
    const float3 t(0.6f, 0.0f, 0.8f);  // unit tangent
    struct Case {
        const char *what;
        float last_slip;   // tangential, of h v_start, in eps
        float carried;     // the anchor's displacement along t, in eps (0: no anchor)
        float moved;       // the step's tangential move along t, in eps
        float vertical;    // the step's vertical move, in eps
        float height;      // step-start height (0: base)
        bool fixed, floor_off;
        bool anchors;
    } cases[] = {
        {"at rest, small move", 0.05f, 0.0f, 0.5f, 0.0f, 0.0f, false, false, true},
        {"at rest, held still", 0.0f, 0.0f, 0.0f, 0.3f, 0.0f, false, false, true},
        {"slid in", 0.5f, 0.0f, 0.2f, 0.0f, 0.0f, false, false, false},
        {"anchored, sliding in", 0.5f, 0.4f, 0.2f, 0.0f, 0.0f, false, false, true},
        {"anchored, moved past eps", 0.0f, 0.6f, 0.5f, 0.0f, 0.0f, false, false, false},
        {"at rest, moved past eps", 0.0f, 0.0f, 1.2f, 0.0f, 0.0f, false, false, false},
        {"above the band", 0.0f, 0.4f, 0.1f, 0.0f, 0.02f, false, false, false},
        {"fixed", 0.0f, 0.4f, 0.1f, 0.0f, 0.0f, true, false, false},
        {"floor off", 0.0f, 0.4f, 0.1f, 0.0f, 0.0f, false, true, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        GroundVertexInputs v = base;
        if (c.height != 0.0f) v.x_start.y = c.height;
        v.fixed = c.fixed;
        GroundParams q = p;
        q.use_floor = !c.floor_off;
        v.v_start = t * (c.last_slip * eps / h) + float3(0.0f, -0.2f, 0.0f);  // also settling
        const float4 anchor = c.carried > 0.0f ? float4(t * (c.carried * eps), w) : float4(0.0f);
        const float4 step = ground_friction_step_carry(v, q, anchor);
        // Under the same weight the carry is the anchor's displacement; without friction
        // contact there is none.
        const bool in_contact = !c.fixed && !c.floor_off && c.height == 0.0f;
        EXPECT_LT(length(step.xyz() - (in_contact ? anchor.xyz() : float3(0.0f))), 1e-6f * eps);
        v.x = v.x_start + t * (c.moved * eps) + float3(0.0f, c.vertical * eps, 0.0f);
        const float4 next = ground_friction_anchor_at_step_end(v, q, step);
        if (!c.anchors) {
            EXPECT_EQ(next[3], 0.0f);
            EXPECT_EQ(length(next.xyz()), 0.0f);
            continue;
        }
        EXPECT_EQ(next[3], w);
        const float3 u = t * ((c.carried + c.moved) * eps);  // tangential: the vertical move is left out
        EXPECT_LT(length(next.xyz() - u), 1e-3f * eps);  // the float spacing of the 0.2 m coordinates
    }
    // A changed weight keeps the anchor's displacement: the force follows the step's weight,
    // also where it is smaller than the force the anchor held.
    for (const float ratio : {0.5f, 0.8f, 2.0f}) {
        SCOPED_TRACE(::testing::Message() << "w0 / w = " << ratio);
        const float4 anchor(t * (0.5f * eps), ratio * w);
        const float4 step = ground_friction_step_carry(base, p, anchor);
        EXPECT_EQ(step[3], 1.0f);
        EXPECT_LT(length(step.xyz() - anchor.xyz()), 1e-6f * eps);
    }
    // The carry is tangential: a vertical part of an anchor is left out.
    const float4 tilted(t * (0.5f * eps) + float3(0.0f, 0.2f * eps, 0.0f), w);
    EXPECT_LT(length(ground_friction_step_carry(base, p, tilted).xyz() - t * (0.5f * eps)), 1e-6f * eps);
}

TEST(GroundCollisionElement, FrictionBlocksArePositiveSemiDefinite) {
    Rng rng(62);
    for (int trial = 0; trial < 30; ++trial) {
        const float3 n = to_f(Vec3::Random().normalized());
        const float eps = 1e-3f;
        const float3 u = rng.vec(-1, 1) * float(std::pow(10.0, rng.uniform(-4.5, -1.5)));
        const FrictionGradientHessian f = friction_gradient_hessian(float(rng.uniform(0, 10)), n, u, eps);
        expect_symmetric_psd(dense3(f.hessian), 1e-5, "friction");
        EXPECT_LT(std::abs(dot(f.gradient, n)), 1e-4f * std::max(1.0f, length(f.gradient)));
    }
}

TEST(GroundCollisionElement, AffineVertexMapsWithHomogeneousWeights) {
    // A vertex of a body at p + X a1 + Y a2 + Z a3: energy E(x) of the vertex pulled back
    // to the body's 12 coordinates has gradient w_i G and blocks w_i w_j B.
    const float3 X(0.5f, -1.0f, 2.0f);
    const float3 G(1, 2, 3);
    const float3x3 B = nuvra::make_float3x3(float3(2, 0.5f, 0), float3(0.5f, 3, 0), float3(0, 0, 1));
    const auto r = ground_affine_vertex_to_body(X, G, B);
    MatX J = MatX::Zero(3, 12);
    const double w[4] = {1, X.x, X.y, X.z};
    for (int i = 0; i < 4; ++i) J.block<3, 3>(0, 3 * i) = w[i] * Eigen::Matrix3d::Identity();
    EXPECT_LT((dense_gradient(r) - J.transpose() * to_d(G)).cwiseAbs().maxCoeff(), 1e-6);
    EXPECT_LT((dense_hessian(r) - J.transpose() * dense3(B) * J).cwiseAbs().maxCoeff(), 1e-6);
}

// ---------------------------------------------------------------------------------------
// Invalid inputs are reported through the status and never reach the outputs as NaN.
TEST(EnergyElementFaults, NonFiniteInputsAreFlaggedAndZeroed) {
    const float3 nan3(kNaN, 0, 0);
    const InertiaSwitches on;
    const float2x2 eye = float2x2::identity();
    // A collinear rest triangle has no inverse rest shape.
    const float2x2 degenerate = nuvra::inverse(nuvra::make_float2x2(float2(1, 0), float2(2, 0)));
    ASSERT_FALSE(is_finite(degenerate));

    struct Case {
        const char *what;
        uint expected;
        std::function<uint()> gradient_status;  // also checks that the outputs are zero
        std::function<ElementEnergy()> energy;
    };
    auto check = [](auto r) {
        EXPECT_TRUE(all_zero(r));
        return r.status;
    };
    const StretchFaceInputs face_ok{{float3(0, 0, 0), float3(1, 0, 0), float3(0, 1, 0)}, eye, 0.5f, float2(1, 1)};
    StretchFaceInputs face_nan = face_ok, face_degenerate = face_ok, face_poisson = face_ok;
    face_nan.x[1] = nan3;
    face_degenerate.inv_rest_shape = degenerate;
    face_degenerate.rest_area = 0.0f;
    face_poisson.stiffness.y = kInf;  // Poisson ratio 0.5
    const BendingInputs bend_ok{{float3(0, 0, 0), float3(1, 0, 0), float3(0.5f, 1, 0.3f), float3(0.5f, -1, 0)}, 0.1f, 1, 1, 1};
    BendingInputs bend_nan = bend_ok, bend_edge = bend_ok;
    bend_nan.x[3] = nan3;
    bend_edge.weight = kInf;  // zero-length rest edge
    const SpringInputs spring_nan{nan3, float3(1, 0, 0), 1, 1}, spring_rest{float3(0, 0, 0), float3(1, 0, 0), kNaN, 1};
    const SoftInertiaInputs soft_nan{nan3, float3(0, 0, 0), 1, 1, 0.01f}, soft_dt{float3(1, 0, 0), float3(0, 0, 0), 1, 1, 0.0f};
    AbdInertiaInputs abd_nan;
    abd_nan.dt = 0.01f;
    abd_nan.q[2] = nan3;
    const AbdOrthoInputs ortho_nan{{float3(1, 0, 0), nan3, float3(0, 0, 1)}, 1, 1};

    const Case cases[] = {
        {"face NaN position", kElementBadInput, [&] { return check(stretch_face_gradient_hessian(face_nan)); },
         [&] { return stretch_face_energy(face_nan); }},
        {"face degenerate rest", kElementBadRest, [&] { return check(stretch_face_gradient_hessian(face_degenerate)); },
         [&] { return stretch_face_energy(face_degenerate); }},
        {"face infinite shear stiffness", kElementBadRest, [&] { return check(stretch_face_gradient_hessian(face_poisson)); },
         [&] { return stretch_face_energy(face_poisson); }},
        {"bending NaN position", kElementBadInput, [&] { return check(bending_gradient_hessian(bend_nan)); },
         [&] { return bending_energy(bend_nan); }},
        {"bending zero rest edge", kElementBadRest, [&] { return check(bending_gradient_hessian(bend_edge)); },
         [&] { return bending_energy(bend_edge); }},
        {"spring NaN position", kElementBadInput, [&] { return check(spring_gradient_hessian(spring_nan)); },
         [&] { return spring_energy(spring_nan); }},
        {"spring NaN rest length", kElementBadRest, [&] { return check(spring_gradient_hessian(spring_rest)); },
         [&] { return spring_energy(spring_rest); }},
        {"soft inertia NaN position", kElementBadInput, [&] { return check(soft_inertia_gradient_hessian(soft_nan, on)); },
         [&] { return soft_inertia_energy(soft_nan, on); }},
        {"soft inertia zero step", kElementBadInput, [&] { return check(soft_inertia_gradient_hessian(soft_dt, on)); },
         [&] { return soft_inertia_energy(soft_dt, on); }},
        {"affine inertia NaN position", kElementBadInput, [&] { return check(abd_inertia_gradient_hessian(abd_nan, on)); },
         [&] { return abd_inertia_energy(abd_nan, on); }},
        {"orthogonality NaN axis", kElementBadInput, [&] { return check(abd_ortho_gradient_hessian(ortho_nan)); },
         [&] { return abd_ortho_energy(ortho_nan); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.gradient_status(), c.expected);
        const ElementEnergy e = c.energy();
        EXPECT_EQ(e.status, c.expected);
        // Bad input: +inf, so a line search rejects the state; bad rest data: the element is left out.
        EXPECT_EQ(e.energy, c.expected == kElementBadRest ? 0.0f : kInf);
        EXPECT_STRNE(element_status_message(e.status), "ok");
    }
    EXPECT_EQ(stretch_face_gradient_hessian(face_ok).status, kElementOk);
    EXPECT_EQ(bending_gradient_hessian(bend_ok).status, kElementOk);
}

TEST(EnergyElementFaults, BarrierAtOrBelowThePlaneIsSingular) {
    GroundVertexInputs v;
    v.area = 1.0f;
    v.d_hat = 0.01f;
    v.friction_mu = 0.2f;
    // (position height, step-start height, energy infinite): below the plane, on it, step start
    // below it; a height of 1e-30 overflows the second derivative while the energy stays finite.
    struct Case {
        float y, y_start;
        bool infinite_energy;
    };
    const Case cases[] = {{-0.001f, 0.005f, true}, {0.0f, 0.005f, true}, {0.005f, -0.002f, true}, {1e-30f, 0.005f, false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(::testing::Message() << c.y << " " << c.y_start);
        v.x = float3(0.0f, c.y, 0.0f);
        v.x_start = float3(0.0f, c.y_start, 0.0f);
        const auto r = ground_vertex_gradient_hessian(v, kBarrier);
        EXPECT_EQ(r.status, kElementSingular);
        EXPECT_FALSE(r.touched);
        EXPECT_EQ(dense3(r.hessian).cwiseAbs().maxCoeff(), 0.0);
        EXPECT_EQ(length(r.gradient), 0.0f);
        const GroundVertexEnergy e = ground_vertex_energy(v, kBarrier);
        if (c.infinite_energy) {
            EXPECT_EQ(e.status, kElementSingular);
            EXPECT_EQ(e.contact, kInf);
        } else {
            EXPECT_EQ(e.status, kElementOk);
            EXPECT_TRUE(std::isfinite(e.contact) && e.contact > 0.0f);
        }
        // The penalty has no singularity: below the plane it simply pushes up.
        const auto p = ground_vertex_gradient_hessian(v, kPenalty);
        EXPECT_EQ(p.status, kElementOk);
        EXPECT_TRUE(is_finite(p.gradient) && is_finite(p.hessian));
    }
    v.x = float3(kNaN, 0.005f, 0.0f);
    EXPECT_EQ(ground_vertex_gradient_hessian(v, kPenalty).status, kElementBadInput);
    EXPECT_EQ(ground_vertex_energy(v, kPenalty).contact, kInf);
}

TEST(EnergyElementFaults, CollapsedFaceStaysFinite) {
    // Two or three coincident vertices: a column of F vanishes. The face keeps a finite energy,
    // no force from the collapsed column, and a positive semi-definite Hessian.
    const float2x2 eye = float2x2::identity();
    const StretchFaceInputs faces[] = {
        {{float3(0, 0, 0), float3(0, 0, 0), float3(0, 1.5f, 0)}, eye, 0.5f, float2(1, 2)},
        {{float3(1, 2, 3), float3(1, 2, 3), float3(1, 2, 3)}, eye, 0.5f, float2(1, 2)},
        {{float3(0, 0, 0), float3(1e-30f, 0, 0), float3(0, 0.5f, 0)}, eye, 0.5f, float2(1, 2)},
    };
    for (const StretchFaceInputs &in : faces) {
        const auto r = stretch_face_gradient_hessian(in);
        EXPECT_EQ(r.status, kElementOk);
        EXPECT_TRUE(r.outputs_finite());
        expect_symmetric_psd(dense_hessian(r), 1e-6, "collapsed face");
        const ElementEnergy e = stretch_face_energy(in);
        EXPECT_EQ(e.status, kElementOk);
        EXPECT_TRUE(std::isfinite(e.energy));
        EXPECT_LT((to_d(r.gradients[0]) + to_d(r.gradients[1]) + to_d(r.gradients[2])).norm(), 1e-6);
    }
}

// ---------------------------------------------------------------------------------------
// The element functions run unchanged inside thread kernels.
TEST(EnergyElementKernels, DeviceAndHostAgree) {
    using namespace nuvra::compute;
    Context ctx("");
    Device device = ctx.create_device("cpu");
    Stream stream = device.create_stream();
    Rng rng(71);
    const uint n = 300;
    std::vector<float3> x(3 * n);
    std::vector<float2x2> dm(n);
    std::vector<float> area(n);
    std::vector<float2> stiff(n);
    for (uint f = 0; f < n; ++f) {
        const StretchFaceInputs in = random_face(rng, random_F(rng));
        for (int i = 0; i < 3; ++i) x[3 * f + i] = in.x[i];
        dm[f] = in.inv_rest_shape;
        area[f] = in.rest_area;
        stiff[f] = in.stiffness;
    }
    auto bx = device.create_buffer<float3>(3 * n);
    auto bdm = device.create_buffer<float2x2>(n);
    auto barea = device.create_buffer<float>(n);
    auto bstiff = device.create_buffer<float2>(n);
    auto bgrad = device.create_buffer<float3>(3 * n);
    auto bhess = device.create_buffer<float3x3>(9 * n);
    auto benergy = device.create_buffer<float>(n);
    auto kernel = device.compile([](uint f, BufferView<float3> x, BufferView<float2x2> dm, BufferView<float> area,
                                    BufferView<float2> stiff, BufferView<float3> grad, BufferView<float3x3> hess,
                                    BufferView<float> energy) {
        const StretchFaceInputs in{{x[3 * f], x[3 * f + 1], x[3 * f + 2]}, dm[f], area[f], stiff[f]};
        const auto r = stretch_face_gradient_hessian(in);
        for (uint i = 0; i < 3; ++i) grad[3 * f + i] = r.gradients[i];
        for (uint b = 0; b < 9; ++b) hess[9 * f + b] = r.hessians[b];
        energy[f] = stretch_face_energy(in).energy;
    });
    std::vector<float3> grad(3 * n);
    std::vector<float3x3> hess(9 * n);
    std::vector<float> energy(n);
    stream << bx.copy_from(x.data()) << bdm.copy_from(dm.data()) << barea.copy_from(area.data())
           << bstiff.copy_from(stiff.data())
           << kernel(bx.view(), bdm.view(), barea.view(), bstiff.view(), bgrad.view(), bhess.view(), benergy.view())
                  .dispatch(n)
           << bgrad.copy_to(grad.data()) << bhess.copy_to(hess.data()) << benergy.copy_to(energy.data())
           << synchronize();
    for (uint f = 0; f < n; ++f) {
        const StretchFaceInputs in{{x[3 * f], x[3 * f + 1], x[3 * f + 2]}, dm[f], area[f], stiff[f]};
        const auto r = stretch_face_gradient_hessian(in);
        ASSERT_EQ(energy[f], stretch_face_energy(in).energy) << f;
        for (uint i = 0; i < 3; ++i) ASSERT_EQ(grad[3 * f + i], r.gradients[i]) << f;
        for (uint b = 0; b < 9; ++b) ASSERT_EQ(hess[9 * f + b], r.hessians[b]) << f;
    }
}
