/*
 * Checks how the pictures module decides what a file or byte string really is, using whole, cut
 * and forged pictures made in memory. Content decides the kind, the file name has its own say for
 * references, and a refusal comes back either as a problem value or as the message of a thrown
 * error. The same bytes often go through both the file and the memory route, which must agree.
 * Later tests cover size limits, paths that are no regular file, orientation tags and scaled
 * previews. Tests that need files write them into a temporary folder of their own.
 */
#include "core/errors.h"
#include "core/files.h"
#include "core/pictures.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <QBuffer>
#include <QImage>
#include <QImageWriter>
#include <QSize>
#include <QString>

#include <sys/stat.h>

#include <optional>
#include <string>
#include <vector>

using namespace zorvan;
namespace fs = std::filesystem;
using pictures::Kind;

namespace {

// One sample and the verdict it must get; an empty kind means the bytes must not count as a usable
// picture. The label only serves failure messages.
struct Content {
    std::string label;
    std::string bytes;
    std::optional<Kind> kind;
};

std::string progressive_jpeg(int width, int height) {
    QImage image(width, height, QImage::Format_RGB32);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            // The masks keep each channel within 0 to 255: at x = 9 the red value 279 becomes 23.
            // Varied pixels give the later scans detail to carry, unlike a flat colour.
            image.setPixel(x, y, qRgb((x * 31) & 255, (y * 17) & 255, (x ^ y) & 255));
        }
    }
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, "jpeg");
    writer.setProgressiveScanWrite(true);
    EXPECT_TRUE(writer.write(image));
    return bytes.toStdString();
}

// `jpeg` with an APP1 segment after its start that holds another whole JPEG, as a camera's thumbnail.
std::string with_thumbnail(const std::string& jpeg, const std::string& thumbnail) {
    // The explicit length 6 keeps the two zero bytes; without it the string would end after
    // "Exif".
    const std::string payload = std::string("Exif\0\0", 6) + thumbnail;
    // A JPEG segment's length counts its own two bytes but not the marker, and is stored high byte
    // first: a payload of 1000 bytes gives 1002, written as 03 EA. Two bytes hold at most 65535,
    // so the payload must stay within 65533 bytes.
    const std::size_t length = payload.size() + 2;
    return jpeg.substr(0, 2) + "\xFF\xE1" + static_cast<char>(length >> 8) +
           static_cast<char>(length & 0xFF) + payload + jpeg.substr(2);
}

std::vector<Content> contents() {
    // Large enough that a cut in the middle falls inside the pixel data, after a readable header.
    const std::string png = test::picture_bytes("PNG", 64, 48);
    const std::string jpeg = test::picture_bytes("JPEG", 64, 48);
    const std::string webp = test::picture_bytes("WEBP", 64, 48);
    // Byte 8 directly follows the eight-byte PNG signature and is the high byte of the first
    // chunk's length, so 00 00 00 0D turns into FF 00 00 0D.
    std::string bad_chunk = png;
    bad_chunk[8] = '\xFF'; // the first chunk's length beyond 2^31 - 1
    const std::string progressive = progressive_jpeg(160, 120);
    const std::string photo = with_thumbnail(test::picture_bytes("JPEG", 160, 120), jpeg);
    // The cuts are chosen by file structure. A PNG ends in a 12-byte IEND chunk, so dropping 20
    // bytes also damages what stands before it, and keeping 20 bytes stops after the width, before
    // the height. In the cut photo the thumbnail is still whole with its own end marker, so
    // finding such a marker somewhere does not prove that the outer picture is complete. The BMP
    // is a sound picture but not of an accepted kind.
    return {
        {"progressive jpeg", progressive, Kind::jpeg},
        {"progressive jpeg cut in its later scans", progressive.substr(0, progressive.size() * 8 / 10),
         std::nullopt},
        {"jpeg with a thumbnail", photo, Kind::jpeg},
        {"jpeg with a thumbnail, cut after it", photo.substr(0, photo.size() * 6 / 10), std::nullopt},
        {"jpeg missing only its end marker", jpeg.substr(0, jpeg.size() - 2), std::nullopt},
        {"png", png, Kind::png},
        {"jpeg", jpeg, Kind::jpeg},
        {"webp", webp, Kind::webp},
        {"png with bytes after its end", png + "trailing", Kind::png},
        {"png with many bytes after its end", png + std::string(10000, 'x'), Kind::png},
        {"text", "这不是图片，只是文字。", std::nullopt},
        {"empty", "", std::nullopt},
        {"png cut in its pixels", png.substr(0, png.size() - 20), std::nullopt},
        {"png cut in its header", png.substr(0, 20), std::nullopt},
        {"png signature and text", png.substr(0, 8) + std::string(200, 'x'), std::nullopt},
        {"png with an impossible chunk length", bad_chunk, std::nullopt},
        {"jpeg signature only", jpeg.substr(0, 3), std::nullopt},
        {"webp cut short", webp.substr(0, webp.size() - 10), std::nullopt},
        {"bmp", test::picture_bytes("BMP", 64, 48), std::nullopt},
    };
}

TEST(Pictures, ContentDecidesTheKindInFilesAndBytesAlike) {
    test::TempDir dir;
    for (const Content& c : contents()) {
        // Every sample gets the same .png name, so the extension cannot be what tells them apart.
        const fs::path file = dir / "picture.png";
        files::write_bytes(file, c.bytes);
        EXPECT_EQ(pictures::kind_of_file(file), c.kind) << c.label;
        EXPECT_EQ(pictures::kind_of_bytes(c.bytes), c.kind) << c.label;
    }
    EXPECT_EQ(pictures::kind_of_file(dir / "missing.png"), std::nullopt);
    EXPECT_EQ(pictures::kind_of_file(dir.path()), std::nullopt);
}

TEST(Pictures, ReferenceExtensionsFollowTheRealKind) {
    test::TempDir dir;
    const std::string png = test::picture_bytes("PNG");
    const std::string jpeg = test::picture_bytes("JPEG");
    struct Case {
        std::string name;
        std::string bytes;
        std::string result; // the stored extension or the refusal
    };
    // An extension that fits the content is kept in lower case, so both .jpg and .jpeg survive;
    // one that does not fit is replaced, as photo.png with JPEG bytes gives .jpg. The name must
    // still carry a supported extension: "no-extension" is refused although its bytes are a valid
    // PNG.
    const std::vector<Case> cases = {
        {"a.PNG", png, ".png"},
        {"a.Jpeg", jpeg, ".jpeg"},
        {"a.jpg", jpeg, ".jpg"},
        {"photo.png", jpeg, ".jpg"},
        {"shot.jpeg", png, ".png"},
        {"shot.webp", png, ".png"},
        {"a.webp", test::picture_bytes("WEBP"), ".webp"},
        {"fake.png", "text", "“fake.png”不是可读取的图片，请选择 PNG、JPG、JPEG 或 WEBP 图片。"},
        {"real.bmp", test::picture_bytes("BMP"), "参考图仅支持 PNG、JPG、JPEG 或 WEBP。"},
        {"no-extension", png, "参考图仅支持 PNG、JPG、JPEG 或 WEBP。"},
    };
    for (const Case& c : cases) {
        const fs::path file = dir / c.name;
        files::write_bytes(file, c.bytes);
        std::string result;
        try {
            result = pictures::reference_extension(file);
        } catch (const ValueError& error) {
            result = error.what();
        }
        EXPECT_EQ(result, c.result) << c.name;
    }
}

// The shared table of files: accepted pictures keep their real kind, refused ones say why, in memory and
// on disk alike; a reference is read once and its bytes are those checked.
TEST(Pictures, EveryCaseOfTheTableIsDecidedByAFullDecode) {
    test::TempDir dir;
    for (const test::PictureCase& c : test::picture_cases()) {
        const fs::path file = dir / c.name;
        files::write_bytes(file, c.bytes);
        std::string result;
        try {
            const pictures::Reference reference = pictures::load_reference(file);
            EXPECT_EQ(reference.bytes, c.bytes) << c.label;
            result = reference.extension;
        } catch (const Error& error) {
            result = error.what();
        }
        // An empty stored_extension marks a case that must be refused, and the expected text is
        // then the refusal built for that name.
        EXPECT_EQ(result, c.stored_extension.empty() ? test::refusal_for(c, c.name) : c.stored_extension)
            << c.label;
        // kind_of_bytes sees no name, so its verdict can only be compared where the name itself is
        // acceptable. A valid picture under an unsupported extension is refused by load_reference
        // but still has a kind.
        if (pictures::is_picture_extension(fs::path(c.name).extension().string())) {
            EXPECT_EQ(pictures::kind_of_bytes(c.bytes).has_value(), !c.stored_extension.empty()) << c.label;
        }
    }
}

TEST(Pictures, PastTheLimitsIsRefusedFromTheHeaderAlone) {
    // Nine bytes of data behind the header: a decode would fail too, so the problem shows the header
    // decided.
    auto header_only = [](std::uint32_t width, std::uint32_t height) {
        // Writes a number in four bytes, high byte first, as PNG does: 20001 is 0x4E21 and gives
        // 00 00 4E 21. The casts keep the low eight bits of each shifted value.
        auto be = [](std::uint32_t v) {
            return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16),
                               static_cast<char>(v >> 8), static_cast<char>(v)};
        };
        return test::png_of_chunks({{"IHDR", be(width) + be(height) + std::string("\x08\x02\0\0\0", 5)},
                                    {"IDAT", std::string("\x78\x9c\x63\x00\x00\x00\x01\x00\x01", 9)},
                                    {"IEND", ""}});
    };
    // Two limits are probed at their edges. A side of 20000 passes and 20001 does not, even with a
    // single pixel across. For the area, 10000 x 10000 and 20000 x 5000 are both exactly
    // 100,000,000 pixels and pass, while 10001 x 10000 is 100,010,000 and fails with both sides in
    // range.
    struct Case {
        std::uint32_t width, height;
        bool too_large;
    } cases[] = {{20001, 1, true},
                 {1, 20001, true},
                 {10001, 10000, true},
                 {20000, 5000, false},
                 {10000, 10000, false}};
    for (const Case& c : cases) {
        const pictures::Checked checked = pictures::check_bytes(header_only(c.width, c.height));
        // None of these files is usable; within the limits the check gets as far as the data and
        // reports it unreadable instead.
        EXPECT_FALSE(checked);
        EXPECT_EQ(checked.problem,
                  c.too_large ? pictures::Problem::too_many_pixels : pictures::Problem::unreadable)
            << c.width << "x" << c.height;
    }
    // The result is filled in by hand, so the message can be tested without writing a file of more
    // than 512 MB.
    pictures::Checked large;
    large.problem = pictures::Problem::too_many_bytes;
    EXPECT_EQ(pictures::refusal_text(large, "扫描.png"), "“扫描.png”太大，无法使用：图片文件最多 512 MB。");
}

TEST(Pictures, WhatIsNoRegularFileIsNamedForWhatItIs) {
    test::TempDir dir;
    // All three paths end in .png, so their names pass and only the type of what they lead to can
    // refuse them. The device is reached through a link, which shows that links are followed;
    // reading /dev/zero would never come to an end.
    const fs::path fifo = dir / "pipe.png";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const fs::path folder = dir / "folder.png";
    fs::create_directories(folder);
    const fs::path device = dir / "zero.png";
    fs::create_symlink("/dev/zero", device);
    auto refusal = [](const fs::path& file) {
        try {
            pictures::load_reference(file);
        } catch (const Error& error) {
            return std::string(error.what());
        }
        return std::string("accepted");
    };
    for (const fs::path& file : {fifo, folder, device}) {
        // A pipe without a writer never holds the check.
        EXPECT_EQ(refusal(file),
                  "“" + file.filename().string() +
                      "”不是普通文件（可能是文件夹、管道或设备），请选择 PNG、JPG、JPEG 或 WEBP 图片。");
        EXPECT_EQ(pictures::check_file(file).problem, pictures::Problem::not_regular);
        EXPECT_FALSE(pictures::check_file_header(file));
        EXPECT_TRUE(pictures::read_preview(file, 64).isNull());
    }
    EXPECT_EQ(refusal(dir / "gone.png"), "没有找到选择的参考图。");
    EXPECT_EQ(refusal(dir / "gone" / "a.png"), "没有找到选择的参考图。");
    // The link exists but its target was never created, so it must be reported as missing, not as
    // something other than a regular file.
    fs::create_symlink(dir / "nowhere.png", dir / "dangling.png");
    EXPECT_EQ(refusal(dir / "dangling.png"), "没有找到选择的参考图。");

    // A name that is no UTF-8 is read like any other; its message shows what can be shown.
    const fs::path odd = dir / std::string("\xFF\xFE照片.png");
    files::write_bytes(odd, test::picture_bytes("PNG"));
    EXPECT_EQ(pictures::load_reference(odd).extension, ".png");
    files::write_bytes(odd, "text");
    EXPECT_EQ(refusal(odd), "“\uFFFD\uFFFD照片.png”不是可读取的图片，请选择 PNG、JPG、JPEG 或 WEBP 图片。");
}

// A phone's upright photo is stored sideways with an orientation tag: shown, measured and previewed upright
// (scaled as stored, then turned), while its bytes stay as they are.
TEST(Pictures, AnOrientationTagIsAppliedWhereverPixelsAreShownOrMeasured) {
    const std::string stored = test::picture_bytes("JPEG", 64, 48);
    // Orientations 5, 6 and 8 swap the sides, so 64 x 48 is shown as 48 x 64; 1 and 3 keep them. A
    // limit of 300 leaves both sizes alone, while 32 gives 24 x 32 for the swapped ones and 32 x
    // 24 for the others.
    struct Case {
        int orientation;
        QSize shown;
    } cases[] = {{1, {64, 48}}, {3, {64, 48}}, {6, {48, 64}}, {8, {48, 64}}, {5, {48, 64}}};
    for (const Case& c : cases) {
        const std::string photo = test::jpeg_with_orientation(stored, c.orientation);
        const pictures::Checked checked = pictures::check_bytes(photo);
        EXPECT_EQ(checked.kind, Kind::jpeg) << c.orientation;
        EXPECT_EQ(QSize(checked.width, checked.height), c.shown) << c.orientation;
        EXPECT_EQ(pictures::read_preview_of_bytes(photo, 300).size(), c.shown) << c.orientation;
        EXPECT_EQ(pictures::read_preview_of_bytes(photo, 32).size(),
                  c.shown.scaled(32, 32, Qt::KeepAspectRatio))
            << c.orientation;
    }
    // Turned the right way: a red corner stored at the top left shows at the top right (a quarter turn
    // clockwise).
    QImage marked(64, 48, QImage::Format_RGB32);
    marked.fill(Qt::white);
    for (int y = 0; y < 16; ++y) {
        for (int x = 0; x < 16; ++x) {
            marked.setPixel(x, y, qRgb(255, 0, 0));
        }
    }
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    ASSERT_TRUE(marked.save(&buffer, "JPEG", 95));
    const QImage upright =
        pictures::read_preview_of_bytes(test::jpeg_with_orientation(bytes.toStdString(), 6), 300);
    // The size must be right before single pixels are read, because pixel() needs coordinates
    // inside the image. A clockwise quarter turn takes stored (x, y) to (47 - y, x), so the red
    // square lands on columns 32 to 47 and rows 0 to 15. The point (40, 8) lies inside it and (8,
    // 8) in the white; the loose colour bounds leave room for JPEG loss.
    ASSERT_EQ(upright.size(), QSize(48, 64));
    EXPECT_GT(qRed(upright.pixel(40, 8)), 200);
    EXPECT_LT(qGreen(upright.pixel(40, 8)), 60);
    EXPECT_GT(qGreen(upright.pixel(8, 8)), 200);
}

TEST(Pictures, PreviewsAreReadScaledAndBigPhotosDecode) {
    test::TempDir dir;
    // Relies on the big photo being the last entry of the shared table; an entry added after it
    // breaks the sizes expected here.
    const test::PictureCase& big = test::picture_cases().back();
    ASSERT_EQ(big.stored_extension, ".jpg");
    const fs::path file = dir / big.name;
    files::write_bytes(file, big.bytes);
    // Past Qt's own default limit, which the check lifts.
    EXPECT_EQ(pictures::check_file_header(file).kind, Kind::jpeg);
    const pictures::Checked checked = pictures::check_file(file);
    EXPECT_EQ(checked.kind, Kind::jpeg);
    // At four bytes a pixel this is 134,400,000 bytes, just above the 134,217,728 of 128 MB, so
    // the picture really crosses the default limit.
    EXPECT_EQ(QSize(checked.width, checked.height), QSize(6000, 5600));
    // The longer side is brought to 300 and the other follows: 5600 * 300 / 6000 = 280.
    EXPECT_EQ(pictures::read_preview(file, 300).size(), QSize(300, 280));
    // Qt's own reads get the raised limit too (by default it refuses past 128 MB of pixels).
    EXPECT_EQ(QImage(QString::fromStdString(file.string())).size(), QSize(6000, 5600));
    // Never enlarged; nothing for what is no picture.
    EXPECT_EQ(pictures::read_preview_of_bytes(test::picture_bytes("PNG", 64, 48), 300).size(), QSize(64, 48));
    EXPECT_TRUE(pictures::read_preview_of_bytes("text", 300).isNull());
}

} // namespace
