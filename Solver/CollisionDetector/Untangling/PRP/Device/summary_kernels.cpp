// Kernels over the hits that cluster culling kept: the per-task shadow summary computed
// for debug statistics.
#include "Solver/CollisionDetector/Untangling/PRP/Device/shaders.h"
#include "Solver/CollisionDetector/Untangling/PRP/Device/hit_math.h"

namespace tolv {

using namespace prp;
using nuvra::compute::atomic_fetch_add;
using nuvra::compute::atomic_fetch_max;
using nuvra::compute::atomic_fetch_min;

namespace {

// Serves twice: as the smallest divisor in inv_mass_term, so that a zero mass gives a large finite
// term instead of infinity, and as the summed inverse mass that device_summary must exceed before
// it divides by it.
constexpr float kMassFloor = 1e-8f;
constexpr float kDepthOffset = 0.003f;  // added to the depth in the squared-depth terms

float inv_mass_term(float w, View<float> masses, uint p) { return w * w / std::max(masses[p], kMassFloor); }

// Boundary hops of one vertex folded into the summary: `near_row` feeds lanes (x or y),
// `far_row` lanes (z or w) of the frontier minima and maxima.
void fold_hops(PRPDeviceComboSummary &s, View<uint> hops, size_t near_row, size_t far_row, uint p, uint near_lane,
               uint far_lane) {
    const uint h_near = hops[near_row + p], h_far = hops[far_row + p];
    // kNone marks a vertex without a hop count. It has to be skipped because it would win the
    // maximum and hide the real hop counts.
    if (h_near != kNone) {
        atomic_fetch_min(s.frontier0[near_lane], h_near);
        atomic_fetch_max(s.frontier1[near_lane], h_near);
    }
    if (h_far != kNone) {
        atomic_fetch_min(s.frontier0[far_lane], h_far);
        atomic_fetch_max(s.frontier1[far_lane], h_far);
    }
}

}  // namespace

// Only builds the two kernels; nothing is dispatched here. clear_combo_summaries has to run before
// device_summary, which only accumulates into what it finds in the summaries.
void DevicePRPPrecomputeShaders::compile_summary_kernels(AsyncCompiler &compiler) {
    const nuvra::compute::Device &device = compiler.device;

    clear_combo_summaries = device.compile([](uint i, View<PRPDeviceComboSummary> summaries, uint task_count) {
        if (i >= task_count) return;
        // The record is read, changed and written back whole, so fields other than the five reset
        // below keep their values.
        PRPDeviceComboSummary s = summaries[i];
        s.counts0 = uint4(0u);
        s.eval0 = float4(0.0f);
        s.eval1 = float4(0.0f);
        // The minima start at kNone and the maxima at 0, so the first real hop replaces the
        // minimum. A lane that received no hop still reads kNone and 0 afterwards.
        s.frontier0 = uint4(kNone);
        s.frontier1 = uint4(0u);
        summaries[i] = s;
    });

    device_summary = device.compile(
        [](uint i, View<uint2> exact_hits, View<float4> exact_attrs, View<uint> exact_task, View<uint> hit_flags,
           View<float3> task_directions, View<uint> task_boundary_hops, View<uint3> faces, View<uint2> edges,
           View<float3> /*positions*/, View<float> vertex_areas, View<float> edge_areas, View<float> face_areas,
           View<float> vertex_masses, View<float3> vertex_normals, View<float3> edge_normals, View<float3> face_normals,
           View<PRPDeviceComboSummary> summaries, uint vertex_count, uint hit_count) {
            if (i >= hit_count || hit_flags[i] == 0) return;
            const HitWord h = decode_hit(exact_hits[i]);
            const float4 attr = exact_attrs[i];
            const float u = attr.x, v = attr.y, t = attr.z;
            const uint k = exact_task[i];
            const float3 d = task_directions[k];
            const float tp = t + kDepthOffset;

            // Source area, absolute cosine between source normal and task direction, and effective
            // inverse mass. For a VF hit with u = v = 0.25 and unit masses, m = 1 + 0.25 + 0.0625
            // + 0.0625 = 1.375.
            float a, c, m;
            if (h.kind == kKindVF) {
                const uint3 f = faces[h.dst];
                a = vertex_areas[h.src];
                c = std::fabs(dot(vertex_normals[h.src], d));
                m = inv_mass_term(1.0f, vertex_masses, h.src) + inv_mass_term(1.0f - u - v, vertex_masses, f.x) +
                    inv_mass_term(u, vertex_masses, f.y) + inv_mass_term(v, vertex_masses, f.z);
            } else if (h.kind == kKindEE) {
                const uint2 ea = edges[h.src], eb = edges[h.dst];
                a = edge_areas[h.src];
                c = std::fabs(dot(edge_normals[h.src], d));
                m = inv_mass_term(1.0f - u, vertex_masses, ea.x) + inv_mass_term(u, vertex_masses, ea.y) +
                    inv_mass_term(1.0f - v, vertex_masses, eb.x) + inv_mass_term(v, vertex_masses, eb.y);
            } else {
                const uint3 f = faces[h.src];
                a = face_areas[h.src];
                c = std::fabs(dot(face_normals[h.src], d));
                m = inv_mass_term(1.0f - u - v, vertex_masses, f.x) + inv_mass_term(u, vertex_masses, f.y) +
                    inv_mass_term(v, vertex_masses, f.z) + inv_mass_term(1.0f, vertex_masses, h.dst);
            }
            // Squared offset depth over inverse mass. With t = 0.007 and m = 1.375 this is 0.01 *
            // 0.01 / 1.375, about 7.3e-5; a vanishing m yields 0 instead of a huge quotient.
            const float q = m > kMassFloor ? tp * tp / m : 0.0f;

            // Many hits can share task k and run concurrently, so the summary is taken by
            // reference and changed only through atomics.
            PRPDeviceComboSummary &s = summaries[k];
            atomic_fetch_add(s.counts0.x, 1u);
            if (h.kind == kKindVF)
                atomic_fetch_add(s.counts0.y, 1u);
            else if (h.kind == kKindEE)
                atomic_fetch_add(s.counts0.z, 1u);
            else
                atomic_fetch_add(s.counts0.w, 1u);
            atomic_fetch_add(s.eval0.x, a * c * t);
            atomic_fetch_max(s.eval0.y, t);
            atomic_fetch_add(s.eval0.z, a);
            atomic_fetch_add(s.eval0.w, a);
            atomic_fetch_add(s.eval1.x, a * tp * tp);
            atomic_fetch_add(s.eval1.y, q);
            atomic_fetch_add(s.eval1.z, q);

            // Source-side vertices: row 0 into lanes x, row 1 into z; target-side vertices:
            // row 1 into y, row 0 into w.
            const size_t row0 = size_t(2 * k) * vertex_count, row1 = size_t(2 * k + 1) * vertex_count;
            // Each task owns two consecutive rows of vertex_count hops: task 3 with 1000 vertices
            // starts them at 6000 and 7000. The offsets are multiplied as size_t so that large
            // scenes do not wrap 32 bits.
            const SideVertices src = source_vertices(h, faces, edges);
            const SideVertices dst = target_vertices(h, faces, edges);
            // For a source vertex with hops 2 in row 0 and 7 in row 1, lane x is offered 2 and
            // lane z 7. The swapped rows on the next line offer a target vertex's 7 to y and its 2
            // to w.
            for (uint j = 0; j < src.n; ++j) fold_hops(s, task_boundary_hops, row0, row1, src.v[j], 0, 2);
            for (uint j = 0; j < dst.n; ++j) fold_hops(s, task_boundary_hops, row1, row0, dst.v[j], 1, 3);
        });
}

}  // namespace tolv
