#include "core/background_work.h"

#include <openssl/crypto.h>
#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

namespace zorvan::background_work {

namespace {

struct Enlisted {
    std::mutex lock;
    std::vector<std::pair<Stage, std::function<void()>>> stops;
    bool at_exit = false;
};

// Never destroyed: stop_all may run from exit, after other statics are gone.
Enlisted& enlisted() {
    static auto* list = new Enlisted;
    return *list;
}

// Every serial thread made, for the fork handlers (which take no argument).
struct SerialThreads {
    std::mutex lock;
    std::vector<SerialThread*> made;
};

SerialThreads& serial_threads() {
    static auto* threads = new SerialThreads;
    return *threads;
}

// A process whose main returns without stop_all (a test program, a bench, a tool) still drains its
// writers before anything they use is gone. The main thread's thread-storage objects are destroyed when
// main returns, before any static object and before any function given to atexit (OpenSSL's own cleanup
// among them), whatever order those were made in; so stop_all runs from one of them, made on the main
// thread at start-up. The atexit in enlist is for a process that another thread ends.
struct StopAtMainExit {
    ~StopAtMainExit() { stop_all(); }
};
thread_local StopAtMainExit stop_at_main_exit;
[[maybe_unused]] const bool armed_at_start_up = (static_cast<void>(&stop_at_main_exit), true);

} // namespace

void enlist(Stage stage, std::function<void()> stop) {
    Enlisted& list = enlisted();
    const std::lock_guard<std::mutex> guard(list.lock);
    list.stops.emplace_back(stage, std::move(stop));
    if (!list.at_exit) {
        list.at_exit = true;
        // OpenSSL registers its cleanup at exit when first started: started here, before stop_all is
        // registered, it is cleaned up after the writers that still ask it for random names.
        OPENSSL_init_crypto(0, nullptr);
        std::atexit([] { stop_all(); });
    }
}

void stop_all() {
    // Called outside the lock: a writer that drains may make a cache, which enlists itself.
    for (const Stage stage : {Stage::writer, Stage::cache}) {
        for (std::size_t i = 0;; ++i) {
            std::function<void()> stop;
            {
                Enlisted& list = enlisted();
                const std::lock_guard<std::mutex> guard(list.lock);
                while (i < list.stops.size() && list.stops[i].first != stage) {
                    ++i;
                }
                if (i == list.stops.size()) {
                    break;
                }
                stop = list.stops[i].second;
            }
            stop();
        }
    }
}

} // namespace zorvan::background_work

namespace zorvan::background_work {

SerialThread& SerialThread::make() {
    auto* made = new SerialThread;
    enlist(Stage::writer, [made] { made->stop(); });
    SerialThreads& threads = serial_threads();
    const std::lock_guard<std::mutex> guard(threads.lock);
    static const bool handlers = [] {
        ::pthread_atfork(
            [] {
                serial_threads().lock.lock();
                for (SerialThread* thread : serial_threads().made) {
                    thread->before_fork();
                }
            },
            [] {
                for (SerialThread* thread : serial_threads().made) {
                    thread->after_fork_in_parent();
                }
                serial_threads().lock.unlock();
            },
            [] {
                for (SerialThread* thread : serial_threads().made) {
                    thread->after_fork_in_child();
                }
                serial_threads().lock.unlock();
            });
        return true;
    }();
    (void)handlers;
    threads.made.push_back(made);
    return *made;
}

void lower_this_thread() {
    constexpr int BACKGROUND_NICE = 10;
    ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), BACKGROUND_NICE);
}

void SerialThread::post(std::function<void()> job) {
    {
        std::unique_lock<std::mutex> guard(lock_);
        if (!stopped_) {
            jobs_.push_back(std::move(job));
            if (!thread_) {
                thread_ = std::make_unique<std::thread>([this] { run(); });
            }
            guard.unlock();
            wake_.notify_all();
            return;
        }
    }
    job(); // the program is ending: nothing runs beside the caller any more
}

void SerialThread::wait_idle() {
    std::unique_lock<std::mutex> guard(lock_);
    idle_.wait(guard, [this] { return jobs_.empty() && !busy_; });
}

void SerialThread::stop() {
    std::unique_ptr<std::thread> thread;
    {
        const std::lock_guard<std::mutex> guard(lock_);
        stopped_ = true;
        thread = std::move(thread_);
    }
    wake_.notify_all();
    if (thread) {
        thread->join();
    }
}

void SerialThread::run() {
    // Its jobs (files written for a later session, parts freed) wait behind what the user asks for.
    lower_this_thread();
    std::unique_lock<std::mutex> guard(lock_);
    for (;;) {
        wake_.wait(guard, [this] { return stopped_ || !jobs_.empty(); });
        if (jobs_.empty()) {
            return;
        }
        std::function<void()> job = std::move(jobs_.front());
        jobs_.pop_front();
        busy_ = true;
        guard.unlock();
        job();
        job = nullptr; // what the job holds is freed here, on this thread
        guard.lock();
        busy_ = false;
        if (jobs_.empty()) {
            idle_.notify_all();
        }
    }
}

void SerialThread::before_fork() {
    lock_.lock();
}

void SerialThread::after_fork_in_parent() {
    lock_.unlock();
}

void SerialThread::after_fork_in_child() {
    // The parent's thread object cannot be joined here, nor destroyed while it looks joinable: it is
    // kept, reachable, for as long as this (never destroyed) object.
    left_by_parent_.push_back(std::move(thread_));
    new (&wake_) std::condition_variable();
    new (&idle_) std::condition_variable();
    busy_ = false;
    lock_.unlock();
}

} // namespace zorvan::background_work
