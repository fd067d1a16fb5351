/*
 * Checks the client that sends a prompt, with or without reference pictures, to an image service,
 * and the lookup that picks its API key. The first tests call the preparation of references
 * directly and inspect the paths and copies it returns. The fixture tests run whole requests
 * against a fake service: a reply is set, the client is called, and the recorded requests,
 * returned bytes or error text are compared. Temporary copies go to a folder the fixture owns, so
 * leftovers can be looked for after success, failure and cancellation.
 */
#include "core/files.h"
#include "core/json_text.h"
#include "core/pictures.h"
#include "fakes/fake_image_service.h"
#include "platform/credential_vault.h"
#include "services/ai/image_generation_client.h"
#include "support/test_support.h"

#include <QImage>
#include <QImageReader>
#include <QString>

#include <gtest/gtest.h>
#include <map>
#include <thread>

using namespace zorvan;
using test::EnvGuard;
using test::TempDir;
namespace fs = std::filesystem;

namespace {

// Draws a picture whose colours vary by pixel and saves it encoded as `format`, whatever the
// extension of `path` says; the edits test relies on that to get JPEG bytes under a .png name. A
// `pad_to` above zero sets the file's length and must exceed the encoded size, as the resize would
// otherwise cut the picture short.
fs::path make_image(const fs::path& path, int w, int h, const char* format, std::uintmax_t pad_to = 0) {
    QImage image(w, h, QImage::Format_RGB32);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            image.setPixel(x, y, qRgb((x * 7) & 255, (y * 3) & 255, ((x ^ y) * 5) & 255));
        }
    }
    EXPECT_TRUE(image.save(QString::fromStdString(path.string()), format));
    if (pad_to) {
        std::string bytes = files::read_bytes(path);
        bytes.resize(pad_to, '\0'); // trailing bytes after the image end are ignored by decoders
        files::write_bytes(path, bytes);
    }
    return path;
}

// Reads the stored pixel size without decoding the picture. QImageReader reports it before any
// orientation tag is applied, so a turned size here means that the pixels themselves were turned.
QSize image_size(const fs::path& p) {
    return QImageReader(QString::fromStdString(p.string())).size();
}

// Turns an expected failure into its message. A call that succeeds yields a marker that matches no
// expected message, and unrelated exceptions go on to the test framework.
std::string error_of(const std::function<void()>& call) {
    try {
        call();
    } catch (const ImageGenerationError& e) {
        return e.what();
    }
    return "<no ImageGenerationError>";
}

ImageGenerationClient::Options direct(const std::string& base) {
    ImageGenerationClient::Options o;
    o.base_url = base;
    o.use_system_proxy = false;
    o.timeout = 10;
    return o;
}

const std::string KEY = "sk-test-image-key-0123456789";

} // namespace

TEST(ImageReferences, ScaledCopiesOnlyWhereNeeded) {
    TempDir dir;
    TempDir out;
    fs::path big = make_image(dir / "big.jpg", 3000, 2000, "JPG");
    // 1200 x 800 would pass on dimensions alone; the padding to 7 MiB is what calls for a copy.
    // Re-encoding drops the padding, so the copy keeps its pixel size and falls under the upload
    // limit.
    fs::path heavy = make_image(dir / "heavy.jpg", 1200, 800, "JPG", 7 * 1024 * 1024);
    fs::path plain = make_image(dir / "plain.png", 1000, 1000, "PNG");
    fs::path portrait = make_image(dir / "tall.png", 1000, 3001, "PNG");
    // A phone's upright photo, stored sideways with its orientation tag.
    fs::path phone = make_image(dir / "phone.jpg", 3000, 2000, "JPG");
    files::write_bytes(phone, test::jpeg_with_orientation(files::read_bytes(phone), 6));
    auto prepared =
        ImageGenerationClient::_prepare_references({big, heavy, plain, portrait, phone}, out.path());
    ASSERT_EQ(prepared.size(), 5u);
    // Each copy in its own kind: a photo stays a JPEG, smaller than what it was made from.
    EXPECT_EQ(prepared[0], out / "reference_1.jpg");
    // The long side comes down to 2048 and the other follows in proportion: 2000 * 2048 / 3000 =
    // 1365.3, rounded to 1365.
    EXPECT_EQ(image_size(prepared[0]), QSize(2048, 1365));
    EXPECT_LT(fs::file_size(prepared[0]), fs::file_size(big));
    EXPECT_EQ(prepared[1], out / "reference_2.jpg");
    EXPECT_EQ(image_size(prepared[1]), QSize(1200, 800));
    EXPECT_LT(fs::file_size(prepared[1]), ImageGenerationClient::MAX_REFERENCE_UPLOAD_BYTES);
    // A picture within both limits is passed on under its own path. It still uses up a number, so
    // the next copy is reference_4 and not reference_3.
    EXPECT_EQ(prepared[2], plain);
    EXPECT_EQ(prepared[3], out / "reference_4.png");
    EXPECT_EQ(image_size(prepared[3]), QSize(682, 2048)); // 1000 * 2048 / 3001 = 682.4
    // The copy is upright (its tag is gone with the re-encoding).
    EXPECT_EQ(prepared[4], out / "reference_5.jpg");
    EXPECT_EQ(image_size(prepared[4]), QSize(1365, 2048));
    EXPECT_EQ(pictures::check_file(prepared[4]).kind, pictures::Kind::jpeg);

    // Only real pictures go to the service, small or not.
    files::write_bytes(dir / "odd.png", "not an image at all");
    EXPECT_EQ(error_of([&] {
                  ImageGenerationClient::_prepare_references({plain, dir / "odd.png"}, out.path());
              }),
              "“odd.png”不是可读取的图片，请选择 PNG、JPG、JPEG 或 WEBP 图片。");

    std::string junk(7 * 1024 * 1024, 'x');
    files::write_bytes(dir / "junk.png", junk);
    EXPECT_EQ(error_of([&] { ImageGenerationClient::_prepare_references({dir / "junk.png"}, out.path()); }),
              "“junk.png”不是可读取的图片，请选择 PNG、JPG、JPEG 或 WEBP 图片。");
    EXPECT_EQ(error_of([&] { ImageGenerationClient::_prepare_references({dir / "gone.png"}, out.path()); }),
              "没有找到选择的参考图。");
}

// The shared table of files as references of a request: pictures go (the big photo as a copy read at the
// service's size), everything else is refused with the message every route gives.
TEST(ImageReferences, EveryPictureCaseGoesOrIsRefusedBeforeAnythingIsSent) {
    TempDir dir;
    TempDir out;
    for (const test::PictureCase& c : test::picture_cases()) {
        const fs::path file = dir / c.name;
        files::write_bytes(file, c.bytes);
        std::vector<fs::path> prepared;
        const std::string error =
            error_of([&] { prepared = ImageGenerationClient::_prepare_references({file}, out.path()); });
        if (c.stored_extension.empty()) {
            // The window refuses a wrong extension before; the client looks at the content only.
            if (c.refusal.find("{name}") != std::string::npos) {
                EXPECT_EQ(error, test::refusal_for(c, c.name)) << c.label;
            }
            continue;
        }
        ASSERT_EQ(prepared.size(), 1u) << c.label << ": " << error;
        const QSize size = image_size(prepared[0]);
        EXPECT_LE(std::max(size.width(), size.height()), ImageGenerationClient::MAX_REFERENCE_LONG_SIDE)
            << c.label;
    }
}

// Gives each test a fake service, a private temporary folder and a client. Declaration order
// matters: the fake must exist before its address is read, and the folder before TMPDIR points to
// it. The key has blanks around it and the base address a trailing slash, so the tests also show
// that neither reaches the request.
class ImageClientTest : public ::testing::Test {
protected:
    test::FakeImageService fake;
    TempDir tmp;
    EnvGuard tmpdir{"TMPDIR", tmp.path().string()};
    ImageGenerationClient client{"  " + KEY + " ", direct(fake.base_url() + "/")};

    bool temp_folders_left() const {
        for (const auto& e : fs::directory_iterator(tmp.path())) {
            if (e.path().filename().string().rfind("pelmora_refs_", 0) == 0) {
                return true;
            }
        }
        return false;
    }
};

TEST_F(ImageClientTest, GenerationsRequest) {
    fake.reply_with_image("PNGBYTES");
    // Both references are blank and are dropped, so the request goes to generations and not to
    // edits. The prompt loses its outer spaces, and with no size given 1536x864 is sent.
    EXPECT_EQ(client.generate("  一只猫  ", {"", "  "}), "PNGBYTES");
    auto requests = fake.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].path, "/v1/images/generations");
    // Compared as text, so the field order, the spaces after colons and commas and the unescaped
    // Chinese characters are part of the check.
    EXPECT_EQ(requests[0].body,
              "{\"model\": \"gpt-image-2\", \"prompt\": \"一只猫\", \"size\": \"1536x864\", \"n\": 1}");
    EXPECT_EQ(requests[0].headers["authorization"], "Bearer " + KEY);
    EXPECT_EQ(requests[0].headers["content-type"], "application/json");
    EXPECT_EQ(requests[0].headers["user-agent"], "Pelmora/0.1");
    EXPECT_EQ(requests[0].headers["connection"], "close");
}

TEST_F(ImageClientTest, EditsRequestCarriesReferencesAndCleansUp) {
    TempDir refs;
    fs::path a = make_image(refs / "a.png", 64, 32, "PNG");
    // A quote or line break inside a form part's filename would end the quoted value or the header
    // line early. These characters must be dropped and the rest of the name kept.
    fs::path odd = make_image(refs / "we\"ird\r\nname.png", 16, 16, "PNG");
    // Just over the long-side limit: the copy is 2048 wide and 100 * 2048 / 2100 = 97.52 high,
    // rounded to 98.
    fs::path big = make_image(refs / "big.jpg", 2100, 100, "JPG");
    fs::path photo = make_image(refs / "photo.png", 16, 16, "JPG");
    fake.reply_with_image("EDITED");
    EXPECT_EQ(client.generate("换成夜景", {a, "", odd, big, photo}, "864x1536"), "EDITED");
    auto req = fake.requests().at(0);
    EXPECT_EQ(req.path, "/v1/images/edits");
    std::string type = req.headers["content-type"];
    ASSERT_EQ(type.rfind("multipart/form-data; boundary=----Pelmora", 0), 0u);
    std::string boundary = type.substr(type.find('=') + 1);
    EXPECT_EQ(boundary.size(), 11u + 32u);
    std::map<std::string, std::string> fields;
    std::vector<test::FormPart> images;
    for (const auto& part : req.parts) {
        if (part.name == "image[]") {
            images.push_back(part);
        } else {
            EXPECT_TRUE(part.filename.empty());
            fields[part.name] = part.content;
        }
    }
    EXPECT_EQ(fields,
              (std::map<std::string, std::string>{
                  {"model", "gpt-image-2"}, {"n", "1"}, {"prompt", "换成夜景"}, {"size", "864x1536"}}));
    ASSERT_EQ(images.size(), 4u);
    EXPECT_EQ(images[0].filename, "a.png");
    EXPECT_EQ(images[0].content_type, "image/png");
    EXPECT_EQ(images[0].content, files::read_bytes(a));
    EXPECT_EQ(images[1].filename, "weirdname.png");
    EXPECT_EQ(images[2].filename, "reference_3.jpg"); // numbered among the non-blank references
    EXPECT_EQ(images[2].content_type, "image/jpeg");
    EXPECT_EQ(QImage::fromData(reinterpret_cast<const uchar*>(images[2].content.data()),
                               static_cast<int>(images[2].content.size()))
                  .size(),
              QSize(2048, 98));
    EXPECT_EQ(images[3].filename, "photo.png");
    EXPECT_EQ(images[3].content_type, "image/jpeg"); // the type of the bytes sent, not of the name
    EXPECT_FALSE(temp_folders_left());
    EXPECT_TRUE(fs::exists(big)); // the user's files stay

    fake.set_reply(500, "{}");
    error_of([&] { client.generate("再来", {a}); });
    EXPECT_FALSE(temp_folders_left());
}

TEST_F(ImageClientTest, RefusalsBeforeAnyRequest) {
    // Six entries, one of them blank, leave five, one over the limit of 4. None of these files is
    // created here, so the count has to be checked before the files are looked at.
    std::vector<fs::path> five{"1.png", "2.png", "", "3.png", "4.png", "5.png"};
    EXPECT_EQ(error_of([&] { client.generate("猫", five); }), "一次最多上传4张参考图，请减少后重试。");
    EXPECT_EQ(error_of([&] { client.generate(" \u3000 "); }), "请先填写图片描述。");
    ImageGenerationClient keyless("  ", direct(fake.base_url()));
    EXPECT_EQ(error_of([&] { keyless.generate("猫"); }), "尚未配置快连图像生成密钥。");
    EXPECT_TRUE(fake.requests().empty());
    EXPECT_FALSE(temp_folders_left());
}

TEST_F(ImageClientTest, ReplyAndStatusMapping) {
    struct Case {
        int status;
        std::string body;
        std::string message;
    };
    // The body can outrank the status: an Arrearage code under 500 and the bare text
    // insufficient_quota under 429 both mean an empty balance, while an ordinary 429 means too
    // many requests. The last two rows hold damaged base64: one with a line break inside, the
    // other 7 characters long where padded base64 comes in groups of four.
    const std::vector<Case> cases{
        {429, R"({"error": {"message": "slow down"}})", "当前生图请求较多，请稍等片刻再试。"},
        {500, R"({"error": {"code": "Arrearage"}})", "快连余额不足，暂时无法生成图片。"},
        {429, "insufficient_quota", "快连余额不足，暂时无法生成图片。"},
        {401, "{}", "快连密钥无效或没有GPT Image 2调用权限。"},
        {400, R"({"error": {"code": "invalid_api_key"}})", "快连密钥无效或没有GPT Image 2调用权限。"},
        {400, R"({"error": {"type": "moderation_blocked"}})", "图片描述未通过安全检查，请调整描述后重试。"},
        {502, "<html>bad gateway</html>", "图片生成暂时失败（错误502），本次不会计入成功张数。"},
        {200, "not json", "生图线路连接中断，请检查网络后重试；已填写的提示词不会丢失。"},
        {200, R"({"data": []})", "生图接口没有返回图片，请稍后重试。"},
        {200, R"({"data": [{"b64_json": ""}]})", "生图接口没有返回可读取的图片。"},
        {200, R"({"data": [{"b64_json": "UE5H\nR0JZ"}]})", "返回的图片数据不完整，请重新生成。"},
        {200, R"({"data": [{"b64_json": "UE5HR0J"}]})", "返回的图片数据不完整，请重新生成。"},
    };
    for (const auto& c : cases) {
        fake.set_reply(c.status, c.body);
        EXPECT_EQ(error_of([&] { client.generate("猫"); }), c.message) << c.status << " " << c.body;
    }
}

TEST_F(ImageClientTest, ResultUrlIsDownloadedWithoutTheKey) {
    fake.put_file("out.png", "IMAGEDATA");
    fake.set_reply(200, json_text::dumps(Json{{"data", {{{"url", fake.root_url() + "/files/out.png"}}}}}));
    EXPECT_EQ(client.generate("猫"), "IMAGEDATA");
    auto requests = fake.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].method, "GET");
    // An address taken from a reply may lead to another host, so the download goes out without the
    // service's key.
    EXPECT_EQ(requests[1].headers.count("authorization"), 0u);
    EXPECT_EQ(requests[1].headers["user-agent"], "Pelmora/0.1");

    // Plain http to anything but this machine is never fetched; a missing file is a download failure.
    for (std::string url :
         {"http://0.0.0.0:" + fake.root_url().substr(fake.root_url().rfind(':') + 1) + "/files/out.png",
          std::string("file:///etc/passwd"), fake.root_url() + "/files/missing.png"}) {
        fake.set_reply(200, json_text::dumps(Json{{"data", {{{"url", url}}}}}));
        EXPECT_EQ(error_of([&] { client.generate("猫"); }), "生成成功，但图片下载失败，请重新尝试。") << url;
    }
    EXPECT_EQ(fake.requests().size(), 6u); // three posts, plus only the loopback download
}

TEST_F(ImageClientTest, CancelStopsAWaitingRequestAndRemovesTheCopies) {
    TempDir refs;
    fs::path big = make_image(refs / "big.png", 2500, 10, "PNG");
    fake.hang();
    // Cancels only once the fake has recorded the request. Cancelling earlier would test the
    // refusal of a new call and not the interruption of one that waits for its reply.
    std::thread canceller([&] {
        while (fake.requests().empty()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        client.cancel();
    });
    try {
        client.generate("猫", {big});
        ADD_FAILURE() << "no cancellation";
    } catch (const ImageGenerationCancelled& e) {
        EXPECT_STREQ(e.what(), "已停止生成图片。");
    }
    canceller.join();
    EXPECT_FALSE(temp_folders_left());
    // A cancelled client refuses every later call, before sending anything.
    fake.release();
    // The fake could answer again by now, so the exception comes from the client's lasting
    // cancelled state and not from a stalled service.
    EXPECT_THROW(client.generate("猫"), ImageGenerationCancelled);
    EXPECT_EQ(fake.requests().size(), 1u);
}

TEST(ImageCredentials, UserKeyFirstThenBackendKey) {
    auto vault = std::make_shared<credential_vault::InMemoryVault>();
    credential_vault::set_vault_for_tests(vault);
    // Unset, so that once the stored key is deleted no user key can come from the environment and
    // the backend key gets its turn.
    EnvGuard user_env("GPT_IMAGE_2_API_KEY", std::nullopt);
    EnvGuard backend("PELMORA_IMAGE_BACKEND_KEY", "  backend-key-0123456789  ");
    ImageGenerationCredentialResolver resolver;
    resolver.credential_service().save_api_key("user-key-0123456789abcdef", "gpt_image");
    auto route = resolver.resolve();
    ASSERT_TRUE(route);
    EXPECT_EQ(route->api_key, "user-key-0123456789abcdef");
    EXPECT_EQ(route->source, "user");
    resolver.credential_service().delete_api_key("gpt_image");
    route = resolver.resolve();
    ASSERT_TRUE(route);
    EXPECT_EQ(route->api_key, "backend-key-0123456789");
    EXPECT_EQ(route->source, "backend");
    {
        EnvGuard none("PELMORA_IMAGE_BACKEND_KEY", "   ");
        EXPECT_FALSE(resolver.resolve().has_value());
    }
    credential_vault::set_vault_for_tests(nullptr);
}
