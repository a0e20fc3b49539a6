// The straight-motion test of a committed frame: one kernel thread per vertex-face or
// edge-edge candidate of a broad phase swept from the frame's start to its end positions.
#include "Solver/CollisionDetector/NarrowPhase/narrow_phase.h"
#include "Solver/CollisionDetector/NarrowPhase/straight_motion.h"
#include "nuvra/atomic.h"
#include "nuvra/log.h"

namespace tolv {

namespace {

using nuvra::compute::Stream;

// Counts a pair that passes through; the first one counted leaves its representative
// vertices in words 1 and 2.
void count_motion_crossing(const MotionCrossingArgs &a, uint v0, uint v1) {
    if (nuvra::compute::atomic_fetch_add(a.words[0], 1u) != 0) return;
    a.words[1] = v0;
    a.words[2] = v1;
}

// The candidate's two element indices, or false for one the intersection filter marked.
bool motion_candidate(const MotionCrossingArgs &a, uint i, uint &left, uint &right) {
    const uint p = i + a.offset;
    const uint w0 = a.candidates[2 * p], w1 = a.candidates[2 * p + 1];
    left = w0 & kCandidateIndexMask;
    right = w1 & kCandidateIndexMask;
    return ((w0 | w1) & kCandidateFilterMarks) == 0;
}

// Whether the pair's straight motion counts: it passes the other side, and where the
// bodies' sizes are asked for, over a motion long against them.
bool motion_counts(const MotionCrossingArgs &a, bool vf, const float3 (&start)[4], const float3 (&end)[4], uint left,
                   uint right) {
    if (!(a.body_fraction > 0.0f)) return !straight_motion_keeps_apart(vf, start, end);
    const double least = double(a.body_fraction) * double(std::fmin(a.body_size[left], a.body_size[right]));
    return inertial_path_passes(vf, start, end, least);
}

uint word_or_zero(const std::vector<uint> &v, size_t i) { return i < v.size() ? v[i] : 0u; }

}  // namespace

void NarrowPhasesDetector::compile_motion_crossing(AsyncCompiler &compiler) {
    const nuvra::compute::Device &device = compiler.device;
    vf_motion_crossing_kernel = device.compile([](uint i, MotionCrossingArgs a) {
        uint v = 0, fid = 0;
        if (!motion_candidate(a, i, v, fid)) return;
        const uint3 f = a.faces[fid];
        if (vf_candidate_skipped(a.vert_property, v, f)) return;
        const float3 start[4] = {a.start[v], a.start[f.x], a.start[f.y], a.start[f.z]};
        const float3 end[4] = {a.end[v], a.end[f.x], a.end[f.y], a.end[f.z]};
        if (motion_counts(a, true, start, end, v, f.x)) count_motion_crossing(a, v, f.x);
    });
    ee_motion_crossing_kernel = device.compile([](uint i, MotionCrossingArgs a) {
        uint l = 0, r = 0;
        if (!motion_candidate(a, i, l, r)) return;
        const uint2 ea = a.edges[l], eb = a.edges[r];
        if (ee_candidate_skipped(a.vert_property, ea, eb)) return;
        const float3 start[4] = {a.start[ea.x], a.start[ea.y], a.start[eb.x], a.start[eb.y]};
        const float3 end[4] = {a.end[ea.x], a.end[ea.y], a.end[eb.x], a.end[eb.y]};
        if (motion_counts(a, false, start, end, ea.x, eb.x)) count_motion_crossing(a, ea.x, eb.x);
    });
    motion_crossing_words = device.create_buffer<uint>(3);
}

std::array<uint, 3> NarrowPhasesDetector::count_motion_crossings(Stream &stream, View<float3> start, View<float3> end,
                                                                 View<uint3> faces, View<uint2> edges,
                                                                 View<VertexProperty> vert_property,
                                                                 View<float> body_size, float body_fraction) {
    stream << fill_zero_uint_kernel(motion_crossing_words.view()).dispatch(3);
    MotionCrossingArgs a{{},    start, end, faces, edges, vert_property, motion_crossing_words.view(),
                         body_size, body_fraction};
    const auto run = [&](const Shader<MotionCrossingArgs> &kernel, const nuvra::compute::Buffer<uint> &list, uint n) {
        if (uint64_t(n) * 2 > list.size())
            nuvra::log_fatal("count_motion_crossings: {} candidates counted for a list of {} words", n, list.size());
        a.candidates = list.view();
        dispatch_in_chunks(n, [&](uint count, uint offset) {
            a.offset = offset;
            stream << kernel(a).dispatch(count);
        });
    };
    const std::vector<uint> &counts = host_collision_data->broad_phase_collision_count;
    run(vf_motion_crossing_kernel, collision_data->broad_phase_list_vf, word_or_zero(counts, 2));
    run(ee_motion_crossing_kernel, collision_data->broad_phase_list_ee, word_or_zero(counts, 3));
    std::array<uint, 3> words{};
    stream << motion_crossing_words.view().copy_to(words.data()) << nuvra::compute::synchronize();
    return words;
}

}  // namespace tolv
