/*
 * Runs one storyboard generation on a thread of its own and reports it through signals. start
 * moves the worker to a new thread, whose started signal calls run there. run announces the route,
 * makes the engine, then either regenerates one asset prompt or generates an episode, with a
 * second attempt after certain failures. Exceptions are turned into messages for failed. Whatever
 * the outcome, run ends by handing the worker back to the GUI thread and stopping its own, and the
 * destructor frees the thread object.
 */
#include "ui/storyboard/storyboard_episode_worker.h"

#include "core/errors.h"
#include "core/text.h"
#include "services/ai/ai_provider_config.h"
#include "ui/shell/failure_text.h"

#include <QCoreApplication>
#include <QThread>

#include <algorithm>
#include <exception>

namespace zorvan {

namespace {

const QString RETRY_NOTICE = QStringLiteral("刚才的分镜数据需要重新整理，系统正在自动重试失败单元……");

// The retry decision in run searches this same text, so a change of wording here can change what
// is retried. The general message given here contains none of the retry words.
QString failure_text(const std::exception_ptr& error) {
    return QString::fromStdString(error_text(error, "分镜生成失败。"));
}

} // namespace

// One of these words anywhere in the failure message is enough.
const std::vector<std::string>& StoryboardEpisodeWorker::RETRYABLE_WORDS() {
    static const std::vector<std::string> words{"绑定", "节拍", "结构", "资产", "场景", "JSON"};
    return words;
}

QString StoryboardEpisodeWorker::route_text(const std::string& provider, const std::string& model) {
    const std::string label = provider.empty() ? std::string("AI智能引擎") : provider_label(provider);
    return QString::fromStdString(label + " / " + model);
}

StoryboardEpisodeWorker::StoryboardEpisodeWorker(const ProjectContext& ctx, StoryboardEpisodeRun run,
                                                 StoryboardEngineFactory engine_factory)
    : ctx_(ctx), run_(std::move(run)), engine_factory_(std::move(engine_factory)) {
    // A style of nothing but spaces becomes "", which stands for the automatic style.
    run_.visual_style_override = text::trim(run_.visual_style_override);
    run_.prompt_variant = text::trim(run_.prompt_variant);
    // Units and results cross threads in queued signals.
    static const int json_type = qRegisterMetaType<Json>("zorvan::Json");
    (void)json_type;
}

// Waits without a limit, because deleting a QThread that is still running aborts the program.
StoryboardEpisodeWorker::~StoryboardEpisodeWorker() {
    if (thread_ != nullptr) {
        thread_->wait();
        delete thread_;
    }
}

void StoryboardEpisodeWorker::start() {
    if (thread_ != nullptr) {
        return;
    }
    // A parented object cannot change threads; the page keeps its own pointer.
    setParent(nullptr);
    // Made without a parent, so the destructor is its only owner. The pointer is kept after the
    // thread ends, which is why a worker cannot be started twice.
    thread_ = new QThread();
    thread_->setObjectName(QStringLiteral("storyboard-episode-worker"));
    moveToThread(thread_);
    // The signal is emitted in the new thread, so a direct call executes run there.
    connect(thread_, &QThread::started, this, &StoryboardEpisodeWorker::run, Qt::DirectConnection);
    // The worker lives on the GUI thread again by then, so this arrives there, after the outcome.
    connect(thread_, &QThread::finished, this, &StoryboardEpisodeWorker::finished);
    thread_->start();
}

bool StoryboardEpisodeWorker::is_running() const {
    return thread_ != nullptr && thread_->isRunning();
}

bool StoryboardEpisodeWorker::wait(int ms) {
    // A negative time is raised to 0 and only polls; passed on as it is, -1 would become a huge
    // unsigned wait.
    return thread_ == nullptr || thread_->wait(std::max(0, ms));
}

void StoryboardEpisodeWorker::run() {
    emit route_status(QStringLiteral("本次任务线路已锁定：%1。任务完成前不会随 API 设置变化。")
                          .arg(route_text(run_.provider, run_.model)));
    auto status = [this](const std::string& line) { emit route_status(QString::fromStdString(line)); };
    std::shared_ptr<StoryboardEngine> engine;
    try {
        // Made here rather than in the constructor, so that the engine is created and used on the
        // worker's thread. If this throws, both branches below are skipped but the handover at the
        // end still takes place.
        engine = engine_factory_ ? engine_factory_() : make_storyboard_engine();
    } catch (...) {
        emit failed(failure_text(std::current_exception()));
        engine = nullptr;
    }

    if (engine && run_.asset_only) {
        try {
            Json binding = engine->regenerate_asset_prompt(
                ctx_, run_.episode_index, run_.force_unit_index.value_or(0), run_.force_asset_id.value_or(""),
                run_.force_asset_state_name.value_or("基础状态"), run_.provider, run_.model, status);
            // The wrapping key lets the receiver tell a single binding from a whole episode, as
            // both arrive through completed.
            emit completed(Json{{"_asset_only_result", std::move(binding)}});
        } catch (...) {
            emit failed(failure_text(std::current_exception()));
        }
    } else if (engine) {
        StoryboardGenerateOptions options;
        options.model = run_.model;
        options.provider = run_.provider;
        options.duration_seconds = run_.duration;
        options.rule_pack_id = run_.rule_pack_id;
        options.progress_callback = [this](int percent, const std::string& line) {
            emit progress_changed(percent, QString::fromStdString(line));
        };
        options.unit_ready_callback = [this](const Json& unit) { emit unit_ready(unit); };
        options.status_callback = status;
        options.force_unit_index = run_.force_unit_index;
        options.force_asset_id = run_.force_asset_id;
        options.force_asset_state_name = run_.force_asset_state_name;
        options.visual_style_override = run_.visual_style_override;
        options.optimize_unit = run_.optimize_unit;
        options.optimize_duration_seconds = run_.optimize_duration_seconds;
        options.force_rebuild_visual_dossier = run_.force_rebuild_visual_dossier;
        options.prompt_variant = run_.prompt_variant;

        // An optimisation is a patch the user asked for once: it is never repeated on its own.
        const int attempts = run_.optimize_unit ? 1 : 2;
        // If attempt 1 of 2 fails with a message containing "JSON", the notice goes out and the
        // loop turns; a failure of attempt 2 is final whatever it says. With one attempt, 1 < 1 is
        // false and the first failure is reported at once.
        for (int attempt = 1; attempt <= attempts; ++attempt) {
            QString message;
            try {
                Json episode = engine->generate_episode(ctx_, run_.episode_index, options);
                emit completed(episode);
                break;
            } catch (...) {
                message = failure_text(std::current_exception());
            }
            const std::string text = message.toStdString();
            const bool retryable =
                std::any_of(RETRYABLE_WORDS().begin(), RETRYABLE_WORDS().end(),
                            [&](const std::string& word) { return text::contains(text, word); });
            if (attempt < attempts && retryable) {
                emit progress_changed(8, RETRY_NOTICE);
                continue;
            }
            emit failed(message);
            break;
        }
    }
    // Must happen here, since an object can only be moved away by the thread it lives in, and
    // before quit, so that finished is delivered on the GUI thread. The next line asks for the
    // current thread because the worker's own thread() is the GUI one from here on.
    moveToThread(QCoreApplication::instance()->thread());
    QThread::currentThread()->quit();
}

} // namespace zorvan
