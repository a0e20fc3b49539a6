// Proximity queries: one kernel thread per vertex-face or edge-edge candidate of the
// proximity broad phase writes a contact pair record when the pair is closer than its
// thickness plus activation distance. The step-start positions give the distance that
// decides the barrier's thickness of a pair that started inside its own.
#include <cstdint>

#include "Application/scene_params.h"
#include "Solver/CollisionDetector/NarrowPhase/narrow_phase.h"
#include "nuvra/atomic.h"
#include "nuvra/log.h"

namespace tolv {

namespace {

using nuvra::compute::Stream;

// Candidate idx of the list counted in word `count_word`: its record, if active, goes to
// the slot that the shared counter hands out.
template <typename Pair> void proximity_query_thread(uint i, const ProximityQueryArgs &a, uint count_word, Pair &&pair) {
    // Thread i of a chunk that starts at a.offset handles candidate i + a.offset: with offset
    // 1000, thread 5 reads candidate 1005, which is words 2010 and 2011 of the list.
    const uint idx = i + a.offset;
    // The dispatch size comes from the host's copy of the count, so each thread checks its index
    // against the device counter as well as the list's length. The size_t cast keeps 2 * idx + 1
    // from wrapping at 32 bits.
    if (idx >= a.broad_phase_count[count_word] || 2 * size_t(idx) + 1 >= a.candidates.size()) return;
    const uint w0 = a.candidates[2 * idx] & kCandidateIndexMask, w1 = a.candidates[2 * idx + 1] & kCandidateIndexMask;
    CollisionPair::CollisionPairTemplate record;
    uint2 ids;
    uint fixup = kNoFixup;
    const bool active = pair(w0, w1, record, ids, fixup);
    // Counted before the active test, so a fixup that the pair function reports is tallied even
    // when the pair yields no record.
    if (fixup != kNoFixup) nuvra::compute::atomic_fetch_add(a.fixups[fixup], 1u);
    if (!active) return;
    // The counter advances for every active pair, stored or not. Once the lists are full it runs
    // past a.capacity, so it gives the number of slots asked for and must be clamped before it is
    // used as a record count. Slot order follows the order of the atomic adds and can differ
    // between runs.
    const uint slot = nuvra::compute::atomic_fetch_add(a.narrow_phase_count[0], 1u);
    if (slot < a.capacity) {
        a.pairs[slot] = record;
        a.pair_ids[slot] = ids;
    }
}

uint word_or_zero(const std::vector<uint> &v, size_t i) { return i < v.size() ? v[i] : 0u; }

}  // namespace

// The count words 2 (vertex-face) and 3 (edge-edge) given to the kernels must match the words the
// two query methods read from the host counters.
void NarrowPhasesDetector::compile_dcd_query_repulsion(AsyncCompiler &compiler) {
    const nuvra::compute::Device &device = compiler.device;
    vf_dcd_query_kernel = device.compile([](uint i, ProximityQueryArgs a) {
        proximity_query_thread(i, a, 2, [&](uint v, uint f, auto &record, uint2 &ids, uint &fixup) {
            return vf_proximity_pair(a.in, v, f, record, ids, fixup);
        });
    });
    ee_dcd_query_kernel = device.compile([](uint i, ProximityQueryArgs a) {
        proximity_query_thread(i, a, 3, [&](uint l, uint r, auto &record, uint2 &ids, uint &fixup) {
            return ee_proximity_pair(a.in, l, r, record, ids, fixup);
        });
    });
}

namespace {
// Fills everything except the chunk offset, which the caller sets before each dispatch. Both
// queries get the same output lists and the same counter, so their records end up mixed in one
// list.
ProximityQueryArgs proximity_args(const CollisionData<nuvra::compute::Buffer> &c, const nuvra::compute::Buffer<uint> &fixups,
                                  const ProximityInputs &in, nuvra::compute::BufferView<uint> candidates) {
    ProximityQueryArgs a;
    a.broad_phase_count = c.broad_phase_collision_count.view();
    a.candidates = candidates;
    a.narrow_phase_count = c.narrow_phase_collision_count.view();
    a.pairs = c.narrow_phase_list.view();
    a.pair_ids = c.narrow_phase_list_indices.view();
    a.in = in;
    a.fixups = fixups.view();
    // One slot indexes both lists, so the shorter one sets the limit: 1000 records with 800 id
    // entries give a capacity of 800.
    a.capacity = uint(std::min(c.narrow_phase_list.size(), c.narrow_phase_list_indices.size()));
    return a;
}
}  // namespace

void NarrowPhasesDetector::vf_dcd_query_repulsion(Stream &stream, View<float3> x, View<float3> x0, View<float> vert_area,
                                                  View<float> face_area, View<uint3> faces,
                                                  View<VertexProperty> vert_property, View<float> d_hat,
                                                  View<float> thickness, float kappa) {
    const SceneParams &p = get_scene_params();
    const uint n = word_or_zero(host_collision_data->broad_phase_collision_count, 2);
    // Comes before the early return so that the pass runs in iteration 0 even without vertex-face
    // candidates. The edge-edge query does not dispatch it.
    if (p.current_nonlinear_iter == 0 && vert_property.size() > 0)
        stream << vertex_property_pass_kernel(vert_property).dispatch(uint(vert_property.size()));
    if (n == 0) return;
    // The initializers are positional: the two empty views stand where the edge-edge query passes
    // its edge areas and edges.
    const ProximityInputs in{x, x0, vert_area, face_area, {}, faces, {}, vert_property, d_hat, thickness, kappa,
                             p.contact_energy_type};
    ProximityQueryArgs a = proximity_args(*collision_data, query_fixups, in, collision_data->broad_phase_list_vf.view());
    dispatch_in_chunks(n, [&](uint count, uint offset) {
        a.offset = offset;
        stream << vf_dcd_query_kernel(a).dispatch(count);
    });
}

void NarrowPhasesDetector::ee_dcd_query_repulsion(Stream &stream, View<float3> x, View<float3> x0, View<float> edge_area,
                                                  View<uint2> edges, View<VertexProperty> vert_property,
                                                  View<float> d_hat, View<float> thickness, float kappa) {
    const SceneParams &p = get_scene_params();
    const uint n = word_or_zero(host_collision_data->broad_phase_collision_count, 3);
    // The host count must already hold this broad phase's result, since a stale zero would skip
    // every edge pair.
    if (n == 0) return;
    const ProximityInputs in{x, x0, {}, {}, edge_area, {}, edges, vert_property, d_hat, thickness, kappa,
                             p.contact_energy_type};
    ProximityQueryArgs a = proximity_args(*collision_data, query_fixups, in, collision_data->broad_phase_list_ee.view());
    dispatch_in_chunks(n, [&](uint count, uint offset) {
        a.offset = offset;
        stream << ee_dcd_query_kernel(a).dispatch(count);
    });
}

}  // namespace tolv
