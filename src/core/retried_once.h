#pragma once

#include <atomic>

namespace zorvan {

// Runs a function once, as std::call_once does, for callers on any thread (those that come while it
// runs wait for it); one that throws leaves it to be run again by the next caller. The undoing of a run
// that threw is done here rather than left to the runtime's once-flag, which not every runtime undoes (a
// thread checker's does not, and its waiters then wait for ever).
class RetriedOnce {
public:
    template <class F> void call(F&& fn) {
        int state = state_.load(std::memory_order_acquire);
        for (;;) {
            if (state == DONE) {
                return;
            }
            if (state == RUNNING) {
                state_.wait(RUNNING, std::memory_order_acquire);
                state = state_.load(std::memory_order_acquire);
                continue;
            }
            if (state_.compare_exchange_weak(state, RUNNING, std::memory_order_acquire)) {
                break;
            }
        }
        try {
            fn();
        } catch (...) {
            state_.store(IDLE, std::memory_order_release);
            state_.notify_all();
            throw;
        }
        state_.store(DONE, std::memory_order_release);
        state_.notify_all();
    }

private:
    static constexpr int IDLE = 0;
    static constexpr int RUNNING = 1;
    static constexpr int DONE = 2;
    std::atomic<int> state_{IDLE};
};

} // namespace zorvan
