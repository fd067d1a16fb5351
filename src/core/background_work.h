#pragma once

// The background writers and caches that live for the whole process (a thread that writes what it was
// handed, memory that readers share) are stopped here, explicitly, before the program ends: the order in
// which they were first used, and so the order of static destructors, must not decide whether a writer
// drains into a cache that is already gone.

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace zorvan::background_work {

enum class Stage {
    writer, // stopped first, once everything it was handed is done
    cache,  // emptied after the writers, which may still put into it while they drain
};

// Enlists what stops one writer or cache; called once, when it is first made. A process that ends
// without calling stop_all has it run as main returns, before static objects are destroyed and before
// the functions given to atexit run (or at exit, when another thread ends the process).
void enlist(Stage stage, std::function<void()> stop);

// Stops and drains every writer, then empties every cache, whatever order they were enlisted in. Called
// before main returns; calling it again does no harm. A writer used afterwards does its work on the
// caller's thread.
void stop_all();

// The one Cache of the process, made on first use and never destroyed: a writer still draining at quit
// may use it. stop_all empties it (Cache::clear) after the writers.
template <class Cache> Cache& lasting_cache() {
    static Cache* const cache = [] {
        auto* made = new Cache;
        enlist(Stage::cache, [made] { made->clear(); });
        return made;
    }();
    return *cache;
}

// Lowers the calling thread's scheduling priority: work done ahead of the user or after an answer was
// given lets what the user asks for meanwhile run first. The threads it starts inherit the priority.
void lower_this_thread();

// One thread of its own, lowered (lower_this_thread), that runs the jobs it is handed, in order, for the
// whole process. Never destroyed: at quit (stop_all, as a writer) it runs what it still holds and ends; a
// job handed in afterwards runs on the caller's thread. A child made by fork() starts a thread of its own
// when it is first handed a job. A job may throw nothing.
class SerialThread {
public:
    // A new one, enlisted; keep it for the process (it is never freed).
    static SerialThread& make();

    void post(std::function<void()> job);
    // Returns once every job handed in so far has run.
    void wait_idle();

private:
    SerialThread() = default;
    void stop();
    void run();
    // Around fork(): the lock is held across it; in the child the thread stayed in the parent and the
    // wake-ups are unusable.
    void before_fork();
    void after_fork_in_parent();
    void after_fork_in_child();

    std::mutex lock_;
    std::condition_variable wake_;
    std::condition_variable idle_;
    std::deque<std::function<void()>> jobs_;
    bool busy_ = false;
    bool stopped_ = false;
    std::unique_ptr<std::thread> thread_;
    std::vector<std::unique_ptr<std::thread>> left_by_parent_;
};

} // namespace zorvan::background_work
