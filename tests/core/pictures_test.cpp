#include "core/files.h"
#include "core/pictures.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

using namespace zorvan;
namespace fs = std::filesystem;
using pictures::Kind;

namespace {

struct Content {
    std::string label;
    std::string bytes;
    std::optional<Kind> kind;
};

std::vector<Content> contents() {
    // Large enough that a cut in the middle falls inside the pixel data, after a readable header.
    const std::string png = test::picture_bytes("PNG", 64, 48);
    const std::string jpeg = test::picture_bytes("JPEG", 64, 48);
    const std::string webp = test::picture_bytes("WEBP", 64, 48);
    std::string bad_chunk = png;
    bad_chunk[8] = '\xFF'; // the first chunk's length beyond 2^31 - 1
    return {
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

} // namespace
