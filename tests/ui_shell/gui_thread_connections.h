#pragma once

#include "db/session.h"

#include <QCoreApplication>
#include <QThread>
#include <atomic>

namespace zorvan::test {

// Every connection opened on the GUI thread while it lives (with the hook set, none is kept and lent
// again: every use of the database opens one).
class GuiThreadConnections {
public:
    GuiThreadConnections() {
        db::drop_kept_connections();
        db::connect_hook_for_tests() = [this](db::Connection&) {
            if (QThread::currentThread() == qApp->thread()) {
                ++count;
            }
        };
    }
    ~GuiThreadConnections() { db::connect_hook_for_tests() = nullptr; }
    GuiThreadConnections(const GuiThreadConnections&) = delete;
    GuiThreadConnections& operator=(const GuiThreadConnections&) = delete;
    std::atomic<int> count{0};
};

} // namespace zorvan::test
