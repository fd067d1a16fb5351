// The image-generation window against the loopback image service: prompt helpers, references, the
// request and its outcomes, closing rules, the credential button and its settings window.
#include "media_fixture.h"

#include "core/files.h"
#include "core/json_text.h"
#include "core/pictures.h"
#include "core/text.h"
#include "core/utc_time.h"
#include "support/named_child.h"
#include "support/test_support.h"

#include <QComboBox>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFile>
#include <QLineEdit>
#include <QMimeData>
#include <QMouseEvent>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpression>
#include <QSemaphore>
#include <QThread>
#include <QTimer>
#include <QUrl>

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <fstream>

namespace zorvan::test {
namespace {

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

Json request_json(const ImageRequest& request) {
    return json_text::loads(request.body);
}

std::string part_text(const ImageRequest& request, const std::string& name) {
    for (const auto& part : request.parts) {
        if (part.name == name) {
            return part.content;
        }
    }
    return "(none)";
}

int part_count(const ImageRequest& request, const std::string& name) {
    int count = 0;
    for (const auto& part : request.parts) {
        count += part.name == name ? 1 : 0;
    }
    return count;
}

void drop_urls(QWidget& target, const QList<QUrl>& urls) {
    QMimeData data;
    data.setUrls(urls);
    QDragEnterEvent enter(QPoint(5, 5), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(&target, &enter);
    QDropEvent drop(QPointF(5, 5), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(&target, &drop);
}

void mouse(QWidget& target, QEvent::Type type, QPoint at, Qt::MouseButtons held) {
    QMouseEvent event(type, QPointF(at), target.mapToGlobal(QPointF(at)), Qt::LeftButton, held,
                      Qt::NoModifier);
    QCoreApplication::sendEvent(&target, &event);
}

// ---- constants and small rules ----

TEST(ImageWindowRules, ColouredPencilPromptIsElevenLinesWithTheThirdAndTenthEmpty) {
    const QStringList lines = ImageGenerationDialog::COLORED_PENCIL_FACE_PROMPT.split('\n');
    ASSERT_EQ(lines.size(), 11);
    EXPECT_TRUE(lines[2].isEmpty());
    EXPECT_TRUE(lines[9].isEmpty());
    EXPECT_EQ(lines[0],
              "Keep the same person from the reference image: exact face shape, jaw, eyes (same size and "
              "spacing), eyelids, eyebrows, nose, lips, age, body, hairstyle, and outfit.");
    EXPECT_EQ(lines[6],
              "hair as soft cool-gray/black masses with slight grain (keep the original hairstyle),");
    EXPECT_EQ(lines[10],
              "Avoid: photorealism, DSLR, beauty retouch, 3D, satin fabric, heavy cross-hatching, graphite "
              "sketch, watercolor, oil, cel shading, different face, extra text, watermark, layout changes.");
    EXPECT_TRUE(ImageGenerationDialog::REALISM_PROMPT.startsWith(QStringLiteral("真实高清摄影质感，")));
    EXPECT_TRUE(ImageGenerationDialog::REALISM_PROMPT.endsWith(QStringLiteral("无AI生成痕迹。")));
}

TEST(ImageWindowRules, AutomaticSizeFollowsTheAssetType) {
    struct Case {
        const char* size;
        const char* type;
        const char* expected;
    };
    for (const Case& c :
         {Case{"auto", "CHARACTER", "864x1536"}, Case{"auto", "人物", "864x1536"},
          Case{"auto", "person", "864x1536"}, Case{"auto", "LOCATION", "1536x864"},
          Case{"auto", "PROP", "1536x864"}, Case{"auto", "", "1536x864"},
          Case{"864x1536", "LOCATION", "864x1536"}, Case{"1536x864", "CHARACTER", "1536x864"}}) {
        EXPECT_EQ(ImageGenerationDialog::resolve_size(c.size, QString::fromUtf8(c.type)), c.expected)
            << c.size << " " << c.type;
    }
    const auto& choices = ImageGenerationDialog::SIZE_CHOICES();
    ASSERT_EQ(choices.size(), 3u);
    EXPECT_EQ(choices[0].label, QStringLiteral("横图 16:9｜默认"));
    EXPECT_EQ(choices[2].size, QStringLiteral("auto"));
}

TEST(ImageWindowRules, RunningStatusByPhase) {
    struct Case {
        qint64 seconds;
        int references;
        const char* expected;
    };
    for (const Case& c :
         {Case{0, 2, "正在连接生图智能引擎｜已等待 0 秒"}, Case{1, 0, "正在连接生图智能引擎｜已等待 1 秒"},
          Case{2, 0, "请求已发送，正在等待生图结果｜已等待 2 秒"},
          Case{4, 3, "请求已发送，正在等待生图结果｜已等待 4 秒"},
          Case{5, 2, "正在处理2张参考图并生成图片｜已等待 5 秒"},
          Case{61, 0, "正在生成图片｜已等待 61 秒"}}) {
        EXPECT_EQ(ImageGenerationDialog::running_status(c.seconds, c.references),
                  QString::fromUtf8(c.expected));
    }
}

TEST(ImageWindowRules, CostCardTextUsesIdeographicSpaces) {
    EXPECT_EQ(ImageGenerationDialog::cost_text(0),
              QStringLiteral(
                  "单价：0.10元/张\u3000｜\u3000本面板已成功生成：0张\u3000｜\u3000累计显示消耗：0.00元"));
    EXPECT_TRUE(ImageGenerationDialog::cost_text(3).endsWith(QStringLiteral("累计显示消耗：0.30元")));
}

TEST(ImageWindowRules, OutputFileNameIsLocalTimeWithMicroseconds) {
    using namespace std::chrono;
    const UtcTime moment = time_point_cast<microseconds>(sys_days{year{2026} / 3 / 4} + hours{17} +
                                                         minutes{6} + seconds{7} + microseconds{89});
    std::filesystem::path path;
    {
        EnvGuard tz("TZ", "Asia/Shanghai");
        ::tzset();
        path = ImageGenerationDialog::output_path("/p", moment);
    }
    ::tzset();
    EXPECT_EQ(path,
              std::filesystem::path("/p/assets/generated_images/gpt_image_2_20260305_010607_000089.png"));
}

TEST(ImageWindowRules, ReferenceBoxLabelsByCountAndPrefix) {
    EXPECT_EQ(ImageInputDropZone::label_text({}, true),
              QStringLiteral("上传参考图（选填）\n可多选，点击选择，也可以拖拽到这里"));
    EXPECT_EQ(ImageInputDropZone::label_text({"/a/one.png"}, true),
              QStringLiteral("已自动加载1张参考图\none.png"));
    EXPECT_EQ(ImageInputDropZone::label_text({"/a/1.png", "/b/2.jpg", "/c/3.webp"}, false),
              QStringLiteral("已选择3张参考图\n1.png\n2.jpg\n3.webp"));
    EXPECT_EQ(ImageInputDropZone::label_text({"/a/1.png", "/b/2.jpg", "/c/3.webp", "/d/4.png"}, false),
              QStringLiteral("已选择4张参考图\n1.png\n2.jpg\n3.webp\n……等共4张"));
}

// ---- the two widgets ----

TEST(ImageInputDropZoneTest, DropsLocalFilesInOrderAndNothingWhileDisabled) {
    ImageInputDropZone zone;
    std::vector<QStringList> dropped;
    int clicked = 0;
    QObject::connect(&zone, &ImageInputDropZone::files_dropped,
                     [&](const QStringList& paths) { dropped.push_back(paths); });
    QObject::connect(&zone, &ImageInputDropZone::clicked, [&] { ++clicked; });

    drop_urls(zone, {QUrl("https://example.test/x.png"), QUrl::fromLocalFile("/tmp/b.png"),
                     QUrl::fromLocalFile("/tmp/a.jpg")});
    ASSERT_EQ(dropped.size(), 1u);
    EXPECT_EQ(dropped[0], QStringList({"/tmp/b.png", "/tmp/a.jpg"}));

    drop_urls(zone, {QUrl("https://example.test/only-remote.png")});
    EXPECT_EQ(dropped.size(), 1u);

    mouse(zone, QEvent::MouseButtonPress, QPoint(3, 3), Qt::LeftButton);
    EXPECT_EQ(clicked, 1);

    zone.setEnabled(false);
    drop_urls(zone, {QUrl::fromLocalFile("/tmp/c.png")});
    mouse(zone, QEvent::MouseButtonPress, QPoint(3, 3), Qt::LeftButton);
    EXPECT_EQ(dropped.size(), 1u);
    EXPECT_EQ(clicked, 1);
}

TEST(GeneratedImagePreviewTest, CursorFollowsTheFileAndTheDragCarriesIt) {
    GeneratedImagePreview preview;
    EXPECT_EQ(preview.cursor().shape(), Qt::ArrowCursor);
    mouse(preview, QEvent::MouseButtonPress, QPoint(10, 10), Qt::LeftButton);
    EXPECT_FALSE(preview.press_pending());

    preview.set_file_path("/tmp/gpt_image_2_x.png");
    EXPECT_EQ(preview.cursor().shape(), Qt::OpenHandCursor);
    mouse(preview, QEvent::MouseButtonPress, QPoint(10, 10), Qt::LeftButton);
    EXPECT_TRUE(preview.press_pending());
    EXPECT_EQ(preview.cursor().shape(), Qt::ClosedHandCursor);
    // A move shorter than the start distance starts nothing.
    mouse(preview, QEvent::MouseMove, QPoint(11, 10), Qt::LeftButton);
    EXPECT_TRUE(preview.press_pending());
    mouse(preview, QEvent::MouseButtonRelease, QPoint(11, 10), Qt::NoButton);
    EXPECT_FALSE(preview.press_pending());
    EXPECT_EQ(preview.cursor().shape(), Qt::OpenHandCursor);

    std::unique_ptr<QMimeData> data(preview.make_drag_data());
    ASSERT_EQ(data->urls().size(), 1);
    EXPECT_EQ(data->urls()[0], QUrl::fromLocalFile("/tmp/gpt_image_2_x.png"));
}

// ---- window: layout, prompt helpers, references ----

using ImageWindowTest = MediaTest;

TEST_F(ImageWindowTest, OpensIdleWithItsTextsAndTheAutomaticReferences) {
    const QString a = write_image("assets/reference/a.png");
    const QString b = write_image("assets/reference/b.JPG");
    const QString d = write_image("assets/reference/d.webp");
    const QString e = write_image("assets/reference/e.jpeg");
    const QString f = write_image("assets/reference/f.png");
    const QString gif = write_image("assets/reference/c.gif");
    // Text under a picture's name is left out without a word, like a missing file.
    const auto text = project.root / "assets" / "reference" / "text.png";
    std::ofstream(text) << "不是图片";
    auto window =
        make_window("  描述  ", {a, a, b, gif, QString::fromStdString((dir / "missing.png").string()),
                                 QString::fromStdString(text.string()), d, e, f});

    EXPECT_EQ(window->windowTitle(), QStringLiteral("生图插件｜GPT Image 2"));
    EXPECT_EQ(window->size(), QSize(920, 700));
    EXPECT_EQ(window->references(), QStringList({a, b, d, e}));
    EXPECT_EQ(test::named<QLabel>(*window, "imageInputText")->text(),
              QStringLiteral("已自动加载4张参考图\na.png\nb.JPG\nd.webp\n……等共4张"));
    EXPECT_TRUE(test::named<QPushButton>(*window, "imageClearReferences")->isEnabled());
    EXPECT_EQ(test::named<QComboBox>(*window, "imageSizeCombo")->currentIndex(), 0);
    EXPECT_EQ(test::named<QPushButton>(*window, "imageGenerateButton")->text(),
              QStringLiteral("生成1张图片｜预计0.10元"));
    EXPECT_FALSE(test::named<QPushButton>(*window, "imageStopButton")->isEnabled());
    EXPECT_EQ(test::named<QProgressBar>(*window, "imageProgress")->format(), QStringLiteral("准备就绪"));
    EXPECT_EQ(test::named<QLabel>(*window, "imageStatus")->text(), QStringLiteral("状态：准备就绪"));
    EXPECT_FALSE(test::named<QPushButton>(*window, "imageSaveAs")->isEnabled());
    EXPECT_FALSE(test::named<QPushButton>(*window, "primaryButton")->isEnabled());
    EXPECT_FALSE(test::named<QPushButton>(*window, "primaryButton")->isHidden());
    EXPECT_EQ(test::named<QPushButton>(*window, "primaryButton")->text(),
              QStringLiteral("确认使用并绑定到：林晚"));
    EXPECT_EQ(test::named<QLabel>(*window, "imageCostCard")->text(), ImageGenerationDialog::cost_text(0));
    EXPECT_EQ(test::named<QPushButton>(*window, "imageRealismButton")->text(), QStringLiteral("增加真实感"));
    EXPECT_EQ(test::named<GeneratedImagePreview>(*window, "generatedImagePreview")->text(),
              GeneratedImagePreview::EMPTY_TEXT);
    EXPECT_FALSE(window->is_running());
}

TEST_F(ImageWindowTest, BindButtonOnlyWhenTheWindowCanBind) {
    auto without_target = make_window("描述", {}, "LOCATION", false, "老街");
    EXPECT_TRUE(test::named<QPushButton>(*without_target, "primaryButton")->isHidden());
    auto without_name = make_window("描述", {}, "LOCATION", true, " ");
    EXPECT_EQ(test::named<QPushButton>(*without_name, "primaryButton")->text(),
              QStringLiteral("确认使用并绑定当前资产"));
}

TEST_F(ImageWindowTest, RealismTwiceGivesTheTextBackAndAnEmptyPromptIsRefused) {
    auto window = make_window("  雨夜老街，路灯  ");
    window->toggle_realism();
    EXPECT_EQ(test::named<QPlainTextEdit>(*window, "imagePrompt")->toPlainText(),
              QStringLiteral("雨夜老街，路灯\n\n【真实感增强】\n") + ImageGenerationDialog::REALISM_PROMPT);
    EXPECT_TRUE(window->realism_enabled());
    EXPECT_EQ(test::named<QPushButton>(*window, "imageRealismButton")->text(), QStringLiteral("移除真实感"));
    EXPECT_EQ(test::named<QPushButton>(*window, "imageRealismButton")->toolTip(),
              QStringLiteral("移除本插件追加的真实摄影增强词"));
    window->toggle_realism();
    EXPECT_EQ(test::named<QPlainTextEdit>(*window, "imagePrompt")->toPlainText(),
              QStringLiteral("雨夜老街，路灯"));
    EXPECT_FALSE(window->realism_enabled());
    EXPECT_EQ(test::named<QPushButton>(*window, "imageRealismButton")->text(), QStringLiteral("增加真实感"));

    test::named<QPlainTextEdit>(*window, "imagePrompt")->setPlainText("   ");
    window->toggle_realism();
    EXPECT_EQ(message_lines(), std::vector<QString>{QStringLiteral("还不能增加真实感|请先填写图片描述。")});
    EXPECT_FALSE(window->realism_enabled());
}

TEST_F(ImageWindowTest, APromptThatCarriesTheMarkerOpensWithRealismOn) {
    auto window =
        make_window(QStringLiteral("描述\n\n【真实感增强】\n") + ImageGenerationDialog::REALISM_PROMPT);
    EXPECT_TRUE(window->realism_enabled());
    EXPECT_EQ(test::named<QPushButton>(*window, "imageRealismButton")->text(), QStringLiteral("移除真实感"));
    window->toggle_realism();
    EXPECT_EQ(test::named<QPlainTextEdit>(*window, "imagePrompt")->toPlainText(), QStringLiteral("描述"));
}

TEST_F(ImageWindowTest, ColouredPencilReplacesThePromptOnly) {
    const QString a = write_image("a.png");
    auto window = make_window("描述");
    window->toggle_realism();
    test::named<QComboBox>(*window, "imageSizeCombo")->setCurrentIndex(1);
    add_references(*window, {a});
    window->apply_colored_pencil_prompt();
    EXPECT_EQ(test::named<QPlainTextEdit>(*window, "imagePrompt")->toPlainText(),
              ImageGenerationDialog::COLORED_PENCIL_FACE_PROMPT);
    EXPECT_FALSE(window->realism_enabled());
    EXPECT_EQ(test::named<QPushButton>(*window, "imageRealismButton")->text(), QStringLiteral("增加真实感"));
    EXPECT_EQ(window->references(), QStringList({a}));
    EXPECT_EQ(test::named<QComboBox>(*window, "imageSizeCombo")->currentIndex(), 1);
}

TEST_F(ImageWindowTest, AddingPastFourKeepsTheFirstFourAndSaysSo) {
    const QString a = write_image("a.png");
    const QString b = write_image("b.png");
    auto window = make_window("描述", {a, b});
    const QString c = write_image("c.jpg");
    const QString d = write_image("d.webp");
    const QString e = write_image("e.png");
    add_references(*window, {c, d, e});
    EXPECT_EQ(window->references(), QStringList({a, b, c, d}));
    EXPECT_EQ(message_lines(),
              std::vector<QString>{QStringLiteral("参考图数量提示|一次最多选择4张参考图，已保留前4张。")});
    EXPECT_TRUE(test::named<QLabel>(*window, "imageInputText")
                    ->text()
                    .startsWith(QStringLiteral("已选择4张参考图\n")));
}

TEST_F(ImageWindowTest, RejectedFilesAreSkippedWithTheirMessages) {
    const QString a = write_image("a.png");
    auto window = make_window("描述", {a});
    const QString gif = write_image("moving.gif");
    drop_urls(*test::named<ImageInputDropZone>(*window, "imageInputDropZone"), {QUrl::fromLocalFile(gif)});
    EXPECT_EQ(test::named<QLabel>(*window, "imageInputText")->text(), ImageInputDropZone::CHECKING_TEXT);
    EXPECT_FALSE(test::named<QPushButton>(*window, "imageGenerateButton")->isEnabled());
    settle(*window);
    EXPECT_TRUE(test::named<QPushButton>(*window, "imageGenerateButton")->isEnabled());
    EXPECT_EQ(window->references(), QStringList({a}));

    add_references(*window, {QString::fromStdString((dir / "gone.png").string())});
    const QString duplicate = a;
    add_references(*window, {duplicate});
    EXPECT_EQ(window->references(), QStringList({a}));
    EXPECT_EQ(message_lines(),
              (std::vector<QString>{QStringLiteral("无法使用这张图片|参考图仅支持 PNG、JPG、JPEG 或 WEBP。"),
                                    QStringLiteral("无法使用这张图片|没有找到选择的参考图。")}));
    EXPECT_EQ(test::named<QLabel>(*window, "imageInputText")->text(),
              QStringLiteral("已选择1张参考图\na.png"));

    // The content decides: text named .png is refused, a JPEG named .png is taken.
    const auto notes = project.root / "notes.png";
    std::ofstream(notes) << "这是一段文字";
    const auto photo = project.root / "photo.png";
    std::ofstream(photo, std::ios::binary) << picture_bytes("JPEG");
    add_references(*window, {QString::fromStdString(notes.string()), QString::fromStdString(photo.string())});
    EXPECT_EQ(window->references(), QStringList({a, QString::fromStdString(photo.string())}));
    EXPECT_EQ(
        message_lines().back(),
        QStringLiteral("无法使用这张图片|“notes.png”不是可读取的图片，请选择 PNG、JPG、JPEG 或 WEBP 图片。"));
}

// The shared table of files, chosen one by one: each is taken or refused with the message every route
// gives; a folder, a pipe and a name that is no UTF-8 included.
TEST_F(ImageWindowTest, EveryPictureCaseIsTakenOrRefusedWithItsMessage) {
    auto window = make_window("描述");
    const auto folder = project.root / "cases";
    std::filesystem::create_directories(folder);
    for (const test::PictureCase& c : test::picture_cases()) {
        const auto file = folder / c.name;
        files::write_bytes(file, c.bytes);
        prompter->messages.clear();
        window->clear_references();
        add_references(*window, {QString::fromStdString(file.string())});
        if (c.stored_extension.empty()) {
            EXPECT_TRUE(window->references().isEmpty()) << c.label;
            EXPECT_EQ(message_lines(),
                      std::vector<QString>{QStringLiteral("无法使用这张图片|") +
                                           QString::fromStdString(test::refusal_for(c, c.name))})
                << c.label;
        } else {
            EXPECT_EQ(window->references(), QStringList{QString::fromStdString(file.string())}) << c.label;
            EXPECT_TRUE(message_lines().empty()) << c.label;
        }
    }
    prompter->messages.clear();
    window->clear_references();
    ASSERT_EQ(::mkfifo((folder / "pipe.png").c_str(), 0600), 0);
    add_references(*window, {QString::fromStdString((folder / "pipe.png").string()),
                             QString::fromStdString(folder.string())});
    EXPECT_EQ(
        message_lines(),
        (std::vector<QString>{
            QStringLiteral("无法使用这张图片|“pipe.png”不是普通文件（可能是文件夹、管道或设备），请选择 "
                           "PNG、JPG、JPEG 或 WEBP 图片。"),
            QStringLiteral("无法使用这张图片|“cases”不是普通文件（可能是文件夹、管道或设备），请选择 "
                           "PNG、JPG、JPEG 或 WEBP 图片。")}));
    // Qt hands over such a name with its odd bytes replaced; the file is found all the same.
    const std::string odd_name = std::string("\xFF\xFE照片.png");
    files::write_bytes(folder / odd_name, test::picture_bytes("PNG"));
    const QString as_qt = QFile::decodeName(QByteArray::fromStdString((folder / odd_name).string()));
    add_references(*window, {as_qt});
    EXPECT_EQ(window->references().size(), 1);
}

TEST_F(ImageWindowTest, ClickingTheBoxOpensTheMultiFileChooserInTheProject) {
    auto window = make_window("描述");
    const QString a = write_image("x/a.png");
    const QString b = write_image("x/b.jpeg");
    prompter->file_lists.push_back({a, b});
    mouse(*test::named<ImageInputDropZone>(*window, "imageInputDropZone"), QEvent::MouseButtonPress,
          QPoint(4, 4), Qt::LeftButton);
    settle(*window);
    ASSERT_EQ(prompter->file_list_requests.size(), 1u);
    EXPECT_EQ(prompter->file_list_requests[0], QStringLiteral("选择参考图（最多4张）|") +
                                                   QString::fromStdString(project.root.string()) +
                                                   QStringLiteral("|图片文件 (*.png *.jpg *.jpeg *.webp)"));
    EXPECT_EQ(window->references(), QStringList({a, b}));

    // Cancelled: nothing changes.
    mouse(*test::named<ImageInputDropZone>(*window, "imageInputDropZone"), QEvent::MouseButtonPress,
          QPoint(4, 4), Qt::LeftButton);
    EXPECT_EQ(window->references(), QStringList({a, b}));

    test::named<QPushButton>(*window, "imageClearReferences")->click();
    EXPECT_TRUE(window->references().isEmpty());
    EXPECT_EQ(test::named<QLabel>(*window, "imageInputText")->text(), ImageInputDropZone::EMPTY_TEXT);
    EXPECT_FALSE(test::named<QPushButton>(*window, "imageClearReferences")->isEnabled());
}

// ---- window: requests ----

TEST_F(ImageWindowTest, NothingIsSentWithoutAPromptOrAKey) {
    auto window = make_window("   ");
    test::named<QPushButton>(*window, "imageGenerateButton")->click();
    EXPECT_EQ(message_lines(), std::vector<QString>{QStringLiteral("还不能生成|请先填写图片描述。")});

    test::named<QPlainTextEdit>(*window, "imagePrompt")->setPlainText("描述");
    test::named<QPushButton>(*window, "imageGenerateButton")->click();
    EXPECT_EQ(
        message_lines().back(),
        QStringLiteral("还不能生成|请先在右上角高级设置中保存个人GPT Image 2密钥，或配置软件后台接口。"));
    EXPECT_FALSE(window->is_running());
    EXPECT_TRUE(images.requests().empty());
}

TEST_F(ImageWindowTest, TwoImagesAreSavedCountedAndShown) {
    save_user_key();
    const std::string first = png_bytes(64, 40, Qt::red);
    images.reply_with_image(first);
    auto window = make_window("  人物五官母版，纯色背景  ", {}, "CHARACTER");
    window->show();
    std::vector<std::pair<bool, bool>> signalled; // (argument, is_running at the signal)
    QObject::connect(window.get(), &ImageGenerationDialog::running_changed, window.get(),
                     [&](bool running) { signalled.emplace_back(running, window->is_running()); });

    generate(*window);
    ASSERT_EQ(images.requests().size(), 1u);
    const ImageRequest request = images.requests()[0];
    EXPECT_EQ(request.path, "/v1/images/generations");
    const Json body = request_json(request);
    EXPECT_EQ(body.value("prompt", ""), "人物五官母版，纯色背景");
    EXPECT_EQ(body.value("size", ""), "1536x864");
    EXPECT_FALSE(body.contains("quality"));
    EXPECT_EQ(request.headers.at("authorization"), std::string("Bearer ") + USER_KEY);

    const QString path = window->generated_path();
    const std::filesystem::path file = path.toStdString();
    EXPECT_EQ(file.parent_path(), project.root / "assets" / "generated_images");
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^gpt_image_2_\\d{8}_\\d{6}_\\d{6}\\.png$"))
                    .match(QString::fromStdString(file.filename().string()))
                    .hasMatch());
    EXPECT_EQ(read_file(file), first);
    EXPECT_EQ(test::named<GeneratedImagePreview>(*window, "generatedImagePreview")->file_path(), path);
    EXPECT_FALSE(test::named<GeneratedImagePreview>(*window, "generatedImagePreview")->pixmap().isNull());
    EXPECT_EQ(test::named<QProgressBar>(*window, "imageProgress")->value(), 100);
    EXPECT_EQ(test::named<QProgressBar>(*window, "imageProgress")->format(),
              QStringLiteral("生成完成｜尚未绑定，请确认是否使用"));
    EXPECT_EQ(test::named<QLabel>(*window, "imageStatus")->text(),
              QStringLiteral("状态：生成完成｜满意后点击下方按钮绑定；不满意可重新生成"));
    EXPECT_TRUE(test::named<QPushButton>(*window, "imageSaveAs")->isEnabled());
    EXPECT_TRUE(test::named<QPushButton>(*window, "primaryButton")->isEnabled());
    EXPECT_TRUE(test::named<QPushButton>(*window, "imageGenerateButton")->isEnabled());
    EXPECT_EQ(signalled, (std::vector<std::pair<bool, bool>>{{true, true}, {false, false}}));

    const std::string second = png_bytes(30, 50, Qt::green);
    images.reply_with_image(second);
    generate(*window);
    EXPECT_NE(window->generated_path(), path);
    EXPECT_EQ(read_file(window->generated_path().toStdString()), second);
    EXPECT_EQ(read_file(file), first);
    EXPECT_EQ(window->generated_count(), 2);
    EXPECT_TRUE(test::named<QLabel>(*window, "imageCostCard")
                    ->text()
                    .contains(QStringLiteral("本面板已成功生成：2张")));
    EXPECT_TRUE(test::named<QLabel>(*window, "imageCostCard")
                    ->text()
                    .contains(QStringLiteral("累计显示消耗：0.20元")));
    EXPECT_EQ(generated_files().size(), 2u);
    EXPECT_TRUE(prompter->messages.empty());
}

TEST_F(ImageWindowTest, ReferencesGoAsAnEditWithTheAutomaticSizeOfACharacter) {
    save_user_key();
    images.reply_with_image(png_bytes());
    const QString a = write_image("a.png");
    const QString b = write_image("b.png");
    auto window = make_window("描述", {a, b}, "character");
    test::named<QComboBox>(*window, "imageSizeCombo")->setCurrentIndex(2);
    window->toggle_realism();
    const QString sent = test::named<QPlainTextEdit>(*window, "imagePrompt")->toPlainText().trimmed();

    QStringList statuses;
    window->start_generation();
    ASSERT_NE(window->worker(), nullptr);
    EXPECT_EQ(test::named<QLabel>(*window, "imageStatus")->text(),
              QStringLiteral("状态：正在连接生图智能引擎｜参考图2张"));
    EXPECT_EQ(test::named<QProgressBar>(*window, "imageProgress")->format(),
              QStringLiteral("正在连接生图智能引擎……"));
    EXPECT_EQ(test::named<QProgressBar>(*window, "imageProgress")->maximum(), 0);
    EXPECT_TRUE(test::named<QPlainTextEdit>(*window, "imagePrompt")->isReadOnly());
    EXPECT_FALSE(test::named<ImageInputDropZone>(*window, "imageInputDropZone")->isEnabled());
    EXPECT_FALSE(test::named<QComboBox>(*window, "imageSizeCombo")->isEnabled());
    EXPECT_FALSE(test::named<QPushButton>(*window, "imageClearReferences")->isEnabled());
    EXPECT_TRUE(test::named<QPushButton>(*window, "imageRealismButton")->isEnabled());
    EXPECT_TRUE(test::named<QPushButton>(*window, "imageCredentialButton")->isEnabled());
    ASSERT_TRUE(spin_until([&] { return !window->is_running(); }));

    ASSERT_EQ(images.requests().size(), 1u);
    const ImageRequest request = images.requests()[0];
    EXPECT_EQ(request.path, "/v1/images/edits");
    EXPECT_EQ(part_text(request, "size"), "864x1536");
    EXPECT_EQ(QString::fromStdString(part_text(request, "prompt")), sent);
    EXPECT_EQ(part_count(request, "image[]"), 2);
    EXPECT_FALSE(test::named<QPlainTextEdit>(*window, "imagePrompt")->isReadOnly());
    EXPECT_TRUE(test::named<QPushButton>(*window, "imageClearReferences")->isEnabled());
}

TEST_F(ImageWindowTest, StopEndsWithTheStoppedTextsAndCountsNothing) {
    save_user_key();
    images.reply_with_image(png_bytes());
    images.hang();
    auto window = make_window("描述");
    window->show();
    window->start_generation();
    ASSERT_TRUE(spin_until([&] { return images.requests().size() == 1; }));

    test::named<QPushButton>(*window, "imageClose")->click();
    EXPECT_TRUE(window->isVisible());
    EXPECT_EQ(message_lines(),
              std::vector<QString>{QStringLiteral("正在生成图片|请等待当前图片生成完成后再关闭。")});

    test::named<QPushButton>(*window, "imageStopButton")->click();
    EXPECT_FALSE(test::named<QPushButton>(*window, "imageStopButton")->isEnabled());
    EXPECT_EQ(test::named<QLabel>(*window, "imageStatus")->text(),
              QStringLiteral("状态：正在停止生图请求……"));
    ASSERT_TRUE(spin_until([&] { return !window->is_running(); }));
    EXPECT_EQ(test::named<QProgressBar>(*window, "imageProgress")->format(), QStringLiteral("已停止生成"));
    EXPECT_EQ(test::named<QProgressBar>(*window, "imageProgress")->value(), 0);
    EXPECT_EQ(test::named<QLabel>(*window, "imageStatus")->text(),
              QStringLiteral("状态：已停止生成｜本次不计入成功张数"));
    EXPECT_EQ(window->generated_count(), 0);
    EXPECT_TRUE(window->generated_path().isEmpty());
    EXPECT_TRUE(generated_files().empty());
    images.release();

    std::vector<int> finished;
    QObject::connect(window.get(), &QDialog::finished, [&](int result) { finished.push_back(result); });
    test::named<QPushButton>(*window, "imageClose")->click();
    EXPECT_FALSE(window->isVisible());
    EXPECT_EQ(finished, std::vector<int>{QDialog::Rejected});
}

TEST_F(ImageWindowTest, ServiceFailureAndABrokenImageCountNothing) {
    save_user_key();
    images.set_reply(500, R"({"error":{"message":"boom"}})");
    auto window = make_window("描述");
    generate(*window);
    ASSERT_EQ(prompter->messages.size(), 1u);
    const QString failure = prompter->messages[0].text;
    EXPECT_EQ(prompter->messages[0].title, QStringLiteral("图片没有生成"));
    EXPECT_EQ(prompter->messages[0].icon, Prompter::Icon::Warning);
    EXPECT_FALSE(failure.isEmpty());
    EXPECT_EQ(test::named<QLabel>(*window, "imageStatus")->text(),
              QStringLiteral("状态：生成失败｜") + failure);
    EXPECT_EQ(test::named<QProgressBar>(*window, "imageProgress")->format(),
              QStringLiteral("生成失败｜本次不计入成功张数"));
    EXPECT_EQ(test::named<QProgressBar>(*window, "imageProgress")->value(), 0);

    images.reply_with_image("not a picture at all");
    generate(*window);
    EXPECT_EQ(message_lines().back(), QStringLiteral("图片没有生成|生成结果不是有效图片，请重新生成。"));
    EXPECT_EQ(window->generated_count(), 0);
    EXPECT_TRUE(generated_files().empty());
    EXPECT_FALSE(test::named<QPushButton>(*window, "imageSaveAs")->isEnabled());
}

// The answer is kept only when it is a PNG, JPEG or WEBP picture, under the extension of its kind, and
// "另存图片" offers that kind.
TEST_F(ImageWindowTest, TheAnswerIsSavedUnderItsRealKindAndAnythingElseIsRefused) {
    save_user_key();
    auto window = make_window("描述");
    const std::string png = png_bytes();
    const QString unreadable = QStringLiteral("生成结果不是有效图片，请重新生成。");
    struct Case {
        std::string label;
        std::string bytes;
        QString extension; // "" when refused
        QString filter;
        QString refusal;
    };
    std::vector<Case> cases = {
        {"png", png, ".png", "PNG图片 (*.png)", ""},
        {"jpeg", picture_bytes("JPEG", 48, 32), ".jpg", "JPG图片 (*.jpg *.jpeg)", ""},
        {"webp", picture_bytes("WEBP", 48, 32), ".webp", "WEBP图片 (*.webp)", ""},
        {"bmp", picture_bytes("BMP", 48, 32), "", "", unreadable},
        {"cut png", png.substr(0, png.size() - 20), "", "", unreadable},
    };
    // The shared table as answers: the big photo included, the broken pictures refused, the bomb with
    // its size.
    for (const test::PictureCase& c : test::picture_cases()) {
        const std::optional<pictures::Kind> kind = pictures::signature_kind(c.bytes);
        if (c.bytes.empty()) {
            continue; // an empty answer is no answer at all, which the client says otherwise
        }
        if (c.stored_extension.empty() || !kind) {
            const bool too_large = c.refusal.find("太大") != std::string::npos;
            cases.push_back({c.label, c.bytes, "", "",
                             too_large
                                 ? QStringLiteral("生成结果") +
                                       QString::fromStdString(text::replace_all(c.refusal, "{name}", ""))
                                 : unreadable});
        } else if (*kind == pictures::Kind::png) {
            cases.push_back({c.label, c.bytes, ".png", "PNG图片 (*.png)", ""});
        } else if (*kind == pictures::Kind::jpeg) {
            cases.push_back({c.label, c.bytes, ".jpg", "JPG图片 (*.jpg *.jpeg)", ""});
        } else {
            cases.push_back({c.label, c.bytes, ".webp", "WEBP图片 (*.webp)", ""});
        }
    }
    int saved = 0;
    for (const Case& c : cases) {
        prompter->messages.clear();
        images.reply_with_image(c.bytes);
        generate(*window);
        if (c.extension.isEmpty()) {
            EXPECT_EQ(message_lines(), std::vector<QString>{QStringLiteral("图片没有生成|") + c.refusal})
                << c.label;
            EXPECT_TRUE(window->generated_path().isEmpty()) << c.label;
            EXPECT_EQ(generated_files().size(), static_cast<std::size_t>(saved)) << c.label;
            continue;
        }
        ++saved;
        const QString path = window->generated_path();
        EXPECT_TRUE(path.endsWith(c.extension)) << c.label << " " << path.toStdString();
        EXPECT_EQ(read_file(path.toStdString()), c.bytes) << c.label;
        test::named<QPushButton>(*window, "imageSaveAs")->click(); // the chooser is cancelled
        EXPECT_TRUE(prompter->save_requests.back().endsWith(QStringLiteral("|") + c.filter)) << c.label;
        // The preview was read at a preview's size, whatever the picture's.
        EXPECT_FALSE(test::named<GeneratedImagePreview>(*window, "generatedImagePreview")->pixmap().isNull())
            << c.label;
        EXPECT_LE(
            std::max(test::named<GeneratedImagePreview>(*window, "generatedImagePreview")->pixmap().width(),
                     test::named<GeneratedImagePreview>(*window, "generatedImagePreview")->pixmap().height()),
            1600)
            << c.label;
        // Upright as it is meant to be seen: the phone's photo, stored wide, shows tall.
        const auto [width, height] = test::upright_size(c.bytes);
        EXPECT_EQ(test::named<GeneratedImagePreview>(*window, "generatedImagePreview")->pixmap().width() >
                      test::named<GeneratedImagePreview>(*window, "generatedImagePreview")->pixmap().height(),
                  width > height)
            << c.label;
    }
    EXPECT_EQ(window->generated_count(), saved);
}

// A large answer takes a while to write and flush: that happens on the request's thread, the window busy
// (still running, nothing to stop or start) until the file is in place.
TEST_F(ImageWindowTest, TheAnswerIsWrittenOffTheWindowsThreadWhileTheWindowLooksBusy) {
    save_user_key();
    auto window = make_window("描述");
    images.reply_with_image(png_bytes(64, 48));
    std::atomic<bool> written_on_gui{false};
    std::atomic<bool> held{false};
    QSemaphore release;
    files::mid_write_hook_for_tests() = [&](const std::filesystem::path& target) {
        if (target.string().find("generated_images") == std::string::npos) {
            return;
        }
        if (QThread::currentThread() == qApp->thread()) {
            written_on_gui = true;
            return;
        }
        held = true;
        release.acquire();
    };
    struct Reset {
        QSemaphore& release;
        ~Reset() {
            release.release(); // never leaves the request's thread waiting
            files::mid_write_hook_for_tests() = nullptr;
        }
    } reset{release};
    window->start_generation();
    ASSERT_TRUE(spin_until([&] { return held || written_on_gui || !window->is_running(); }));
    EXPECT_FALSE(written_on_gui);
    ASSERT_TRUE(held);
    EXPECT_TRUE(spin_until([&] {
        return test::named<QLabel>(*window, "imageStatus")->text() ==
               QStringLiteral("状态：正在保存生成图片……");
    }));
    EXPECT_TRUE(window->is_running());
    EXPECT_FALSE(test::named<QPushButton>(*window, "imageStopButton")->isEnabled());
    EXPECT_FALSE(test::named<QPushButton>(*window, "imageGenerateButton")->isEnabled());
    EXPECT_EQ(test::named<QProgressBar>(*window, "imageProgress")->maximum(), 0); // the busy bar
    release.release();
    ASSERT_TRUE(spin_until([&] { return !window->is_running(); }));
    EXPECT_TRUE(window->generated_path().endsWith(QStringLiteral(".png")));
    EXPECT_EQ(read_file(window->generated_path().toStdString()), png_bytes(64, 48));
    EXPECT_EQ(window->generated_count(), 1);
    EXPECT_TRUE(test::named<QPushButton>(*window, "primaryButton")->isEnabled());
}

TEST_F(ImageWindowTest, AFailureAfterASuccessForgetsTheEarlierImageButKeepsItsFile) {
    save_user_key();
    images.reply_with_image(png_bytes());
    auto window = make_window("描述");
    generate(*window);
    const QString first = window->generated_path();
    images.set_reply(500, "{}");
    generate(*window);
    EXPECT_TRUE(window->generated_path().isEmpty());
    EXPECT_FALSE(test::named<QPushButton>(*window, "primaryButton")->isEnabled());
    EXPECT_EQ(test::named<GeneratedImagePreview>(*window, "generatedImagePreview")->file_path(), first);
    EXPECT_TRUE(std::filesystem::exists(first.toStdString()));
    EXPECT_EQ(window->generated_count(), 1);
}

TEST_F(ImageWindowTest, AcceptingHandsTheImageBack) {
    save_user_key();
    images.reply_with_image(png_bytes());
    auto window = make_window("描述");
    window->set_bind_target(std::string("EP1/U2/CHR_LINWAN"));
    window->show();
    std::vector<int> finished;
    QStringList accepted;
    QObject::connect(window.get(), &QDialog::finished, [&](int result) { finished.push_back(result); });
    QObject::connect(window.get(), &ImageGenerationDialog::image_accepted,
                     [&](const QString& path) { accepted << path; });
    window->accept_image(); // no image yet
    EXPECT_TRUE(finished.empty());

    generate(*window);
    test::named<QPushButton>(*window, "primaryButton")->click();
    EXPECT_EQ(finished, std::vector<int>{QDialog::Accepted});
    EXPECT_EQ(accepted, QStringList{window->generated_path()});
    EXPECT_EQ(std::any_cast<std::string>(window->bind_target()), "EP1/U2/CHR_LINWAN");
}

TEST_F(ImageWindowTest, SaveAsCopiesTheBytesAndAFailedWriteSaysSo) {
    save_user_key();
    const std::string bytes = png_bytes(20, 20);
    images.reply_with_image(bytes);
    auto window = make_window("描述");
    generate(*window);
    const QString generated = window->generated_path();

    const auto copy = dir / "elsewhere" / "copy.png";
    prompter->save_paths.push_back(QString::fromStdString(copy.string()));
    test::named<QPushButton>(*window, "imageSaveAs")->click();
    ASSERT_EQ(prompter->save_requests.size(), 1u);
    EXPECT_EQ(prompter->save_requests[0],
              QStringLiteral("另存生成图片|") +
                  QString::fromStdString(
                      (project.root / std::filesystem::path(generated.toStdString()).filename()).string()) +
                  QStringLiteral("|PNG图片 (*.png)"));
    EXPECT_EQ(read_file(copy), bytes);

    const auto blocker = dir / "a-file";
    std::ofstream(blocker) << "x";
    prompter->save_paths.push_back(QString::fromStdString((blocker / "copy.png").string()));
    test::named<QPushButton>(*window, "imageSaveAs")->click();
    ASSERT_EQ(prompter->messages.size(), 1u);
    EXPECT_EQ(prompter->messages[0].title, QStringLiteral("另存失败"));
    EXPECT_EQ(prompter->messages[0].icon, Prompter::Icon::Warning);
    EXPECT_FALSE(prompter->messages[0].text.isEmpty());
    EXPECT_EQ(read_file(generated.toStdString()), bytes);
}

// A name typed without the filter's extension gets it, and one that is no valid file name is made one.
TEST_F(ImageWindowTest, SaveAsAddsTheFiltersExtensionAndMakesTheNameValid) {
    save_user_key();
    const std::string png = png_bytes(20, 20);
    const std::string jpeg = picture_bytes("JPEG", 48, 32);
    auto window = make_window("描述");
    struct Case {
        const std::string* bytes;
        std::string typed, saved;
    };
    const std::vector<Case> cases = {
        {&png, "封面", "封面.png"},
        {&png, "封面.PNG", "封面.PNG"},
        {&png, "第2版:夜景?*", "第2版_夜景_.png"},
        {&png, "第1集.最终", "第1集.最终.png"},
        {&png, "CON", "CON_.png"},
        {&jpeg, "照片", "照片.jpg"},
        {&jpeg, "照片.jpeg", "照片.jpeg"},
    };
    for (const Case& c : cases) {
        images.reply_with_image(*c.bytes);
        generate(*window);
        const auto folder = dir / "saved";
        prompter->save_paths.push_back(QString::fromStdString((folder / c.typed).string()));
        test::named<QPushButton>(*window, "imageSaveAs")->click();
        EXPECT_EQ(read_file(folder / c.saved), *c.bytes) << c.typed;
        std::filesystem::remove_all(folder);
    }
    EXPECT_TRUE(prompter->messages.empty());
}

TEST_F(ImageWindowTest, ShutdownStopsARunningRequestWithinItsBound) {
    save_user_key();
    images.hang();
    auto window = make_window("描述");
    window->start_generation();
    ASSERT_TRUE(spin_until([&] { return images.requests().size() == 1; }));
    EXPECT_TRUE(window->shutdown(10000));
    EXPECT_FALSE(window->worker()->is_running());
    ASSERT_TRUE(spin_until([&] { return !window->is_running(); }));
    EXPECT_EQ(test::named<QLabel>(*window, "imageStatus")->text(),
              QStringLiteral("状态：已停止生成｜本次不计入成功张数"));
    EXPECT_TRUE(window->shutdown(0));
}

TEST_F(ImageWindowTest, AWindowDestroyedDuringARequestLeavesNothingBehind) {
    save_user_key();
    images.reply_with_image(png_bytes());
    images.hang();
    auto window = make_window("描述");
    window->start_generation();
    ASSERT_TRUE(spin_until([&] { return images.requests().size() == 1; }));
    QPointer<ImageGenerationWorker> worker = window->worker();
    window.reset();
    ASSERT_TRUE(spin_until([&] { return worker.isNull(); }));
    images.release();
    EXPECT_TRUE(generated_files().empty());
}

// ---- credential ----

TEST_F(ImageWindowTest, CredentialButtonHasThreeLooks) {
    auto window = make_window();
    EXPECT_EQ(test::named<QPushButton>(*window, "imageCredentialButton")->text(),
              QStringLiteral("设置GPT Image 2生图密钥"));
    EXPECT_TRUE(test::named<QPushButton>(*window, "imageCredentialButton")->styleSheet().contains("#b42318"));
    EXPECT_GE(test::named<QPushButton>(*window, "imageCredentialButton")->minimumWidth(), 180);

    {
        EnvGuard backend_key(ImageGenerationCredentialResolver::BACKEND_ENVIRONMENT_NAME,
                             "sk-backend-0123456789abcdef");
        window->refresh_credential_status();
        EXPECT_EQ(test::named<QPushButton>(*window, "imageCredentialButton")->text(),
                  QStringLiteral("生图密钥：软件后台额度"));
        EXPECT_EQ(test::named<QPushButton>(*window, "imageCredentialButton")->toolTip(),
                  QStringLiteral("当前使用软件后台配置的接口，消耗软件额度"));
        EXPECT_TRUE(
            test::named<QPushButton>(*window, "imageCredentialButton")->styleSheet().contains("#8a4b08"));

        save_user_key();
        window->refresh_credential_status();
        EXPECT_EQ(test::named<QPushButton>(*window, "imageCredentialButton")->text(),
                  QStringLiteral("生图密钥：已使用个人API"));
        EXPECT_EQ(test::named<QPushButton>(*window, "imageCredentialButton")->toolTip(),
                  QStringLiteral("已保存个人GPT Image 2密钥；不会调用软件后台接口"));
        EXPECT_TRUE(
            test::named<QPushButton>(*window, "imageCredentialButton")->styleSheet().contains("#087443"));
    }
}

TEST_F(ImageWindowTest, TheBackendKeyIsUsedWhenNoPersonalKeyIsSaved) {
    EnvGuard backend_key(ImageGenerationCredentialResolver::BACKEND_ENVIRONMENT_NAME,
                         "sk-backend-0123456789abcdef");
    images.reply_with_image(png_bytes());
    auto window = make_window("描述");
    generate(*window);
    ASSERT_EQ(images.requests().size(), 1u);
    EXPECT_EQ(images.requests()[0].headers.at("authorization"), "Bearer sk-backend-0123456789abcdef");
}

TEST_F(ImageWindowTest, SettingsWindowSavesAndClearsThePersonalKey) {
    auto window = make_window();
    ImageCredentialSettingsDialog settings(
        resolver(), [&] { window->refresh_credential_status(); }, window.get());
    EXPECT_EQ(settings.windowTitle(), QStringLiteral("高级设置｜GPT Image 2 生图密钥"));
    EXPECT_EQ(test::named<QLineEdit>(settings, "imageKeyEdit")->echoMode(), QLineEdit::Password);
    EXPECT_EQ(test::named<QLineEdit>(settings, "imageKeyEdit")->placeholderText(),
              QStringLiteral("粘贴你的GPT Image 2 API密钥"));

    test::named<QLineEdit>(settings, "imageKeyEdit")->setText("short");
    test::named<QPushButton>(settings, "primaryButton")->click();
    EXPECT_EQ(message_lines(), std::vector<QString>{QStringLiteral("密钥无法保存|API密钥格式不正确。")});
    EXPECT_EQ(test::named<QLineEdit>(settings, "imageKeyEdit")->text(), QStringLiteral("short"));
    EXPECT_EQ(vault->size(), 0u);

    test::named<QLineEdit>(settings, "imageKeyEdit")->setText(QString::fromLatin1(USER_KEY));
    test::named<QPushButton>(settings, "primaryButton")->click();
    EXPECT_EQ(
        message_lines().back(),
        QStringLiteral("保存成功|已保存个人GPT Image 2密钥。后续生图只使用个人API，不会调用后台接口。"));
    EXPECT_TRUE(test::named<QLineEdit>(settings, "imageKeyEdit")->text().isEmpty());
    EXPECT_EQ(test::named<QLineEdit>(settings, "imageKeyEdit")->placeholderText(),
              QStringLiteral("已配置密钥"));
    EXPECT_EQ(credentials->get_api_key("gpt_image"), std::optional<std::string>(USER_KEY));
    EXPECT_EQ(test::named<QPushButton>(*window, "imageCredentialButton")->text(),
              QStringLiteral("生图密钥：已使用个人API"));

    test::named<QPushButton>(settings, "imageKeyClear")->click();
    EXPECT_EQ(message_lines().back(),
              QStringLiteral("已清除|个人生图密钥已清除；后续将使用软件后台接口（如已配置）。"));
    EXPECT_EQ(credentials->get_api_key("gpt_image"), std::nullopt);
    EXPECT_EQ(test::named<QPushButton>(*window, "imageCredentialButton")->text(),
              QStringLiteral("设置GPT Image 2生图密钥"));
    EXPECT_EQ(test::named<QLineEdit>(settings, "imageKeyEdit")->placeholderText(),
              QStringLiteral("粘贴你的GPT Image 2 API密钥"));
}

TEST_F(ImageWindowTest, TheCredentialButtonOpensTheSettingsModallyAndRefreshesAfter) {
    auto window = make_window();
    window->show();
    QString seen_title;
    QTimer::singleShot(0, [&] {
        auto* settings = qobject_cast<ImageCredentialSettingsDialog*>(QApplication::activeModalWidget());
        if (settings == nullptr) {
            return;
        }
        seen_title = settings->windowTitle();
        // A key saved behind the window's back shows once the settings window closes.
        credentials->save_api_key(USER_KEY, "gpt_image");
        test::named<QPushButton>(*settings, "imageKeyClose")->click();
    });
    test::named<QPushButton>(*window, "imageCredentialButton")->click();
    EXPECT_EQ(seen_title, QStringLiteral("高级设置｜GPT Image 2 生图密钥"));
    EXPECT_EQ(test::named<QPushButton>(*window, "imageCredentialButton")->text(),
              QStringLiteral("生图密钥：已使用个人API"));
}

} // namespace
} // namespace zorvan::test
