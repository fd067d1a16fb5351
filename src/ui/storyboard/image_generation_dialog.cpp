/*
 * Runs a window that sends a description and reference pictures to an image service, stores the
 * answer in the project and lets the user copy it elsewhere or bind it to an asset. A request gets
 * its own worker on its own thread; its signals bring progress, then one outcome, and last the end
 * of the thread, where the window lets go of the worker and unlocks its inputs. References are
 * checked in the background beforehand, and a counter holds back new requests until those checks
 * are done. Stopping is cooperative: window and worker both remember the stop, because an answer
 * may already be on its way. The small key dialog tells the window about changes through a
 * callback.
 */
#include "ui/storyboard/image_generation_dialog.h"

#include "core/files.h"
#include "core/pictures.h"
#include "ui/shell/background_call.h"
#include "ui/shell/failure_text.h"
#include "ui/shell/local_files.h"
#include "ui/shell/popup_placement.h"
#include "ui/shell/prompter.h"
#include "ui/shell/theme.h"

#include <QApplication>
#include <QComboBox>
#include <QCoreApplication>
#include <QDrag>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QImage>
#include <QLineEdit>
#include <QMimeData>
#include <QMouseEvent>
#include <QPixmap>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QThread>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace zorvan {

namespace fs = std::filesystem;

namespace {

// The status text counts whole seconds, so two ticks a second keep the shown number at most about
// half a second behind.
constexpr int STATUS_TICK_MS = 500;
// The answer's preview is read at most this large: enough for the window on a large screen.
constexpr int ANSWER_PREVIEW_SIDE = 1600;
// Saving and deleting the personal key both use this name, so that they address the same stored
// entry.
constexpr const char* PROVIDER = provider::GPT_IMAGE;

QString qs(const std::string& text) {
    return QString::fromStdString(text);
}

fs::path to_path(const QString& path) {
    return fs::path(path.toStdString());
}

QString file_name_of(const QString& path) {
    return QFileInfo(path).fileName();
}

// Gives relative and absolute spellings of a path one form, which the duplicate test in
// take_checked_references relies on. Symbolic links are not resolved, so a link and its target
// count as two files.
QString absolute(const QString& path) {
    return QFileInfo(path).absoluteFilePath();
}

// Two fixed decimals: 0.1 becomes "0.10", and a floating-point remainder such as
// 0.30000000000000004 is rounded away to "0.30".
QString money(double value) {
    return QString::number(value, 'f', 2);
}

// Labels here show file names, error texts and asset data; as plain text, a "<" in them is not
// taken for markup.
QLabel* plain_label(const QString& text, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setTextFormat(Qt::PlainText);
    return label;
}

// The credential button's three looks.
struct CredentialLook {
    QString text;
    QString tooltip;
    // The colors are bare pointers that are not copied, so they must outlive the look. String
    // literals, as refresh_credential_status uses, do.
    const char* color;
    const char* background;
    const char* border;
};

QString credential_style(const CredentialLook& look) {
    return QStringLiteral("QPushButton { color: %1; background: %2; border: 1px solid %3; border-radius: 8px;"
                          " padding: 2px 12px; font-weight: 700; }")
        .arg(QString::fromLatin1(look.color), QString::fromLatin1(look.background),
             QString::fromLatin1(look.border));
}

} // namespace

// ---- reference box ----

const QString ImageInputDropZone::EMPTY_TEXT =
    QStringLiteral("上传参考图（选填）\n可多选，点击选择，也可以拖拽到这里");

// Accepting drops has to be switched on, or Qt sends the box no drag events. The frame rule in the
// style sheet goes by object name, so the name and the selector must change together; the second
// rule keeps the inner label free of a border of its own.
ImageInputDropZone::ImageInputDropZone(QWidget* parent) : QFrame(parent) {
    setObjectName(QStringLiteral("imageInputDropZone"));
    setAcceptDrops(true);
    setMinimumHeight(90);
    setCursor(Qt::PointingHandCursor);
    setStyleSheet(QStringLiteral("QFrame#imageInputDropZone { border: 1px dashed #36b8c8; border-radius: 8px;"
                                 " background: #f4fbfc; }"
                                 "QLabel { color: #55717b; border: none; background: transparent; }"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(8, 6, 8, 6);
    label_ = plain_label(EMPTY_TEXT, this);
    label_->setObjectName(QStringLiteral("imageInputText"));
    label_->setAlignment(Qt::AlignCenter);
    label_->setWordWrap(true);
    layout->addWidget(label_);
}

// Builds the box's text from the paths alone. Five chosen files give a line with the count, the
// first three names and a closing line that repeats the total of 5; three files give the count and
// three names without that closing line.
QString ImageInputDropZone::label_text(const QStringList& paths, bool automatic) {
    if (paths.isEmpty()) {
        return EMPTY_TEXT;
    }
    const QString prefix = automatic ? QStringLiteral("已自动加载") : QStringLiteral("已选择");
    if (paths.size() == 1) {
        return prefix + QStringLiteral("1张参考图\n") + file_name_of(paths.front());
    }
    QStringList lines;
    lines << QStringLiteral("%1%2张参考图").arg(prefix).arg(paths.size());
    for (int i = 0; i < std::min<int>(3, paths.size()); ++i) {
        lines << file_name_of(paths[i]);
    }
    QString text = lines.join(QLatin1Char('\n'));
    if (paths.size() > 3) {
        text += QStringLiteral("\n……等共%1张").arg(paths.size());
    }
    return text;
}

// Changes the text and nothing else. The box keeps no list of files: a drop is merely announced,
// and the dialog calls back here once it has decided which files it holds.
void ImageInputDropZone::set_files(const QStringList& paths, bool automatic) {
    label_->setText(label_text(paths, automatic));
}

void ImageInputDropZone::show_checking() {
    // Stays until the next set_files, which the dialog calls at the end of a check even if no file
    // was accepted.
    label_->setText(CHECKING_TEXT);
}

void ImageInputDropZone::mousePressEvent(QMouseEvent* event) {
    // The signal goes out on the press and for whichever mouse button. The box is disabled while a
    // request runs, so the references cannot be changed then.
    if (isEnabled()) {
        emit clicked();
    }
    QFrame::mousePressEvent(event);
}

void ImageInputDropZone::dragEnterEvent(QDragEnterEvent* event) {
    // A drop is delivered only if the entering drag was accepted. The test here is coarse: a web
    // link also counts as a URL and is turned away later, in dropEvent.
    if (isEnabled() && event->mimeData()->hasUrls()) {
        event->acceptProposedAction();
        return;
    }
    event->ignore();
}

void ImageInputDropZone::dropEvent(QDropEvent* event) {
    if (!isEnabled()) {
        event->ignore();
        return;
    }
    QStringList paths;
    for (const QUrl& url : event->mimeData()->urls()) {
        // A mixed drop keeps its local files and passes over the rest. Whether a file is a usable
        // picture is not decided here; the dialog's background check does that.
        if (url.isLocalFile()) {
            paths << url.toLocalFile();
        }
    }
    if (paths.isEmpty()) {
        event->ignore();
        return;
    }
    event->acceptProposedAction();
    emit files_dropped(paths);
}

const QString ImageInputDropZone::CHECKING_TEXT = QStringLiteral("正在检查参考图……");

// ---- result preview ----

const QString GeneratedImagePreview::EMPTY_TEXT =
    QStringLiteral("图片生成后会显示在这里\n生成完成后可拖拽图片保存");

GeneratedImagePreview::GeneratedImagePreview(QWidget* parent) : QLabel(EMPTY_TEXT, parent) {
    setObjectName(QStringLiteral("generatedImagePreview"));
    setTextFormat(Qt::PlainText);
    setAlignment(Qt::AlignCenter);
    // Lower than its usual height, so that the window fits a small screen (800 × 600, or 1280 × 720 at
    // 125 %) with its rows of buttons; it grows with the window.
    setMinimumSize(360, 200);
    // Lets the label take up spare room in the layout, while the minimum above keeps it visible in
    // a small window.
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    setStyleSheet(
        QStringLiteral("QLabel#generatedImagePreview { background: #f5f6f8; border: 1px solid #d8dde6;"
                       " border-radius: 8px; color: #7a8493; }"));
    setCursor(Qt::ArrowCursor);
}

void GeneratedImagePreview::set_file_path(const QString& path) {
    file_path_ = path;
    // A press begun on the previous picture must not turn into a drag of the new file.
    press_point_.reset();
    // The cursor tells whether there is something to drag; with an empty path the press handler
    // does not arm a drag either.
    setCursor(file_path_.isEmpty() ? Qt::ArrowCursor : Qt::OpenHandCursor);
}

QMimeData* GeneratedImagePreview::make_drag_data() const {
    auto* data = new QMimeData();
    // Offers the file by its URL and not its pixels, so the receiver gets the stored picture at
    // full size instead of the reduced preview. The caller takes over the object; start_drag gives
    // it to the QDrag.
    data->setUrls({QUrl::fromLocalFile(file_path_)});
    return data;
}

void GeneratedImagePreview::mousePressEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton && !file_path_.isEmpty()) {
        // Merely arms a drag. The press may turn out to be a plain click, so mouseMoveEvent waits
        // for enough movement from this point.
        press_point_ = event->position().toPoint();
        setCursor(Qt::ClosedHandCursor);
    }
    QLabel::mousePressEvent(event);
}

void GeneratedImagePreview::mouseMoveEvent(QMouseEvent* event) {
    // Asks buttons(), the buttons held down, because a move event does not report a single button.
    // The distance adds both directions: with a start distance of 10, moving 6 right and 5 down
    // gives 11 and starts the drag, while 6 and 3 give 9 and do not.
    if (press_point_ && !file_path_.isEmpty() && (event->buttons() & Qt::LeftButton) &&
        (event->position().toPoint() - *press_point_).manhattanLength() >=
            QApplication::startDragDistance()) {
        start_drag();
        return;
    }
    QLabel::mouseMoveEvent(event);
}

void GeneratedImagePreview::mouseReleaseEvent(QMouseEvent* event) {
    press_point_.reset();
    setCursor(file_path_.isEmpty() ? Qt::ArrowCursor : Qt::OpenHandCursor);
    QLabel::mouseReleaseEvent(event);
}

void GeneratedImagePreview::start_drag() {
    // Created with new and not deleted here, since Qt disposes of a QDrag itself after the drag.
    auto* drag = new QDrag(this);
    drag->setMimeData(make_drag_data());
    const QPixmap shown = pixmap();
    if (!shown.isNull()) {
        drag->setPixmap(shown.scaled(160, 160, Qt::KeepAspectRatio, Qt::SmoothTransformation));
    }
    // Blocks until the drop or its abandonment. Offering a copy alone tells the target not to move
    // the picture out of the project.
    drag->exec(Qt::CopyAction);
    // The button is released during the drag, so this widget may get no release event; the press
    // state and the cursor are put back here.
    press_point_.reset();
    setCursor(Qt::OpenHandCursor);
}

// ---- worker ----

ImageGenerationWorker::ImageGenerationWorker(std::unique_ptr<ImageGenerationClient> client, QString prompt,
                                             QStringList references, QString size, fs::path project_root)
    : prompt_(std::move(prompt)), references_(std::move(references)), size_(std::move(size)),
      project_root_(std::move(project_root)), client_(std::move(client)) {}

ImageGenerationWorker::~ImageGenerationWorker() {
    // Destroying a QThread that still runs aborts the program, so the end of the thread is awaited
    // first. The wait blocks the caller, which is why the window deletes a worker only after its
    // thread has finished or is about to.
    if (thread_ != nullptr) {
        thread_->wait();
        delete thread_;
    }
}

void ImageGenerationWorker::start() {
    // A worker serves one request; a second start is ignored.
    if (thread_ != nullptr) {
        return;
    }
    // A parented object cannot change threads; the window keeps its own pointer.
    setParent(nullptr);
    // Has no parent, since the worker's destructor deletes it.
    thread_ = new QThread();
    thread_->setObjectName(QStringLiteral("image-generation-worker"));
    moveToThread(thread_);
    // QThread emits started from the new thread, so the direct connection makes run() execute
    // there and not on the GUI thread.
    connect(thread_, &QThread::started, this, &ImageGenerationWorker::run, Qt::DirectConnection);
    // The worker lives on the GUI thread again by then, so this arrives there, after the outcome.
    connect(thread_, &QThread::finished, this, &ImageGenerationWorker::finished);
    thread_->start();
}

void ImageGenerationWorker::cancel() {
    // The stop is recorded before the client is interrupted. If the interrupted call then throws,
    // run() can already see that the error came from a stop and reports a cancel instead of a
    // failure.
    stop_requested_.store(true);
    if (thread_ != nullptr) {
        thread_->requestInterruption();
    }
    client_->cancel();
}

bool ImageGenerationWorker::is_running() const {
    return thread_ != nullptr && thread_->isRunning();
}

bool ImageGenerationWorker::wait(int ms) {
    // A worker that was not started counts as finished. Negative times become 0, because a
    // negative value would otherwise turn into a practically endless wait; 0 just asks whether the
    // thread has ended.
    return thread_ == nullptr || thread_->wait(std::max(0, ms));
}

// Performs the whole request on the worker thread and reports its end by completed, failed or
// cancelled. The signals cross to the window through its event queue, in the order they are
// emitted here.
void ImageGenerationWorker::run() {
    if (!references_.isEmpty()) {
        emit status(QStringLiteral("正在优化%1张参考图（原图不会修改）").arg(references_.size()));
    }
    try {
        std::vector<fs::path> references;
        for (const QString& reference : references_) {
            references.push_back(local_file_path(reference));
        }
        // Blocks for the length of the request. The answer stays in memory and reaches the disk
        // only after the check and the stop test below.
        std::string bytes = client_->generate(prompt_.toStdString(), references, size_.toStdString());
        // The answer is checked, its preview read and its file written here: a large picture would hold
        // the window.
        const pictures::Checked checked = pictures::check_bytes(bytes);
        // Nothing is decoded for an answer that failed the check; the null image then leads to the
        // failure branch, as does a picture that passes but cannot be decoded.
        const QImage preview =
            checked ? pictures::read_preview_of_bytes(bytes, ANSWER_PREVIEW_SIDE) : QImage();
        // A stop wins over a bad answer, so the user sees the cancel they asked for. It is also
        // the last look at the stop before the file is written; a later stop is dealt with in the
        // window's on_completed.
        if (stop_requested()) {
            emit cancelled();
        } else if (!checked || preview.isNull()) {
            // An empty text means the answer is no usable picture; otherwise it says which limit
            // was exceeded, and that is appended to the message.
            const std::string past = pictures::past_limits_text(checked);
            emit failed(past.empty() ? QStringLiteral("生成结果不是有效图片，请重新生成。")
                                     : QStringLiteral("生成结果") + qs(past));
        } else {
            // Announced before the write, so the window can withdraw its stop button while the
            // file is being stored.
            emit saving();
            // Kept under the extension of its real kind.
            fs::path target = ImageGenerationDialog::output_path(project_root_, utcnow());
            // output_path proposes a name ending in .png. For an answer of another kind the ending
            // is exchanged, and save_image_as later chooses its filter by it.
            target.replace_extension(pictures::extension_of(*checked.kind));
            // Must be finished before completed is emitted, because the window offers the path for
            // dragging, copying and binding at once.
            files::atomic_write(target, bytes);
            emit completed(qs(target.string()), preview);
        }
    } catch (const ImageGenerationCancelled&) {
        // The client's own report of a cancel. Its handler stands ahead of the general one so that
        // it does not end up as a failure message.
        emit cancelled();
    } catch (const std::exception& error) {
        // Breaking off a request can surface as an ordinary error, such as a lost connection.
        // After a stop it is taken as the result of that stop.
        if (stop_requested()) {
            emit cancelled();
        } else {
            emit failed(failure_text(error));
        }
    }
    // An object can be moved to another thread only from the thread it lives in, so this has to
    // happen here, at the end of the run. From then on its slots and its deferred deletion are
    // handled on the GUI thread.
    moveToThread(QCoreApplication::instance()->thread());
    // Uses the current thread because thread() already names the GUI thread after the move. Ending
    // the worker thread leads to finished, the signal on which the window lets go of the worker.
    QThread::currentThread()->quit();
}

// ---- credential settings ----

ImageCredentialSettingsDialog::ImageCredentialSettingsDialog(ImageGenerationCredentialResolver resolver,
                                                             std::function<void()> on_changed,
                                                             QWidget* parent)
    : QDialog(parent), resolver_(std::move(resolver)), on_changed_(std::move(on_changed)) {
    // Works on the resolver it is given by value and reports changes through on_changed_, which
    // may be empty. The saved key is not displayed: the field is masked, and its placeholder
    // merely tells whether a key exists.
    setWindowTitle(QStringLiteral("高级设置｜GPT Image 2 生图密钥"));
    setModal(true);
    resize(520, 230);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(18, 16, 18, 16);
    layout->setSpacing(10);
    auto* title = plain_label(QStringLiteral("GPT Image 2 生图密钥"), this);
    title->setStyleSheet(QStringLiteral("font-size: 16px; font-weight: 700;"));
    layout->addWidget(title);
    auto* note_label = plain_label(QStringLiteral("留空：使用软件后台接口并消耗软件额度。\n"
                                                  "填写并保存：只使用你的API余额，不会再调用后台接口。"),
                                   this);
    note_label->setWordWrap(true);
    note_label->setStyleSheet(QStringLiteral("color: #475467;"));
    layout->addWidget(note_label);
    key_edit_ = new QLineEdit(this);
    key_edit_->setObjectName(QStringLiteral("imageKeyEdit"));
    key_edit_->setEchoMode(QLineEdit::Password);
    key_edit_->setMinimumHeight(36);
    layout->addWidget(key_edit_);
    layout->addStretch(1);

    auto* buttons = new QHBoxLayout();
    save_button_ = theme::style_primary_button(new QPushButton(QStringLiteral("保存个人密钥"), this));
    clear_button_ = new QPushButton(QStringLiteral("清除个人密钥"), this);
    clear_button_->setObjectName(QStringLiteral("imageKeyClear"));
    theme::style_secondary_button(clear_button_);
    close_button_ = new QPushButton(QStringLiteral("关闭"), this);
    close_button_->setObjectName(QStringLiteral("imageKeyClose"));
    theme::style_secondary_button(close_button_);
    buttons->addWidget(save_button_);
    buttons->addWidget(clear_button_);
    buttons->addStretch(1);
    buttons->addWidget(close_button_);
    layout->addLayout(buttons);

    connect(save_button_, &QPushButton::clicked, this, &ImageCredentialSettingsDialog::save_key);
    connect(clear_button_, &QPushButton::clicked, this, &ImageCredentialSettingsDialog::clear_key);
    connect(close_button_, &QPushButton::clicked, this, &QDialog::reject);
    refresh_placeholder();
}

void ImageCredentialSettingsDialog::refresh_placeholder() {
    key_edit_->setPlaceholderText(resolver_.user_key() ? QStringLiteral("已配置密钥")
                                                       : QStringLiteral("粘贴你的GPT Image 2 API密钥"));
}

// Stores the text exactly as typed. If saving throws, the message is shown and the field keeps its
// text for correction; after success the field is emptied, so the key does not remain in the
// window.
void ImageCredentialSettingsDialog::save_key() {
    try {
        resolver_.credential_service().save_api_key(key_edit_->text().toStdString(), PROVIDER);
    } catch (const std::exception& error) {
        prompter().message(this, Prompter::Icon::Warning, QStringLiteral("密钥无法保存"),
                           failure_text(error));
        return;
    }
    key_edit_->clear();
    refresh_placeholder();
    // Calling an empty std::function throws, hence the test. The callback comes before the
    // message, so the window behind already shows the new state while the message is open.
    if (on_changed_) {
        on_changed_();
    }
    prompter().message(
        this, Prompter::Icon::Information, QStringLiteral("保存成功"),
        QStringLiteral("已保存个人GPT Image 2密钥。后续生图只使用个人API，不会调用后台接口。"));
}

// Deletes without asking again. Text typed into the field but not saved is left as it is; the
// placeholder changes to match the stored state.
void ImageCredentialSettingsDialog::clear_key() {
    resolver_.credential_service().delete_api_key(PROVIDER);
    refresh_placeholder();
    if (on_changed_) {
        on_changed_();
    }
    prompter().message(this, Prompter::Icon::Information, QStringLiteral("已清除"),
                       QStringLiteral("个人生图密钥已清除；后续将使用软件后台接口（如已配置）。"));
}

// ---- window ----

const QString ImageGenerationDialog::REALISM_MARKER = QStringLiteral("【真实感增强】");

// Follows the marker when toggle_realism appends it. Removal searches for the marker alone, so
// this wording can change without affecting prompts that carry an earlier one.
const QString ImageGenerationDialog::REALISM_PROMPT = QStringLiteral(
    "真实高清摄影质感，专业全画幅数字摄影机拍摄效果，真实镜头光学表现，细腻自然的皮肤和材质纹理，准确曝光，"
    "光影层次自然，边缘清晰但不过度锐化，真实自然景深，色彩自然，低噪点，高动态范围，无塑料感、无过度磨皮、"
    "无过度锐化、无AI生成痕迹。");

// Joined line by line; the empty strings become the blank lines between the paragraphs. It
// contains no realism marker, which lets apply_colored_pencil_prompt reset the flag without
// searching.
const QString ImageGenerationDialog::COLORED_PENCIL_FACE_PROMPT =
    QStringList{
        QStringLiteral(
            "Keep the same person from the reference image: exact face shape, jaw, eyes (same size and "
            "spacing), eyelids, eyebrows, nose, lips, age, body, hairstyle, and outfit."),
        QStringLiteral(
            "Do not enlarge the eyes, do not simplify the nose, do not turn her into anime. Likeness first."),
        QString(),
        QStringLiteral("Only change the drawing medium to match this look:"),
        QStringLiteral("Japanese light colored-pencil illustration on bright cool cream paper,"),
        QStringLiteral("high-key even light, matte porcelain skin, thin chalky pigment,"),
        QStringLiteral(
            "hair as soft cool-gray/black masses with slight grain (keep the original hairstyle),"),
        QStringLiteral("clothes as dry dusty fill, smooth large areas, texture only on folds and edges,"),
        QStringLiteral("almost no outlines, airy clean published character-art finish."),
        QString(),
        QStringLiteral(
            "Avoid: photorealism, DSLR, beauty retouch, 3D, satin fabric, heavy cross-hatching, graphite "
            "sketch, watercolor, oil, cel shading, different face, extra text, watermark, layout changes."),
    }
        .join(QLatin1Char('\n'));

// The first entry is the default, because build_layout selects index 0. The second string of a
// pair is kept as the combo's item data and goes through resolve_size, so "auto" is replaced
// before a request is made.
const std::vector<ImageGenerationDialog::SizeChoice>& ImageGenerationDialog::SIZE_CHOICES() {
    static const std::vector<SizeChoice> choices = {
        {QStringLiteral("横图 16:9｜默认"), QStringLiteral("1536x864")},
        {QStringLiteral("竖图 9:16"), QStringLiteral("864x1536")},
        {QStringLiteral("自动适应｜按人物/场景/道具"), QStringLiteral("auto")},
    };
    return choices;
}

// An explicit size is returned untouched. With "auto", the type " character " is trimmed and
// raised to "CHARACTER" and yields the upright 864x1536; other types, also an empty one, yield
// 1536x864.
QString ImageGenerationDialog::resolve_size(const QString& size, const QString& asset_type) {
    if (size != QStringLiteral("auto")) {
        return size;
    }
    const QString type = asset_type.trimmed().toUpper();
    const bool character = type == QStringLiteral("人物") || type == QStringLiteral("PERSON") ||
                           type == QStringLiteral("CHARACTER");
    return character ? QStringLiteral("864x1536") : QStringLiteral("1536x864");
}

fs::path ImageGenerationDialog::output_path(const fs::path& project_root, UtcTime now) {
    // Relies on UtcTime counting in microseconds. The remainder is the part below one second, and
    // the second modulo keeps it from being negative for times before the epoch: -1 becomes
    // 999999.
    const long long micros = now.time_since_epoch().count();
    const long long fraction = ((micros % 1000000) + 1000000) % 1000000;
    // The fraction is padded to six digits, so 123 microseconds become "000123" and names within
    // one second sort in order of time. It also keeps apart two pictures made in the same second.
    // The path is merely composed; nothing is created on disk.
    const QString name = QStringLiteral("gpt_image_2_%1_%2.png")
                             .arg(qs(local_time_text(now, "%Y%m%d_%H%M%S")))
                             .arg(fraction, 6, 10, QLatin1Char('0'));
    return project_root / "assets" / "generated_images" / to_path(name);
}

// The phase is chosen by elapsed time and not by messages from the service. Seconds 0 and 1 read
// as connecting, 2 to 4 as waiting, and from 5 on as generating, with the number of references if
// there are some.
QString ImageGenerationDialog::running_status(qint64 seconds, int reference_count) {
    QString phase;
    if (seconds < 2) {
        phase = QStringLiteral("正在连接生图智能引擎");
    } else if (seconds < 5) {
        phase = QStringLiteral("请求已发送，正在等待生图结果");
    } else if (reference_count > 0) {
        phase = QStringLiteral("正在处理%1张参考图并生成图片").arg(reference_count);
    } else {
        phase = QStringLiteral("正在生成图片");
    }
    return QStringLiteral("%1｜已等待 %2 秒").arg(phase).arg(seconds);
}

// The total is the count times the unit price, computed anew for each text, so no rounded sum is
// carried along. At a price of 0.10, three pictures show 0.30.
QString ImageGenerationDialog::cost_text(int generated_count) {
    const QString separator = QStringLiteral("\u3000｜\u3000");
    return QStringLiteral("单价：%1元/张").arg(money(UNIT_PRICE_RMB)) + separator +
           QStringLiteral("本面板已成功生成：%1张").arg(generated_count) + separator +
           QStringLiteral("累计显示消耗：%1元").arg(money(generated_count * UNIT_PRICE_RMB));
}

ImageGenerationDialog::ImageGenerationDialog(const ProjectContext& project, const QString& initial_prompt,
                                             const QStringList& initial_references, const QString& asset_name,
                                             const QString& asset_type, bool can_bind,
                                             ImageGenerationCredentialResolver resolver, QWidget* parent)
    : QDialog(parent), project_(project), asset_type_(asset_type.trimmed().toUpper()), can_bind_(can_bind),
      resolver_(std::move(resolver)) {
    setWindowTitle(QStringLiteral("生图插件｜GPT Image 2"));
    // Gives the dialog a minimize button, which together with being non-modal lets the user work
    // elsewhere while a picture is generated.
    setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                   Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint);
    setModal(false);
    resize(920, 700);
    keep_window_inside_screen(this);

    // The marker in the handed-over prompt is the sole trace of an earlier enhancement, so the
    // button starts out offering its removal.
    realism_enabled_ = initial_prompt.contains(REALISM_MARKER);

    // Creates the widgets that the calls below fill, and must therefore precede them.
    build_layout(initial_prompt, asset_name);
    // No reference has been accepted yet, so this shows the empty text. The initial ones join the
    // list only after their background check, which goes through the same path as files the user
    // picks.
    reference_box_->set_files(references_, true);
    clear_references_button_->setEnabled(!references_.isEmpty());
    if (!initial_references.isEmpty()) {
        check_references(initial_references, true);
    }
    update_realism_button();
    update_cost_card();
    refresh_credential_status();
    theme::install_light_scrollbars(this);
}

ImageGenerationDialog::~ImageGenerationDialog() {
    // No worker means no request is pending, and nothing needs to be stopped.
    if (worker_ == nullptr) {
        return;
    }
    // The window goes while a request runs (its parent went): stop the request and let the worker
    // delete itself when its thread has ended; nothing may reach this window any more.
    ImageGenerationWorker* worker = worker_;
    worker_ = nullptr;
    // Cut before the cancel, so that the outcome it provokes finds no receiver in a window that is
    // being destroyed.
    disconnect(worker, nullptr, this, nullptr);
    worker->cancel();
    // A wait of 0 does not hold up the GUI thread. If the thread has already ended, its finished
    // signal may be past, so the worker is deleted directly.
    if (worker->wait(0)) {
        delete worker;
    } else {
        // By the time finished is emitted the worker lives on the GUI thread again, and the
        // deferred deletion runs there.
        connect(worker, &ImageGenerationWorker::finished, worker, &QObject::deleteLater);
    }
}

void ImageGenerationDialog::build_layout(const QString& initial_prompt, const QString& asset_name) {
    auto* root = new QVBoxLayout(this);
    root->setContentsMargins(16, 10, 16, 10);
    root->setSpacing(6);

    auto* title_row = new QHBoxLayout();
    auto* heading_label = plain_label(QStringLiteral("GPT Image 2 生图面板"), this);
    heading_label->setStyleSheet(QStringLiteral("font-size: 22px; font-weight: 700;"));
    title_row->addWidget(heading_label);
    title_row->addStretch(1);
    // Gets no text here; refresh_credential_status sets its text, tooltip and colors from the
    // current route.
    credential_button_ = new QPushButton(this);
    credential_button_->setObjectName(QStringLiteral("imageCredentialButton"));
    credential_button_->setMinimumWidth(180);
    credential_button_->setCursor(Qt::PointingHandCursor);
    title_row->addWidget(credential_button_);
    root->addLayout(title_row);

    auto* tip_label = plain_label(
        QStringLiteral("填写图片描述即可生成；最多可选择4张参考图，智能引擎会在保留参考特征的基础上生成。"),
        this);
    tip_label->setWordWrap(true);
    tip_label->setStyleSheet(QStringLiteral("color: #475467;"));
    root->addWidget(tip_label);

    cost_label_ = plain_label(QString(), this);
    cost_label_->setObjectName(QStringLiteral("imageCostCard"));
    cost_label_->setStyleSheet(
        QStringLiteral("QLabel#imageCostCard { background: #fff8e8; border: 1px solid #f2c66d;"
                       " border-radius: 8px; color: #8a4b08; font-weight: 700;"
                       " padding: 6px 12px; }"));
    root->addWidget(cost_label_);

    auto* columns = new QHBoxLayout();
    columns->setSpacing(14);
    auto* left = new QVBoxLayout();
    left->setSpacing(6);
    auto* prompt_row = new QHBoxLayout();
    auto* prompt_title = plain_label(QStringLiteral("图片描述"), this);
    prompt_title->setStyleSheet(QStringLiteral("font-weight: 700;"));
    prompt_row->addWidget(prompt_title);
    prompt_row->addStretch(1);
    colored_pencil_button_ =
        theme::style_secondary_button(new QPushButton(QStringLiteral("彩铅过人脸"), this));
    colored_pencil_button_->setToolTip(
        QStringLiteral("将当前图片描述替换为彩铅人物一致性提示词；不会移除参考图或修改生成设置"));
    prompt_row->addWidget(colored_pencil_button_);
    realism_button_ = new QPushButton(this);
    realism_button_->setObjectName(QStringLiteral("imageRealismButton"));
    theme::style_secondary_button(realism_button_);
    prompt_row->addWidget(realism_button_);
    left->addLayout(prompt_row);
    prompt_edit_ = new QPlainTextEdit(this);
    prompt_edit_->setObjectName(QStringLiteral("imagePrompt"));
    prompt_edit_->setPlaceholderText(
        QStringLiteral("例如：人物五官母版，中国3D动画风格，纯色背景，全身正面……"));
    prompt_edit_->setPlainText(initial_prompt);
    // It scrolls: at its least it shows a few lines, so that the window fits a small screen.
    prompt_edit_->setMinimumHeight(50);
    left->addWidget(prompt_edit_, 1);
    reference_box_ = new ImageInputDropZone(this);
    left->addWidget(reference_box_);
    auto* reference_row = new QHBoxLayout();
    reference_row->addStretch(1);
    clear_references_button_ = new QPushButton(QStringLiteral("移除全部参考图"), this);
    clear_references_button_->setObjectName(QStringLiteral("imageClearReferences"));
    theme::style_secondary_button(clear_references_button_);
    reference_row->addWidget(clear_references_button_);
    left->addLayout(reference_row);
    columns->addLayout(left, 5);

    auto* right = new QVBoxLayout();
    right->setSpacing(6);
    auto* result_title = plain_label(QStringLiteral("生成结果"), this);
    result_title->setStyleSheet(QStringLiteral("font-weight: 700;"));
    right->addWidget(result_title);
    preview_ = new GeneratedImagePreview(this);
    right->addWidget(preview_, 1);
    columns->addLayout(right, 4);
    root->addLayout(columns, 1);

    auto* settings_row = new QHBoxLayout();
    settings_row->addWidget(plain_label(QStringLiteral("画面比例"), this));
    size_combo_ = theme::style_combo(new QComboBox(this), 220);
    size_combo_->setObjectName(QStringLiteral("imageSizeCombo"));
    size_combo_->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    for (const SizeChoice& choice : SIZE_CHOICES()) {
        // The label is what the user sees, the size is attached as item data; start_generation
        // reads the data, so labels can be reworded freely.
        size_combo_->addItem(choice.label, choice.size);
    }
    size_combo_->setCurrentIndex(0);
    settings_row->addWidget(size_combo_);
    settings_row->addStretch(1);
    // The price in this text is fixed, whereas the cost card computes from UNIT_PRICE_RMB. A
    // change of price has to be made in both places.
    generate_button_ = new QPushButton(QStringLiteral("生成1张图片｜预计0.10元"), this);
    generate_button_->setObjectName(QStringLiteral("imageGenerateButton"));
    generate_button_->setMinimumHeight(38);
    generate_button_->setCursor(Qt::PointingHandCursor);
    generate_button_->setStyleSheet(QStringLiteral(
        "QPushButton#imageGenerateButton { background: #1769e0; color: #ffffff; font-weight: 700;"
        " border: none; border-radius: 8px; padding: 2px 18px; }"
        "QPushButton#imageGenerateButton:disabled { background: #98a2b3; }"));
    settings_row->addWidget(generate_button_);
    stop_button_ = new QPushButton(QStringLiteral("停止生成"), this);
    stop_button_->setObjectName(QStringLiteral("imageStopButton"));
    theme::style_secondary_button(stop_button_);
    stop_button_->setMinimumHeight(38);
    // Usable only during a request: set_running enables it, and a stop or the arrival of the
    // answer disables it early.
    stop_button_->setEnabled(false);
    stop_button_->setToolTip(QStringLiteral("停止当前生图请求；已完成的图片不会受影响"));
    settings_row->addWidget(stop_button_);
    root->addLayout(settings_row);

    progress_bar_ = theme::style_progress_bar(new QProgressBar(this));
    progress_bar_->setObjectName(QStringLiteral("imageProgress"));
    progress_bar_->setRange(0, 100);
    progress_bar_->setValue(0);
    progress_bar_->setFormat(QStringLiteral("准备就绪"));
    root->addWidget(progress_bar_);
    status_label_ = plain_label(QString(), this);
    status_label_->setObjectName(QStringLiteral("imageStatus"));
    status_label_->setWordWrap(true);
    root->addWidget(status_label_);
    set_status(QStringLiteral("准备就绪"));

    auto* bottom = new QHBoxLayout();
    save_as_button_ = new QPushButton(QStringLiteral("另存图片"), this);
    save_as_button_->setObjectName(QStringLiteral("imageSaveAs"));
    theme::style_secondary_button(save_as_button_);
    save_as_button_->setEnabled(false);
    bottom->addWidget(save_as_button_);
    bottom->addStretch(1);
    const QString name = asset_name.trimmed();
    // The asset is named only if binding is possible and the name is not blank. The button is
    // hidden altogether without binding, and otherwise stays disabled until a picture has been
    // completed.
    bind_button_ = theme::style_primary_button(
        new QPushButton(can_bind_ && !name.isEmpty() ? QStringLiteral("确认使用并绑定到：%1").arg(name)
                                                     : QStringLiteral("确认使用并绑定当前资产"),
                        this));
    bind_button_->setEnabled(false);
    bind_button_->setVisible(can_bind_);
    bottom->addWidget(bind_button_);
    close_button_ = new QPushButton(QStringLiteral("关闭"), this);
    close_button_->setObjectName(QStringLiteral("imageClose"));
    theme::style_secondary_button(close_button_);
    bottom->addWidget(close_button_);
    root->addLayout(bottom);

    status_timer_ = new QTimer(this);
    // Not started here; start_generation starts the timer and the handlers of an outcome stop it.
    status_timer_->setInterval(STATUS_TICK_MS);

    connect(credential_button_, &QPushButton::clicked, this,
            &ImageGenerationDialog::open_credential_settings);
    connect(colored_pencil_button_, &QPushButton::clicked, this,
            &ImageGenerationDialog::apply_colored_pencil_prompt);
    connect(realism_button_, &QPushButton::clicked, this, &ImageGenerationDialog::toggle_realism);
    connect(reference_box_, &ImageInputDropZone::clicked, this, &ImageGenerationDialog::choose_references);
    // Dropped files take the same route as chosen ones, through set_references into the background
    // check.
    connect(reference_box_, &ImageInputDropZone::files_dropped, this, &ImageGenerationDialog::set_references);
    connect(clear_references_button_, &QPushButton::clicked, this, &ImageGenerationDialog::clear_references);
    connect(generate_button_, &QPushButton::clicked, this, &ImageGenerationDialog::start_generation);
    connect(stop_button_, &QPushButton::clicked, this, &ImageGenerationDialog::stop_generation);
    connect(save_as_button_, &QPushButton::clicked, this, &ImageGenerationDialog::save_image_as);
    connect(bind_button_, &QPushButton::clicked, this, &ImageGenerationDialog::accept_image);
    // Rejecting ends in done(), which is overridden to refuse while a request runs.
    connect(close_button_, &QPushButton::clicked, this, &QDialog::reject);
    connect(status_timer_, &QTimer::timeout, this, &ImageGenerationDialog::tick_status);
}

void ImageGenerationDialog::message(bool warning, const QString& title, const QString& text) {
    prompter().message(this, warning ? Prompter::Icon::Warning : Prompter::Icon::Information, title, text);
}

void ImageGenerationDialog::set_status(const QString& text) {
    status_label_->setText(QStringLiteral("状态：") + text);
}

// ---- prompt helpers ----

void ImageGenerationDialog::update_realism_button() {
    // Shows the flag and does not look at the text, so code that changes realism_enabled_ has to
    // call this afterwards.
    if (realism_enabled_) {
        realism_button_->setText(QStringLiteral("移除真实感"));
        realism_button_->setToolTip(QStringLiteral("移除本插件追加的真实摄影增强词"));
    } else {
        realism_button_->setText(QStringLiteral("增加真实感"));
        realism_button_->setToolTip(QStringLiteral("在当前提示词末尾加入专业摄影质感增强词，不修改项目档案"));
    }
}

void ImageGenerationDialog::toggle_realism() {
    QString text = prompt_edit_->toPlainText().trimmed();
    // Flag and text can differ, since the prompt is editable. A marker pasted by hand is removed
    // although the flag is false; a marker deleted by hand leaves the text standing and just
    // resets the flag.
    if (realism_enabled_ || text.contains(REALISM_MARKER)) {
        const qsizetype marker = text.indexOf(REALISM_MARKER);
        if (marker >= 0) {
            // Cuts at the first marker, so text typed behind the enhancement goes with it.
            text = text.left(marker);
        }
        // Takes away the blank line that was inserted before the marker, so adding and removing
        // gives back the trimmed description.
        while (!text.isEmpty() && text.back().isSpace()) {
            text.chop(1);
        }
        realism_enabled_ = false;
    } else {
        if (text.isEmpty()) {
            message(false, QStringLiteral("还不能增加真实感"), QStringLiteral("请先填写图片描述。"));
            return;
        }
        text += QStringLiteral("\n\n") + REALISM_MARKER + QLatin1Char('\n') + REALISM_PROMPT;
        realism_enabled_ = true;
    }
    prompt_edit_->setPlainText(text);
    update_realism_button();
}

void ImageGenerationDialog::apply_colored_pencil_prompt() {
    // Replaces the description as a whole, and setPlainText also clears the editor's undo history.
    prompt_edit_->setPlainText(COLORED_PENCIL_FACE_PROMPT);
    realism_enabled_ = false;
    update_realism_button();
}

// ---- references ----

void ImageGenerationDialog::choose_references() {
    // Cancelling yields an empty list and changes nothing. The limit in the title is information
    // for the user; it is enforced when the checked files are merged.
    const QStringList chosen = prompter().open_files(
        this, QStringLiteral("选择参考图（最多%1张）").arg(ImageGenerationClient::MAX_REFERENCE_IMAGES),
        qs(project_.root.string()), QStringLiteral("图片文件 (*.png *.jpg *.jpeg *.webp)"));
    if (!chosen.isEmpty()) {
        set_references(chosen);
    }
}

void ImageGenerationDialog::set_references(const QStringList& paths) {
    // Adds to the references already held, despite its name; only clear_references empties the
    // list.
    check_references(paths, false);
}

void ImageGenerationDialog::check_references(const QStringList& paths, bool automatic) {
    // Each file is read and decoded whole, which takes a while for a large photo: off the GUI thread,
    // with the box showing it and no request started meanwhile.
    ++reference_checks_;
    // The counter raised above is a number and not a flag because a second drop may arrive during
    // a check. With two checks under way it goes 2, 1, 0, and the generate button comes back at 0.
    reference_box_->show_checking();
    generate_button_->setEnabled(false);
    // The checking part works on copies and local lists. What touches the window is left to the
    // returned function.
    BackgroundCall::start(this, [this, paths, automatic]() -> std::function<void()> {
        QStringList accepted;
        QStringList refusals;
        for (const QString& path : paths) {
            // Handled file by file, so one unusable picture does not keep the others from being
            // accepted.
            try {
                // Called for its refusal alone: it throws for a picture that cannot be used, and
                // the loaded result is dropped. The window holds paths, not picture data.
                pictures::load_reference(local_file_path(path));
                accepted << absolute(path);
            } catch (const std::exception& error) {
                refusals << failure_text(error);
            }
        }
        return
            [this, accepted, refusals, automatic] { take_checked_references(accepted, refusals, automatic); };
    });
}

void ImageGenerationDialog::take_checked_references(const QStringList& accepted, const QStringList& refusals,
                                                    bool automatic) {
    --reference_checks_;
    // Comes after the count was lowered, so this check no longer blocks itself. Another check or a
    // running request still keeps the button disabled.
    generate_button_->setEnabled(!is_running() && reference_checks_ == 0);
    // The automatic references are left out without a word, like a missing file.
    if (!automatic) {
        for (const QString& refusal : refusals) {
            message(true, QStringLiteral("无法使用这张图片"), refusal);
        }
    }
    QStringList merged = references_;
    for (const QString& full : accepted) {
        // Files already held are skipped and new ones go to the end. With a and b held and b, c,
        // d, e accepted, the list becomes a, b, c, d, e; a limit of 4 then drops e, so older
        // references win over newer ones.
        if (!merged.contains(full)) {
            merged << full;
        }
    }
    const int max = ImageGenerationClient::MAX_REFERENCE_IMAGES;
    if (merged.size() > max) {
        if (!automatic) {
            message(false, QStringLiteral("参考图数量提示"),
                    QStringLiteral("一次最多选择%1张参考图，已保留前%1张。").arg(max));
        }
        merged = merged.mid(0, max);
    }
    if (!merged.isEmpty()) {
        references_ = merged;
    }
    // Needed even if nothing was accepted, because it replaces the checking text. The word for
    // automatic loading describes this latest batch, not the origin of each file held.
    reference_box_->set_files(references_, automatic);
    clear_references_button_->setEnabled(!is_running() && !references_.isEmpty());
}

void ImageGenerationDialog::clear_references() {
    // Empties the list only; the pictures on disk are not touched.
    references_.clear();
    reference_box_->set_files(references_, false);
    clear_references_button_->setEnabled(false);
}

// ---- request ----

void ImageGenerationDialog::start_generation() {
    // The disabled button already prevents this for clicks, but the slot can also be called
    // directly, and a second request would overwrite worker_.
    if (is_running() || checking_references()) {
        return;
    }
    const QString prompt = prompt_edit_->toPlainText().trimmed();
    if (prompt.isEmpty()) {
        message(false, QStringLiteral("还不能生成"), QStringLiteral("请先填写图片描述。"));
        return;
    }
    // The resolver is asked anew for each request, so a request follows the current settings. A
    // null client means there is no route to the service, and the user is sent to the settings.
    std::unique_ptr<ImageGenerationClient> client = resolver_.client();
    if (!client) {
        message(false, QStringLiteral("还不能生成"),
                QStringLiteral("请先在右上角高级设置中保存个人GPT Image 2密钥，或配置软件后台接口。"));
        refresh_credential_status();
        return;
    }
    // Withdraws the previous result, so it cannot be bound or copied as if it belonged to the new
    // request. Its file stays on disk.
    generated_path_.clear();
    save_as_button_->setEnabled(false);
    bind_button_->setEnabled(false);
    // Both flags belong to one request; a stop left over from the last one would make on_completed
    // discard the new picture.
    stop_requested_ = false;
    outcome_arrived_ = false;
    const QString size = resolve_size(size_combo_->currentData().toString(), asset_type_);

    // The worker gets its own prompt, references and client, so later changes in the window do not
    // reach a running request.
    worker_ = new ImageGenerationWorker(std::move(client), prompt, references_, size, project_.root);
    connect(worker_, &ImageGenerationWorker::status, this, &ImageGenerationDialog::on_status);
    connect(worker_, &ImageGenerationWorker::saving, this, &ImageGenerationDialog::on_saving);
    connect(worker_, &ImageGenerationWorker::completed, this, &ImageGenerationDialog::on_completed);
    connect(worker_, &ImageGenerationWorker::failed, this, &ImageGenerationDialog::on_failed);
    connect(worker_, &ImageGenerationWorker::cancelled, this, &ImageGenerationDialog::on_cancelled);
    // Arrives after the outcome and is the place where worker_ is released; the handlers of the
    // outcomes leave the worker alone.
    connect(worker_, &ImageGenerationWorker::finished, this, &ImageGenerationDialog::on_worker_finished);
    set_running(true);
    stopwatch_.start();
    status_timer_->start();
    // A range of 0 to 0 makes the bar a busy indicator without a percentage. The handlers of the
    // outcomes set 0 to 100 again.
    progress_bar_->setRange(0, 0);
    progress_bar_->setFormat(QStringLiteral("正在连接生图智能引擎……"));
    set_status(QStringLiteral("正在连接生图智能引擎｜参考图%1张").arg(references_.size()));
    // Started last, when the connections, flags and timer are in place.
    worker_->start();
}

void ImageGenerationDialog::set_running(bool running) {
    // Two conditions hold back the button, and the end of a request must not release it while
    // references are still being checked.
    generate_button_->setEnabled(!running && reference_checks_ == 0);
    stop_button_->setEnabled(running);
    // Read-only instead of disabled, so the description can still be scrolled, selected and
    // copied.
    prompt_edit_->setReadOnly(running);
    reference_box_->setEnabled(!running);
    size_combo_->setEnabled(!running);
    clear_references_button_->setEnabled(!running && !references_.isEmpty());
    emit running_changed(running);
}

void ImageGenerationDialog::tick_status() {
    // A late tick after the request's end stops the timer itself, and the worker is not touched
    // then.
    if (!is_running()) {
        status_timer_->stop();
        return;
    }
    const QString text =
        running_status(stopwatch_.elapsed() / 1000, static_cast<int>(worker_->references().size()));
    progress_bar_->setFormat(text);
    set_status(text);
}

void ImageGenerationDialog::on_status(const QString& text) {
    // Shown at once but short-lived, since the next tick writes the phase for the elapsed time
    // over it.
    progress_bar_->setFormat(text);
    set_status(text);
}

void ImageGenerationDialog::stop_generation() {
    // Once the outcome is in, only the thread's end is pending: there is nothing left to stop.
    if (!is_running() || outcome_arrived_) {
        return;
    }
    // Remembered in the window too, because a finished picture may already wait in the event queue
    // when the worker hears of the stop. on_completed and on_failed then treat that result as
    // stopped.
    stop_requested_ = true;
    stop_button_->setEnabled(false);
    progress_bar_->setFormat(QStringLiteral("正在停止生图请求……"));
    set_status(QStringLiteral("正在停止生图请求……"));
    // Returns without waiting for the thread; the window unlocks when the worker reports its end.
    worker_->cancel();
}

void ImageGenerationDialog::on_saving() {
    // The answer is in: a stop could no longer keep it from being saved.
    outcome_arrived_ = true;
    // Further ticks would overwrite the saving text with the waiting phases.
    status_timer_->stop();
    stop_button_->setEnabled(false);
    progress_bar_->setFormat(QStringLiteral("正在保存生成图片……"));
    set_status(QStringLiteral("正在保存生成图片……"));
}

void ImageGenerationDialog::on_completed(const QString& path, const QImage& picture) {
    outcome_arrived_ = true;
    // The stop came after the worker's last test, so the file has been written. It remains in the
    // project folder but is neither counted, shown nor offered for binding.
    if (stop_requested_) {
        show_stopped();
        return;
    }
    generated_path_ = path;
    preview_->set_file_path(generated_path_);
    ++generated_count_;
    update_cost_card();
    const QPixmap pixmap = QPixmap::fromImage(picture);
    // Fitted once to the label's present size: 1536 × 864 in a label of 480 × 300 becomes 480 ×
    // 270. Dragging and saving use the file and are unaffected by this reduction.
    preview_->setPixmap(pixmap.scaled(preview_->size(), Qt::KeepAspectRatio, Qt::SmoothTransformation));

    status_timer_->stop();
    // Leaves the busy mode; without a real range the bar could not show the value 100.
    progress_bar_->setRange(0, 100);
    progress_bar_->setValue(100);
    progress_bar_->setFormat(QStringLiteral("生成完成｜尚未绑定，请确认是否使用"));
    set_status(QStringLiteral("生成完成｜满意后点击下方按钮绑定；不满意可重新生成"));
    save_as_button_->setEnabled(true);
    // A completed picture can be copied in either case, but bound only if the opener allowed it.
    bind_button_->setEnabled(can_bind_);
}

void ImageGenerationDialog::on_failed(const QString& failure) {
    outcome_arrived_ = true;
    // An error that follows a stop is shown as a stop, without a warning message.
    if (stop_requested_) {
        show_stopped();
        return;
    }
    show_failure(failure);
}

void ImageGenerationDialog::on_cancelled() {
    outcome_arrived_ = true;
    show_stopped();
}

void ImageGenerationDialog::show_failure(const QString& failure) {
    status_timer_->stop();
    progress_bar_->setRange(0, 100);
    progress_bar_->setValue(0);
    progress_bar_->setFormat(QStringLiteral("生成失败｜本次不计入成功张数"));
    set_status(QStringLiteral("生成失败｜") + failure);
    // Comes last because the message waits for the user; bar and status already show the failure
    // behind it.
    message(true, QStringLiteral("图片没有生成"), failure);
}

// Common end for a cancel and for results that came in after a stop. Saving and binding remain
// disabled from the start of the request, and the count is not raised.
void ImageGenerationDialog::show_stopped() {
    status_timer_->stop();
    progress_bar_->setRange(0, 100);
    progress_bar_->setValue(0);
    progress_bar_->setFormat(QStringLiteral("已停止生成"));
    set_status(QStringLiteral("已停止生成｜本次不计入成功张数"));
}

void ImageGenerationDialog::on_worker_finished() {
    if (worker_ == nullptr) {
        return;
    }
    ImageGenerationWorker* worker = worker_;
    // Cleared before set_running emits running_changed, so its receivers find the window without a
    // request and may close it or start another.
    worker_ = nullptr;
    // This slot is called from the worker's own signal, so deleting it directly would destroy the
    // sender during its emission.
    worker->deleteLater();
    status_timer_->stop();
    set_running(false);
}

void ImageGenerationDialog::cancel_request() {
    stop_generation();
}

bool ImageGenerationDialog::wait_for_request(int ms) {
    // Blocks the GUI thread for up to the given time and is true if nothing is pending. The
    // worker's signals are not delivered meanwhile, so the window itself changes only when the
    // event loop runs again.
    return worker_ == nullptr || worker_->wait(ms);
}

// Asks for the stop and then waits, in that order, so the time is not spent on a request nobody
// has interrupted. False means the thread was still running when the time ran out.
bool ImageGenerationDialog::shutdown(int wait_ms) {
    cancel_request();
    return wait_for_request(wait_ms);
}

void ImageGenerationDialog::update_cost_card() {
    cost_label_->setText(cost_text(generated_count_));
}

// ---- result ----

void ImageGenerationDialog::save_image_as() {
    if (generated_path_.isEmpty()) {
        return;
    }
    // Proposes the generated name in the project's root folder, while the original stays in its
    // subfolder.
    const QString proposed = qs((project_.root / to_path(file_name_of(generated_path_))).string());
    // The filter names the kind the service answered with.
    const QString suffix = QFileInfo(generated_path_).suffix().toLower();
    const QString filter = suffix == QStringLiteral("jpg")    ? QStringLiteral("JPG图片 (*.jpg *.jpeg)")
                           : suffix == QStringLiteral("webp") ? QStringLiteral("WEBP图片 (*.webp)")
                                                              : QStringLiteral("PNG图片 (*.png)");
    const QString chosen = choose_save_path(this, QStringLiteral("另存生成图片"), proposed, filter);
    if (chosen.isEmpty()) {
        return;
    }
    try {
        // Copies the bytes as they are, without decoding, so the copy is identical to the
        // service's answer.
        files::atomic_write(to_path(chosen), files::read_bytes(to_path(generated_path_)));
    } catch (const std::exception& error) {
        // The generated file stays where it is either way.
        message(true, QStringLiteral("另存失败"), failure_text(error));
    }
}

void ImageGenerationDialog::accept_image() {
    // The outcome arrives slightly before the thread ends, so the button can be enabled while the
    // request still counts as running. Going on then would announce the picture although done()
    // refuses to close the window.
    if (generated_path_.isEmpty() || is_running()) {
        return;
    }
    // Sent before the window closes, so the receiver gets the path ahead of the dialog's own
    // accepted signal.
    emit image_accepted(generated_path_);
    accept();
}

void ImageGenerationDialog::done(int result) {
    // Accepting and rejecting both pass through done(), so this single test covers the buttons,
    // Escape and the title bar. Returning without the base call leaves the window open.
    if (is_running()) {
        message(false, QStringLiteral("正在生成图片"), QStringLiteral("请等待当前图片生成完成后再关闭。"));
        return;
    }
    QDialog::done(result);
}

// ---- credential ----

void ImageGenerationDialog::refresh_credential_status() {
    CredentialLook look;
    const std::optional<ImageApiRoute> route = resolver_.resolve();
    // Three cases in order: a route from the user's own key, another available route, and none.
    // The tooltip is empty in the last case because the button text already asks for a key.
    if (route && route->source == "user") {
        look = {QStringLiteral("生图密钥：已使用个人API"),
                QStringLiteral("已保存个人GPT Image 2密钥；不会调用软件后台接口"), "#087443", "#e9f8ef",
                "#8bd5a8"};
    } else if (route) {
        look = {QStringLiteral("生图密钥：软件后台额度"),
                QStringLiteral("当前使用软件后台配置的接口，消耗软件额度"), "#8a4b08", "#fff8e8", "#f2c66d"};
    } else {
        look = {QStringLiteral("设置GPT Image 2生图密钥"), QString(), "#b42318", "#fff1f0", "#f3a6a0"};
    }
    credential_button_->setText(look.text);
    credential_button_->setToolTip(look.tooltip);
    credential_button_->setStyleSheet(credential_style(look));
    // A look set while the window is shown follows the theme at once, not at the next show.
    if (const theme::ThemeRuntime* runtime = theme::theme_runtime()) {
        runtime->apply_widget(credential_button_);
    }
}

void ImageGenerationDialog::open_credential_settings() {
    // The settings dialog gets a copy of the resolver and lives on the stack until exec returns.
    // The callback updates the button while the dialog is still open.
    ImageCredentialSettingsDialog settings(
        resolver_, [this] { refresh_credential_status(); }, this);
    settings.exec();
    refresh_credential_status();
}

} // namespace zorvan
