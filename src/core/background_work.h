#pragma once

// The background writers and caches that live for the whole process (a thread that writes what it was
// handed, memory that readers share) are stopped here, explicitly, before the program ends: the order in
// which they were first used, and so the order of static destructors, must not decide whether a writer
// drains into a cache that is already gone.

#include <functional>

namespace zorvan::background_work {

enum class Stage {
    writer, // stopped first, once everything it was handed is done
    cache,  // emptied after the writers, which may still put into it while they drain
};

// Enlists what stops one writer or cache; called once, when it is first made. The first enlisting also
// has stop_all run at exit, for a process that ends without calling it.
void enlist(Stage stage, std::function<void()> stop);

// Stops and drains every writer, then empties every cache, whatever order they were enlisted in. Called
// before main returns; calling it again does no harm. A writer used afterwards does its work on the
// caller's thread.
void stop_all();

} // namespace zorvan::background_work
