// Each energy term builds its kernels in its own source file; the base class is header-only.
#include "Solver/Energies/energy.h"
