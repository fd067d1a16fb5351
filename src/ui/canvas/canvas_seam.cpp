#include "ui/canvas/canvas_seam.h"

#include "services/canvas/infinite_canvas_runtime.h"

#include <pthread.h>

#include <string>
#include <thread>

namespace zorvan {

namespace {

class RuntimePreparer : public CanvasSessionPreparer {
public:
    void prepare_for_session() override {
        InfiniteCanvasRuntime runtime;
        runtime.prepare_for_session();
    }
};

} // namespace

std::unique_ptr<CanvasSessionPreparer> make_canvas_session_preparer() {
    return std::make_unique<RuntimePreparer>();
}

void _prepare_canvas_for_session(const CanvasSessionPreparerFactory& factory) {
    try {
        if (auto preparer = factory ? factory() : nullptr) {
            preparer->prepare_for_session();
        }
    } catch (...) {
        // The take-over is best effort; the canvas can still be started on demand later.
    }
}

void start_canvas_session_thread(CanvasSessionPreparerFactory factory) {
    std::thread worker([factory = std::move(factory)] {
        // Linux thread names hold at most 15 bytes.
        const std::string name = std::string(CANVAS_SESSION_THREAD_NAME).substr(0, 15);
        pthread_setname_np(pthread_self(), name.c_str());
        _prepare_canvas_for_session(factory);
    });
    // Detached, so that it never keeps the process alive.
    worker.detach();
}

} // namespace zorvan
