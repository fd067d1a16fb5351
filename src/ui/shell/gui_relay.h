#pragma once

#include <QMetaObject>
#include <QObject>

#include <functional>
#include <memory>
#include <mutex>

namespace zorvan {

// Hands calls made on any thread to a GUI-thread object, queued and in order. A copy may outlive the
// object: once the object has detached it (in its destructor), further calls are dropped, and calls
// still queued are dropped by Qt with the object.
class GuiRelay {
public:
    explicit GuiRelay(QObject* target) : link_(std::make_shared<Link>()) { link_->target = target; }

    void post(std::function<void()> call) const {
        std::lock_guard<std::mutex> guard(link_->lock);
        if (link_->target != nullptr) {
            QMetaObject::invokeMethod(link_->target, std::move(call), Qt::QueuedConnection);
        }
    }
    void detach() const {
        std::lock_guard<std::mutex> guard(link_->lock);
        link_->target = nullptr;
    }

private:
    struct Link {
        std::mutex lock;
        QObject* target = nullptr;
    };
    std::shared_ptr<Link> link_;
};

} // namespace zorvan
