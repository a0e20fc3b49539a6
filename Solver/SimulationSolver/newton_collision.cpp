// Self-collision stages of the Newton step: the per-frame hierarchy rebuild, the
// proximity pass of every iteration with its grow-and-retry loops, and the swept bound of
// the line search.
#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <tuple>

#include "Solver/CollisionDetector/NarrowPhase/float_band.h"
#include "Solver/CollisionDetector/NarrowPhase/queries.h"
#include "Solver/SimulationSolver/buffer_transfer.h"
#include "Solver/SimulationSolver/collision_growth.h"
#include "Solver/SimulationSolver/newton_solver.h"
#include "Solver/SimulationSolver/stage_timer.h"
#include "Solver/Utils/parallel_for.h"
#include "nuvra/log.h"

namespace tolv {

namespace {

using nuvra::compute::Device;
using nuvra::compute::Stream;
template <typename T> using View = nuvra::compute::BufferView<T>;

// Frame totals of the query fix-ups in the scene's uint statistics.
constexpr const char *kGapClampedStat = "contact_gap_clamped_pair_count";
// These three totals come from the swept bound alone. begin_frame_collision sets them to 0
// together with the proximity total above, so a value covers one frame and adds up over all of its
// swept passes.
constexpr const char *kCcdInvalidStat = "ccd_invalid_toi_count";
constexpr const char *kCcdPassLimitStat = "ccd_pass_limit_count";
constexpr const char *kCcdInsideThicknessStat = "ccd_inside_thickness_pair_count";

}  // namespace

// With self-collision or untangling off, the untangling method settings are not looked at, so a
// bad combination stays unreported until both are on. The method is const, yet the parameters it
// points to may change, because validation can fill in the method.
void NewtonSolver::require_supported_collision_options() const {
    SceneParams &p = *scene_params;
    if (!p.use_self_collision || !p.use_untangling) return;
    // Refuses a bad method combination before anything of the frame changes; picks PRP
    // when no method is chosen.
    p.validate_untangling_config();
}

// Downloads the fix-up words that the queries counted on the device and adds them to the frame
// totals. The two kinds of pass read different words of the same array, hence the flag. Call it
// once per pass and after the growth loops have settled, since every call adds the words again.
void NewtonSolver::record_query_fixups(Stream &stream, bool ccd_pass) {
    SceneParams &p = *scene_params;
    const std::array<uint, kNumQueryFixupWords> &f =
        data_pointers.narrow_phase_detector->download_query_fixups(stream);
    if (ccd_pass) {
        // The two vertex ids of a pair sit in neighbouring words, starting at the given one. They
        // name a pair only if the matching count is above 0, so each use below stands behind that
        // test.
        auto named_pair = [&](uint word) {
            return fmt::format("{} and {}", describe_vertex(f[word]), describe_vertex(f[word + 1]));
        };
        p.uint_stats[kCcdInvalidStat] += f[kFixupCcdInvalid];
        p.uint_stats[kCcdPassLimitStat] += f[kFixupCcdPassLimit];
        // Such a pair bounds the step to 0, which would hold the scene without a word.
        if (f[kFixupCcdInvalid] > 0)
            nuvra::log_error_and_throw("Continuous collision test failed in frame {} (non-finite positions, or a "
                                       "motion too large against the pair's gap for single precision): {} pairs, "
                                       "first between {}",
                                       p.current_frame, f[kFixupCcdInvalid], named_pair(kFixupInvalidPairWord));
        // One warning per frame, at the first pass that meets such pairs.
        const bool warned = p.uint_stats[kCcdInsideThicknessStat] > 0;
        // The total is raised only after `warned` was read from it. If the first pass finds 2 such
        // pairs, `warned` is false, the total becomes 2 and the warning appears; a second pass
        // with 3 pairs sees 2, stays silent and leaves 5. Adding first would silence the warning
        // altogether.
        p.uint_stats[kCcdInsideThicknessStat] += f[kFixupCcdInsideThickness];
        if (f[kFixupCcdInsideThickness] > 0 && !warned)
            nuvra::log_warn("Frame {}: {} contact pairs start inside their contact thickness (or within their float "
                            "floor), first between {}; over a step each may close by at most half its depth (and 3/8 "
                            "of its distance) and may move apart or slide. Move the objects apart or lower their "
                            "contact_offset.",
                            p.current_frame, f[kFixupCcdInsideThickness], named_pair(kFixupInsidePairWord));
        return;
    }
    // A clamped gap is only counted here, while a stiffness that is not finite stops the run, as
    // it would carry into the contact terms of the whole step.
    p.uint_stats[kGapClampedStat] += f[kFixupGapClamped];
    if (f[kFixupNonFiniteStiffness] > 0)
        nuvra::log_error_and_throw("Contact stiffness is not finite for {} pairs (stiffness_collision = {})",
                                   f[kFixupNonFiniteStiffness], p.stiffness_collision);
}

// Builds the topology of both trees from the positions at the start of the step. The later passes
// only update leaf boxes and refit, so this must run before any of them. Each tree reduces the
// bounds of its own elements first and is constructed from them afterwards.
void NewtonSolver::build_lbvh_trees(Stream &stream) {
    const SimulationData<nuvra::compute::Buffer> &sim = *data_pointers.sim_data;
    const MeshData<nuvra::compute::Buffer> &mesh = *data_pointers.mesh_data;
    LBVH &face = *data_pointers.lbvh_face, &edge = *data_pointers.lbvh_edge;
    face.reduce_face_aabb(stream, sim.x_step_start.view(), mesh.sa_faces.view());
    edge.reduce_edge_aabb(stream, sim.x_step_start.view(), mesh.sa_edges.view());
    face.construct_tree(stream);
    edge.construct_tree(stream);
}

// Fills one value per vertex, all equal to the scene's largest activation distance. With distances
// of 1 mm and 3 mm a pair is active within 2 mm, so a box grown by the first vertex's own 1 mm
// could miss a partner 1.5 mm away; grown by 3 mm it cannot.
void NewtonSolver::fill_broad_phase_d_hat_margin(Stream &stream) {
    // A pair is active within the mean of its two activation distances, which may exceed
    // the query vertex's own: the query boxes grow by the scene's largest one instead.
    const std::vector<float> &d_hat = host_sim_data.vert_d_hat;
    if (d_hat.empty()) return;
    const float largest = *std::max_element(d_hat.begin(), d_hat.end());
    // The buffer is kept between frames and made anew only when the vertex count or the active
    // device changes. The values are written on each call regardless, so changed activation
    // distances reach the device without a new buffer.
    if (broad_phase_d_hat_margin.size() != d_hat.size() ||
        broad_phase_d_hat_margin.device_impl() != device_resources.active_device->impl())
        broad_phase_d_hat_margin = device_resources.active_device->create_buffer<float>(d_hat.size());
    stream << fill_float_kernel(broad_phase_d_hat_margin.view(), largest).dispatch(uint(d_hat.size()));
}

// Prepares the collision state of one frame. The statistics are cleared before the early return,
// so a frame without self-collision shows 0 and not the numbers of an earlier one. Without the
// upload flag, x_step_start on the device must already hold the frame's start, because the trees
// are built from it.
void NewtonSolver::begin_frame_collision(Stream &stream, bool upload_step_start) {
    SceneParams &p = *scene_params;
    for (const char *key : {kGapClampedStat, kCcdInvalidStat, kCcdPassLimitStat, kCcdInsideThicknessStat})
        p.uint_stats[key] = 0;
    if (p.collect_iteration_debug && p.use_untangling) p.float_stats[kStageTimeUntangling] = 0.0f;
    if (!p.use_self_collision) return;
    if (upload_step_start) buffer_upload(stream, host_sim_data.x_step_start, data_pointers.sim_data->x_step_start);
    fill_broad_phase_d_hat_margin(stream);
    {
        const StageTimer timer(p, kStageTimeRebuild);
        build_lbvh_trees(stream);
    }
    // Comes after the rebuild because the intersection check merely refits the face tree and reads
    // the margin buffer; it builds neither itself.
    warn_if_scene_starts_intersecting(*device_resources.active_device, stream);
}

namespace {
// Leaf boxes of both trees swept from start to end (grown by the thickness), refit, and
// the vertex-face and edge-edge candidates appended behind counter words 2 and 3.
void broad_phase_pass(Stream &stream, NewtonSolver &solver, View<float3> start, View<float3> end) {
    // The counters are not reset here: candidates are appended behind whatever words 2 and 3 hold,
    // so the caller decides where the lists start. Passing one view as both start and end gives
    // the boxes of a single position, which is how the proximity passes use it.
    const NewtonSolver::DataPointers &p = solver.data_pointers;
    const SimulationData<nuvra::compute::Buffer> &sim = *p.sim_data;
    const MeshData<nuvra::compute::Buffer> &mesh = *p.mesh_data;
    CollisionData<nuvra::compute::Buffer> &col = *p.collision_data;
    const View<float> d_hat_margin = solver.broad_phase_d_hat_margin.view();
    // Leaf boxes, refit and query have to follow each other in this order for each tree. A query
    // through inner boxes that have not been refitted would skip subtrees whose leaves have moved,
    // and candidates would be lost.
    p.lbvh_face->update_face_leaf_aabb(stream, sim.vert_thickness.view(), start, end, mesh.sa_faces.view());
    p.lbvh_face->refit(stream);
    // Pairs within one affine body are left out here: the contact kernels skip them anyway.
    p.lbvh_face->broad_phase_query_vf(stream, start, end, col.broad_phase_collision_count.view(2, 1),
                                      col.broad_phase_list_vf.view(), d_hat_margin, sim.vert_thickness.view(),
                                      sim.vert_property.view(), mesh.sa_faces.view());
    p.lbvh_edge->update_edge_leaf_aabb(stream, sim.vert_thickness.view(), start, end, mesh.sa_edges.view());
    p.lbvh_edge->refit(stream);
    p.lbvh_edge->broad_phase_query_ee(stream, start, end, mesh.sa_edges.view(),
                                      col.broad_phase_collision_count.view(3, 1), col.broad_phase_list_ee.view(),
                                      d_hat_margin, sim.vert_thickness.view(), sim.vert_property.view());
}

// Runs a broad-phase pass, then grows the lists and repeats it from a reset counter until
// its candidates fit.
template <typename Pass>
void broad_phase_with_growth(Device &device, Stream &stream, NarrowPhasesDetector &narrow, Pass &&pass,
                             const char *message, bool log_attempts) {
    // This first pass runs on the counter as the caller left it; only the repeats below reset it.
    // A caller must therefore reset the counter beforehand or do so within the pass itself.
    pass();
    grow_until_fits(
        [&] { return narrow.check_broad_phase_capacity(stream); },
        [&] {
            // Without the reset, a repeat would count on top of the failed attempt: 120 candidates
            // for a list of 100 would come out as 240 after the second pass, and the loop would
            // chase its own numbers.
            narrow.resize_collision_buffers(device, stream);
            narrow.reset_broad_phase_count(stream);
            pass();
        },
        message, log_attempts);
}

// Runs a proximity narrow-phase pass, then grows the lists and repeats it from a reset pair
// counter until its pairs fit.
template <typename Pass>
void narrow_phase_with_growth(Device &device, Stream &stream, NarrowPhasesDetector &narrow, Pass &&pass) {
    // Repeating this pass needs no new broad phase, as it reads the candidates already listed.
    // Anything else that the pass accumulates, such as fix-up counts, has to be reset inside the
    // pass, because the loop below resets only the pair counter.
    pass();
    grow_until_fits(
        [&] { return narrow.check_narrow_phase_capacity(stream); },
        [&] {
            narrow.resize_collision_buffers(device, stream);
            narrow.reset_narrow_phase_count(stream);
            pass();
        },
        "Narrowphase collision count still out of range after {} buffer resize attempts.", false);
}
}  // namespace

void NewtonSolver::dcd_broad_phase(Stream &stream) {
    const View<float3> x = data_pointers.sim_data->x_iter.view();
    // Start and end are the same positions, so the boxes are not swept: this stage looks for pairs
    // near each other at the current iterate.
    broad_phase_pass(stream, *this, x, x);
    if (!scene_params->use_untangling) return;
    // Edge-face candidates for the intersection detection, behind counter word 4.
    const SimulationData<nuvra::compute::Buffer> &sim = *data_pointers.sim_data;
    CollisionData<nuvra::compute::Buffer> &col = *data_pointers.collision_data;
    // Reuses the face tree exactly as broad_phase_pass has just refitted it for the same
    // positions, so it has to stay behind that call.
    data_pointers.lbvh_face->broad_phase_query_ef(stream, x, x, data_pointers.mesh_data->sa_edges.view(),
                                                  col.broad_phase_collision_count.view(4, 1),
                                                  col.broad_phase_list_ef.view(), broad_phase_d_hat_margin.view(),
                                                  sim.vert_thickness.view());
}

namespace {
// "'name' (registration id R)" of the object of a global vertex id.
std::string describe_object_of(const NewtonSolver &solver, uint global_vid) {
    // Goes from the vertex to its mesh index and from there to the registration id under which the
    // object was added. An id past the last vertex gives a bare question mark; an id without a
    // registered object keeps its number and shows a question mark for the name.
    const std::vector<uint> &mesh = solver.host_mesh_data.sa_vert_mesh_id;
    if (global_vid >= mesh.size()) return "?";
    const uint registration_id = solver.query_registration_id_from_sorted_index(mesh[global_vid]);
    const Initializer::WorldData *object = solver.find_registered_world_data(registration_id);
    return fmt::format("'{}' (registration id {})", object ? object->name : std::string("?"), registration_id);
}
}  // namespace

// Returns the number of edge-face crossings at x_step_start. The face tree and the margin buffer
// must already be built for these positions. It restarts both counters and leaves its own counts
// in them, so a caller that goes on using the counters has to reset them.
uint NewtonSolver::detect_start_intersections(Device &device, Stream &stream) {
    IntersectionResolver *resolver = data_pointers.intersection_resolver;
    const SimulationData<nuvra::compute::Buffer> &sim = *data_pointers.sim_data;
    const MeshData<nuvra::compute::Buffer> &mesh = *data_pointers.mesh_data;
    CollisionData<nuvra::compute::Buffer> &col = *data_pointers.collision_data;
    NarrowPhasesDetector &narrow = *data_pointers.narrow_phase_detector;
    LBVH &face_tree = *data_pointers.lbvh_face;
    const View<float3> x = sim.x_step_start.view();
    // The counters are reset again by the first Newton iteration; this pass counts as its
    // start (no pairs of earlier iterations to keep).
    scene_params->current_nonlinear_iter = 0;
    narrow.reset_broad_phase_count(stream);
    narrow.reset_narrow_phase_count(stream);
    broad_phase_with_growth(
        device, stream, narrow,
        [&] {
            // Only the face tree is refitted, since the edges act as queries against it. The
            // vertex-face and edge-edge lists are not filled in this pass.
            face_tree.update_face_leaf_aabb(stream, sim.vert_thickness.view(), x, x, mesh.sa_faces.view());
            face_tree.refit(stream);
            face_tree.broad_phase_query_ef(stream, x, x, mesh.sa_edges.view(), col.broad_phase_collision_count.view(4, 1),
                                           col.broad_phase_list_ef.view(), broad_phase_d_hat_margin.view(),
                                           sim.vert_thickness.view());
        },
        "Broadphase collision count still out of range after {} buffer resize attempts.", false);
    narrow_phase_with_growth(device, stream, narrow, [&] {
        resolver->device_detect_ef_pairs(stream, x, mesh.sa_edges.view(), mesh.sa_faces.view(),
                                         sim.vert_property.view(), sim.vert_d_hat.view());
    });
    const uint n = resolver->host_ef_pair_count();
    // The keys are copied to the host only if there are some. After a result of 0 the host list
    // may still hold older entries, which is why both callers go by the returned count.
    if (n > 0) resolver->download_ef_pairs(stream);
    return n;
}

void NewtonSolver::warn_if_scene_starts_intersecting(Device &device, Stream &stream) {
    const SceneParams &p = *scene_params;
    // The flag is cleared before the other conditions are tested, so the first call uses the check
    // up even if it then returns without looking. Later frames pay nothing for it.
    if (!initial_intersection_check_pending) return;
    initial_intersection_check_pending = false;
    if (!p.use_self_collision || p.use_untangling || !data_pointers.intersection_resolver) return;
    const uint n = detect_start_intersections(device, stream);
    if (n == 0) return;
    // The pair of the smallest key names the objects: the device appends in no fixed order.
    const std::vector<uint2> &keys = data_pointers.host_collision_data->narrow_phase_list_ef_indices;
    uint2 first = keys[0];
    // Finds the smallest key by edge id, then by face id: from (7, 2), (3, 9) and (3, 4) it takes
    // (3, 4). The warning thus names the same pair in repeated runs, whatever order the device
    // appended them in.
    for (uint i = 1; i < n; ++i)
        if (keys[i].x < first.x || (keys[i].x == first.x && keys[i].y < first.y)) first = keys[i];
    const MeshData<std::vector> &m = host_mesh_data;
    // An element's first vertex stands for its object, as all its vertices belong to one. The
    // descriptions contain the registration id, so two objects that share a name still compare as
    // different and are not reported as one crossing itself.
    const std::string edge_object = describe_object_of(*this, m.sa_edges[first.x].x),
                      face_object = describe_object_of(*this, m.sa_faces[first.y].x);
    nuvra::log_warn("Frame {}: the scene starts intersecting: {} edge-face crossings, the first between an edge of "
                    "object {} and a face of object {}{}. use_untangling is off, so nothing parts them and contact "
                    "holds them crossed; move the objects apart or set use_untangling (reported once).",
                    p.current_frame, n, edge_object, face_object, edge_object == face_object ? " (itself)" : "");
}

namespace {
// A vertex-face or edge-edge pair of two different objects at the start, by its primitive
// ids, with its double-precision distance; `count` counts the pairs of a reduction.
// Double-precision units of a pair's largest coordinate within which its distance is 0.
constexpr double kTouchingUlps = 64.0;
// For a vertex-face pair `a` is the vertex and `b` the face; for an edge-edge pair both are edge
// ids. The default value means no pair and is the neutral element of first_of, so its ids and
// distance must not be read while the count is 0.
struct TouchingPair {
    bool edge_edge = false;
    uint a = kInvalidIndex, b = kInvalidIndex;
    double distance = 0.0;
    uint count = 0;
    bool found() const { return count > 0; }
};
// The pair of the smaller key (vertex-face first, then by ids) names the reduction: the
// candidates come in no fixed order.
TouchingPair first_of(const TouchingPair &l, const TouchingPair &r) {
    if (!l.found()) return r;
    if (!r.found()) return l;
    // False sorts before true, which puts vertex-face pairs ahead of edge-edge ones. Merging (5,
    // 2) with count 3 and (5, 1) with count 2 gives (5, 1) with count 5. Since the result does not
    // depend on the order of merging, the reduction may split its blocks freely.
    const bool left = std::tie(l.edge_edge, l.a, l.b) < std::tie(r.edge_edge, r.a, r.b);
    TouchingPair out = left ? l : r;
    out.count = l.count + r.count;
    return out;
}
}  // namespace

// Refuses a start in which two different objects touch. The device only gathers candidates with
// the usual proximity broad phase; the distances are then measured on the host in double
// precision, and the first touching pair is named in the error. With untangling on, such starts
// are allowed and nothing is checked.
void NewtonSolver::require_no_touching_start(Device &device, Stream &stream) {
    const SceneParams &p = *scene_params;
    if (!p.use_self_collision || p.use_untangling) return;
    const MeshData<std::vector> &m = host_mesh_data;
    SimulationData<std::vector> &h = host_sim_data;
    const uint V = h.num_verts;
    // Everything below indexes these arrays by vertex ids up to V, so the method returns when one
    // of them is shorter.
    if (V == 0 || m.sa_vert_mesh_id.size() < V || h.vert_property.size() < V || h.vert_thickness.size() < V ||
        h.vert_d_hat.size() < V)
        return;
    // The positions the first frame starts from: a body's vertices from its degrees of freedom.
    std::vector<float3> x(V);
    host_dof_to_positions(h.q, x);
    SimulationData<nuvra::compute::Buffer> &sim = *data_pointers.sim_data;
    CollisionData<nuvra::compute::Buffer> &col = *data_pointers.collision_data;
    NarrowPhasesDetector &narrow = *data_pointers.narrow_phase_detector;
    // x_step_start is the frame's first upload on both paths, free until then.
    buffer_upload(stream, x, sim.x_step_start);
    fill_broad_phase_d_hat_margin(stream);
    build_lbvh_trees(stream);
    const View<float3> xs = sim.x_step_start.view();
    narrow.reset_broad_phase_count(stream);
    broad_phase_with_growth(device, stream, narrow, [&] { broad_phase_pass(stream, *this, xs, xs); },
                            "Broadphase collision count still out of range after {} buffer resize attempts.", false);
    // Words 2 and 3 hold the numbers of vertex-face and edge-edge candidates once the growth loop
    // has settled. They are taken now because the intersection detection further down resets the
    // counters.
    const std::vector<uint> counts = data_pointers.host_collision_data->broad_phase_collision_count;
    const uint n_vf = counts.size() > 2 ? counts[2] : 0u, n_ee = counts.size() > 3 ? counts[3] : 0u;
    // A candidate takes two words, so 5 candidates need 10. The lists are copied out before the
    // intersection detection, which may resize the collision buffers.
    std::vector<uint> vf(2 * size_t(n_vf)), ee(2 * size_t(n_ee));
    if (n_vf > 0) stream << col.broad_phase_list_vf.view(0, vf.size()).copy_to(vf.data());
    if (n_ee > 0) stream << col.broad_phase_list_ee.view(0, ee.size()).copy_to(ee.data());
    // The copies are only queued on the stream; the host vectors may be read once this wait is
    // over, and they must not be resized or freed before it.
    stream << nuvra::compute::synchronize();

    // A pair touches when its distance is 0 (within the double-precision rounding of its
    // coordinates): no side of it is known, so neither its barrier (which has no normal
    // there) nor the swept bound (which sees it touching from the start) keeps it from
    // passing through. A pair apart by any distance that double precision shows keeps its
    // side. Pairs of one object are the mesh's own.
    const nuvra::compute::BufferView<VertexProperty> prop(h.vert_property.data(), V);
    const std::vector<uint> &owner = m.sa_vert_mesh_id;
    // A start that intersects is reported at its first frame (its crossings may pass exactly
    // through an edge): the pairs at a vertex of an edge-face crossing are part of that.
    std::vector<uint8_t> at_crossing;
    // The detection relies on the trees and the margin filled above. The marks stay empty if
    // nothing crosses, which lets the test for each pair skip the lookup.
    if (data_pointers.intersection_resolver) {
        const uint crossings = detect_start_intersections(device, stream);
        const std::vector<uint2> &keys = data_pointers.host_collision_data->narrow_phase_list_ef_indices;
        if (crossings > 0) at_crossing.assign(V, 0);
        for (uint i = 0; i < crossings && i < keys.size(); ++i) {
            const uint2 e = m.sa_edges[keys[i].x];
            const uint3 f = m.sa_faces[keys[i].y];
            for (uint v : {e.x, e.y, f.x, f.y, f.z}) at_crossing[v] = 1;
        }
    }
    // The four vertices are either a vertex and its face's three corners, or two edges of two
    // vertices each. In both layouts v[0] belongs to the first element and v[2] to the second, so
    // comparing these two owners is enough to leave out pairs within one object.
    auto touching = [&](bool edge_edge, uint a, uint b, const uint (&v)[4]) {
        if (owner[v[0]] == owner[v[2]]) return TouchingPair{};
        if (!at_crossing.empty() && (at_crossing[v[0]] || at_crossing[v[1]] || at_crossing[v[2]] || at_crossing[v[3]]))
            return TouchingPair{};
        const float_band::D3 q[4] = {float_band::d3(x[v[0]]), float_band::d3(x[v[1]]), float_band::d3(x[v[2]]),
                                     float_band::d3(x[v[3]])};
        double largest = 0.0;
        for (const float_band::D3 &c : q) largest = std::max({largest, std::abs(c.x), std::abs(c.y), std::abs(c.z)});
        const double d = float_band::pair_distance(!edge_edge, q);
        // The tolerance grows with the pair's largest coordinate: at 1 m it is 64 times 2.2e-16,
        // about 1.4e-14 m, and at 100 m about 1.4e-12 m. With all four points at the origin it is
        // 0, and the pair still counts because the comparison includes equality.
        return d <= kTouchingUlps * std::numeric_limits<double>::epsilon() * largest ? TouchingPair{edge_edge, a, b, d, 1u}
                                                                                 : TouchingPair{};
    };
    const TouchingPair at_vf = parallel_block_reduce(
        n_vf, TouchingPair{},
        [&](uint k) {
            // The mask keeps just the index part of a stored word; an unmasked word must not be
            // used to index the mesh arrays. The skip test after it drops the pairs that contact
            // itself leaves out.
            const uint v = vf[2 * k] & kCandidateIndexMask, fid = vf[2 * k + 1] & kCandidateIndexMask;
            const uint3 f = m.sa_faces[fid];
            if (vf_candidate_skipped(prop, v, f)) return TouchingPair{};
            return touching(false, v, fid, {v, f.x, f.y, f.z});
        },
        first_of);
    // The same reduction for edge pairs. Its result stays separate from the vertex-face one until
    // both are merged, and the error message adds up the two counts.
    const TouchingPair at_ee = parallel_block_reduce(
        n_ee, TouchingPair{},
        [&](uint k) {
            const uint l = ee[2 * k] & kCandidateIndexMask, r = ee[2 * k + 1] & kCandidateIndexMask;
            const uint2 a = m.sa_edges[l], b = m.sa_edges[r];
            if (ee_candidate_skipped(prop, a, b)) return TouchingPair{};
            return touching(true, l, r, {a.x, a.y, b.x, b.y});
        },
        first_of);
    const TouchingPair first = first_of(at_vf, at_ee);
    // The frame's statistics read the host counters: they start from none, as before the check.
    narrow.reset_broad_phase_count(stream);
    narrow.reset_narrow_phase_count(stream);
    stream << nuvra::compute::synchronize();
    CollisionData<std::vector> &host_col = *data_pointers.host_collision_data;
    for (std::vector<uint> *c : {&host_col.broad_phase_collision_count, &host_col.narrow_phase_collision_count})
        std::fill(c->begin(), c->end(), 0u);
    if (!first.found()) return;

    auto object_of = [&](uint vertex) { return "object " + describe_object_of(*this, vertex); };
    auto local = [&](uint vertex) { return m.sa_vert_local_id[vertex]; };
    std::string one, other;
    // One vertex from each side, whose thickness and activation distance supply the pair values
    // quoted in the message.
    uint rep0 = 0, rep2 = 0;
    if (!first.edge_edge) {
        const uint3 f = m.sa_faces[first.b];
        one = fmt::format("vertex {} of {}", local(first.a), object_of(first.a));
        // Face ids run through all meshes, so the owner's first face id is subtracted to get the
        // number within the object: face 130 of a mesh that starts at 100 is reported as face 30.
        other = fmt::format("face {} (vertices {}, {}, {}) of {}", first.b - m.face_prefix[owner[f.x]], local(f.x),
                            local(f.y), local(f.z), object_of(f.x));
        rep0 = first.a, rep2 = f.x;
    } else {
        const uint2 a = m.sa_edges[first.a], b = m.sa_edges[first.b];
        one = fmt::format("edge ({}, {}) of {}", local(a.x), local(a.y), object_of(a.x));
        other = fmt::format("edge ({}, {}) of {}", local(b.x), local(b.y), object_of(b.x));
        rep0 = a.x, rep2 = b.x;
    }
    nuvra::log_error_and_throw(
        "init_solver: {} touches {}: they start {:g} m apart ({} vertex-face and edge-edge pairs of different objects "
        "start touching). Contact cannot tell which side of the other each is on, and the objects could pass "
        "through each other. Move the objects apart by more than their contact thickness {:g} m (a gap of d_hat {:g} "
        "m starts them out of contact), or set use_untangling, whose stages part starts that touch or intersect (two "
        "coincident surfaces, which have no side at all, stay together even then).",
        one, other, first.distance, at_vf.count + at_ee.count,
        pair_thickness(h.vert_thickness[rep0], h.vert_thickness[rep2]),
        pair_d_hat(h.vert_d_hat[rep0], h.vert_d_hat[rep2]));
}

// Turns the vertex-face and edge-edge candidates into contact pairs, both kinds appended to one
// list with one counter. It is separate from dcd_narrow_phase because a line-search trial needs
// these pairs without the edge-face detection.
void NewtonSolver::dcd_pair_queries(Stream &stream) {
    const SimulationData<nuvra::compute::Buffer> &sim = *data_pointers.sim_data;
    const MeshData<nuvra::compute::Buffer> &mesh = *data_pointers.mesh_data;
    NarrowPhasesDetector &narrow = *data_pointers.narrow_phase_detector;
    const float kappa = scene_params->stiffness_collision;
    narrow.vf_dcd_query_repulsion(stream, sim.x_iter.view(), sim.x_step_start.view(), mesh.sa_vert_area.view(),
                                  mesh.sa_face_area.view(), mesh.sa_faces.view(), sim.vert_property.view(),
                                  sim.vert_d_hat.view(), sim.vert_thickness.view(), kappa);
    narrow.ee_dcd_query_repulsion(stream, sim.x_iter.view(), sim.x_step_start.view(), mesh.sa_edge_area.view(),
                                  mesh.sa_edges.view(), sim.vert_property.view(), sim.vert_d_hat.view(),
                                  sim.vert_thickness.view(), kappa);
}

void NewtonSolver::dcd_narrow_phase(Stream &stream) {
    const SimulationData<nuvra::compute::Buffer> &sim = *data_pointers.sim_data;
    const MeshData<nuvra::compute::Buffer> &mesh = *data_pointers.mesh_data;
    dcd_pair_queries(stream);
    // The edge-face candidates exist only if dcd_broad_phase ran with untangling on, so both
    // stages have to test the same switch.
    if (scene_params->use_untangling)
        data_pointers.intersection_resolver->device_detect_ef_pairs(stream, sim.x_iter.view(), mesh.sa_edges.view(),
                                                                    mesh.sa_faces.view(), sim.vert_property.view(),
                                                                    sim.vert_d_hat.view());
}

// Finds the contact pairs of one iteration at x_iter. The counters are not reset before the first
// passes, so the caller has to do that beforehand. The broad phase must have settled before the
// narrow phase starts, as a cut-off candidate list would silently lose contacts.
void NewtonSolver::collision_detection(Device &device, Stream &stream) {
    if (!scene_params->use_self_collision) return;
    NarrowPhasesDetector &narrow = *data_pointers.narrow_phase_detector;

    {
        const StageTimer timer(*scene_params, kStageTimeBroadPhase);
        broad_phase_with_growth(device, stream, narrow, [&] { dcd_broad_phase(stream); },
                                "Broadphase collision count still out of range after {} buffer resize attempts.", false);
    }

    const StageTimer timer(*scene_params, kStageTimeNarrowPhase);
    narrow_phase_with_growth(device, stream, narrow, [&] {
        // Reset inside the pass, so that a repeat after growing the list does not count the same
        // clamped gaps twice.
        narrow.reset_proximity_fixups(stream);
        dcd_narrow_phase(stream);
    });
    // The host step repeats run to run: this iteration's pairs (behind the first
    // iteration's, which keep their places) go into canonical order.
    if (!scene_params->use_gpu) narrow.order_pair_list(stream, first_iteration_pair_count());

    narrow.save_narrow_phase_count(stream);
    record_query_fixups(stream, false);
}

// Lists candidates for the motion from x_iter_start to x_iter. Unlike dcd_broad_phase it resets
// the counter itself, so it can be called directly. The proximity candidates of the iteration are
// gone afterwards.
void NewtonSolver::ccd_broad_phase(Stream &stream) {
    const SimulationData<nuvra::compute::Buffer> &sim = *data_pointers.sim_data;
    data_pointers.narrow_phase_detector->reset_broad_phase_count(stream);
    broad_phase_pass(stream, *this, sim.x_iter_start.view(), sim.x_iter.view());
}

void NewtonSolver::ccd_narrow_phase(Stream &stream) {
    if (!scene_params->use_self_collision) return;
    const SimulationData<nuvra::compute::Buffer> &sim = *data_pointers.sim_data;
    const MeshData<nuvra::compute::Buffer> &mesh = *data_pointers.mesh_data;
    NarrowPhasesDetector &narrow = *data_pointers.narrow_phase_detector;
    const View<float3> start = sim.x_iter_start.view(), end = sim.x_iter.view();
    // Candidates across contour sides or at penetrating vertices must not bound the step.
    if (scene_params->use_untangling) data_pointers.intersection_resolver->filter_broad_phase_pairs(stream);
    narrow.vf_ccd_query(stream, start, end, mesh.sa_faces.view(), sim.vert_property.view(), sim.vert_to_dof.view(),
                        sim.vert_d_hat.view(), sim.vert_thickness.view());
    narrow.ee_ccd_query(stream, start, end, mesh.sa_edges.view(), sim.vert_property.view(), sim.vert_to_dof.view(),
                        sim.vert_d_hat.view(), sim.vert_thickness.view());
}

// Limits the step so that no pair passes through another on the way from x_iter_start to x_iter.
// The candidates are gathered once with room for all of them, then the narrow phase runs until its
// float-band pairs fit too. Nothing is returned: the bounds stay with the detector.
void NewtonSolver::self_collision_ccd_bound(Device &device, Stream &stream) {
    if (!scene_params->use_self_collision) return;
    const StageTimer timer(*scene_params, kStageTimeSweptBound);
    NarrowPhasesDetector &narrow = *data_pointers.narrow_phase_detector;
    broad_phase_with_growth(device, stream, narrow, [&] { ccd_broad_phase(stream); },
                            "CCD broadphase collision count still out of range after {} buffer resize attempts.", true);
    narrow.reset_ccd_fixups(stream);
    ccd_narrow_phase(stream);
    // Every pair swept in the float band is checked at the stored step: a pass that counted
    // more than the list holds runs again on a grown list (its bounds are minima, the same
    // the second time).
    grow_until_fits(
        [&] { return narrow.band_pairs_fit(stream); },
        [&] {
            // Only the narrow phase is repeated, on the candidates already listed. The fix-up
            // words are cleared first, otherwise the invalid and inside-thickness pairs of the
            // first run would be reported twice.
            narrow.grow_band_pairs(device);
            narrow.reset_ccd_fixups(stream);
            ccd_narrow_phase(stream);
        },
        "Float-band pair count of the swept bound still out of range after {} buffer resize attempts.", false);
    record_query_fixups(stream, true);
}

// Gives each vertex the longest side of its body's bounding box at rest, and sets the scene's
// smallest body size and thinnest side along the way. The result is kept while the vertex count
// stays the same; a cached call leaves the two scene values as they are.
const NewtonSolver::Buffer<float> &NewtonSolver::vertex_body_sizes(Device &device, Stream &stream) {
    const std::vector<float3> &rest = host_mesh_data.sa_rest_x;
    const std::vector<uint> &mesh = host_mesh_data.sa_vert_mesh_id;
    if (vertex_body_size_buffer.valid() && vertex_body_size_buffer.size() == rest.size()) return vertex_body_size_buffer;
    if (mesh.size() != rest.size())
        nuvra::log_fatal("vertex_body_sizes: {} mesh ids for {} vertices", mesh.size(), rest.size());
    uint meshes = 0;
    // Mesh ids need not be dense. An id without vertices keeps its inverted infinite box, which is
    // never read because the loops below go by vertex.
    for (uint m : mesh) meshes = std::max(meshes, m + 1);
    constexpr float kInf = std::numeric_limits<float>::infinity();
    std::vector<float3> low(meshes, float3{kInf, kInf, kInf}), high(meshes, float3{-kInf, -kInf, -kInf});
    for (size_t v = 0; v < rest.size(); ++v) {
        low[mesh[v]] = min(low[mesh[v]], rest[v]);
        high[mesh[v]] = max(high[mesh[v]], rest[v]);
    }
    std::vector<float> size(rest.size());
    smallest_body_size = thinnest_body_side = kInf;
    for (size_t v = 0; v < rest.size(); ++v) {
        const float3 side = high[mesh[v]] - low[mesh[v]];
        size[v] = std::max(side.x, std::max(side.y, side.z));
        smallest_body_size = std::min(smallest_body_size, size[v]);
        // A flat sheet's zero side is no thickness to keep: its extent counts.
        float least = size[v];
        // A sheet of 0.2 by 0.1 by 0 has size 0.2 and a thinnest side of 0.1, the zero being
        // passed over. If all three sides are 0, the value stays at the size, which is 0 as well.
        for (const float s : {side.x, side.y, side.z})
            if (s > 0.0f) least = std::min(least, s);
        thinnest_body_side = std::min(thinnest_body_side, least);
    }
    // At least one element is allocated, so an empty scene still has a valid buffer to hand to the
    // kernels.
    vertex_body_size_buffer = device.create_buffer<float>(std::max<size_t>(size.size(), 1));
    if (!size.empty()) buffer_upload(stream, size, vertex_body_size_buffer);
    return vertex_body_size_buffer;
}

// Counts the pairs that would pass through each other if every vertex went straight from its start
// to its end position over a frame. It overwrites x_iter_start and x_iter on the device and uses
// the trees already built. `first` is written only when the result is above 0.
uint NewtonSolver::frame_motion_crossings(Device &device, Stream &stream, const std::vector<float3> &start,
                                          const std::vector<float3> &end, float body_fraction, std::string &first) {
    SceneParams &p = *scene_params;
    if (!p.use_self_collision || p.use_untangling) return 0;
    const StageTimer timer(p, kStageTimeSweptBound);
    SimulationData<nuvra::compute::Buffer> &sim = *data_pointers.sim_data;
    const MeshData<nuvra::compute::Buffer> &mesh = *data_pointers.mesh_data;
    NarrowPhasesDetector &narrow = *data_pointers.narrow_phase_detector;
    // The iteration buffers are free once the frame's results are on the host.
    const View<float> body_size = vertex_body_sizes(device, stream).view();
    buffer_upload(stream, start, sim.x_iter_start);
    buffer_upload(stream, end, sim.x_iter);
    const View<float3> from = sim.x_iter_start.view(), to = sim.x_iter.view();
    narrow.reset_broad_phase_count(stream);
    broad_phase_with_growth(device, stream, narrow, [&] { broad_phase_pass(stream, *this, from, to); },
                            "Broadphase collision count of a frame's straight motion still out of range after {} "
                            "buffer resize attempts.",
                            false);
    // The first word is the count, the other two are the vertices that name the first crossing;
    // they mean something only if the count is not 0.
    const std::array<uint, 3> words =
        narrow.count_motion_crossings(stream, from, to, mesh.sa_faces.view(), mesh.sa_edges.view(),
                                      sim.vert_property.view(), body_size, body_fraction);
    if (words[0] > 0) first = fmt::format("{} and {}", describe_vertex(words[1]), describe_vertex(words[2]));
    return words[0];
}

// Number of pairs at the front of the list that belong to the first iteration and have to keep
// their places. During the first iteration itself there are none yet, so the saved count of an
// earlier step is ignored.
uint NewtonSolver::first_iteration_pair_count() const {
    if (scene_params->current_nonlinear_iter == 0) return 0;
    const std::vector<uint> &saved = data_pointers.host_collision_data->narrow_phase_count_saved;
    return saved.empty() ? 0u : saved[0];
}

// Tells whether a line-search trial may look for its own contact pairs. With untangling on this
// holds only while the last detection found no edge-face crossing, so the answer can change from
// one iteration to the next.
bool NewtonSolver::line_search_detects_trial_pairs() const {
    const SceneParams &p = *scene_params;
    if (!p.use_self_collision || (p.contact_energy_type != 0 && p.contact_energy_type != 1)) return false;
    const IntersectionResolver *resolver = data_pointers.intersection_resolver;
    return !(p.use_untangling && resolver && resolver->host_ef_pair_count() > 0);
}

// Returns the barrier and friction energy at the trial positions in x_iter. The two come from
// different pairs: friction from those the iteration has listed, the barrier from a fresh
// detection whose pairs are appended behind them. At the end the list looks as it did before the
// call.
std::pair<float, float> NewtonSolver::trial_contact_energy(Stream &stream, uint left_out) {
    Device &device = *device_resources.active_device;
    const SimulationData<nuvra::compute::Buffer> &sim = *data_pointers.sim_data;
    NarrowPhasesDetector &narrow = *data_pointers.narrow_phase_detector;
    CollisionData<std::vector> &host_col = *data_pointers.host_collision_data;
    const float kappa = scene_params->stiffness_collision;

    // Friction stays with the iteration's pairs (the first iteration's carry it).
    narrow.reset_contact_energy(stream);
    narrow.device_compute_contact_energy(stream, sim.x_iter, sim.x_step_start, sim.vert_d_hat, sim.vert_thickness,
                                         sim.vert_friction_mu, kappa, left_out);
    // Has to be read before the energy is reset for the barrier sum below. The barrier part of
    // this first sum is dropped, as it covers the iteration's pairs and not the trial's.
    const float friction = narrow.download_contact_energy(stream).second;

    // The iteration's counters stay as they are for everything after the line search.
    const std::vector<uint> broad_counts = host_col.broad_phase_collision_count;
    const std::vector<uint> narrow_counts = host_col.narrow_phase_collision_count;
    // Pairs below this index belong to the iteration, pairs from it on to the trial.
    const uint listed = narrow_counts.empty() ? 0u : narrow_counts[0];
    const View<float3> x = sim.x_iter.view();
    // The trials' passes count towards the broad and narrow phase stage times.
    {
        const StageTimer timer(*scene_params, kStageTimeBroadPhase);
        narrow.reset_broad_phase_count(stream);
        broad_phase_with_growth(device, stream, narrow, [&] { broad_phase_pass(stream, *this, x, x); },
                                "Broadphase collision count of a line-search trial still out of range after {} buffer "
                                "resize attempts.",
                                false);
    }
    const StageTimer timer(*scene_params, kStageTimeNarrowPhase);
    dcd_pair_queries(stream);
    grow_until_fits(
        [&] { return narrow.check_narrow_phase_capacity(stream); },
        [&] {
            // The usual resize and reset would not do here, because the iteration's pairs must
            // survive. With 40 listed pairs, room for 50 and 65 counted, the list grows to hold
            // 65, the counter returns to 40 and the queries append the 25 trial pairs again.
            narrow.grow_pair_list(device, stream, host_col.narrow_phase_collision_count[0], listed);
            narrow.set_pair_count(stream, listed);
            dcd_pair_queries(stream);
        },
        "Narrowphase collision count of a line-search trial still out of range after {} buffer resize attempts.",
        false);
    const uint total = host_col.narrow_phase_collision_count.empty() ? listed : host_col.narrow_phase_collision_count[0];
    if (!scene_params->use_gpu) narrow.order_pair_list(stream, listed);

    narrow.reset_contact_energy(stream);
    // Sums over the trial's pairs alone: with 40 listed and 65 in total, the range starts at 40
    // and has 25 entries. Including the first 40 would count a contact twice if both detections
    // found it.
    narrow.device_compute_contact_energy_range(stream, listed, total - listed, sim.x_iter, sim.x_step_start,
                                               sim.vert_d_hat, sim.vert_thickness, kappa);
    const float barrier = narrow.download_contact_energy(stream).first;

    // Putting the counter back is enough to drop the trial's pairs: their entries lie beyond it
    // and are overwritten by the next pass that appends. The host copies are restored too, since
    // later stages read the counts from there.
    narrow.set_pair_count(stream, listed);
    host_col.narrow_phase_collision_count = narrow_counts;
    host_col.broad_phase_collision_count = broad_counts;
    return {barrier, friction};
}

// Repeats the proximity narrow phase at x_iter after a step and throws if a gap had to be clamped.
// It runs no broad phase, so it tests the candidates that the lists hold at the time of the call.
// The pair counter is reset even when self-collision is off.
void NewtonSolver::check_penetration_after_step(Stream &stream) {
    NarrowPhasesDetector &narrow = *data_pointers.narrow_phase_detector;
    narrow.reset_narrow_phase_count(stream);
    if (!scene_params->use_self_collision) return;
    narrow.reset_proximity_fixups(stream);
    dcd_narrow_phase(stream);
    const std::array<uint, kNumQueryFixupWords> &f = narrow.download_query_fixups(stream);
    if (f[kFixupGapClamped] > 0) nuvra::log_error_and_throw("Exist penetration after step!");
}

}  // namespace tolv
