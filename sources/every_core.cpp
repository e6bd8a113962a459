/*
 * Starts one thread per share after the first, runs the first itself, then waits for the others.
 */
#include "every_core.h"

#include "available_cores.h"

#include <algorithm>
#include <future>
#include <vector>

namespace zentrova {

void ShareAmongCores(int Count, const std::function<void(int From, int To)>& Share) {
    const int Threads = std::max(1, std::min(int(AvailableCores()), Count));
    const auto Run = [&](int Thread) {
        // Ten items over four threads give the bounds 0, 2, 5, 7, 10, so neighbouring shares meet.
        Share(Count * Thread / Threads, Count * (Thread + 1) / Threads);
    };
    std::vector<std::future<void>> Others;
    for (int Thread = 1; Thread < Threads; ++Thread)
        Others.push_back(std::async(std::launch::async, Run, Thread));
    Run(0);
    for (std::future<void>& Other : Others)
        Other.get();
}

} // namespace zentrova
