// AvailableCores: the cores this process may run on (its CPU affinity, which taskset and batch
// schedulers set), at least 1; the machine's count where the affinity cannot be read. A thread
// that only overlaps work with another's pays off only where there are more than two: on two, it
// takes the time of an encoder.
#pragma once

namespace zentrova {

unsigned AvailableCores();

} // namespace zentrova
