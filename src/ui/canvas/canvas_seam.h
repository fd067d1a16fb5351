#pragma once

#include <functional>
#include <memory>

// What start-up needs of the canvas runtime: the take-over of a canvas program left running by an
// earlier run. Kept behind this small interface so that start-up does not depend on how the canvas
// subsystem is built, and so that tests can count calls.
namespace zorvan {

class CanvasSessionPreparer {
public:
    virtual ~CanvasSessionPreparer() = default;
    // May block for tens of seconds and may throw; the caller ignores both the result and failures.
    virtual void prepare_for_session() = 0;
};

using CanvasSessionPreparerFactory = std::function<std::unique_ptr<CanvasSessionPreparer>()>;

// A preparer over a new InfiniteCanvasRuntime.
std::unique_ptr<CanvasSessionPreparer> make_canvas_session_preparer();

// The canvas take-over: creates a preparer and runs it; every failure is swallowed.
void _prepare_canvas_for_session(const CanvasSessionPreparerFactory& factory);

// Starts the take-over on a detached ("daemon") thread named "canvas-session-prepare" (the system
// keeps the first 15 bytes of the name).
void start_canvas_session_thread(CanvasSessionPreparerFactory factory = make_canvas_session_preparer);

inline constexpr const char* CANVAS_SESSION_THREAD_NAME = "canvas-session-prepare";

} // namespace zorvan
