/*
 * Runs one model job on a thread of its own and reports it through signals. start() moves the
 * object to a new QThread, run() calls the plan service there with the shared cancel flag, emits
 * one outcome, wipes the key and sends the object back to the GUI thread. The thread pointer is
 * kept until destruction, which makes a worker good for a single run.
 */
#include "ui/planning/episode_balance_worker.h"

#include "services/planning/episode_plan_service.h"
#include "ui/shell/failure_text.h"

#include <QCoreApplication>
#include <QThread>

#include <algorithm>
#include <exception>

namespace zorvan {

EpisodeBalanceWorker::EpisodeBalanceWorker(const ProjectContext& project, std::string api_key,
                                           std::string provider, std::string model,
                                           std::shared_ptr<EpisodePlanService> service,
                                           std::vector<int> candidate_episode_indices, QObject* parent)
    : QObject(parent), project_(project), api_key_(std::move(api_key)), provider_(std::move(provider)),
      model_(std::move(model)),
      service_(service ? std::move(service) : std::make_shared<EpisodePlanService>()),
      indices_(std::move(candidate_episode_indices)), cancel_event_(make_cancel_flag()) {
    // The result crosses threads in a queued signal.
    static const int json_type = qRegisterMetaType<Json>("zorvan::Json");
    (void)json_type;
}

// The wait has no limit, because the thread must have ended before its QThread may be deleted.
EpisodeBalanceWorker::~EpisodeBalanceWorker() {
    if (thread_ != nullptr) {
        thread_->wait();
        delete thread_;
    }
    forget_key();
}

void EpisodeBalanceWorker::start() {
    if (thread_ != nullptr) {
        return;
    }
    // A parented object cannot change threads; its owner keeps the pointer itself.
    setParent(nullptr);
    thread_ = new QThread();
    thread_->setObjectName(QStringLiteral("episode-balance-worker"));
    moveToThread(thread_);
    // `started` is emitted on the new thread, so the direct connection runs the whole job there,
    // before the thread's event loop begins.
    connect(thread_, &QThread::started, this, &EpisodeBalanceWorker::run, Qt::DirectConnection);
    // The worker lives on the GUI thread again by then, so this arrives there, after the outcome.
    connect(thread_, &QThread::finished, this, &EpisodeBalanceWorker::finished);
    thread_->start();
}

void EpisodeBalanceWorker::cancel() {
    cancel_event_->store(true, std::memory_order_release);
}

void EpisodeBalanceWorker::request_interruption() {
    if (thread_ != nullptr) {
        thread_->requestInterruption();
    }
}

bool EpisodeBalanceWorker::is_running() const {
    return thread_ != nullptr && thread_->isRunning();
}

// A negative time would turn into a huge unsigned one and wait practically for ever, so it counts
// as 0, a mere check.
bool EpisodeBalanceWorker::wait(int ms) {
    return thread_ == nullptr || thread_->wait(std::max(0, ms));
}

// Overwritten before clearing, since clear() alone sets the length to zero and leaves the
// characters in the buffer.
void EpisodeBalanceWorker::forget_key() {
    std::fill(api_key_.begin(), api_key_.end(), '\0');
    api_key_.clear();
}

void EpisodeBalanceWorker::run() {
    auto status = [this](const std::string& line) { emit status_changed(QString::fromStdString(line)); };
    std::optional<Json> result;
    QString failure;
    try {
        if (!indices_.empty()) {
            result = service_->adjust_candidate_boundaries(project_, indices_, api_key_, provider_, model_,
                                                           nullptr, status, cancel_event_);
        } else {
            AiBalanceOptions options;
            options.status_callback = status;
            options.cancel_event = cancel_event_;
            options.request_timeout = REQUEST_TIMEOUT_SECONDS;
            options.network_attempts = NETWORK_ATTEMPTS;
            options.structure_attempts = STRUCTURE_ATTEMPTS;
            options.max_completion_tokens = MAX_COMPLETION_TOKENS;
            result = service_->generate_ai_balanced(project_, api_key_, model_, provider_, nullptr, options);
        }
    } catch (const std::exception& error) {
        failure = failure_text(error);
    } catch (...) {
        failure = QStringLiteral("AI智能分集失败。");
    }
    // A stop request wins over whatever the job reached, also a completed one.
    if (is_set(cancel_event_)) {
        emit cancelled();
    } else if (result) {
        emit succeeded(*result);
    } else {
        emit failed(failure);
    }
    forget_key();
    // An object can only be pushed away by the thread it lives on, so this happens here.
    // Afterwards the GUI thread may use the worker, and this thread touches none of its members,
    // hence currentThread() below. The quit comes before exec() has started; QThread remembers it
    // and the loop returns at once.
    moveToThread(QCoreApplication::instance()->thread());
    QThread::currentThread()->quit();
}

} // namespace zorvan
