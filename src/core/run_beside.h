#pragma once

#include <algorithm>
#include <cstddef>
#include <exception>
#include <functional>
#include <future>
#include <thread>
#include <vector>

#include <sched.h>

namespace zorvan {

// The cores this process may run on: those of its affinity mask (a machine's cores may be more than a
// container or `taskset` leaves it), or the machine's when the mask cannot be read.
inline std::size_t usable_cores() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof(set), &set) == 0) {
        const int count = CPU_COUNT(&set);
        if (count > 0) {
            return static_cast<std::size_t>(count);
        }
    }
    return std::max(1u, std::thread::hardware_concurrency());
}

// Runs work(0) on the calling thread and work(1) .. work(threads - 1) on threads of their own, beside it;
// returns once all have ended. The first error raised (the calling thread's first) is raised again.
inline void run_beside(std::size_t threads, const std::function<void(std::size_t)>& work) {
    std::vector<std::future<void>> helpers;
    for (std::size_t t = 1; t < threads; ++t) {
        helpers.push_back(std::async(std::launch::async, work, t));
    }
    std::exception_ptr failed;
    try {
        work(0);
    } catch (...) {
        failed = std::current_exception();
    }
    for (auto& helper : helpers) {
        try {
            helper.get();
        } catch (...) {
            if (!failed) {
                failed = std::current_exception();
            }
        }
    }
    if (failed) {
        std::rethrow_exception(failed);
    }
}

} // namespace zorvan
