/*
 * Sets up a Newton-based simulation of cloth and rigid bodies, and serves the calls that feed it
 * and read it back. Objects are registered and a device is created or borrowed; init_solver then
 * turns the object list into host and device data, compiles the kernels and puts the scene in its
 * rest state. After that, pinned targets become prescribed velocities for a step, and
 * commit_frame_state makes the step's result the current state. Callers name objects by
 * registration id while the arrays are laid out by sorted index, so the calls convert between the
 * two.
 */
#include "Solver/SimulationSolver/newton_solver.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <stdexcept>
#include <utility>

#include "Solver/SimulationCore/initializer_collision.h"
#include "Solver/SimulationCore/initializer_mesh.h"
#include "Solver/SimulationCore/initializer_sim.h"
#include "Solver/SimulationSolver/buffer_transfer.h"
#include "Solver/Utils/heap_pages.h"
#include "nuvra/log.h"

namespace tolv {

NewtonSolver::NewtonSolver() {
    // Share the live scene parameters, or make and publish new ones.
    std::shared_ptr<SceneParams> params = lock_global_scene_params();
    // An existing parameter set is joined, not replaced, so solvers that share one see the same
    // time step, switches and current_frame.
    if (!params) {
        params = std::make_shared<SceneParams>();
        // Has to happen before the move below, which leaves params empty.
        set_global_scene_params(params);
    }
    scene_params = std::move(params);
}

// Members go in reverse declaration order: kernels, scene parameters, device resources
// (owned stream, device, context), scheduler, energy terms, modules, data records,
// registered objects. Kernel and buffer handles hold their own device references.
NewtonSolver::~NewtonSolver() = default;

// Throws once setup has completed, with a description of the refused object in the message. It
// relies on init_solver_completed, which init_solver clears before it builds anything and sets
// again near its end, so a setup that throws leaves registration open.
void NewtonSolver::require_registration_open(std::string_view what) const {
    // Only objects registered before init_solver take part: a later one would get an id
    // and count as a mesh, but never be simulated.
    if (init_solver_completed)
        nuvra::log_error_and_throw("Cannot register {} after init_solver(): register every object before calling "
                                   "init_solver().",
                                   what);
}

// Stores a copy of the object and returns its registration id, which is the list size before the
// insertion: the first object gets 0, the third gets 2. The id is written into the stored object
// because its place in the list can change during setup.
uint NewtonSolver::register_world_data(const Initializer::WorldData &world_data) {
    require_registration_open(fmt::format("'{}'", world_data.name));
    const uint id = uint(registered_world_data.size());
    registered_world_data.push_back(world_data);
    // Replaces whatever id the caller's object carried; the stored copy is the one that counts.
    registered_world_data.back().registration_id = id;
    return id;
}

// ---- Setup ------------------------------------------------------------------------------

void NewtonSolver::init_solver() {
    // Tested before the flags are cleared, so a call without a device leaves the flags of an
    // earlier setup untouched.
    if (!device_resources.device_initialized)
        nuvra::log_error_and_throw("Device not initialized. Call create_device() or set_device_from_pointers() first.");
    // Kernels of an earlier setup bind buffers that this one replaces: nothing may run
    // until the new setup has completed.
    init_solver_completed = false;
    // Both flags stay false if one of the checks or build steps below throws, and they become true
    // together at the end.
    setup_device_current = false;
    nuvra::compute::Device &device = *device_resources.active_device;
    nuvra::compute::Stream &stream = *device_resources.active_stream;

    nuvra::log_info("Init mesh data...");
    require_usable_rest_transforms();
    init_data(device, stream);
    // A free vertex that starts inside the floor band could never move down, and with a
    // global collision bound it would stop every object of the scene.
    require_step_parameters();
    require_face_masses_comparable();
    measure_cloth_pieces();
    require_cloth_pieces_seen_by_stop_test("init_solver");
    require_contact_distance_within_objects();
    require_motion_resolved_far_from_origin("init_solver");
    // Tests the rest positions of the whole scene instead of x, because reset_to_rest_state copies
    // them into x further down.
    require_outside_floor_band(host_sim_data.x_rest, 0, uint(host_sim_data.x_rest.size()), "init_solver");
    require_no_self_pair_inside_thickness();
    warn_contact_offsets_cut_by_the_mesh();

    const auto start = std::chrono::steady_clock::now();
    {
        // The inner scope ends the compiler's life before the end time is taken. With the wait
        // inside it, the logged time covers the kernels queued by both calls, those of the modules
        // and those of the solver itself.
        AsyncCompiler compiler(device);
        jit_compile_modules(compiler);
        compile(compiler);
        compiler.wait();
    }
    const auto end = std::chrono::steady_clock::now();
    // Converts nanoseconds to seconds in two factors: 2,500,000,000 ns times 1e-6 gives 2500 ms,
    // and times 0.001 gives 2.5 s.
    const double seconds =
        double(std::chrono::duration_cast<std::chrono::nanoseconds>(end - start).count()) * 1e-6 * 0.001;
    nuvra::log_info("Shader compile done with time {} seconds.", seconds);

    // Fills the current state from the rest state, so that the start test on the next line and the
    // first frame both begin from it.
    reset_to_rest_state();
    require_no_touching_start(device, stream);
    nuvra::log_info("Simulation begin...");
    // Set after the last check, so the flag stands for a setup that ran through. From here on
    // registration is refused.
    init_solver_completed = true;
    setup_device_current = true;
}

// Builds the records on the host and uploads them stage by stage: mesh, simulation, collision,
// then trees and work buffers. The order is fixed, because a later stage takes the records of the
// earlier ones as input. It ends with the pinned points, which need the finished layout.
void NewtonSolver::init_data(nuvra::compute::Device &device, nuvra::compute::Stream &stream) {
    using namespace Initializer;
    // Everything below reaches the records through p, so the pointers must be set first.
    // jit_compile_modules later hands the same pointers to the modules.
    wire_data_pointers();
    const DataPointers &p = data_pointers;

    // Every stage below fills its records from empty, so a second setup builds the same
    // records as a first one instead of appending to the old ones. The PRP kernel set
    // binds mesh buffers once; it is built again for the new ones.
    *p.host_mesh_data = MeshData<std::vector>{};
    *p.mesh_data = MeshData<nuvra::compute::Buffer>{};
    *p.host_sim_data = SimulationData<std::vector>{};
    *p.sim_data = SimulationData<nuvra::compute::Buffer>{};
    *p.lbvh_data_face = LbvhData<nuvra::compute::Buffer>{};
    *p.lbvh_data_edge = LbvhData<nuvra::compute::Buffer>{};
    *p.host_collision_data = CollisionData<std::vector>{};
    *p.collision_data = CollisionData<nuvra::compute::Buffer>{};
    *p.host_untangling_data = UntanglingData<std::vector>{};
    *p.untangling_data = UntanglingData<nuvra::compute::Buffer>{};
    p.intersection_resolver->prp_shaders = DevicePRPPrecomputeShaders{};

    // Runs before the list is read by the stages below, because it may change the list. They then
    // see the same order of objects, which the sorted indices depend on.
    prepare_world_data();
    const std::vector<WorldData> &objects = registered_world_data;
    init_mesh_data(objects, *p.host_mesh_data);
    // Setup frees what only it reads as soon as the last reader has run, and hands the
    // freed pages back, so that its peak stays near the set-up solver's size.
    release_setup_only_lists(*p.host_mesh_data);
    return_free_heap_pages();
    upload_mesh_data(device, stream, *p.host_mesh_data, *p.mesh_data, MeshStorage::SharedWithHost);
    init_sim_data(objects, *p.host_mesh_data, *p.host_sim_data);
    release_setup_only_lists(*p.host_sim_data);
    // These arrays live longer than the mesh lists released above, because init_sim_data still
    // takes the host mesh. The device record is passed too, so this has to come after the upload.
    release_setup_only_arrays(*p.host_mesh_data, *p.mesh_data);
    return_free_heap_pages();
    upload_sim_data(device, stream, *p.host_sim_data, *p.sim_data, ElementOutputStorage::SharedWithHost);
    init_solver_work_arrays(device, stream, *p.host_mesh_data, *p.host_sim_data, *p.sim_data,
                            ElementOutputStorage::SharedWithHost);
    init_collision_data(objects, *p.host_mesh_data, *p.host_sim_data, *p.host_collision_data);
    upload_collision_data(device, stream, *p.host_sim_data, *p.sim_data, *p.host_collision_data, *p.collision_data,
                          ElementOutputStorage::SharedWithHost);

    const MeshData<std::vector> &mesh = *p.host_mesh_data;
    const uint nv = mesh.num_verts, nf = mesh.num_faces, ne = mesh.num_edges, ndofs = p.host_sim_data->num_dofs;
    // The trees take their sizes from the face and edge counts of the new mesh, so they are
    // allocated after init_mesh_data has set those counts.
    allocate_lbvh_data(*p.lbvh_data_face, device, nf, 1, NodeHostMirrors::Omitted);
    allocate_lbvh_data(*p.lbvh_data_edge, device, ne, 2, NodeHostMirrors::Omitted);
    // Copies the leaf count to the device for a tree that has a buffer for it; a tree without one
    // is passed over.
    for (LbvhData<nuvra::compute::Buffer> *tree : {p.lbvh_data_face, p.lbvh_data_edge})
        if (tree->sa_num_leaves.valid()) stream << tree->sa_num_leaves.copy_from(&tree->num_leaves);

    // The collision storage is sized from the vertex, face, edge and DOF counts, which are final
    // by this point. A setup with other objects therefore has to come through here again.
    size_host_collision_data(*p.host_collision_data, device, nv, nf, ne, ndofs);
    allocate_fixed_device_collision_buffers(*p.collision_data, device, nv, ndofs);
    allocate_host_collision_buffers(*p.host_collision_data, device, nv, nf, ne, ndofs, false, true);
    allocate_device_collision_buffers(*p.collision_data, device, nv, nf, ne, ndofs, true, true);
    // Sized now only when untangling is on; else on the first resolution.
    if (scene_params->use_self_collision && scene_params->use_untangling)
        ensure_untangling_data(*p.host_untangling_data, *p.untangling_data, device, nv, nf, ne);

    // Needs the finished vertex and DOF layout, since the tables it fills refer to laid-out
    // vertices and bodies.
    init_pinned_points();
    return_free_heap_pages();
}

void NewtonSolver::prepare_world_data() { Initializer::prepare_world_data(registered_world_data); }

// Fills four tables that work in pairs. A slot map, keyed by global vertex id or by sorted object
// index, gives the position of an entry, and the matching list holds the target itself. The update
// methods find the slot and overwrite the entry, and for_each_pinned_row walks the lists.
void NewtonSolver::init_pinned_points() {
    Initializer::init_pinned_points(
        registered_world_data, host_mesh_data, host_sim_data,
        Initializer::PinnedPointTables{pinned_vertex_slots, pinned_body_slots, pinned_vertex_targets, pinned_body_targets});
}

// Connects the modules to the shared data records and queues their kernels. The pointers are
// assigned before compile, because kernels bind the buffers that the records hold at that time.
// For the same reason init_data has to run first.
void NewtonSolver::jit_compile_modules(AsyncCompiler &compiler) {
    const DataPointers &p = data_pointers;

    nuvra::log_info("JIT Compiling Energy Kernels...");
    init_energies(compiler);

    nuvra::log_info("JIT Compiling LBVH construction kernels...");
    p.lbvh_face->lbvh_data = p.lbvh_data_face;
    p.lbvh_edge->lbvh_data = p.lbvh_data_edge;
    p.lbvh_face->compile(compiler);
    p.lbvh_edge->compile(compiler);

    nuvra::log_info("JIT Compiling Narrow Phase Detector...");
    p.narrow_phase_detector->collision_data = p.collision_data;
    p.narrow_phase_detector->host_collision_data = p.host_collision_data;
    p.narrow_phase_detector->compile(compiler);
    {
        // A short-lived stream keeps this module's follow-up work apart from the solver's active
        // stream.
        nuvra::compute::Stream stream = compiler.device.create_stream();
        p.narrow_phase_detector->post_compile(compiler.device, stream);
    }

    nuvra::log_info("JIT Compiling Solver...");
    p.pcg_solver->host_mesh_data = p.host_mesh_data;
    p.pcg_solver->mesh_data = p.mesh_data;
    p.pcg_solver->host_sim_data = p.host_sim_data;
    p.pcg_solver->sim_data = p.sim_data;
    p.pcg_solver->compile(compiler);

    nuvra::log_info("JIT Compiling Intersection Resolver...");
    // The resolver gets the same collision records as the narrow phase and the same tree records
    // as the two tree builders, so it sees what they write without a copy.
    IntersectionResolver &resolver = *p.intersection_resolver;
    resolver.collision_data = p.collision_data;
    resolver.host_collision_data = p.host_collision_data;
    resolver.untangling_data = p.untangling_data;
    resolver.host_untangling_data = p.host_untangling_data;
    resolver.mesh_data = p.mesh_data;
    resolver.host_mesh_data = p.host_mesh_data;
    resolver.sim_data = p.sim_data;
    resolver.host_sim_data = p.host_sim_data;
    resolver.lbvh_face = p.lbvh_data_face;
    resolver.lbvh_edge = p.lbvh_data_edge;
    resolver.compile(compiler);
}

// Builds the energy terms anew. They are constructed with views into the simulation and mesh
// buffers, so they must be recreated whenever init_data has replaced those buffers.
void NewtonSolver::init_energies(AsyncCompiler &compiler) {
    // Clears one entry per index. The terms below are handed the same energy_per_term buffer as
    // their output, so old values must not remain there when a new sum is formed.
    reset_energy_per_term = compiler.device.compile([](uint i, View<float> energy) { energy[i] = 0.0f; });

    const SimulationData<nuvra::compute::Buffer> &sim = *data_pointers.sim_data;
    const MeshData<nuvra::compute::Buffer> &mesh = *data_pointers.mesh_data;
    // The new term replaces (and destroys) the slot's earlier one, then compiles.
    auto store = [&](std::unique_ptr<Energy> &slot, std::unique_ptr<Energy> term) {
        slot = std::move(term);
        slot->compile(compiler);
    };
    // Every term's flag counters in one array, so the step reads them in one download.
    // Slots by energy term; the ground term counts in its contact entry's slot.
    element_flags = compiler.device.create_buffer<uint>(kNumEnergyTerms * DeviceFlagCounters::kWords);
    // The counters start at zero. The upload is synchronised because zero is a local array and its
    // memory has to last until the copy is done.
    const std::vector<uint> zero(element_flags.size(), 0u);
    nuvra::compute::Stream stream = compiler.device.create_stream();
    stream << element_flags.copy_from(zero.data()) << nuvra::compute::synchronize();
    auto placed = [&](auto term, EnergyTerm k) {
        // Term k gets the words from k * kWords up to, but not including, (k + 1) * kWords, so the
        // blocks do not overlap. The term with index 2, for example, starts two full blocks in.
        // The place must be given before store compiles the term.
        term->flags.place(element_flags.view(uint(k) * DeviceFlagCounters::kWords, DeviceFlagCounters::kWords));
        return term;
    };
    store(energy_soft_inertia, placed(std::make_unique<SoftInertiaEnergy>(sim.q_tilde.view(), sim.dof_is_fixed.view(),
                                                                          sim.energy_per_term.view()),
                                      EnergyTerm::SoftInertia));
    // This is the one term that also takes mesh buffers. Its vertex data and the positions at the
    // start of the step and of the iterate are bound here, at construction.
    store(energy_ground_collision,
          placed(std::make_unique<GroundCollisionEnergy>(mesh.sa_vert_area.view(), mesh.sa_is_fixed.view(),
                                                         sim.vert_thickness.view(), sim.vert_d_hat.view(),
                                                         sim.vert_friction_mu.view(), sim.x_step_start.view(),
                                                         sim.x_iter.view(), sim.x_local_rest.view(),
                                                         sim.vert_to_dof.view(), sim.energy_per_term.view(),
                                                         sim.v_iter.view(), sim.ground_friction_carry.view()),
                 EnergyTerm::GroundCollision));
    // The spring, face and bending terms receive just the energy output here, whereas the inertia
    // terms also bind q_tilde and the fixed flags.
    store(energy_spring, placed(std::make_unique<SpringEnergy>(sim.energy_per_term.view()), EnergyTerm::StretchSpring));
    store(energy_stretch_face,
          placed(std::make_unique<StretchFaceEnergy>(sim.energy_per_term.view()), EnergyTerm::StretchFace));
    store(energy_bending, placed(std::make_unique<BendingEnergy>(sim.energy_per_term.view()), EnergyTerm::ClothBending));
    store(energy_abd_inertia, placed(std::make_unique<AbdInertiaEnergy>(sim.q_tilde.view(), sim.dof_is_fixed.view(),
                                                                        sim.energy_per_term.view()),
                                     EnergyTerm::RigidInertia));
    store(energy_abd_ortho, placed(std::make_unique<AbdOrthoEnergy>(sim.energy_per_term.view(), sim.q_iter.view()),
                                   EnergyTerm::AbdOrthogonality));
}


// Points data_pointers at this solver's own members, so the addresses are right for this object
// alone. They stay the same over repeated setups, because init_data assigns new contents to the
// records in place. Calling it again is harmless.
void NewtonSolver::wire_data_pointers() {
    data_pointers.host_mesh_data = &host_mesh_data;
    data_pointers.mesh_data = &mesh_data;
    data_pointers.host_sim_data = &host_sim_data;
    data_pointers.sim_data = &sim_data;
    data_pointers.lbvh_data_face = &lbvh_data_face;
    data_pointers.lbvh_data_edge = &lbvh_data_edge;
    data_pointers.host_collision_data = &host_collision_data;
    data_pointers.collision_data = &collision_data;
    data_pointers.host_untangling_data = &host_untangling_data;
    data_pointers.untangling_data = &untangling_data;
    data_pointers.kernel_slots = &kernel_slots;
    data_pointers.device_parallel = &device_parallel;
    data_pointers.lbvh_face = &lbvh_face;
    data_pointers.lbvh_edge = &lbvh_edge;
    data_pointers.narrow_phase_detector = &narrow_phase_detector;
    data_pointers.pcg_solver = &pcg_solver;
    data_pointers.intersection_resolver = &intersection_resolver;
}

// ---- Device ownership ----------------------------------------------------------------------

void NewtonSolver::create_device(std::string_view binary_path, std::string_view backend_name) {
    using namespace nuvra::compute;
    DeviceResources &res = device_resources;
    if (res.device_initialized)
        nuvra::log_error_and_throw("Device already initialized. Call cleanup_device() firstor use set_device_from_pointers() to set "
                    "external device and stream.");
    nuvra::log_info("Creating nuvra compute context/device/stream...");
    // Context, device and stream are built in this order because each later one is made from the
    // one before. release_device_resources drops them the other way round.
    res.owned_context = std::make_unique<Context>(std::string(binary_path));

    // An empty backend name selects the CPU backend.
    const std::string backend = backend_name.empty() ? std::string("cpu") : std::string(backend_name);
    const std::vector<std::string> names = res.owned_context->backend_device_names(backend);
    if (names.empty()) {
        nuvra::log_warn("No hardware device found for backend '{}'.", backend);
        nuvra::log_error_and_throw("No hardware device found for backend: {}", backend);
    }
    for (size_t i = 0; i < names.size(); ++i) nuvra::log_info("Device {}: {}", i, names[i]);

    Device device = res.owned_context->create_device(backend, nullptr, false);
    std::unique_ptr<Stream> stream;
    // The stream stays in a local until both constructions have succeeded, and device_initialized
    // is set after that. A failure here therefore ends in an exception with no active device set.
    try {
        res.owned_device = std::make_unique<Device>(std::move(device));
        stream = std::make_unique<Stream>(res.owned_device->create_stream(1));
    } catch (const std::exception &e) {
        nuvra::log_error_and_throw("Failed to create nuvra device: {}", e.what());
    }
    res.owned_stream = std::move(stream);

    // Setup works through the active pointers, so it does not need to know whether the device is
    // owned or borrowed. device_owned keeps that difference for the release.
    res.active_device = res.owned_device.get();
    res.active_stream = res.owned_stream.get();
    res.device_initialized = true;
    res.device_owned = true;
}

// Takes over a device and stream that already exist in this process, given as addresses. The
// checks run before a member changes, so a refused call leaves the solver's device state as it
// was.
void NewtonSolver::set_device_from_pointers(uint64_t device_ptr, uint64_t stream_ptr) {
    using namespace nuvra::compute;
    DeviceResources &res = device_resources;
    if (device_ptr == 0 || stream_ptr == 0) nuvra::log_error_and_throw("device_ptr and stream_ptr must be non-null.");
    if (res.device_initialized) nuvra::log_error_and_throw("Device already initialized. Call cleanup_device() first.");

    // Addresses from outside are looked up in the compute layer's registry of live
    // handles, never dereferenced.
    std::optional<Device> device = Device::from_address(device_ptr);
    if (!device)
        nuvra::log_error_and_throw("device_ptr {:#x} is not the address of a live nuvra::compute::Device of this process.",
                    device_ptr);
    std::optional<Stream> stream = Stream::from_address(stream_ptr);
    if (!stream)
        nuvra::log_error_and_throw("stream_ptr {:#x} is not the address of a live nuvra::compute::Stream of this process.",
                    stream_ptr);
    // Two live handles can still belong to different devices. Comparing the implementation objects
    // behind them finds this before work is sent to the wrong one.
    if (stream->impl()->device() != device->impl())
        nuvra::log_error_and_throw("stream_ptr {:#x} is not a stream of the device at device_ptr {:#x}.", stream_ptr, device_ptr);

    // The handles move into the members first, and the active pointers are then taken from inside
    // the optionals. Those pointers hold until the optionals are reset on release.
    res.borrowed_device.emplace(std::move(*device));
    res.borrowed_stream.emplace(std::move(*stream));
    res.active_device = &*res.borrowed_device;
    res.active_stream = &*res.borrowed_stream;
    res.device_initialized = true;
    res.device_owned = false;
}

void NewtonSolver::cleanup_device() {
    // The old PRP kernels are released while their device still exists; the empty set
    // is compiled again by the next setup.
    intersection_resolver.prp_shaders = DevicePRPPrecomputeShaders{};
    release_device_resources();
}

// Brings the device state back to where create_device or set_device_from_pointers is accepted
// again. With no device present the resets have nothing to drop, so the call does no harm.
void NewtonSolver::release_device_resources() {
    DeviceResources &res = device_resources;
    setup_device_current = false;
    // Cleared before the handles go, since these point at the objects dropped below.
    res.active_device = nullptr;
    res.active_stream = nullptr;
    if (res.device_owned) {
        res.owned_stream.reset();
        res.owned_device.reset();
        res.owned_context.reset();
    }
    // Dropping the borrowed handles gives back this solver's share only.
    res.borrowed_stream.reset();
    res.borrowed_device.reset();
    res.device_initialized = false;
    res.device_owned = false;
}

// ---- Pinned targets --------------------------------------------------------------------------

namespace {
// Calls row(dof, target) for every pinned DOF row: a pinned vertex's own, a pinned body's four.
template <typename Row>
void for_each_pinned_row(const std::vector<PinnedVertexTarget> &vertices, const std::vector<PinnedBodyTarget> &bodies,
                         size_t rows, Row &&row) {
    for (const PinnedVertexTarget &pinned : vertices) {
        // The bound is tested here because the callbacks index the DOF arrays by row with no check
        // of their own.
        if (pinned.vid >= rows) nuvra::log_fatal("Pinned vertex {} beyond the {} DOF rows", pinned.vid, rows);
        row(pinned.vid, pinned.target);
    }
    for (const PinnedBodyTarget &body : bodies) {
        // A body fills four consecutive rows from dof_start on: with dof_start 12 these are 12 to
        // 15, so at least 16 rows must exist. The sum in the test is widened to size_t so that it
        // cannot wrap.
        const uint d = body.dof_start;
        if (size_t(d) + 4 > rows) nuvra::log_fatal("Pinned body rows {}..{} beyond the {} DOF rows", d, d + 3, rows);
        const std::array<float3, 4> targets = pinned_body_target_rows(body);
        for (uint k = 0; k < 4; ++k) row(d + k, targets[k]);
    }
}
}  // namespace

// Prepares the step arrays from the committed state. q and q_v are copied over, then the pinned
// rows get the velocity that leads from q to their target over the whole time step. Rows that are
// not pinned keep their committed velocity as the starting value.
void NewtonSolver::update_dirichlet_velocities() {
    const float h = scene_params->implicit_dt;
    const std::vector<float3> &q = host_sim_data.q;
    std::vector<float3> &q_v = host_sim_data.q_v_iter;
    // The callback below reads q and writes q_v at the same row, so the two arrays must have equal
    // length.
    if (q.size() != host_sim_data.q_v.size())
        nuvra::log_fatal("Buffer size mismatch {} != {}", q.size(), host_sim_data.q_v.size());
    // The step's copies only: the current state changes when the frame commits, so a frame
    // that fails leaves it as it was.
    copy_same_length(q, host_sim_data.q_step_start);
    copy_same_length(host_sim_data.q_v, q_v);
    // Has to follow the copy of the velocities, which would otherwise overwrite the pinned rows.
    for_each_pinned_row(pinned_vertex_targets, pinned_body_targets, q.size(),
                        [&](uint i, const float3 &target) { q_v[i] = dirichlet_velocity(target, q[i], h); });
}

// Does the work of update_dirichlet_velocities for one part of a frame that is split into shorter
// steps of part_dt. It changes the pinned rows of q_v_iter and leaves the others alone. Parts are
// counted from 0.
void NewtonSolver::set_part_pinned_velocities(uint part, float part_dt, float frame_dt) {
    const std::vector<float3> &q = host_sim_data.q, &start = host_sim_data.q_step_start;
    std::vector<float3> &q_v = host_sim_data.q_v_iter;
    if (start.size() != q.size() || q_v.size() != q.size())
        nuvra::log_fatal("Buffer size mismatch {} != {}", start.size(), q.size());
    // Time from the start of the frame to the end of this part. With part_dt 0.005 and part 1 it
    // is 0.010, which is half of a frame of 0.020.
    const float reached = float(part + 1) * part_dt;
    for_each_pinned_row(pinned_vertex_targets, pinned_body_targets, q.size(), [&](uint i, const float3 &target) {
        // First finds where the row should be at that time on the straight path from the committed
        // q to the target. The velocity is then measured from where this part starts, not from q,
        // so the part aims at the path even if the row is slightly off it.
        const float3 at = q[i] + reached * dirichlet_velocity(target, q[i], frame_dt);
        q_v[i] = dirichlet_velocity(at, start[i], part_dt);
    });
}

// Turns a registration id into a sorted index or throws, with action as the end of the message. An
// id past the map is treated as kInvalidIndex, and the vertex range is asked for to confirm that
// the object is laid out. While the map is empty, no id passes.
uint NewtonSolver::require_registered_object(uint registration_id, std::string_view action) const {
    const uint s = registration_id < host_mesh_data.registration_id_to_sorted_index.size()
                       ? host_mesh_data.registration_id_to_sorted_index[registration_id]
                       : kInvalidIndex;
    uint begin = 0, end = 0;
    if (s == kInvalidIndex || !sorted_vertex_range(s, begin, end))
        nuvra::log_error_and_throw("No object has registration id {} ({} laid out). {}", registration_id,
                                   host_mesh_data.registration_id_to_sorted_index.size(), action);
    return s;
}

// Meant for error messages, so an unknown id yields a question mark as the name instead of a
// second error.
std::string NewtonSolver::describe_object(uint registration_id) const {
    const Initializer::WorldData *o = find_registered_world_data(registration_id);
    return fmt::format("object '{}' (registration id {})", o ? o->name : std::string("?"), registration_id);
}

// Changes the stored target and nothing in the simulation state; update_dirichlet_velocities turns
// it into motion later. The tests come first, so a refused call keeps the old target.
void NewtonSolver::update_pinned_vertex_target(uint registration_id, uint local_vid, const float3 &target) {
    if (!within_input_range(target))
        nuvra::log_error_and_throw("Target of vertex {} in mesh {} is not finite or beyond {:g} in size: {}. Cannot update "
                                   "position.",
                                   local_vid, registration_id, kMaxInputMagnitude, target);
    const uint m = require_registered_object(registration_id, "Cannot update position.");
    uint begin = 0, end = 0;
    sorted_vertex_range(m, begin, end);
    // A local id beyond the object's vertices would name a vertex of another object.
    if (local_vid >= end - begin)
        nuvra::log_error_and_throw("Vertex {} of {} is out of range: the mesh has {} vertices. Cannot update position.",
                                   local_vid, describe_object(registration_id), end - begin);
    // Pinned vertices are filed under global ids. If the object's range starts at 40, local vertex
    // 3 is looked up as 43.
    const uint g = begin + local_vid;
    const auto it = pinned_vertex_slots.find(g);
    if (it == pinned_vertex_slots.end())
        nuvra::log_error_and_throw("Vertex {} of {} is not a pinned vertex. Cannot update position.", local_vid,
                                   describe_object(registration_id));
    pinned_vertex_targets.at(it->second).target = target;
}

void NewtonSolver::update_pinned_body_target(uint registration_id, const float3 &translation, const float3 &rotation) {
    // Both vectors are tested before either is stored, so a body cannot end up with a new
    // translation and an old rotation.
    for (const float3 &v : {translation, rotation})
        if (!within_input_range(v))
            nuvra::log_error_and_throw("Target of mesh {} is not finite or beyond {:g} in size: translation {}, rotation "
                                       "{}. Cannot update state.",
                                       registration_id, kMaxInputMagnitude, translation, rotation);
    const uint m = require_registered_object(registration_id, "Cannot update state.");
    // Bodies are keyed by sorted object index, unlike vertices, which are keyed by global vertex
    // id.
    const auto it = pinned_body_slots.find(m);
    if (it == pinned_body_slots.end())
        nuvra::log_error_and_throw("The {} is not a pinned rigid body. Cannot update state.",
                                   describe_object(registration_id));
    PinnedBodyTarget &body = pinned_body_targets.at(it->second);
    body.translation = translation;
    body.rotation = rotation;
}

// Computes the targets of the objects that have fixed points for the current time and stores them.
// It has to run before the pinned velocities are formed from the targets, and it overwrites
// targets set earlier for the same points.
void NewtonSolver::apply_fixed_point_animation() {
    // Time follows the frame counter: with a step of 0.01 and current_frame 30, the targets are
    // those for t = 0.3.
    const float t = scene_params->implicit_dt * float(scene_params->current_frame);
    std::vector<Initializer::FixedPointTarget> targets;
    for (const Initializer::WorldData &object : registered_world_data) {
        if (object.fixed_point_infos.empty()) continue;
        // A rigid object gets one translation and rotation, other materials get a target for each
        // fixed vertex. Both go through the update methods, so computed targets meet the same
        // range and pin checks as those given by a caller.
        if (Material::material_kind(object.physics_material) == Material::MaterialType::Rigid) {
            const Initializer::RigidFixedTarget body = object.compute_fixed_point_target(t);
            update_pinned_body_target(object.registration_id, body.translation, body.rotation);
        } else {
            object.compute_fixed_point_targets(t, targets);
            for (const Initializer::FixedPointTarget &target : targets)
                update_pinned_vertex_target(object.registration_id, target.vertex_index, target.target);
        }
    }
}

// ---- Frame state ----------------------------------------------------------------------------

void NewtonSolver::commit_frame_state() {
    // Makes the iterate the current state. Vertex and DOF arrays are copied together, so that x
    // and q describe the same moment. Until this runs, the result getters still return the
    // previous frame.
    SimulationData<std::vector> &d = host_sim_data;
    copy_same_length(d.x_iter, d.x);
    copy_same_length(d.v_iter, d.v);
    copy_same_length(d.q_iter, d.q);
    copy_same_length(d.q_v_iter, d.q_v);
    // Moves on the time from which apply_fixed_point_animation computes the next targets.
    scene_params->current_frame += 1;
}

// Copies the rest values over the current state and drops what belongs to the old motion, namely
// statistics and friction anchors. The initial intersection check is marked as pending again,
// because the scene is back at a start state. init_solver uses this to give the state its first
// values.
void NewtonSolver::reset_to_rest_state() {
    SimulationData<std::vector> &d = host_sim_data;
    copy_same_length(d.x_rest, d.x);
    copy_same_length(d.v_rest, d.v);
    copy_same_length(d.q_rest, d.q);
    copy_same_length(d.q_v_rest, d.q_v);
    clear_frame_statistics();
    initial_intersection_check_pending = true;
    clear_friction_anchors();
}

// Replaces the current positions of one cloth object, given in local vertex order and complete.
// The tests run before the first write, so a refused call leaves the state as it was. The object's
// velocities are not changed.
void NewtonSolver::set_object_vertex_positions(uint registration_id, const std::vector<float3> &positions) {
    const uint s = require_registered_object(registration_id, "Cannot set its vertex positions.");
    uint begin = 0, end = 0;
    sorted_vertex_range(s, begin, end);
    if (positions.size() != size_t(end - begin))
        nuvra::log_error_and_throw("Input vertex count {} does not match the number of vertices {} for the mesh with registration id "
                    "{}.",
                    positions.size(), end - begin, registration_id);
    // A rigid body's vertices follow its affine degrees of freedom: positions written here
    // would show until the next frame and then be undone.
    if (end > begin && end <= host_sim_data.vert_to_dof.size() && host_sim_data.vert_to_dof[begin].is_affine()) {
        const Initializer::WorldData *object = find_registered_world_data(registration_id);
        nuvra::log_error_and_throw("set_object_vertex_positions: object '{}' (registration id {}) is a rigid body, whose "
                                   "vertices follow its transform; only cloth vertices can be set",
                                   object ? object->name : std::string("?"), registration_id);
    }
    // A non-finite position would stay in the state and spread through every later frame.
    for (size_t k = 0; k < positions.size(); ++k)
        if (!within_input_range(positions[k]))
            nuvra::log_error_and_throw("Input vertex {} of the mesh with registration id {} is not finite or beyond {:g} "
                                       "in size: {}",
                                       k, registration_id, kMaxInputMagnitude, positions[k]);
    {
        // The band test reads whole-scene arrays: the object's new positions in its range.
        std::vector<float3> x = host_sim_data.x;
        // The new positions are tried on a copy of x, so an object inside the floor band is
        // refused before the state changes. The range must fit before std::copy writes from begin
        // onward.
        if (end > x.size()) nuvra::log_fatal("Vertex range [{}, {}) beyond the {} simulated vertices", begin, end, x.size());
        std::copy(positions.begin(), positions.end(), x.begin() + begin);
        require_outside_floor_band(x, begin, end, "set_object_vertex_positions");
    }

    SimulationData<std::vector> &d = host_sim_data;
    // Tested before the anchors are cleared, because the loop below writes x and reads vert_to_dof
    // up to end without further checks.
    if (end > d.x.size() || end > d.vert_to_dof.size())
        nuvra::log_fatal("Vertex range [{}, {}) beyond the {} simulated vertices", begin, end, d.x.size());
    // The object's contacts start again from its new positions: none carries a displacement.
    clear_friction_anchors(begin, end);
    // k is the local id and v the global one. A cloth position is kept twice, in x by vertex and
    // in q by DOF row. Both must be written, since the next frame takes its start from q while the
    // getters read x.
    for (uint k = 0; k < end - begin; ++k) {
        const uint v = begin + k;
        d.x[v] = positions[k];
        const VertexToDofMap map = d.vert_to_dof[v];
        if (!map.is_affine()) {
            if (map.dof() >= d.q.size()) nuvra::log_fatal("DOF row {} beyond the {} DOF rows", map.dof(), d.q.size());
            d.q[map.dof()] = positions[k];
        }
    }
}

// ---- Id conversions ---------------------------------------------------------------------------

bool NewtonSolver::sorted_vertex_range(uint sorted_index, uint &begin, uint &end) const {
    // The prefix table holds the first vertex of each mesh plus one closing entry. With {0, 4,
    // 10}, mesh 1 covers [4, 10), which is six vertices. On false, begin and end are left as they
    // were, so callers have to look at the result first.
    const MeshData<std::vector> &m = host_mesh_data;
    if (sorted_index >= m.num_meshes || size_t(sorted_index) + 1 >= m.vert_prefix.size()) return false;
    begin = m.vert_prefix[sorted_index];
    end = m.vert_prefix[sorted_index + 1];
    // A decreasing prefix means the mesh tables themselves are broken, not that the caller passed
    // a bad index, so it is fatal instead of a false result.
    if (end < begin) nuvra::log_fatal("Vertex prefix of mesh {} decreases: {} > {}", sorted_index, begin, end);
    return true;
}

uint NewtonSolver::query_sorted_index_from_registration_id(uint registration_id) const {
    const std::vector<uint> &map = host_mesh_data.registration_id_to_sorted_index;
    // A bad id gives a warning and kInvalidIndex here, where require_registered_object throws.
    // Callers must test the result before using it as an index.
    if (registration_id >= map.size()) {
        nuvra::log_warn("Invalid registration_id {}. Out of range.", registration_id);
        return kInvalidIndex;
    }
    return map[registration_id];
}

uint NewtonSolver::query_registration_id_from_sorted_index(uint sorted_index) const {
    const MeshData<std::vector> &m = host_mesh_data;
    // Tests the mesh count and also the length of the table, since the table is what gets read.
    if (sorted_index >= m.num_meshes || sorted_index >= m.sorted_index_to_registration_id.size()) {
        nuvra::log_warn("Invalid sorted index {}. Out of range.", sorted_index);
        return kInvalidIndex;
    }
    return m.sorted_index_to_registration_id[sorted_index];
}

uint NewtonSolver::query_local_vid_from_global_vid(uint global_vid) const {
    const std::vector<uint> &local = host_mesh_data.sa_vert_local_id;
    // Returns kInvalidIndex without a warning, unlike the two queries above.
    return global_vid < local.size() ? local[global_vid] : kInvalidIndex;
}

uint NewtonSolver::query_registration_id_from_global_vid(uint global_vid) const {
    const std::vector<uint> &mesh = host_mesh_data.sa_vert_mesh_id;
    // The table gives the sorted index of the vertex's object, which is then converted. A bad
    // vertex passes kInvalidIndex on, and the second query refuses it with its own warning about a
    // sorted index.
    const uint sorted = global_vid < mesh.size() ? mesh[global_vid] : kInvalidIndex;
    return query_registration_id_from_sorted_index(sorted);
}

uint NewtonSolver::query_global_vid_from_registration_id_and_local_vid(uint registration_id, uint local_vid) const {
    const uint s = query_sorted_index_from_registration_id(registration_id);
    uint begin = 0, end = 0;
    // s may be kInvalidIndex at this point. sorted_vertex_range refuses it like other indices past
    // the mesh count, so no separate test is needed.
    if (!sorted_vertex_range(s, begin, end)) return kInvalidIndex;
    if (local_vid >= end - begin) {
        nuvra::log_warn("Invalid local_vid {} for registration_id {}. Out of range.", local_vid, registration_id);
        return kInvalidIndex;
    }
    // The reverse of query_local_vid_from_global_vid: with a range that starts at 40, local vertex
    // 3 becomes 43.
    return begin + local_vid;
}

std::vector<uint> NewtonSolver::query_vert_adj_edges(uint global_vid) const {
    const std::vector<std::vector<uint>> &adj = host_mesh_data.vert_adj_edge_lists;
    if (global_vid >= adj.size()) {
        nuvra::log_warn("Invalid global_vid {}. Out of range.", global_vid);
        return {};
    }
    // Returns a copy. An empty list can mean a bad id or a vertex without edges; the warning tells
    // the two apart.
    return adj[global_vid];
}

// Returns a pointer into registered_world_data, or null for an unknown id. Registering another
// object can move the list's storage, so the pointer should be used at once and not kept.
const Initializer::WorldData *NewtonSolver::find_registered_world_data(uint registration_id) const {
    // Before setup the index is the id; setup reorders the list, so look the id up.
    if (registration_id < registered_world_data.size() &&
        registered_world_data[registration_id].registration_id == registration_id)
        return &registered_world_data[registration_id];
    // Reached when the object at that position carries another id, as happens after reordering.
    // The search is linear in the number of objects.
    for (const Initializer::WorldData &object : registered_world_data)
        if (object.registration_id == registration_id) return &object;
    return nullptr;
}

// ---- Results --------------------------------------------------------------------------------

namespace {

// Calls f(sorted index, registration id) for every laid-out object.
template <typename F> void for_each_laid_out_object(const MeshData<std::vector> &m, F &&f) {
    // Tested once up front so that the callbacks can read entries s and s + 1 of a prefix table.
    // Such a table has one entry more than there are meshes: three meshes need four.
    if (m.sorted_index_to_registration_id.size() < m.num_meshes || m.vert_prefix.size() < size_t(m.num_meshes) + 1 ||
        m.face_prefix.size() < size_t(m.num_meshes) + 1 || m.edge_prefix.size() < size_t(m.num_meshes) + 1)
        nuvra::log_fatal("Mesh prefix/order data is inconsistent for {} meshes", m.num_meshes);
    for (uint s = 0; s < m.num_meshes; ++s) {
        const uint r = m.sorted_index_to_registration_id[s];
        // The callbacks use r to index an output with num_meshes entries, so a larger value would
        // write past its end.
        if (r >= m.num_meshes) nuvra::log_fatal("Sorted mesh {} maps to registration id {} of {}", s, r, m.num_meshes);
        f(s, r);
    }
}

template <typename T>
std::vector<T> copy_range(const std::vector<T> &src, uint begin, uint end, const char *what) {
    // The range is tested before the iterators are formed. begin equal to end is valid and gives
    // an empty vector.
    if (end < begin || end > src.size()) nuvra::log_fatal("Range [{}, {}) beyond the {} entries of {}", begin, end, src.size(), what);
    return std::vector<T>(src.begin() + begin, src.begin() + end);
}

// Global vertex ids of a topology range, made local to their object.
template <typename V> std::vector<V> local_topology(const std::vector<V> &src, uint begin, uint end, uint first_vertex,
                                                    const char *what) {
    std::vector<V> out = copy_range(src, begin, end, what);
    // Subtracts the object's first vertex from each corner. If its vertices start at 40, the face
    // (41, 42, 45) becomes (1, 2, 5).
    for (V &element : out) element = element - first_vertex;
    return out;
}

}  // namespace

// Returns the positions as one list per object, ordered by registration id. The data lies in
// sorted order, so the callback reads by s and writes by r. It reads x, the committed state, so a
// step still being solved does not show.
void NewtonSolver::get_sim_result_positions(std::vector<std::vector<float3>> &out) const {
    const MeshData<std::vector> &m = host_mesh_data;
    out.assign(m.num_meshes, {});
    for_each_laid_out_object(m, [&](uint s, uint r) {
        out[r] = copy_range(host_sim_data.x, m.vert_prefix[s], m.vert_prefix[s + 1], "x");
    });
}

void NewtonSolver::get_sim_result_faces(std::vector<std::vector<uint3>> &out) const {
    const MeshData<std::vector> &m = host_mesh_data;
    out.assign(m.num_meshes, {});
    for_each_laid_out_object(m, [&](uint s, uint r) {
        // The range comes from the face prefix, but the offset to subtract comes from the vertex
        // prefix, because the entries are vertex ids. The results match the vertex order of
        // get_sim_result_positions.
        out[r] = local_topology(m.sa_faces, m.face_prefix[s], m.face_prefix[s + 1], m.vert_prefix[s],
                                "sa_faces");
    });
}

void NewtonSolver::get_surface_edges(std::vector<std::vector<uint2>> &out) const {
    const MeshData<std::vector> &m = host_mesh_data;
    out.assign(m.num_meshes, {});
    for_each_laid_out_object(m, [&](uint s, uint r) {
        // Follows the same scheme as the faces, with the edge prefix for the range and the vertex
        // prefix for the offset.
        out[r] = local_topology(m.sa_edges, m.edge_prefix[s], m.edge_prefix[s + 1], m.vert_prefix[s],
                                "sa_edges");
    });
}

void NewtonSolver::get_object_sim_result_by_registration_id(uint registration_id, std::vector<float3> &vertices,
                                                            std::vector<uint3> &faces) const {
    const MeshData<std::vector> &m = host_mesh_data;
    // Throws for an unknown id, so a failure of the range test below means that the tables
    // disagree, which is why that one is fatal.
    const uint s = require_registered_object(registration_id, "Cannot read its result.");
    uint begin = 0, end = 0;
    if (!sorted_vertex_range(s, begin, end) || size_t(s) + 1 >= m.face_prefix.size())
        nuvra::log_fatal("Object {} (sorted index {}) has no face range", registration_id, s);
    vertices = copy_range(host_sim_data.x, begin, end, "x");
    // Faces are made local with the same begin that cut out the vertices, so the two outputs can
    // be used together as they are.
    faces = local_topology(m.sa_faces, m.face_prefix[s], m.face_prefix[s + 1], begin, "sa_faces");
}

void NewtonSolver::get_visualize_curves(std::vector<float3> &vertices, std::vector<uint2> &edges,
                                        std::vector<float3> &colors) const {
    // Works from the host records of the untangling, collision and simulation data, and so depends
    // on what those hold at the time of the call.
    compute_visualize_curves(vertices, edges, colors, host_untangling_data, host_collision_data, host_sim_data);
}

std::vector<std::string> NewtonSolver::export_contour_submeshes(std::string_view output_dir, uint contour_idx,
                                                                uint ring_count) const {
    // The tolv:: prefix is needed, because inside this method the plain name finds the member,
    // which hides the free function. The lambda lets the exporter turn sorted indices into
    // registration ids without knowing the solver; it captures this, so it must not outlive the
    // solver.
    return tolv::export_contour_submeshes(
        host_untangling_data, host_collision_data, host_mesh_data, host_sim_data.x,
        [this](uint sorted_index) { return query_registration_id_from_sorted_index(sorted_index); }, output_dir,
        contour_idx, ring_count);
}

}  // namespace tolv
