// RunOnThreads: work shared out over threads that live for one call: Work(Index) for every Index
// in [0, Count), 0 on the calling thread and each other on a thread of its own. Returns once all
// have; the first exception, the caller's before the others', is raised then. A thread that
// cannot be started raises std::system_error, once those already started are done.
#pragma once

#include <exception>
#include <future>
#include <vector>

namespace zentrova {

template <class TWork> void RunOnThreads(unsigned Count, const TWork& Work) {
    std::vector<std::future<void>> Others;
    {
        // Should a thread fail to start, the futures' destructors wait for those that did.
        for (unsigned Index = 1; Index < Count; ++Index)
            Others.push_back(std::async(std::launch::async, [&Work, Index] { Work(Index); }));
    }
    std::exception_ptr Failure;
    try {
        if (Count > 0)
            Work(0u);
    } catch (...) {
        Failure = std::current_exception();
    }
    for (std::future<void>& Other : Others)
        try {
            Other.get();
        } catch (...) {
            if (!Failure)
                Failure = std::current_exception();
        }
    if (Failure)
        std::rethrow_exception(Failure);
}

} // namespace zentrova
