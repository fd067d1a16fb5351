#pragma once

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <pthread.h>

namespace zorvan {

// The most threads a pool of one long task may run: model routes throttle beyond that, and the machine
// stays usable.
inline constexpr int MAX_POOL_THREADS = 3;

// Runs one work call per task on at most MAX_POOL_THREADS threads of its own; the owner takes the
// outcomes one by one in the order in which they complete, on its own thread, so that what it collects
// needs no lock. An exception of a work call becomes that task's outcome. The destructor waits for
// every thread: no task outlives the pool, whether the owner returns or raises.
template <class Task, class Result> class CompletionPool {
public:
    struct Outcome {
        std::size_t position = 0; // of the task in the list handed in
        std::optional<Result> value;
        std::exception_ptr error;
        bool ok() const { return value.has_value(); }
    };

    // `threads` is held to 1..MAX_POOL_THREADS and to the number of tasks. `thread_name` (at most 15
    // bytes shown) names the threads for debuggers.
    CompletionPool(std::vector<Task> tasks, int threads, std::function<Result(const Task&)> work,
                   std::string thread_name = "zorvan-pool")
        : tasks_(std::move(tasks)), work_(std::move(work)), thread_name_(std::move(thread_name)) {
        const int count =
            std::min<int>({std::max(1, threads), MAX_POOL_THREADS, static_cast<int>(tasks_.size())});
        workers_.reserve(static_cast<std::size_t>(std::max(0, count)));
        for (int i = 0; i < count; ++i) {
            workers_.emplace_back([this] { run(); });
        }
    }
    ~CompletionPool() {
        for (auto& worker : workers_) {
            if (worker.joinable()) {
                worker.join();
            }
        }
    }
    CompletionPool(const CompletionPool&) = delete;
    CompletionPool& operator=(const CompletionPool&) = delete;

    std::size_t total() const { return tasks_.size(); }
    int thread_count() const { return static_cast<int>(workers_.size()); }

    // The next finished task's outcome; blocks until one is there. Call it at most total() times.
    Outcome next() {
        std::unique_lock<std::mutex> lock(lock_);
        ready_.wait(lock, [this] { return !done_.empty(); });
        Outcome out = std::move(done_.front());
        done_.pop_front();
        return out;
    }

private:
    void run() {
        pthread_setname_np(pthread_self(), thread_name_.substr(0, 15).c_str());
        while (true) {
            const std::size_t i = next_.fetch_add(1);
            if (i >= tasks_.size()) {
                return;
            }
            Outcome out;
            out.position = i;
            try {
                out.value.emplace(work_(tasks_[i]));
            } catch (...) {
                out.error = std::current_exception();
            }
            {
                std::lock_guard<std::mutex> guard(lock_);
                done_.push_back(std::move(out));
            }
            ready_.notify_one();
        }
    }

    std::vector<Task> tasks_;
    std::function<Result(const Task&)> work_;
    std::string thread_name_;
    std::atomic<std::size_t> next_{0};
    std::mutex lock_;
    std::condition_variable ready_;
    std::deque<Outcome> done_;
    std::vector<std::thread> workers_;
};

} // namespace zorvan
