// AvailableCores: the cores this process may run on (its CPU affinity, which taskset and batch
// schedulers set), at least 1; the machine's count where the affinity cannot be read.
#pragma once

namespace zentrova {

unsigned AvailableCores();

// Whether there are cores beside the pass's thread and an encoder (more than two). A thread that
// only overlaps work with another's, or moves it off the pass's thread, pays off only then: on two
// cores it takes the time of an encoder.
bool CoresToSpare();

} // namespace zentrova
