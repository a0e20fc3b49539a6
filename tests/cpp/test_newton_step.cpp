// The Newton frame step: the floor step bound, the line search (collision bound, small
// direction, energy halving, step application, pinned points), the system energy and
// its report, the end conditions of the Newton loop, and the agreement of the device and
// host frame steps on small scenes of cloth, an affine box and the floor.
#include <gtest/gtest.h>

#include <Eigen/Dense>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <map>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include "Solver/CollisionDetector/NarrowPhase/contact_pair_rules.h"
#include "Solver/Energies/ground_collision_element.h"
#include "Solver/SimulationSolver/buffer_transfer.h"
#include "Solver/SimulationSolver/newton_solver.h"
#include "Solver/SimulationSolver/newton_step_math.h"
#include "Solver/Utils/scheduler.h"
#include "log_capture.h"
#include "sim_test_scenes.h"

using namespace tolv;
using nuvra::compute::Buffer;
using nuvra::compute::Device;
using nuvra::compute::Stream;
using tolv::testing::LogCapture;

namespace {

constexpr auto kInfo = spdlog::level::info;
constexpr auto kWarn = spdlog::level::warn;

bool same_bits(const float3 &a, const float3 &b) { return std::memcmp(&a, &b, 12) == 0; }

template <typename T> std::vector<T> download(Stream &stream, const Buffer<T> &b) {
    std::vector<T> h(b.size());
    stream << b.copy_to(h.data()) << nuvra::compute::synchronize();
    return h;
}

size_t count_prefix(const std::vector<std::string> &lines, const std::string &prefix) {
    return size_t(std::count_if(lines.begin(), lines.end(), [&](const std::string &l) { return l.rfind(prefix, 0) == 0; }));
}
size_t count_containing(const std::vector<std::string> &lines, const std::string &text) {
    return size_t(
        std::count_if(lines.begin(), lines.end(), [&](const std::string &l) { return l.find(text) != std::string::npos; }));
}

std::string joined(const std::vector<std::string> &lines) {
    std::string out;
    for (const std::string &l : lines) out += l + "\n";
    return out;
}

double max_distance(const std::vector<float3> &a, const std::vector<float3> &b) {
    EXPECT_EQ(a.size(), b.size());
    double m = 0.0;
    for (size_t i = 0; i < std::min(a.size(), b.size()); ++i) m = std::max(m, double(length(a[i] - b[i])));
    return m;
}

// ---- Step-size gate ---------------------------------------------------------------------

TEST(StepSizeGate, ResolvesOnlyForADirectionStrictlyBeyondSixTimesTheFirst) {
    struct Case {
        const char *what;
        bool adaptive;
        float first, norm;
        bool want;
    };
    const Case cases[] = {
        {"grown beyond six times", true, 1.0f, 6.5f, true},
        {"exactly six times", true, 1.0f, 6.0f, false},
        {"smaller", true, 1.0f, 0.5f, false},
        {"adaptive damping off", false, 1.0f, 100.0f, false},
        {"first direction zero", true, 0.0f, 1.0f, false},
        {"non-finite current norm", true, 1.0f, std::numeric_limits<float>::quiet_NaN(), false},
    };
    for (const Case &c : cases)
        EXPECT_EQ(newton::gate_requires_resolve(c.adaptive, c.first, c.norm, 6.0f), c.want) << c.what;
}

// ---- Floor step bound ------------------------------------------------------------------

TEST(PinLift, PinnedBodyRowsSolveEachBodysBlockAgainstADenseReference) {
    // Three cloth DOFs and two bodies (DOFs 3-6 and 7-10) in one symmetric system: each body's
    // block is a stiff pin (its mass matrix, translation coupled to the columns, times a large
    // weight) plus a softer coupling, and the bodies couple to the cloth DOFs. The lift on a
    // body's rows must be the solve of that body's own 12 x 12 block (read through the probes,
    // both bodies at once), in double precision as Eigen gives it; the cloth rows, a body whose
    // block is singular and bodies coupled to nothing keep what they held.
    constexpr int kDofs = 11, kRows = 3 * kDofs;
    const std::vector<uint> bodies = {3, 7};
    std::mt19937 rng(7);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    Eigen::MatrixXd a = Eigen::MatrixXd::Zero(kRows, kRows);
    for (uint f : bodies) {
        Eigen::Matrix4d mass;
        mass << 1.0, 0.3, -0.2, 0.1, 0.3, 0.4, 0.05, 0.0, -0.2, 0.05, 0.5, 0.02, 0.1, 0.0, 0.02, 0.3;
        Eigen::MatrixXd b(12, 12);
        for (int r = 0; r < 12; ++r)
            for (int c = 0; c < 12; ++c) b(r, c) = u(rng);
        Eigen::MatrixXd block = b * b.transpose();
        for (int i = 0; i < 4; ++i)
            for (int j = 0; j < 4; ++j) block.block(3 * i, 3 * j, 3, 3) += 1e5 * mass(i, j) * Eigen::Matrix3d::Identity();
        a.block(3 * f, 3 * f, 12, 12) = block;
    }
    for (int r = 0; r < 9; ++r)  // cloth rows coupled to both bodies
        for (int c = 9; c < kRows; ++c) a(r, c) = a(c, r) = 10.0 * u(rng);
    for (int r = 0; r < 9; ++r) a(r, r) = 1e3;
    std::vector<float3> rhs(kDofs), lift(kDofs, float3(0.5f, -0.25f, 2.0f));
    for (auto &v : rhs) v = float3(float(u(rng)), float(u(rng)), float(u(rng))) * 100.0f;
    std::vector<float3> out(kDofs);
    auto apply = [&](const std::vector<float3> &probe) -> const std::vector<float3> & {
        for (int r = 0; r < kRows; ++r) {
            double sum = 0.0;
            for (int c = 0; c < kRows; ++c) sum += a(r, c) * probe[c / 3][c % 3];
            out[r / 3][r % 3] = float(sum);
        }
        return out;
    };
    NewtonSolver s;
    s.solve_pinned_body_rows(bodies, rhs, lift, apply);
    for (uint f : bodies) {
        Eigen::VectorXd b(12);
        for (int r = 0; r < 12; ++r) b(r) = rhs[f + r / 3][r % 3];
        const Eigen::VectorXd x = a.block(3 * f, 3 * f, 12, 12).ldlt().solve(b);
        for (int r = 0; r < 12; ++r)
            EXPECT_NEAR(lift[f + r / 3][r % 3], x(r), 1e-4 * x.cwiseAbs().maxCoeff()) << "body at DOF " << f << ", row " << r;
    }
    for (uint k = 0; k < 3; ++k) EXPECT_EQ(lift[k], float3(0.5f, -0.25f, 2.0f)) << "cloth DOF " << k;

    // Bodies coupled to nothing else (no contact: their rows reach no cloth DOF) are left to the
    // solve.
    {
        Eigen::MatrixXd coupled = a;
        a.block(0, 9, 9, kRows - 9).setZero();
        a.block(9, 0, kRows - 9, 9).setZero();
        std::vector<float3> alone(kDofs, float3(1.0f, 2.0f, 3.0f));
        s.solve_pinned_body_rows(bodies, rhs, alone, apply);
        for (uint k = 0; k < kDofs; ++k) EXPECT_EQ(alone[k], float3(1.0f, 2.0f, 3.0f)) << "DOF " << k;
        a = coupled;
    }

    // A singular block (the second body's rows all zero) leaves that body's rows alone.
    a.block(21, 0, 12, kRows).setZero();
    a.block(0, 21, kRows, 12).setZero();
    std::vector<float3> kept(kDofs, float3(1.0f, 2.0f, 3.0f));
    s.solve_pinned_body_rows(bodies, rhs, kept, apply);
    for (uint k = 7; k < 11; ++k) EXPECT_EQ(kept[k], float3(1.0f, 2.0f, 3.0f)) << "DOF " << k;
    EXPECT_NE(kept[3], float3(1.0f, 2.0f, 3.0f));
}

TEST(BudgetNearStop, MeansWithinTwiceTheThresholdOrTenThresholdsEstimatedToGo) {
    struct Case {
        float last, previous;
        bool want;
        const char *what;
    };
    const float t = 1e-5f;
    const Case cases[] = {
        {1.04e-5f, 1.04e-5f, true, "stalled just above the threshold"},
        {2e-5f, 1e-5f, true, "growing, but within twice the threshold"},
        {3e-5f, 3e-4f, true, "contracting by 10: 3.3e-6 to go"},
        {5e-5f, 1e-4f, true, "contracting by 2: 5e-5 to go, within 1e-4"},
        {9e-5f, 1e-4f, false, "contracting by 0.9: 8.1e-4 to go"},
        {3e-5f, 3.03e-5f, false, "three thresholds but contracting by 0.99: 3e-3 to go"},
        {3e-5f, 3e-5f, false, "not contracting"},
        {3e-5f, std::numeric_limits<float>::quiet_NaN(), false, "one iteration only"},
        {0.0f, 1e-3f, true, "a zero last direction"},
    };
    for (const Case &c : cases) EXPECT_EQ(newton::budget_ended_near_stop(c.last, c.previous, t), c.want) << c.what;
}

TEST(NewtonStall, EndsAFrameOnlyAfterAWindowOfTinyStepsWhoseDirectionsDidNotShrink) {
    using newton::NewtonStall;
    struct Run {
        uint32_t count;
        float fraction, size;  // applied fraction of the direction, direction size
    };
    struct Case {
        std::vector<Run> runs;
        bool want;
        const char *what;
    };
    const uint32_t w = NewtonStall::kWindow;
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const Case cases[] = {
        {{{w, 1e-3f, 2e-2f}}, true, "a window of tiny steps of one size"},
        {{{w - 1, 1e-3f, 2e-2f}}, false, "one short of the window"},
        {{{w - 1, 1e-3f, 2e-2f}, {1, 0.5f, 2e-2f}}, false, "a real step resets the count"},
        {{{w - 1, 1e-3f, 2e-2f}, {1, 0.5f, 2e-2f}, {w, 1e-3f, 2e-2f}}, true, "a new window after the real step"},
        {{{w, NewtonStall::kStalledStep, 2e-2f}}, false, "steps of exactly the stalled fraction move"},
        {{{1, 1e-3f, 2e-2f}, {w - 1, 1e-3f, 0.4f * 2e-2f}}, false, "the direction shrank"},
        {{{w, 1e-3f, 0.0f}}, false, "no direction"},
        {{{w, nan, 2e-2f}}, false, "an unknown fraction is progress"},
    };
    for (const Case &c : cases) {
        NewtonStall stall;
        bool stopped = false;
        for (const Run &r : c.runs)
            for (uint32_t k = 0; k < r.count; ++k) stopped = stall.note(r.fraction, r.size);
        EXPECT_EQ(stopped, c.want) << c.what;
    }
}

TEST(BudgetNearStop, MissIsTheLargerOfTheDirectionAndTheContactMoveInTheirThresholds) {
    // The frame step feeds the misses of its last two iterations with a threshold of 1.
    EXPECT_EQ(newton::stop_test_miss(1e-4f, 2e-4f, 3e-5f, 1e-5f), 3e-5f / 1e-5f) << "the contact move decides";
    EXPECT_EQ(newton::stop_test_miss(4e-4f, 2e-4f, 1e-5f, 1e-5f), 4e-4f / 2e-4f) << "the direction decides";
    EXPECT_LT(newton::stop_test_miss(1e-4f, 2e-4f, 0.0f, 1e-5f), 1.0f) << "no contact: the direction alone";
    EXPECT_TRUE(std::isnan(newton::stop_test_miss(std::numeric_limits<float>::quiet_NaN(), 2e-4f, 0.0f, 1e-5f)));
    // A contact move just above its bound with a small direction is near the stop; ten
    // times its bound, not shrinking, is not.
    EXPECT_TRUE(newton::budget_ended_near_stop(newton::stop_test_miss(1e-5f, 2e-4f, 1.5e-5f, 1e-5f), 1.5f, 1.0f));
    EXPECT_FALSE(newton::budget_ended_near_stop(newton::stop_test_miss(1e-5f, 2e-4f, 1e-4f, 1e-5f), 10.0f, 1.0f));
}

// A small direction ends the frame only when its undamped solve converged, or met
// non-positive curvature close to its tolerance; what a failed solve reached, or a damped
// one found, says nothing of the step.
TEST(StopTest, DirectionOfAFailedSolveCannotEndTheFrame) {
    struct Case {
        const char *what;
        bool converged, curvature;
        uint iterations;
        float residual, tolerance;
        bool want;
        float lambda = 0.0f;
    };
    const Case cases[] = {
        {"converged", true, false, 12, 1e-3f, 1e-2f, true},
        {"converged by stagnation below 1e-2", true, false, 40, 8e-3f, 1e-6f, true},
        {"stagnated above 1e-2 (frozen stiff cloth)", false, false, 44, 0.834f, 1e-2f, false},
        {"stagnated just above 1e-2", false, false, 70, 0.0115f, 1e-2f, false},
        {"step cap, inexact", false, false, 100, 0.05f, 1e-2f, false},
        {"zero step cap", false, false, 0, 1.0f, 1e-2f, false},
        {"curvature at 1.5 x tolerance", false, true, 20, 0.015f, 1e-2f, true},
        {"curvature at 2 x tolerance", false, true, 20, 0.02f, 1e-2f, true},
        {"curvature at 4.6 x tolerance (frozen stiff cloth)", false, true, 30, 0.0459f, 1e-2f, false},
        {"curvature at the first step", false, true, 0, 1e-2f, 1e-2f, false},
        {"NaN residual", false, true, 5, std::numeric_limits<float>::quiet_NaN(), 1e-2f, false},
        {"converged, damped by the gate (lambda 0.1)", true, false, 12, 1e-3f, 1e-2f, false, 0.1f},
        {"curvature near tolerance, damped", false, true, 20, 0.015f, 1e-2f, false, 0.1f},
        {"converged, NaN lambda", true, false, 12, 1e-3f, 1e-2f, false, std::numeric_limits<float>::quiet_NaN()},
    };
    for (const Case &c : cases)
        EXPECT_EQ(newton::direction_may_stop(c.converged, c.curvature, c.iterations, c.residual, c.tolerance, c.lambda),
                  c.want)
            << c.what;
}

// The entry a failure names in a group of 2-point elements: the first non-finite one in
// element order (gradients before blocks), else the largest magnitude; its element and point.
TEST(ElementOutputExtreme, FirstNonFiniteElseLargestMagnitude) {
    const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        const char *what;
        uint gradient_slot, block_slot;  // where the two planted values go
        float gradient_value, block_value;
        bool non_finite, hessian;
        uint element, local;
        float value;
    };
    const Case cases[] = {
        {"largest is a gradient, negative", 3, 0, -5e20f, 1e10f, false, false, 1, 1, -5e20f},
        {"largest is a block", 0, 6, 1e3f, 2e25f, false, true, 1, 1, 2e25f},
        {"non-finite block beats a larger finite gradient", 2, 1, 3e38f, inf, true, true, 0, 0, inf},
        {"non-finite gradient comes first", 2, 5, nan, inf, true, false, 1, 0, nan},
    };
    for (const Case &c : cases) {
        std::vector<float3> g(4, float3(1.0f));
        std::vector<float3x3> h(8, float3x3::identity());
        g[c.gradient_slot].y = c.gradient_value;
        h[c.block_slot][2][1] = c.block_value;
        const newton::ElementOutputExtreme e = newton::scan_element_outputs<2>(g.data(), g.size(), h.data(), h.size());
        EXPECT_TRUE(e.found) << c.what;
        EXPECT_EQ(e.non_finite, c.non_finite) << c.what;
        EXPECT_EQ(e.hessian, c.hessian) << c.what;
        EXPECT_EQ(e.element, c.element) << c.what;
        EXPECT_EQ(e.local, c.local) << c.what;
        if (std::isnan(c.value)) {
            EXPECT_TRUE(std::isnan(e.value)) << c.what;
        }
        else EXPECT_EQ(e.value, c.value) << c.what;
    }
    const newton::ElementOutputExtreme none = newton::scan_element_outputs<2>(nullptr, 0, nullptr, 0);
    EXPECT_FALSE(none.found);
    newton::ElementOutputExtreme big{true, false, false, 0, 0, -1e30f}, bad{true, true, false, 0, 0, inf};
    EXPECT_TRUE(newton::extreme_outranks(big, none));
    EXPECT_TRUE(newton::extreme_outranks(bad, big));
    EXPECT_FALSE(newton::extreme_outranks(big, bad));
}

// Over contact pairs the entry is the pair's own gradient or Hessian (k1 n, k2 n n^T).
TEST(ElementOutputExtreme, ContactPairsNameTheirPair) {
    auto pair = [](float k1, float k2) {
        CollisionPair::CollisionPairTemplate p{};
        p.vec1 = float4(0.0f, 1.0f, 0.0f, 1.0f);
        p.vec2 = float4(k1, k2, 0.0f, 0.0f);
        return p;
    };
    const float inf = std::numeric_limits<float>::infinity();
    const CollisionPair::CollisionPairTemplate large[] = {pair(-1.0f, 2.0f), pair(-3e20f, 1e10f), pair(-5.0f, 7e9f)};
    const newton::ElementOutputExtreme a = newton::scan_contact_pairs(large, 3);
    EXPECT_TRUE(a.found && !a.non_finite && !a.hessian);
    EXPECT_EQ(a.element, 1u);
    EXPECT_EQ(a.value, -3e20f);
    const CollisionPair::CollisionPairTemplate bad[] = {pair(-3e30f, 1.0f), pair(-1.0f, inf), pair(-1.0f, inf)};
    const newton::ElementOutputExtreme b = newton::scan_contact_pairs(bad, 3);
    EXPECT_TRUE(b.found && b.non_finite && b.hessian);
    EXPECT_EQ(b.element, 1u);
}

TEST(GroundToi, TableOfStartAndEndHeights) {
    const float f = 0.25f, r = 0.01f;  // floor height and contact offset: the band top is 0.26
    struct Case {
        const char *what;
        float start_y, end_y;
        float want;
    };
    const Case cases[] = {
        {"stays above the band", 0.5f, 0.3f, 1.0f},
        {"ends exactly on the band top", 0.5f, 0.26f, 1.0f},
        {"crosses the band top", 0.5f, 0.1f, (0.5f - r - f) / (0.5f - 0.1f)},
        {"starts on the band top, moves down", 0.26f, 0.2f, 0.0f},
        {"starts inside the band, moves down", 0.255f, 0.2f, 0.0f},
        {"starts inside the band, moves up but stays in it", 0.252f, 0.258f, 1.0f},
        {"starts inside the band, does not move", 0.255f, 0.255f, 1.0f},
        {"starts below the floor, moves down", 0.1f, -0.5f, 0.0f},
        {"starts below the floor, moves up", 0.1f, 0.2f, 1.0f},
        {"falls to minus infinity", 0.5f, -std::numeric_limits<float>::infinity(), 0.0f},
        {"starts inside the band, falls to minus infinity", 0.255f, -std::numeric_limits<float>::infinity(), 0.0f},
    };
    for (const Case &c : cases) {
        const float t = newton::ground_toi(float3(0.3f, c.start_y, -0.2f), float3(0.7f, c.end_y, 0.1f), r, f);
        EXPECT_FLOAT_EQ(t, c.want) << c.what;
    }

    // Non-finite heights never leave [0, 1] nor give NaN.
    const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
    for (const float s : {inf, -inf, nan, 0.5f, 0.255f})
        for (const float e : {inf, -inf, nan, 0.1f}) {
            const float t = newton::ground_toi(float3(0.0f, s, 0.0f), float3(0.0f, e, 0.0f), r, f);
            EXPECT_TRUE(t >= 0.0f && t <= 1.0f) << "start " << s << " end " << e << " gives " << t;
        }
}

TEST(GroundToi, SweepAgreesWithDoubleReferenceAndStaysInRange) {
    const float f = -0.1f;
    uint64_t state = 99;
    auto next = [&](float lo, float hi) {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        return lo + (hi - lo) * float(double(state >> 40) / double(1ull << 24));
    };
    uint crossing = 0, inside = 0;
    for (int k = 0; k < 4000; ++k) {
        const float r = next(0.0f, 0.02f);
        const float sy = next(-0.15f, 0.3f), ey = next(-0.3f, 0.3f);
        const float t = newton::ground_toi(float3(0.0f, sy, 0.0f), float3(0.0f, ey, 0.0f), r, f);
        ASSERT_TRUE(t >= 0.0f && t <= 1.0f) << sy << " -> " << ey << " r " << r << ": " << t;
        double want = 1.0;
        const double band = double(f) + double(r);
        if (double(ey) < band) {
            if (double(sy) <= band) {
                want = ey < sy ? 0.0 : 1.0;
                ++inside;
            } else {
                want = (double(sy) - band) / (double(sy) - double(ey));
                ++crossing;
            }
        }
        EXPECT_NEAR(t, want, 2e-5) << sy << " -> " << ey << " r " << r;
    }
    EXPECT_GT(crossing, 200u);
    EXPECT_GT(inside, 100u);
}

// ---- Scenes ----------------------------------------------------------------------------

struct SceneSetup {
    uint grid = 6;
    float spacing = 0.1f;
    float cloth_y = 0.5f;
    std::vector<uint32_t> pins;  // cloth vertices held by fixed points
    bool cube = false;
    float3 cube_at{1.5f, 0.3f, 0.0f};  // lowest corner of the 0.2 m box
};

Initializer::WorldData cloth_of(const SceneSetup &setup) {
    Initializer::WorldData cloth =
        tolv::testing::make_cloth_grid(setup.grid, setup.spacing, Material::StretchModel::FEM_Membrane, "cloth");
    cloth.translation = float3(0.0f, setup.cloth_y, 0.0f);
    if (!setup.pins.empty()) cloth.select_fixed_points_by_indices(setup.pins, 1e6f, {});
    return cloth;
}

Initializer::WorldData cube_of(const SceneSetup &setup) {
    Initializer::WorldData cube = tolv::testing::make_unit_cube(true, "box");
    cube.scale = float3(0.2f);
    cube.translation = setup.cube_at;
    return cube;
}

// Registers the scene, makes a device (or borrows the one given) and sets the solver up;
// self-collision is switched off, as every stepped scene must.
void build(NewtonSolver &s, const SceneSetup &setup, std::pair<nuvra::compute::Device *, Stream *> borrowed = {}) {
    s.register_world_data(cloth_of(setup));
    if (setup.cube) s.register_world_data(cube_of(setup));
    if (borrowed.first)
        s.set_device_from_pointers(uint64_t(uintptr_t(borrowed.first)), uint64_t(uintptr_t(borrowed.second)));
    else
        s.create_device("", "");
    s.init_solver();
    ASSERT_TRUE(s.init_solver_completed);
    s.scene_params->use_self_collision = false;
}

// The state of one line search, written on the host and the device: the iteration starts
// at q_start and the direction is dq; the vertex arrays follow from the DOFs.
void set_line_search_state(NewtonSolver &s, const std::vector<float3> &q_start, const std::vector<float3> &dq,
                           const std::vector<float3> &q_tilde) {
    SimulationData<std::vector> &h = s.host_sim_data;
    SimulationData<Buffer> &d = s.sim_data;
    Stream &stream = *s.device_resources.active_stream;
    h.q_iter_start = q_start;
    h.q_iter = q_start;
    h.q_direction = dq;
    h.q_tilde = q_tilde;
    s.host_dof_to_positions(q_start, h.x_iter_start);
    s.host_dof_to_positions(dq, h.x_direction);
    h.x_iter = h.x_iter_start;
    h.x_step_start = h.x_iter_start;
    // The direction comes from a solve that converged.
    s.pcg_solver.last_result = PcgSolveResult{};
    s.pcg_solver.last_result.converged = true;
    for (auto [host, dev] : {std::pair{&h.q_iter_start, &d.q_iter_start}, std::pair{&h.q_iter, &d.q_iter},
                             std::pair{&h.q_direction, &d.q_direction}, std::pair{&h.q_tilde, &d.q_tilde}})
        buffer_upload(stream, *host, *dev);
    for (auto [host, dev] : {std::pair{&h.x_iter_start, &d.x_iter_start}, std::pair{&h.x_iter, &d.x_iter},
                             std::pair{&h.x_direction, &d.x_direction}, std::pair{&h.x_step_start, &d.x_step_start}})
        buffer_upload(stream, *host, *dev);
    stream << nuvra::compute::synchronize();
}

struct LineSearchResult {
    bool may_stop = false, small_step = true;
};

LineSearchResult run_line_search(NewtonSolver &s) {
    LineSearchResult r;
    s.line_search(*s.device_resources.active_device, *s.device_resources.active_stream, r.may_stop, r.small_step);
    return r;
}

// Per-element bound of the floor test in double precision, before the 0.9 scaling:
// the smallest fraction over the element's vertices, 1 for an element that stays clear.
std::vector<double> floor_bounds_reference(const NewtonSolver &s, float floor_y) {
    const SimulationData<std::vector> &h = s.host_sim_data;
    const std::vector<uint> &fixed = s.host_mesh_data.sa_is_fixed;
    std::vector<double> want(h.num_dofs, 1.0);
    for (uint v = 0; v < h.num_verts; ++v) {
        const double r = h.vert_thickness[v];
        const double sy = h.x_iter_start[v].y, ey = double(h.x_iter_start[v].y) + double(h.x_direction[v].y);
        if (fixed[v] != 0 || !(ey - r < floor_y)) continue;
        const uint slot = h.vert_to_dof[v].dof();
        want[slot] = std::min(want[slot], ((sy - r) - floor_y) / (sy - ey));
    }
    return want;
}

class LineSearch : public ::testing::Test {
protected:
    void SetUp() override {
        SceneSetup setup;
        setup.cube = true;
        build(s, setup);
        s.scene_params->use_energy_linesearch = false;  // the collision bound and the step alone
        ASSERT_EQ(s.host_sim_data.num_verts_soft, 36u);
        ASSERT_EQ(s.host_sim_data.num_dofs, 40u);
        stream = s.device_resources.active_stream;
        q0 = s.host_sim_data.q_rest;
    }

    // Cloth DOFs: even ones drop 0.2 (stay 0.3 above the floor), odd ones cross it; the
    // box translation drops 0.5 (its lowest corner from 0.3 to -0.2).
    std::vector<float3> crossing_direction() const {
        std::vector<float3> dq(q0.size(), float3(0.0f));
        for (uint k = 0; k < 36; ++k) dq[k] = float3(0.01f, k % 2 == 0 ? -0.2f : -0.6f - 0.01f * float(k), 0.0f);
        dq[36] = float3(0.0f, -0.5f, 0.02f);
        return dq;
    }

    NewtonSolver s;
    Stream *stream = nullptr;
    std::vector<float3> q0;
};

TEST_F(LineSearch, PerElementBoundsMoveEachElementByItsOwnScaledBound) {
    SceneParams &p = *s.scene_params;
    p.use_global_ccd = false;
    p.current_frame = 7;
    p.current_nonlinear_iter = 3;
    set_line_search_state(s, q0, crossing_direction(), q0);
    LogCapture log;
    const LineSearchResult r = run_line_search(s);
    EXPECT_TRUE(r.may_stop);
    EXPECT_FALSE(r.small_step);

    const SimulationData<std::vector> &h = s.host_sim_data;
    const std::vector<double> want = floor_bounds_reference(s, p.floor.y);
    const std::vector<float> &toi = s.host_collision_data.toi_per_dof;
    ASSERT_EQ(toi.size(), 40u);
    double smallest = 1.0;
    for (uint k = 0; k < 40; ++k) {
        if (want[k] == 1.0) {
            EXPECT_EQ(toi[k], 1.0f) << "slot " << k;
        } else {
            EXPECT_NEAR(toi[k], 0.9 * want[k], 1e-6) << "slot " << k;
            smallest = std::min(smallest, 0.9 * want[k]);
        }
    }
    EXPECT_EQ(want[0], 1.0);
    EXPECT_LT(want[1], 1.0);
    EXPECT_LT(want[36], 1.0);
    for (uint k = 37; k < 40; ++k) EXPECT_EQ(toi[k], 1.0f) << "matrix rows of the box share its first slot";

    // Every vertex moved by its element's bound; those far from the floor the full step.
    const std::vector<float3> dev_x = download(*stream, s.sim_data.x_iter);
    const std::vector<float3> dev_q = download(*stream, s.sim_data.q_iter);
    for (uint v = 0; v < h.num_verts; ++v) {
        const uint slot = h.vert_to_dof[v].dof();
        const float3 moved = h.x_iter_start[v] + toi[slot] * h.x_direction[v];
        EXPECT_LT(length(h.x_iter[v] - moved), 1e-6f) << "vertex " << v;
        if (want[slot] == 1.0) {
            EXPECT_TRUE(same_bits(h.x_iter[v], h.x_iter_start[v] + h.x_direction[v])) << "vertex " << v;
        } else {
            EXPECT_GT(h.x_iter[v].y - h.vert_thickness[v], p.floor.y) << "vertex " << v << " stays above the band";
        }
        EXPECT_TRUE(same_bits(dev_x[v], h.x_iter[v])) << "device and host differ at vertex " << v;
    }
    for (uint k = 0; k < 40; ++k) EXPECT_TRUE(same_bits(dev_q[k], h.q_iter[k])) << "dof " << k;

    // Statistics and the collision line: the bound is the smallest entry.
    EXPECT_NEAR(p.float_stats.at("ccd_toi"), smallest, 1e-6);
    EXPECT_EQ(p.uint_stats.at("frame"), 7u);
    EXPECT_EQ(p.uint_stats.at("nonlinear_iter"), 3u);
    for (const char *key : {"broad_phase_vf_count", "broad_phase_ee_count", "narrow_phase_count", "friction_pair_count",
                            "hessian_triplet_count"})
        EXPECT_EQ(p.uint_stats.at(key), 0u) << key;
    const float size = NewtonSolver::host_inf_norm(h.q_direction);
    EXPECT_EQ(p.float_stats.at("max_dq"), size);
    EXPECT_EQ(p.float_stats.at("newton_step_inf_norm"), size);
    EXPECT_TRUE(log.has(kInfo, fmt::format("  In newton iter  3: CCD toi = {:6.5f}, BroadPhase VF/EE = 0 / 0, "
                                           "NarrowPhase = 0 (Friction = 0), HessTriplet = 0",
                                           p.float_stats.at("ccd_toi"))));
    EXPECT_TRUE(log.at(kWarn).empty());
}

TEST_F(LineSearch, GlobalBoundMovesEverythingByTheSmallestScaledBound) {
    SceneParams &p = *s.scene_params;
    ASSERT_TRUE(p.use_global_ccd);
    set_line_search_state(s, q0, crossing_direction(), q0);
    run_line_search(s);
    const SimulationData<std::vector> &h = s.host_sim_data;
    const std::vector<double> want = floor_bounds_reference(s, p.floor.y);
    const double bound = 0.9 * *std::min_element(want.begin(), want.end());
    const std::vector<float> &toi = s.host_collision_data.toi_per_dof;
    EXPECT_NEAR(toi[0], bound, 1e-6);
    for (uint k = 1; k < 40; ++k) EXPECT_EQ(toi[k], 1.0f) << "only entry 0 is lowered, slot " << k;
    EXPECT_EQ(p.float_stats.at("ccd_toi"), toi[0]);
    const std::vector<float3> dev_x = download(*stream, s.sim_data.x_iter);
    // The DOFs take the bounded step and the vertices are their map (the straight step
    // within rounding).
    std::vector<float3> mapped(h.num_verts);
    s.host_dof_to_positions(h.q_iter, mapped);
    for (uint k = 0; k < 40; ++k) EXPECT_TRUE(same_bits(h.q_iter[k], h.q_iter_start[k] + toi[0] * h.q_direction[k])) << k;
    for (uint v = 0; v < h.num_verts; ++v) {
        EXPECT_TRUE(same_bits(h.x_iter[v], mapped[v])) << "vertex " << v;
        for (int c = 0; c < 3; ++c)
            EXPECT_NEAR(h.x_iter[v][c], h.x_iter_start[v][c] + double(toi[0]) * h.x_direction[v][c], 1e-6) << v;
        EXPECT_TRUE(same_bits(dev_x[v], h.x_iter[v])) << "vertex " << v;
    }
}

TEST_F(LineSearch, WithoutCollisionBoundTheFullStepIsTakenAndNoCollisionWorkIsDone) {
    SceneParams &p = *s.scene_params;
    p.use_ccd_linesearch = false;
    p.use_global_ccd = false;  // without the bound the uniform path is taken anyway
    std::vector<float> sentinel(40, 0.5f);
    s.host_collision_data.toi_per_dof = sentinel;
    buffer_upload(*stream, sentinel, s.collision_data.toi_per_dof);
    set_line_search_state(s, q0, crossing_direction(), q0);
    LogCapture log;
    const LineSearchResult r = run_line_search(s);
    EXPECT_TRUE(r.may_stop);
    EXPECT_FALSE(r.small_step);

    EXPECT_EQ(p.float_stats.count("ccd_toi"), 0u);
    for (const char *key : {"broad_phase_vf_count", "broad_phase_ee_count", "narrow_phase_count", "friction_pair_count",
                            "hessian_triplet_count"})
        EXPECT_EQ(p.uint_stats.count(key), 0u) << key;
    EXPECT_EQ(p.float_stats.at("max_dq"), p.float_stats.at("newton_step_inf_norm"));
    EXPECT_EQ(p.uint_stats.count("frame"), 1u);
    EXPECT_EQ(count_containing(log.at(kInfo), "CCD toi"), 0u);
    EXPECT_EQ(s.host_collision_data.toi_per_dof, sentinel);
    EXPECT_EQ(download(*stream, s.collision_data.toi_per_dof), sentinel);
    // Through the floor: nothing bounded the step.
    const SimulationData<std::vector> &h = s.host_sim_data;
    std::vector<float3> mapped(h.num_verts);
    s.host_dof_to_positions(h.q_iter, mapped);
    for (uint k = 0; k < 40; ++k) EXPECT_TRUE(same_bits(h.q_iter[k], h.q_iter_start[k] + h.q_direction[k])) << k;
    for (uint v = 0; v < h.num_verts; ++v) EXPECT_TRUE(same_bits(h.x_iter[v], mapped[v])) << "vertex " << v;
    EXPECT_LT(h.x_iter[1].y, 0.0f);
}

TEST_F(LineSearch, SmallOrZeroDirectionStopsAfterTheCollisionBlock) {
    SceneParams &p = *s.scene_params;
    p.current_nonlinear_iter = 2;
    // With the floor on, contacts can form: the threshold of the moves of vertices in contact
    // is a tenth of the friction smoothing length, below 1 % of the step length (the
    // threshold of the direction).
    ASSERT_TRUE(p.use_floor);
    const float threshold = 0.01f * p.implicit_dt;
    const float contact_threshold = 0.1f * kGroundFrictionEps;
    ASSERT_LT(contact_threshold, threshold);
    for (const float size : {0.0f, 0.5f * contact_threshold, 0.5f * threshold}) {
        std::vector<float3> dq(q0.size(), float3(0.0f));
        dq[5] = float3(0.0f, -size, 0.0f);
        set_line_search_state(s, q0, dq, q0);
        p.float_stats.clear();
        LogCapture log;
        const LineSearchResult r = run_line_search(s);
        EXPECT_TRUE(r.may_stop);
        EXPECT_TRUE(r.small_step);
        EXPECT_EQ(p.float_stats.at("max_dq"), size);
        EXPECT_EQ(p.float_stats.count("ccd_toi"), 1u) << "the collision block runs first";
        EXPECT_TRUE(log.has(kInfo, fmt::format("  In newton iter  2: Iteration break for small searching direction {} < {}",
                                               size, threshold)));
        EXPECT_TRUE(same_bits(s.host_sim_data.q_iter[5], q0[5] + dq[5]));
    }
    // The same small direction from a solve that stagnated far above its tolerance does not
    // end the frame, and says why.
    {
        std::vector<float3> dq(q0.size(), float3(0.0f));
        dq[5] = float3(0.0f, -0.5f * contact_threshold, 0.0f);
        set_line_search_state(s, q0, dq, q0);
        PcgSolveResult &solve = s.pcg_solver.last_result;
        solve.converged = false;
        solve.iterations = 44;
        solve.relative_residual = 0.834f;
        solve.tolerance = 1e-2f;
        solve.reason = "stagnated";
        LogCapture log;
        const LineSearchResult r = run_line_search(s);
        EXPECT_TRUE(r.may_stop);
        EXPECT_FALSE(r.small_step);
        EXPECT_EQ(count_containing(log.at(kInfo), "Iteration break"), 0u);
        EXPECT_EQ(count_containing(log.at(kInfo), "from a linear solve that did not converge (stagnated)"), 1u);
    }
    // The message is gated by print_pcg_info; the flags are not.
    p.print_pcg_info = false;
    LogCapture quiet;
    set_line_search_state(s, q0, std::vector<float3>(q0.size(), float3(0.0f)), q0);
    EXPECT_TRUE(run_line_search(s).small_step);
    EXPECT_EQ(count_containing(quiet.at(kInfo), "Iteration break"), 0u);

    // A sideways direction between the contact threshold and 1 % of the step: small for a
    // vertex away from every contact; not small for one resting on the floor (within its
    // activation distance at the step start).
    ASSERT_FALSE(p.use_self_collision);
    const float between = 0.5f * (contact_threshold + threshold);
    const SimulationData<std::vector> &h = s.host_sim_data;
    ASSERT_FALSE(h.vert_to_dof[5].is_affine());
    const float on_floor = p.floor.y + h.vert_thickness[5] + 0.5f * h.vert_d_hat[5];
    for (const bool floor : {true, false})
        for (const bool touching : {false, true}) {
            SCOPED_TRACE(std::string(floor ? "floor on" : "floor off") + (touching ? ", on the floor" : ", above it"));
            p.use_floor = floor;
            std::vector<float3> start = q0;
            if (touching) start[5].y = on_floor;
            std::vector<float3> dq(q0.size(), float3(0.0f));
            dq[5] = float3(between, 0.0f, 0.0f);
            set_line_search_state(s, start, dq, start);
            EXPECT_EQ(run_line_search(s).small_step, !(floor && touching));
        }
    p.use_floor = true;
}

// Energy halving on a cloth far above the floor. The inertia target is q0 + d for every
// DOF and the direction a multiple of d: a pure translation, which the stretch and
// bending terms do not see, so the total energy is c (1 - k alpha)^2 + const.
class EnergyLineSearch : public ::testing::Test {
protected:
    void SetUp() override {
        build(s, SceneSetup{});
        s.scene_params->use_energy_linesearch = true;
        q0 = s.host_sim_data.q_rest;
        tilde = q0;
        for (float3 &q : tilde) q = q + d;
    }
    std::vector<float3> direction(float k) const { return std::vector<float3>(q0.size(), k * d); }

    NewtonSolver s;
    std::vector<float3> q0, tilde;
    const float3 d{0.0f, -0.02f, 0.01f};
};

TEST_F(EnergyLineSearch, FirstTrialThatLowersTheEnergyIsTakenWithoutMessages) {
    Stream &stream = *s.device_resources.active_stream;
    for (const bool ccd : {true, false}) {
        s.scene_params->use_ccd_linesearch = ccd;
        set_line_search_state(s, q0, direction(1.0f), tilde);
        const double e0 = s.compute_system_energy(stream, 0.0f);
        LogCapture log;
        run_line_search(s);
        EXPECT_EQ(count_containing(log.at(kInfo), "Line search"), 0u) << "ccd " << ccd;
        const auto &h = s.host_sim_data;
        for (uint k = 0; k < h.num_dofs; ++k) EXPECT_TRUE(same_bits(h.q_iter[k], q0[k] + d)) << k;
        const double e = s.compute_system_energy(stream, 1.0f);
        EXPECT_LT(e, e0);
        EXPECT_GT(e0, 0.0);
    }
}

TEST_F(EnergyLineSearch, OvershootIsHalvedUntilTheEnergyFalls) {
    Stream &stream = *s.device_resources.active_stream;
    set_line_search_state(s, q0, direction(3.0f), tilde);
    LogCapture log;
    run_line_search(s);
    const std::vector<std::string> info = log.at(kInfo);
    ASSERT_EQ(count_containing(info, "Line search"), 3u);
    std::vector<std::string> lines;
    for (const std::string &l : info)
        if (l.find("Line search") != std::string::npos) lines.push_back(l);
    EXPECT_EQ(lines[0].rfind("     Line search 0 : alpha = 1.00000, energy = ", 0), 0u) << lines[0];
    EXPECT_NE(lines[0].find(" , prev state energy "), std::string::npos) << lines[0];
    EXPECT_EQ(lines[0].back(), ' ') << "no bound suffix when the bound is 1: " << lines[0];
    EXPECT_EQ(lines[1].rfind("     Line search 0 : alpha = 0.50000, energy = ", 0), 0u) << lines[1];
    EXPECT_EQ(lines[2].rfind("     Line search 1 break : alpha = 0.50000, curr energy = ", 0), 0u) << lines[2];
    EXPECT_EQ(lines[2].substr(lines[2].size() - 3), " , ") << lines[2];

    const auto &h = s.host_sim_data;
    const std::vector<float3> dev_q = download(stream, s.sim_data.q_iter);
    for (uint k = 0; k < h.num_dofs; ++k) {
        EXPECT_TRUE(same_bits(h.q_iter[k], q0[k] + 0.5f * (3.0f * d))) << k;
        EXPECT_TRUE(same_bits(dev_q[k], h.q_iter[k])) << k;
    }
}

TEST_F(EnergyLineSearch, BoundBelowOneIsNamedInTheMessages) {
    // The cloth 0.5 above the floor moves 1 m down: the floor bound is 0.9 (0.5 - r) / 1.
    // The target lies 0.1 down, so the bound and its first halving overshoot it.
    s.scene_params->use_ccd_linesearch = true;
    const std::vector<float3> dq(q0.size(), float3(0.0f, -1.0f, 0.0f));
    std::vector<float3> target = q0;
    for (float3 &t : target) t = t + float3(0.0f, -0.1f, 0.0f);
    set_line_search_state(s, q0, dq, target);
    LogCapture log;
    run_line_search(s);
    const float bound = s.scene_params->float_stats.at("ccd_toi");
    EXPECT_NEAR(bound, 0.9 * (0.5 - s.host_sim_data.vert_thickness[0]), 1e-6);

    std::vector<std::string> lines;
    for (const std::string &l : log.at(kInfo))
        if (l.find("Line search") != std::string::npos) lines.push_back(l);
    ASSERT_EQ(lines.size(), 4u);
    const std::string suffix = fmt::format("CCD toi = {:.6f}", bound);
    auto ends_with = [](const std::string &l, const std::string &end) {
        return l.size() >= end.size() && l.compare(l.size() - end.size(), end.size(), end) == 0;
    };
    EXPECT_EQ(lines[0].rfind(fmt::format("     Line search 0 : alpha = {:6.5f}, energy = ", bound), 0), 0u) << lines[0];
    EXPECT_TRUE(ends_with(lines[0], " , " + suffix)) << lines[0];
    EXPECT_EQ(lines[1].rfind(fmt::format("     Line search 0 : alpha = {:6.5f}, energy = ", 0.5f * bound), 0), 0u);
    EXPECT_EQ(lines[2].rfind(fmt::format("     Line search 1 : alpha = {:6.5f}, energy = ", 0.25f * bound), 0), 0u);
    EXPECT_EQ(lines[3].rfind(fmt::format("     Line search 2 break : alpha = {:6.5f}, curr energy = ", 0.25f * bound), 0),
              0u)
        << lines[3];
    EXPECT_TRUE(ends_with(lines[3], " , " + suffix)) << lines[3];
    // Shortened below the bound: the uniform step, on both sides.
    const auto &h = s.host_sim_data;
    for (uint k = 0; k < h.num_dofs; ++k) EXPECT_TRUE(same_bits(h.q_iter[k], q0[k] + (0.25f * bound) * dq[k])) << k;
}

// Trials that put the cloth into the floor have no finite energy: they are halved like
// rising ones, not fatal.
TEST_F(EnergyLineSearch, NonFiniteTrialsAreHalved) {
    s.scene_params->use_ccd_linesearch = false;  // no bound: the full step reaches the floor
    const std::vector<float3> dq(q0.size(), float3(0.0f, -1.0f, 0.0f));
    std::vector<float3> target = q0;
    for (float3 &t : target) t = t + float3(0.0f, -0.1f, 0.0f);
    set_line_search_state(s, q0, dq, target);
    LogCapture log;
    LineSearchResult r;
    EXPECT_NO_THROW(r = run_line_search(s));
    EXPECT_FALSE(r.small_step);
    const std::vector<std::string> info = log.at(kInfo);
    EXPECT_EQ(count_prefix(info, "     Line search 0 : alpha = 1.00000, energy = inf"), 1u) << joined(info);
    EXPECT_EQ(count_prefix(info, "     Line search 0 : alpha = 0.50000, energy = inf"), 1u) << joined(info);
    EXPECT_EQ(count_prefix(info, "     Line search 3 break : alpha = 0.12500"), 1u) << joined(info);
    EXPECT_TRUE(log.at(spdlog::level::warn).empty()) << joined(log.at(spdlog::level::warn));
    for (uint k = 0; k < s.host_sim_data.num_dofs; ++k)
        EXPECT_TRUE(same_bits(s.host_sim_data.q_iter[k], q0[k] + 0.125f * dq[k])) << k;
}

// A search that never finds a decrease tests its last trial too, then keeps the shortest
// finite trial with one warning and ends the Newton loop; the frame goes on.
TEST_F(EnergyLineSearch, EnergyThatNeverFallsKeepsTheShortestStep) {
    set_line_search_state(s, q0, direction(-1.0f), tilde);
    s.scene_params->use_ccd_linesearch = false;
    LogCapture log;
    LineSearchResult r;
    EXPECT_NO_THROW(r = run_line_search(s));
    EXPECT_TRUE(r.may_stop);
    EXPECT_TRUE(r.small_step);
    const std::vector<std::string> info = log.at(kInfo);
    EXPECT_EQ(count_prefix(info, "     Line search 12 : alpha = 0.00012"), 1u) << joined(info);
    EXPECT_EQ(count_prefix(info, "     Line search 13 : alpha = 0.00006"), 1u) << joined(info);
    const std::vector<std::string> warnings = log.at(spdlog::level::warn);
    ASSERT_EQ(count_prefix(warnings, "  In newton iter  0: Line search found no energy decrease down to alpha = 6.104e-05"),
              1u)
        << joined(warnings);
    EXPECT_TRUE(log.at(spdlog::level::err).empty());
    // The shortest trial, 2^-14 of the direction, on both sides.
    const float alpha = std::ldexp(1.0f, -14);
    const std::vector<float3> dev_q = download(*s.device_resources.active_stream, s.sim_data.q_iter);
    const std::vector<float3> dq = direction(-1.0f);
    for (uint k = 0; k < s.host_sim_data.num_dofs; ++k) {
        EXPECT_TRUE(same_bits(s.host_sim_data.q_iter[k], q0[k] + alpha * dq[k])) << k;
        EXPECT_TRUE(same_bits(dev_q[k], s.host_sim_data.q_iter[k])) << k;
    }
    // Along the direction of a solve stopped at its step cap far from its tolerance, no
    // decrease does not end the frame.
    set_line_search_state(s, q0, direction(-1.0f), tilde);
    s.pcg_solver.last_result.converged = false;
    s.pcg_solver.last_result.relative_residual = 0.5f;
    s.pcg_solver.last_result.iterations = 100;
    EXPECT_FALSE(run_line_search(s).small_step);
}

// ---- System energy ---------------------------------------------------------------------

// A device whose blocks run on one thread in order, so that the per-term sums come out
// the same on every evaluation.
// A cloth 1 cm above a box top, moved by the direction to 0.2 activation distances above
// it: no pair is active at the iteration's start, so the pairs found there hold no barrier
// for the trial. The line search must still see the barrier the trial enters, and the step
// it takes must lower the energy measured over every pair active where it ends.
TEST(EnergyLineSearchContact, TrialsCountThePairsTheyMoveInto) {
    SceneSetup setup;
    setup.cube = true;
    setup.cube_at = float3(0.15f, 0.29f, 0.15f);  // top at 0.49, under the cloth's middle
    NewtonSolver s;
    build(s, setup);
    SceneParams &p = *s.scene_params;
    p.use_self_collision = true;  // what this test is about
    p.use_energy_linesearch = true;
    p.current_nonlinear_iter = 0;
    Device &device = *s.device_resources.active_device;
    Stream &stream = *s.device_resources.active_stream;
    const SimulationData<std::vector> &h = s.host_sim_data;
    const std::vector<float3> q0 = h.q_rest;
    const float reach = pair_thickness(h.vert_thickness[0], h.vert_thickness[h.num_verts_soft]) +
                        0.2f * pair_d_hat(h.vert_d_hat[0], h.vert_d_hat[h.num_verts_soft]);
    std::vector<float3> dq(q0.size(), float3(0.0f)), tilde = q0;
    for (uint k = 0; k < h.num_verts_soft; ++k) {
        dq[k] = float3(0.0f, -(0.01f - reach), 0.0f);
        tilde[k] = q0[k] + dq[k];
    }
    // The energy over every pair active at the current device positions.
    auto complete_energy = [&] {
        s.narrow_phase_detector.reset_broad_phase_count(stream);
        s.narrow_phase_detector.reset_narrow_phase_count(stream);
        s.collision_detection(device, stream);
        stream << nuvra::compute::synchronize();
        return s.compute_system_energy(stream, 0.0f);
    };
    set_line_search_state(s, q0, dq, tilde);
    s.begin_frame_collision(stream, true);
    const double e0 = complete_energy();
    ASSERT_EQ(s.host_collision_data.narrow_phase_collision_count[0], 0u) << "no pair active at the start";

    run_line_search(s);
    const float alpha = (q0[0].y - h.q_iter[0].y) / -dq[0].y;
    EXPECT_LT(alpha, 1.0f) << "the full step ends deep in the barrier";
    EXPECT_GT(alpha, 0.0f);
    const double e = complete_energy();
    EXPECT_LE(e, e0 + 1e-6 * std::abs(e0));
}

struct OrderedDevice {
    nuvra::compute::Context ctx{""};
    nuvra::compute::DeviceConfig config{.block_order = nuvra::compute::BlockOrder::OneThread};
    nuvra::compute::Device device = ctx.create_device("cpu", &config);
    Stream stream = device.create_stream();
};

class SystemEnergy : public ::testing::Test {
protected:
    // A bent, moved state with some cloth vertices inside the floor band and the box
    // turned and stretched; the inertia targets differ from the iterate.
    void make_state(const SceneSetup &setup) {
        build(s, setup, {&ordered.device, &ordered.stream});
        s.scene_params->contact_energy_type = 0;  // the penalty form is defined below the floor too
        SimulationData<std::vector> &h = s.host_sim_data;
        std::vector<float3> q = h.q_rest, tilde = h.q_rest;
        for (uint k = 0; k < h.num_verts_soft; ++k) {
            q[k] = q[k] + float3(0.003f * float(k % 5), -0.004f * float(k % 7) - (k % 4 == 0 ? 0.1f : 0.0f), 0.002f * float(k % 3));
            tilde[k] = tilde[k] + float3(0.0f, -0.01f, 0.001f * float(k % 2));
        }
        for (uint b = 0; b < h.num_affine_bodies; ++b) {
            const uint k = h.num_verts_soft + 4 * b;
            q[k] = q[k] + float3(0.01f, -0.02f, 0.0f);
            q[k + 1] = q[k + 1] + float3(0.02f, 0.01f, 0.0f);
            q[k + 2] = q[k + 2] + float3(-0.01f, 0.03f, 0.01f);
            tilde[k] = tilde[k] + float3(0.0f, -0.005f, 0.0f);
        }
        set_line_search_state(s, q, std::vector<float3>(q.size(), float3(0.0f)), tilde);
        // Step start slightly beside the iterate, so that friction has a slip to measure.
        for (uint v = 0; v < h.num_verts; ++v) h.x_step_start[v] = h.x_iter[v] + float3(0.001f, 0.0005f, 0.0f);
        buffer_upload(ordered.stream, h.x_step_start, s.sim_data.x_step_start);
    }
    std::map<std::string, double> device_terms() {
        std::map<std::string, double> m;
        s.device_compute_energies(ordered.stream, m);
        return m;
    }

    OrderedDevice ordered;
    NewtonSolver s;
};

TEST_F(SystemEnergy, DeviceTermsAgreeWithHostTermsAndTotalIsTheirSum) {
    SceneSetup setup;
    setup.cloth_y = 0.05f;
    setup.cube = true;
    setup.cube_at = float3(1.5f, 0.01f, 0.0f);
    make_state(setup);
    const SimulationData<std::vector> &h = s.host_sim_data;
    const std::map<std::string, double> terms = device_terms();
    ASSERT_EQ(terms.size(), 8u);

    const double soft = static_cast<SoftInertiaEnergy &>(*s.energy_soft_inertia).host_evaluate_energy(h, h.x_iter);
    const double rigid = static_cast<AbdInertiaEnergy &>(*s.energy_abd_inertia).host_evaluate_energy(h, h.q_iter);
    const double ortho = static_cast<AbdOrthoEnergy &>(*s.energy_abd_ortho).host_evaluate_energy(h, h.q_iter);
    const double face = static_cast<StretchFaceEnergy &>(*s.energy_stretch_face).host_evaluate_energy(h, h.x_iter);
    const double bend = static_cast<BendingEnergy &>(*s.energy_bending).host_evaluate_energy(h, h.x_iter);
    const double spring = static_cast<SpringEnergy &>(*s.energy_spring).host_evaluate_energy(h, h.x_iter);
    const GroundEnergies ground =
        static_cast<GroundCollisionEnergy &>(*s.energy_ground_collision).host_evaluate_energy(h, s.host_mesh_data, h.x_iter);
    const std::pair<const char *, double> want[] = {
        {"Inertia Soft Body", soft}, {"Inertia Rigid Body", rigid}, {"ABD Orthogonality", ortho},
        {"Stretch Face", face},      {"Cloth Bending", bend},       {"Stretch Spring", spring},
        {"Ground Collision", ground.contact}, {"Ground Friction", ground.friction}};
    for (const auto &[name, value] : want) {
        ASSERT_EQ(terms.count(name), 1u) << name;
        EXPECT_NEAR(terms.at(name), value, 2e-5 * std::abs(value) + 1e-9) << name;
    }
    for (const char *name : {"Inertia Soft Body", "Inertia Rigid Body", "ABD Orthogonality", "Stretch Face",
                             "Cloth Bending", "Ground Collision"})
        EXPECT_GT(terms.at(name), 0.0) << name << " should take part in this state";

    double sum = 0.0;
    for (const auto &[name, value] : terms) sum += value;  // contact and friction are 0 here
    EXPECT_EQ(s.compute_system_energy(ordered.stream, 0.0f), sum);
}

TEST_F(SystemEnergy, ClothOnlyAndNoFloorLeaveTheirTermsZero) {
    SceneSetup setup;
    setup.cloth_y = 0.05f;
    make_state(setup);
    SceneParams &p = *s.scene_params;
    std::map<std::string, double> terms = device_terms();
    EXPECT_EQ(terms.at("Inertia Rigid Body"), 0.0);
    EXPECT_EQ(terms.at("ABD Orthogonality"), 0.0);
    EXPECT_GT(terms.at("Ground Collision"), 0.0);
    EXPECT_GT(terms.at("Inertia Soft Body"), 0.0);

    p.use_floor = false;
    terms = device_terms();
    EXPECT_EQ(terms.at("Ground Collision"), 0.0);
    EXPECT_EQ(terms.at("Ground Friction"), 0.0);
    EXPECT_GT(terms.at("Inertia Soft Body"), 0.0);

    // The report: header with the step length, then every entry in name order.
    p.use_floor = true;
    p.print_system_energy = true;
    LogCapture log;
    const double total = s.compute_system_energy(ordered.stream, 0.5f);
    terms = device_terms();
    terms.emplace("Contact", 0.0);
    terms.emplace("Friction", 0.0);
    const std::string rule = "  +----------------------+----------------------+";
    std::vector<std::string> want = {rule, "  | Energy in step 0.500 |                Value |", rule};
    double sum = 0.0;
    for (const auto &[name, value] : terms) {
        want.push_back(fmt::format("  | {:<20} | {:>20.10f} |", name, value));
        sum += value;
    }
    want.push_back(rule);
    EXPECT_EQ(log.at(kInfo), want);
    EXPECT_EQ(total, sum);
    EXPECT_EQ(want[3], "  | ABD Orthogonality    |         0.0000000000 |");
    EXPECT_EQ(want[9], "  | Inertia Rigid Body   |         0.0000000000 |");
}

TEST_F(SystemEnergy, NonFiniteTermRaisesWithItsName) {
    make_state(SceneSetup{});
    SimulationData<std::vector> &h = s.host_sim_data;
    h.x_iter[3].y = std::numeric_limits<float>::quiet_NaN();
    buffer_upload(ordered.stream, h.x_iter, s.sim_data.x_iter);
    s.scene_params->print_system_energy = true;
    LogCapture log;
    std::string message;
    try {
        s.compute_system_energy(ordered.stream, 1.0f);
    } catch (const std::runtime_error &e) {
        message = e.what();
    }
    // The table is printed before the check.
    EXPECT_EQ(count_containing(log.at(kInfo), "Energy in step 1.000"), 1u);
    EXPECT_NE(message.find(" energy is not valid : "), std::string::npos) << message;
    EXPECT_EQ(log.at(spdlog::level::err), std::vector<std::string>{message});
}

// ---- Whole frames ----------------------------------------------------------------------

enum class Path { Device, Host };
const char *name_of(Path path) { return path == Path::Device ? "device" : "host"; }

void step(NewtonSolver &s, Path path) {
    if (path == Path::Device)
        s.physics_step_GPU();
    else
        s.physics_step_CPU();
}

TEST(NewtonLoop, EndsAsTheBudgetFlagsAndSmallStepsSay) {
    for (const Path path : {Path::Device, Path::Host}) {
        SCOPED_TRACE(name_of(path));
        NewtonSolver s;
        build(s, SceneSetup{.pins = {0, 5}});
        SceneParams &p = *s.scene_params;

        // A budget of 0 still runs one iteration; the frame shown is the one before the step.
        p.nonlinear_iter_count = 0;
        {
            LogCapture log;
            step(s, path);
            EXPECT_EQ(count_prefix(log.at(kInfo), "=== In frame 0 ==="), 1u);
            EXPECT_EQ(count_containing(log.at(kInfo), "CCD toi"), 1u);
            EXPECT_EQ(p.uint_stats.at("nonlinear_iter"), 0u);
            EXPECT_EQ(p.uint_stats.at("frame"), 0u);
            EXPECT_EQ(p.current_frame, 1u);
        }
        // A budget of 3 on a cloth yanked by its corner runs three iterations.
        s.update_pinned_vertex_target(0, 0, s.host_sim_data.x_rest[0] + float3(0.05f, 0.05f, 0.0f));
        p.nonlinear_iter_count = 3;
        {
            LogCapture log;
            step(s, path);
            EXPECT_EQ(count_prefix(log.at(kInfo), "=== In frame 1 ==="), 1u);
            EXPECT_EQ(count_containing(log.at(kInfo), "CCD toi"), 3u);
            EXPECT_EQ(count_containing(log.at(kInfo), "Iteration break"), 0u) << joined(log.at(kInfo));
            EXPECT_EQ(p.uint_stats.at("nonlinear_iter"), 2u);
            EXPECT_EQ(p.uint_stats.at("frame"), 1u);
            EXPECT_EQ(p.current_frame, 2u);
        }
        // A cloth at rest without gravity: the first direction is already small and ends the loop.
        p.gravity = float3(0.0f);
        s.reset_to_rest_state();
        s.update_pinned_vertex_target(0, 0, s.host_sim_data.x_rest[0]);
        p.nonlinear_iter_count = 5;
        {
            LogCapture log;
            step(s, path);
            EXPECT_EQ(count_prefix(log.at(kInfo), "=== In frame 2 ==="), 1u);
            EXPECT_EQ(count_containing(log.at(kInfo), "CCD toi"), 1u);
            EXPECT_EQ(count_prefix(log.at(kInfo), "  In newton iter  0: Iteration break for small searching direction"),
                      1u);
            EXPECT_EQ(p.uint_stats.at("nonlinear_iter"), 0u);
            EXPECT_EQ(p.current_frame, 3u);
        }
    }
}

TEST(NewtonLoop, HundredIterationsEndTheFrameWithAWarning) {
    // One conjugate gradient step per Newton iteration and a far pinned target: the
    // directions stay above the small-step threshold, so only the cap ends the loop.
    for (const Path path : {Path::Device, Path::Host}) {
        SCOPED_TRACE(name_of(path));
        NewtonSolver s;
        build(s, SceneSetup{.pins = {0, 5}});
        SceneParams &p = *s.scene_params;
        p.nonlinear_iter_count = 1000;
        p.pcg_iter_count = 1;
        p.print_pcg_info = false;
        p.print_collision_info = false;
        s.update_pinned_vertex_target(0, 0, s.host_sim_data.x_rest[0] + float3(0.3f, 0.3f, 0.0f));
        LogCapture log;
        step(s, path);
        const std::vector<std::string> warn = log.at(kWarn);
        EXPECT_EQ(std::count(warn.begin(), warn.end(), std::string("Solver is not converged in 100 iters")), 1) << joined(warn);
        EXPECT_EQ(p.uint_stats.at("nonlinear_iter"), 99u);
        EXPECT_EQ(p.current_frame, 1u) << "the frame is committed after the cap";
    }
}

// A long frame says how far it has come: with the progress interval at 0 every iteration
// is long enough for a line (iteration count, energy, CG steps, contact pairs); with the
// default interval a short frame prints none.
TEST(NewtonLoop, LongFrameLogsItsProgress) {
    for (const Path path : {Path::Device, Path::Host}) {
        SCOPED_TRACE(name_of(path));
        NewtonSolver s;
        build(s, SceneSetup{.pins = {0, 5}});
        SceneParams &p = *s.scene_params;
        p.nonlinear_iter_count = 3;
        s.update_pinned_vertex_target(0, 0, s.host_sim_data.x_rest[0] + float3(0.05f, 0.05f, 0.0f));
        {
            LogCapture log;
            step(s, path);
            EXPECT_EQ(count_prefix(log.at(kInfo), "Frame 0 in progress: "), 0u) << joined(log.at(kInfo));
        }
        s.progress_log_interval_seconds = 0.0;
        LogCapture log;
        step(s, path);
        const std::vector<std::string> info = log.at(kInfo);
        EXPECT_EQ(count_prefix(info, "Frame 1 in progress: "), 3u) << joined(info);
        EXPECT_EQ(count_containing(info, "Newton iteration 3 done (budget 3), energy = "), 1u) << joined(info);
        EXPECT_EQ(count_containing(info, " contact pairs, |dq|_inf = "), 3u) << joined(info);
    }
}

// A frame that cannot be advanced (here: a non-finite position in the current state, so
// the energy of the first trial step is not a number) raises instead of ending the
// process, and commits nothing: the current state and the frame counter stay.
TEST(NewtonLoop, FailedFrameRaisesAndCommitsNothing) {
    for (const Path path : {Path::Device, Path::Host}) {
        SCOPED_TRACE(name_of(path));
        NewtonSolver s;
        build(s, SceneSetup{});
        SceneParams &p = *s.scene_params;
        p.use_energy_linesearch = true;
        step(s, path);
        // Soft vertex 2 is DOF 2; the committed state gets the NaN on both sides.
        s.host_sim_data.x[2].y = std::numeric_limits<float>::quiet_NaN();
        s.host_sim_data.q[2].y = std::numeric_limits<float>::quiet_NaN();
        const SimulationData<std::vector> before = s.host_sim_data;
        const uint frame = p.current_frame;
        LogCapture log;
        std::string message;
        try {
            step(s, path);
        } catch (const std::runtime_error &e) {
            message = e.what();
        }
        EXPECT_FALSE(message.empty());
        EXPECT_EQ(log.at(spdlog::level::err), std::vector<std::string>{message});
        EXPECT_EQ(p.current_frame, frame);
        for (size_t i = 0; i < before.x.size(); ++i) {
            EXPECT_EQ(std::memcmp(&before.x[i], &s.host_sim_data.x[i], 12), 0) << i;
            EXPECT_EQ(std::memcmp(&before.v[i], &s.host_sim_data.v[i], 12), 0) << i;
        }
        p.use_energy_linesearch = false;
    }
}

// Element rest data that turns invalid between frames (setup refuses such data) fails the
// frame on both paths instead of leaving the element out, and commits nothing.
TEST(NewtonLoop, ElementRestDataThatTurnedInvalidFailsTheFrame) {
    const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
    struct Case {
        const char *term;
        std::function<void(NewtonSolver &, Stream &)> corrupt;
    };
    const Case cases[] = {
        {"Stretch Face",
         [&](NewtonSolver &s, Stream &stream) {
             s.host_sim_data.stretch_face.stiffness[4].x = nan;
             buffer_upload(stream, s.host_sim_data.stretch_face.stiffness, s.sim_data.stretch_face.stiffness);
         }},
        {"Bending Edge",
         [&](NewtonSolver &s, Stream &stream) {
             s.host_sim_data.bending_edge.weight[2] = inf;
             buffer_upload(stream, s.host_sim_data.bending_edge.weight, s.sim_data.bending_edge.weight);
         }},
    };
    for (const Path path : {Path::Device, Path::Host})
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(name_of(path)) + " " + c.term);
            NewtonSolver s;
            build(s, SceneSetup{});
            step(s, path);
            c.corrupt(s, *s.device_resources.active_stream);
            const SimulationData<std::vector> before = s.host_sim_data;
            const uint frame = s.scene_params->current_frame;
            std::string message;
            try {
                step(s, path);
            } catch (const std::runtime_error &e) {
                message = e.what();
            }
            EXPECT_NE(message.find("NaN/INF detected in assembly"), std::string::npos) << message;
            EXPECT_NE(message.find(c.term), std::string::npos) << message;
            EXPECT_EQ(s.scene_params->current_frame, frame);
            for (size_t i = 0; i < before.x.size(); ++i)
                EXPECT_EQ(std::memcmp(&before.x[i], &s.host_sim_data.x[i], 12), 0) << i;
        }
}

// The rule of the warning that a tangle is not coming apart: no new lowest for eight
// frames, the last three well above the lowest since the tangle appeared (by half of it,
// at least 4 pairs), and the later half of those eight frames no lower than the earlier
// half, with the latest count within 10 % of their highest; once per tracker; a frame
// without pairs ends the tangle.
TEST(TangleTrend, WarnsOnceWhenTheCountStaysUpWithoutFalling) {
    const struct {
        std::vector<uint32_t> counts;
        int warns_at;  // index of the frame that warns, -1 for none
    } rows[] = {
        {{86, 23, 165, 107, 90, 40, 30, 28, 26, 25, 0}, -1},   // a transient rise that falls back
        {{72, 66, 64, 90, 100, 95, 80, 70, 66, 60, 50, 40}, -1},  // a rise, then parting below the lowest
        {{20, 40, 39, 38, 37, 36, 35, 34, 33, 32, 31}, -1},    // above the lowest but falling steadily
        {{10, 10, 14, 22, 26, 38, 42, 40, 32, 26, 20, 8, 0}, -1},  // ICM with a box driven through a cloth
        {{0, 4, 0, 12, 12, 16, 34, 40, 50, 54, 46, 50, 50}, 11},  // GIA there: never parts
        {{10, 16, 16, 16, 16, 16, 16, 16, 16, 16}, 8},         // stays up: warns after eight frames
        {{10, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16}, 8}, // once only
        {{10, 12, 18, 25, 33, 40, 48, 55, 60, 70}, 8},         // keeps growing
        {{10, 12, 14, 14, 14, 14, 14, 14, 14, 14, 14}, -1},    // by 4: below half of 10
        {{2, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5}, -1},               // by 3: below the 4 pairs
        {{20, 31, 20, 31, 20, 31, 20, 31, 20, 31, 20}, -1},    // never three in a row
        {{20, 31, 31, 31, 31, 31, 8, 31, 31, 31, 31, 31, 31, 31, 31}, 14},  // a new lowest restarts the window
        {{10, 16, 16, 16, 16, 0, 16, 16, 16, 16, 16, 16, 16}, -1},          // apart in between: a new tangle from 16
        {{40, 30, 20, 10, 0, 0}, -1},
    };
    for (const auto &r : rows) {
        TangleTrend trend;
        int warned = -1, warnings = 0;
        for (size_t i = 0; i < r.counts.size(); ++i)
            if (trend.note(r.counts[i])) {
                if (warned < 0) warned = int(i);
                ++warnings;
            }
        EXPECT_EQ(warned, r.warns_at) << ::testing::PrintToString(r.counts);
        EXPECT_LE(warnings, 1);
    }
}

// The warning states only what the counts show, and each figure is so: the frames the
// tangle has lasted, the frames since its lowest, the lowest and the latest count.
TEST(TangleTrend, WarningStatesWhatTheCountsShow) {
    const struct {
        std::vector<uint32_t> counts;
        std::string figures;
    } rows[] = {
        {{10, 16, 16, 16, 16, 16, 16, 16, 16}, "not come apart in 9 frames under the GIA untangling method: its count "
                                               "of intersecting edge-face pairs has set no new lowest for 8 frames and "
                                               "has stayed well above it in the last 3 (lowest 10, now 16)"},
        // A tangle that came apart before: its frames count from the new one.
        {{5, 0, 0, 20, 31, 31, 31, 31, 31, 31, 31, 33}, "not come apart in 9 frames under the GIA untangling method: its "
                                                        "count of intersecting edge-face pairs has set no new lowest "
                                                        "for 8 frames and has stayed well above it in the last 3 "
                                                        "(lowest 20, now 33)"},
        {{40, 20, 31, 31, 31, 31, 31, 31, 31, 31, 31, 31}, "not come apart in 10 frames"},
    };
    for (const auto &r : rows) {
        TangleTrend trend;
        std::string message;
        for (uint32_t c : r.counts)
            if (trend.note(c)) message = trend.warning(12, "GIA");
        EXPECT_EQ(message.rfind("Frame 12: the tangle has ", 0), 0u) << message;
        EXPECT_NE(message.find(r.figures), std::string::npos) << message;
        EXPECT_EQ(message.find("is not parting"), std::string::npos) << message;
        // Some tangles part a few frames after the warning: it advises no other method.
        EXPECT_EQ(message.find("Known limits"), std::string::npos) << message;
        EXPECT_EQ(message.find("instead"), std::string::npos) << message;
        EXPECT_NE(message.find("The counts do not tell whether it comes apart later (reported once)."),
                  std::string::npos)
            << message;
    }
}

// A frame that fails inside the Newton loop, after a pin was moved, leaves the current
// state byte for byte as it was: the saved state file is the same, and so are the
// velocity rows the pinned target would have set. The next good frame then gives what a
// twin solver gives that never had the failed frame.
TEST(NewtonLoop, FrameThatFailsInsideTheLoopLeavesTheStateAsItWas) {
    auto read = [](const std::string &path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    const std::string dir = ::testing::TempDir();
    for (const Path path : {Path::Device, Path::Host}) {
        SCOPED_TRACE(name_of(path));
        NewtonSolver s, twin;
        build(s, SceneSetup{.pins = {0, 5}});
        build(twin, SceneSetup{.pins = {0, 5}});
        for (NewtonSolver *solver : {&s, &twin}) {
            step(*solver, path);
            solver->update_pinned_vertex_target(0, 0, solver->host_sim_data.x[0] + float3(0.0f, 0.02f, 0.0f));
        }
        // Rest data that turned invalid fails the frame in its first assembly.
        Stream &stream = *s.device_resources.active_stream;
        auto &stiffness = s.host_sim_data.stretch_face.stiffness;
        const auto kept = stiffness[4];
        stiffness[4].x = std::numeric_limits<float>::quiet_NaN();
        buffer_upload(stream, stiffness, s.sim_data.stretch_face.stiffness);
        const std::string before = dir + "/failed_frame_before.txt", after = dir + "/failed_frame_after.txt";
        s.save_current_state(before);
        const SimulationData<std::vector> state = s.host_sim_data;
        const uint frame = s.scene_params->current_frame;
        EXPECT_THROW(step(s, path), std::runtime_error);
        s.save_current_state(after);
        EXPECT_EQ(read(before), read(after));
        EXPECT_EQ(s.scene_params->current_frame, frame);
        for (auto member : {&SimulationData<std::vector>::q, &SimulationData<std::vector>::q_v,
                            &SimulationData<std::vector>::x, &SimulationData<std::vector>::v}) {
            const std::vector<float3> &a = state.*member, &b = s.host_sim_data.*member;
            ASSERT_EQ(a.size(), b.size());
            EXPECT_EQ(std::memcmp(a.data(), b.data(), a.size() * sizeof(float3)), 0);
        }
        stiffness[4] = kept;
        buffer_upload(stream, stiffness, s.sim_data.stretch_face.stiffness);
        step(s, path);
        step(twin, path);
        EXPECT_EQ(s.scene_params->current_frame, twin.scene_params->current_frame);
        for (size_t i = 0; i < s.host_sim_data.q.size(); ++i)
            for (int c = 0; c < 3; ++c) {
                EXPECT_NEAR(s.host_sim_data.q[i][c], twin.host_sim_data.q[i][c], 1e-6f) << i;
                EXPECT_NEAR(s.host_sim_data.q_v[i][c], twin.host_sim_data.q_v[i][c], 1e-4f) << i;
            }
    }
}

// The device assembly skips a block whose triplet slot lies outside the list (and logs a
// device assertion); the step turns that into a failed frame instead of going on with a
// system that lacks the block.
TEST(NewtonLoop, DeviceAssemblyThatCannotPlaceABlockFailsTheFrame) {
    NewtonSolver s;
    build(s, SceneSetup{});
    step(s, Path::Device);
    Stream &stream = *s.device_resources.active_stream;
    auto &slots = s.host_sim_data.stretch_face.triplet_indices;
    ASSERT_GT(slots.size(), 1u);
    const uint clean = slots[1];
    slots[1] = uint(s.host_sim_data.hessian_triplets.size());
    buffer_upload(stream, slots, s.sim_data.stretch_face.triplet_indices);
    const SimulationData<std::vector> before = s.host_sim_data;
    const uint frame = s.scene_params->current_frame;
    LogCapture log;
    std::string message;
    try {
        step(s, Path::Device);
    } catch (const std::runtime_error &e) {
        message = e.what();
    }
    EXPECT_NE(message.find("the device assembly could not place every element block"), std::string::npos) << message;
    EXPECT_GE(count_containing(log.at(spdlog::level::err), "out of range"), 1u);
    EXPECT_EQ(s.scene_params->current_frame, frame);
    for (size_t i = 0; i < before.x.size(); ++i) EXPECT_EQ(std::memcmp(&before.x[i], &s.host_sim_data.x[i], 12), 0) << i;
    // With the layout repaired the next frame runs.
    slots[1] = clean;
    buffer_upload(stream, slots, s.sim_data.stretch_face.triplet_indices);
    EXPECT_NO_THROW(step(s, Path::Device));
    EXPECT_EQ(s.scene_params->current_frame, frame + 1);
}

TEST(NewtonLoop, FreeFallConvergesInOneIterationAndTheSecondBreaks) {
    // A cloth in its rest shape falling freely, away from every contact: the first Newton
    // step reaches the inertial target (a translation) to within the first solve's loose
    // tolerance (relative residual 1e-2), so the second direction is below 1 % of the step
    // (the contact bound of a tenth of the friction smoothing length concerns vertices in
    // contact only) and is applied as the frame ends.
    for (const Path path : {Path::Device, Path::Host}) {
        SCOPED_TRACE(name_of(path));
        NewtonSolver s;
        build(s, SceneSetup{});
        SceneParams &p = *s.scene_params;
        p.nonlinear_iter_count = 10;
        LogCapture log;
        for (uint f = 0; f < 3; ++f) step(s, path);
        EXPECT_EQ(count_prefix(log.at(kInfo), "  In newton iter  1: Iteration break for small searching direction"), 3u);
        EXPECT_EQ(count_containing(log.at(kInfo), "In newton iter  2"), 0u);
        for (uint f = 0; f < 3; ++f) EXPECT_EQ(count_prefix(log.at(kInfo), fmt::format("=== In frame {} ===", f)), 1u);
        EXPECT_EQ(p.current_frame, 3u);
        // The implicit free fall in double: y += h v - h^2 g, v = (y_new - y) / h damped.
        const double h = p.implicit_dt, damping = std::exp(-double(p.damping_rate) * h);
        double y = 0.5, v = 0.0;
        for (int f = 0; f < 3; ++f) {
            const double next = y + h * v - h * h * 9.8;
            v = (next - y) / h * damping;
            y = next;
        }
        EXPECT_NEAR(s.host_sim_data.x[0].y, y, 1e-5);
        EXPECT_NEAR(s.host_sim_data.v[0].y, v, 1e-3);
        const auto &x = s.host_sim_data.x;
        for (size_t i = 1; i < x.size(); ++i) EXPECT_NEAR(x[i].y, x[0].y, 1e-6) << "the cloth falls as a whole";
    }
}

// The hand-over of the device step; the energy line search keeps it repeatable, without a
// warning.
TEST(NewtonLoop, ConsistentSolveHandsTheDeviceStepToTheHostPath) {
    NewtonSolver s;
    SceneSetup setup;
    setup.pins = {0};
    build(s, setup);
    SceneParams &p = *s.scene_params;
    p.consistent_solve = true;
    p.use_energy_linesearch = false;
    const std::string routing =
        "consistent_solve is enabled: routing physics_step_GPU to the deterministic CPU path (use_gpu forced to 0).";
    {
        LogCapture log;
        p.use_gpu = true;
        s.physics_step_GPU();
        EXPECT_FALSE(p.use_gpu);
        EXPECT_EQ(log.at(kWarn), std::vector<std::string>{routing});
    }
    p.use_energy_linesearch = true;
    {
        LogCapture log;
        for (int f = 0; f < 3; ++f) s.physics_step_GPU();
        s.physics_step_CPU();
        const std::vector<std::string> warn = log.at(kWarn);
        EXPECT_EQ(std::count(warn.begin(), warn.end(), routing), 3);
        EXPECT_EQ(warn.size(), 3u);
        EXPECT_FALSE(p.use_gpu);
    }
    p.consistent_solve = false;
    {
        LogCapture log;
        s.physics_step_GPU();
        EXPECT_TRUE(p.use_gpu);
        EXPECT_TRUE(log.at(kWarn).empty());
    }
}

// Cloth pinned at two corners, hanging clear of the floor, next to an affine box that
// falls onto the floor.
SceneSetup cloth_and_box() {
    SceneSetup setup;
    setup.grid = 8;
    setup.cloth_y = 1.0f;
    setup.pins = {0, 7};
    setup.cube = true;
    setup.cube_at = float3(1.2f, 0.05f, 0.1f);
    return setup;
}

struct Trajectory {
    std::vector<float3> x, v;
    std::vector<std::vector<float3>> frames;
    std::vector<float> lowest;  // lowest vertex of each frame
};

Trajectory run_frames(Path path, uint frames, bool consistent, uint threads = 0,
                      const std::function<void(SceneParams &)> &configure = {}) {
    NewtonSolver s;
    std::optional<TaskScheduler> pool;
    if (threads != 0) {
        pool.emplace(threads);
        pool->bind();
    }
    build(s, cloth_and_box());
    SceneParams &p = *s.scene_params;
    p.consistent_solve = consistent;
    p.print_pcg_info = false;
    p.print_collision_info = false;
    if (configure) configure(p);
    Trajectory t;
    {
        LogCapture quiet;
        for (uint f = 0; f < frames; ++f) {
            step(s, path);
            float lowest = std::numeric_limits<float>::infinity();
            for (const float3 &x : s.host_sim_data.x) lowest = std::min(lowest, x.y);
            t.lowest.push_back(lowest);
            t.frames.push_back(s.host_sim_data.x);
        }
    }
    t.x = s.host_sim_data.x;
    t.v = s.host_sim_data.v;
    if (pool) pool->unbind();
    return t;
}

TEST(FrameStep, DeviceAndHostPathsAgreeOverThirtyFrames) {
    // The device sums gradients, blocks and energies with atomic additions, so its last
    // bits vary from run to run, and contact amplifies them: two device runs differ from
    // each other about as much as from the host path. Observed on this scene (the box
    // resting on the floor, the cloth hanging clear of it): at most a few hundredths of
    // a millimetre. Allowed: half a millimetre, and 1 cm/s in the final velocities.
    struct Variant {
        bool energy_search;
        uint frames;
        double position_tolerance, velocity_tolerance;
    };
    for (const Variant &variant : {Variant{false, 30, 5e-4, 1e-2}, Variant{true, 30, 5e-4, 1e-2}}) {
        SCOPED_TRACE(variant.energy_search ? "energy line search" : "collision bound only");
        // Frames run to their stop test (the default cap): frames cut after a few
        // iterations commit iterates of loosely solved directions, whose difference
        // between the paths is that of two inexact solves.
        auto configure = [&](SceneParams &p) { p.use_energy_linesearch = variant.energy_search; };
        const Trajectory device = run_frames(Path::Device, variant.frames, false, 0, configure);
        const Trajectory host = run_frames(Path::Host, variant.frames, false, 0, configure);
        // The box reaches the floor within these frames and is held above it.
        EXPECT_LT(*std::min_element(host.lowest.begin(), host.lowest.end()), 2e-3f);
        EXPECT_GT(*std::min_element(host.lowest.begin(), host.lowest.end()), 0.0f);
        for (size_t f = 0; f < variant.frames; ++f)
            EXPECT_LT(max_distance(device.frames[f], host.frames[f]), variant.position_tolerance) << "frame " << f;
        EXPECT_LT(max_distance(device.v, host.v), variant.velocity_tolerance);
    }
}

TEST(FrameStep, ConsistentSolveIsBitwiseRepeatableAcrossRunsAndThreadCounts) {
    // Four iterations a frame, twelve frames: the box reaches the floor.
    auto four_iterations = [](SceneParams &p) { p.nonlinear_iter_count = 4; };
    const Trajectory first = run_frames(Path::Host, 12, true, 0, four_iterations);
    const Trajectory second = run_frames(Path::Host, 12, true, 0, four_iterations);
    const Trajectory one_thread = run_frames(Path::Host, 12, true, 1, four_iterations);
    const Trajectory handed_over = run_frames(Path::Device, 12, true, 3, four_iterations);
    for (const Trajectory *t : {&second, &one_thread, &handed_over}) {
        ASSERT_EQ(t->x.size(), first.x.size());
        for (size_t i = 0; i < first.x.size(); ++i) {
            ASSERT_TRUE(same_bits(t->x[i], first.x[i])) << "position " << i;
            ASSERT_TRUE(same_bits(t->v[i], first.v[i])) << "velocity " << i;
        }
    }
    EXPECT_LT(first.lowest.back(), first.lowest.front());
}

TEST(FrameStep, PinnedPointHeldBackByTheFloorBoundIsReported) {
    // Strong gravity drops the cloth through the floor in one step, so the scene bound
    // stops every element at about a third of its step, the pinned corner too: when its
    // target has jumped, it is left far from it.
    for (const bool jump : {true, false}) {
        SCOPED_TRACE(jump ? "target jumped" : "target kept");
        NewtonSolver s;
        SceneSetup setup;
        setup.cloth_y = 0.1f;
        setup.pins = {0};
        build(s, setup);
        s.scene_params->gravity = float3(0.0f, -980.0f, 0.0f);
        s.scene_params->nonlinear_iter_count = 1;  // the bound of the frame's only iteration
        if (jump) s.update_pinned_vertex_target(0, 0, s.host_sim_data.x_rest[0] + float3(0.5f, 0.0f, 0.0f));
        LogCapture log;
        s.physics_step_GPU();
        const float bound = s.scene_params->float_stats.at("ccd_toi");
        EXPECT_LT(bound, 0.5f);
        EXPECT_GT(bound, 0.2f);
        // The iteration notes the miss; the frame's end warns once that the pin does not
        // hold, and that the one Newton iteration ran out before the step became small.
        EXPECT_EQ(count_prefix(log.at(kInfo), "  In newton iter  0: Dirichlet point not converged, max delta = "),
                  jump ? 1u : 0u);
        const std::vector<std::string> warn = log.at(kWarn);
        EXPECT_EQ(count_prefix(warn, "Frame 0: a pinned point (vertex 0 of object '"), jump ? 1u : 0u) << joined(warn);
        EXPECT_EQ(count_prefix(warn, "Frame 0: the 1 Newton iterations ran out before the step became small"), 1u)
            << joined(warn);
        EXPECT_EQ(warn.size(), jump ? 2u : 1u) << joined(warn);
        // Reported once per solver.
        if (jump) {
            LogCapture again;
            s.physics_step_GPU();
            EXPECT_EQ(count_prefix(again.at(kWarn), "Frame 1: a pinned point"), 0u) << joined(again.at(kWarn));
            EXPECT_GT(s.last_pin_drift, 0.005f);
        }
    }
}

}  // namespace

namespace {

// A frame whose end state holds a NaN or an infinity is refused before it is committed,
// naming what is not finite and where.
TEST(FrameStep, NonFiniteEndStateIsNotCommitted) {
    NewtonSolver s;
    build(s, SceneSetup{});
    SimulationData<std::vector> &h = s.host_sim_data;
    h.x_iter = h.x;
    h.v_iter = h.v;
    h.q_iter = h.q;
    h.q_v_iter = h.q_v;
    EXPECT_NO_THROW(s.require_finite_frame_state());
    struct Case {
        std::vector<float3> SimulationData<std::vector>::*array;
        uint index;
        const char *expected;
    };
    for (const Case &c : {Case{&SimulationData<std::vector>::x_iter, 2, "non-finite position at vertex 2 of object"},
                          Case{&SimulationData<std::vector>::v_iter, 3, "non-finite velocity at vertex 3 of object"},
                          Case{&SimulationData<std::vector>::q_v_iter, 1, "non-finite velocity of degree of freedom 1"}}) {
        std::vector<float3> &values = h.*(c.array);
        const float3 kept = values[c.index];
        values[c.index].y = std::numeric_limits<float>::infinity();
        std::string message;
        try {
            s.require_finite_frame_state();
        } catch (const std::runtime_error &e) {
            message = e.what();
        }
        EXPECT_NE(message.find(c.expected), std::string::npos) << message;
        EXPECT_NE(message.find("the frame is not committed"), std::string::npos) << message;
        values[c.index] = kept;
    }
    EXPECT_EQ(s.scene_params->current_frame, 0u);
}

}  // namespace
