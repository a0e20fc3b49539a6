// Progress line of a long frame.
#include <cmath>
#include <string>

#include "Solver/SimulationSolver/newton_solver.h"
#include "nuvra/log.h"

namespace tolv {

void NewtonSolver::report_frame_progress(FrameProgress &progress, uint iterations_done) const {
    // The test comes before the lookups and the formatting, so a call that is not yet due does
    // almost no work.
    if (!progress.take_due()) return;
    const SceneParams &p = *scene_params;
    const std::vector<uint> &counts = data_pointers.host_collision_data->narrow_phase_collision_count;
    // The pair count stays 0 when self collision is off or the count array is empty. The empty
    // test has to come before counts[0] is read.
    const uint pairs = p.use_self_collision && !counts.empty() ? counts[0] : 0u;
    // A non-finite energy is reported in words instead of as a number.
    const std::string energy = std::isfinite(last_line_search_energy)
                                   ? fmt::format("energy = {:.10g}", last_line_search_energy)
                                   : std::string("energy not evaluated");
    nuvra::log_info("Frame {} in progress: {:.1f} s, Newton iteration {} done (budget {}), {}, last solve {} CG "
                    "steps, {} contact pairs, |dq|_inf = {:.3e}",
                    p.current_frame, progress.elapsed_seconds(), iterations_done, p.nonlinear_iter_count, energy,
                    pcg_solver.last_result.iterations, pairs, last_direction_norm);
}

}  // namespace tolv
