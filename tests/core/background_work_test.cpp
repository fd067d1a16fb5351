#include "core/background_work.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

namespace zorvan {
namespace {

using background_work::SerialThread;

// Jobs run one after another in the order handed in, away from the caller and lowered as background
// work is, and wait_idle returns once all have run; a child made by fork() while the thread waits gets a
// thread of its own.
TEST(SerialThread, RunsJobsInOrderOnItsOwnThreadAndAgainAfterFork) {
    SerialThread& serial = SerialThread::make();
    std::mutex lock;
    std::vector<int> ran;
    std::atomic<bool> elsewhere{true};
    std::atomic<bool> lowered{true};
    const auto caller = std::this_thread::get_id();
    const auto own_nice = [] { return ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid())); };
    int background_nice = 0;
    std::thread([&] {
        background_work::lower_this_thread();
        background_nice = own_nice();
    }).join();
    for (int i = 0; i < 50; ++i) {
        serial.post([&, i] {
            if (i == 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(20)); // the others queue behind it
            }
            elsewhere = elsewhere && std::this_thread::get_id() != caller;
            lowered = lowered && own_nice() == background_nice;
            const std::lock_guard<std::mutex> guard(lock);
            ran.push_back(i);
        });
    }
    serial.wait_idle();
    ASSERT_EQ(ran.size(), 50u);
    for (int i = 0; i < 50; ++i) {
        EXPECT_EQ(ran[static_cast<std::size_t>(i)], i);
    }
    EXPECT_TRUE(elsewhere);
    EXPECT_TRUE(lowered);

    EXPECT_EQ(test::run_in_child([&] {
                  std::atomic<int> done{0};
                  for (int i = 0; i < 3; ++i) {
                      serial.post([&] { ++done; });
                  }
                  serial.wait_idle();
                  if (done != 3) {
                      throw std::runtime_error("the child's jobs did not run");
                  }
              }),
              0);
}

} // namespace
} // namespace zorvan
