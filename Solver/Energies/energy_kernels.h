#pragma once
// Building blocks every energy term shares: the device energy kernel (per-element
// energies summed over each block of 256 work items, the block sums added in block order),
// the device gradient and Hessian kernel (one element per work item, all outputs
// written), the CPU loop over elements, and the counting and logging of flagged
// elements. The per-element math is the term's own element routine, called from both
// paths.
#include <atomic>
#include <cstdint>
#include <vector>

#include "Solver/Energies/energy_element.h"
#include "Solver/Utils/parallel_for.h"
#include "Solver/Utils/reduce_helper.h"
#include "nuvra/atomic.h"
#include "nuvra/log.h"
#include "nuvra/runtime.h"

namespace tolv {

// Flagged elements of one evaluation: how many, and the union of their status bits.
struct ElementFlagReport {
    uint count = 0;
    uint status = 0;
};

namespace detail {

inline void atomic_or(uint &word, uint bits) {
    uint seen = nuvra::compute::atomic_load(word);
    while ((seen & bits) != bits) {
        const uint prev = nuvra::compute::atomic_compare_exchange(word, seen, seen | bits);
        if (prev == seen) break;
        seen = prev;
    }
}

// Records a flagged element into a two-word counter (count, status bits).
inline void record_flag(uint *counter, uint status) {
    if (status == kElementOk) return;
    nuvra::compute::atomic_fetch_add(counter[0], 1u);
    atomic_or(counter[1], status);
}

}  // namespace detail

// Logs one line for the flagged elements of an evaluation; returns the report.
inline ElementFlagReport log_element_flags(const char *term, const char *evaluation, ElementFlagReport report) {
    if (report.count > 0)
        nuvra::log_warn("{}: {} element(s) flagged in {} ({}); {}", term, report.count, evaluation,
                        element_status_message(report.status),
                        (report.status & kElementNonFinite) ? "they have no finite value"
                                                            : "their rest data cannot be used");
    return report;
}

// Per-term device counter of flagged elements: word 0 counts, word 1 collects status bits.
// One counter for the energy kernel and one for the gradient kernel. The four words are a
// buffer of their own, or four words of an array that the owner reads for several terms
// in one download (place them before the term compiles its kernels).
class DeviceFlagCounters {
public:
    static constexpr uint kWords = 4;

    void create(const nuvra::compute::Device &device) {
        if (words.size() == kWords) return;  // placed in a shared array
        buffer = device.create_buffer<uint>(kWords);
        const uint zero[kWords] = {0, 0, 0, 0};
        nuvra::compute::Stream stream = device.create_stream();
        stream << buffer.view().copy_from(zero) << nuvra::compute::synchronize();
        words = buffer.view();
    }
    void place(nuvra::compute::BufferView<uint> four_words) {
        if (four_words.size() != kWords) nuvra::log_fatal("Flag counters take {} words, {} given", kWords, four_words.size());
        words = four_words;
    }
    nuvra::compute::BufferView<uint> energy_view() const { return words.subview(0, 2); }
    nuvra::compute::BufferView<uint> gradient_view() const { return words.subview(2, 2); }
    // Reads and clears both counters after the stream's work; logs each once.
    std::pair<ElementFlagReport, ElementFlagReport> take(nuvra::compute::Stream &stream, const char *term) {
        if (words.size() != kWords) return {};
        uint host[kWords] = {0, 0, 0, 0};
        const uint zero[kWords] = {0, 0, 0, 0};
        stream << words.copy_to(host) << nuvra::compute::synchronize();
        stream << words.copy_from(zero) << nuvra::compute::synchronize();
        return report(host, term);
    }
    // The reports of four counter words read on the host; logs each once.
    static std::pair<ElementFlagReport, ElementFlagReport> report(const uint *host, const char *term) {
        const ElementFlagReport e{host[0], host[1]}, g{host[2], host[3]};
        log_element_flags(term, "the device energy", e);
        log_element_flags(term, "the device gradient", g);
        return {e, g};
    }

private:
    nuvra::compute::Buffer<uint> buffer;
    nuvra::compute::BufferView<uint> words;
};

// Per-block partial energies of one term's device energy kernel: each block writes its
// sum into its slot, and the slots are then added in block order into the term's entries
// of the per-term energy array, so the energy does not depend on the order in which the
// device ran the blocks. Its address is taken by the kernel: it stays where it was compiled.
class EnergyBlockPartials {
public:
    static constexpr uint kNoEntry = 0xFFFFFFFFu;

    // energy[entry0] (and energy[entry1]) receive the x (and y) components of the slots.
    void compile(const nuvra::compute::Device &device, nuvra::compute::BufferView<float> energy, uint entry0,
                 uint entry1 = kNoEntry) {
        device_ = device.share();
        energy_ = energy;
        entries_[0] = entry0;
        entries_[1] = entry1;
        sum_kernel_ = device.compile([](uint, nuvra::compute::BufferView<float2> slots,
                                        nuvra::compute::BufferView<float> energy, uint blocks, uint e0, uint e1) {
            for (uint k = 0; k < blocks; ++k) {
                energy[e0] += slots[k].x;
                if (e1 != kNoEntry) energy[e1] += slots[k].y;
            }
        });
    }
    // Records the kernel's dispatch over `count` work items, then the ordered sum.
    template <typename Call> void dispatch(nuvra::compute::Stream &stream, Call &&call, uint count) {
        if (count == 0) return;
        const uint blocks = (count + nuvra::compute::kBlockSize - 1) / nuvra::compute::kBlockSize;
        if (buffer_.size() < blocks) {
            buffer_ = device_.create_buffer<float2>(2 * size_t(blocks));
            slots = buffer_.view();
        }
        stream << call.dispatch(count)
               << sum_kernel_(buffer_.view(), energy_, blocks, entries_[0], entries_[1]).dispatch(1);
    }
    // The slots the kernel writes, one per block.
    nuvra::compute::BufferView<float2> slots;

private:
    nuvra::compute::Device device_;
    nuvra::compute::BufferView<float> energy_;
    uint entries_[2] = {kNoEntry, kNoEntry};
    nuvra::compute::Buffer<float2> buffer_;
    nuvra::compute::Shader<1, nuvra::compute::BufferView<float2>, nuvra::compute::BufferView<float>, uint, uint, uint>
        sum_kernel_;
};

// Device energy kernel over (group, arguments...): element_energy(group, arguments..., t)
// -> ElementEnergy for work item t; the block sum goes into the block's slot of partials
// (dispatch it through partials->dispatch).
template <typename Group, typename... Arguments, typename ElementFn>
nuvra::compute::Shader<1, Group, Arguments...> compile_energy_kernel(const nuvra::compute::Device &device,
                                                                     const EnergyBlockPartials *partials,
                                                                     nuvra::compute::BufferView<uint> flags,
                                                                     ElementFn element_energy) {
    return device.compile_block_kernel<Group, Arguments...>(
        [partials, flags, element_energy](nuvra::compute::Block &b, Group g, Arguments... u) {
            LaneArray<float> e{};
            b.lanes([&](uint r) {
                const ElementEnergy ee = element_energy(g, u..., b.thread_id(r));
                e[r] = ee.energy;
                if (ee.status != kElementOk) detail::record_flag(&flags[0], ee.status);
            });
            const LaneArray<float> sum = block_reduce_float(b, e, WarpSum{});
            b.lanes([&](uint r) {
                if (r == 0) partials->slots[b.block_id()] = float2(sum[0], 0.0f);
            });
        });
}

// Writes an element result of N points into the group's outputs at element t.
template <uint N, typename GradientView, typename HessianView>
inline void write_element_outputs(const ElementGradientHessian<N> &r, uint t, GradientView &&gradients,
                                  HessianView &&hessians) {
    for (uint i = 0; i < N; ++i) gradients[size_t(N) * t + i] = r.gradients[i];
    for (uint i = 0; i < N * N; ++i) hessians[size_t(N) * N * t + i] = r.hessians[i];
}

// The end of a device gradient work item: a flagged element is counted and handed on
// with non-finite outputs, and the result is written into the group's outputs at t.
template <uint N, typename Group>
inline void store_element_result(ElementGradientHessian<N> r, uint t, const Group &g,
                                 nuvra::compute::BufferView<uint> flags) {
    if (r.status != kElementOk) detail::record_flag(&flags[0], r.status);
    r.expose_non_finite();
    write_element_outputs<N>(r, t, g.gradients, g.hessians);
}

// Device gradient and Hessian kernel over (group, arguments...): element_gh(group,
// arguments..., t) -> ElementGradientHessian<N>, written into the group's outputs.
template <uint N, typename Group, typename... Arguments, typename ElementFn>
nuvra::compute::Shader<1, Group, Arguments...> compile_gradient_hessian_kernel(const nuvra::compute::Device &device,
                                                                               nuvra::compute::BufferView<uint> flags,
                                                                               ElementFn element_gh) {
    return device.compile_kernel<Group, Arguments...>([flags, element_gh](uint t, const Group &g, const Arguments &...u) {
        store_element_result<N>(element_gh(g, u..., t), t, g, flags);
    });
}

// CPU loop over [0, count) in blocks of block_size: element_gh(i) -> ElementGradientHessian<N>
// written into the host group's outputs. Flagged elements are counted and logged once.
template <uint N, typename HostGroup, typename ElementFn>
ElementFlagReport host_gradient_hessian_loop(const char *term, uint count, uint block_size, HostGroup &group,
                                             ElementFn element_gh) {
    uint counter[2] = {0, 0};
    parallel_for(0, count, block_size, [&](uint32_t i) {
        ElementGradientHessian<N> r = element_gh(i);
        if (r.status != kElementOk) detail::record_flag(counter, r.status);
        r.expose_non_finite();
        write_element_outputs<N>(r, i, group.gradients, group.hessians);
    });
    return log_element_flags(term, "the CPU gradient", {counter[0], counter[1]});
}

// CPU energy over [0, count) in blocks of block_size: each block sums its elements in
// order, and the block sums are added in block order, so the result does not depend on
// the number of threads.
template <typename ElementFn>
double host_energy_loop(const char *term, uint count, uint block_size, ElementFn element_energy,
                        ElementFlagReport *report = nullptr) {
    if (count == 0) return 0.0;
    const uint blocks = (count + block_size - 1) / block_size;
    std::vector<double> block_sum(blocks, 0.0);
    uint counter[2] = {0, 0};
    detail::parallel_for_blocks(0, count, block_size, 1, [&](uint32_t lo, uint32_t hi, uint64_t k) {
        double s = 0.0;
        for (uint32_t i = lo; i < hi; ++i) {
            const ElementEnergy ee = element_energy(i);
            if (ee.status != kElementOk) detail::record_flag(counter, ee.status);
            s += double(ee.energy);
        }
        block_sum[k] = s;
    });
    double total = 0.0;
    for (double s : block_sum) total += s;
    const ElementFlagReport r = log_element_flags(term, "the CPU energy", {counter[0], counter[1]});
    if (report) *report = r;
    return total;
}

}  // namespace tolv
