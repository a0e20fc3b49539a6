// Friction anchors: the tangential displacement that a sticking contact pair carries from
// one step into the next (friction_kernel.h), kept on the host by the pair's index words.
#include <algorithm>

#include "Solver/CollisionDetector/NarrowPhase/contact_common.h"
#include "Solver/CollisionDetector/NarrowPhase/contact_pair_math.h"
#include "Solver/CollisionDetector/NarrowPhase/narrow_phase.h"
#include "nuvra/log.h"

namespace tolv {

using namespace contact_detail;

namespace {

// The words are taken unmasked, so two pairs over the same vertices but with different type bits
// get separate anchors.
std::array<uint, 4> anchor_key(const Pair &pair) {
    return {pair.indices[0], pair.indices[1], pair.indices[2], pair.indices[3]};
}

std::vector<Pair> download_pairs(Stream &stream, const Buffer<Pair> &list, uint f) {
    std::vector<Pair> pairs(f);
    stream << list.view(0, f).copy_to(pairs.data()) << nuvra::compute::synchronize();
    return pairs;
}

}  // namespace

// The words are mixed in one by one, xor then multiply, so their order counts. A collision costs
// only time, as the map still compares the full keys.
size_t NarrowPhasesDetector::FrictionAnchorKeyHash::operator()(const std::array<uint, 4> &k) const {
    uint64_t h = 1469598103934665603ull;
    for (uint w : k) h = (h ^ w) * 1099511628211ull;
    return size_t(h);
}

// Growing drops the old carries, which is fine because load_friction_carry rewrites all f entries
// afterwards. A request for 100 gives 256 entries, one for 300 gives 600.
void NarrowPhasesDetector::ensure_friction_carry(size_t n) {
    if (friction_carry.size() >= n) return;
    const nuvra::compute::Device device(collision_data->narrow_phase_list.device_impl());
    friction_carry = device.create_buffer<float4>(std::max<size_t>(256, 2 * n));
}

// Matches the new list with the anchors of the previous step by key, not by position, since the
// list order may differ. Pairs without an anchor get a zero carry.
void NarrowPhasesDetector::load_friction_carry(Stream &stream, uint f) {
    ensure_friction_carry(f);
    const std::vector<Pair> pairs = download_pairs(stream, collision_data->narrow_phase_list, f);
    host_friction_carry.assign(f, float4(0.0f, 0.0f, 0.0f, 0.0f));
    host_friction_anchored.assign(f, 0);
    if (!anchors.step.empty()) {
        for (uint p = 0; p < f; ++p) {
            const auto it = anchors.step.find(anchor_key(pairs[p]));
            if (it == anchors.step.end()) continue;
            host_friction_carry[p] = it->second;
            // Kept apart from the carry because its w component holds the last slip from the first
            // iteration on, and can then no longer tell whether the pair came in with an anchor.
            host_friction_anchored[p] = 1;
        }
    }
    stream << friction_carry.view(0, f).copy_from(host_friction_carry.data());
}

void NarrowPhasesDetector::end_step_friction_anchors(Stream &stream, const std::vector<float3> &x_end,
                                                     const std::vector<float3> &x_start) {
    FrictionAnchors next;
    const uint f = host_word(host_collision_data->narrow_phase_count_saved, 0);
    // save_narrow_phase_count empties host_friction_carry for a new list, so equal sizes mean that
    // the carries were loaded for this one. Otherwise next stays empty and every step anchor is
    // dropped.
    if (f > 0 && host_friction_carry.size() == f && friction_carry.size() >= f) {
        const std::vector<Pair> pairs = download_pairs(stream, collision_data->narrow_phase_list, f);
        std::vector<float4> carry(f);
        stream << friction_carry.view(0, f).copy_to(carry.data()) << nuvra::compute::synchronize();
        for (uint p = 0; p < f; ++p) {
            const Pair &pair = pairs[p];
            if (pair.vec3[3] == 0.0f) continue;  // no friction weight: nothing to hold
            // Only a contact that is at rest, or that already sticks, anchors.
            if (!friction_may_anchor(host_friction_anchored[p] != 0, carry[p][3])) continue;
            const uint4 v = contact_pair_vertices(pair);
            const float4 a = collision_pair_weights(pair);
            float3 d(carry[p][0], carry[p][1], carry[p][2]);  // as the step re-expressed it
            bool inside = true;
            for (uint k = 0; k < 4; ++k) {
                // Tested before the range check, so a vertex without weight may have any index.
                if (a[k] == 0.0f) continue;
                if (v[k] >= x_end.size() || v[k] >= x_start.size()) {
                    inside = false;
                    break;
                }
                // Adds this step's relative motion to the carry. A carry of 3e-5 plus a tangential
                // slip of 4e-5 the same way gives 7e-5, within kFrictionEps, and is kept; with a
                // slip of 8e-5 the sum 1.1e-4 counts as sliding and leaves no anchor.
                d += (x_end[v[k]] - x_start[v[k]]) * a[k];
            }
            if (!inside) continue;
            const float3 n(pair.vec1[0], pair.vec1[1], pair.vec1[2]);
            const float4 anchor = friction_anchor_at_step_end(pair.vec3[3], n, d, true);
            if (anchor[3] != 0.0f) next[anchor_key(pair)] = anchor;
        }
    }
    // The whole map is replaced, so a pair that is not in this step's list loses its anchor.
    anchors.step = std::move(next);
}

// Both sets are purged: an anchor left in committed would come back with the next restore. The
// range is half open, and the mask removes the type bits before an index is compared.
void NarrowPhasesDetector::clear_friction_anchors_of_vertices(uint begin, uint end) {
    auto touches = [&](const std::array<uint, 4> &key) {
        for (uint w : key)
            if ((w & kPairIndexMask) >= begin && (w & kPairIndexMask) < end) return true;
        return false;
    };
    for (FrictionAnchors *set : {&anchors.committed, &anchors.step})
        for (auto it = set->begin(); it != set->end();) it = touches(it->first) ? set->erase(it) : std::next(it);
}

}  // namespace tolv
