// ShareAmongCores: a loop over [0, Count) split into one even share a core (AvailableCores), the
// caller's thread taking the first, for work that must be done before the caller goes on.
#pragma once

#include <functional>

namespace zentrova {

// Runs Share(From, To) over consecutive shares of [0, Count), at most one a core and none
// empty, and returns when all are done.
void ShareAmongCores(int Count, const std::function<void(int From, int To)>& Share);

} // namespace zentrova
