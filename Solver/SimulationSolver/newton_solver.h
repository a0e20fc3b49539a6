#pragma once
// The solver object: everything one simulation needs, from the registered objects
// through the host and device data records, the modules with their kernels, the
// energy terms and the solver's own kernels, to the task scheduler, the compute
// device and the shared scene parameters.
//
// Members are declared in construction order and destroyed in the reverse order.
// The solver is used from the thread that constructed it.
#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "Application/pinned_targets.h"
#include "Application/scene_params.h"
#include "Application/world_data.h"
#include "Solver/CollisionDetector/Untangling/intersection_resolver.h"
#include "Solver/CollisionDetector/BroadPhase/lbvh.h"
#include "Solver/CollisionDetector/BroadPhase/lbvh_data.h"
#include "Solver/CollisionDetector/NarrowPhase/narrow_phase.h"
#include "Solver/Core/float_n.h"
#include "Solver/Core/matrix_triplet.h"
#include "Solver/Energies/abd_inertia_energy.h"
#include "Solver/Energies/abd_ortho_energy.h"
#include "Solver/Energies/bending_energy_kernel.h"
#include "Solver/Energies/energy.h"
#include "Solver/Energies/ground_collision_energy.h"
#include "Solver/Energies/soft_inertia_energy.h"
#include "Solver/Energies/spring_energy.h"
#include "Solver/Energies/stretch_face_energy.h"
#include "Solver/LinearSolver/precond_cg.h"
#include "Solver/SimulationCore/collision_data.h"
#include "Solver/SimulationCore/collision_data_record.h"
#include "Solver/SimulationCore/mesh_data.h"
#include "Solver/SimulationSolver/newton_stall.h"
#include "Solver/SimulationCore/simulation_data.h"
#include "Solver/SimulationCore/untangling_data.h"
#include "Solver/Utils/async_compiler.h"
#include "Solver/LinearSolver/block_spmv.h"
#include "Solver/SimulationSolver/frame_progress.h"
#include "Solver/SimulationSolver/tangle_trend.h"
#include "Solver/Utils/device_parallel.h"
#include "Solver/Utils/scheduler.h"
#include "nuvra/runtime.h"

namespace tolv {

// Returned by the id conversions for input out of range, and the id of a record that
// no solver has registered or ordered.
inline constexpr uint kInvalidIndex = 0xffffffffu;

class NewtonSolver {
public:
    template <typename T> using Buffer = nuvra::compute::Buffer<T>;
    template <typename T> using View = nuvra::compute::BufferView<T>;
    template <typename... Args> using Shader = nuvra::compute::Shader<1, Args...>;

    // Non-owning pointers to the solver's own records and modules, in this order.
    // Filled by wire_data_pointers as the first step of setup.
    struct DataPointers {
        MeshData<std::vector> *host_mesh_data = nullptr;
        MeshData<nuvra::compute::Buffer> *mesh_data = nullptr;
        SimulationData<std::vector> *host_sim_data = nullptr;
        SimulationData<nuvra::compute::Buffer> *sim_data = nullptr;
        LbvhData<nuvra::compute::Buffer> *lbvh_data_face = nullptr;
        LbvhData<nuvra::compute::Buffer> *lbvh_data_edge = nullptr;
        CollisionData<std::vector> *host_collision_data = nullptr;
        CollisionData<nuvra::compute::Buffer> *collision_data = nullptr;
        UntanglingData<std::vector> *host_untangling_data = nullptr;
        UntanglingData<nuvra::compute::Buffer> *untangling_data = nullptr;
        KernelSlots *kernel_slots = nullptr;
        DeviceParallel *device_parallel = nullptr;
        LBVH *lbvh_face = nullptr;
        LBVH *lbvh_edge = nullptr;
        NarrowPhasesDetector *narrow_phase_detector = nullptr;
        ConjugateGradientSolver *pcg_solver = nullptr;
        IntersectionResolver *intersection_resolver = nullptr;
    };

    // The compute device and stream the solver records its work on.
    struct DeviceResources {
        std::unique_ptr<nuvra::compute::Context> owned_context;
        std::unique_ptr<nuvra::compute::Device> owned_device;
        std::unique_ptr<nuvra::compute::Stream> owned_stream;
        nuvra::compute::Device *active_device = nullptr;  // owned or borrowed
        nuvra::compute::Stream *active_stream = nullptr;
        bool device_initialized = false;  // a device and a stream are set
        bool device_owned = false;        // the active ones are the owned ones
        // A borrowed device and stream are held through handles of their own that
        // share the lender's objects, so the lender going away leaves them valid.
        std::optional<nuvra::compute::Device> borrowed_device;
        std::optional<nuvra::compute::Stream> borrowed_stream;
    };

    // Binds the scheduler to its thread on construction and unbinds it on destruction.
    struct BoundScheduler {
        BoundScheduler() { scheduler.bind(); }
        ~BoundScheduler() { scheduler.unbind(); }
        BoundScheduler(const BoundScheduler &) = delete;
        BoundScheduler &operator=(const BoundScheduler &) = delete;
        TaskScheduler scheduler{0};  // one worker per hardware thread
    };

    NewtonSolver();
    ~NewtonSolver();
    NewtonSolver(const NewtonSolver &) = delete;
    NewtonSolver &operator=(const NewtonSolver &) = delete;

    // ---- Scene --------------------------------------------------------------------
    // Appends a copy of the record, stamps it with its registration id (the index at
    // which it was appended) and returns that id.
    // Refused once init_solver has completed (input error naming `what`).
    uint register_world_data(const Initializer::WorldData &world_data);
    // The check of register_world_data on its own: registration is open until
    // init_solver completes.
    void require_registration_open(std::string_view what) const;

    // ---- Setup --------------------------------------------------------------------
    // Turns the registered objects into a runnable simulation on the active device:
    // the data stages (init_data), the compilation of every kernel (timed), then the
    // rest state becomes the current state. Refuses without a device. Every call builds
    // all records afresh, so it may run again (with more objects registered, or after
    // a failed call); until it completes, the solver counts as not initialised.
    void init_solver();
    // Fills the member-pointer table (the first step of setup).
    void wire_data_pointers();
    // The data stages of setup, in order: pointer table, fresh records, object
    // ordering, mesh data, simulation data, linear-solver work arrays, collision data,
    // hierarchy buffers, collision buffers, untangling buffers, pinned points; then the
    // host lists and mesh arrays only setup reads and the hierarchies' unread per-node
    // host mirrors are freed. The device record's per-element outputs, triplet
    // positions, off-diagonal triplets and triplet layout lie over the host arrays'
    // memory.
    void init_data(nuvra::compute::Device &device, nuvra::compute::Stream &stream);
    // Orders the registered objects by material type, then registration id, and
    // prepares their material blocks (see Initializer::prepare_world_data).
    void prepare_world_data();
    // Rebuilds the pinned-vertex and pinned-body tables from the sorted objects.
    void init_pinned_points();
    // Compiles every module's kernels in a fixed order: energy terms, face and edge
    // hierarchies, narrow phase, linear solver, intersection resolver.
    void jit_compile_modules(AsyncCompiler &compiler);
    // The per-term energy reset kernel, then the seven energy terms, each constructed
    // into its slot and compiled at once.
    void init_energies(AsyncCompiler &compiler);
    // The solver's own kernels; compiled last.
    void compile(AsyncCompiler &compiler);

    // ---- Frames ----------------------------------------------------------------------
    // One frame (one implicit step of implicit_dt / num_substep) solved by Newton
    // iterations: on the device, or with prediction, assembly, solve and velocity update
    // on the host (the collision bounds and line-search energies stay on the device).
    // With consistent_solve the device step hands over to the host step. With
    // use_self_collision the hierarchies are rebuilt per frame, contact pairs are detected
    // per iteration and the line search is bounded by the swept collision test. A frame
    // that cannot be advanced (non-finite energy or direction, a line search without
    // decrease, collision lists that cannot be grown) raises a runtime error and is not
    // committed.
    void physics_step_CPU();
    void physics_step_GPU();

    // ---- Contact stage (self-collision) ---------------------------------------------------
    // After the proximity pass of a Newton iteration: the contact pairs' DOF-pair entries
    // and block list, the lagged friction update, then their gradients and diagonal
    // blocks into the system (cg_b, hessian_diag) and their off-diagonal blocks into the
    // contact block list. The device step assembles on the device; the host step either
    // the same (then downloads the system) or, with consistent_solve, on the host in a
    // fixed order.
    void device_contact_stage(nuvra::compute::Device &device, nuvra::compute::Stream &stream);
    void host_contact_stage(nuvra::compute::Device &device, nuvra::compute::Stream &stream);

    // ---- Line search and energies -------------------------------------------------------
    // Bounds the step by the collision test, stops on a small direction, optionally
    // halves the step until the energy (with the untangling model) falls, applies it on
    // the device and the host and checks the pinned DOFs. Sets both flags; may_stop is
    // true on every return. small_step also ends the loop when no trial lowered the
    // energy (the shortest finite trial is kept, with a warning).
    void line_search(nuvra::compute::Device &device, nuvra::compute::Stream &stream, bool &may_stop,
                     bool &small_step);
    // The energy search from alpha (the bound) down by halving; false when no trial fell
    // below the start energy (alpha is then the shortest finite trial, or 0).
    bool energy_line_search(nuvra::compute::Stream &stream, float bound, float &alpha);
    // The untangling terms along this iteration's direction, added to the energy that the
    // line search compares; zero outside the line search.
    UntanglingStepModel line_search_model;
    // Direction size and small-step threshold of the last line search, for the report of
    // a frame that used up its Newton iterations.
    float last_direction_norm = 0.0f;
    float last_small_step_threshold = 0.0f;
    // Largest move at a contact of the last direction and its threshold (0 without floor
    // and self-collision), and the stop-test misses of the last two directions.
    float last_contact_move = 0.0f;
    float last_contact_move_threshold = 0.0f;
    float last_stop_miss = 0.0f;
    // Why the solve of the frame's last direction stopped, when it did not converge.
    std::string last_direction_unsolved;
    float previous_stop_miss = 0.0f;
    // Fraction of its direction that the last line search applied (1 where per-element step
    // bounds moved each DOF by its own fraction), and whether the frame has stopped making
    // progress (newton::NewtonStall).
    float last_applied_step = 1.0f;
    // Energy change of the step the last energy line search accepted, in float roundings of
    // the total (FLT_EPSILON |E0|); 0 when it found no decrease, infinite when none ran.
    float last_line_search_change_roundings = 0.0f;
    double last_line_search_start_energy = 0.0;  // E0 of the last energy line search
    newton::NewtonStall newton_stall;
    // Largest move that the current direction gives a vertex in contact (of a contact pair,
    // or in the floor's band); 0 without floor and self-collision.
    float contact_step_move(nuvra::compute::Stream &stream);
    // Whether the positions of the applied step (host x_iter against x_iter_start) keep every
    // pair the swept bound met in the float band on its side (band_step_keeps_side).
    bool band_pairs_keep_side(const std::vector<BandPairRecord> &band) const;
    // Energy of the step the last energy line search accepted (NaN when none ran), and the
    // seconds between two progress lines of a long frame (report_frame_progress).
    double last_line_search_energy = 0.0;
    double progress_log_interval_seconds = kFrameProgressIntervalSeconds;
    // Logs, at info level, how far a frame that has run for the progress interval has come:
    // Newton iterations done, energy, CG steps of the last solve, contact pairs.
    void report_frame_progress(FrameProgress &progress, uint iterations_done) const;
    // Largest distance of a pinned DOF from its target at the end of the last frame, and
    // whether a pin that does not hold has been reported (once per solver).
    float last_pin_drift = 0.0f;
    // Counts of intersecting pairs at the start of the committed frames, for the warning
    // that a tangle has stopped coming apart (once per solver).
    TangleTrend tangle_trend;
    // Feeds the frame's count to tangle_trend (with untangling on) and warns, naming the
    // method and the counts, when the tangle has stayed up without falling.
    void note_tangle_trend();
    bool pin_drift_reported = false;
    // The frame statistics: newton_frame_converged (the frame committed an iterate that met
    // the stop test), newton_frame_iterations (Newton iterations the frame ran) and
    // pcg_solve_capped_count (solves of the frame stopped at pcg_iter_count). Each frame
    // starts them at false and 0, so a refused or failed frame reads as not converged with
    // the iterations and capped solves it ran; reset_to_rest_state clears them too. Written
    // only with collect_iteration_debug.
    void clear_frame_statistics();
    void record_frame_committed(bool converged);
    bool last_frame_small_step = false;
    // Warns once when a pinned DOF ends the frame far from its target.
    void check_pin_drift();
    // Step bounds of the move from x_iter_start to x_iter into the device step-bound
    // buffer (1 = unbounded; lowered bounds keep a tenth in reserve).
    void compute_ccd_toi(nuvra::compute::Device &device, nuvra::compute::Stream &stream);
    // ---- Self-collision stages ------------------------------------------------------------
    // Per-frame rebuild of the face and edge hierarchies over the step's start positions
    // (with use_self_collision; upload_step_start first uploads the host start positions)
    // and the reset of the frame's collision statistics.
    void begin_frame_collision(nuvra::compute::Stream &stream, bool upload_step_start);
    // At the first frame after init_solver or restart_system, with self collision on and
    // use_untangling off: the edge-face intersections of the start positions (the
    // untangling detector, run once), and one warning naming the two objects of the first
    // and that use_untangling is off. Contact cannot part surfaces that already cross.
    void warn_if_scene_starts_intersecting(nuvra::compute::Device &device, nuvra::compute::Stream &stream);
    // The untangling detector's edge-face intersections at x_step_start (the face tree built
    // over it, the broad-phase margin filled): their count, their keys downloaded to the
    // host collision data when there are any.
    uint detect_start_intersections(nuvra::compute::Device &device, nuvra::compute::Stream &stream);
    bool initial_intersection_check_pending = false;
    // At init_solver, with self collision on and use_untangling off: no vertex-face or
    // edge-edge pair of two different objects starts at distance 0, by the broad phase over
    // the start positions (input error naming both primitives, their objects and what to
    // do). Such a pair has no side to keep.
    void require_no_touching_start(nuvra::compute::Device &device, nuvra::compute::Stream &stream);
    // Fills the broad phase's per-vertex d_hat margin with the scene's largest d_hat.
    void fill_broad_phase_d_hat_margin(nuvra::compute::Stream &stream);
    void build_lbvh_trees(nuvra::compute::Stream &stream);
    // The proximity pass of one Newton iteration (counters already reset): broad phase
    // and contact pairs, each grown and repeated until its lists fit; then the
    // first-iteration pair count is saved. Does nothing without use_self_collision.
    void collision_detection(nuvra::compute::Device &device, nuvra::compute::Stream &stream);
    void dcd_broad_phase(nuvra::compute::Stream &stream);
    void dcd_narrow_phase(nuvra::compute::Stream &stream);
    // The vertex-face and edge-edge proximity queries at x_iter (part of dcd_narrow_phase,
    // and the whole pass of a line-search trial).
    void dcd_pair_queries(nuvra::compute::Stream &stream);
    // Swept candidates from x_iter_start to x_iter, and the bound they give (a stage of
    // compute_ccd_toi with use_self_collision).
    void ccd_broad_phase(nuvra::compute::Stream &stream);
    void self_collision_ccd_bound(nuvra::compute::Device &device, nuvra::compute::Stream &stream);
    void ccd_narrow_phase(nuvra::compute::Stream &stream);
    // Contact pairs whose straight motion from `start` (the frame's start positions) to
    // `end` passes the other side; `first` names one of them. With body_fraction > 0 only
    // pairs whose motion exceeds that fraction of the smaller of their bodies' sizes. 0
    // without self-collision, and with untangling, which moves tangled pairs back through
    // each other.
    uint frame_motion_crossings(nuvra::compute::Device &device, nuvra::compute::Stream &stream,
                                const std::vector<float3> &start, const std::vector<float3> &end, float body_fraction,
                                std::string &first);
    // Per vertex, the longest side of its body's rest bounding box (made on first use).
    const Buffer<float> &vertex_body_sizes(nuvra::compute::Device &device, nuvra::compute::Stream &stream);
    Buffer<float> vertex_body_size_buffer;
    float smallest_body_size = 0.0f;
    // The least non-zero side of any body's rest bounding box (set with the sizes).
    float thinnest_body_side = 0.0f;
    // Runs the proximity queries at x_iter and raises when a pair lies at or inside its
    // thickness.
    void check_penetration_after_step(nuvra::compute::Stream &stream);
    // Contact and friction energy of a line-search trial at x_iter: the barrier over every
    // pair active there (a fresh proximity pass, appended behind the iteration's pairs and
    // dropped again), the friction over the iteration's pairs. The iteration's pair list
    // holds only the pairs active at its start, so a trial that moves a vertex into a
    // barrier it was outside of would otherwise look cheaper than it is.
    std::pair<float, float> trial_contact_energy(nuvra::compute::Stream &stream, uint left_out);
    // Whether the line search measures trials by trial_contact_energy: self-collision with
    // a contact energy and no intersections in this iteration (with intersections the
    // resolver switches pairs off, and the untangling model stands in for them).
    bool line_search_detects_trial_pairs() const;
    // Pairs of the first Newton iteration that lead the pair list in this iteration (0 in
    // the first iteration).
    uint first_iteration_pair_count() const;
    // Per-vertex query margin of the broad phases: the largest activation distance of the
    // scene, so that every pair whose mean activation distance reaches is a candidate.
    Buffer<float> broad_phase_d_hat_margin;

    // The eight per-term energies of the device iterate, by name.
    void device_compute_energies(nuvra::compute::Stream &stream, std::map<std::string, double> &energies);
    // Total energy of the device iterate (terms plus contact and friction, plus the
    // untangling model at alpha during the line search); alpha also labels the optional
    // report. A non-finite term is fatal, or with require_finite false gives infinity.
    // With trial_pairs the contact energy comes from trial_contact_energy.
    double compute_system_energy(nuvra::compute::Stream &stream, float alpha, bool require_finite = true,
                                 bool trial_pairs = false);

    // ---- Device ownership ------------------------------------------------------------
    // Creates and owns a context, a device and a stream. An empty backend name means "cpu".
    void create_device(std::string_view binary_path, std::string_view backend_name);
    // Borrows the device and stream at these addresses. Only live devices and streams
    // of this process are accepted, and the stream must belong to the device.
    void set_device_from_pointers(uint64_t device_ptr, uint64_t stream_ptr);
    // Resets the PRP kernel set and releases the device (a borrowed one is left to its
    // owner). Never fails.
    void cleanup_device();
    void release_device_resources();

    // ---- Pinned targets ----------------------------------------------------------------
    // The step's start state from the current DOF state (q_step_start, q_v_iter), with
    // the pinned rows' velocities set to reach their targets in one implicit_dt. The
    // current state itself is not written.
    void update_dirichlet_velocities();
    // For part `part` of a frame run as parts of length part_dt (frame_dt the frame's
    // implicit_dt): the pinned rows' velocities that take each pinned DOF from its
    // q_step_start to where its straight way to the target is at the part's end.
    void set_part_pinned_velocities(uint part, float part_dt, float frame_dt);
    // Moves the target of one pinned vertex (local id within the object registered as
    // registration_id). Unknown ids and unpinned vertices are input errors; no target
    // changes then.
    void update_pinned_vertex_target(uint registration_id, uint local_vid, const float3 &target);
    // Moves the target transform of one pinned rigid body; its scale stays.
    void update_pinned_body_target(uint registration_id, const float3 &translation, const float3 &rotation);
    // Writes the animated targets of every registered object for the current frame.
    void apply_fixed_point_animation();

    // ---- Solver kernels and host loops ------------------------------------------------
    // Host forms of the prediction, the velocity update and the clears, over the host
    // simulation data, in parallel blocks of 256.
    void host_predict_position();
    void host_update_velocity();
    // Every triplet record rebuilt from its layout record with a zero block.
    void host_reset_hessian_triplets();
    // Zero diagonal blocks, right-hand side and solution.
    void host_clear_gradient_hessian();

    // ---- Gradient and Hessian assembly ---------------------------------------------------
    // Builds the assembly kernel on the device; part of compile.
    void compile_assembly_kernels(const nuvra::compute::Device &device);
    // Build cloth_gradient_kernel and soft_vertex_gradient_kernel once the energy terms
    // exist; part of compile.
    void compile_cloth_gradient_kernel(const nuvra::compute::Device &device);
    // Gathers every group's element gradients and blocks into the right-hand side,
    // diagonal blocks and triplets, one work item per DOF; both forms call the same
    // per-DOF routine and give the same bits. The device form records one dispatch.
    void device_assemble_gradient_hessian(nuvra::compute::Stream &stream);
    void host_assemble_gradient_hessian();
    // Device form of host_clear_gradient_hessian and host_reset_hessian_triplets together.
    void device_clear_gradient_hessian(nuvra::compute::Stream &stream);
    // Device counterpart of the host assembly's gradient test: the element gradients of
    // every device group, in group and element order; the first NaN or infinity raises
    // "NaN/INF detected in assembly: ..." (input error: the frame fails).
    void device_check_element_gradients(nuvra::compute::Stream &stream);

    // ---- Step application and positions from DOFs -------------------------------------
    // q_iter = q_iter_start + alpha q_direction, and x_iter the positions of q_iter. The
    // vertices are mapped from the DOFs after every step rather than stepped along
    // x_direction: a body vertex stepped on its own drifts from its body's map by the
    // rounding of each step, and the next frame, which starts from the map, would move it
    // by that drift without the step bound seeing it. An alpha outside [0, 1], NaN
    // included, is fatal before anything moves.
    void device_apply_step(nuvra::compute::Stream &stream, float alpha);
    void host_apply_step(float alpha);
    // The same step with each DOF's own length from the step-bound array: a soft vertex's
    // own slot, a body's first DOF slot for all of the body's DOFs; the vertices follow.
    // The device form keeps a DOF whose length is not in [0, 1] (NaN included) at its
    // start and raises a device assertion; the host form rejects such a length fatally
    // before anything moves.
    void device_apply_step_per_element(nuvra::compute::Stream &stream, const Buffer<float> &toi);
    void host_apply_step_per_element(const std::vector<float> &toi);
    // out[v] = per-vertex value of the per-DOF vector in (copy or affine map of the body).
    void device_dof_to_positions(nuvra::compute::Stream &stream, View<float3> in, View<float3> out);
    void host_dof_to_positions(const std::vector<float3> &in, std::vector<float3> &out);
    static float3 vertex_value_from_dofs(const std::vector<VertexToDofMap> &vert_to_dof,
                                         const std::vector<float3> &x_local_rest, const std::vector<float3> &dofs,
                                         uint vid);
    // Largest Euclidean length of an entry; -1e9 for an empty vector; NaN when any
    // entry has a NaN component.
    static float host_inf_norm(const std::vector<float3> &values);

    // ---- Hessian product and direction solve --------------------------------------------
    // y = A x on the device (diagonal, energy blocks, contact blocks), recorded on stream.
    void device_spmv(nuvra::compute::Stream &stream, View<float3> x, View<float3> y);
    // y = A x on the host; consistent_solve selects the single-thread triplet walk.
    void host_spmv(nuvra::compute::Stream &stream, const std::vector<float3> &x, std::vector<float3> &y);
    // The same products less the diagonal blocks, added to y: the linear solve forms the
    // diagonal part itself in the pass that forms its search direction.
    void device_spmv_off_diagonal(nuvra::compute::Stream &stream, View<float3> x, View<float3> y);
    void host_spmv_off_diagonal(const std::vector<float3> &x, std::vector<float3> &y);
    // Device linear solve, then q_direction = cg_x and x_direction from it, both
    // downloaded to the host.
    void device_solve_direction(nuvra::compute::Stream &stream, std::optional<float> lambda);
    // The frame's first solve with its pinned rows solved first (newton::pin_lift_applies):
    // the begin step puts l = D^-1 b on the pinned DOFs into q_direction and b - A l into
    // cg_b; the end step adds l to cg_x, puts b back and the direction's size into the
    // solve's record. Both do nothing when the lift does not apply.
    bool pin_lift_applies(std::optional<float> lambda) const;
    void device_pin_lift_begin(nuvra::compute::Stream &stream);
    void device_pin_lift_end(nuvra::compute::Stream &stream);
    void host_pin_lift_begin(nuvra::compute::Stream &stream);
    void host_pin_lift_end(nuvra::compute::Stream &stream);
    // The first DOF of every pinned body whose target is a step away (at least the stop test's
    // threshold; a body at its target has nothing to lift), and the lift on their rows
    // (newton::pinned_body_rows_step): each body's 12 x 12 block is read off the system
    // through twelve probes, apply(probe) returning the system times the probe. Bodies whose
    // rows reach no other DOF (they touch nothing) are left to the solve.
    std::vector<uint> pinned_body_first_dofs() const;
    void solve_pinned_body_rows(const std::vector<uint> &bodies, const std::vector<float3> &b, std::vector<float3> &lift,
                                const std::function<const std::vector<float3> &(const std::vector<float3> &)> &apply);

    // ---- Frame state transfers -------------------------------------------------------
    // Start of a device step: uploads q_step_start and q_v_iter, maps q_step_start to
    // x_step_start, sets x_iter / q_iter to the step start and downloads both; waits.
    void device_start_step_state(nuvra::compute::Stream &stream);
    // Start of a device Newton iteration: x_iter_start = x_iter and q_iter_start = q_iter
    // on the device, both downloaded; waits.
    void device_start_iteration_state(nuvra::compute::Stream &stream);
    // End of a device step: downloads q_iter, q_v_iter, x_iter and v_iter; waits.
    void download_step_results(nuvra::compute::Stream &stream);

    // ---- Frame state --------------------------------------------------------------------
    // Step results into the current state, then current_frame + 1.
    void commit_frame_state();
    // Rest state into the current state (host arrays only).
    void reset_to_rest_state();

    // Overwrites one object's current vertex positions (and the DOF rows of its soft
    // vertices). Unknown ids and a wrong vertex count are input errors.
    void set_object_vertex_positions(uint registration_id, const std::vector<float3> &positions);

    // ---- Id conversions (warn and return kInvalidIndex for input out of range) --------
    uint query_sorted_index_from_registration_id(uint registration_id) const;
    uint query_registration_id_from_sorted_index(uint sorted_index) const;
    uint query_local_vid_from_global_vid(uint global_vid) const;
    uint query_registration_id_from_global_vid(uint global_vid) const;
    uint query_global_vid_from_registration_id_and_local_vid(uint registration_id, uint local_vid) const;
    std::vector<uint> query_vert_adj_edges(uint global_vid) const;
    // The registered record with this registration id, or null when there is none.
    const Initializer::WorldData *find_registered_world_data(uint registration_id) const;
    // The sorted index of the laid-out object with this registration id; otherwise raises
    // "No object has registration id R (N laid out). <action>".
    uint require_registered_object(uint registration_id, std::string_view action) const;
    // "object 'name' (registration id R)".
    std::string describe_object(uint registration_id) const;

    // ---- Results, indexed by registration id ---------------------------------------------
    void get_sim_result_positions(std::vector<std::vector<float3>> &out) const;
    void get_sim_result_faces(std::vector<std::vector<uint3>> &out) const;
    void get_surface_edges(std::vector<std::vector<uint2>> &out) const;
    // An id that no laid-out object has is an input error; nothing is filled then.
    void get_object_sim_result_by_registration_id(uint registration_id, std::vector<float3> &vertices,
                                                  std::vector<uint3> &faces) const;
    // Intersection curves for display: points, segments (point indices) and colours.
    void get_visualize_curves(std::vector<float3> &vertices, std::vector<uint2> &edges,
                              std::vector<float3> &colors) const;
    // Writes both sides of one intersection contour, grown by ring_count vertex rings,
    // as one OBJ file; returns its path.
    std::vector<std::string> export_contour_submeshes(std::string_view output_dir, uint contour_idx,
                                                      uint ring_count) const;

    // ---- State and result files ------------------------------------------------------------
    void save_current_state(std::string_view state_path);
    void load_target_state(std::string_view state_path);
    void load_target_state_from_obj(std::string_view obj_path);
    void save_sim_result(std::string_view obj_path);

    // ---- Members, in construction order -------------------------------------------------

    // Registration order until setup sorts them; the registration id is in each record.
    std::vector<Initializer::WorldData> registered_world_data;

    // Data records.
    MeshData<std::vector> host_mesh_data;
    MeshData<nuvra::compute::Buffer> mesh_data;
    SimulationData<std::vector> host_sim_data;
    SimulationData<nuvra::compute::Buffer> sim_data;
    LbvhData<nuvra::compute::Buffer> lbvh_data_face;
    LbvhData<nuvra::compute::Buffer> lbvh_data_edge;
    CollisionData<std::vector> host_collision_data;
    CollisionData<nuvra::compute::Buffer> collision_data;
    UntanglingData<std::vector> host_untangling_data;
    UntanglingData<nuvra::compute::Buffer> untangling_data;
    // Friction anchors of the floor contact, per mesh vertex (GroundCollisionEnergy), and the
    // step-start vertex velocities they are built from; the pairs' are kept by the narrow
    // phase. Both are restored for each try of a frame, committed with it and cleared where
    // positions are set from outside.
    FrictionAnchorStore<std::vector<float4>> ground_friction_anchors;
    std::vector<float3> step_start_vertex_velocities;

    // Modules.
    KernelSlots kernel_slots;
    DeviceParallel device_parallel;
    LBVH lbvh_face;
    LBVH lbvh_edge;
    NarrowPhasesDetector narrow_phase_detector;
    ConjugateGradientSolver pcg_solver;
    IntersectionResolver intersection_resolver;

    // Pinned targets: global vertex id -> slot, sorted mesh index -> slot, and the targets.
    std::unordered_map<uint, uint> pinned_vertex_slots;
    std::unordered_map<uint, uint> pinned_body_slots;
    std::vector<PinnedVertexTarget> pinned_vertex_targets;
    std::vector<PinnedBodyTarget> pinned_body_targets;

    DataPointers data_pointers;

    // Zeroes the per-term energy array before the terms add to it.
    Shader<View<float>> reset_energy_per_term;
    // The flag counters of every energy term, four words per EnergyTerm entry (the ground
    // term's in its contact entry), read back together once per Newton iteration.
    nuvra::compute::Buffer<uint> element_flags;
    // Reads and clears every term's flag counters in one download, logs each term's
    // reports, and returns the union of the gradient kernels' status bits.
    uint take_element_flags(nuvra::compute::Stream &stream);

    // Energy terms, deleted through the virtual destructor.
    std::unique_ptr<Energy> energy_soft_inertia;
    std::unique_ptr<Energy> energy_abd_inertia;
    std::unique_ptr<Energy> energy_ground_collision;
    std::unique_ptr<Energy> energy_spring;
    std::unique_ptr<Energy> energy_stretch_face;
    std::unique_ptr<Energy> energy_bending;
    std::unique_ptr<Energy> energy_abd_ortho;

    BoundScheduler scheduler;

    DeviceResources device_resources;

    std::shared_ptr<SceneParams> scene_params;

    // The solver's own kernels, and the build options of the compile context.
    nuvra::compute::ShaderOption compile_options;
    Shader<View<float>, float> fill_float_kernel;
    Shader<View<float>, float> scale_toi_kernel;
    Shader<float, float3, bool, bool> predict_position_kernel;
    Shader<float, bool, float> update_velocity_kernel;
    Shader<float, bool, bool> ground_ccd_kernel;
    // One work item per DOF over every element group; the last argument is the number of
    // soft DOFs (the first affine DOF).
    Shader<Constitutions::SoftInertia, Constitutions::StretchSpring, Constitutions::StretchFace,
           Constitutions::BendingEdge, Constitutions::AbdInertia, Constitutions::AbdOrthogonality, uint>
        assemble_system_kernel;
    // The cloth element terms (springs, faces, bending stencils) in one dispatch over the
    // longest group: work item t evaluates element t of each group that has one, with the
    // terms' own element math and flag counters. Arguments: positions, bending scale.
    Shader<Constitutions::StretchSpring, Constitutions::StretchFace, Constitutions::BendingEdge, View<float3>, float>
        cloth_gradient_kernel;
    // Soft-vertex inertia and then the floor term's addition, in one dispatch over the soft
    // vertices. Arguments: positions per DOF, dt, quasi-static, static, inertia mode, soft
    // vertex count, floor y, use floor, stiffness, contact energy type, first iteration.
    Shader<Constitutions::SoftInertia, View<float3>, float, bool, bool, uint, uint, float, bool, float, uint, bool>
        soft_vertex_gradient_kernel;
    // Zeroes solution, right-hand side and diagonal blocks and rebuilds every triplet record
    // from its layout, in one pass over the longest of them.
    Shader<> clear_system_kernel;
    Shader<View<float3>, View<float3>> diag_product_kernel;
    // q_direction = D^-1 cg_b on the pinned DOFs, 0 elsewhere; y += s x.
    Shader<> pinned_row_step_kernel;
    Shader<View<float3>, View<float3>, float> add_scaled_kernel;
    Shader<View<float3>, View<float3>> csr_row_product_kernel;
    Shader<View<float3>, View<float3>> warp_segment_product_kernel;
    Shader<View<MatrixTriplet3x3>, View<float3>, View<float3>, bool> spmv_triplet_kernel;
    Shader<View<float3>, View<float3>, View<float3>, float> apply_step_kernel;
    Shader<View<float3>, View<float3>> dof_to_positions_kernel;
    Shader<View<float3>, View<float3>, View<float3>, View<float>, View<DofProperty>> apply_step_per_dof_kernel;

    // Reused by the host Hessian product.
    HostSpmvScratch host_spmv_scratch;

    // Set when init_solver has completed; the Python methods that read the data records
    // refuse to run before.
    bool init_solver_completed = false;
    // Set when init_solver has completed on the active device; cleared when the device
    // is released, since the kernels of that setup belong to it.
    bool setup_device_current = false;

    // ---- Input checks -----------------------------------------------------------------
    // The floor band [floor, floor + contact offset] matters: with the floor on and a
    // collision-bounded line search (a vertex inside cannot move down) or the barrier
    // law (no finite energy inside).
    bool floor_band_binds() const;
    // "vertex L of object 'name' (registration id R)" for a global vertex id.
    std::string describe_vertex(uint global_vid) const;
    // Refuses scene parameters a frame cannot run with (SceneParams::require_step_parameters)
    // and a stiffness_bending_ui that takes a bending element beyond the element bound of
    // setup. Error log and std::runtime_error.
    void require_step_parameters() const;
    void require_bending_within_range() const;
    void require_stretch_within_precision() const;
    // Refuses a stretch face whose free vertices differ in mass by more than
    // newton::kMaxFaceMassContrast (init_solver).
    void require_face_masses_comparable() const;
    // The smallest connected piece of the cloths (by their edges) that holds a free vertex
    // and more than one vertex: its rest extent (the diagonal of its rest bounding box;
    // infinity without such a piece), a vertex of it and whether it is its object's whole
    // mesh (init_solver).
    struct ClothPiece {
        double extent = std::numeric_limits<double>::infinity();
        uint vertex = kInvalidIndex;
        bool whole_object = false;
    };
    void measure_cloth_pieces();
    ClothPiece smallest_cloth_piece;
    // At init_solver and before every frame (implicit_dt may change in between): no piece of
    // cloth smaller than the Newton stop distance (newton::small_step_threshold of
    // implicit_dt). Input error, prefixed by `when`, naming the piece, its extent, the stop
    // distance and the remedy (a larger piece).
    void require_cloth_pieces_seen_by_stop_test(const std::string &when) const;
    // A stiffness_collision whose contact terms leave single precision (gradient above
    // kMaxContactGradient or Hessian above the element bound at the smallest gap a pair is
    // evaluated at) or cannot carry the weight resting on them at that gap (a free cloth
    // vertex its own, a free body its own on all its vertices): input error naming the
    // vertex, its area and d_hat and the value reached.
    void require_contact_within_range() const;
    static constexpr double kMaxContactGradient = 1e15;
    // At init_solver and at every frame (gravity and the step may change in between): no free
    // vertex so far from the origin that a frame's move under gravity along an axis is below
    // newton::kMinResolvedMoveSpacings float spacings of its rest coordinate there (input error
    // opened by `when`, naming the vertex, the coordinate, the move and the spacing, and the
    // nearest distance and implicit_dt that resolve it).
    void require_motion_resolved_far_from_origin(const std::string &when) const;
    // At init_solver: no object's d_hat beyond the diagonal of its rest bounding box
    // (input error naming the object, its d_hat and that diagonal).
    void require_contact_distance_within_objects() const;
    // For a frame whose system has no finite value: the most stretched edge at the frame
    // start (its object, vertices, positions and stretch over its rest length) and
    // |gravity| dt^2, the inputs whose size takes elastic and inertia terms beyond single
    // precision.
    std::string describe_frame_extremes() const;
    // For the same frame: the term whose per-element outputs of the failed iteration hold
    // the first non-finite entry (else the largest), its element, vertex and value, from
    // the outputs of the path that ran it; with_contacts (a failure after the contact
    // stage) adds the contact pairs as term "Contact". Empty when no group has elements.
    std::string describe_frame_term_extremes(bool with_contacts) const;
    template <typename Data> std::string describe_term_extremes(const Data &d, bool with_contacts) const;
    // At init_solver with self collision on: no pinned vertex of a cloth starts inside the
    // contact thickness of a face or edge of its own object (input error naming the
    // object, its contact_offset, the vertex and its edge length).
    void require_no_self_pair_inside_thickness() const;
    // Warns, once per object, where a contact_offset larger than the mesh's spacing was cut
    // to its free vertices' feature size.
    void warn_contact_offsets_cut_by_the_mesh() const;
    // Refuses to commit a frame whose host positions or velocities are not finite.
    void require_finite_frame_state() const;
    // Refuses to commit a frame that would leave a rigid body flat, mirrored, shrunk or
    // stretched (naming the body and its stiffness).
    void require_rigid_bodies_keep_their_shape() const;
    // The lowest free (unfixed) vertex in [begin, end) whose position in x lies inside
    // the floor band, or kInvalidIndex.
    uint find_free_vertex_in_floor_band(const std::vector<float3> &x, uint begin, uint end) const;
    // Input error, prefixed by `when`, naming the first such vertex; nothing when the
    // band does not matter.
    void require_outside_floor_band(const std::vector<float3> &x, uint begin, uint end,
                                    std::string_view when) const;
    // Every registered object's translation, rotation and scale finite, no scale
    // component zero (input error naming the object).
    void require_usable_rest_transforms() const;
    // Before a frame changes anything: a device with this setup's kernels, finite
    // gravity and floor, no free vertex inside the floor band.
    void require_frame_inputs() const;
    // With use_energy_linesearch off: no vertex whose step velocity relative to a neighbour
    // carries it farther than kMaxStepStretch edge lengths in one step (input error naming
    // both vertices, pinned ones as such, the velocity and the stretch it predicts).
    // Also no cloth vertex that one step carries farther than
    // newton::kMaxFullStepMove of its edges' lengths (input error naming the vertex, its
    // velocity and the move). Rigid bodies are left out of both tests.
    void require_steppable_velocities() const;
    static constexpr double kMaxStepStretch = 100.0;
    // The velocity a frame's step gives soft vertex x: a pinned vertex's is the one that
    // takes it to its target (as update_dirichlet_velocities sets it), any other its own.
    float3 step_velocity(uint x) const;
    // The cloth vertex whose move in one step (velocity and gravity; a pinned vertex's to
    // its target) is the most edge lengths of one of its edges, that move in those lengths
    // and the edge's length.
    struct FullStepMove {
        uint vertex = kInvalidIndex;
        double edges = 0.0, edge_length = 0.0;
    };
    FullStepMove largest_full_step_move() const;
    // Inside a frame, after the direction is known: a free vertex that the floor bound
    // would stop dead fails the frame (input error naming it).
    void require_no_vertex_held_by_floor() const;

    // ---- Alternative linear solve ---------------------------------------------------------
    // Solves the host Newton system (diagonal, energy and contact blocks, right-hand
    // side) with Eigen's conjugate gradients into the host solution cg_x and logs the
    // residual. A non-finite solution is an error.
    void eigen_solve();

private:
    // The energy terms' gradient and Hessian blocks and their assembly into the device
    // system, in the fixed term order; then the terms' flagged-element reports.
    void device_evaluate_and_assemble(nuvra::compute::Stream &stream, float h);
    // The same on the host, into the host system.
    void host_evaluate_and_assemble();
    // The Newton loop shared by both frame steps: `iteration(first_step_norm, may_stop,
    // small_step)` runs one iteration; the loop ends as the frame steps describe.
    template <typename Iteration> void run_newton_loop(Iteration &&iteration);
    // One frame of both steps: `part()` runs one implicit step of the record's step length
    // from q_step_start / q_v_iter and leaves its results in the host q_iter, q_v_iter,
    // x_iter and v_iter. A frame whose straight motion from its start to its end would take
    // contact pairs through each other runs again as 2, 4, ... up to most_frame_parts equal
    // parts (the bodies then meet within a part, and the struck one takes the momentum).
    // Returns whether every part ended on the stop test.
    bool run_frame_parts(const std::function<void()> &part);
    // Parts (a power of two from 2 to most_frame_parts) in which the frame's largest move,
    // from the committed velocities and gravity over frame_h, is at most half the scene's
    // shortest rest edge.
    uint parts_for_motion(float frame_h) const;
    // The most parts a frame runs in: 16, or as many more (a power of two, up to 1024) as
    // keep each part's largest move within half the thinnest body's least side
    // (thinnest_body_side as set by vertex_body_sizes), for a frame whose largest move is
    // `move` (frame_motion_bound).
    uint most_frame_parts(float move) const;
    // The frame's largest move bound: (largest DOF speed + |g| frame_h) frame_h.
    float frame_motion_bound(float frame_h) const;
    // One part of a frame on the device and on the host (the frame steps' work between
    // their start-of-frame checks and the commit).
    void device_frame_part();
    void host_frame_part();
    // The frame's start positions, for the straight-motion test, and the ends of the
    // straight path to the inertial targets.
    std::vector<float3> frame_start_positions, frame_inertial_positions;
    // Before a step's Newton loop, from the host step-start positions and velocities
    // (q_v_iter): the floor friction carries of the step, on the host and the device.
    void begin_step_ground_friction(nuvra::compute::Stream &stream);
    // After the step, from the host x_iter: the floor anchors for the next step.
    void end_step_ground_friction();
    void restore_friction_anchors();
    void commit_friction_anchors();
    // Every anchor, or (begin < end) those of the vertices [begin, end) and of the pairs
    // with one of them.
    void clear_friction_anchors(uint begin = 0, uint end = 0);
    // Whether the straight path of the frame's bodies to their inertial targets (x + v dt
    // over frame_h) takes a pair through each other over a motion long against its bodies:
    // then its iterates may slide the striker round the struck body, and the frame is split
    // from the start.
    bool inertial_path_passes_bodies(float frame_h, std::string &first);
    // Step-size gate after the first solve of an iteration: re-solves once with the
    // escalation damping when the direction grew beyond six times the frame's first one or
    // the move to the inertial target, whichever is larger.
    template <typename Solve> void step_size_gate(float &first_step_norm, float inertial_move_norm, Solve &&solve);
    // |q_tilde - q_step_start|_inf of the host arrays: the frame's move to its inertial target.
    float inertial_move_norm() const;
    // The per-iteration counter resets of the narrow phase; without self-collision the
    // host copies of the counters are zeroed too.
    void reset_collision_counts(nuvra::compute::Stream &stream);
    // Refuses a frame that asks for a collision stage this build does not have yet
    // (untangling with self-collision).
    void require_supported_collision_options() const;
    // Adds the query fix-up counts of the last pass to the frame's collision statistics.
    void record_query_fixups(nuvra::compute::Stream &stream, bool ccd_pass);

    // Global vertex range [begin, end) of the object with this sorted index.
    bool sorted_vertex_range(uint sorted_index, uint &begin, uint &end) const;
};

}  // namespace tolv
