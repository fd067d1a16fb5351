/*
 * Runs one canvas client call on a dedicated thread and reports the outcome through signals.
 * start() moves the object onto a new thread, whose started signal enters run(); run() hands the
 * stored action, address and payload to the static perform(), which picks the client call by
 * action name. Exceptions thrown there become a failed signal. run() then pushes the object back
 * to the application's thread before ending its own, so finished arrives there.
 */
#include "ui/storyboard/infinite_canvas_bridge_worker.h"

#include "core/errors.h"
#include "core/json_text.h"
#include "services/canvas/infinite_canvas_client.h"
#include "ui/shell/failure_text.h"

#include <QCoreApplication>
#include <QThread>

#include <algorithm>
#include <exception>

namespace zorvan {

namespace {

// Only a JSON integer counts: 3 yields 3, while 3.0, "3" or an absent key yields no index.
std::optional<long long> index_member(const Json& payload, const char* key) {
    const auto found = payload.find(key);
    if (found == payload.end() || !found->is_number_integer()) {
        return std::nullopt;
    }
    return found->get<long long>();
}

// The fallback also sets the required type: an array under "decisions", where an object is
// expected, gives the empty object.
Json list_member(const Json& payload, const char* key, Json fallback) {
    const auto found = payload.find(key);
    return found != payload.end() && found->type() == fallback.type() ? *found : fallback;
}

} // namespace

InfiniteCanvasBridgeWorker::InfiniteCanvasBridgeWorker(QString action, QString base_url, Json payload)
    : action_(std::move(action)), base_url_(std::move(base_url)), payload_(std::move(payload)) {
    // Queued signals can carry a Json only once its type is registered; the static makes this
    // happen once per process.
    static const int json_type = qRegisterMetaType<Json>("zorvan::Json");
    (void)json_type;
}

InfiniteCanvasBridgeWorker::~InfiniteCanvasBridgeWorker() {
    // Destroying a QThread that still runs is fatal, so destruction blocks, without a time limit,
    // until run() is through.
    if (thread_ != nullptr) {
        thread_->wait();
        delete thread_;
    }
}

void InfiniteCanvasBridgeWorker::start() {
    if (thread_ != nullptr) {
        return;
    }
    // Qt refuses to move an object that has a parent to another thread.
    setParent(nullptr);
    thread_ = new QThread();
    thread_->setObjectName(QStringLiteral("canvas-bridge-worker"));
    moveToThread(thread_);
    connect(thread_, &QThread::started, this, &InfiniteCanvasBridgeWorker::run, Qt::DirectConnection);
    // Qt picks direct or queued delivery at emission; run() has moved the worker back by then, so
    // this one is queued.
    connect(thread_, &QThread::finished, this, &InfiniteCanvasBridgeWorker::finished);
    thread_->start();
}

bool InfiniteCanvasBridgeWorker::is_running() const {
    return thread_ != nullptr && thread_->isRunning();
}

bool InfiniteCanvasBridgeWorker::wait(int ms) {
    // A negative time would turn into a huge unsigned one; clamped to 0 it merely polls.
    return thread_ == nullptr || thread_->wait(std::max(0, ms));
}

Json InfiniteCanvasBridgeWorker::perform(const QString& action, const QString& base_url,
                                         const Json& payload) {
    if (!payload.is_object()) {
        throw InfiniteCanvasError("画布操作缺少内容。");
    }
    const InfiniteCanvasClient client(base_url.toStdString());
    const std::string title = json_text::member_string(payload, "title");
    const std::string canvas_id = json_text::member_string(payload, "canvas_id");
    const Json units = list_member(payload, "units", Json::array());
    if (action == QLatin1String("inspect_push")) {
        return client.inspect_units(title, units, canvas_id);
    }
    if (action == QLatin1String("push_batch")) {
        return client.push_units(title, units, canvas_id, list_member(payload, "decisions", Json::object()),
                                 list_member(payload, "expected_tokens", Json::object()));
    }
    if (action == QLatin1String("pull")) {
        std::vector<std::string> skip_urls;
        for (const Json& url : list_member(payload, "skip_urls", Json::array())) {
            // Entries that are not text are dropped: ["a", 5] skips just "a".
            if (url.is_string()) {
                skip_urls.push_back(url.get<std::string>());
            }
        }
        const std::vector<std::filesystem::path> saved = client.pull_results(
            canvas_id, std::filesystem::path(json_text::member_string(payload, "save_dir")), skip_urls,
            index_member(payload, "episode_index"), index_member(payload, "unit_index"));
        Json paths = Json::array();
        for (const auto& path : saved) {
            paths.push_back(path.string());
        }
        return paths;
    }
    throw InfiniteCanvasError("不支持的画布操作：" + action.toStdString());
}

void InfiniteCanvasBridgeWorker::run() {
    try {
        Json result = perform(action_, base_url_, payload_);
        emit completed(action_, result);
    } catch (const std::exception& error) {
        emit failed(failure_text(error));
    } catch (...) {
        emit failed(QStringLiteral("vuda操作遇到未知错误。"));
    }
    // Only the thread an object lives in may move it away, so this has to happen here, before
    // quit().
    moveToThread(QCoreApplication::instance()->thread());
    QThread::currentThread()->quit();
}

} // namespace zorvan
