/*
 * Keeps the narrow phase's counters and buffers in step between device and host. A pass starts
 * from reset counters, its kernels count what they find, and the capacity checks download those
 * counts into the host records. resize_collision_buffers reads only these host copies, so a check
 * has to come before it. Growing a list generally loses its contents, so the pass that overflowed
 * has to run again; the contact pair list alone can keep its leading records. The current Newton
 * iteration decides how pairs are counted: iteration 0 saves its pair count, and later ones append
 * behind it.
 */
#include "Solver/CollisionDetector/NarrowPhase/narrow_phase.h"

#include <algorithm>
#include <cstdint>
#include <string_view>
#include <tuple>
#include <vector>

#include "Application/scene_params.h"
#include "nuvra/log.h"

namespace tolv {

namespace {

using nuvra::compute::Buffer;
using nuvra::compute::Device;
using nuvra::compute::Stream;

constexpr uint64_t kMaxBufferBytes = uint64_t(1) << 31;  // 2 GiB per buffer

template <typename T> uint64_t buffer_bytes(const Buffer<T> &b) { return uint64_t(b.size()) * sizeof(T); }

// Bytes of all collision buffers of the device record.
uint64_t total_collision_bytes(const CollisionData<Buffer> &c) {
    uint64_t total = 0;
    // Sums over the tuple that buffers() returns. Buffers owned by the detector itself, such as
    // band_pairs, are not part of the logged total.
    std::apply([&](const auto &...b) { ((total += buffer_bytes(b)), ...); }, c.buffers());
    return total;
}

// Re-creates `buffer` with 2n elements when it holds fewer than n; contents are dropped.
template <typename T>
void resize_collision_buffer(Device &device, const CollisionData<Buffer> &record, Buffer<T> &buffer, uint64_t n,
                             std::string_view name) {
    if (buffer.valid() && uint64_t(buffer.size()) >= n) return;
    // A set top bit means that 2 * n would wrap around in 64 bits.
    if (int64_t(n) < 0) nuvra::log_error_and_throw("Buffer {} requested element count {} overflows the doubled allocation size.", name, n);
    const uint64_t doubled = 2 * n;
    const uint64_t bytes = doubled * sizeof(T);
    // The limit applies to the doubled size: with 4-byte elements, a request for 2^28 elements is
    // the largest that passes.
    if (bytes > kMaxBufferBytes)
        nuvra::log_error_and_throw("Buffer {} requests {} elements ({} bytes), exceeding the 2 GiB per-buffer limit before "
                         "allocation.",
                         name, doubled, bytes);
    nuvra::log_info("Resize buffer {} : from {} (< 2*CurrMax = {}) to {} ({} MB) , Total collision buffer size = {} MB",
                    name, buffer.valid() ? buffer.size() : 0, doubled, doubled, bytes >> 20,
                    total_collision_bytes(record) >> 20);
    // The old handle is dropped before the larger buffer is created, so the two allocations need
    // not exist side by side.
    buffer = Buffer<T>{};
    buffer = device.create_buffer<T>(size_t(doubled));
}

// A counter that was never downloaded reads as 0, which asks for no capacity, so callers need not
// check the vector's length.
template <typename T> uint word_of(const std::vector<T> &v, size_t i) { return i < v.size() ? uint(v[i]) : 0u; }

}  // namespace

void NarrowPhasesDetector::compile(AsyncCompiler &compiler) {
    if (!collision_data || !host_collision_data)
        nuvra::log_fatal("NarrowPhasesDetector::compile: the collision records are not set");
    compile_ccd_query(compiler);
    compile_motion_crossing(compiler);
    compile_dcd_query_repulsion(compiler);
    compile_contact_kernels(compiler);
}

// Has to follow compile, which provides the fill kernel and the query_fixups buffer used here. It
// gives the first pass counters that start at zero.
void NarrowPhasesDetector::post_compile(nuvra::compute::Device &, nuvra::compute::Stream &stream) {
    reset_proximity_fixups(stream);
    reset_ccd_fixups(stream);
}

// With a chunk size C, n = 2C + 5 gives the calls (C, 0), (C, C) and (5, 2C). The loop counts in
// 64 bits, but the offset is handed on as a uint, so n must stay within 32 bits.
void NarrowPhasesDetector::dispatch_in_chunks(uint64_t n, const std::function<void(uint, uint)> &chunk) {
    for (uint64_t offset = 0; offset < n; offset += kMaxDispatchChunk)
        chunk(uint(std::min<uint64_t>(kMaxDispatchChunk, n - offset)), uint(offset));
}

void NarrowPhasesDetector::upload_narrow_phase_list(Stream &stream) {
    // The host counter, not the length of the host list, decides how many records go up. Both
    // lists must hold that many, or the copy would run past an end. The upload is not waited for
    // here.
    const uint n = word_of(host_collision_data->narrow_phase_collision_count, 0);
    if (n == 0) return;
    const std::vector<CollisionPair::CollisionPairTemplate> &host = host_collision_data->narrow_phase_list;
    if (host.size() < n || collision_data->narrow_phase_list.size() < n)
        nuvra::log_fatal("upload_narrow_phase_list: {} pairs for a host list of {} and a device list of {}", n,
                         host.size(), collision_data->narrow_phase_list.size());
    stream << collision_data->narrow_phase_list.view(0, n).copy_from(host.data());
}

// query_fixups holds the CCD counters first, then the proximity counters, then the words of the
// named pairs. This clears only the middle part, so the results of a CCD pass survive a proximity
// pass.
void NarrowPhasesDetector::reset_proximity_fixups(Stream &stream) {
    const uint n = kNumQueryFixups - kNumCcdFixups;
    stream << fill_zero_uint_kernel(query_fixups.view(kNumCcdFixups, n)).dispatch(n);
}

void NarrowPhasesDetector::reset_ccd_fixups(Stream &stream) {
    // The counters and the named pairs behind all counters.
    const uint pair_words = kNumQueryFixupWords - kNumQueryFixups;
    stream << fill_zero_uint_kernel(query_fixups.view(0, kNumCcdFixups)).dispatch(kNumCcdFixups)
           << fill_zero_uint_kernel(query_fixups.view(kNumQueryFixups, pair_words)).dispatch(pair_words);
    // Clearing the count in word 0 is enough, since records beyond the count are not read.
    if (band_pairs.valid()) stream << fill_zero_uint_kernel(band_pairs.view(0, 1)).dispatch(1);
}

// The count may exceed the capacity. It stays in host_band_pair_count, where grow_band_pairs picks
// up the size to make room for, so this has to be called first.
bool NarrowPhasesDetector::band_pairs_fit(Stream &stream) {
    host_band_pair_count = 0;
    if (!band_pairs.valid()) return true;
    stream << band_pairs.view(0, 1).copy_to(&host_band_pair_count) << nuvra::compute::synchronize();
    return host_band_pair_count <= band_pair_capacity(band_pairs.size());
}

// One word for the count plus the records, computed in 64 bits so that the product cannot wrap.
// The new buffer does not take over the old count, so word 0 has to be zeroed, as reset_ccd_fixups
// does, before the pass counts again.
void NarrowPhasesDetector::grow_band_pairs(Device &device) {
    resize_collision_buffer(device, *collision_data, band_pairs, 1 + kBandPairWords * uint64_t(host_band_pair_count),
                            "band_pairs");
}

// Downloads in two steps, the count and then only the words in use. The returned reference is to a
// member that the next call overwrites.
std::vector<BandPairRecord> &NarrowPhasesDetector::download_band_pairs(Stream &stream) {
    host_band_pairs.clear();
    if (!band_pairs.valid()) return host_band_pairs;
    uint count = 0;
    stream << band_pairs.view(0, 1).copy_to(&count) << nuvra::compute::synchronize();
    if (count == 0) return host_band_pairs;
    // A larger count means that some records did not fit; band_pairs_fit has to be asked, and the
    // pass repeated, before coming here.
    if (count > band_pair_capacity(band_pairs.size()))
        nuvra::log_fatal("download_band_pairs: {} band pairs counted for a list of {}", count,
                         band_pair_capacity(band_pairs.size()));
    std::vector<uint> words(size_t(count) * kBandPairWords);
    stream << band_pairs.view(1, count * kBandPairWords).copy_to(words.data()) << nuvra::compute::synchronize();
    host_band_pairs.resize(count);
    for (uint i = 0; i < count; ++i) {
        // The counter word was left out of the download, so record i starts at i * kBandPairWords
        // here, one word earlier than on the device. Its word 0 is a flag and words 1 to 4 are the
        // vertices.
        const uint *w = &words[size_t(i) * kBandPairWords];
        host_band_pairs[i] = {uint4(w[1], w[2], w[3], w[4]), w[0] != 0u};
    }
    return host_band_pairs;
}

// Fetches the counters of both passes together with the named pairs. The next call overwrites the
// array behind the returned reference.
const std::array<uint, kNumQueryFixupWords> &NarrowPhasesDetector::download_query_fixups(Stream &stream) {
    stream << query_fixups.view(0, kNumQueryFixupWords).copy_to(host_query_fixups.data()) << nuvra::compute::synchronize();
    return host_query_fixups;
}

// The CCD queries only lower these entries by an atomic minimum, so bounds of an earlier pass
// would persist without this.
void NarrowPhasesDetector::reset_toi(Stream &stream) {
    const Buffer<float> &toi = collision_data->toi_per_dof;
    stream << fill_one_kernel(toi.view()).dispatch(toi.size());
}

void NarrowPhasesDetector::check_small_toi(Stream &stream) {
    stream << nuvra::compute::synchronize();
    const std::vector<float> &toi = host_collision_data->toi_per_dof;
    if (toi.empty()) nuvra::log_error_and_throw("check_small_toi: the host copy of ccd_toi is empty");
    // A bound that is not a number is no bound either.
    if (!(toi[0] >= 1e-6f)) nuvra::log_error_and_throw("  small toi : {}", toi[0]);
}

void NarrowPhasesDetector::reset_broad_phase_count(Stream &stream) {
    const Buffer<uint> &c = collision_data->broad_phase_collision_count;
    stream << fill_zero_uint_kernel(c.view()).dispatch(c.size());
}

void NarrowPhasesDetector::reset_narrow_phase_count(Stream &stream) {
    const Buffer<uint> &c = collision_data->narrow_phase_collision_count;
    stream << fill_zero_uint_kernel(c.view()).dispatch(c.size());
    // Must come after the fill, which would otherwise wipe the restored count. With 120 saved
    // pairs, new ones are appended from slot 120 on, and slots 0 to 119 keep the pairs of the
    // first iteration that friction works on.
    if (get_scene_params().current_nonlinear_iter != 0)
        stream << c.view(0, 1).copy_from(collision_data->narrow_phase_count_saved.view(0, 1));
}

void NarrowPhasesDetector::reset_contact_assembly_counts(Stream &stream) {
    for (const Buffer<uint> *c : {&collision_data->contact_dof_count0, &collision_data->contact_dof_count1})
        if (c->valid() && c->size() > 0) stream << fill_zero_uint_kernel(c->view()).dispatch(c->size());
}

void NarrowPhasesDetector::save_narrow_phase_count(Stream &stream) {
    if (get_scene_params().current_nonlinear_iter != 0) return;
    // A new friction list: its carries are loaded with its first friction update.
    host_friction_carry.clear();
    CollisionData<Buffer> &c = *collision_data;
    std::vector<uint> &host = host_collision_data->narrow_phase_count_saved;
    // Sized before the copy is queued, because the copy writes through host.data(); the vector
    // must not be reallocated until the stream has been synchronised.
    if (host.size() < 1) host.resize(1);
    // The order matters: the second copy reads the saved count that the first one has just
    // written.
    stream << c.narrow_phase_count_saved.view(0, 1).copy_from(c.narrow_phase_collision_count.view(0, 1))
           << c.narrow_phase_count_saved.view(0, 1).copy_to(host.data());
}

bool NarrowPhasesDetector::check_broad_phase_capacity(Stream &stream) {
    const CollisionData<Buffer> &c = *collision_data;
    std::vector<uint> &host = host_collision_data->broad_phase_collision_count;
    host.resize(c.broad_phase_collision_count.size());
    stream << c.broad_phase_collision_count.copy_to(host.data()) << nuvra::compute::synchronize();
    // The lists are measured in words and each candidate takes two, so a list of 1000 words holds
    // 500 pairs and a count of 501 fails.
    return word_of(host, 2) <= c.broad_phase_list_vf.size() / 2 && word_of(host, 3) <= c.broad_phase_list_ee.size() / 2 &&
           word_of(host, 4) <= c.broad_phase_list_ef.size() / 2;
}

// The kernels count every pair but write only the slots that exist, so a count above the capacity
// shows both that records are missing and how many are needed. Word 0 counts contact pairs, word 1
// EF entries, word 4 block requests and word 5 merged blocks.
bool NarrowPhasesDetector::check_narrow_phase_capacity(Stream &stream) {
    const CollisionData<Buffer> &c = *collision_data;
    std::vector<uint> &host = host_collision_data->narrow_phase_collision_count;
    host.resize(c.narrow_phase_collision_count.size());
    stream << c.narrow_phase_collision_count.copy_to(host.data()) << nuvra::compute::synchronize();
    return word_of(host, 0) <= c.narrow_phase_list.size() && word_of(host, 1) <= c.narrow_phase_list_ef.size() &&
           word_of(host, 4) <= c.sa_cgA_contact_offdiag_triplet_indices.size() &&
           word_of(host, 5) <= c.sa_cgA_contact_offdiag_triplet.size();
}

void NarrowPhasesDetector::grow_pair_list(Device &device, Stream &stream, uint64_t pairs, uint keep) {
    CollisionData<Buffer> &c = *collision_data;
    if (uint64_t(c.narrow_phase_list.size()) >= pairs) return;
    // Twice 2^24 records of 64 bytes are exactly 2^31 bytes, the per-buffer limit.
    if (pairs > (uint64_t(1) << 24))
        nuvra::log_error_and_throw("Buffer narrow_phase_list requests {} elements ({} bytes), exceeding the 2 GiB per-buffer "
                                   "limit before allocation.",
                                   2 * pairs, 128 * pairs);
    const uint64_t total_mb = total_collision_bytes(c) >> 20;
    // The shifts turn the doubled sizes into MB: 128 bytes per requested pair for the records
    // (pairs >> 13) and 16 for the index pairs (pairs >> 16). For 65536 pairs that is 8 MB and 1
    // MB.
    nuvra::log_info("Resize buffer {} : from {} (< 2*CurrMax = {}) to {} ({} MB) , Total collision buffer size = {} MB",
                    "narrow_phase_list", c.narrow_phase_list.size(), 2 * pairs, 2 * pairs, pairs >> 13, total_mb);
    nuvra::log_info("Resize buffer {} : from {} (< 2*CurrMax = {}) to {} ({} MB) , Total collision buffer size = {} MB",
                    "narrow_phase_list_indices", c.narrow_phase_list_indices.size(), 2 * pairs, 2 * pairs, pairs >> 16,
                    total_mb);
    // Limited to what both old lists hold, so that a large keep cannot read past the shorter one.
    const uint kept =
        std::min<uint>(keep, uint(std::min(c.narrow_phase_list.size(), c.narrow_phase_list_indices.size())));
    std::vector<CollisionPair::CollisionPairTemplate> pair_stage(kept);
    std::vector<uint2> index_stage(kept);
    if (kept > 0) {
        // The wait is needed before the old buffers are replaced, since the staging vectors are
        // then the only copy of the kept records.
        stream << c.narrow_phase_list.view(0, kept).copy_to(pair_stage.data())
               << c.narrow_phase_list_indices.view(0, kept).copy_to(index_stage.data()) << nuvra::compute::synchronize();
    }
    // Both lists get the same length, because a pair and its index pair share one slot number.
    c.narrow_phase_list = device.create_buffer<CollisionPair::CollisionPairTemplate>(size_t(2 * pairs));
    c.narrow_phase_list_indices = device.create_buffer<uint2>(size_t(2 * pairs));
    if (kept > 0) {
        // Waits because the staging vectors die at the end of the function.
        stream << c.narrow_phase_list.view(0, kept).copy_from(pair_stage.data())
               << c.narrow_phase_list_indices.view(0, kept).copy_from(index_stage.data()) << nuvra::compute::synchronize();
    }
}

// Only word 0 changes; the other counters keep their values on both sides.
void NarrowPhasesDetector::set_pair_count(Stream &stream, uint count) {
    std::vector<uint> &host = host_collision_data->narrow_phase_collision_count;
    if (host.empty()) host.resize(1);
    host[0] = count;
    stream << collision_data->narrow_phase_collision_count.view(0, 1).copy_from(host.data())
           << nuvra::compute::synchronize();
}

void NarrowPhasesDetector::resize_collision_buffers(Device &device, Stream &stream) {
    CollisionData<Buffer> &c = *collision_data;
    const CollisionData<std::vector> &h = *host_collision_data;
    const std::vector<uint> &broad = h.broad_phase_collision_count;
    const std::vector<uint> &narrow = h.narrow_phase_collision_count;

    // The request is in words, two per candidate, and is doubled once more on allocation: 300
    // candidates ask for 600 words and get 1200, if the list was too short.
    resize_collision_buffer(device, c, c.broad_phase_list_vf, 2 * uint64_t(word_of(broad, 2)), "broad_phase_list_vf");
    resize_collision_buffer(device, c, c.broad_phase_list_ee, 2 * uint64_t(word_of(broad, 3)), "broad_phase_list_ee");

    // The contact pair list keeps the first iteration's pairs when it grows later on.
    const uint kept = get_scene_params().current_nonlinear_iter != 0 ? word_of(h.narrow_phase_count_saved, 0) : 0u;
    // In iteration 0 nothing is kept. Later the saved count protects the pairs of the first
    // iteration, while those appended since are lost and have to be found again.
    grow_pair_list(device, stream, word_of(narrow, 0), kept);

    // The next five buffers are sized by the same request count, so that they cannot fall out of
    // step with each other.
    const uint64_t entries = word_of(narrow, 4);
    resize_collision_buffer(device, c, c.sa_triplet_info, entries, "sa_triplet_info");
    resize_collision_buffer(device, c, c.sa_cgA_contact_offdiag_triplet_indices, entries,
                            "sa_cgA_contact_offdiag_triplet_indices");
    resize_collision_buffer(device, c, c.sa_cgA_contact_offdiag_triplet_indices2, entries,
                            "sa_cgA_contact_offdiag_triplet_indices2");
    resize_collision_buffer(device, c, c.sa_cgA_contact_offdiag_triplet_property, entries,
                            "sa_cgA_contact_offdiag_triplet_property");
    resize_collision_buffer(device, c, c.sa_cgA_contact_offdiag_triplet_property2, entries,
                            "sa_cgA_contact_offdiag_triplet_property2");
    // The extra 256 records leave room for padding the block list to a multiple of 256, which adds
    // at most 255: 1000 blocks are padded to 1024, within the 1256 asked for.
    resize_collision_buffer(device, c, c.sa_cgA_contact_offdiag_triplet, uint64_t(word_of(narrow, 5)) + 256,
                            "sa_cgA_contact_offdiag_triplet");
    resize_collision_buffer(device, c, c.broad_phase_list_ef, 2 * uint64_t(word_of(broad, 4)), "broad_phase_list_ef");
    resize_collision_buffer(device, c, c.narrow_phase_list_ef, word_of(narrow, 1), "narrow_phase_list_ef");
    resize_collision_buffer(device, c, c.narrow_phase_list_ef_indices, word_of(narrow, 1), "narrow_phase_list_ef_indices");
}

// The energy kernels add to these words without clearing them, so this has to run before each new
// evaluation.
void NarrowPhasesDetector::reset_contact_energy(Stream &stream) {
    const Buffer<float> &e = collision_data->contact_energy;
    stream << fill_zero_kernel(e.view()).dispatch(e.size());
}

std::pair<float, float> NarrowPhasesDetector::download_contact_energy(Stream &stream) {
    const Buffer<float> &e = collision_data->contact_energy;
    std::vector<float> &host = host_collision_data->contact_energy;
    host.resize(e.size());
    stream << e.copy_to(host.data()) << nuvra::compute::synchronize();
    // Word 2, the count of barrier pairs inside their thickness, is not returned but remains
    // readable in the host copy.
    return {host.size() > 0 ? host[0] : 0.0f, host.size() > 1 ? host[1] : 0.0f};
}

}  // namespace tolv
