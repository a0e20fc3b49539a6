#pragma once
// Wall time of the step's stages in the scene's float statistics (milliseconds, summed
// over the frame), taken only when collect_iteration_debug is set. The compute layer runs
// each command as it is recorded, so the clock around a stage call measures its work.
#include <chrono>

#include "Application/scene_params.h"

namespace tolv {

inline constexpr const char *kStageTimeRebuild = "stage_time_rebuild_ms";
inline constexpr const char *kStageTimeBroadPhase = "stage_time_broad_phase_ms";
inline constexpr const char *kStageTimeNarrowPhase = "stage_time_narrow_phase_ms";
inline constexpr const char *kStageTimeContactAssembly = "stage_time_contact_assembly_ms";
inline constexpr const char *kStageTimeSweptBound = "stage_time_swept_bound_ms";
inline constexpr const char *kStageTimeSolve = "stage_time_cg_ms";

// Sets every stage time of the frame to zero.
inline void reset_stage_times(SceneParams &p) {
    if (!p.collect_iteration_debug) return;
    for (const char *key : {kStageTimeRebuild, kStageTimeBroadPhase, kStageTimeNarrowPhase, kStageTimeContactAssembly,
                            kStageTimeSweptBound, kStageTimeSolve})
        p.float_stats[key] = 0.0f;
}

// Adds the time from construction to destruction to one stage's statistic.
class StageTimer {
public:
    StageTimer(SceneParams &p, const char *key) : params_(p.collect_iteration_debug ? &p : nullptr), key_(key) {
        if (params_) start_ = std::chrono::steady_clock::now();
    }
    ~StageTimer() {
        if (params_)
            params_->float_stats[key_] +=
                float(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start_).count());
    }
    StageTimer(const StageTimer &) = delete;
    StageTimer &operator=(const StageTimer &) = delete;

private:
    SceneParams *params_;
    const char *key_;
    std::chrono::steady_clock::time_point start_{};
};

}  // namespace tolv
