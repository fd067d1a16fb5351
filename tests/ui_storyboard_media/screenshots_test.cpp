// Pictures of the image window and the face-sculpt dialog for a person to look at: runs only when
// ZORVAN_SCREENSHOT_DIR names a folder (ZORVAN_SCREENSHOT_THEME "dark" for the dark theme), best under
// xvfb-run.
#include "media_fixture.h"

#include "support/named_child.h"
#include "ui/shell/theme.h"
#include "ui/storyboard/face_sculpt_dialog.h"

#include <QCursor>
#include <QPainter>
#include <QSlider>

#include <cstdlib>

namespace zorvan::test {
namespace {

class MediaScreenshots : public MediaTest {
protected:
    QString folder;
    QString theme_name;

    // The variable is checked before the base SetUp, so a skipped run installs no vault or
    // settings file and creates no project folder. An empty value counts as not set. GTEST_SKIP
    // returns from here and the test body does not run.
    void SetUp() override {
        const char* folder_env = std::getenv("ZORVAN_SCREENSHOT_DIR");
        if (folder_env == nullptr || *folder_env == '\0') {
            GTEST_SKIP() << "ZORVAN_SCREENSHOT_DIR not set";
        }
        MediaTest::SetUp();
        folder = QString::fromLocal8Bit(folder_env);
        const char* theme_env = std::getenv("ZORVAN_SCREENSHOT_THEME");
        // The name returned by the call, rather than the one requested, is kept for the file
        // names. Light is asked for only when the variable is absent.
        theme_name = theme::apply_application_theme(QString::fromLocal8Bit(theme_env ? theme_env : "light"));
    }

    // With folder /tmp/shots, name image_window_idle and theme_name dark, the picture goes to
    // /tmp/shots/image_window_idle_dark.png. The folder must already exist, since nothing here
    // creates it and a failed save fails the test.
    void save(QWidget& widget, const QString& name) {
        widget.show();
        // Moves the pointer to the screen corner, as hover styling under it would otherwise show
        // in the picture.
        QCursor::setPos(0, 0);
        // Handling one event can post others, such as layout and then paint, so a single pass may
        // not be enough. The passes do not wait for timers that are not yet due.
        for (int i = 0; i < 20; ++i) {
            QCoreApplication::processEvents();
        }
        EXPECT_TRUE(widget.grab().save(folder + "/" + name + "_" + theme_name + ".png"));
    }

    // A portrait-like picture, so that the result preview shows something shaped.
    static std::string portrait_png() {
        QImage image(864, 1536, QImage::Format_RGB32);
        image.fill(QColor(232, 226, 214));
        QPainter painter(&image);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setBrush(QColor(70, 60, 58));
        painter.setPen(Qt::NoPen);
        painter.drawEllipse(QPoint(432, 520), 230, 260);
        painter.setBrush(QColor(238, 205, 180));
        // Painted over the dark ellipse, which spans x 202 to 662 and y 260 to 780. This one spans
        // 262 to 602 and 350 to 770, leaving a dark rim 60 wide at the sides, 90 at the top and 10
        // at the bottom.
        painter.drawEllipse(QPoint(432, 560), 170, 210);
        painter.setBrush(QColor(60, 90, 150));
        painter.drawRoundedRect(QRect(202, 800, 460, 700), 120, 120);
        // Painting is finished before the image is encoded below.
        painter.end();
        QByteArray bytes;
        QBuffer buffer(&bytes);
        buffer.open(QIODevice::WriteOnly);
        image.save(&buffer, "PNG");
        return bytes.toStdString();
    }
};

TEST_F(MediaScreenshots, ImageWindowIdleAndWithAResult) {
    const QString a = write_image("assets/reference/林晚_五官身份母版.png");
    const QString b = write_image("assets/reference/老街_空间母版.png");
    auto idle =
        make_window(QStringLiteral("人物五官母版，中国3D动画风格，纯色背景，全身正面；17岁少女，鹅蛋脸，"
                                   "细眉丹凤眼，黑色齐肩短发，白色校服衬衫，深蓝百褶裙，白色帆布鞋。"),
                    {a, b}, QStringLiteral("CHARACTER"), true, QStringLiteral("林晚"));
    save(*idle, "image_window_idle");
    idle->hide();

    // The key and the queued reply must both be in place before generate starts the request.
    save_user_key();
    images.reply_with_image(portrait_png());
    auto done = make_window(QStringLiteral("人物五官母版，17岁少女，鹅蛋脸"), {a},
                            QStringLiteral("CHARACTER"), true, QStringLiteral("林晚"));
    done->show();
    test::named<QComboBox>(*done, "imageSizeCombo")->setCurrentIndex(2);
    done->toggle_realism();
    generate(*done);
    // generate returns only after the worker has stopped, so this captures the finished state, or
    // whatever the window shows if the generation failed.
    save(*done, "image_window_result");
}

TEST_F(MediaScreenshots, FaceSculptDialog) {
    const Json descriptor{{"asset_id", "CHR_LINWAN"},
                          {"name", "林晚"},
                          {"age", "17岁"},
                          {"face_shape", "鹅蛋脸"},
                          {"brows_eyes", "细眉，丹凤眼"},
                          {"nose_mouth", "鼻梁挺直，薄唇"},
                          {"skin_tone", "白皙"},
                          {"hairstyle", "黑色齐肩短发"},
                          {"body_proportions", "身材高挑"},
                          {"master_prompt", "17岁少女，鹅蛋脸，黑色齐肩短发"}};
    FaceSculptDialog without(QStringLiteral("林晚"), descriptor, QStringLiteral("人物五官母版"));
    test::named<QSlider>(without, "height")->setValue(4);
    save(without, "face_sculpt_no_image");
    without.hide();

    // Same name, descriptor and prompt as the first dialog, plus a picture path, so the two
    // captures can be compared. The file is a plain 400 by 600 fill from write_image.
    FaceSculptDialog with(QStringLiteral("林晚"), descriptor, QStringLiteral("人物五官母版"),
                          write_image("assets/reference/master.png", 400, 600));
    save(with, "face_sculpt_with_image");
}

} // namespace
} // namespace zorvan::test
