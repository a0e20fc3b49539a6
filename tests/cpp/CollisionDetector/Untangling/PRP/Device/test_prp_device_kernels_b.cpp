// PRP device kernels of the hit graph and cluster culling: keyed primitive tables,
// product and solid-interior unions, union-find upkeep, per-root tables, coverage,
// canonical keys, per-task selection and per-task summaries. Kernels are
// driven on hand-built arrays over small meshes and checked against brute force.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <numeric>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "Solver/CollisionDetector/Untangling/PRP/Device/shaders.h"
#include "Solver/CollisionDetector/Untangling/PRP/Device/hit_math.h"
#include "Solver/CollisionDetector/Untangling/PRP/hit_records.h"
#include "Solver/SimulationCore/initializer_mesh.h"
#include "sim_test_scenes.h"
#include "test_support.h"

using namespace tolv;
using nuvra::compute::BlockOrder;
using nuvra::compute::Buffer;
using prp::kNone;

namespace {

// Kind codes stored in the top two bits of a hit's first word. Two bits leave room for a fourth
// value, 3, which no constant names; some tests feed it to the kernels on purpose.
constexpr uint VF = 0, EE = 1, FV = 2;

// Packs the kind into bits 30-31 and the source id into the 30 bits below it, with the target id
// alone in the second word. For example hit_word(EE, 5, 33) is (0x40000005, 33). The source id is
// not masked, so it must stay below 2^30 or it would change the kind.
uint2 hit_word(uint kind, uint src, uint dst) { return uint2((kind << 30) | src, dst); }

// Entry i holds i. As a parent array this is a forest in which each hit is its own root, so it
// serves both as a starting forest and as the expected result when no union may happen. It also
// maps task t to contour t.
std::vector<uint> identity(size_t n) {
    std::vector<uint> p(n);
    std::iota(p.begin(), p.end(), 0u);
    return p;
}

// Random hits of all three kinds on the 4 x 4 cloth grid (16 vertices, 18 faces, 33
// edges), spread over `tasks` tasks.
void random_grid_hits(std::mt19937 &rng, uint count, uint tasks, std::vector<uint2> &hits, std::vector<uint> &task) {
    for (uint i = 0; i < count; ++i) {
        const uint kind = rng() % 3;
        // The ranges follow the element type on each side: a vertex below 16 onto a face below 18
        // for VF, two edges below 33 for EE, and the reverse of VF for FV. That keeps each id on
        // the cloth, so the cube is never hit.
        if (kind == VF)
            hits.push_back(hit_word(VF, rng() % 16, rng() % 18));
        else if (kind == EE)
            hits.push_back(hit_word(EE, rng() % 33, rng() % 33));
        else
            hits.push_back(hit_word(FV, rng() % 18, rng() % 16));
        // One task is appended per hit, which keeps the two vectors parallel. Both are appended to
        // and not cleared, so the caller passes them in empty.
        task.push_back(rng() % tasks);
    }
}

bool contains(const std::vector<uint> &list, uint x) { return std::find(list.begin(), list.end(), x) != list.end(); }

// A cpu device with the kernels of this set built on it, and a mesh of a 4 x 4 cloth
// grid (vertices 0-15) and a rigid unit cube (vertices 16-23).
class PrpKernelsB : public tolv::test::SchedulerTest {
protected:
    // The order matters: the host mesh is built before its upload, and the product adjacency
    // kernels are compiled against the uploaded mesh. V, E and F count both objects together, so
    // the cube's elements follow the cloth's in each id range.
    void SetUp() override {
        SchedulerTest::SetUp();
        std::vector<Initializer::WorldData> objects{
            tolv::testing::make_cloth_grid(4, 1.0f, Material::StretchModel::Spring),
            tolv::testing::make_unit_cube(true)};
        tolv::testing::build_mesh_data(objects, host);
        Initializer::upload_mesh_data(device, stream, host, mesh);
        shaders.compile_summary_kernels(compiler);
        shaders.compile_product_adjacency_and_union_find(compiler, mesh);
        shaders.compile_cluster_culling_kernels(compiler);
        shaders.compile_keyed_csr_kernels(compiler);
        V = host.num_verts;
        E = host.num_edges;
        F = host.num_faces;
    }

    // Uploads a host vector into a new buffer of at least min_size elements. An empty vector still
    // yields a one-element buffer, because kernels are bound to it even for a batch without hits;
    // that element is left unwritten.
    template <typename T>
    Buffer<T> up(const std::vector<T> &h, size_t min_size = 1) {
        Buffer<T> b = device.create_buffer<T>(std::max(h.size(), min_size));
        if (!h.empty()) stream << b.view(0, h.size()).copy_from(h.data());
        return b;
    }
    // Like up, it never makes an empty buffer: n = 0 gives one element holding value. The
    // empty-batch test reads that one element back to see that nothing was filled.
    template <typename T>
    Buffer<T> filled(size_t n, T value) {
        return up(std::vector<T>(std::max<size_t>(n, 1), value));
    }
    // Reads the whole buffer back, including any spare element added for an empty input. No
    // explicit wait follows the copy: the vector is returned straight after streaming, so this
    // counts on the copy being finished once the stream operator returns.
    template <typename T>
    std::vector<T> down(const Buffer<T> &b) {
        std::vector<T> h(b.size());
        stream << b.copy_to(h.data());
        return h;
    }
    template <typename T>
    T at(const Buffer<T> &b, size_t i) {
        T v;
        stream << b.view(i, 1).copy_to(&v);
        return v;
    }

    // Declaration order is part of the setup: stream and compiler are initialised from device, so
    // device has to come first. Members are destroyed in reverse, so the mesh buffers and shaders
    // go before the device they were made on.
    nuvra::compute::Device device = tolv::test::make_cpu_device();
    nuvra::compute::Stream stream = device.create_stream();
    AsyncCompiler compiler{device};
    MeshData<std::vector> host;
    MeshData<Buffer> mesh;
    DevicePRPPrecomputeShaders shaders;
    uint V = 0, E = 0, F = 0;
};

// ---- Keyed primitive table --------------------------------------------------------------------

// Keyed table of one batch on the device, built in the driver's order.
struct KeyedTable {
    // keys has one entry per hash slot; counts, begin and fill have one per row; data holds hit
    // indices grouped by row. The touched arrays are a compact list of the claimed rows with their
    // counts and offsets. totals packs several counters after the per-task part: tasks + 1 is the
    // number of claimed rows, tasks + 4 the insert overflow flag, tasks + 6 the flag for a row not
    // found while filling.
    Buffer<uint> keys, counts, begin, fill, data, touched_rows, touched_counts, touched_prefix, totals;
    // cap is the number of slots passed to the kernels and may be 0, while n is the rounded
    // dispatch size and not the number of hits.
    uint cap = 0, n = 0, tasks = 0;
};

// Runs the count, offset and fill stages of the table and reads single rows back. The hit and task
// buffers of the latest build stay in members, so that the union tests can pass the same buffers
// to their kernels after calling build.
class KeyedTableTest : public PrpKernelsB {
protected:
    // Builds the table over hits; the row offsets come from a host exclusive scan of the
    // touched-row counts (of all slots in row mode 2, which lists no rows). `prefill`
    // seeds slots with foreign keys before the inserts.
    KeyedTable build(const std::vector<uint2> &hits, const std::vector<uint> &task, uint tasks, uint cap,
                     uint row_mode = 0, const std::map<uint, uint> &prefill = {}) {
        const uint H = uint(hits.size());
        KeyedTable t;
        t.cap = cap;
        t.tasks = tasks;
        // Rounds the dispatch up to whole blocks of 256 threads, with at least one block: 0 hits
        // give 256, 256 give 256 and 700 give 768. Threads at or past H have no hit, which is why
        // the kernels also receive H.
        t.n = std::max(256u, (H + 255u) / 256u * 256u);
        // In row mode 1 the key itself is the row index, so a row is needed for each task and
        // element pair; in the other modes a row is a hash slot. With V + E + F = 105 and three
        // tasks, mode 1 needs 315 rows whatever the capacity.
        const uint rows = row_mode != 1 ? std::max(cap, 1u) : tasks * (V + E + F);
        // kNone marks a free slot. At least one entry exists even when cap is 0, although the
        // kernels are still told that the capacity is 0.
        std::vector<uint> keys(std::max(cap, 1u), kNone);
        for (auto [slot, key] : prefill) keys[slot] = key;
        t.keys = up(keys);
        t.counts = filled<uint>(rows, 0);
        // Nonzero junk in begin and fill makes a skipped stage visible. A row that the scatter or
        // the reset missed would keep 0xdead as its offset or fill count instead of a plausible
        // zero, and its hits would not land where row_of looks.
        t.begin = filled<uint>(rows, 0xdeadu);
        t.fill = filled<uint>(rows, 0xdeadu);
        t.data = filled<uint>(H, kNone);
        t.touched_rows = filled<uint>(t.n, kNone);
        t.touched_counts = filled<uint>(t.n, 0xdeadu);
        t.touched_prefix = filled<uint>(t.n, 0);
        t.totals = filled<uint>(tasks + 8, 0);
        hit_buf = up(hits);
        task_buf = up(task);
        const uint T = tasks, elems = V + E + F;
        // First of two passes over the hits: it inserts the keys and counts the hits of each row.
        // The counts must be complete before offsets can be derived from them, so the hits
        // themselves are only stored by the later fill pass.
        stream << shaders
                      .keyed_csr_hash_count(hit_buf, task_buf, t.keys, t.counts, t.touched_rows,
                                            t.totals.view(T + 1, 1), t.totals.view(T + 4, 1), V, E, elems, cap, H,
                                            row_mode)
                      .dispatch(t.n);
        // Collects the counts in the order of the touched list, so that the scan runs over the
        // claimed rows and not over the whole table. Entries past the number of claimed rows have
        // to come out as zero, as they take part in the scan below.
        stream << shaders
                      .gather_touched_row_counts(t.counts, t.touched_rows, t.touched_counts, t.totals.view(T + 1, 1),
                                                 t.n)
                      .dispatch(t.n);
        if (row_mode == 2) {
            // With no list of rows the scan covers each slot, empty ones included: counts {2, 0,
            // 3} give offsets {0, 2, 2}. The fill counters are zeroed by hand here because the
            // reset kernel works from the touched list, which this mode leaves empty.
            std::vector<uint> counts = down(t.counts), prefix(rows, 0);
            std::exclusive_scan(counts.begin(), counts.end(), prefix.begin(), 0u);
            stream << t.begin.copy_from(prefix.data());
            const std::vector<uint> zero(rows, 0u);
            stream << t.fill.copy_from(zero.data());
        } else {
            // Offsets are first computed along the touched list and then scattered to the rows. If
            // rows 7 and 2 were claimed in that order with 3 and 1 hits, the prefix is {0, 3}, so
            // begin[7] = 0 and begin[2] = 3. Row order in data therefore follows claim order and
            // may differ between block orders.
            std::vector<uint> counts = down(t.touched_counts), prefix(t.n, 0);
            std::exclusive_scan(counts.begin(), counts.end(), prefix.begin(), 0u);
            stream << t.touched_prefix.copy_from(prefix.data());
            stream << shaders
                          .scatter_touched_row_prefix(t.begin, t.touched_rows, t.touched_prefix,
                                                      t.totals.view(T + 1, 1), t.n)
                          .dispatch(t.n);
            // The fill pass counts up from these values to find the next free place in a row, so
            // each claimed row must be back at zero first. Untouched rows keep their junk, which
            // is harmless as long as no hit maps to them.
            stream << shaders.reset_touched_fill_counts(t.fill, t.touched_rows, t.totals.view(T + 1, 1), t.n)
                          .dispatch(t.n);
        }
        // Second pass: each hit looks its key up again and writes its index into its row's range.
        // It needs the finished keys, the offsets and the zeroed fill counters, and reports a key
        // it cannot find through totals[T + 6].
        stream << shaders
                      .keyed_csr_hash_fill(hit_buf, task_buf, t.keys, t.begin, t.fill, t.data, t.totals.view(T + 6, 1),
                                           V, E, elems, cap, H, row_mode)
                      .dispatch(t.n);
        return t;
    }

    // Hits of the row keyed by (task, source element of kind), from the downloaded table.
    std::multiset<uint> row_of(const KeyedTable &t, uint task, uint kind, uint id, uint row_mode = 0) {
        // Repeats on the host what a kernel does to visit a row: form the key, find its slot, then
        // read counts[row] entries from begin[row]. In mode 1 the key is the row, so the lookup
        // cannot fail and an absent element simply has a count of zero.
        const std::vector<uint> keys = down(t.keys), counts = down(t.counts), begin = down(t.begin),
                                data = down(t.data);
        const uint key = prp::keyed_row_key(task, V + E + F, prp::select_index_by_mode(kind, id, V, E, true));
        // View takes a mutable pointer, hence the cast; the downloaded keys are only searched
        // here.
        const uint row = row_mode != 1 ? prp::find_keyed_row(
                                             prp::View<uint>(const_cast<uint *>(keys.data()), keys.size()), t.cap, key)
                                       : key;
        // The order inside a row depends on which thread filled it first, so rows are compared as
        // multisets. A multiset also keeps duplicates, so a hit stored twice would show as a
        // difference.
        std::multiset<uint> out;
        if (row == kNone) return out;
        for (uint q = 0; q < counts[row]; ++q) out.insert(data[begin[row] + q]);
        return out;
    }

    Buffer<uint2> hit_buf;
    Buffer<uint> task_buf;
};

TEST(PrpKeyedKeys, HashProbesAndElementIndices) {
    struct HashRow {
        uint x, hash, first_probe_1024;
    };
    // For a capacity of 1024 the first probe is the low ten bits of the hash: 0x688990c0 ends in
    // 0x0c0, which is 192, and 0xd1132181 ends in 0x181, which is 385. Input 0 hashes to 0, so key
    // 0 starts at slot 0.
    for (const HashRow &r : {HashRow{0, 0u, 0}, HashRow{1, 0x688990c0u, 192}, HashRow{2, 0xd1132181u, 385}}) {
        EXPECT_EQ(prp::lowbias32_hash(r.x), r.hash) << r.x;
        EXPECT_EQ(prp::lowbias32_hash(r.x) % 1024u, r.first_probe_1024) << r.x;
    }
    // V = 10, E = 20: vertices, then edges, then faces; the target side of VF is a face.
    struct IndexRow {
        uint kind, id;
        bool source;
        uint index;
    };
    // Offsets traced for id 3: a vertex stays 3, an edge becomes 10 + 3 = 13 and a face 10 + 20 +
    // 3 = 33. Source and target swap roles between VF and FV, while EE gives 13 on both sides.
    for (const IndexRow &r : {IndexRow{VF, 3, true, 3}, IndexRow{EE, 3, true, 13}, IndexRow{FV, 3, true, 33},
                              IndexRow{VF, 3, false, 33}, IndexRow{EE, 3, false, 13}, IndexRow{FV, 3, false, 3}})
        EXPECT_EQ(prp::select_index_by_mode(r.kind, r.id, 10, 20, r.source), r.index) << r.kind << " " << r.source;
    // The key is task * elements + index, here 2 * 40 + 33 = 113. Keys of different tasks cannot
    // meet as long as the index stays below the element count.
    EXPECT_EQ(prp::keyed_row_key(2, 40, 33), 113u);
}

TEST_F(KeyedTableTest, RowsHoldExactlyTheHitsOfTheirKeyInEveryBlockOrder) {
    // Hits of three tasks on few elements, so that rows hold several hits and one element
    // appears in several tasks.
    std::mt19937 rng(7);
    std::vector<uint2> hits;
    std::vector<uint> task;
    // Sources are drawn from at most six ids per kind, so 700 hits share a few dozen keys and each
    // row collects many of them. The seed is fixed, but the checks compare against a map built
    // from the same hits and do not depend on particular draws.
    for (uint i = 0; i < 700; ++i) {
        const uint kind = rng() % 3;
        const uint k = rng() % 3;
        // Task 2 casts no VF ray from vertex 0.
        const uint src = kind == VF ? (k == 2 ? 1 + rng() % 5 : rng() % 6) : kind == EE ? rng() % 5 : rng() % 4;
        hits.push_back(hit_word(kind, src, rng() % 8));
        task.push_back(k);
    }
    // Brute-force form of the table: hit indices grouped by task, kind and source id. Its size is
    // the number of distinct keys, which is what the claimed-row counter has to reach.
    std::map<std::tuple<uint, uint, uint>, std::multiset<uint>> expected;
    for (uint i = 0; i < hits.size(); ++i) expected[{task[i], hits[i].x >> 30, hits[i].x & prp::kIdMask}].insert(i);

    for (BlockOrder order : tolv::test::kAllBlockOrders) {
        device.set_block_order(order);
        // Mode 2 (the driver's) lists no rows: nothing is claimed, the slots are the rows.
        for (uint mode : {0u, 1u, 2u}) {
            const KeyedTable t = build(hits, task, 3, 2048, mode);
            const std::vector<uint> totals = down(t.totals), touched = down(t.touched_counts);
            EXPECT_EQ(totals[3 + 1], mode == 2 ? 0u : expected.size()) << "claimed rows";
            EXPECT_EQ(totals[3 + 4], 0u) << "overflow";
            EXPECT_EQ(totals[3 + 6], 0u) << "missing";
            if (mode != 2) {
                // Each hit is counted in exactly one claimed row, so the touched counts add up to
                // the number of hits. A row claimed twice would be gathered twice and push the sum
                // above it.
                EXPECT_EQ(std::accumulate(touched.begin(), touched.end(), 0u), hits.size());
                EXPECT_TRUE(
                    std::all_of(touched.begin() + expected.size(), touched.end(), [](uint c) { return c == 0; }));
            }
            for (const auto &[k, members] : expected)
                EXPECT_EQ(row_of(t, std::get<0>(k), std::get<1>(k), std::get<2>(k), mode), members)
                    << "mode " << mode << " task " << std::get<0>(k) << " kind " << std::get<1>(k);
            // An element without hits, and one hit only in other tasks, have no row.
            EXPECT_TRUE(row_of(t, 0, VF, 15, mode).empty());
            // Vertex 0 has VF hits in tasks 0 and 1 only, so finding a row for it in task 2 would
            // mean that the task is missing from the key. The check after this one confirms that
            // the same element does have a row in task 0.
            EXPECT_TRUE(row_of(t, 2, VF, 0, mode).empty());
            EXPECT_FALSE(row_of(t, 0, VF, 0, mode).empty());
        }
    }
    // No hit: nothing claimed, every touched count zero, nothing filled.
    const KeyedTable t = build({}, {}, 1, 1024);
    // tasks is 1 here, so the claimed-row counter sits at index 1 + 1.
    EXPECT_EQ(down(t.totals)[1 + 1], 0u);
    const std::vector<uint> touched = down(t.touched_counts);
    EXPECT_TRUE(std::all_of(touched.begin(), touched.end(), [](uint c) { return c == 0; }));
    EXPECT_EQ(down(t.data)[0], kNone);
}

TEST_F(KeyedTableTest, ProbingMovesOnWrapsAndStopsAfterSixtyFourSlots) {
    // The slot checks below need a fixed insertion order: hit 0 must take the shared first slot
    // before hit 1 arrives. With several threads the two colliding keys could swap slots, and both
    // layouts would be valid.
    device.set_block_order(BlockOrder::OneThread);
    const uint elems = V + E + F;
    auto first_probe = [](uint key, uint cap) { return prp::lowbias32_hash(key) % cap; };

    // Two keys with the same first probe take consecutive slots; a key whose first probe
    // is the last slot wraps to slot 0 when that is taken. Keys of vertex hits in up to
    // 64 tasks are searched for such cases.
    constexpr uint cap = 97, tasks = 64;
    auto key_of = [&](uint task, uint vertex) { return prp::keyed_row_key(task, elems, vertex); };
    // (tb, b) will be a task and vertex whose key starts at the same slot as vertex a in task 0,
    // and (tw, w) one whose key starts at the last slot. kNone in the task means not found yet.
    uint tb = kNone, b = 0, tw = kNone, w = 0;
    const uint a = 3, p0 = first_probe(key_of(0, a), cap);
    // The search starts at task 1, so the partner's key always differs from that of vertex a in
    // task 0. It offers 63 * V keys for 97 slots, and the two asserts after it stop the test if
    // either case is absent.
    for (uint t = 1; t < tasks; ++t)
        for (uint v = 0; v < V; ++v) {
            if (tb == kNone && first_probe(key_of(t, v), cap) == p0) tb = t, b = v;
            if (tw == kNone && first_probe(key_of(t, v), cap) == cap - 1) tw = t, w = v;
        }
    ASSERT_NE(tb, kNone);
    ASSERT_NE(tw, kNone);
    {
        // Hits 0 and 2 share a key and must share a row, while hit 1 collides with them only in
        // its first probe. The row checks therefore need the lookup to compare keys and not just
        // to accept the first occupied slot.
        const KeyedTable t =
            build({hit_word(VF, a, 0), hit_word(VF, b, 1), hit_word(VF, a, 2)}, {0, tb, 0}, tasks, cap);
        const std::vector<uint> keys = down(t.keys);
        EXPECT_EQ(keys[p0], key_of(0, a));
        EXPECT_EQ(keys[(p0 + 1) % cap], key_of(tb, b));
        EXPECT_EQ(row_of(t, 0, VF, a), (std::multiset<uint>{0, 2}));
        EXPECT_EQ(row_of(t, tb, VF, b), (std::multiset<uint>{1}));
    }
    {
        // The last slot is taken by 0x7777 = 30583, which lies above any key of these 64 tasks, so
        // the insert cannot mistake it for its own and has to go on to slot 0.
        const KeyedTable t = build({hit_word(VF, w, 0)}, {tw}, tasks, cap, 0, {{cap - 1, 0x7777u}});
        EXPECT_EQ(down(t.keys)[0], key_of(tw, w));
        EXPECT_EQ(row_of(t, tw, VF, w), (std::multiset<uint>{0}));
    }

    // Foreign keys in 63 slots from the first probe: the key lands in the 64th. In 64
    // slots: the insert overflows and the fill finds no row; both flags are raised.
    const uint p = first_probe(key_of(0, a), 256);
    // Probes visit p, p + 1 and so on modulo 256. With 63 blocked slots the last permitted probe,
    // p + 63, is still free; with 64 the search gives up although the table has 192 empty slots
    // left. The two counts pin the limit from both sides.
    for (uint blocked : {63u, 64u}) {
        std::map<uint, uint> prefill;
        // These fillers start at 0x10000, above the keys of a single task, so none of them can
        // match the key under test.
        for (uint k = 0; k < blocked; ++k) prefill[(p + k) % 256] = 0x10000u + k;
        const KeyedTable t = build({hit_word(VF, a, 0)}, {0}, 1, 256, 0, prefill);
        const std::vector<uint> totals = down(t.totals);
        const bool fits = blocked < prp::kKeyedProbeLimit;
        EXPECT_EQ(totals[1 + 4], fits ? 0u : 1u) << blocked;
        EXPECT_EQ(totals[1 + 6], fits ? 0u : 1u) << blocked;
        EXPECT_EQ(totals[1 + 1], fits ? 1u : 0u) << blocked;
        if (fits) {
            EXPECT_EQ(down(t.keys)[(p + 63) % 256], key_of(0, a));
        }
    }
    // A table without slots cannot hold the hit: both flags, no crash.
    const KeyedTable empty = build({hit_word(VF, a, 0)}, {0}, 1, 0);
    // The key buffer has one free element even here, so it is the capacity of 0 passed to the
    // kernels, and not the buffer size, that has to stop the insert and the lookup.
    const std::vector<uint> totals = down(empty.totals);
    EXPECT_EQ(totals[1 + 4], 1u);
    EXPECT_EQ(totals[1 + 6], 1u);
}

// ---- Product adjacency unions ----------------------------------------------------------------

class UnionTest : public KeyedTableTest {
protected:
    // Host-side topology queries used to pick elements for each rule.
    template <typename P>
    uint first(uint count, P &&pred) const {
        // Takes the lowest id that satisfies the predicate. If there is none, the failure is
        // recorded but not fatal: the caller goes on with element 0, and later messages may then
        // stem from that.
        for (uint x = 0; x < count; ++x)
            if (pred(x)) return x;
        ADD_FAILURE() << "no element fits";
        return 0;
    }
    bool face_has(uint f, uint v) const {
        const uint3 t = host.sa_faces[f];
        return t.x == v || t.y == v || t.z == v;
    }
    bool edge_has(uint e, uint v) const { return host.sa_edges[e].x == v || host.sa_edges[e].y == v; }

    // Product adjacency of VF-VF, VF-FV, VF-EE, FV-FV, FV-EE and EE-EE pairs, taken from
    // the first hit's side; `adjacent` tries both orders. An all-pairs form of the rules.
    bool adjacent_from(uint2 wa, uint2 wb) const {
        const prp::HitWord a = prp::decode_hit(wa), b = prp::decode_hit(wb);
        const auto &nbr = host.vert_neighbor_lists, &vfaces = host.vert_adj_face_lists,
                   &vedges = host.vert_adj_edge_lists, &efaces = host.edge_adj_face_lists,
                   &eedges = host.edge_adj_edge_lists;
        // Same target face, and source vertices that are neighbours. This and the cases below
        // share one pattern: one side of the product moves to an adjacent element while the other
        // side stays or touches.
        if (a.kind == VF && b.kind == VF) return contains(nbr[a.src], b.src) && b.dst == a.dst;
        // The face of hit b must be one of the faces around vertex a.src, and the vertex it hits
        // must be a corner of the face hit by a.
        if (a.kind == VF && b.kind == FV) return contains(vfaces[a.src], b.src) && face_has(a.dst, b.dst);
        // The source edge of b has to end in vertex a.src, and its target edge has to border the
        // face hit by a.
        if (a.kind == VF && b.kind == EE) return contains(vedges[a.src], b.src) && contains(efaces[b.dst], a.dst);
        if (a.kind == FV && b.kind == FV) return b.src == a.src && contains(nbr[a.dst], b.dst);
        // The source edge of b must be one of the three edges of a's source face, and its target
        // edge must end in the vertex that a hits.
        if (a.kind == FV && b.kind == EE) {
            const uint3 fe = host.face_edges[a.src];
            return (fe.x == b.src || fe.y == b.src || fe.z == b.src) && edge_has(b.dst, a.dst);
        }
        // One of the two edges has to be the same in both hits and the other one adjacent. Two
        // hits whose edges are adjacent on both sides at once do not count as neighbours.
        if (a.kind == EE && b.kind == EE)
            return (b.src == a.src && contains(eedges[a.dst], b.dst)) ||
                   (contains(eedges[a.src], b.src) && b.dst == a.dst);
        // Pairs in the swapped order, such as FV then VF, also end here, as do words of kind 3.
        // The swapped pairs are picked up by adjacent, which asks again with the arguments
        // exchanged.
        return false;
    }
    // Makes the relation symmetric. It knows nothing of tasks, so callers have to compare the
    // tasks of the two hits themselves.
    bool adjacent(uint2 a, uint2 b) const { return adjacent_from(a, b) || adjacent_from(b, a); }

    // Runs slot 14 and then `passes` union passes (slot 32, 15, 16) over the hits.
    struct UnionRun {
        // Parent entries as they stand when the run stops: the raw result of one union pass if the
        // run was cut short, fully compressed roots if it converged.
        std::vector<uint> parent;
        uint converged, changed;
    };
    // The last argument limits how many hits act in the first union pass, and the run then stops
    // right after that pass. The table is still built over all hits, so the acting hit can find
    // partners that do not act themselves.
    UnionRun run_unions(const std::vector<uint2> &hits, const std::vector<uint> &task, uint tasks, uint passes,
                        uint threads_of_first_pass = kNone) {
        const uint H = uint(hits.size());
        // Twice as many slots as hits, and at least 1024, keeps the table at most half full and
        // the probe chains short.
        const KeyedTable t = build(hits, task, tasks, std::max(1024u, 2 * H));
        // Zeros are not a valid start: they would put all hits into one cluster with root 0. The
        // init kernel has to replace them with each hit's own index before the first union.
        parent = filled<uint>(H, 0);
        changed = filled<uint>(1, 0);
        converged = filled<uint>(1, 0);
        attrs = filled<float4>(H, float4(0.0f));
        stream << shaders.init_union_find_parents(parent, H).dispatch(t.n);
        for (uint p = 0; p < passes; ++p) {
            const uint active = p == 0 && threads_of_first_pass != kNone ? threads_of_first_pass : H;
            stream << shaders
                          .union_product_adjacency(t.counts, t.begin, t.data, t.keys, hit_buf, attrs, task_buf, parent,
                                                   changed, converged, V, E, V + E + F, t.cap, active)
                          .dispatch(t.n);
            // Returns before compression and before the convergence step, which would clear the
            // changed flag. The caller sees exactly what the acting hits did.
            if (threads_of_first_pass != kNone) return {down(parent), at(converged, 0), at(changed, 0)};
            // Order of a pass: unions raise changed, compression points each hit at its root for
            // the next pass, and the convergence step reads and clears changed. Once converged is
            // set, the remaining passes leave the forest as it is, so running more passes than
            // needed is harmless.
            stream << shaders.resolve_union_find_roots(parent, converged, H).dispatch(t.n);
            stream << shaders.update_union_find_convergence(changed, converged).dispatch(1);
        }
        return {down(parent), at(converged, 0), at(changed, 0)};
    }

    Buffer<uint> parent, changed, converged;
    Buffer<float4> attrs;
};

TEST_F(UnionTest, EachAdjacencyRuleJoinsOnlyItsPairs) {
    // Elements of the cloth grid chosen through the mesh's own topology tables.
    const uint v = 5, u = host.vert_neighbor_lists[v][0];
    // Elements for the joined rows come straight from an adjacency list; those for the separate
    // rows are the lowest ids that fail the one condition under test. Vertex v itself is excluded
    // too, since it is not in its own neighbour list but would not be distant.
    const uint far_v = first(16, [&](uint x) { return x != v && !contains(host.vert_neighbor_lists[v], x); });
    const uint f = 8, g = host.vert_adj_face_lists[v][0];
    const uint not_in_f = first(16, [&](uint x) { return !face_has(f, x); });
    const uint e_at_v = host.vert_adj_edge_lists[v][0];
    const uint e_by_f = host.face_edges[f].x;
    const uint e_not_by_f = first(E, [&](uint e) { return !contains(host.edge_adj_face_lists[e], f); });
    const uint3 gv = host.sa_faces[g];
    // gv gives a vertex of face g other than by searching for one, and g's own edge list gives
    // e_of_g. The faces around v are taken from both ends of its list, so that g and face_at_v are
    // not simply the same entry where the list has several.
    const uint face_at_v = host.vert_adj_face_lists[v].back();
    const uint face_not_at_v = first(F, [&](uint x) { return !face_has(x, v); });
    const uint nbr_v = host.vert_neighbor_lists[v].back();
    const uint e_of_g = host.face_edges[g].z;
    const uint e_not_at_v = first(E, [&](uint e) { return !edge_has(e, v); });
    const uint e1 = e_at_v, e2 = host.edge_adj_edge_lists[e_at_v][0];
    const uint face_by_e2 = host.edge_adj_face_lists[e2][0];
    const uint face_not_by_e2 = first(F, [&](uint x) { return !contains(host.edge_adj_face_lists[e2], x); });
    const uint face_by_e1 = host.edge_adj_face_lists[e1][0];
    const uint v_not_on_e2 = first(16, [&](uint x) { return !edge_has(e2, x); });
    const uint e3 = host.edge_adj_edge_lists[e2].back();
    // e2 has to be excluded by hand, because an edge is not expected in its own neighbour list and
    // would otherwise pass for an edge away from itself.
    const uint e_not_by_e2 = first(E, [&](uint e) { return e != e2 && !contains(host.edge_adj_edge_lists[e2], e); });
    const uint u_by_e1 = host.edge_adj_edge_lists[e1].back();
    const uint e_other = first(E, [&](uint e) { return e != e2 && e != e1; });

    // Hit a is hit 0 and lies in task 0; task_b is the task of hit b. joined is the result
    // expected when only hit a looks for partners.
    struct Row {
        std::string what;
        uint2 a, b;
        uint task_b;
        bool joined;
    };
    // The numbers name the rules by the kind that searches: 1 to 3 start from VF, 4 to 6 from FV
    // and 7 to 10 from EE. Each joined row is followed by one in which a single condition is
    // broken while the other still holds, so a kernel that drops a condition joins a pair it
    // should not.
    const std::vector<Row> rows = {
        {"1: neighbouring vertices onto one face", hit_word(VF, v, f), hit_word(VF, u, f), 0, true},
        {"1: neighbouring vertices onto two faces", hit_word(VF, v, f), hit_word(VF, u, f + 1), 0, false},
        {"1: distant vertices onto one face", hit_word(VF, v, f), hit_word(VF, far_v, f), 0, false},
        {"1: the same pair in two tasks", hit_word(VF, v, f), hit_word(VF, u, f), 1, false},
        {"2: face around v onto a vertex of f", hit_word(VF, v, f), hit_word(FV, g, host.sa_faces[f].y), 0, true},
        {"2: face around v onto another vertex", hit_word(VF, v, f), hit_word(FV, g, not_in_f), 0, false},
        {"3: edge at v onto an edge beside f", hit_word(VF, v, f), hit_word(EE, e_at_v, e_by_f), 0, true},
        {"3: edge at v onto an edge away from f", hit_word(VF, v, f), hit_word(EE, e_at_v, e_not_by_f), 0, false},
        {"4: vertex of g onto a face around v", hit_word(FV, g, v), hit_word(VF, gv.y, face_at_v), 0, true},
        {"4: vertex of g onto a face away from v", hit_word(FV, g, v), hit_word(VF, gv.y, face_not_at_v), 0, false},
        {"5: g onto a neighbour of v", hit_word(FV, g, v), hit_word(FV, g, nbr_v), 0, true},
        {"5: g onto a distant vertex", hit_word(FV, g, v), hit_word(FV, g, far_v), 0, false},
        {"6: edge of g onto an edge at v", hit_word(FV, g, v), hit_word(EE, e_of_g, e_at_v), 0, true},
        {"6: edge of g onto an edge away from v", hit_word(FV, g, v), hit_word(EE, e_of_g, e_not_at_v), 0, false},
        {"7: vertex of e1 onto a face beside e2", hit_word(EE, e1, e2), hit_word(VF, host.sa_edges[e1].y, face_by_e2),
         0, true},
        {"7: vertex of e1 onto a face away from e2", hit_word(EE, e1, e2),
         hit_word(VF, host.sa_edges[e1].y, face_not_by_e2), 0, false},
        {"8: face beside e1 onto a vertex of e2", hit_word(EE, e1, e2), hit_word(FV, face_by_e1, host.sa_edges[e2].x),
         0, true},
        {"8: face beside e1 onto another vertex", hit_word(EE, e1, e2), hit_word(FV, face_by_e1, v_not_on_e2), 0,
         false},
        {"9: e1 onto an edge next to e2", hit_word(EE, e1, e2), hit_word(EE, e1, e3), 0, true},
        {"9: e1 onto an edge away from e2", hit_word(EE, e1, e2), hit_word(EE, e1, e_not_by_e2), 0, false},
        {"10: an edge next to e1 onto e2", hit_word(EE, e1, e2), hit_word(EE, u_by_e1, e2), 0, true},
        {"10: an edge next to e1 onto another edge", hit_word(EE, e1, e2), hit_word(EE, u_by_e1, e_other), 0, false},
        {"kind 3 visits nothing", uint2((3u << 30) | v, f), hit_word(VF, u, f), 0, false},
    };
    for (const Row &r : rows) {
        // The host reference ignores tasks and would call the two-task row adjacent, so it is only
        // consulted where both hits share task 0.
        if (r.task_b == 0) {
            ASSERT_EQ(adjacent(r.a, r.b), r.joined) << r.what << " (reference)";
        }
        // Only hit 0's thread runs, so the row's rule is checked from that side alone.
        const UnionRun run = run_unions({r.a, r.b}, {0, r.task_b}, 2, 1, 1);
        // The smaller index stays root, so a join gives {0, 0} and no join leaves {0, 1}. The
        // changed flag has to agree with that, since the convergence step relies on it.
        EXPECT_EQ(run.parent, (std::vector<uint>{0, r.joined ? 0u : 1u})) << r.what;
        EXPECT_EQ(run.changed, r.joined ? 1u : 0u) << r.what;
    }
    EXPECT_EQ(nuvra::compute::device_assert_count(), 0u);
}

TEST_F(UnionTest, UnionHangsTheLargerRootAndConvergedPassesDoNothing) {
    std::vector<uint> p = identity(8);
    uint ch = 0;
    const prp::View<uint> pv(p.data(), p.size()), cv(&ch, 1);
    // union_roots is called directly on host memory. Root 7 is hung below root 3 and the change
    // reported. The second call passes the same pair in reverse: both now lead to root 3, so the
    // forest and the flag must stay as they are.
    prp::union_roots(pv, cv, 7, 3);
    EXPECT_EQ(p[7], 3u);
    EXPECT_EQ(ch, 1u);
    ch = 0;
    prp::union_roots(pv, cv, 3, 7);
    EXPECT_EQ(p[7], 3u);
    EXPECT_EQ(ch, 0u);

    // The convergence latch: (changed, converged) before -> after.
    struct Latch {
        uint changed, converged, changed_after, converged_after;
    };
    // A pass without a change latches converged; a pass with a change clears the flag so that the
    // next pass starts afresh. In the last row convergence is already latched and must survive a
    // stray changed flag.
    for (const Latch &l : {Latch{0, 0, 0, 1}, Latch{1, 0, 0, 0}, Latch{1, 1, 0, 1}}) {
        Buffer<uint> c = filled<uint>(1, l.changed), k = filled<uint>(1, l.converged);
        stream << shaders.update_union_find_convergence(c, k).dispatch(1);
        EXPECT_EQ(at(c, 0), l.changed_after);
        EXPECT_EQ(at(k, 0), l.converged_after);
    }

    // With converged set, root compression and both union kernels leave the forest alone.
    const std::vector<uint2> hits = {hit_word(VF, 5, 8), hit_word(VF, host.vert_neighbor_lists[5][0], 8)};
    // The two hits are neighbouring vertices onto one face, a pair that the first rule joins. If
    // they stay apart below, it is the converged flag that stopped the union and not a lack of
    // partners.
    const KeyedTable t = build(hits, {0, 0}, 1, 1024);
    // In this forest hit 3 points to 2 and 2 points to 1, a chain that compression would shorten.
    // With converged set it must remain {0, 1, 1, 2}; after the flag is cleared the same kernel
    // has to give {0, 1, 1, 1}.
    Buffer<uint> par = up(std::vector<uint>{0, 1, 1, 2}), chg = filled<uint>(1, 0), conv = filled<uint>(1, 1);
    Buffer<float4> at4 = filled<float4>(4, float4(0.0f));
    stream << shaders.resolve_union_find_roots(par, conv, 4).dispatch(256);
    stream << shaders
                  .union_product_adjacency(t.counts, t.begin, t.data, t.keys, hit_buf, at4, task_buf, par, chg, conv, V,
                                           E, V + E + F, t.cap, 2)
                  .dispatch(256);
    EXPECT_EQ(down(par), (std::vector<uint>{0, 1, 1, 2}));
    EXPECT_EQ(at(chg, 0), 0u);
    // The temporary vector lives until the end of the full statement, so its pointer is valid
    // while the copy is streamed.
    stream << conv.copy_from(std::vector<uint>{0}.data());
    stream << shaders.resolve_union_find_roots(par, conv, 4).dispatch(256);
    EXPECT_EQ(down(par), (std::vector<uint>{0, 1, 1, 1}));
}

TEST_F(UnionTest, PassesSettleToTheBruteForcePartitionInEveryBlockOrder) {
    // Dense hits of three tasks on the cloth grid, so that clusters chain through many rules.
    std::mt19937 rng(11);
    std::vector<uint2> hits;
    std::vector<uint> task;
    random_grid_hits(rng, 600, 3, hits, task);
    const uint H = uint(hits.size());
    // Plain union-find on the host. The larger root is always hung below the smaller, so the root
    // of a cluster is its smallest hit index, the same convention as on the device. That lets the
    // two parent arrays be compared entry by entry and not only as partitions.
    std::vector<uint> ref = identity(H);
    auto find = [&](uint x) {
        while (ref[x] != x) x = ref[x];
        return x;
    };
    // Tests each pair within a task, about 180,000 pairs for 600 hits, so no table or traversal
    // order can hide a partner.
    for (uint i = 0; i < H; ++i)
        for (uint j = i + 1; j < H; ++j)
            if (task[i] == task[j] && adjacent(hits[i], hits[j])) {
                const uint a = find(i), b = find(j);
                // When both hits already share a root this writes the root to itself and changes
                // nothing.
                ref[std::max(a, b)] = std::min(a, b);
            }
    // Flattens the forest, so that each entry holds its root as it does after compression on the
    // device.
    for (uint i = 0; i < H; ++i) ref[i] = find(i);
    // Guards against an input that would prove little: there must be more clusters than tasks, yet
    // fewer than half as many clusters as hits, so that many unions really happen.
    ASSERT_GT(std::set<uint>(ref.begin(), ref.end()).size(), 3u);
    ASSERT_LT(std::set<uint>(ref.begin(), ref.end()).size(), H / 2);

    for (BlockOrder order : tolv::test::kAllBlockOrders) {
        device.set_block_order(order);
        // Forty passes are an upper bound and not an expected number. The converged check below
        // fails if the forest is still changing by then.
        const UnionRun run = run_unions(hits, task, 3, 40);
        EXPECT_EQ(run.converged, 1u);
        EXPECT_EQ(run.parent, ref) << int(order);
    }
    EXPECT_EQ(nuvra::compute::device_assert_count(), 0u);
}

// ---- Solid-interior unions --------------------------------------------------------------------

TEST_F(UnionTest, SolidInteriorJoinsEntryWithTheNearestLaterExitOfTheSameRay) {
    // Faces 0-17 and edges 0-32 belong to the cloth grid, faces 18-29 and edges 33-50 to
    // the rigid cube. The task direction is +z.
    ASSERT_EQ(host.sa_face_mesh_id[18], 1u);
    // The cases rely on these id ranges. If the mesh builder numbered the objects differently,
    // faces 18 and up would not be on the rigid body, so the premise is asserted before any case
    // runs.
    ASSERT_EQ(host.sa_vert_mesh_type[host.sa_edges[33].x], uint(Material::MaterialType::Rigid));
    // Only the z component matters with direction +z: -1 enters and +1 exits for a VF ray, and 0
    // does neither. The last normal has z = -0.00005, inside the tolerance of 1e-4 passed to the
    // kernel, so it must be treated like the flat one although it is slightly negative.
    const float3 in(0, 0, -1), out(0, 0, 1), flat(1, 0, 0), grazing(0.6f, 0.8f, -0.5e-4f);
    const uint A = 18, B = 19, C = 20, D = 21, X = 0, Y = 1, eA = 33, eB = 34;
    struct Hit {
        uint2 word;
        float t;
    };
    // Normals are given only for the elements that matter, and parent is the forest expected after
    // a single union pass over the listed hits.
    struct Row {
        std::string what;
        std::vector<Hit> hits;
        std::map<uint, float3> face_n, edge_n;
        uint all_meshes;
        std::vector<uint> parent;
    };
    // A hit joins only with the nearest later hit on its own ray and object, and only if that one
    // exits. In the third row A at 1 meets B at 2, which enters again, so A stays alone even
    // though C exits at 3; B then pairs with C, giving {0, 1, 1}. Equal distances are settled by
    // the smaller index before the facing is looked at, which is why swapping B and C changes the
    // result.
    const std::vector<Row> rows = {
        {"entry, then exit", {{hit_word(VF, 0, A), 1}, {hit_word(VF, 0, B), 2}}, {{A, in}, {B, out}}, {}, 0, {0, 0}},
        {"a partner within dist_eps is ignored",
         {{hit_word(VF, 0, A), 1}, {hit_word(VF, 0, B), 1 + 5e-6f}, {hit_word(VF, 0, C), 3}},
         {{A, in}, {B, out}, {C, out}},
         {},
         0,
         {0, 1, 0}},
        {"the nearest later hit enters again",
         {{hit_word(VF, 0, A), 1}, {hit_word(VF, 0, B), 2}, {hit_word(VF, 0, C), 3}},
         {{A, in}, {B, in}, {C, out}},
         {},
         0,
         {0, 1, 1}},
        {"equal gaps: the smaller index exits",
         {{hit_word(VF, 0, A), 1}, {hit_word(VF, 0, B), 2}, {hit_word(VF, 0, C), 2}},
         {{A, in}, {B, out}, {C, flat}},
         {},
         0,
         {0, 0, 2}},
        {"equal gaps: the smaller index does not exit",
         {{hit_word(VF, 0, A), 1}, {hit_word(VF, 0, C), 2}, {hit_word(VF, 0, B), 2}},
         {{A, in}, {B, out}, {C, flat}},
         {},
         0,
         {0, 1, 2}},
        {"an earlier hit is no partner",
         {{hit_word(VF, 0, B), 0.5f}, {hit_word(VF, 0, A), 1}},
         {{A, in}, {B, out}},
         {},
         0,
         {0, 1}},
        {"another ray origin", {{hit_word(VF, 0, A), 1}, {hit_word(VF, 1, B), 2}}, {{A, in}, {B, out}}, {}, 0, {0, 1}},
        {"FV: another ray origin",
         {{hit_word(FV, A, 3), 1}, {hit_word(FV, B, 4), 2}},
         {{A, out}, {B, in}},
         {},
         0,
         {0, 1}},
        {"two rays interleaved",
         {{hit_word(VF, 0, A), 1}, {hit_word(VF, 1, C), 1.5f}, {hit_word(VF, 0, B), 2}, {hit_word(VF, 1, D), 2.5f}},
         {{A, in}, {B, out}, {C, in}, {D, out}},
         {},
         0,
         {0, 1, 0, 1}},
        {"another object", {{hit_word(VF, 0, A), 1}, {hit_word(VF, 0, X), 2}}, {{A, in}, {X, out}}, {}, 0, {0, 1}},
        {"cloth without all_meshes",
         {{hit_word(VF, 0, X), 1}, {hit_word(VF, 0, Y), 2}},
         {{X, in}, {Y, out}},
         {},
         0,
         {0, 1}},
        {"cloth with all_meshes",
         {{hit_word(VF, 0, X), 1}, {hit_word(VF, 0, Y), 2}},
         {{X, in}, {Y, out}},
         {},
         1,
         {0, 0}},
        {"facing within normal_eps neither enters nor exits",
         {{hit_word(VF, 0, A), 1}, {hit_word(VF, 0, B), 2}},
         {{A, grazing}, {B, out}},
         {},
         0,
         {0, 1}},
        {"FV enters along the direction",
         {{hit_word(FV, A, 3), 1}, {hit_word(FV, B, 3), 2}},
         {{A, out}, {B, in}},
         {},
         0,
         {0, 0}},
        {"FV with VF signs", {{hit_word(FV, A, 3), 1}, {hit_word(FV, B, 3), 2}}, {{A, in}, {B, out}}, {}, 0, {0, 1}},
        {"EE through edge normals",
         {{hit_word(EE, 5, eA), 1}, {hit_word(EE, 5, eB), 2}},
         {},
         {{eA, in}, {eB, out}},
         0,
         {0, 0}},
    };
    for (const Row &r : rows) {
        const uint H = uint(r.hits.size());
        std::vector<uint2> words;
        std::vector<float4> at4;
        for (const Hit &h : r.hits) {
            words.push_back(h.word);
            // The distance along the ray travels in the z component of the attribute; the other
            // components are zero in these cases.
            at4.push_back(float4(0, 0, h.t, 0));
        }
        // Unlisted faces and edges get a normal at right angles to the direction, so they can
        // neither enter nor exit by accident.
        std::vector<float3> fn(F, flat), en(E, flat);
        for (auto [f, n] : r.face_n) fn[f] = n;
        for (auto [e, n] : r.edge_n) en[e] = n;
        Buffer<uint2> hb = up(words);
        Buffer<float4> ab = up(at4);
        Buffer<uint> tb = filled<uint>(H, 0), par = up(identity(H));
        // One task that owns the whole range of hits from 0 to H, matched by a single direction.
        Buffer<uint2> range = up(std::vector<uint2>{uint2(0, H)});
        Buffer<float3> dirs = up(std::vector<float3>{float3(0, 0, 1)}), fnb = up(fn), enb = up(en);
        Buffer<uint> chg = filled<uint>(1, 0), conv = filled<uint>(1, 0);
        Buffer<uint> order = filled<uint>(H, 0), partner = filled<uint>(H, 0);
        // The work is split in two: this kernel picks each hit's partner, and the next one
        // performs the unions from that result alone. The last two arguments are the facing
        // tolerance 1e-4 and the distance tolerance 1e-5; the partner at 1 + 5e-6 falls inside the
        // second.
        stream << shaders
                      .find_solid_interior_partners(hb, ab, range, dirs, order, partner, mesh.sa_faces, mesh.sa_edges,
                                                    mesh.sa_face_mesh_id, mesh.sa_vert_mesh_id,
                                                    mesh.sa_vert_mesh_type, fnb, enb, 1, H, r.all_meshes, 1e-4f, 1e-5f)
                      .dispatch(256);
        stream << shaders.union_solid_interior_adjacency(partner, par, chg, conv, H).dispatch(256);
        EXPECT_EQ(down(par), r.parent) << r.what;
        // The changed flag must be raised exactly when some union happened. Otherwise the
        // convergence step would stop too early or run on without need.
        EXPECT_EQ(at(chg, 0), r.parent == identity(H) ? 0u : 1u) << r.what;
    }
}

// ---- Cluster culling ---------------------------------------------------------------------------

// One batch's inputs to the device selection, on the grid's vertices.
struct CullInput {
    uint tasks = 1;
    std::vector<uint2> hits;
    // Three arrays parallel to hits. Only hits with a nonzero flag take part, and parent may be
    // any valid forest, since roots are compressed first.
    std::vector<uint> task, flags, parent;
    std::vector<std::vector<uint>> vertex_codes;  // per vertex: side codes 2 * contour + side
    // Maps a task to its contour, which selects the codes that count for attachment: for contour 1
    // a source vertex needs code 2 and a target vertex code 3.
    std::vector<uint> task_contour;
    // Two rows of V entries per task, one for each side. With V = 24, task 1, side 1 and vertex 5
    // give (2 * 1 + 1) * 24 + 5 = 77.
    std::vector<uint> hop;    // (2 * task + side) * V + vertex
    std::vector<float> geom;  // same layout
    // kNone means no limit at all. Any other value is the largest hop count at which a hit is
    // still kept.
    std::vector<uint> limit;  // per task
    // Offsets into the pair arrays with one more entry than tasks: the pairs of task t are those
    // from ef_prefix[t] up to ef_prefix[t + 1].
    std::vector<uint> ef_prefix;
    // x and y of an edge entry are its two vertices and z is the side the edge lies on. The three
    // vertices of the face entry at the same index belong to the opposite side.
    std::vector<uint3> ef_edges, ef_faces;
    // dense_capacity is the number of coverage rows that can be handed out, so a batch with more
    // valid roots than this raises the error flag.
    uint locality_enabled = 1, keep_whole_task = 0, dense_capacity = 2048;
};

// The root arrays are indexed by hit and carry results only at the index of a cluster's root. The
// selection arrays are indexed by task. flags is the input mask after the culling has rewritten
// it.
struct CullOutput {
    std::vector<uint> parent, root_task, root_hits, root_kept, root_attached, root_coverage, key_low, key_high,
        dense_id;
    std::vector<float> root_geom;
    uint valid_roots = 0, error = 0;
    std::vector<uint> selected, sel_coverage, sel_kept, sel_key_low, sel_key_high, components, largest;
    std::vector<float> sel_geom;
    std::vector<uint> flags;
};

class CullingTest : public UnionTest {
protected:
    // A batch with no hop limits and every vertex on both sides of every contour.
    CullInput open_batch(uint tasks, const std::vector<uint2> &hits, const std::vector<uint> &task) {
        // Neutral starting point for the cases: each hit is flagged, forms its own cluster and is
        // attached, nothing is dropped by hops, and there are no pairs to cover. A test then
        // changes only the fields its rule depends on.
        CullInput in;
        in.tasks = tasks;
        in.hits = hits;
        in.task = task;
        in.flags.assign(hits.size(), 1);
        in.parent = identity(hits.size());
        in.vertex_codes.assign(V, {});
        for (uint v = 0; v < V; ++v)
            for (uint c = 0; c < tasks; ++c) in.vertex_codes[v].insert(in.vertex_codes[v].end(), {2 * c, 2 * c + 1});
        in.task_contour = identity(tasks);
        in.hop.assign(2 * tasks * V, 0);
        in.geom.assign(2 * tasks * V, 0.0f);
        in.limit.assign(tasks, kNone);
        in.ef_prefix.assign(tasks + 1, 0);
        return in;
    }
    // Adds a pair at the end of the task's range and moves the offsets of all later tasks. With
    // offsets {0, 1, 1}, a pair for task 0 goes in at position 1 and the offsets become {0, 2, 2}.
    // Both arrays are inserted at the old offset, so the offsets may only be raised afterwards.
    void add_pair(CullInput &in, uint task, uint3 edge_and_side, uint3 face) {
        in.ef_edges.insert(in.ef_edges.begin() + in.ef_prefix[task + 1], edge_and_side);
        in.ef_faces.insert(in.ef_faces.begin() + in.ef_prefix[task + 1], face);
        for (uint t = task + 1; t <= in.tasks; ++t) ++in.ef_prefix[t];
    }

    // Runs root compression, the per-root tables and the selection in the driver's order.
    CullOutput run_culling(const CullInput &in) {
        const uint H = uint(in.hits.size()), T = in.tasks;
        // Separate dispatch sizes for kernels that run per hit and per task. The task size has no
        // lower bound of its own, so a batch needs at least one task for those kernels to run.
        const uint n = std::max(256u, (H + 255u) / 256u * 256u), nt = (T + 255u) / 256u * 256u;
        // Offsets and codes share one array: the first V + 1 entries are offsets into the array
        // itself, and the codes follow. With V = 24 the first offset is 25, and if vertex 0 has
        // two codes the next one is 27.
        std::vector<uint> csr(V + 1);
        for (uint v = 0; v < V; ++v) {
            csr[v] = uint(csr.size());
            csr.insert(csr.end(), in.vertex_codes[v].begin(), in.vertex_codes[v].end());
        }
        csr[V] = uint(csr.size());
        Buffer<uint2> hits = up(in.hits);
        Buffer<uint> task = up(in.task), flags = up(in.flags), parent = up(in.parent), codes = up(csr),
                     contour = up(in.task_contour), hop = up(in.hop), limit = up(in.limit), prefix = up(in.ef_prefix);
        Buffer<float> geom = up(in.geom);
        Buffer<uint3> ef_e = up(in.ef_edges), ef_f = up(in.ef_faces);
        std::vector<Buffer<uint>> root;
        // The output arrays start with junk, so a value that the reset kernels fail to initialise
        // shows up in the comparison with the reference.
        for (int k = 0; k < 8; ++k) root.push_back(filled<uint>(H, 0xabcdu));
        Buffer<float> root_geom = filled<float>(H, -1.0f);
        std::vector<Buffer<uint>> sel;
        for (int k = 0; k < 7; ++k) sel.push_back(filled<uint>(T, 0xabcdu));
        Buffer<float> sel_geom = filled<float>(T, -1.0f);
        // Running best values for the selection passes, which nothing else in this sequence
        // resets. 0 loses to any larger coverage or kept count, kNone loses to any smaller key
        // word, and H stands for no root.
        Buffer<uint> best_cov = filled<uint>(T, 0), best_kept = filled<uint>(T, 0), best_high = filled<uint>(T, kNone),
                     best_low = filled<uint>(T, kNone), best_root = filled<uint>(T, H);
        // converged has to be 0 here, because root compression does nothing once it is set.
        Buffer<uint> converged = filled<uint>(1, 0), error = filled<uint>(1, 0), valid = filled<uint>(1, 0);
        // One bit for each vertex on each side: 2 * 24 = 48 bits need (48 + 31) / 32 = 2 words per
        // root.
        const uint words = (2 * V + 31) / 32;
        // Stale bits everywhere, as a previous batch leaves them: only the rows of valid
        // roots are cleared before they are marked.
        Buffer<uint> mask = filled<uint>(size_t(in.dense_capacity) * words, 0xFFFFFFFFu);
        // Names for the entries of root, in the order in which the reset kernel receives them.
        enum { RTask, RHits, RKept, RAtt, RCov, RLow, RHigh, RDense };

        // Compression comes first because the later kernels take a hit's parent entry as its
        // cluster. An entry that still pointed to an inner node would split the cluster's sums
        // over several indices.
        stream << shaders.resolve_union_find_roots(parent, converged, H).dispatch(n);
        stream << shaders
                      .reset_cluster_roots(root[RTask], root[RHits], root[RKept], root[RAtt], root[RCov], root[RLow],
                                           root[RHigh], root_geom, root[RDense], H)
                      .dispatch(n);
        stream << shaders.reset_task_selection(sel[0], sel[1], sel[2], sel[3], sel[4], sel[5], sel[6], sel_geom, T, H)
                      .dispatch(nt);
        stream << shaders
                      .accumulate_cluster_roots(hits, task, flags, parent, mesh.sa_faces, mesh.sa_edges, codes, contour,
                                                hop, geom, limit, root[RTask], root[RHits], root[RKept], root[RAtt],
                                                root[RHigh], root_geom, error, H, V, in.locality_enabled)
                      .dispatch(n);
        // Coverage needs a bit row per root, so only roots that have hits and are attached get a
        // row number. Hit counts and attachment must therefore be final before this step.
        stream << shaders
                      .assign_root_dense_ids(root[RHits], root[RAtt], root[RDense], valid, error, H, in.dense_capacity)
                      .dispatch(n);
        // Rows are cleared after the numbers are handed out and before any bit is marked. Cleared
        // later, marks would be lost; not cleared, the all-ones rows would report each pair as
        // covered.
        stream << shaders.clear_root_coverage_rows(root[RDense], mask, words, in.dense_capacity, H).dispatch(n);
        stream << shaders
                      .mark_root_coverage(hits, task, flags, parent, mesh.sa_faces, mesh.sa_edges, hop, limit,
                                          root[RDense], mask, H, V, words, in.dense_capacity, in.locality_enabled)
                      .dispatch(n);
        stream << shaders
                      .count_root_coverage(root[RTask], root[RHits], root[RAtt], root[RDense], prefix, ef_e, ef_f, mask,
                                           root[RCov], V, words, in.dense_capacity, H)
                      .dispatch(n);
        stream
            << shaders.compute_root_canonical_keys(hits, flags, parent, root[RLow], root[RHigh], error, H).dispatch(n);
        // Each pass settles one criterion among the roots still tied on the earlier ones:
        // coverage, kept hits, high key word, low key word, index. They are separate dispatches
        // because a pass can compare against the previous criterion only once all roots have
        // contributed to it.
        for (uint pass = 0; pass < 5; ++pass)
            stream << shaders
                          .select_task_roots_pass(root[RTask], root[RHits], root[RAtt], root[RCov], root[RKept],
                                                  root[RLow], root[RHigh], best_cov, best_kept, best_high, best_low,
                                                  best_root, sel[5], sel[6], pass, H)
                          .dispatch(n);
        stream << shaders
                      .write_selected_roots(best_cov, best_kept, best_high, best_low, best_root, root_geom, sel[0],
                                            sel[1], sel[2], sel[3], sel[4], sel_geom, T, H)
                      .dispatch(nt);
        // Runs last because it overwrites the flags in place, and the earlier kernels need the
        // original flags.
        stream << shaders
                      .mark_selected_cluster_hits(hits, task, parent, mesh.sa_faces, mesh.sa_edges, hop, limit, sel[0],
                                                  flags, H, V, in.keep_whole_task, in.locality_enabled)
                      .dispatch(n);

        CullOutput o;
        o.parent = down(parent);
        o.root_task = down(root[RTask]);
        o.root_hits = down(root[RHits]);
        o.root_kept = down(root[RKept]);
        o.root_attached = down(root[RAtt]);
        o.root_coverage = down(root[RCov]);
        o.key_low = down(root[RLow]);
        o.key_high = down(root[RHigh]);
        o.dense_id = down(root[RDense]);
        o.root_geom = down(root_geom);
        o.valid_roots = at(valid, 0);
        o.error = at(error, 0);
        o.selected = down(sel[0]);
        o.sel_coverage = down(sel[1]);
        o.sel_kept = down(sel[2]);
        o.sel_key_low = down(sel[3]);
        o.sel_key_high = down(sel[4]);
        o.components = down(sel[5]);
        o.largest = down(sel[6]);
        o.sel_geom = down(sel_geom);
        o.flags = down(flags);
        // Buffers never have fewer than one element, so the arrays are cut back to the real number
        // of hits and, below, of tasks.
        for (auto *v : {&o.parent, &o.root_task, &o.root_hits, &o.root_kept, &o.root_attached, &o.root_coverage,
                        &o.key_low, &o.key_high, &o.dense_id, &o.flags})
            v->resize(H);
        o.root_geom.resize(H);
        for (auto *v :
             {&o.selected, &o.sel_coverage, &o.sel_kept, &o.sel_key_low, &o.sel_key_high, &o.components, &o.largest})
            v->resize(T);
        o.sel_geom.resize(T);
        return o;
    }

    // The same selection computed on the host from its definition: clusters as sets of
    // hits, 64-bit keys, anchor sets and a lexicographic comparison.
    struct RefRoot {
        // Host counterpart of one cluster's entry in the root tables. The key starts at the
        // largest 64-bit value so that any hit's key replaces it, and anchors collects (side,
        // vertex) pairs in place of the device's bit rows.
        uint task = kNone, hits = 0, kept = 0, coverage = 0;
        bool attached = false;
        uint64_t key = ~uint64_t(0);
        float geom = 0.0f;
        std::set<std::pair<uint, uint>> anchors;
    };
    // Builds the clusters straight from the hits and also reports which hits survive the locality
    // test. Root entries of the input must lie inside the batch, since the chain is followed
    // without a range check.
    std::map<uint, RefRoot> reference_roots(const CullInput &in, std::vector<bool> &kept_hit) {
        std::map<uint, RefRoot> roots;
        kept_hit.assign(in.hits.size(), false);
        auto root_of = [&](uint i) {
            uint r = in.parent[i];
            while (in.parent[r] != r) r = in.parent[r];
            return r;
        };
        for (uint i = 0; i < in.hits.size(); ++i) {
            if (!in.flags[i]) continue;
            const prp::HitWord h = prp::decode_hit(in.hits[i]);
            const uint t = in.task[i], c = in.task_contour[t];
            // Called from host code on views of the device buffers, so this reference needs a
            // device whose memory the host can read, as with the cpu device used here.
            const prp::SideVertices sv = prp::source_vertices(h, mesh.sa_faces.view(), mesh.sa_edges.view());
            const prp::SideVertices tv = prp::target_vertices(h, mesh.sa_faces.view(), mesh.sa_edges.view());
            RefRoot &r = roots[root_of(i)];
            r.task = t;
            ++r.hits;
            // Smallest key over all flagged hits of the cluster, ordered by kind, then source,
            // then target. The source starts at bit 31, so its lowest bit falls into the low word
            // and the rest into the high word next to the kind. The count and the key are taken
            // before the locality test and so include hits that are dropped later.
            r.key = std::min(r.key, (uint64_t(h.kind) << 62) + (uint64_t(h.src) << 31) + h.dst);
            // A hit is attached only if all its source vertices lie on side 0 and all its target
            // vertices on side 1 of the task's contour. One such hit is enough for the whole
            // cluster, and it counts even if locality then drops it.
            bool att = true;
            for (uint k = 0; k < sv.n; ++k) att = att && contains(in.vertex_codes[sv.v[k]], 2 * c);
            for (uint k = 0; k < tv.n; ++k) att = att && contains(in.vertex_codes[tv.v[k]], 2 * c + 1);
            r.attached = r.attached || att;
            // The nearest target vertex decides. If none has a recorded hop, the minimum stays
            // kNone, which exceeds any finite limit, so the hit is dropped.
            uint min_hop = kNone;
            for (uint k = 0; k < tv.n; ++k) min_hop = std::min(min_hop, in.hop[(2 * t + 1) * V + tv.v[k]]);
            // Dropped hits add nothing to the kept count, the geometric maximum or the anchors, so
            // they cannot help to cover a pair.
            if (in.locality_enabled && in.limit[t] != kNone && min_hop > in.limit[t]) continue;
            kept_hit[i] = true;
            ++r.kept;
            for (uint k = 0; k < tv.n; ++k) r.geom = std::max(r.geom, in.geom[(2 * t + 1) * V + tv.v[k]]);
            for (uint k = 0; k < sv.n; ++k) r.anchors.insert({0, sv.v[k]});
            for (uint k = 0; k < tv.n; ++k) r.anchors.insert({1, tv.v[k]});
        }
        for (auto &[id, r] : roots) {
            if (!r.attached) continue;
            for (uint k = in.ef_prefix[r.task]; k < in.ef_prefix[r.task + 1]; ++k) {
                const uint3 e = in.ef_edges[k], f = in.ef_faces[k];
                // s is the side of the edge and o the opposite side, where the face must be
                // touched.
                const uint s = e.z, o = 1 - e.z;
                // One touched endpoint is enough for the edge, and one touched corner for the
                // face. The two may come from different hits of the cluster, since anchors are
                // collected over all of them.
                const bool edge_side = r.anchors.count({s, e.x}) || r.anchors.count({s, e.y});
                const bool face_side =
                    r.anchors.count({o, f.x}) || r.anchors.count({o, f.y}) || r.anchors.count({o, f.z});
                // Adds 0 or 1, so a pair counts once however many hits touch it.
                r.coverage += edge_side && face_side;
            }
        }
        return roots;
    }
    // Chosen root per task (H when none).
    std::vector<uint> reference_selection(const CullInput &in, const std::map<uint, RefRoot> &roots) {
        const uint H = uint(in.hits.size());
        std::vector<uint> best(in.tasks, H);
        auto better = [&](uint a, uint b) {  // a better than b
            const RefRoot &x = roots.at(a), &y = roots.at(b);
            // Coverage and kept are negated so that a smaller tuple means a larger count, while
            // key and index prefer the smaller value as they stand. The index comes last and makes
            // the order strict, so the result does not depend on the order of visiting.
            return std::make_tuple(-int64_t(x.coverage), -int64_t(x.kept), x.key, a) <
                   std::make_tuple(-int64_t(y.coverage), -int64_t(y.kept), y.key, b);
        };
        for (const auto &[id, r] : roots)
            if (r.attached && r.hits > 0 && (best[r.task] == H || better(id, best[r.task]))) best[r.task] = id;
        return best;
    }

    // Checks a device run against the host reference.
    void expect_matches_reference(const CullInput &in, const CullOutput &o, const std::string &what) {
        // The reference works from the uncompressed input forest, while the final flag check uses
        // the device's compressed parents. A wrong compression would therefore show up here as
        // well.
        std::vector<bool> kept_hit;
        const std::map<uint, RefRoot> roots = reference_roots(in, kept_hit);
        const std::vector<uint> best = reference_selection(in, roots);
        const uint H = uint(in.hits.size());
        uint valid = 0;
        for (const auto &[id, r] : roots) {
            SCOPED_TRACE(what + ", root " + std::to_string(id));
            EXPECT_EQ(o.root_task[id], r.task);
            EXPECT_EQ(o.root_hits[id], r.hits);
            EXPECT_EQ(o.root_kept[id], r.kept);
            EXPECT_EQ(o.root_attached[id], r.attached ? 1u : 0u);
            EXPECT_EQ(o.root_geom[id], r.geom);
            // The device has no 64-bit key, only two words, so the reference key is split into the
            // same halves for comparison.
            EXPECT_EQ(o.key_high[id], uint(r.key >> 32));
            EXPECT_EQ(o.key_low[id], uint(r.key));
            // Unattached roots get no coverage row, so the device reports 0 for them.
            EXPECT_EQ(o.root_coverage[id], r.attached ? r.coverage : 0u);
            valid += r.attached;
        }
        EXPECT_EQ(o.valid_roots, valid) << what;
        for (uint t = 0; t < in.tasks; ++t) {
            SCOPED_TRACE(what + ", task " + std::to_string(t));
            EXPECT_EQ(o.selected[t], best[t]);
            uint comps = 0, largest = 0;
            // Components are the attached clusters of the task, and the largest is measured by all
            // flagged hits, not by the kept ones.
            for (const auto &[id, r] : roots)
                if (r.task == t && r.attached) ++comps, largest = std::max(largest, r.hits);
            EXPECT_EQ(o.components[t], comps);
            EXPECT_EQ(o.largest[t], largest);
            // Without a valid root the selection must show its defaults: no coverage, kNone as the
            // key and a zero geometric value.
            if (best[t] == H) {
                EXPECT_EQ(o.sel_coverage[t], 0u);
                EXPECT_EQ(o.sel_key_high[t], kNone);
                EXPECT_EQ(o.sel_geom[t], 0.0f);
                continue;
            }
            const RefRoot &r = roots.at(best[t]);
            EXPECT_EQ(o.sel_coverage[t], r.coverage);
            EXPECT_EQ(o.sel_kept[t], r.kept);
            EXPECT_EQ(o.sel_key_high[t], uint(r.key >> 32));
            EXPECT_EQ(o.sel_key_low[t], uint(r.key));
            EXPECT_EQ(o.sel_geom[t], r.geom);
        }
        for (uint i = 0; i < H; ++i) {
            // A hit survives if it was flagged, its task has a chosen root, and it is a kept hit
            // of that root. In whole-task mode the last condition falls away, so hits beyond the
            // hop limit and hits of other clusters survive too.
            const bool keep = in.flags[i] && best[in.task[i]] != H &&
                              (in.keep_whole_task || (o.parent[i] == best[in.task[i]] && kept_hit[i]));
            EXPECT_EQ(o.flags[i], keep ? 1u : 0u) << what << ", hit " << i;
        }
    }
};

TEST_F(CullingTest, HitGraphAndCullingChainMatchTheReferenceInEveryBlockOrder) {
    std::mt19937 rng(23);
    const uint T = 3;
    std::vector<uint2> hits;
    std::vector<uint> task;
    random_grid_hits(rng, 500, T, hits, task);
    CullInput in = open_batch(T, hits, task);
    // About one hit in ten is switched off. The unions ignore flags, so a cluster may have an
    // unflagged hit as its root, and its totals must still be stored at that index.
    for (uint i = 0; i < in.flags.size(); ++i) in.flags[i] = rng() % 10 != 0;
    for (uint v = 0; v < V; ++v) {
        in.vertex_codes[v].clear();
        // Each side code is left out with a chance of one in five. Some hits then lack a code on
        // one of their vertices, which gives clusters with attached and unattached hits mixed.
        for (uint c = 0; c < T; ++c)
            for (uint side = 0; side < 2; ++side)
                if (rng() % 10 < 8) in.vertex_codes[v].push_back(2 * c + side);
    }
    for (uint k = 0; k < in.hop.size(); ++k) in.hop[k] = rng() % 10 == 0 ? kNone : rng() % 6;
    for (uint k = 0; k < in.geom.size(); ++k) in.geom[k] = float(rng() % 1000) / 100.0f;
    // One task without a limit, one with a moderate limit and one with a tight one; the hops drawn
    // above run from 0 to 5 or are missing.
    in.limit = {kNone, 3, 1};
    for (uint t = 0; t < T; ++t)
        for (uint k = 0; k < 4; ++k)
            add_pair(in, t, uint3(rng() % 16, rng() % 16, rng() % 2), uint3(rng() % 16, rng() % 16, rng() % 16));

    std::vector<CullOutput> runs;
    for (BlockOrder order : tolv::test::kAllBlockOrders) {
        device.set_block_order(order);
        // The forest is computed anew in each block order and handed to the culling, so the test
        // covers the whole chain and not the culling alone.
        const UnionRun u = run_unions(hits, task, T, 40);
        ASSERT_EQ(u.converged, 1u);
        in.parent = u.parent;
        runs.push_back(run_culling(in));
        expect_matches_reference(in, runs.back(), "order " + std::to_string(int(order)));
        EXPECT_EQ(runs.back().error, 0u);
    }
    // Everything but the dense ids is the same in every order.
    for (size_t k = 1; k < runs.size(); ++k) {
        // Dense ids are left out because they are handed out in order of arrival. The coverage
        // rows move with them, but the counts read from those rows must not.
        EXPECT_EQ(runs[k].parent, runs[0].parent);
        EXPECT_EQ(runs[k].root_coverage, runs[0].root_coverage);
        EXPECT_EQ(runs[k].selected, runs[0].selected);
        EXPECT_EQ(runs[k].flags, runs[0].flags);
    }
    // The fixture exercises what it should: several valid clusters, some pairs covered,
    // some hits dropped by locality.
    EXPECT_GT(runs[0].valid_roots, T);
    EXPECT_GT(*std::max_element(runs[0].sel_coverage.begin(), runs[0].sel_coverage.end()), 0u);
    // Compares the hits that the reference keeps with the flagged ones; fewer kept hits prove that
    // the locality test really dropped some.
    std::vector<bool> kept;
    reference_roots(in, kept);
    EXPECT_LT(std::count(kept.begin(), kept.end(), true), std::count(in.flags.begin(), in.flags.end(), 1u));
}

TEST_F(CullingTest, SelectionTakesCoverageThenKeptThenKeyWordsThenIndex) {
    struct Root {
        uint index, hits, attached, coverage, kept, key_high, key_low;
    };
    struct Row {
        std::string what;
        std::vector<Root> roots;
        uint expected;  // 8: no root
    };
    // Each row ties on all earlier criteria and lets the next one decide, often against a later
    // one that favours the other root. In the low-word row 0x80000002 must lose to 9, which holds
    // only for an unsigned comparison. The index row lists root 3 first, so the order of the list
    // cannot produce the answer.
    const std::vector<Row> rows = {
        {"coverage beats kept", {{1, 3, 1, 2, 1, 0, 0}, {3, 3, 1, 1, 9, 0, 0}}, 1},
        {"kept decides equal coverage", {{1, 3, 1, 1, 2, 0, 0}, {3, 3, 1, 1, 5, 0, 0}}, 3},
        {"smaller key high word", {{1, 3, 1, 1, 5, 7, 0}, {3, 3, 1, 1, 5, 6, 9}}, 3},
        {"smaller key low word", {{1, 3, 1, 1, 5, 6, 0x80000002u}, {3, 3, 1, 1, 5, 6, 9}}, 3},
        {"smaller root index", {{3, 3, 1, 1, 5, 6, 9}, {1, 3, 1, 1, 5, 6, 9}}, 1},
        {"no coverage anywhere: kept decides", {{1, 3, 1, 0, 2, 0, 0}, {3, 3, 1, 0, 3, 5, 5}}, 3},
        {"roots without hits or attachment do not compete",
         {{0, 0, 1, 9, 9, 0, 0}, {2, 5, 0, 9, 9, 0, 0}, {4, 1, 1, 0, 0, 9, 9}},
         4},
        {"no valid root", {{0, 0, 1, 9, 9, 0, 0}, {2, 5, 0, 9, 9, 0, 0}}, 8},
    };
    constexpr uint H = 8;
    for (const Row &r : rows) {
        // Indices that are no root keep the values of a reset table: task kNone and zero hits. The
        // kernel must skip them before it uses the task as an index.
        std::vector<uint> task(H, kNone), hits(H, 0), att(H, 0), cov(H, 0), kept(H, 0), high(H, kNone), low(H, kNone);
        std::vector<float> geom(H, 0.0f);
        uint comps = 0, largest = 0;
        for (const Root &x : r.roots) {
            task[x.index] = 0;
            hits[x.index] = x.hits;
            att[x.index] = x.attached;
            cov[x.index] = x.coverage;
            kept[x.index] = x.kept;
            high[x.index] = x.key_high;
            low[x.index] = x.key_low;
            // A different value for each root, so a result of 3.5 can only have come from root 3.
            geom[x.index] = 0.5f + float(x.index);
            if (x.hits && x.attached) ++comps, largest = std::max(largest, x.hits);
        }
        Buffer<uint> rt = up(task), rh = up(hits), ra = up(att), rc = up(cov), rk = up(kept), rhi = up(high),
                     rlo = up(low);
        Buffer<float> rg = up(geom);
        // Start values as in run_culling: zeros for the two maxima, kNone for the two key minima,
        // H for no root and zeros for the two counters.
        Buffer<uint> b0 = filled<uint>(1, 0), b1 = filled<uint>(1, 0), b2 = filled<uint>(1, kNone),
                     b3 = filled<uint>(1, kNone), b4 = filled<uint>(1, H), cc = filled<uint>(1, 0),
                     lc = filled<uint>(1, 0);
        std::vector<Buffer<uint>> out;
        for (int k = 0; k < 5; ++k) out.push_back(filled<uint>(1, 0xabcdu));
        Buffer<float> og = filled<float>(1, -1.0f);
        for (uint pass = 0; pass < 5; ++pass)
            stream << shaders.select_task_roots_pass(rt, rh, ra, rc, rk, rlo, rhi, b0, b1, b2, b3, b4, cc, lc, pass, H)
                          .dispatch(256);
        // The running bests are passed with the high key word before the low one, but the outputs
        // follow as root, coverage, kept, low word, high word. The checks below read them in that
        // output order.
        stream << shaders.write_selected_roots(b0, b1, b2, b3, b4, rg, out[0], out[1], out[2], out[3], out[4], og, 1, H)
                      .dispatch(256);
        EXPECT_EQ(at(out[0], 0), r.expected) << r.what;
        EXPECT_EQ(at(cc, 0), comps) << r.what;
        EXPECT_EQ(at(lc, 0), largest) << r.what;
        if (r.expected == H) {
            EXPECT_EQ(at(out[1], 0), 0u) << r.what;
            EXPECT_EQ(at(out[2], 0), 0u) << r.what;
            EXPECT_EQ(at(out[3], 0), kNone) << r.what;
            EXPECT_EQ(at(out[4], 0), kNone) << r.what;
            EXPECT_EQ(at(og, 0), 0.0f) << r.what;
        } else {
            EXPECT_EQ(at(out[1], 0), cov[r.expected]) << r.what;
            EXPECT_EQ(at(out[2], 0), kept[r.expected]) << r.what;
            EXPECT_EQ(at(out[3], 0), low[r.expected]) << r.what;
            EXPECT_EQ(at(out[4], 0), high[r.expected]) << r.what;
            EXPECT_EQ(at(og, 0), geom[r.expected]) << r.what;
        }
    }
}

TEST_F(CullingTest, HandBuiltBatchesFollowTheRootAndFlagRules) {
    // This face has none of the vertices 12, 13 and 14, so a hit on it touches the edge side of
    // the pair used below but never its face side.
    const uint f_away = first(F, [&](uint f) { return !face_has(f, 12) && !face_has(f, 13) && !face_has(f, 14); });
    const uint f_apart = first(F, [&](uint f) { return !face_has(f, 0) && !face_has(f, 5); });
    // Two different faces around vertex 13, so that two hits of one cluster touch the same face
    // side of a pair and double counting would be noticed.
    const uint f_13 = host.vert_adj_face_lists[13][0], f_13b = host.vert_adj_face_lists[13].back();
    ASSERT_NE(f_13, f_13b);
    // Each case builds its own batch and checks the few values it is about. The loop below then
    // also compares the whole run with the host reference.
    struct Row {
        std::string what;
        std::function<CullInput()> batch;
        std::function<void(const CullOutput &)> check;
    };
    const uint N = 2;  // no-root value of the two-hit batches
    const std::vector<Row> rows = {
        {"sources 6 and 7 share the high word; the low word decides",
         [&] {
             return open_batch(1, {hit_word(VF, 7, 0), hit_word(VF, 6, 9)}, {0, 0});
         },
         [&](const CullOutput &o) {
             // For kind 0 the key is source * 2^31 + target. Source 7 with target 0 gives
             // 0x380000000, split into 3 and 0x80000000; source 6 with target 9 gives 0x300000009,
             // split into 3 and 9. Both high words are 3, so the low words pick hit 1.
             EXPECT_EQ(o.key_high[0], 3u);
             EXPECT_EQ(o.key_high[1], 3u);
             EXPECT_EQ(o.key_low[0], 0x80000000u);
             EXPECT_EQ(o.key_low[1], 9u);
             EXPECT_EQ(o.selected[0], 1u);
         }},
        {"one cluster takes the smaller of its keys",
         [&] {
             CullInput in = open_batch(1, {hit_word(VF, 7, 2), hit_word(VF, 6, 9)}, {0, 0});
             in.parent = {0, 0};
             return in;
         },
         [&](const CullOutput &o) {
             EXPECT_EQ(o.key_low[0], 9u);
             EXPECT_EQ(o.flags, (std::vector<uint>{1, 1}));
         }},
        {"a cluster of unflagged hits keeps its reset values",
         [&] {
             CullInput in = open_batch(1, {hit_word(VF, 0, 0), hit_word(VF, 1, 0)}, {0, 0});
             in.flags = {0, 0};
             return in;
         },
         [&](const CullOutput &o) {
             EXPECT_EQ(o.root_task[0], kNone);
             EXPECT_EQ(o.key_high[0], kNone);
             EXPECT_EQ(o.dense_id[0], kNone);
             EXPECT_EQ(o.selected[0], N);
         }},
        {"an unattached cluster counts but is no valid root",
         [&] {
             CullInput in = open_batch(1, {hit_word(VF, 0, 0), hit_word(VF, 5, f_apart)}, {0, 0});
             in.vertex_codes[0] = {1};  // vertex 0 is on the contour's target side only
             return in;
         },
         [&](const CullOutput &o) {
             EXPECT_EQ(o.root_hits[0], 1u);
             EXPECT_EQ(o.root_attached[0], 0u);
             EXPECT_EQ(o.dense_id[0], kNone);
             EXPECT_EQ(o.root_attached[1], 1u);
             EXPECT_EQ(o.selected[0], 1u);
         }},
        {"hits beyond the hop limit: valid root, nothing kept, flags dropped",
         [&] {
             CullInput in = open_batch(1, {hit_word(VF, 0, 0)}, {0});
             in.limit = {1};
             // The offset V skips the source-side row of task 0 and sets only the target side to 5
             // hops, beyond the limit of 1.
             std::fill(in.hop.begin() + V, in.hop.end(), 5u);
             std::fill(in.geom.begin(), in.geom.end(), 2.0f);
             return in;
         },
         [&](const CullOutput &o) {
             EXPECT_EQ(o.root_kept[0], 0u);
             // The geometric input is 2.0 at each vertex, so a result of 0 shows that dropped hits
             // do not enter the maximum. The root is still chosen, because attachment does not
             // depend on hops.
             EXPECT_EQ(o.root_geom[0], 0.0f);
             EXPECT_EQ(o.selected[0], 0u);
             EXPECT_EQ(o.flags[0], 0u);
         }},
        {"target vertices without hops fail a finite limit",
         [&] {
             CullInput in = open_batch(1, {hit_word(VF, 0, 0)}, {0});
             in.limit = {1};
             std::fill(in.hop.begin() + V, in.hop.end(), kNone);
             return in;
         },
         [&](const CullOutput &o) { EXPECT_EQ(o.root_kept[0], 0u); }},
        {"locality off keeps every flagged hit",
         [&] {
             CullInput in = open_batch(1, {hit_word(VF, 0, 0)}, {0});
             in.limit = {1};
             std::fill(in.hop.begin() + V, in.hop.end(), 5u);
             in.locality_enabled = 0;
             return in;
         },
         [&](const CullOutput &o) { EXPECT_EQ(o.flags[0], 1u); }},
        {"keep_whole_task keeps the other cluster too",
         [&] {
             CullInput in = open_batch(1, {hit_word(VF, 0, 0), hit_word(VF, 1, 0), hit_word(VF, 15, 17)}, {0, 0, 0});
             // Cluster 0 has two kept hits against one and wins the selection; hit 2 survives only
             // because of the whole-task mode.
             in.parent = {0, 0, 2};
             in.keep_whole_task = 1;
             return in;
         },
         [&](const CullOutput &o) {
             EXPECT_EQ(o.flags, (std::vector<uint>{1, 1, 1}));
         }},
        {"a pair counts only when both of its sides are touched, and once",
         [&] {
             CullInput in =
                 open_batch(2, {hit_word(VF, 0, f_away), hit_word(VF, 0, f_13), hit_word(VF, 1, f_13b)}, {0, 1, 1});
             // Task 1's cluster touches vertices 0 and 1 as sources and 13 as a target. The first
             // pair is touched twice on each side and must count once; the second has its edge at
             // target vertex 13 and its face at source vertex 1, which gives 2 in total. Task 0
             // touches only the edge of its pair and gets 0.
             in.parent = {0, 1, 1};
             add_pair(in, 0, uint3(0, 1, 0), uint3(12, 13, 14));
             add_pair(in, 1, uint3(0, 1, 0), uint3(12, 13, 14));
             add_pair(in, 1, uint3(13, 2, 1), uint3(8, 1, 9));  // edge on the target side
             return in;
         },
         [&](const CullOutput &o) {
             EXPECT_EQ(o.root_coverage[0], 0u);
             EXPECT_EQ(o.root_coverage[1], 2u);
         }},
    };
    for (const Row &r : rows) {
        const CullInput in = r.batch();
        const CullOutput o = run_culling(in);
        SCOPED_TRACE(r.what);
        r.check(o);
        expect_matches_reference(in, o, r.what);
    }

    // A flagged hit whose parent entry lies outside the batch is skipped and reported;
    // root compression leaves such an entry as it is instead of following it.
    CullInput in = open_batch(1, {hit_word(VF, 0, 0), hit_word(VF, 1, 0)}, {0, 0});
    // Entry 7 is out of range for two hits. This batch is checked by hand and not against the
    // reference, whose root search would read past the array.
    in.parent = {0, 7};
    const CullOutput o = run_culling(in);
    EXPECT_EQ(o.error, 1u);
    EXPECT_EQ(o.root_hits[0], 1u);
    EXPECT_EQ(o.parent, (std::vector<uint>{0, 7}));
    EXPECT_EQ(o.flags, (std::vector<uint>{1, 0}));
}

// ---- Counters past their capacity -------------------------------------------------------------

TEST_F(CullingTest, CountersStayExactPastCapacityWhileWritesStayInside) {
    for (BlockOrder order : tolv::test::kAllBlockOrders) {
        device.set_block_order(order);
        SCOPED_TRACE(int(order));
        // Ten valid roots, dense capacity four: ids 0-3 once each, the counter at ten.
        std::vector<uint2> hits;
        // Ten hits onto one face, each left as its own cluster, so that each is a valid root.
        for (uint v = 0; v < 10; ++v) hits.push_back(hit_word(VF, v, 17));
        CullInput in = open_batch(1, hits, std::vector<uint>(10, 0));
        in.dense_capacity = 4;
        const CullOutput o = run_culling(in);
        EXPECT_EQ(o.valid_roots, 10u);
        EXPECT_EQ(o.error, 1u);
        // Which four roots get a row depends on the block order, so the ids are compared sorted;
        // kNone is the largest value and ends up last.
        std::vector<uint> ids = o.dense_id;
        std::sort(ids.begin(), ids.end());
        EXPECT_EQ(ids, (std::vector<uint>{0, 1, 2, 3, kNone, kNone, kNone, kNone, kNone, kNone}));
        // Roots without a coverage row still compete. All ten tie on coverage 0 and one kept hit,
        // so the smallest key, that of source vertex 0, wins.
        EXPECT_EQ(o.selected[0], 0u);

        // Five claimed rows with room for two touched rows: the count is exact, every row
        // is counted, and nothing is written past the room.
        const std::vector<uint2> keyed = {hit_word(VF, 0, 0), hit_word(VF, 1, 0), hit_word(VF, 2, 0),
                                          hit_word(VF, 3, 0), hit_word(VF, 4, 0)};
        Buffer<uint2> kh = up(keyed);
        // The kernel gets only the first two of the four touched entries as its room; the other
        // two keep 0xabcd unless something is written past the view.
        Buffer<uint> kt = filled<uint>(5, 0), keys = filled<uint>(1024, kNone), counts = filled<uint>(1024, 0),
                     touched = filled<uint>(4, 0xabcdu), totals = filled<uint>(8, 0);
        stream << shaders
                      .keyed_csr_hash_count(kh, kt, keys, counts, touched.view(0, 2), totals.view(1, 1),
                                            totals.view(4, 1), V, E, V + E + F, 1024, 5, 0)
                      .dispatch(256);
        EXPECT_EQ(at(totals, 1), 5u);
        // The table itself has space for all five keys, so the counts must be complete even though
        // only two rows could be listed. Which two are listed is open, hence the check through tr.
        const std::vector<uint> c = down(counts), tr = down(touched);
        EXPECT_EQ(std::accumulate(c.begin(), c.end(), 0u), 5u);
        EXPECT_EQ(c[tr[0]], 1u);
        EXPECT_EQ(c[tr[1]], 1u);
        EXPECT_EQ(tr[2], 0xabcdu);
        EXPECT_EQ(tr[3], 0xabcdu);
    }
}

// ---- Per-task summaries ------------------------------------------------------------------------

TEST_F(PrpKernelsB, SummaryLanesMatchADoublePrecisionReference) {
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> unit(-1.0f, 1.0f), pos(0.1f, 2.0f);
    const uint T = 4;  // task 2 has no hit; task 3's only hit has no recorded hop
    auto random_vec = [&] { return float3(unit(rng), unit(rng), unit(rng)); };
    std::vector<float> va(V), ea(E), fa(F), mass(V);
    std::vector<float3> vn(V), en(E), fn(F);
    for (auto &x : va) x = pos(rng);
    for (auto &x : ea) x = pos(rng);
    for (auto &x : fa) x = pos(rng);
    for (auto &x : mass) x = pos(rng);
    for (auto &x : vn) x = random_vec();
    for (auto &x : en) x = random_vec();
    for (auto &x : fn) x = random_vec();
    mass[3] = 0.0f;                                 // floored to 1e-8
    // With these masses the summed terms stay near 1e-9, below the 1e-8 threshold under which the
    // q term is left out.
    for (uint v = 16; v < 24; ++v) mass[v] = 2e9f;  // the cube's vertices: no q term
    std::vector<float3> dirs = {float3(0, 0, 1), float3(0.6f, 0.8f, 0), float3(1, 0, 0), float3(0, 1, 0)};
    std::vector<uint> hop(2 * T * V);
    for (auto &h : hop) h = rng() % 4 == 0 ? kNone : rng() % 20;
    const uint3 f0 = host.sa_faces[0];
    // Clears both hop rows of task 3 at the four vertices of its only hit, face 0 onto vertex 10,
    // so that nothing can be folded into its frontier lanes.
    for (uint r = 0; r < 2; ++r)
        for (uint p : {f0.x, f0.y, f0.z, 10u}) hop[(2 * 3 + r) * V + p] = kNone;

    const uint cube_face = 20, cube_edge_a = 40, cube_edge_b = 41;
    const uint3 cf = host.sa_faces[cube_face];
    struct Hit {
        uint2 word;
        float4 attr;
        uint task, flag;
    };
    const std::vector<Hit> hits = {
        {hit_word(VF, 1, 6), float4(0.2f, 0.3f, 0.5f, 0), 0, 1},
        {hit_word(EE, 3, 7), float4(0.25f, 0.75f, 1.5f, 0), 0, 1},
        {hit_word(FV, 2, 9), float4(0.1f, 0.6f, 0.25f, 0), 0, 1},
        {uint2((3u << 30) | 4, 7), float4(0.3f, 0.3f, 2.0f, 0), 0, 1},        // kind 3 counts as FV
        {hit_word(VF, 3, 5), float4(0.0f, 0.0f, 0.75f, 0), 1, 1},             // zero-mass source vertex
        {hit_word(VF, cf.x, cube_face), float4(0.3f, 0.3f, 1.25f, 0), 1, 1},  // heavy: no q term
        {hit_word(EE, cube_edge_a, cube_edge_b), float4(0.5f, 0.5f, 0.1f, 0), 1, 1},
        {hit_word(VF, 10, 0), float4(0.1f, 0.1f, 9.0f, 0), 1, 0},  // not kept: no trace
        {hit_word(FV, 0, 10), float4(0.2f, 0.2f, 0.3f, 0), 3, 1},
    };
    // Reference in double.
    struct Ref {
        // Start values are neutral for each lane: 0 for sums and maxima, kNone for the minima in
        // f0. A task without hits must come out with exactly these.
        uint counts[4] = {0, 0, 0, 0};
        double eval0[4] = {0, 0, 0, 0}, eval1[4] = {0, 0, 0, 0};
        uint f0[4] = {kNone, kNone, kNone, kNone}, f1[4] = {0, 0, 0, 0};
    };
    std::vector<Ref> ref(T);
    auto d3 = [](float3 a, float3 b) { return double(a.x) * b.x + double(a.y) * b.y + double(a.z) * b.z; };
    // Squared weight over mass, with the mass floored. For the zero-mass vertex and weight 1 this
    // gives 1 / 1e-8 = 1e8 instead of a division by zero.
    auto im = [&](double w, uint p) { return w * w / std::max(double(mass[p]), 1e-8); };
    for (const Hit &h : hits) {
        if (!h.flag) continue;
        const uint kind = h.word.x >> 30, src = h.word.x & prp::kIdMask, dst = h.word.y;
        const double u = h.attr.x, v = h.attr.y, t = h.attr.z, tp = t + 0.003;
        Ref &r = ref[h.task];
        const float3 d = dirs[h.task];
        double a, c, m;
        std::vector<uint> sv, tv;
        // a is the size of the source element, c the absolute cosine-like product of its normal
        // and the task's direction, and m the sum of weighted inverse masses over both sides. On a
        // face u and v weight the second and third corner and 1 - u - v the first; (0.2, 0.3)
        // gives 0.5, 0.2 and 0.3. For EE, u runs along the source edge and v along the target
        // edge.
        if (kind == VF) {
            const uint3 f = host.sa_faces[dst];
            a = va[src], c = std::abs(d3(vn[src], d));
            m = im(1, src) + im(1 - u - v, f.x) + im(u, f.y) + im(v, f.z);
            sv = {src}, tv = {f.x, f.y, f.z};
        } else if (kind == EE) {
            const uint2 e1 = host.sa_edges[src], e2 = host.sa_edges[dst];
            a = ea[src], c = std::abs(d3(en[src], d));
            m = im(1 - u, e1.x) + im(u, e1.y) + im(1 - v, e2.x) + im(v, e2.y);
            sv = {e1.x, e1.y}, tv = {e2.x, e2.y};
        } else {
            const uint3 f = host.sa_faces[src];
            a = fa[src], c = std::abs(d3(fn[src], d));
            m = im(1 - u - v, f.x) + im(u, f.y) + im(v, f.z) + im(1, dst);
            sv = {f.x, f.y, f.z}, tv = {dst};
        }
        const double q = m > 1e-8 ? tp * tp / m : 0.0;
        // Lane 0 counts all kept hits and the other three split them by kind, with the last lane
        // taking whatever is neither VF nor EE.
        ++r.counts[0];
        ++r.counts[kind == VF ? 1 : kind == EE ? 2 : 3];
        // Lane layout: the weighted sum of distances, the largest distance, then the summed source
        // size twice. eval1 holds the size times the squared padded distance, then the q sum
        // twice.
        r.eval0[0] += a * c * t;
        r.eval0[1] = std::max(r.eval0[1], t);
        r.eval0[2] += a, r.eval0[3] += a;
        r.eval1[0] += a * tp * tp;
        r.eval1[1] += q, r.eval1[2] += q;
        // Lane picks the output component and row picks the side's half of the task's hop table.
        // Missing hops are skipped, since kNone would otherwise become the maximum.
        auto fold = [&](uint lane, uint row, uint p) {
            const uint x = hop[(2 * h.task + row) * V + p];
            if (x == kNone) return;
            r.f0[lane] = std::min(r.f0[lane], x);
            r.f1[lane] = std::max(r.f1[lane], x);
        };
        // Each vertex set is looked up in both hop rows: source vertices fill lane 0 from row 0
        // and lane 2 from row 1, target vertices fill lane 1 from row 1 and lane 3 from row 0.
        for (uint p : sv) fold(0, 0, p), fold(2, 1, p);
        for (uint p : tv) fold(1, 1, p), fold(3, 0, p);
    }

    std::vector<uint2> words;
    std::vector<float4> attrs;
    std::vector<uint> task, flags;
    for (const Hit &h : hits) {
        words.push_back(h.word);
        attrs.push_back(h.attr);
        task.push_back(h.task);
        flags.push_back(h.flag);
    }
    for (BlockOrder order : tolv::test::kAllBlockOrders) {
        device.set_block_order(order);
        PRPDeviceComboSummary junk{};
        junk.counts0 = uint4(7u);
        // One entry more than there are tasks, all prefilled with junk. Clearing must reset the
        // first T and leave the last one alone, and it has to run before the summary kernel adds
        // to the entries.
        Buffer<PRPDeviceComboSummary> sums = up(std::vector<PRPDeviceComboSummary>(T + 1, junk));
        Buffer<float3> pos3 = filled<float3>(V, float3(0.0f));
        stream << shaders.clear_combo_summaries(sums, T).dispatch(256);
        // The buffers made inline are temporaries that live until the end of this statement, so
        // they outlast the dispatch.
        stream << shaders
                      .device_summary(up(words), up(attrs), up(task), up(flags), up(dirs), up(hop), mesh.sa_faces,
                                      mesh.sa_edges, pos3, up(va), up(ea), up(fa), up(mass), up(vn), up(en), up(fn),
                                      sums, V, uint(hits.size()))
                      .dispatch(256);
        const std::vector<PRPDeviceComboSummary> out = down(sums);
        EXPECT_EQ(out[T].counts0.x, 7u) << "past the task count";
        for (uint k = 0; k < T; ++k) {
            SCOPED_TRACE("task " + std::to_string(k) + ", order " + std::to_string(int(order)));
            const PRPDeviceComboSummary &s = out[k];
            const Ref &r = ref[k];
            for (uint l = 0; l < 4; ++l) {
                EXPECT_EQ(s.counts0[l], r.counts[l]) << l;
                // The tolerance is absolute near zero and relative for large values, as the device
                // sums in single precision in varying order. Counts and hop bounds are integers
                // and must match exactly.
                EXPECT_NEAR(s.eval0[l], r.eval0[l], 1e-5 * (1 + std::abs(r.eval0[l]))) << l;
                EXPECT_EQ(s.frontier0[l], r.f0[l]) << l;
                EXPECT_EQ(s.frontier1[l], r.f1[l]) << l;
            }
            for (uint l = 0; l < 3; ++l) EXPECT_NEAR(s.eval1[l], r.eval1[l], 1e-5 * (1 + std::abs(r.eval1[l]))) << l;
            EXPECT_EQ(s.eval1.w, 0.0f);
        }
        // Reset values survive where nothing or no hop was folded in.
        for (uint k : {2u, 3u}) {
            EXPECT_EQ(out[k].frontier0, uint4(kNone)) << k;
            EXPECT_EQ(out[k].frontier1, uint4(0u)) << k;
        }
        EXPECT_EQ(out[2].counts0, uint4(0u));
        EXPECT_EQ(out[2].eval0.y, 0.0f);
        // Task 3's hit still counts, once in total and once as FV, although it leaves no trace in
        // the hop lanes.
        EXPECT_EQ(out[3].counts0, uint4(1, 0, 0, 1));
    }
}

// ---- Hit side vertices -------------------------------------------------------------------------

// The device kernels judge boundary attachment and locality on the vertices these return:
// all of each side's element, as many as the host hit record uses.
TEST_F(PrpKernelsB, SideVerticesAreAllVerticesOfEachSideElement) {
    const uint e1 = 5, e2 = 20, f = 7, v = 3;
    const uint2 a = host.sa_edges[e1], b = host.sa_edges[e2];
    const uint3 g = host.sa_faces[f];
    struct Case {
        uint kind;
        uint2 word;
        std::vector<uint> source, target;
    } cases[] = {
        {VF, hit_word(VF, v, f), {v}, {g.x, g.y, g.z}},
        {EE, hit_word(EE, e1, e2), {a.x, a.y}, {b.x, b.y}},
        {FV, hit_word(FV, f, v), {g.x, g.y, g.z}, {v}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.kind);
        const prp::HitWord h = prp::decode_hit(c.word);
        const prp::SideVertices sv = prp::source_vertices(h, mesh.sa_faces.view(), mesh.sa_edges.view());
        const prp::SideVertices tv = prp::target_vertices(h, mesh.sa_faces.view(), mesh.sa_edges.view());
        // Ties the number of vertices to the counts used by the host record for the same kind, so
        // the two sides cannot drift apart unnoticed. It is an assert because the vectors below
        // are built from these lengths.
        ASSERT_EQ(sv.n, prp_hit_source_vertex_count(c.kind));
        ASSERT_EQ(tv.n, prp_hit_target_vertex_count(c.kind));
        // The comparison is ordered: vertices must come in the order stored in the face or edge.
        EXPECT_EQ(std::vector<uint>(sv.v, sv.v + sv.n), c.source);
        EXPECT_EQ(std::vector<uint>(tv.v, tv.v + tv.n), c.target);
    }
}

}  // namespace
