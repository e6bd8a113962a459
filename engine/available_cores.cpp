/*
 * Counts the processors in the affinity mask anew on each call, falling back to the hardware
 * count, which may be 0 when unknown.
 */
#include "available_cores.h"

#include <algorithm>
#include <sched.h>
#include <thread>

namespace zentrova {

unsigned AvailableCores() {
    cpu_set_t Cores;
    CPU_ZERO(&Cores);
    if (::sched_getaffinity(0, sizeof Cores, &Cores) == 0)
        return unsigned(std::max(1, CPU_COUNT(&Cores)));
    return std::max(1u, std::thread::hardware_concurrency());
}

bool CoresToSpare() {
    return AvailableCores() > 2;
}

} // namespace zentrova
