// The fixed sparsity pattern of the Hessian: DOF adjacency from the element groups, the
// slot layout with the flag words of the segmented block product, its verification, and
// the per-element triplet positions the assembly writes to.
#include <algorithm>
#include <array>

#include "Solver/SimulationCore/initializer_sim.h"
#include "Solver/SimulationCore/initializer_sim_detail.h"
#include "Solver/Utils/csr.h"
#include "Solver/Utils/parallel_for.h"
#include "nuvra/log.h"

namespace tolv::Initializer {

using detail::index_component;
using detail::input_error;

namespace {

// Upper limit on the off-diagonal neighbours of one DOF; a row with exactly 255 is still accepted.
constexpr uint kMaxAdjacentDofs = 255;

// Ordered pair number k of an element of S DOFs, row-major over (ii, jj), ii != jj.
template <uint S> constexpr std::array<std::array<uint, 2>, S * (S - 1)> pair_order() {
    // For S = 3 the order is (0,1), (0,2), (1,0), (1,2), (2,0), (2,1). triplet_indices is stored
    // in this order, so whatever reads it must count pairs the same way.
    std::array<std::array<uint, 2>, S * (S - 1)> pairs{};
    uint k = 0;
    for (uint ii = 0; ii < S; ++ii)
        for (uint jj = 0; jj < S; ++jj)
            if (ii != jj) pairs[k++] = {ii, jj};
    return pairs;
}

// Sizes one group's per-element outputs, records which elements touch each DOF, and adds the
// group's DOF pairs to the shared adjacency. Both (a, b) and (b, a) are visited, which keeps the
// adjacency symmetric. A one-DOF group adds no pairs, and an empty group returns with its arrays
// untouched.
template <typename G>
void add_group_adjacency(const char *name, G &group, uint num_dofs, std::vector<std::vector<uint>> &adjacency) {
    constexpr uint S = G::stride;
    const uint n = uint(group.indices.size());
    if (n == 0) return;
    nuvra::log_info("Init constraint {:12}: numElement = {}, stride = {}", name, n, S);
    group.gradients.assign(size_t(S) * n, float3(0.0f));
    group.hessians.assign(size_t(S) * S * n, float3x3::identity());
    group.vert_adj_element_lists.assign(num_dofs, {});
    for (uint e = 0; e < n; ++e) {
        uint d[S];
        for (uint k = 0; k < S; ++k) {
            d[k] = index_component(group.indices[e], k);
            // Must come before the DOF is used as an index into the element lists and the
            // adjacency.
            if (d[k] >= num_dofs)
                nuvra::log_fatal("Element {} of constraint {} names DOF {} of {}", e, name, d[k], num_dofs);
            group.vert_adj_element_lists[d[k]].push_back(e);
        }
        for (uint ii = 0; ii < S; ++ii)
            for (uint jj = 0; jj < S; ++jj) {
                if (ii == jj) continue;
                const uint a = d[ii], b = d[jj];
                // An element naming a DOF twice would put a diagonal entry into a pattern that
                // holds only off-diagonal blocks.
                if (a == b) input_error("Constraint topology contains a self adjacency at vertex {}.", a);
                std::vector<uint> &list = adjacency[a];
                // Elements sharing a pair, such as two faces with a common edge, share one slot.
                // The search is linear because the rows stay unsorted until all groups have been
                // added.
                if (std::find(list.begin(), list.end(), b) == list.end()) list.push_back(b);
            }
    }
    flatten_to_csr(group.vert_adj_elements, group.vert_adj_element_lists);
}

// Triplet positions of one element's ordered pairs: the column's place in the row's list
// plus the row's begin position.
template <uint S, typename Index>
std::array<uint, S * (S - 1)> find_adjacency_offset(const std::vector<std::vector<uint>> &lists,
                                                     const std::vector<uint> &csr, const Index &element) {
    std::array<uint, S * (S - 1)> out{};
    constexpr auto pairs = pair_order<S>();
    for (uint k = 0; k < pairs.size(); ++k) {
        const uint row = index_component(element, pairs[k][0]), col = index_component(element, pairs[k][1]);
        const std::vector<uint> &list = lists[row];
        const auto it = std::find(list.begin(), list.end(), col);
        if (it == list.end())
            nuvra::log_fatal("Offset in adjlist not found! pair = ({}, {}), adj_list of {} = {}", row, col, row,
                             detail::format_list(list));
        // csr[row] is an absolute position in the flat array, header included. If row 1 begins at
        // 5 and lists {0, 2}, column 2 gets 1 + 5 = 6.
        out[k] = uint(it - list.begin()) + csr[row];
    }
    return out;
}

// Works out where each off-diagonal block of each element goes among the Hessian triplets. Needs
// the final, sorted adjacency lists and the flat array made from them.
template <typename G> void fill_triplet_indices(G &group, const SimulationData<std::vector> &sim) {
    constexpr uint S = G::stride;
    constexpr uint P = S * (S - 1);
    constexpr auto pairs = pair_order<S>();
    const uint n = uint(group.indices.size());
    // Done before the early return so that an empty group drops any positions from an earlier run.
    group.triplet_indices.assign(size_t(P) * n, 0u);
    if (n == 0) return;
    parallel_for(0, n, 256, [&](uint e) {
        const std::array<uint, P> offsets =
            find_adjacency_offset<S>(sim.vert_adj_vert_lists, sim.vert_adj_verts, group.indices[e]);
        for (uint k = 0; k < P; ++k) {
            const uint ii = pairs[k][0], jj = pairs[k][1];
            const uint row = index_component(group.indices[e], ii), col = index_component(group.indices[e], jj);
            // Independent check: the sorted row list located by binary search.
            const std::vector<uint> &list = sim.vert_adj_vert_lists[row];
            // Binary search is valid only on sorted rows, so this also exposes a row that was not
            // sorted, which the linear search would not notice.
            const auto it = std::lower_bound(list.begin(), list.end(), col);
            if (it == list.end() || *it != col)
                nuvra::log_fatal(
                    "Error in init offset map: row {} cannot find adjacent col {} (eid = {}, ii = {}, jj = {})", row,
                    col, e, ii, jj);
            const uint found = uint(it - list.begin()) + sim.vert_adj_verts[row];
            if (found != offsets[k])
                nuvra::log_fatal("Error in init offset map: mismatch at eid = {}, slot = {}, pair ({}, {}) expected "
                                 "triplet_idx {}, got {}",
                                 e, k, row, col, found, offsets[k]);
            // Element e owns the range from e * P to e * P + P - 1, so parallel elements never
            // share an entry. With S = 3, P is 6 and pair 2 of element 2 lands at 14.
            group.triplet_indices[size_t(e) * P + k] = offsets[k];
        }
    });
}

}  // namespace

// Collects the DOF pairs of all groups, then sorts, checks and flattens them. Run it before
// init_hessian_layout and init_triplet_indices, which both read its result.
void init_constraint_adjacency(SimulationData<std::vector> &sim) {
    const uint D = sim.num_dofs;
    sim.vert_adj_vert_lists.assign(D, {});
    auto &adj = sim.vert_adj_vert_lists;
    add_group_adjacency("Soft Body Inertia", sim.soft_inertia, D, adj);
    add_group_adjacency("Stretch Spring", sim.stretch_spring, D, adj);
    add_group_adjacency("Stretch Face", sim.stretch_face, D, adj);
    add_group_adjacency("Bending Edge", sim.bending_edge, D, adj);
    add_group_adjacency("Stress Tet", sim.stress_tet, D, adj);
    add_group_adjacency("Affine Body Inertia", sim.abd_inertia, D, adj);
    add_group_adjacency("Affine Body Orthogonality", sim.abd_orthogonality, D, adj);
    // Sorting has to precede the flattening below: triplet positions are computed from the lists
    // but used on the flat array, so both must have the same column order.
    if (D != 0) parallel_for(0, D, 256, [&](uint d) { std::sort(adj[d].begin(), adj[d].end()); });
    for (uint d = 0; d < D; ++d)
        if (adj[d].size() > kMaxAdjacentDofs) input_error("Adjacent count out of range {}", adj[d].size());
    flatten_to_csr(sim.vert_adj_verts, adj);
}

// Gives each entry of the flat adjacency the triplet slot of the same index. The array begins with
// D + 1 row starts, so those slots stay empty. Three rows of 1, 2 and 1 neighbours have the header
// 4, 5, 7, 8, and row 1 uses slots 5 and 6.
void init_hessian_layout(SimulationData<std::vector> &sim) {
    const std::vector<uint> &csr = sim.vert_adj_verts;
    const uint D = sim.num_dofs;
    if (csr.size() < size_t(D) + 1) nuvra::log_fatal("Hessian layout: adjacency holds {} entries for {} DOFs", csr.size(), D);
    const uint nnz = uint(csr.size());
    // Rounds up to whole blocks of 256 slots: 8 becomes 256, 256 stays, 257 becomes 512. nnz
    // counts the row starts as well as the real entries.
    const uint aligned = (nnz + 255u) & ~255u;
    nuvra::log_info("Original Hessian NNZ = {}, Aligned Hessian NNZ = {}", nnz, aligned);
    sim.hessian_triplets.assign(aligned, init_matrix_triplet());
    sim.hessian_triplet_property.assign(aligned, kEmptyTripletProperty);
    if (D == 0) return;
    parallel_for(0, D, 256, [&](uint r) {
        // e_end is exclusive, while the flag function gets the inclusive last slot e_end - 1. A
        // row without neighbours never enters the loop.
        const uint e = csr[r], e_end = csr[r + 1];
        for (uint p = e; p < e_end; ++p)
            sim.hessian_triplet_property[p] = uint3(r, csr[p], block_segmented_reduce_triplet(p, e, e_end - 1));
    });
}

// Replays the segment flags block by block and returns a description of the first inconsistency,
// or nullopt if there is none. Nothing is modified.
std::optional<std::string> verify_hessian_layout(const std::vector<TripletProperty> &layout,
                                                 const std::vector<uint> &csr) {
    constexpr uint kNone = 0xffffffffu;
    const uint nnz = uint(csr.size());
    if (layout.size() % 256 != 0 || layout.size() < nnz)
        return fmt::format("Hessian layout holds {} slots for {} entries", layout.size(), nnz);
    // Inclusive slot range of a row, used only to fill in an error message.
    auto row_range = [&](uint row, uint &first, uint &last) {
        first = row + 1 < csr.size() ? csr[row] : kNone;
        last = row + 1 < csr.size() ? csr[row + 1] - 1 : kNone;
    };
    std::vector<bool> accessed(layout.size(), false);
    const uint blocks = uint(layout.size() / 256);
    for (uint blk = 0; blk < blocks; ++blk) {
        // Segment state is reset for each block, so a segment may not run across a 256-slot
        // boundary. One left open at the end of a block shows up in the final sweep, through its
        // live slots.
        uint start = kNone, end = kNone;
        bool cache[8] = {};
        for (uint p = blk * 256; p < blk * 256 + 256; ++p) {
            const uint f = layout[p].z;
            if (f & kTripletSegmentStart) {
                if (end != kNone || start != kNone) return std::string("Last segment not closed");
                start = p;
            }
            // Start is handled before end, so a slot with both flags forms a segment of length
            // one.
            if (f & kTripletSegmentEnd) {
                if (start == kNone || end != kNone) return std::string("Last segment not started");
                end = p;
            }
            if (start == kNone || end == kNone) continue;
            // Both ends are known here. Marking the slots proves that segments do not overlap and
            // lets the final sweep find gaps.
            for (uint t = start; t <= end; ++t) {
                if (accessed[t]) return fmt::format("Triplet {} has been accessed", t);
                accessed[t] = true;
            }
            const TripletProperty s = layout[start], e = layout[end];
            if (s.x != e.x) return std::string("RowIdx not match");
            const uint s_thread = start & 255u, e_thread = end & 255u;
            const uint s_warp = s_thread >> 5, e_warp = e_thread >> 5;
            const bool ms = (s.z & kTripletWarpLocal) != 0, me = (e.z & kTripletWarpLocal) != 0;
            // Both ends must state the same reduction mode, because the checks below read it from
            // the start slot only.
            if (ms != me) {
                uint first = 0, last = 0;
                row_range(s.x, first, last);
                return fmt::format("Reduce mode not match : {} - {} : (Triplet Range {} - {}) startTriplet = {} "
                                   "(threadIdx = {}, warpIdx = {}), endTriplet = {} (threadIdx = {}, warpIdx = {})",
                                   ms, me, first, last, start, s_thread, s_warp, end, e_thread, e_warp);
            }
            // Bits 8 to 15 of the end slot's flag word tell where the segment began: a lane number
            // in warp-local mode, otherwise a warp number within the block.
            const uint slot = (e.z >> 8) & 255u;
            if (ms) {
                // Positions in the same group of 32 differ only in their low five bits: 40 ^ 63 is
                // 23, so they share a warp, while 31 ^ 32 is 63, so they do not.
                if ((start ^ end) >= 32) return std::string("Not in the same warp");
                if (slot != (start & 31u)) return std::string("LaneIdx not match!!");
            } else {
                if ((start ^ end) < 32) return std::string("In the same warp");
                // A segment crossing warps claims the entry of the warp it starts in, and each of
                // the 8 entries may be claimed once per block. A segment from 40 to 100 claims
                // entry 1.
                if (cache[s_warp]) return std::string("Cache has been used");
                if (slot != s_warp)
                    return fmt::format("WarpIdx not match: startTriplet = {} (threadIdx = {}, warpIdx = {}), "
                                       "endTriplet = {} (threadIdx = {}, Desire for {})",
                                       start, s_thread, s_warp, end, e_thread, slot);
                cache[s_warp] = true;
            }
            start = end = kNone;
        }
    }
    // Catches live slots that no segment covered; the padding beyond nnz is not examined.
    for (uint p = 0; p < nnz; ++p)
        if ((layout[p].z & kTripletLive) && !accessed[p]) return fmt::format("Triplet {} has not been accessed", p);
    return std::nullopt;
}

// Depends on the lists and flat array from init_constraint_adjacency, not on the slot flags.
void init_triplet_indices(SimulationData<std::vector> &sim) {
    fill_triplet_indices(sim.stretch_spring, sim);
    fill_triplet_indices(sim.stretch_face, sim);
    fill_triplet_indices(sim.bending_edge, sim);
    fill_triplet_indices(sim.stress_tet, sim);
    fill_triplet_indices(sim.abd_inertia, sim);
    fill_triplet_indices(sim.abd_orthogonality, sim);
    // One-DOF elements have no off-diagonal blocks; the group keeps one placeholder entry.
    sim.soft_inertia.triplet_indices.assign(1, 0u);
}

}  // namespace tolv::Initializer
