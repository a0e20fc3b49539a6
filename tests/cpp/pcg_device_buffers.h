#pragma once
// The device buffers a conjugate gradient solve reads and writes, sized for `cap`
// unknowns (n of them in use) and `triplets` off-diagonal blocks.
#include <algorithm>
#include <cstddef>

#include "Solver/SimulationCore/simulation_data.h"
#include "nuvra/runtime.h"

namespace tolv::testing {

inline void allocate_pcg_buffers(nuvra::compute::Device &device, SimulationData<nuvra::compute::Buffer> &dev,
                                 size_t cap, uint n, size_t triplets) {
    dev.dof_count = device.create_buffer<uint>(1);
    for (auto *b : {&dev.cg_x, &dev.cg_b, &dev.cg_work0, &dev.cg_work1, &dev.cg_work2, &dev.cg_work3})
        *b = device.create_buffer<float3>(cap);
    dev.hessian_diag = device.create_buffer<float3x3>(cap);
    dev.cg_precond = device.create_buffer<float3x3>(cap);
    dev.cg_block_sums = device.create_buffer<float>(2 * std::max((n + 255) / 256, 1u));
    dev.cg_reduce_scratch = device.create_buffer<float>(kCgReduceScratchLength);
    dev.hessian_triplets = device.create_buffer<MatrixTriplet3x3>(std::max<size_t>(triplets, 1));
}

}  // namespace tolv::testing
