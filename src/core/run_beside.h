#pragma once

#include <cstddef>
#include <exception>
#include <functional>
#include <future>
#include <vector>

namespace zorvan {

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
