#pragma once

#include <QPointer>
#include <QThread>

#include <functional>

namespace zorvan {

// One piece of blocking work (a service request) on its own thread, so that no button waits on a
// service. The work returns what to do next on the GUI thread; that runs only while the context object
// still exists. The thread deletes itself after it has finished; nothing else deletes it, so it is never
// destroyed while running. A call whose context lies in a step page counts as that page's own work
// (PageWork) until it has ended.
class BackgroundCall : public QThread {
    Q_OBJECT
public:
    using Work = std::function<std::function<void()>()>;

    // Starts `work`; its result is applied on the GUI thread unless `context` has gone by then.
    static BackgroundCall* start(QObject* context, Work work);

signals:
    void ready();

protected:
    void run() override;

private:
    explicit BackgroundCall(Work work);

    Work work_;
    std::function<void()> apply_;
};

// Hands the memory that finished work freed back to the system (glibc keeps what a thread freed in its
// arena): after a run or a batch, so that the resident size stays flat over repeated runs. The trim walks
// every arena and can take a while, so it runs as a background call (of `context`).
void release_freed_memory(QObject* context);

// Waits for every background call still running, at most `wait_ms` each (program exit, tests); true when
// none is left running.
bool wait_for_background_calls(int wait_ms);

} // namespace zorvan
