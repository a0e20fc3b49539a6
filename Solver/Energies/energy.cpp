#include "Solver/Energies/abd_inertia_energy.h"
#include "Solver/Energies/abd_ortho_energy.h"
#include "Solver/Energies/bending_energy_kernel.h"
#include "Solver/Energies/ground_collision_energy.h"
#include "Solver/Energies/soft_inertia_energy.h"
#include "Solver/Energies/spring_energy.h"
#include "Solver/Energies/stretch_face_energy.h"

namespace tolv {

// The energy kernels are built by the energy terms' own sources, which this build does
// not contain yet; solver setup refuses to run before it would reach these calls.
namespace {
[[noreturn]] void energy_kernels_missing(const char *term) {
    nuvra::log_fatal("{}: energy kernels are not part of this build", term);
}
}  // namespace

void SoftInertiaEnergy::compile(AsyncCompiler &) { energy_kernels_missing("SoftInertiaEnergy"); }
void GroundCollisionEnergy::compile(AsyncCompiler &) { energy_kernels_missing("GroundCollisionEnergy"); }
void SpringEnergy::compile(AsyncCompiler &) { energy_kernels_missing("SpringEnergy"); }
void StretchFaceEnergy::compile(AsyncCompiler &) { energy_kernels_missing("StretchFaceEnergy"); }
void BendingEnergy::compile(AsyncCompiler &) { energy_kernels_missing("BendingEnergy"); }
void AbdInertiaEnergy::compile(AsyncCompiler &) { energy_kernels_missing("AbdInertiaEnergy"); }
void AbdOrthoEnergy::compile(AsyncCompiler &) { energy_kernels_missing("AbdOrthoEnergy"); }

}  // namespace tolv
