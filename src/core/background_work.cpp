#include "core/background_work.h"

#include <cstdlib>
#include <mutex>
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

} // namespace

void enlist(Stage stage, std::function<void()> stop) {
    Enlisted& list = enlisted();
    const std::lock_guard<std::mutex> guard(list.lock);
    list.stops.emplace_back(stage, std::move(stop));
    if (!list.at_exit) {
        list.at_exit = true;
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
