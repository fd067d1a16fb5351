#include "core/retried_once.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

namespace zorvan {
namespace {

// A run that throws is run again by the next caller; once one has run to its end none runs again.
// Callers that come while a run is under way wait for it, and run it again themselves when it threw.
TEST(RetriedOnce, AFailedRunIsRunAgainAndAFinishedOneNever) {
    RetriedOnce once;
    int runs = 0;
    EXPECT_THROW(once.call([&] {
        ++runs;
        throw std::runtime_error("读取失败");
    }),
                 std::runtime_error);
    once.call([&] { ++runs; });
    once.call([&] { ++runs; });
    EXPECT_EQ(runs, 2);

    RetriedOnce shared;
    std::atomic<int> started{0};
    std::atomic<bool> release{false};
    std::atomic<int> finished{0};
    std::vector<std::thread> callers;
    for (int i = 0; i < 4; ++i) {
        callers.emplace_back([&] {
            for (;;) {
                try {
                    shared.call([&] {
                        // The first run waits until the others are waiting on it, then fails.
                        if (started++ == 0) {
                            while (!release) {
                                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                            }
                            throw std::runtime_error("读取失败");
                        }
                        ++finished;
                    });
                    return;
                } catch (const std::runtime_error&) {
                }
            }
        });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(started.load(), 1) << "the others wait while the first runs";
    release = true;
    for (std::thread& caller : callers) {
        caller.join();
    }
    EXPECT_EQ(started.load(), 2);
    EXPECT_EQ(finished.load(), 1);
}

} // namespace
} // namespace zorvan
