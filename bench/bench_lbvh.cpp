// Face and edge hierarchies on a cloth of 256 x 256 vertices: build, refit and query
// throughput (candidates per second), and the brute-force all-pairs box test that the
// queries replace.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cmath>
#include <memory>
#include <vector>

#include "Solver/CollisionDetector/BroadPhase/lbvh.h"
#include "Solver/Utils/parallel_for.h"
#include "nuvra/runtime.h"

using namespace tolv;
using nuvra::compute::Buffer;
using nuvra::compute::Device;
using nuvra::compute::Stream;

namespace {

// Times tree building, refitting and candidate queries on a generated cloth sheet, then counts the
// same candidates by testing all box pairs. One lazily built fixture holds the sheet, its device
// buffers and the two trees, and the benchmarks share it, so a run starts from whatever boxes the
// previous one left. A tree must be built before it is refitted, and refitted with the matching
// motion before it is queried. The all-pairs run doubles as a correctness check, because its count
// must equal the tree's.
constexpr uint kRes = 256;

// A wavy sheet with a slight per-frame motion, the margins of a typical cloth scene.
struct ClothScene {
    // Start and end positions of the frame, index for index; a swept box covers a primitive at
    // both.
    std::vector<float3> x0, x1;
    std::vector<uint3> faces;
    std::vector<uint2> edges;
    std::vector<float> d_hat, contact_offset;
    ClothScene() {
        // Vertex spacing of the unit sheet, 1/255; the motion and both margins scale with it.
        const float h = 1.0f / float(kRes - 1);
        for (uint y = 0; y < kRes; ++y)
            for (uint x = 0; x < kRes; ++x) {
                const float fx = float(x) * h, fy = float(y) * h;
                const float3 p(fx, fy, 0.05f * std::sin(12.0f * fx) * std::cos(9.0f * fy));
                x0.push_back(p);
                x1.push_back(p + float3(0.f, 0.f, -0.3f * h));
            }
        auto id = [](uint x, uint y) { return y * kRes + x; };
        for (uint y = 0; y + 1 < kRes; ++y)
            for (uint x = 0; x + 1 < kRes; ++x) {
                // The two triangles of a cell share the diagonal from (x, y) to (x+1, y+1). With
                // 255 x 255 cells this gives 130050 faces.
                faces.push_back(uint3(id(x, y), id(x + 1, y), id(x + 1, y + 1)));
                faces.push_back(uint3(id(x, y), id(x + 1, y + 1), id(x, y + 1)));
            }
        for (uint y = 0; y < kRes; ++y)
            for (uint x = 0; x < kRes; ++x) {
                // An edge is emitted only from its lower-index end, so none appears twice: 65280
                // along x, 65280 along y and 65025 diagonals, 195585 in all.
                if (x + 1 < kRes) edges.push_back(uint2(id(x, y), id(x + 1, y)));
                if (y + 1 < kRes) edges.push_back(uint2(id(x, y), id(x, y + 1)));
                // Must follow the same diagonal as the face split, or the edge list would not
                // match the triangle borders.
                if (x + 1 < kRes && y + 1 < kRes) edges.push_back(uint2(id(x, y), id(x + 1, y + 1)));
            }
        d_hat.assign(x0.size(), 0.25f * h);
        contact_offset.assign(x0.size(), 0.25f * h);
    }
};

template <typename T> Buffer<T> upload(const Device &device, Stream &stream, const std::vector<T> &host) {
    Buffer<T> b = device.create_buffer<T>(host.size());
    stream << b.copy_from(host.data());
    return b;
}

// The LBVH modules keep pointers to face_data and edge_data in this object, so it must stay at one
// address; setup() holds it by pointer. Members are destroyed in reverse order, so buffers go
// before the stream and the device.
struct Setup {
    ClothScene scene;
    Device device;
    Stream stream;
    Buffer<float3> x0, x1;
    Buffer<uint3> faces;
    Buffer<uint2> edges;
    Buffer<float> d_hat, contact_offset;
    Buffer<uint> counters, list;
    LbvhData<Buffer> face_data, edge_data;
    LBVH face, edge;

    Setup() {
        nuvra::compute::Context ctx("");
        device = ctx.create_device("cpu");
        stream = device.create_stream();
        x0 = upload(device, stream, scene.x0);
        x1 = upload(device, stream, scene.x1);
        faces = upload(device, stream, scene.faces);
        edges = upload(device, stream, scene.edges);
        d_hat = upload(device, stream, scene.d_hat);
        contact_offset = upload(device, stream, scene.contact_offset);
        // Queries use slots 2, 3 and 4 only, one for each query kind.
        counters = device.create_buffer<uint>(8);
        // Room for 33554432 uints (128 MiB), shared by the three query kinds.
        list = device.create_buffer<uint>(2 * (size_t(1) << 24));
        for (auto [data, module, n, kind] : {std::tuple{&face_data, &face, uint(scene.faces.size()), 1},
                                             std::tuple{&edge_data, &edge, uint(scene.edges.size()), 2}}) {
            allocate_lbvh_data(*data, device, n, kind);
            stream << data->sa_num_leaves.copy_from(&n);
            module->lbvh_data = data;
            AsyncCompiler compiler(device);
            module->compile(compiler);
        }
        build();
        refit(true);
    }
    // construct_tree is given no positions, so it depends on the reduce pass queued before it on
    // the same stream. Only the start positions x0 shape the tree.
    void build() {
        face.reduce_face_aabb(stream, x0, faces);
        edge.reduce_edge_aabb(stream, x0, edges);
        face.construct_tree(stream);
        edge.construct_tree(stream);
        stream.synchronize();
    }
    // Leaf boxes come first because refit takes no geometry and only carries them up the existing
    // tree. Without sweep, x0 is passed as both start and end, so the boxes cover the rest pose
    // alone. The leaves get contact_offset; d_hat is added on the query side.
    void refit(bool swept) {
        face.update_face_leaf_aabb(stream, contact_offset, x0, swept ? x1 : x0, faces);
        face.refit(stream);
        edge.update_edge_leaf_aabb(stream, contact_offset, x0, swept ? x1 : x0, edges);
        edge.refit(stream);
        stream.synchronize();
    }
    // Runs one query into the shared list; returns its candidate count.
    uint query(int which, bool swept) {
        const uint zero[8] = {};
        // Clears the counts of the previous query, which would otherwise add to this one.
        stream << counters.copy_from(zero);
        const auto end = swept ? x1.view() : x0.view();
        if (which == 0) face.broad_phase_query_vf(stream, x0, end, counters.view(2, 1), list, d_hat, contact_offset);
        if (which == 1)
            edge.broad_phase_query_ee(stream, x0, end, edges, counters.view(3, 1), list, d_hat, contact_offset);
        if (which == 2)
            face.broad_phase_query_ef(stream, x0, end, edges, counters.view(4, 1), list, d_hat, contact_offset);
        uint host[8];
        // The host array may be read only after this synchronize has completed the copy.
        stream << counters.copy_to(host) << nuvra::compute::synchronize();
        // Slot 2 + which matches the views passed above: edge-edge, which = 1, reads slot 3.
        return host[2 + which];
    }
};

Setup &setup() {
    // Constructed on the first call, which benchmarks make ahead of their timed loop, so the setup
    // cost stays out of the results.
    static std::unique_ptr<Setup> s = std::make_unique<Setup>();
    return *s;
}

void BM_Build(benchmark::State &state) {
    Setup &s = setup();
    const bool faces = state.range(0) == 0;
    for (auto _ : state) {
        if (faces) {
            s.face.reduce_face_aabb(s.stream, s.x0, s.faces);
            s.face.construct_tree(s.stream);
        } else {
            s.edge.reduce_edge_aabb(s.stream, s.x0, s.edges);
            s.edge.construct_tree(s.stream);
        }
        // Waits inside the loop, so the time covers the finished work and not just its submission.
        s.stream.synchronize();
    }
    state.SetItemsProcessed(state.iterations() * (faces ? s.scene.faces.size() : s.scene.edges.size()));
    state.SetLabel(faces ? "face tree" : "edge tree");
}
// Wall time is used because the work may run on threads other than the one being measured.
BENCHMARK(BM_Build)->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_Refit(benchmark::State &state) {
    Setup &s = setup();
    const bool faces = state.range(0) == 0;
    for (auto _ : state) {
        if (faces) {
            // Always the swept boxes, on the tree topology left by the last build.
            s.face.update_face_leaf_aabb(s.stream, s.contact_offset, s.x0, s.x1, s.faces);
            s.face.refit(s.stream);
        } else {
            s.edge.update_edge_leaf_aabb(s.stream, s.contact_offset, s.x0, s.x1, s.edges);
            s.edge.refit(s.stream);
        }
        s.stream.synchronize();
    }
    state.SetItemsProcessed(state.iterations() * (faces ? s.scene.faces.size() : s.scene.edges.size()));
    state.SetLabel(faces ? "face tree, leaves + refit" : "edge tree, leaves + refit");
}
BENCHMARK(BM_Refit)->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMillisecond);

const char *kQueryName[3] = {"vertex-face", "edge-edge", "edge-face"};

// range(0): 0 vertex-face, 1 edge-edge, 2 edge-face; range(1): swept.
void BM_Query(benchmark::State &state) {
    Setup &s = setup();
    const int which = int(state.range(0));
    const bool swept = state.range(1) != 0;
    // Untimed, and needed because an earlier benchmark may have left boxes of the other motion
    // kind or a freshly rebuilt tree.
    s.refit(swept);
    uint count = 0;
    for (auto _ : state) count = s.query(which, swept);
    // The scene does not change between iterations, so the last count stands for all of them.
    state.SetItemsProcessed(int64_t(state.iterations()) * count);
    state.counters["candidates"] = count;
    state.SetLabel(std::string(kQueryName[which]) + (swept ? ", swept" : ", static"));
}
BENCHMARK(BM_Query)->ArgsProduct({{0, 1, 2}, {0, 1}})->UseRealTime()->Unit(benchmark::kMillisecond);

// All query primitives against all leaf boxes on every core, without a hierarchy.
void BM_BruteForce(benchmark::State &state) {
    Setup &s = setup();
    const int which = int(state.range(0));
    const ClothScene &c = s.scene;
    // Bounds of the points, grown by m on all sides. Queries pass d_hat + contact_offset and
    // leaves contact_offset, so two boxes overlap on an axis when the gap between their points is
    // below 0.25h + 0.25h + 0.25h = 0.75h.
    auto box = [](std::initializer_list<float3> pts, float m, float3 &lo, float3 &hi) {
        lo = hi = *pts.begin();
        for (const float3 &p : pts) {
            lo = nuvra::min(lo, p);
            hi = nuvra::max(hi, p);
        }
        lo = lo - float3(m, m, m);
        hi = hi + float3(m, m, m);
    };
    // Queries and leaves of the swept pass.
    std::vector<float3> qlo, qhi, llo, lhi;
    const size_t nq = which == 0 ? c.x0.size() : c.edges.size();
    const size_t nl = which == 1 ? c.edges.size() : c.faces.size();
    qlo.resize(nq), qhi.resize(nq), llo.resize(nl), lhi.resize(nl);
    for (size_t q = 0; q < nq; ++q) {
        if (which == 0) box({c.x0[q], c.x1[q]}, c.d_hat[q] + c.contact_offset[q], qlo[q], qhi[q]);
        else {
            const uint2 e = c.edges[q];
            // Taking the margin of the first endpoint is enough here, since the scene gives all
            // vertices the same values.
            box({c.x0[e.x], c.x0[e.y], c.x1[e.x], c.x1[e.y]}, c.d_hat[e.x] + c.contact_offset[e.x], qlo[q], qhi[q]);
        }
    }
    for (size_t l = 0; l < nl; ++l) {
        if (which == 1) {
            const uint2 e = c.edges[l];
            box({c.x0[e.x], c.x0[e.y], c.x1[e.x], c.x1[e.y]}, c.contact_offset[e.x], llo[l], lhi[l]);
        } else {
            const uint3 f = c.faces[l];
            box({c.x0[f.x], c.x0[f.y], c.x0[f.z], c.x1[f.x], c.x1[f.y], c.x1[f.z]}, c.contact_offset[f.x], llo[l],
                lhi[l]);
        }
    }
    TaskScheduler scheduler;
    scheduler.bind();
    uint64_t count = 0;
    for (auto _ : state) {
        std::atomic<uint64_t> total{0};
        parallel_for(0, uint32_t(nq), 256, [&](uint32_t q) {
            uint64_t local = 0;
            // Edge-edge starts after q, so an unordered pair is tested once and no edge meets
            // itself: 4 edges give 3 + 2 + 1 = 6 tests. The comparisons are strict, so boxes that
            // merely touch do not count, while primitives sharing a vertex do.
            for (uint32_t l = which == 1 ? q + 1 : 0; l < nl; ++l)
                local += lhi[l].x > qlo[q].x && lhi[l].y > qlo[q].y && lhi[l].z > qlo[q].z && llo[l].x < qhi[q].x &&
                         llo[l].y < qhi[q].y && llo[l].z < qhi[q].z;
            // Adding once per query keeps threads off the shared counter during the inner loop.
            // Relaxed order suffices because only the sum matters.
            total.fetch_add(local, std::memory_order_relaxed);
        });
        count = total.load();
    }
    scheduler.unbind();
    // The brute force used swept boxes, so the tree needs them too before the counts can be
    // compared.
    s.refit(true);
    const uint tree_count = s.query(which, true);
    if (tree_count != count) state.SkipWithError("the hierarchy and the brute force disagree");
    state.counters["candidates"] = double(count);
    // For vertex-face this is 65536 x 130050, about 8.5 billion tests, which is why a single
    // iteration is requested below.
    state.counters["box_tests"] = double(which == 1 ? nq * (nq - 1) / 2 : nq * nl);
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(count));
    state.SetLabel(std::string(kQueryName[which]) + ", swept, all pairs");
}
BENCHMARK(BM_BruteForce)->Arg(0)->Arg(1)->Arg(2)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
