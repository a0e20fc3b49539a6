// Conflict-free clusters (colours) of springs, bending stencils and DOFs: members of one
// cluster never share a DOF, so they can be processed at the same time.
#include <vector>

#include "Solver/SimulationCore/initializer_sim.h"
#include "Solver/SimulationCore/initializer_sim_detail.h"
#include "Solver/Utils/csr.h"
#include "Solver/Utils/parallel_for.h"
#include "nuvra/log.h"

namespace tolv::Initializer {

using detail::index_component;

namespace {

// Greedy passes: each pass takes, in index order, every element not yet clustered that
// shares no DOF with an element already taken in the pass. block(i, blocked) marks the
// items that taking i excludes from the pass (i itself among them).
template <typename Block>
void greedy_clusters(uint n, std::vector<std::vector<uint>> &clusters, Block &&block) {
    // assigned lasts over all passes, while blocked is a fresh copy for each pass, so an element
    // excluded by a neighbour becomes available again in the next one.
    std::vector<bool> assigned(n, false);
    size_t total = 0;
    // Each pass takes at least the first unassigned element, because blocked starts out equal to
    // assigned, so the loop ends. The body runs before the test: n = 0 still appends one empty
    // cluster, which later code has to tolerate.
    do {
        std::vector<bool> blocked = assigned;
        std::vector<uint> cluster;
        for (uint i = 0; i < n; ++i) {
            if (blocked[i]) continue;
            assigned[i] = true;
            blocked[i] = true;
            cluster.push_back(i);
            // Later items of this pass see the marks at once. For chained springs (0,1), (1,2),
            // (2,3), taking spring 0 blocks spring 1, spring 2 is still free, and the passes give
            // {0, 2} and {1}.
            block(i, blocked);
        }
        total += cluster.size();
        clusters.push_back(std::move(cluster));
    } while (total < n);
}

// Finds conflicts through element_lists, the elements touching each DOF: taking an element blocks
// everything listed under any of its DOFs. The lists must therefore match indices. With no
// elements the callback never runs, so empty lists are accepted.
template <typename Index>
void cluster_elements(const std::string &name, std::vector<std::vector<uint>> &clusters,
                      const std::vector<std::vector<uint>> &element_lists, const std::vector<Index> &indices,
                      uint stride) {
    // New clusters are appended to whatever the caller passed in, so the logged count is a
    // difference.
    const size_t before = clusters.size();
    greedy_clusters(uint(indices.size()), clusters, [&](uint i, std::vector<bool> &blocked) {
        for (uint k = 0; k < stride; ++k) {
            const uint d = index_component(indices[i], k);
            // Tested before element_lists[d] is read, as the DOF number comes straight from the
            // element data.
            if (d >= element_lists.size())
                nuvra::log_fatal("Cluster {}: element {} names DOF {} of {}", name, i, d, element_lists.size());
            for (const uint j : element_lists[d]) {
                if (j >= blocked.size()) nuvra::log_fatal("Cluster {}: DOF {} lists element {}", name, d, j);
                blocked[j] = true;
            }
        }
    });
    nuvra::log_info("Cluster Count of {} = {}", name, clusters.size() - before);
}

// Running start of each cluster in cluster order, one entry longer than the cluster list. Sizes 2
// and 1 give {0, 2, 3}, so cluster k occupies prefix[k] up to but excluding prefix[k + 1].
std::vector<uint> cluster_prefix(const std::vector<std::vector<uint>> &clusters) {
    std::vector<uint> prefix(1, 0u);
    for (const auto &c : clusters) prefix.push_back(prefix.back() + uint(c.size()));
    return prefix;
}

// Copies the per-element data of every cluster member into cluster order; returns the
// number of members copied.
template <typename Copy> uint reorder(const std::vector<std::vector<uint>> &clusters, Copy &&copy) {
    // offset is the first output position of the current cluster. Each t writes its own position
    // offset + t, so the parallel copies do not collide, and offset moves on only after the
    // cluster's copies have been issued.
    uint offset = 0;
    for (const auto &cluster : clusters) {
        const uint c = uint(cluster.size());
        if (c == 0) continue;
        parallel_for(0, c, 256, [&](uint t) { copy(offset + t, cluster[t]); });
        offset += c;
    }
    return offset;
}

}  // namespace

// Two-DOF form, for springs; the stride has to equal the number of components in the index type.
void cluster_constraints(const std::string &name, std::vector<std::vector<uint>> &clusters,
                         const std::vector<std::vector<uint>> &element_lists, const std::vector<uint2> &indices) {
    cluster_elements(name, clusters, element_lists, indices, 2);
}

void cluster_constraints(const std::string &name, std::vector<std::vector<uint>> &clusters,
                         const std::vector<std::vector<uint>> &element_lists, const std::vector<uint4> &indices) {
    cluster_elements(name, clusters, element_lists, indices, 4);
}

// Colours the DOFs themselves. Taking i blocks only the items that i lists, so the adjacency must
// be symmetric: if j listed i but i did not list j, both could land in one cluster.
void cluster_vertices(const std::vector<std::vector<uint>> &adjacency, std::vector<std::vector<uint>> &clusters,
                      std::vector<uint> &prefix) {
    const size_t before = clusters.size();
    greedy_clusters(uint(adjacency.size()), clusters, [&](uint i, std::vector<bool> &blocked) {
        for (const uint j : adjacency[i]) {
            if (j >= blocked.size()) nuvra::log_fatal("Cluster vertices: item {} lists {} of {}", i, j, blocked.size());
            blocked[j] = true;
        }
    });
    // The prefix is rebuilt from 0 and covers only the clusters added by this call, unlike
    // clusters, which may already hold others.
    prefix.assign(1, 0u);
    for (size_t k = before; k < clusters.size(); ++k) prefix.push_back(prefix.back() + uint(clusters[k].size()));
}

// Needs init_constraint_adjacency to have run, since that fills both the per-DOF element lists and
// the DOF adjacency used here. Builds the three colourings, then copies spring and bending data
// into cluster order so that a cluster is one contiguous range.
void init_constraint_clusters(SimulationData<std::vector> &sim) {
    const auto &springs = sim.stretch_spring;
    const auto &bending = sim.bending_edge;
    const uint D = sim.num_dofs;

    std::vector<std::vector<uint>> spring_clusters, bending_clusters, vert_clusters;
    cluster_constraints("Distance  Spring Constraint", spring_clusters, springs.vert_adj_element_lists,
                        springs.indices);
    cluster_constraints("Bending   Angle  Constraint", bending_clusters, bending.vert_adj_element_lists,
                        bending.indices);
    sim.num_spring_clusters = uint(spring_clusters.size());
    sim.num_bending_clusters = uint(bending_clusters.size());
    // These prefixes start at 0 and address the clustered_* arrays below; the flattened cluster
    // lists instead carry the original element numbers.
    sim.spring_cluster_prefix = cluster_prefix(spring_clusters);
    sim.bending_cluster_prefix = cluster_prefix(bending_clusters);
    flatten_to_csr(sim.spring_clusters, spring_clusters);
    flatten_to_csr(sim.bending_clusters, bending_clusters);

    sim.vert_cluster_values.assign(size_t(12) * D, 0.0f);
    sim.vert_cluster_matrices.assign(D, XMatrix<4, 3>{});

    cluster_vertices(sim.vert_adj_vert_lists, vert_clusters, sim.vert_cluster_prefix);
    sim.num_vert_clusters = uint(vert_clusters.size());
    flatten_to_csr(sim.vert_clusters, vert_clusters);
    // Inverse of the cluster lists: DOF to cluster number. A DOF is in exactly one cluster, so the
    // parallel writes hit distinct entries.
    sim.vert_cluster_id.assign(D, 0u);
    for (uint k = 0; k < sim.num_vert_clusters; ++k) {
        const std::vector<uint> &cluster = vert_clusters[k];
        // With no DOFs the single cluster is empty and there is nothing to number.
        if (cluster.empty()) continue;
        parallel_for(0, uint(cluster.size()), 256, [&](uint t) { sim.vert_cluster_id[cluster[t]] = k; });
    }

    const uint ns = uint(springs.indices.size());
    sim.clustered_spring_indices.assign(ns, uint2(0u, 0u));
    sim.clustered_spring_rest_length.assign(ns, 0.0f);
    sim.clustered_spring_values.assign(ns, 0.0f);
    // pos is the place in cluster order and s the original spring. Clusters {0, 2} and {1} store
    // springs 0, 2, 1 at positions 0, 1, 2.
    const uint spring_count = reorder(spring_clusters, [&](uint pos, uint s) {
        sim.clustered_spring_indices[pos] = springs.indices[s];
        sim.clustered_spring_rest_length[pos] = springs.rest_length[s];
    });
    // A smaller count would leave the zero-filled entries from the assigns above in use as springs
    // joining DOF 0 to itself.
    if (spring_count != ns) nuvra::log_fatal("Sum of Mass Spring Cluster Is Not Equal  Than Orig");

    const uint nb = uint(bending.indices.size());
    sim.clustered_bending_indices.assign(nb, uint4(0u, 0u, 0u, 0u));
    sim.clustered_bending_rest_angle.assign(nb, 0.0f);
    // Identity is only a fill value; reorder overwrites every entry when the count check below
    // holds.
    sim.clustered_bending_quadratic_form.assign(nb, float4x4::identity());
    sim.clustered_bending_values.assign(nb, 0.0f);
    const uint bending_count = reorder(bending_clusters, [&](uint pos, uint s) {
        sim.clustered_bending_indices[pos] = bending.indices[s];
        sim.clustered_bending_rest_angle[pos] = bending.rest_angle[s];
        sim.clustered_bending_quadratic_form[pos] = bending.quadratic_form[s];
    });
    if (bending_count != nb) nuvra::log_fatal("Sum of Bending Cluster Is Not Equal Than Orig");
}

// Counts are copied unconditionally but arrays only for groups that have elements. A scene without
// springs thus still reports one spring cluster, the empty one, while its spring buffers are left
// untouched.
void upload_constraint_clusters(nuvra::compute::Device &device, nuvra::compute::Stream &stream,
                                const SimulationData<std::vector> &h, SimulationData<nuvra::compute::Buffer> &d) {
    d.num_spring_clusters = h.num_spring_clusters;
    d.num_bending_clusters = h.num_bending_clusters;
    d.num_vert_clusters = h.num_vert_clusters;
    if (!h.clustered_spring_indices.empty()) {
        detail::upload_array(device, stream, h.clustered_spring_indices, d.clustered_spring_indices);
        detail::upload_array(device, stream, h.clustered_spring_rest_length, d.clustered_spring_rest_length);
        detail::upload_array(device, stream, h.spring_clusters, d.spring_clusters);
        detail::upload_array(device, stream, h.spring_cluster_prefix, d.spring_cluster_prefix);
        detail::upload_array(device, stream, h.clustered_spring_values, d.clustered_spring_values);
    }
    if (!h.clustered_bending_indices.empty()) {
        detail::upload_array(device, stream, h.clustered_bending_indices, d.clustered_bending_indices);
        detail::upload_array(device, stream, h.clustered_bending_rest_angle, d.clustered_bending_rest_angle);
        detail::upload_array(device, stream, h.clustered_bending_quadratic_form, d.clustered_bending_quadratic_form);
        detail::upload_array(device, stream, h.bending_clusters, d.bending_clusters);
        detail::upload_array(device, stream, h.bending_cluster_prefix, d.bending_cluster_prefix);
        detail::upload_array(device, stream, h.clustered_bending_values, d.clustered_bending_values);
    }
    // cluster_vertices always leaves at least the leading 0 in the prefix, so this tests whether
    // the colouring was built, not whether there are DOFs.
    if (!h.vert_cluster_prefix.empty()) {
        detail::upload_array(device, stream, h.vert_cluster_prefix, d.vert_cluster_prefix);
        detail::upload_array(device, stream, h.vert_clusters, d.vert_clusters);
        detail::upload_array(device, stream, h.vert_cluster_id, d.vert_cluster_id);
        detail::upload_array(device, stream, h.vert_cluster_values, d.vert_cluster_values);
        detail::upload_array(device, stream, h.vert_cluster_matrices, d.vert_cluster_matrices);
    }
}

}  // namespace tolv::Initializer
