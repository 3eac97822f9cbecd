/*
 * Keeps one process-wide write plan pointer, null until set, and never deletes the plan.
 */
#include <atomic>

#include "platform/file.h"

namespace platform {

namespace {
std::atomic<WritePlan*> gPlan{nullptr};
}

void SetWritePlan(WritePlan* plan) { gPlan.store(plan); }
WritePlan* CurrentWritePlan() { return gPlan.load(std::memory_order_relaxed); }

}  // namespace platform
