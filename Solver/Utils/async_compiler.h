#pragma once
// The compilation context every module's compile operation receives: the device the
// kernels are created on, the build options and a wait group. Kernels are created
// synchronously, so the wait group's count stays 0 and waiting returns at once.
#include "Solver/Utils/wait_group.h"
#include "nuvra/runtime.h"

namespace tolv {

struct AsyncCompiler {
    WaitGroup wait_group{0};
    nuvra::compute::Device device;
    nuvra::compute::ShaderOption option;

    explicit AsyncCompiler(const nuvra::compute::Device &active_device) : device(active_device.share()) {}
    void wait() const { wait_group.wait(); }
};

}  // namespace tolv
