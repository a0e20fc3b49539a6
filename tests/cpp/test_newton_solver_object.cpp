// The solver object: construction and destruction, the shared scene parameters, the
// scheduler binding, device ownership, pinned targets, frame state, the id and result
// queries and the host-record exports.
#include <array>
#include <gtest/gtest.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <atomic>
#include <cstring>
#include <cmath>
#include <cstdint>
#include <memory>
#include <numbers>
#include <stdexcept>
#include <string>
#include <vector>

#include "Solver/SimulationSolver/newton_solver.h"
#include "Solver/SimulationSolver/newton_solver_exports.h"
#include "Solver/Utils/parallel_for.h"
#include "log_capture.h"

using tolv::float2;
using tolv::float3;
using tolv::NewtonSolver;
using tolv::uint2;
using tolv::uint3;
using tolv::uint4;
using tolv::testing::LogCapture;
namespace nc = nuvra::compute;

namespace {

// The largest 32-bit value, 4294967295, marks "no such index" in the id queries and fills the
// missing id columns of the contour export. Its decimal form appears in one expected warning
// below.
constexpr uint32_t kInvalid = 0xffffffffu;

// Runs the callable and returns the message of the std::runtime_error it throws, copied into a
// string before the exception object dies. Only that type is caught, so another exception escapes
// and fails the test. A call that throws nothing yields a fixed marker, so a comparison against an
// expected message shows clearly that no error came.
template <typename F> std::string runtime_error_of(F &&f) {
    try {
        f();
    } catch (const std::runtime_error &e) {
        return e.what();
    }
    return "<no error>";
}

// Runs a doubling kernel on the solver's active device and stream and reads it back.
std::vector<float> double_on_active_device(const NewtonSolver &solver, std::vector<float> values) {
    // Both pointers are dereferenced without a check, so the solver must already have a device,
    // either created or borrowed.
    const nc::Device &device = *solver.device_resources.active_device;
    nc::Stream &stream = *solver.device_resources.active_stream;
    auto kernel = device.compile([](uint32_t i, nc::BufferView<float> v) { v[i] = 2.0f * v[i]; });
    auto buffer = device.create_buffer<float>(values.size());
    // The commands are queued in the order upload, kernel, download, and the last one waits for
    // them. Without the wait, the vector could be returned while the download into its storage is
    // still pending.
    stream << buffer.copy_from(values.data()) << kernel(buffer.view()).dispatch(uint32_t(values.size()))
           << buffer.copy_to(values.data()) << nc::synchronize();
    return values;
}

// ---- Construction, destruction, scene parameters, scheduler ---------------------------------

TEST(NewtonSolverObject, NewSolverIsEmptyAndTouchesNoDevice) {
    const auto solver = std::make_unique<NewtonSolver>();
    EXPECT_TRUE(solver->registered_world_data.empty());
    // The array holds the addresses of the unique_ptr members because unique_ptr cannot be copied.
    // The energy terms differ in class but share one base pointer type, which lets a single loop
    // check them.
    const std::unique_ptr<tolv::Energy> *slots[] = {&solver->energy_soft_inertia,  &solver->energy_abd_inertia,
                                                    &solver->energy_ground_collision, &solver->energy_spring,
                                                    &solver->energy_stretch_face,  &solver->energy_bending,
                                                    &solver->energy_abd_ortho};
    for (const auto *slot : slots) EXPECT_EQ(slot->get(), nullptr);

    const auto &dev = solver->device_resources;
    EXPECT_FALSE(dev.device_initialized);
    EXPECT_FALSE(dev.device_owned);
    EXPECT_EQ(dev.active_device, nullptr);
    EXPECT_EQ(dev.active_stream, nullptr);
    EXPECT_EQ(dev.owned_context, nullptr);
    EXPECT_EQ(dev.owned_device, nullptr);
    EXPECT_EQ(dev.owned_stream, nullptr);
    EXPECT_FALSE(solver->init_solver_completed);

    // Modules hold empty handles; the PRP set is not compiled; nothing is wired yet.
    EXPECT_FALSE(solver->intersection_resolver.prp_shaders.compiled);
    EXPECT_FALSE(solver->intersection_resolver.prp_shaders.union_solid_interior_adjacency.valid());
    EXPECT_FALSE(solver->lbvh_face.shader_refit.valid());
    EXPECT_FALSE(solver->reset_energy_per_term.valid());
    EXPECT_FALSE(solver->apply_step_per_dof_kernel.valid());
    EXPECT_EQ(solver->kernel_slots.block_size, 256u);
    for (const auto &slot : solver->kernel_slots.slots) EXPECT_EQ(slot, nullptr);
    EXPECT_EQ(solver->device_parallel.block_size, 256u);
    EXPECT_EQ(solver->data_pointers.host_mesh_data, nullptr);
    EXPECT_EQ(solver->data_pointers.intersection_resolver, nullptr);
    EXPECT_TRUE(solver->host_sim_data.q.empty());
    EXPECT_FALSE(solver->sim_data.q_rest.valid());
    EXPECT_TRUE(solver->pinned_vertex_targets.empty());
    EXPECT_TRUE(solver->pinned_body_slots.empty());
}

TEST(NewtonSolverObject, ModulesHoldTheirKernelHandlesAndPointers) {
    // Every one-dimensional shader handle has the same size, whatever its arguments.
    constexpr size_t H = sizeof(nc::Shader<1>), P = sizeof(void *);
    static_assert(sizeof(nc::Shader<1, nc::BufferView<float3>, float, bool>) == H);
    // The size checks below pin the exact member layout, so adding or dropping a member makes them
    // fail until the sums are updated. Here the one-byte flag after the handles grows to a full
    // alignment unit through tail padding, hence alignof rather than sizeof(bool).
    EXPECT_EQ(sizeof(tolv::DevicePRPPrecomputeShaders), 35 * H + alignof(nc::Shader<1>));  // + compiled flag
    EXPECT_EQ(sizeof(tolv::LBVH), P + 20 * H);
    // Plus the query fix-up counters and their host copy, the float-band pair list and its
    // host copy, the straight-motion counters and the contact energy's block partials, and the
    // friction anchors (committed and of the step, the per-pair carries and their host copy,
    // the host flags), padded to the record's alignment.
    constexpr size_t A = alignof(tolv::NarrowPhasesDetector);
    // Adding A - 1 and then dividing and multiplying by A rounds the sum of the members up to the
    // next multiple of the alignment. With A = 8, a sum of 20 becomes 27 / 8 * 8 = 24.
    EXPECT_EQ(sizeof(tolv::NarrowPhasesDetector),
              (2 * P + 27 * H + 3 * sizeof(nc::Buffer<uint>) + 2 * sizeof(nc::Buffer<tolv::float4>) +
               sizeof(std::array<uint, tolv::kNumQueryFixupWords>) + sizeof(std::vector<tolv::BandPairRecord>) +
               2 * sizeof(tolv::NarrowPhasesDetector::FrictionAnchors) + sizeof(std::vector<tolv::float4>) +
               sizeof(std::vector<uint8_t>) + A - 1) /
                  A * A);
    // Plus the frame's tolerance rule, padded to the record's alignment.
    constexpr size_t C = alignof(tolv::ConjugateGradientSolver);
    EXPECT_EQ(sizeof(tolv::ConjugateGradientSolver),
              (12 * H + 4 * P + sizeof(tolv::PcgSolveResult) + sizeof(tolv::PcgForcing) + C - 1) / C * C);
    // Plus the frame-start pair count, padded to the record's alignment, and GIA's copy of
    // the frame's start positions.
    EXPECT_EQ(sizeof(tolv::IntersectionResolver), sizeof(tolv::DevicePRPPrecomputeShaders) + 10 * P + 10 * H +
                                                      alignof(tolv::IntersectionResolver) +
                                                      sizeof(std::vector<tolv::float3>));

    // A default-built solver must already report a neutral last result, because the record can be
    // read before the first solve has run.
    const tolv::ConjugateGradientSolver cg;
    EXPECT_EQ(cg.last_result.iterations, 0u);
    EXPECT_FALSE(cg.last_result.converged);
    EXPECT_TRUE(cg.last_result.reason.empty());
    EXPECT_FALSE(cg.kernels.pcg_residual_final.valid());
}

TEST(NewtonSolverObject, WireDataPointersNamesTheOwnMembersInOrder) {
    NewtonSolver s;
    s.wire_data_pointers();
    const auto &p = s.data_pointers;
    // The two arrays list the same members in the same sequence, one by address and one through
    // the wired record. A pointer wired to the wrong sibling, such as the edge tree in place of
    // the face tree, shows up as a mismatch at its own position. The void pointers let members of
    // different types share one array.
    const void *expected[] = {&s.host_mesh_data,   &s.mesh_data,           &s.host_sim_data,
                              &s.sim_data,         &s.lbvh_data_face,      &s.lbvh_data_edge,
                              &s.host_collision_data, &s.collision_data,   &s.host_untangling_data,
                              &s.untangling_data,  &s.kernel_slots,        &s.device_parallel,
                              &s.lbvh_face,        &s.lbvh_edge,           &s.narrow_phase_detector,
                              &s.pcg_solver,       &s.intersection_resolver};
    const void *actual[] = {p.host_mesh_data,   p.mesh_data,           p.host_sim_data,
                            p.sim_data,         p.lbvh_data_face,      p.lbvh_data_edge,
                            p.host_collision_data, p.collision_data,   p.host_untangling_data,
                            p.untangling_data,  p.kernel_slots,        p.device_parallel,
                            p.lbvh_face,        p.lbvh_edge,           p.narrow_phase_detector,
                            p.pcg_solver,       p.intersection_resolver};
    // The loop bound and both arrays rely on 17 entries. A pointer added to the record stops the
    // build here, so it cannot go unchecked by the loop.
    static_assert(sizeof(NewtonSolver::DataPointers) == 17 * sizeof(void *));
    for (int i = 0; i < 17; ++i) EXPECT_EQ(actual[i], expected[i]) << "entry " << i;
}

TEST(NewtonSolverObject, SceneParametersAreSharedAndDieWithTheLastSolver) {
    {
        // The parameters live in one record that the living solvers hold jointly, and the free
        // accessor reaches the same record. A write through one solver is therefore seen by the
        // others, and the record lasts as long as one holder remains. The test depends on no other
        // solver being alive in the process.
        auto a = std::make_unique<NewtonSolver>();
        auto b = std::make_unique<NewtonSolver>();
        EXPECT_EQ(a->scene_params.get(), b->scene_params.get());
        a->scene_params->implicit_dt = 0.01f;
        EXPECT_EQ(b->scene_params->implicit_dt, 0.01f);
        EXPECT_EQ(&tolv::get_scene_params(), a->scene_params.get());
        a.reset();
        EXPECT_EQ(tolv::get_scene_params().implicit_dt, 0.01f);  // b still holds them
    }
    // With both solvers gone the global lookup yields nothing: the lock returns an empty result,
    // while the accessor throws. Code that may run without a solver has to use the lock.
    EXPECT_FALSE(tolv::lock_global_scene_params());
    EXPECT_THROW(tolv::get_scene_params(), std::runtime_error);
    NewtonSolver fresh;
    // The earlier step of 0.01 must not carry over, which shows that a new record with default
    // values was made.
    EXPECT_EQ(fresh.scene_params->implicit_dt, 1.0f / 60.0f);
}

TEST(NewtonSolverObject, EachSolverBindsItsSchedulerAndEitherCanGoFirst) {
    auto sum_on_current_scheduler = [] {
        // The sum is atomic because the loop body may run on several threads at once. It is read
        // only after parallel_for returns.
        std::atomic<uint64_t> sum{0};
        tolv::parallel_for(0, 10000, 256, [&](uint32_t i) { sum.fetch_add(i); });
        return sum.load();
    };
    // The numbers 0 to 9999 add up to 49,995,000, which exceeds neither 32 nor 64 bits. An index
    // that is skipped or run twice would change the total, index 0 excepted.
    const uint64_t expected = 10000ull * 9999ull / 2;
    // Both orders of destruction are tried. Destroying the older solver must leave the newer one
    // bound, and destroying the newer one must bring the older one back. The survivor dies at the
    // end of each round, so the next round starts without a bound solver.
    for (bool destroy_first_first : {true, false}) {
        auto first = std::make_unique<NewtonSolver>();
        EXPECT_TRUE(first->scheduler.scheduler.bound_to_this_thread());
        EXPECT_EQ(&tolv::TaskScheduler::current(), &first->scheduler.scheduler);
        auto second = std::make_unique<NewtonSolver>();
        EXPECT_EQ(&tolv::TaskScheduler::current(), &second->scheduler.scheduler);

        // The raw pointer is taken before either owner is reset and stays valid because only the
        // other solver is destroyed.
        NewtonSolver *survivor = destroy_first_first ? second.get() : first.get();
        if (destroy_first_first)
            first.reset();
        else
            second.reset();
        EXPECT_EQ(&tolv::TaskScheduler::current(), &survivor->scheduler.scheduler);
        EXPECT_EQ(sum_on_current_scheduler(), expected);
    }
    EXPECT_EQ(sum_on_current_scheduler(), expected);  // the default scheduler again
}

// ---- Device ownership ------------------------------------------------------------------------

TEST(NewtonSolverDevice, CreateDeviceOwnsContextDeviceAndStreamOnTheCpuBackend) {
    NewtonSolver s;
    // The capture has to exist before the device is created, otherwise the creation message would
    // be logged before anything records it.
    LogCapture log;
    s.create_device("", "");
    const auto &dev = s.device_resources;
    ASSERT_TRUE(dev.device_initialized);
    EXPECT_TRUE(dev.device_owned);
    // For an owned device the active pointers refer to the owned objects themselves. For a
    // borrowed one, as later tests show, the owned pointers stay null, so code that only computes
    // should go through the active pair.
    EXPECT_EQ(dev.active_device, dev.owned_device.get());
    EXPECT_EQ(dev.active_stream, dev.owned_stream.get());
    EXPECT_EQ(dev.active_device->backend_name(), "cpu");
    EXPECT_EQ(dev.active_stream->impl()->tag(), 1u);
    EXPECT_TRUE(log.has(spdlog::level::info, "Creating nuvra compute context/device/stream..."));
    EXPECT_EQ(double_on_active_device(s, {1.0f, 2.5f}), (std::vector<float>{2.0f, 5.0f}));

    // Any second set operation is refused and the first device stays in use.
    const nc::Device *first = dev.active_device;
    EXPECT_EQ(runtime_error_of([&] { s.create_device("", "cpu"); }),
              "Device already initialized. Call cleanup_device() firstor use set_device_from_pointers() to set "
              "external device and stream.");
    // These addresses belong to a live device and a matching stream, so the refusal that follows
    // can only come from the solver being initialized already.
    const uint64_t own_device = uint64_t(uintptr_t(dev.active_device));
    const uint64_t own_stream = uint64_t(uintptr_t(dev.active_stream));
    EXPECT_EQ(runtime_error_of([&] { s.set_device_from_pointers(own_device, own_stream); }),
              "Device already initialized. Call cleanup_device() first.");
    // The solver is initialized at this point, yet the null message is the one expected. This
    // fixes the order of the checks: null arguments are reported before the existing device is.
    EXPECT_EQ(runtime_error_of([&] { s.set_device_from_pointers(0, own_stream); }),
              "device_ptr and stream_ptr must be non-null.");
    EXPECT_EQ(dev.active_device, first);
    EXPECT_TRUE(dev.device_owned);
}

TEST(NewtonSolverDevice, BackendWithoutDevicesFailsAndALaterCreateReplacesTheLeftovers) {
    NewtonSolver s;
    // The same solver is reused for the four failing backends. A failed attempt leaves the
    // initialized flag false, and that is what lets the next attempt go ahead.
    for (const char *backend : {"cuda", "dx", "metal", "vulkan"}) {
        LogCapture log;
        EXPECT_EQ(runtime_error_of([&] { s.create_device("path", backend); }),
                  std::string("No hardware device found for backend: ") + backend);
        EXPECT_TRUE(log.has(spdlog::level::warn, std::string("No hardware device found for backend '") + backend + "'."));
        EXPECT_FALSE(s.device_resources.device_initialized);
        EXPECT_FALSE(s.device_resources.device_owned);
        // The context is built before the device lookup fails, so it remains behind with the path
        // it was given. Callers must judge success by the initialized flag and not by the presence
        // of a context.
        ASSERT_NE(s.device_resources.owned_context, nullptr);
        EXPECT_EQ(s.device_resources.owned_context->path(), "path");
    }
    s.create_device("second", "cpu");
    // The new path proves that the leftover context was replaced and not reused.
    EXPECT_EQ(s.device_resources.owned_context->path(), "second");
    EXPECT_TRUE(s.device_resources.device_owned);
}

TEST(NewtonSolverDevice, CleanupWorksInEveryStateAndAllowsANewDevice) {
    NewtonSolver s;
    s.cleanup_device();  // no device
    s.cleanup_device();
    EXPECT_FALSE(s.device_resources.device_initialized);

    s.create_device("", "");
    // A weak pointer observes the device implementation without extending its life. A shared
    // pointer here would keep it alive and make the expiry check below fail.
    std::weak_ptr<nc::detail::DeviceImpl> impl = s.device_resources.active_device->impl();
    s.cleanup_device();
    const auto &dev = s.device_resources;
    EXPECT_FALSE(dev.device_initialized);
    EXPECT_FALSE(dev.device_owned);
    EXPECT_EQ(dev.active_device, nullptr);
    EXPECT_EQ(dev.active_stream, nullptr);
    EXPECT_EQ(dev.owned_stream, nullptr);
    EXPECT_EQ(dev.owned_device, nullptr);
    EXPECT_EQ(dev.owned_context, nullptr);
    EXPECT_TRUE(impl.expired());  // nothing else held the device

    s.create_device("", "");
    EXPECT_TRUE(s.device_resources.device_owned);
    s.cleanup_device();
    // The lender is declared after the borrower and is therefore destroyed first at the end of the
    // test. The borrower's destructor then runs with its lender already gone.
    NewtonSolver lender;
    lender.create_device("", "");
    s.set_device_from_pointers(uint64_t(uintptr_t(lender.device_resources.active_device)),
                               uint64_t(uintptr_t(lender.device_resources.active_stream)));
    EXPECT_TRUE(s.device_resources.device_initialized);
}

TEST(NewtonSolverDevice, CleanupReleasesThePrpKernelsButNoOtherHandle) {
    NewtonSolver s;
    s.create_device("", "");
    const nc::Device &device = *s.device_resources.active_device;
    // This extra reference keeps the implementation alive through the cleanup so that its count of
    // live shaders can still be read afterwards.
    std::shared_ptr<nc::detail::DeviceImpl> impl = device.impl();
    // Two kernels are compiled, one in the PRP set and one as a direct member of the solver, which
    // gives the count of 2. Cleanup drops the first and resets the set's compiled flag, so a later
    // user of the set can tell that it must compile again.
    s.intersection_resolver.prp_shaders.clear_uint_buffer =
        device.compile([](uint32_t i, nc::BufferView<uint32_t> v) { v[i] = 0u; });
    s.intersection_resolver.prp_shaders.compiled = true;
    s.fill_float_kernel = device.compile([](uint32_t i, nc::BufferView<float> v, float value) { v[i] = value; });
    auto buffer = device.create_buffer<float>(4);
    EXPECT_EQ(impl->live_shaders(), 2u);

    s.cleanup_device();
    EXPECT_EQ(impl->live_shaders(), 1u);
    EXPECT_FALSE(s.intersection_resolver.prp_shaders.clear_uint_buffer.valid());
    EXPECT_FALSE(s.intersection_resolver.prp_shaders.compiled);

    // The solver's own kernel outlives the owned device object: it holds its device.
    ASSERT_TRUE(s.fill_float_kernel.valid());
    auto view = buffer.view();
    // The owned stream was released by the cleanup, so the kernel is run directly and its output
    // is copied straight out of the buffer. The buffer was made before the cleanup and has to
    // outlive it as well.
    s.fill_float_kernel.run(4, std::make_tuple(view, 7.0f));
    std::vector<float> host(4);
    std::memcpy(host.data(), buffer.data(), 4 * sizeof(float));
    EXPECT_EQ(host, std::vector<float>(4, 7.0f));
}

TEST(NewtonSolverDevice, BorrowedDeviceOutlivesItsLenderAndIsNeverReleasedByTheBorrower) {
    auto lender = std::make_unique<NewtonSolver>();
    lender->create_device("", "");
    const uint64_t device_ptr = uint64_t(uintptr_t(lender->device_resources.active_device));
    const uint64_t stream_ptr = uint64_t(uintptr_t(lender->device_resources.active_stream));
    // The weak pointer tells a device kept alive by the borrower from one kept alive by the test
    // itself, since it adds no reference of its own.
    std::weak_ptr<nc::detail::DeviceImpl> impl = lender->device_resources.active_device->impl();

    NewtonSolver borrower;
    borrower.set_device_from_pointers(device_ptr, stream_ptr);
    const auto &dev = borrower.device_resources;
    EXPECT_TRUE(dev.device_initialized);
    EXPECT_FALSE(dev.device_owned);
    EXPECT_EQ(dev.owned_device, nullptr);
    // Borrowing shares the underlying implementation and does not create a second device. The
    // owned flag and the owned pointer stay unset, which marks the device as somebody else's.
    EXPECT_EQ(dev.active_device->impl(), impl.lock());

    // The borrower's cleanup leaves the lender working.
    NewtonSolver second;
    // A second borrower takes the same pair and gives it up again. Running a kernel on the lender
    // afterwards proves that neither its device nor its stream was touched by that cleanup.
    second.set_device_from_pointers(device_ptr, stream_ptr);
    second.cleanup_device();
    EXPECT_EQ(double_on_active_device(*lender, {3.0f}), std::vector<float>{6.0f});

    // A freed lender leaves no dangling pointer in the borrower, and its old
    // addresses are refused afterwards.
    lender.reset();
    // The lender's own objects are gone here, but the implementation lives on through the
    // borrower, which can still compile and run kernels on it.
    EXPECT_FALSE(impl.expired());
    EXPECT_EQ(double_on_active_device(borrower, {1.0f, -4.0f}), (std::vector<float>{2.0f, -8.0f}));
    NewtonSolver late;
    // Only the fact of a refusal is checked, not its wording. The old addresses no longer name
    // live objects, even though the device implementation behind them still exists.
    EXPECT_NE(runtime_error_of([&] { late.set_device_from_pointers(device_ptr, stream_ptr); }), "<no error>");
    EXPECT_FALSE(late.device_resources.device_initialized);

    // A borrower can lend on in turn.
    NewtonSolver third;
    // The addresses passed on are those of the borrower's active objects, not the lender's old
    // ones, so they still pass the check for live objects.
    third.set_device_from_pointers(uint64_t(uintptr_t(dev.active_device)), uint64_t(uintptr_t(dev.active_stream)));
    EXPECT_EQ(double_on_active_device(third, {5.0f}), std::vector<float>{10.0f});
}

TEST(NewtonSolverDevice, AddressesThatAreNoLiveDeviceOrStreamAreRefused) {
    NewtonSolver lender;
    lender.create_device("", "");
    // A second lender supplies a stream that is live but belongs to another device. That reaches
    // the check for a matching pair, which a made-up address could never get to.
    NewtonSolver other_lender;
    other_lender.create_device("", "");
    const uint64_t device_ptr = uint64_t(uintptr_t(lender.device_resources.active_device));
    const uint64_t stream_ptr = uint64_t(uintptr_t(lender.device_resources.active_stream));
    const uint64_t other_stream = uint64_t(uintptr_t(other_lender.device_resources.active_stream));
    // The address of a plain int is readable memory that holds no device. The solver must refuse
    // it by its address and must not try to use what is stored there.
    int local = 0;
    const uint64_t bogus = uint64_t(uintptr_t(&local));

    struct Case {
        uint64_t device, stream;
        std::string message;
    };
    // The cases follow the checks from the device, to the stream, to the pairing of the two. In
    // the swapped case both addresses are live but of the wrong kind, and the message names the
    // device argument because that one is examined first.
    const std::vector<Case> cases = {
        {bogus, stream_ptr,
         fmt::format("device_ptr {:#x} is not the address of a live nuvra::compute::Device of this process.", bogus)},
        {0x1234, stream_ptr,
         "device_ptr 0x1234 is not the address of a live nuvra::compute::Device of this process."},
        {device_ptr, bogus,
         fmt::format("stream_ptr {:#x} is not the address of a live nuvra::compute::Stream of this process.", bogus)},
        {stream_ptr, device_ptr,  // swapped
         fmt::format("device_ptr {:#x} is not the address of a live nuvra::compute::Device of this process.",
                     stream_ptr)},
        {device_ptr, other_stream,
         fmt::format("stream_ptr {:#x} is not a stream of the device at device_ptr {:#x}.", other_stream, device_ptr)},
        {0, 0, "device_ptr and stream_ptr must be non-null."},
    };
    for (const Case &c : cases) {
        // Each case gets a fresh solver, so no earlier attempt can influence it. After the refusal
        // the solver must still look untouched, with no active device.
        NewtonSolver s;
        LogCapture log;
        EXPECT_EQ(runtime_error_of([&] { s.set_device_from_pointers(c.device, c.stream); }), c.message);
        EXPECT_TRUE(log.has(spdlog::level::err, c.message));
        EXPECT_FALSE(s.device_resources.device_initialized);
        EXPECT_EQ(s.device_resources.active_device, nullptr);
    }
}

TEST(NewtonSolverDevice, DestroyingTheOwnerReleasesTheDeviceOnceTheLastHandleGoes) {
    std::weak_ptr<nc::detail::DeviceImpl> impl;
    // The handle is declared outside the block so that it outlives the solver. The kernel stored
    // in the solver also holds the device but dies with it, which leaves this handle as the last
    // reference.
    nc::Shader<1, nc::BufferView<float>> kept;
    {
        NewtonSolver s;
        s.create_device("", "");
        impl = s.device_resources.active_device->impl();
        s.fill_float_kernel =
            s.device_resources.active_device->compile([](uint32_t i, nc::BufferView<float> v, float x) { v[i] = x; });
        kept = s.device_resources.active_device->compile([](uint32_t i, nc::BufferView<float> v) { v[i] = 1.0f; });
    }
    EXPECT_FALSE(impl.expired());  // the kernel handle kept outside still holds it
    kept.release();
    EXPECT_TRUE(impl.expired());
}

TEST(NewtonSolverSetup, InitSolverRefusesWithoutDevice) {
    NewtonSolver s;
    EXPECT_EQ(runtime_error_of([&] { s.init_solver(); }),
              "Device not initialized. Call create_device() or set_device_from_pointers() first.");
    // The missing device is detected before any wiring is done, so a refused call leaves the data
    // pointers null and the solver can be initialized later.
    EXPECT_FALSE(s.init_solver_completed);
    EXPECT_EQ(s.data_pointers.host_mesh_data, nullptr);
}

// ---- A laid-out scene on the host ------------------------------------------------------------
// Registration 0 is a rigid body with 4 vertices, registration 1 a cloth with 3; the
// cloth sorts first, so global vertices 0..2 are the cloth's and 3..6 the body's.
// DOF rows: 0..2 the cloth vertices, 3..6 the body.
void lay_out_two_objects(NewtonSolver &s) {
    tolv::Initializer::WorldData rigid, cloth;
    rigid.name = "box";
    rigid.material_type = tolv::Material::MaterialType::Rigid;
    rigid.physics_material = tolv::Material::RigidMaterial{};
    rigid.input_mesh.positions = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
    cloth.name = "sheet";
    cloth.input_mesh.positions = {{0, 0, 0}, {1, 0, 0}, {0, 0, 1}};
    cloth.input_mesh.faces = {{0, 1, 2}};
    // Ids are handed out in the order of registration, starting at 0. The tests depend on the box
    // being 0 and the sheet being 1.
    EXPECT_EQ(s.register_world_data(rigid), 0u);
    EXPECT_EQ(s.register_world_data(cloth), 1u);
    // Swapping the records makes the sorted order differ from the registration order, so a query
    // that confuses the two numberings returns a wrong object. The stored sorted_index fields have
    // to be rewritten to match the new positions.
    std::swap(s.registered_world_data[0], s.registered_world_data[1]);  // sorted order
    s.registered_world_data[0].sorted_index = 0;
    s.registered_world_data[1].sorted_index = 1;

    auto &m = s.host_mesh_data;
    m.num_meshes = 2;
    m.num_verts = 7;
    // Each prefix array has one entry more than there are objects, and object i owns the range
    // from entry i up to but not including entry i + 1. The cloth has vertices 0 to 2 and the body
    // 3 to 6. In the edge prefix the repeated 3 gives the body an empty range.
    m.vert_prefix = {0, 3, 7};
    m.face_prefix = {0, 1, 3};
    m.edge_prefix = {0, 3, 3};
    // Faces and edges name global vertices. Subtracting the object's first vertex gives local ids,
    // so the body's face (3, 5, 6) becomes (0, 2, 3).
    m.sa_faces = {uint3(0, 1, 2), uint3(3, 4, 5), uint3(3, 5, 6)};
    m.sa_edges = {uint2(0, 1), uint2(1, 2), uint2(0, 2)};
    // Swapping two entries is its own inverse, which is why both maps hold the same values here.
    m.sorted_index_to_registration_id = {1, 0};
    m.registration_id_to_sorted_index = {1, 0};
    m.sa_vert_local_id = {0, 1, 2, 0, 1, 2, 3};
    m.sa_vert_mesh_id = {0, 0, 0, 1, 1, 1, 1};
    // Each list names the edges that touch a vertex, by their index in sa_edges. Vertex 0 lies on
    // edge 0 (0, 1) and edge 2 (0, 2). The body has no edges, so its four lists are empty but must
    // still be present.
    m.vert_adj_edge_lists = {{0, 2}, {0, 1}, {1, 2}, {}, {}, {}, {}};
    m.sa_material_x = {float2(0, 0), float2(1, 0), float2(0, 1), float2(2, 2), float2(3, 2), float2(2, 3), float2(3, 3)};

    auto &d = s.host_sim_data;
    d.num_verts = 7;
    // The count is in rows of three components, not in single numbers: three rows for the cloth
    // and four for the body.
    d.num_dofs = 7;
    for (uint32_t v = 0; v < 7; ++v) {
        // Each vertex gets a different position, so a copy from the wrong index is noticed. The
        // body's positions are plain counting values and not what its DOF rows would give, so a
        // test must not derive one from the other.
        d.x.push_back(float3(float(v), 10.0f + v, 20.0f + v));
        // A cloth vertex maps to the row with its own number, while the four body vertices all map
        // to row 3, the first row of the body.
        d.vert_to_dof.push_back(v < 3 ? tolv::VertexToDofMap::soft(v) : tolv::VertexToDofMap::affine(3));
    }
    d.v.assign(7, float3(0.0f));
    // The first three rows repeat the cloth positions. The body's four rows are its translation,
    // here zero, followed by the three rows of an identity matrix.
    d.q = {float3(0, 10, 20), float3(1, 11, 21), float3(2, 12, 22), float3(0, 0, 0),
              float3(1, 0, 0),   float3(0, 1, 0),   float3(0, 0, 1)};
    d.q_v.assign(7, float3(0.0f));
    d.q_step_start.assign(7, float3(0.0f));
    d.q_v_iter.assign(7, float3(0.0f));
}

TEST(NewtonSolverQueries, FourNumberingsConvertBothWays) {
    NewtonSolver s;
    lay_out_two_objects(s);
    LogCapture log;
    EXPECT_EQ(s.query_sorted_index_from_registration_id(0), 1u);
    EXPECT_EQ(s.query_sorted_index_from_registration_id(1), 0u);
    EXPECT_EQ(s.query_registration_id_from_sorted_index(0), 1u);
    for (uint32_t g = 0; g < 7; ++g) {
        // The expected values come from the layout: global vertex 5 belongs to registration 0 and
        // has local id 2, and those two must lead back to 5.
        const uint32_t reg = g < 3 ? 1u : 0u, local = g < 3 ? g : g - 3;
        EXPECT_EQ(s.query_local_vid_from_global_vid(g), local);
        EXPECT_EQ(s.query_registration_id_from_global_vid(g), reg);
        EXPECT_EQ(s.query_global_vid_from_registration_id_and_local_vid(reg, local), g);
    }
    EXPECT_EQ(s.query_vert_adj_edges(1), (std::vector<uint32_t>{0, 1}));
    EXPECT_TRUE(s.query_vert_adj_edges(4).empty());
    EXPECT_TRUE(log.messages().empty());

    // Out of range: the invalid marker (an empty list), with the described warnings.
    EXPECT_EQ(s.query_local_vid_from_global_vid(7), kInvalid);
    EXPECT_TRUE(log.messages().empty());
    EXPECT_EQ(s.query_registration_id_from_global_vid(7), kInvalid);
    EXPECT_TRUE(log.has(spdlog::level::warn, "Invalid sorted index 4294967295. Out of range."));
    EXPECT_EQ(s.query_sorted_index_from_registration_id(2), kInvalid);
    EXPECT_TRUE(log.has(spdlog::level::warn, "Invalid registration_id 2. Out of range."));
    EXPECT_EQ(s.query_registration_id_from_sorted_index(2), kInvalid);
    EXPECT_TRUE(log.has(spdlog::level::warn, "Invalid sorted index 2. Out of range."));
    // The cloth has local ids 0 to 2. Adding 3 to its first vertex would land on global vertex 3,
    // which belongs to the body, so the local id must be checked against the object's own size.
    EXPECT_EQ(s.query_global_vid_from_registration_id_and_local_vid(1, 3), kInvalid);
    EXPECT_TRUE(log.has(spdlog::level::warn, "Invalid local_vid 3 for registration_id 1. Out of range."));
    EXPECT_EQ(s.query_global_vid_from_registration_id_and_local_vid(9, 0), kInvalid);
    EXPECT_TRUE(s.query_vert_adj_edges(7).empty());
    EXPECT_TRUE(log.has(spdlog::level::warn, "Invalid global_vid 7. Out of range."));
}

TEST(NewtonSolverQueries, RegisteredRecordsAreFoundByIdInAnyOrder) {
    NewtonSolver s;
    lay_out_two_objects(s);
    ASSERT_NE(s.find_registered_world_data(0), nullptr);
    EXPECT_EQ(s.find_registered_world_data(0)->name, "box");
    EXPECT_EQ(s.find_registered_world_data(1)->name, "sheet");
    EXPECT_EQ(s.find_registered_world_data(2), nullptr);
    tolv::Initializer::WorldData later;
    later.name = "later";
    EXPECT_EQ(s.register_world_data(later), 2u);
    EXPECT_EQ(s.find_registered_world_data(2)->name, "later");
    // The record is looked up again and no earlier pointer is reused, because adding to the vector
    // can reallocate it and invalidate pointers into it.
    EXPECT_EQ(s.find_registered_world_data(0)->name, "box");  // the list may have moved
    EXPECT_EQ(later.registration_id, kInvalid);               // the caller's record is not stamped
}

TEST(NewtonSolverQueries, ResultsAreIndexedByRegistrationIdWithLocalTopology) {
    NewtonSolver s;
    lay_out_two_objects(s);
    std::vector<std::vector<float3>> positions;
    std::vector<std::vector<uint3>> faces;
    std::vector<std::vector<uint2>> edges;
    s.get_sim_result_positions(positions);
    s.get_sim_result_faces(faces);
    s.get_surface_edges(edges);
    ASSERT_EQ(positions.size(), 2u);
    // Slot 0 must hold the body although its vertices come second in the global array, since the
    // results are ordered by registration id and not by sorted index.
    EXPECT_EQ(positions[0], (std::vector<float3>(s.host_sim_data.x.begin() + 3, s.host_sim_data.x.end())));
    EXPECT_EQ(positions[1], (std::vector<float3>(s.host_sim_data.x.begin(), s.host_sim_data.x.begin() + 3)));
    EXPECT_EQ(faces[0], (std::vector<uint3>{uint3(0, 1, 2), uint3(0, 2, 3)}));
    EXPECT_EQ(faces[1], (std::vector<uint3>{uint3(0, 1, 2)}));
    EXPECT_TRUE(edges[0].empty());
    EXPECT_EQ(edges[1], (std::vector<uint2>{uint2(0, 1), uint2(1, 2), uint2(0, 2)}));

    std::vector<float3> v;
    std::vector<uint3> f;
    s.get_object_sim_result_by_registration_id(0, v, f);
    EXPECT_EQ(v, positions[0]);
    EXPECT_EQ(f, faces[0]);
    // A single recognizable entry is placed in the output beforehand. An unknown id must throw
    // before the output is cleared or resized, so the entry has to survive.
    std::vector<float3> untouched{float3(9.0f)};
    EXPECT_EQ(runtime_error_of([&] { s.get_object_sim_result_by_registration_id(5, untouched, f); }),
              "No object has registration id 5 (2 laid out). Cannot read its result.");
    EXPECT_EQ(untouched.size(), 1u);
}

TEST(NewtonSolverQueries, SetObjectVertexPositionsWritesOnlyThatObject) {
    NewtonSolver s;
    lay_out_two_objects(s);
    const auto before = s.host_sim_data;
    // Both the vertex positions and the DOF rows must be written. For cloth they hold the same
    // point, and updating only one of them would leave the state contradicting itself.
    s.set_object_vertex_positions(1, {float3(5, 5, 5), float3(6, 6, 6), float3(7, 7, 7)});
    for (uint32_t v = 0; v < 3; ++v) {
        EXPECT_EQ(s.host_sim_data.x[v], float3(5.0f + v));
        EXPECT_EQ(s.host_sim_data.q[v], float3(5.0f + v));
    }
    for (uint32_t v = 3; v < 7; ++v) EXPECT_EQ(s.host_sim_data.x[v], before.x[v]);

    // An affine body's vertices follow its DOFs: writing them is refused, nothing changes.
    const auto after = s.host_sim_data.x;
    const std::vector<float3> body = {float3(1), float3(2), float3(3), float3(4)};
    const std::string refused = runtime_error_of([&] { s.set_object_vertex_positions(0, body); });
    EXPECT_NE(refused.find("(registration id 0) is a rigid body"), std::string::npos) << refused;
    EXPECT_EQ(s.host_sim_data.x, after);
    for (uint32_t r = 3; r < 7; ++r) EXPECT_EQ(s.host_sim_data.q[r], before.q[r]);

    EXPECT_EQ(runtime_error_of([&] { s.set_object_vertex_positions(1, {float3(0)}); }),
              "Input vertex count 1 does not match the number of vertices 3 for the mesh with registration id 1.");
    EXPECT_EQ(runtime_error_of([&] { s.set_object_vertex_positions(2, {}); }),
              "No object has registration id 2 (2 laid out). Cannot set its vertex positions.");
    // Only the middle vertex is out of bounds, while the first one is acceptable. As the positions
    // are compared afterwards, this shows that the whole input is checked before the first write;
    // a loop that checks and writes together would already have moved vertex 0.
    EXPECT_NE(runtime_error_of([&] {
                  s.set_object_vertex_positions(1, {float3(0), float3(1e30f, 0, 0), float3(0)});
              }).find("is not finite or beyond 1e+09 in size"),
              std::string::npos);
    EXPECT_EQ(s.host_sim_data.x, after);
}

// ---- Pinned targets --------------------------------------------------------------------------

void pin_cloth_vertex_and_body(NewtonSolver &s) {
    // The target list is dense, and the slot map leads from a global vertex to its place in that
    // list. The target starts at the vertex's current position, so on its own it causes no motion.
    s.pinned_vertex_targets = {{1, float3(1, 11, 21)}};
    s.pinned_vertex_slots = {{1u, 0u}};
    tolv::PinnedBodyTarget body;
    // The body target names the first of its four DOF rows, which the layout puts at row 3.
    body.dof_start = 3;
    s.pinned_body_targets = {body};
    s.pinned_body_slots = {{1u, 0u}};  // sorted index 1 is the rigid body
}

TEST(NewtonSolverPinned, DirichletVelocitiesCarryPinnedRowsOntoTheirTargets) {
    NewtonSolver s;
    lay_out_two_objects(s);
    pin_cloth_vertex_and_body(s);
    s.scene_params->implicit_dt = 1.0f / 60.0f;
    // The target lies 0.01 above the current height of 11. Over a step of 1/60 that needs a
    // velocity of 0.01 * 60 = 0.6, which is checked below.
    s.pinned_vertex_targets[0].target = float3(1.0f, 11.01f, 21.0f);
    s.pinned_body_targets[0].translation = float3(1, 2, 3);
    // A quarter turn about the z axis takes the x axis to y and the y axis to -x, giving target
    // rows with simple values.
    s.pinned_body_targets[0].rotation = float3(0, 0, std::numbers::pi_v<float> / 2);
    s.host_sim_data.q_v[0] = float3(4, 4, 4);  // unpinned rows keep their velocity
    const std::vector<float3> state_velocities = s.host_sim_data.q_v;

    s.update_dirichlet_velocities();
    const auto &d = s.host_sim_data;
    // The step's velocities take the targets; the current state waits for the commit.
    EXPECT_EQ(d.q_v, state_velocities);
    // The tolerance covers rounding: the small difference of two numbers near 11 loses digits, and
    // dividing by the step enlarges the error sixtyfold.
    EXPECT_NEAR(d.q_v_iter[1].y, 0.6f, 1e-3f);
    EXPECT_FLOAT_EQ(d.q_v_iter[1].x, 0.0f);
    EXPECT_EQ(d.q_v_iter[0], float3(4, 4, 4));
    // Target rows (1,2,3), (0,1,0), (-1,0,0), (0,0,1) from rows (0,0,0), (1,0,0), (0,1,0), (0,0,1).
    const float h = 1.0f / 60.0f;
    // Each value is the target row minus the current row, divided by the step. The second row goes
    // from (1, 0, 0) to (0, 1, 0), a change of (-1, 1, 0), so its velocity is (-60, 60, 0). The
    // last row does not change and gets zero.
    const float3 expected[4] = {float3(1, 2, 3) / h, float3(-1, 1, 0) / h, float3(-1, -1, 0) / h, float3(0.0f)};
    for (int k = 0; k < 4; ++k)
        for (int c = 0; c < 3; ++c) EXPECT_NEAR(d.q_v_iter[3 + k][c], expected[k][c], 1e-3f) << k << "," << c;
    EXPECT_EQ(d.q_step_start, d.q);
}

TEST(NewtonSolverPinned, TargetUpdatesCheckBeforeTheyWrite) {
    NewtonSolver s;
    lay_out_two_objects(s);
    pin_cloth_vertex_and_body(s);
    // A second pinned cloth vertex in the body's range shows that a local id past the
    // cloth's end must not reach another object's pinned vertex.
    s.pinned_vertex_targets.push_back({3, float3(0.0f)});
    // The slot is the position in the target list, so it must match the entry pushed just before
    // it. The new entry is number 1.
    s.pinned_vertex_slots[3] = 1;
    // The lambda returns copies of both targets, which allows a comparison before and after a
    // refused call without holding references into the list.
    const auto targets = [&] { return std::make_pair(s.pinned_vertex_targets[0].target, s.pinned_vertex_targets[1].target); };

    s.update_pinned_vertex_target(1, 1, float3(7, 8, 9));
    EXPECT_EQ(s.pinned_vertex_targets[0].target, float3(7, 8, 9));
    const auto kept = targets();

    struct Case {
        uint32_t reg, local;
        std::string message;
    };
    // Local id 3 on the cloth would become global vertex 3, which is pinned, so a lookup in the
    // slot map alone would accept it. The range check on the local id has to come first. The
    // largest id tests the same check, ahead of any sum with a prefix that could wrap around.
    const std::vector<Case> cases = {
        {1, 0, "Vertex 0 of object 'sheet' (registration id 1) is not a pinned vertex. Cannot update position."},
        {1, 3,
         "Vertex 3 of object 'sheet' (registration id 1) is out of range: the mesh has 3 vertices. Cannot update "
         "position."},
        {1, 0xffffffffu,
         "Vertex 4294967295 of object 'sheet' (registration id 1) is out of range: the mesh has 3 vertices. Cannot "
         "update position."},
        {7, 0, "No object has registration id 7 (2 laid out). Cannot update position."},
    };
    for (const Case &c : cases) {
        LogCapture log;
        EXPECT_EQ(runtime_error_of([&] { s.update_pinned_vertex_target(c.reg, c.local, float3(-1.0f)); }), c.message);
        EXPECT_TRUE(log.has(spdlog::level::err, c.message));
        EXPECT_EQ(targets(), kept);
    }

    s.update_pinned_body_target(0, float3(1, 2, 3), float3(0.1f, 0.2f, 0.3f));
    // The second call must replace the first and not add to it. The scale is not an argument of
    // this call and stays at 1.
    s.update_pinned_body_target(0, float3(4, 5, 6), float3(0, 0, 1));
    EXPECT_EQ(s.pinned_body_targets[0].translation, float3(4, 5, 6));
    EXPECT_EQ(s.pinned_body_targets[0].rotation, float3(0, 0, 1));
    EXPECT_EQ(s.pinned_body_targets[0].scale, float3(1, 1, 1));
    EXPECT_EQ(runtime_error_of([&] { s.update_pinned_body_target(1, float3(0.0f), float3(0.0f)); }),
              "The object 'sheet' (registration id 1) is not a pinned rigid body. Cannot update state.");
    EXPECT_EQ(runtime_error_of([&] { s.update_pinned_body_target(9, float3(0.0f), float3(0.0f)); }),
              "No object has registration id 9 (2 laid out). Cannot update state.");
    // Finite but too large to step with: refused where it is set.
    EXPECT_NE(runtime_error_of([&] { s.update_pinned_body_target(0, float3(1e30f), float3(0.0f)); })
                  .find("is not finite or beyond 1e+09 in size"),
              std::string::npos);
    EXPECT_NE(runtime_error_of([&] { s.update_pinned_vertex_target(1, 1, float3(0.0f, 1e30f, 0.0f)); })
                  .find("is not finite or beyond 1e+09 in size"),
              std::string::npos);
    // Both targets still hold the last accepted values, so the size check runs before the
    // assignment in both update calls.
    EXPECT_EQ(s.pinned_vertex_targets[0].target, float3(7, 8, 9));
    EXPECT_EQ(s.pinned_body_targets[0].translation, float3(4, 5, 6));
}

TEST(NewtonSolverPinned, FixedPointAnimationMovesTargetsForTheCurrentFrame) {
    NewtonSolver s;
    lay_out_two_objects(s);
    pin_cloth_vertex_and_body(s);
    tolv::Initializer::MakeFixedPointsInterface selection;
    selection.method = tolv::Initializer::FixedPointsType::All;
    selection.fixed_info.use_translate = true;
    selection.fixed_info.translation = float3(0, 1, 0);
    // The cloth (sorted 0) animates all its vertices, the body its origin.
    tolv::Initializer::WorldData &cloth = s.registered_world_data[0];
    tolv::Initializer::WorldData &box = s.registered_world_data[1];
    cloth.add_fixed_point_info(selection, 1.0f);
    box.translation = float3(5, 0, 0);
    box.add_fixed_point_info(selection, 1.0f);
    for (uint32_t v = 0; v < 3; ++v) {
        // The slot is taken from the list size before the entry is appended, which makes it the
        // index of the new entry. Vertex 1 already had a slot from the helper and is redirected
        // from entry 0 to entry 2, so the check below must go through the map and not index the
        // list directly.
        s.pinned_vertex_slots[v] = uint32_t(s.pinned_vertex_targets.size());
        s.pinned_vertex_targets.push_back({v, float3(0.0f)});
    }
    // With a step of 0.5 and frame 1, the animation has run for half a time unit, so a translation
    // of (0, 1, 0) gives an offset of 0.5 in y.
    s.scene_params->implicit_dt = 0.5f;
    s.scene_params->current_frame = 1;

    s.apply_fixed_point_animation();
    const auto &rest = cloth.input_mesh.positions;
    for (uint32_t v = 0; v < 3; ++v) {
        // The offset is applied to the rest positions of the input mesh and not to the current
        // positions, which start at a height of 10. Cloth vertex 2 therefore goes from (0, 0, 1)
        // to (0, 0.5, 1).
        const float3 target = s.pinned_vertex_targets[s.pinned_vertex_slots[v]].target;
        EXPECT_FLOAT_EQ(target.x, rest[v][0]);
        EXPECT_FLOAT_EQ(target.y, rest[v][1] + 0.5f);
        EXPECT_FLOAT_EQ(target.z, rest[v][2]);
    }
    // The body starts from its own translation, (5, 0, 0), and gets the same offset. Its rotation
    // is passed through because the selection only enables translation.
    EXPECT_EQ(s.pinned_body_targets[0].translation, float3(5, 0.5f, 0));
    EXPECT_EQ(s.pinned_body_targets[0].rotation, box.rotation);
}

// ---- Frame state -------------------------------------------------------------------------------

TEST(NewtonSolverFrameState, CommitAndResetCopyWholeArrays) {
    NewtonSolver s;
    auto &d = s.host_sim_data;
    // The four arrays differ in content, and the vertex arrays differ in length from the DOF
    // arrays, so crossing any two of them is detected by value or by size.
    const std::vector<float3> a = {float3(1), float3(2)}, b = {float3(3), float3(4)}, c = {float3(5)}, e = {float3(6)};
    d.x_iter = a, d.v_iter = b, d.q_iter = c, d.q_v_iter = e;
    // The destinations are given their final length first, because the copy demands equal lengths
    // and does not resize.
    d.x.assign(2, float3(0.0f)), d.v.assign(2, float3(0.0f)), d.q.assign(1, float3(0.0f)),
        d.q_v.assign(1, float3(0.0f));
    s.scene_params->current_frame = 41;
    s.commit_frame_state();
    EXPECT_EQ(d.x, a);
    EXPECT_EQ(d.v, b);
    EXPECT_EQ(d.q, c);
    EXPECT_EQ(d.q_v, e);
    // Committing a frame advances the shared counter by one. The reset below restores the state
    // arrays but leaves the counter at 42, so a caller who wants to restart an animation has to
    // set it separately.
    EXPECT_EQ(s.scene_params->current_frame, 42u);

    d.x_rest = b, d.v_rest = a, d.q_rest = e, d.q_v_rest = c;
    s.reset_to_rest_state();
    EXPECT_EQ(d.x, b);
    EXPECT_EQ(d.v, a);
    EXPECT_EQ(d.q, e);
    EXPECT_EQ(d.q_v, c);
    EXPECT_EQ(s.scene_params->current_frame, 42u);
}

TEST(NewtonSolverFrameStateDeathTest, LengthMismatchIsFatal) {
    // In this style the child process runs the test binary again from the start and does not
    // continue from a fork, which matters when threads may already be running.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The statement runs in a child process, and the pattern is matched against what it writes to
    // stderr, so the default logger is sent there first. The rest array is the source and has 2
    // entries, the current one has 3, which gives the order of the numbers in the message.
    EXPECT_DEATH(
        {
            spdlog::set_default_logger(spdlog::stderr_logger_mt("death"));
            NewtonSolver s;
            s.host_sim_data.x_rest.assign(2, float3(0.0f));
            s.host_sim_data.x.assign(3, float3(0.0f));
            s.reset_to_rest_state();
        },
        "Buffer size mismatch 2 != 3");
}

// ---- Exports -----------------------------------------------------------------------------------

tolv::CollisionPair::CollisionPairTemplate make_pair(uint4 ids, uint32_t type, float z, float w) {
    tolv::CollisionPair::CollisionPairTemplate p{};
    p.indices = ids;
    tolv::pack_collision_pair_type(p, type);
    // The first vector carries the normal in its first three components and the area in the
    // fourth. The second holds the two stiffness values followed by the two numbers from which the
    // weights are derived, as the export test reads them back.
    p.vec1 = tolv::float4(0.1f, 0.2f, 0.3f, 0.7f);
    p.vec2 = tolv::float4(100.0f, 200.0f, z, w);
    return p;
}

// Finds a column by a linear search over the keys. Asking for the wrong element type makes
// std::get throw, and an unknown key throws too, so neither passes as empty data. The returned
// reference points into the table, which must outlive it.
template <typename T> const std::vector<T> &values(const tolv::ExportTable &t, const std::string &key) {
    for (const auto &e : t)
        if (e.key == key) return std::get<std::vector<T>>(e.data);
    throw std::out_of_range(key);
}
std::vector<size_t> shape(const tolv::ExportTable &t, const std::string &key) {
    for (const auto &e : t)
        if (e.key == key) return e.shape;
    throw std::out_of_range(key);
}

TEST(NewtonSolverExports, ResponsePairsExportWeightsTypesAndPointsByPairType) {
    tolv::UntanglingData<std::vector> u;
    tolv::SimulationData<std::vector> sim;
    // The y coordinate is the square of the vertex number, so the four corners do not lie evenly
    // along a line and wrong weights are more likely to change the resulting point.
    for (int v = 0; v < 8; ++v) sim.x_iter_start.push_back(float3(float(v), float(v * v), 1.0f - v));
    struct Case {
        uint32_t type;
        float z, w;
        std::array<double, 4> weights;
        bool has_points;
    };
    // Type 4 gives its first vertex weight 1 and the other three 0.2, 0.3 and the remainder 1 -
    // 0.2 - 0.3 = 0.5. Type 8 splits into two pairs that each sum to 1, with 0.25 and 0.75 in the
    // first. Type 1 ignores both stored numbers, and types 3 and 0 get zero weights.
    const std::vector<Case> cases = {
        {4, 0.2f, 0.3f, {1, 0.2, 0.3, 0.5}, true},  {8, 0.25f, 0.5f, {0.25, 0.75, 0.5, 0.5}, true},
        {2, -0.4f, 0.6f, {1, 0, 0.4, 0.6}, false},  {1, 0.9f, 0.9f, {1, 0, 1, 0}, false},
        {3, 0.2f, 0.3f, {0, 0, 0, 0}, false},       {0, 0.2f, 0.3f, {0, 0, 0, 0}, false},
    };
    for (const Case &c : cases) u.target_point_template_pairs.push_back(make_pair(uint4(4, 5, 6, 7), c.type, c.z, c.w));
    // The top bit of the last index is set on purpose. This column must come out unchanged,
    // whereas the contour export below removes that bit from its pair indices.
    u.target_point_template_pairs_indices = {uint4(1, 2, 3, 0x80000004u)};

    const tolv::ExportTable t = tolv::export_response_pair_data(u, sim);
    const std::vector<std::string> keys = {
        "target_point_template_pair_indices", "target_point_template_pair_weights",
        "target_point_template_pair_collision_type", "target_point_template_pair_normal",
        "target_point_template_pair_stiff", "target_point_template_pair_area", "target_point_template_pair_src",
        "target_point_template_pair_dst", "target_point_template_pairs_indices", "num_template_pairs",
        "num_template_pairs_indices"};
    ASSERT_EQ(t.size(), keys.size());
    for (size_t i = 0; i < keys.size(); ++i) EXPECT_EQ(t[i].key, keys[i]);
    const size_t P = cases.size();
    EXPECT_EQ(shape(t, "target_point_template_pair_weights"), (std::vector<size_t>{P, 4}));
    EXPECT_EQ(shape(t, "target_point_template_pair_collision_type"), (std::vector<size_t>{P}));
    EXPECT_EQ(values<uint32_t>(t, "num_template_pairs"), std::vector<uint32_t>{uint32_t(P)});
    EXPECT_EQ(values<uint32_t>(t, "target_point_template_pairs_indices"), (std::vector<uint32_t>{1, 2, 3, 0x80000004u}));

    const auto &w = values<float>(t, "target_point_template_pair_weights");
    const auto &src = values<float>(t, "target_point_template_pair_src");
    const auto &dst = values<float>(t, "target_point_template_pair_dst");
    const auto &ids = values<uint32_t>(t, "target_point_template_pair_indices");
    const auto &types = values<uint32_t>(t, "target_point_template_pair_collision_type");
    // Points in double precision from the positions of vertices 4..7.
    auto x = [&](int v, int comp) { return double(sim.x_iter_start[v][comp]); };
    for (size_t i = 0; i < P; ++i) {
        const Case &c = cases[i];
        EXPECT_EQ(types[i], c.type);
        for (int k = 0; k < 4; ++k) {
            EXPECT_EQ(ids[i * 4 + k], uint32_t(4 + k));
            EXPECT_NEAR(w[i * 4 + k], c.weights[k], 1e-6) << "type " << c.type;
        }
        for (int comp = 0; comp < 3; ++comp) {
            // Types other than 4 and 8 keep these zeros, so their exported points are expected to
            // be the origin.
            double s = 0, d = 0;
            // For type 4 the source is vertex 4 itself and the destination a blend of the other
            // three. In y that is 16 against 0.2 * 25 + 0.3 * 36 + 0.5 * 49 = 40.3.
            if (c.type == 4) {
                s = x(4, comp);
                d = c.weights[1] * x(5, comp) + c.weights[2] * x(6, comp) + c.weights[3] * x(7, comp);
            } else if (c.type == 8) {
                // For type 8 both ends are blends of two vertices. In y the source is 0.25 * 16 +
                // 0.75 * 25 = 22.75 and the destination 0.5 * 36 + 0.5 * 49 = 42.5.
                s = c.weights[0] * x(4, comp) + c.weights[1] * x(5, comp);
                d = c.weights[2] * x(6, comp) + c.weights[3] * x(7, comp);
            }
            EXPECT_NEAR(src[i * 3 + comp], s, 1e-5);
            EXPECT_NEAR(dst[i * 3 + comp], d, 1e-5);
        }
        EXPECT_FLOAT_EQ(values<float>(t, "target_point_template_pair_area")[i], 0.7f);
        EXPECT_FLOAT_EQ(values<float>(t, "target_point_template_pair_stiff")[i * 2 + 1], 200.0f);
        EXPECT_FLOAT_EQ(values<float>(t, "target_point_template_pair_normal")[i * 3 + 2], 0.3f);
    }

    // Empty input still produces the columns with their inner dimension, here 0 by 3, so a reader
    // can rely on the shape without a special case.
    const tolv::ExportTable empty = tolv::export_response_pair_data({}, sim);
    EXPECT_EQ(shape(empty, "target_point_template_pair_src"), (std::vector<size_t>{0, 3}));
    EXPECT_EQ(values<uint32_t>(empty, "num_template_pairs"), std::vector<uint32_t>{0});
}

TEST(NewtonSolverExports, ContourDataHasFixedKeysPrefixArraysAndDefaultRows) {
    tolv::CollisionData<std::vector> c;
    tolv::UntanglingData<std::vector> u;
    {
        const tolv::ExportTable t = tolv::export_intersection_contour_data(c, u);
        // The entry count and a few positions are pinned because the order of the table is part of
        // what is checked, not just the presence of the keys.
        ASSERT_EQ(t.size(), 34u);
        EXPECT_EQ(t[12].key, "prp_debug_uv_side0_vertex_ids");
        EXPECT_EQ(t[23].key, "prp_debug_uv_side1_segments");
        EXPECT_EQ(t[33].key, "num_contours");
        // A prefix array has one entry more than it has lists, so without any list it holds a
        // single 0 and is not empty.
        EXPECT_EQ(values<uint32_t>(t, "ef_pair_adj_pairs_ext_prefix"), std::vector<uint32_t>{0});
        EXPECT_EQ(values<uint32_t>(t, "intersection_contours_prefix"), std::vector<uint32_t>{0});
        EXPECT_EQ(shape(t, "narrow_phase_list_ef"), (std::vector<size_t>{0, 5}));
        EXPECT_EQ(shape(t, "prp_debug_uv_side1_vertex_uv"), (std::vector<size_t>{0, 2}));
        EXPECT_TRUE(std::holds_alternative<std::vector<uint8_t>>(t[14].data));  // side 0 _vertex_has_uv
        EXPECT_EQ(values<uint32_t>(t, "prp_debug_uv_combo_idx"), std::vector<uint32_t>{kInvalid});
    }

    // Four pairs counted, three recorded (one with bit 31 set), three adjacency lists.
    c.narrow_phase_collision_count = {0, 4};
    for (uint32_t i = 0; i < 3; ++i) {
        tolv::CollisionPair::EfPair p{};
        for (uint32_t k = 0; k < 5; ++k) p.indices[k] = 10 * i + k;
        c.narrow_phase_list_ef.push_back(p);
    }
    // Pair 1 holds the ids 10 to 14, and the third of them gets its top bit set. The export has to
    // clear that bit, so the value at row 1, column 2 reads 12 again.
    c.narrow_phase_list_ef[1].indices[2] |= 0x80000000u;
    u.ef_pair_contour_index = {0, 0, 1};
    u.ef_pair_mesh_index = {1, 0};
    u.ef_pair_pos_3D = {float3(1, 2, 3)};
    u.ef_pair_pos_2d = {tolv::float4(1, 2, 3, 4), tolv::float4(5, 6, 7, 8)};
    u.ef_pair_adjacency = {{1}, {0, 2}, {1}};
    u.intersection_contours = {{0, 1}, {2}};
    tolv::PRPContourRecord record;
    record.type = 5;
    // One record is given for two contours, so the second contour must fall back to type 0.
    u.contour_records = {record};

    const tolv::ExportTable t = tolv::export_intersection_contour_data(c, u);
    const auto &ef = values<uint32_t>(t, "narrow_phase_list_ef");
    // Four rows of five ids each. The last five values belong to the pair that was counted but not
    // recorded.
    ASSERT_EQ(ef.size(), 20u);
    EXPECT_EQ(ef[5 + 2], 12u);
    for (int k = 15; k < 20; ++k) EXPECT_EQ(ef[k], kInvalid);
    EXPECT_EQ(values<uint32_t>(t, "ef_pair_contour_index"), (std::vector<uint32_t>{0, 0, 1, kInvalid}));
    EXPECT_EQ(values<uint32_t>(t, "ef_pair_mesh_index"), (std::vector<uint32_t>{1, 0, kInvalid, kInvalid}));
    // Missing ids become the invalid marker, but missing coordinates become zero, since the marker
    // has no meaning as a float. A reader must use the id columns to tell absent rows from points
    // at the origin.
    EXPECT_EQ(values<float>(t, "ef_pair_pos_3d"), (std::vector<float>{1, 2, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(values<float>(t, "ef_pair_pos_2d")[7], 8.0f);
    EXPECT_EQ(values<float>(t, "ef_pair_pos_2d")[8], 0.0f);
    // The lists have lengths 1, 2 and 1, which add up to 0, 1, 3, 4. The fourth pair has no list
    // and counts as empty, so the last value is repeated.
    EXPECT_EQ(values<uint32_t>(t, "ef_pair_adj_pairs_ext_prefix"), (std::vector<uint32_t>{0, 1, 3, 4, 4}));
    EXPECT_EQ(values<uint32_t>(t, "ef_pair_adj_pairs_ext_data"), (std::vector<uint32_t>{1, 0, 2, 1}));
    EXPECT_EQ(values<uint32_t>(t, "intersection_contours_prefix"), (std::vector<uint32_t>{0, 2, 3}));
    EXPECT_EQ(values<uint32_t>(t, "intersection_contours_data"), (std::vector<uint32_t>{0, 1, 2}));
    EXPECT_EQ(values<uint32_t>(t, "contour_types"), (std::vector<uint32_t>{5, 0}));
    EXPECT_EQ(values<uint32_t>(t, "num_pairs"), std::vector<uint32_t>{4});
    EXPECT_EQ(values<uint32_t>(t, "num_contours"), std::vector<uint32_t>{2});
}

TEST(NewtonSolverExports, MaterialPositionsAndCollisionBytes) {
    NewtonSolver s;
    lay_out_two_objects(s);
    const tolv::MaterialPositionExport e = tolv::export_material_position_data(s.host_mesh_data);
    EXPECT_EQ(e.global_positions, s.host_mesh_data.sa_material_x);
    ASSERT_EQ(e.mesh_positions.size(), 2u);
    // The cloth is sorted first but registered second, so the first three global entries have to
    // arrive in slot 1.
    EXPECT_EQ(e.mesh_positions[1], (std::vector<float2>{float2(0, 0), float2(1, 0), float2(0, 1)}));
    EXPECT_EQ(e.mesh_positions[0].size(), 4u);

    // Each check damages a copy of the valid data in one way and is followed by a new copy, so the
    // messages do not depend on the earlier damage.
    auto broken = s.host_mesh_data;
    broken.sa_material_x.pop_back();
    EXPECT_EQ(runtime_error_of([&] { tolv::export_material_position_data(broken); }),
              "sa_material_x size does not match the global vertex count.");
    broken = s.host_mesh_data;
    broken.sorted_index_to_registration_id = {1, 5};
    EXPECT_EQ(runtime_error_of([&] { tolv::export_material_position_data(broken); }),
              "Invalid sorted-to-registration mesh index while exporting sa_material_x.");
    broken = s.host_mesh_data;
    // The first range ends at 8, beyond the 7 vertices, and the second would run backwards from 8
    // to 7. Copying by these bounds would read outside the array.
    broken.vert_prefix = {0, 8, 7};
    EXPECT_EQ(runtime_error_of([&] { tolv::export_material_position_data(broken); }),
              "Invalid vertex prefix range while exporting sa_material_x.");
    // Two entries describe just one mesh, while the order list still names two. This is a mismatch
    // in the number of meshes and is reported by a different message from the bad range.
    broken.vert_prefix = {0, 7};
    EXPECT_EQ(runtime_error_of([&] { tolv::export_material_position_data(broken); }),
              "Mesh prefix/order data is inconsistent while exporting sa_material_x.");

    auto &c = s.host_collision_data;
    c.broad_phase_collision_count.resize(8);
    c.narrow_phase_list.resize(3);
    c.sa_cgA_contact_offdiag_triplet.resize(2);
    c.narrow_phase_list_ef.resize(5);
    c.narrow_phase_list_ef_indices.resize(5);
    c.toi_per_dof.resize(7);
    // Each term is an element count times the element's size in bytes: 32 + 192 + 96 + 240 + 40 +
    // 28 = 628. The element sizes are written as numbers, so a change to one of these records
    // makes the check fail.
    EXPECT_EQ(tolv::count_collision_buffer_bytes(c), 8u * 4 + 3u * 64 + 2u * 48 + 5u * 48 + 5u * 8 + 7u * 4);
}

TEST(NewtonSolverExports, CurvesAndContourExportWithoutIntersections) {
    NewtonSolver s;
    // The outputs start out filled so that the test can tell cleared vectors from ones that were
    // never touched.
    std::vector<float3> points{float3(1.0f)}, colors{float3(1.0f)};
    std::vector<uint2> segments{uint2(1, 2)};
    s.get_visualize_curves(points, segments, colors);
    EXPECT_TRUE(points.empty());
    EXPECT_TRUE(segments.empty());
    EXPECT_TRUE(colors.empty());

    EXPECT_EQ(runtime_error_of([&] { s.export_contour_submeshes("out", 0, 1); }),
              "No intersection contours available. Run collision detection or a simulation step first.");
    // One contour with a single pair and one without any are enough to reach the next two errors:
    // index 2 is just past the end, and index 1 exists but is empty.
    s.host_untangling_data.intersection_contours = {{0}, {}};
    EXPECT_EQ(runtime_error_of([&] { s.export_contour_submeshes("out", 2, 1); }),
              "Contour index 2 is out of range [0, 2).");
    EXPECT_EQ(runtime_error_of([&] { s.export_contour_submeshes("out", 1, 1); }), "Contour 1 is empty.");
    // Contour 0 refers to pair 0, so one recorded pair is added to make that reference valid. What
    // is still missing is the mesh index per pair, and the export must report that and write
    // nothing based on it.
    s.host_collision_data.narrow_phase_list_ef.resize(1);
    EXPECT_EQ(runtime_error_of([&] { s.export_contour_submeshes("out", 0, 1); }),
              "Contour export requires ef_pair_mesh_index to be populated on host.");
}

// ---- Energy terms ------------------------------------------------------------------------------

TEST(NewtonSolverEnergies, TermsReportTheirOwnEntryAndDieThroughTheBase) {
    // Each value equals its own index, so the returned energy directly tells which entry a term
    // has read.
    const std::vector<float> energies = {0, 1, 2, 3, 4, 5, 6, 7};
    std::vector<std::pair<std::unique_ptr<tolv::Energy>, double>> terms;
    terms.emplace_back(std::make_unique<tolv::SoftInertiaEnergy>(), 0.0);
    terms.emplace_back(std::make_unique<tolv::GroundCollisionEnergy>(), 1.0);
    terms.emplace_back(std::make_unique<tolv::SpringEnergy>(), 2.0);
    terms.emplace_back(std::make_unique<tolv::StretchFaceEnergy>(), 3.0);
    terms.emplace_back(std::make_unique<tolv::BendingEnergy>(), 4.0);
    // The entries do not follow the order in which the solver declares its terms: the affine
    // inertia reads entry 5, not one next to the soft inertia at entry 0.
    terms.emplace_back(std::make_unique<tolv::AbdInertiaEnergy>(), 5.0);
    terms.emplace_back(std::make_unique<tolv::AbdOrthoEnergy>(), 6.0);
    for (auto &[term, entry] : terms) {
        term->noop_hook();
        EXPECT_EQ(term->get_energy(energies), entry);
    }

    // A term's kernels are released through its device when it is deleted through the base.
    nc::Context context("");
    nc::Device device = context.create_device("cpu");
    auto spring = std::make_unique<tolv::SpringEnergy>();
    // The kernel has an empty body because only its lifetime matters. Its parameter types still
    // have to match the handle it is assigned to.
    spring->energy_kernel =
        device.compile([](uint32_t, tolv::Constitutions::StretchSpring, nc::BufferView<float3>) {});
    EXPECT_EQ(device.impl()->live_shaders(), 1u);
    // After the move only the base pointer owns the term. Deleting through it must run the derived
    // destructor, which requires a virtual one in the base, or the kernel handle would not be
    // released and the live count would not return to 0.
    std::unique_ptr<tolv::Energy> base = std::move(spring);
    base.reset();
    EXPECT_EQ(device.impl()->live_shaders(), 0u);
}

}  // namespace
