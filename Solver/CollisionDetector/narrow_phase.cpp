#include "Solver/CollisionDetector/narrow_phase.h"

#include "nuvra/log.h"

namespace tolv {

// The detector's kernels join as the contact and collision-detection routines land;
// until then compiling checks that the records are in place and builds nothing.
void NarrowPhasesDetector::compile(AsyncCompiler &) {
    if (!collision_data || !host_collision_data)
        nuvra::log_fatal("NarrowPhasesDetector::compile: the collision records are not set");
}

void NarrowPhasesDetector::post_compile(nuvra::compute::Device &, nuvra::compute::Stream &) {}

}  // namespace tolv
