#pragma once
#include "test_support.h"
// Shared fixtures of the hierarchy tests: a device with one tree record and module,
// random scenes, and a brute-force reference of the candidate pairs.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include <spdlog/sinks/stdout_sinks.h>

#include "Solver/CollisionDetector/BroadPhase/lbvh.h"
#include "nuvra/runtime.h"

namespace tolv::testing {

using nuvra::compute::BlockOrder;
using nuvra::compute::Buffer;
using nuvra::compute::BufferView;
using nuvra::compute::Device;
using nuvra::compute::Stream;

// Death tests match stderr; the default logger writes to stdout.
inline void log_to_stderr() {
    spdlog::default_logger()->sinks().push_back(std::make_shared<spdlog::sinks::stderr_sink_mt>());
}

inline Device make_device(BlockOrder order = BlockOrder::Parallel) { return tolv::test::make_cpu_device(order); }

template <typename T> Buffer<T> upload(const Device &device, Stream &stream, const std::vector<T> &host) {
    Buffer<T> b = device.create_buffer<T>(std::max<size_t>(host.size(), 1));
    if (!host.empty()) stream << b.view(0, host.size()).copy_from(host.data());
    return b;
}
template <typename T> std::vector<T> download(Stream &stream, const Buffer<T> &b, size_t count) {
    std::vector<T> host(count);
    if (count) stream << b.view(0, count).copy_to(host.data()) << nuvra::compute::synchronize();
    return host;
}

// One record and its module on a CPU device; members die module first.
struct TreeHarness {
    Device device;
    Stream stream;
    LbvhData<Buffer> data;
    LBVH lbvh;
    TreeHarness(uint n, int kind, BlockOrder order = BlockOrder::Parallel) : TreeHarness(n, kind, make_device(order)) {}
    // Another tree on the same device.
    TreeHarness(uint n, int kind, const TreeHarness &other) : TreeHarness(n, kind, other.device.share()) {}
    TreeHarness(uint n, int kind, Device dev) : device(std::move(dev)), stream(device.create_stream()) {
        allocate_lbvh_data(data, device, n, kind);
        if (n) stream << data.sa_num_leaves.copy_from(&n);
        lbvh.lbvh_data = &data;
        AsyncCompiler compiler(device);
        lbvh.compile(compiler);
    }
    uint healthy() {
        stream.synchronize();
        return data.host_is_healthy.at(0);
    }
};

// A scene: positions at two times, triangles, edges and per-vertex margins.
struct Scene {
    std::vector<float3> start, end;
    std::vector<uint3> faces;
    std::vector<uint2> edges;
    std::vector<float> d_hat, contact_offset;
};

inline void add_margins_and_motion(Scene &s, std::mt19937 &rng, bool swept, float motion, float max_margin) {
    std::uniform_real_distribution<float> u(-1.f, 1.f), m(0.f, max_margin);
    s.end = s.start;
    if (swept)
        for (float3 &p : s.end) p = p + float3(u(rng), u(rng), u(rng)) * motion;
    s.d_hat.resize(s.start.size());
    s.contact_offset.resize(s.start.size());
    for (size_t i = 0; i < s.start.size(); ++i) {
        s.d_hat[i] = m(rng);
        s.contact_offset[i] = m(rng);
    }
}

// Independent triangles of random size scattered in the unit cube.
inline Scene triangle_soup(uint num_faces, uint seed, bool swept) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> c(0.f, 1.f), d(-0.03f, 0.03f);
    Scene s;
    for (uint f = 0; f < num_faces; ++f) {
        const float3 center(c(rng), c(rng), c(rng));
        const uint b = uint(s.start.size());
        for (int k = 0; k < 3; ++k) s.start.push_back(center + float3(d(rng), d(rng), d(rng)));
        s.faces.push_back(uint3(b, b + 1, b + 2));
        s.edges.push_back(uint2(b, b + 1));
        s.edges.push_back(uint2(b + 1, b + 2));
        s.edges.push_back(uint2(b + 2, b));
    }
    add_margins_and_motion(s, rng, swept, 0.01f, 0.004f);
    return s;
}

// A folded, jittered grid of res x res vertices: shared vertices and edges.
inline Scene folded_cloth(uint res, uint seed, bool swept) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> j(-0.002f, 0.002f);
    Scene s;
    const float h = 1.0f / float(res - 1);
    for (uint y = 0; y < res; ++y)
        for (uint x = 0; x < res; ++x) {
            const float fx = float(x) * h, fy = float(y) * h;
            // Folded over itself along x so that distant parts of the sheet come close.
            const float px = fx < 0.5f ? fx : 1.0f - fx;
            const float pz = fx < 0.5f ? 0.0f : 0.01f;
            s.start.push_back(float3(px + j(rng), fy + j(rng), pz + j(rng)));
        }
    auto id = [res](uint x, uint y) { return y * res + x; };
    for (uint y = 0; y + 1 < res; ++y)
        for (uint x = 0; x + 1 < res; ++x) {
            s.faces.push_back(uint3(id(x, y), id(x + 1, y), id(x + 1, y + 1)));
            s.faces.push_back(uint3(id(x, y), id(x + 1, y + 1), id(x, y + 1)));
        }
    for (uint y = 0; y < res; ++y)
        for (uint x = 0; x < res; ++x) {
            if (x + 1 < res) s.edges.push_back(uint2(id(x, y), id(x + 1, y)));
            if (y + 1 < res) s.edges.push_back(uint2(id(x, y), id(x, y + 1)));
            if (x + 1 < res && y + 1 < res) s.edges.push_back(uint2(id(x, y), id(x + 1, y + 1)));
        }
    add_margins_and_motion(s, rng, swept, 0.004f, 0.003f);
    return s;
}

// ---- Brute-force reference ------------------------------------------------------------

struct RefBox {
    float lo[3], hi[3];
};
// v moved by m (m < 0: down) in double, as a float rounded away from v: the grown box holds
// every point within |m|, and a margin never rounds away (a box grown by m > 0 is larger).
inline float ref_grown(float v, float m) {
    const double exact = double(v) + double(m);
    float r = float(exact);
    if (m < 0.0f && (double(r) > exact || r == v)) r = std::nextafter(r, -INFINITY);
    if (m > 0.0f && (double(r) < exact || r == v)) r = std::nextafter(r, INFINITY);
    return r;
}
inline RefBox ref_box(std::initializer_list<float3> pts, float m) {
    RefBox b;
    for (int a = 0; a < 3; ++a) {
        b.lo[a] = pts.begin()->operator[](a);
        b.hi[a] = b.lo[a];
        for (const float3 &p : pts) {
            b.lo[a] = std::min(b.lo[a], p[a]);
            b.hi[a] = std::max(b.hi[a], p[a]);
        }
        b.lo[a] = ref_grown(b.lo[a], -m);
        b.hi[a] = ref_grown(b.hi[a], m);
    }
    return b;
}
// Boxes that only touch do not overlap.
inline bool ref_overlap(const RefBox &a, const RefBox &b) {
    for (int k = 0; k < 3; ++k)
        if (!(a.hi[k] > b.lo[k] && a.lo[k] < b.hi[k])) return false;
    return true;
}

inline std::vector<RefBox> ref_face_leaves(const Scene &s) {
    std::vector<RefBox> out;
    for (const uint3 &f : s.faces)
        out.push_back(ref_box({s.start[f.x], s.start[f.y], s.start[f.z], s.end[f.x], s.end[f.y], s.end[f.z]},
                              s.contact_offset[f.x]));
    return out;
}
inline std::vector<RefBox> ref_edge_leaves(const Scene &s) {
    std::vector<RefBox> out;
    for (const uint2 &e : s.edges)
        out.push_back(ref_box({s.start[e.x], s.start[e.y], s.end[e.x], s.end[e.y]}, s.contact_offset[e.x]));
    return out;
}
inline std::vector<RefBox> ref_vertex_queries(const Scene &s) {
    std::vector<RefBox> out;
    for (size_t v = 0; v < s.start.size(); ++v)
        out.push_back(ref_box({s.start[v], s.end[v]}, s.d_hat[v] + s.contact_offset[v]));
    return out;
}
inline std::vector<RefBox> ref_edge_queries(const Scene &s) {
    std::vector<RefBox> out;
    for (const uint2 &e : s.edges)
        out.push_back(
            ref_box({s.start[e.x], s.start[e.y], s.end[e.x], s.end[e.y]}, s.d_hat[e.x] + s.contact_offset[e.x]));
    return out;
}

inline ulong pair_key(uint q, uint p) { return (ulong(q) << 32) | p; }

// All (query, leaf) pairs whose boxes overlap, sorted; with `upper` only query < leaf.
inline std::vector<ulong> ref_pairs(const std::vector<RefBox> &queries, const std::vector<RefBox> &leaves,
                                    bool upper) {
    std::vector<ulong> out;
    for (uint q = 0; q < queries.size(); ++q)
        for (uint p = upper ? q + 1 : 0; p < leaves.size(); ++p)
            if (ref_overlap(queries[q], leaves[p])) out.push_back(pair_key(q, p));
    return out;
}

// The first `count` pairs of a downloaded list, sorted.
inline std::vector<ulong> sorted_pairs(const std::vector<uint> &list, size_t count) {
    std::vector<ulong> out;
    for (size_t s = 0; s < count; ++s) out.push_back(pair_key(list[2 * s], list[2 * s + 1]));
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace tolv::testing
