/*
 * Prepares everything an image generation window needs in a test, with the settings file,
 * credential vault, project folder, message boxes and image host replaced by test versions. A test
 * can store a key and queue a reply, opens a window whose reference checks have finished, runs a
 * generation to its end, and then inspects the files on disk and the recorded messages. The vault,
 * credential service and prompter are held by shared pointers, so the fixture looks at the same
 * objects the windows use. The waiting helpers run the event loop on the calling thread.
 */
#pragma once

#include "fakes/fake_image_service.h"
#include "platform/credential_vault.h"
#include "platform/settings_store.h"
#include "services/ai/ai_credential_service.h"
#include "services/ai/image_generation_client.h"
#include "services/project/project_context.h"
#include "support/test_support.h"
#include "ui/storyboard/image_generation_dialog.h"
#include "ui_shell/dialog_test_support.h"

#include <QBuffer>
#include <QImage>
#include <QPlainTextEdit>

#include <gtest/gtest.h>

#include <deque>
#include <filesystem>
#include <memory>
#include <ostream>
#include <string>

// Readable failure output for the windows' texts.
inline void PrintTo(const QString& text, std::ostream* os) {
    *os << '"' << text.toStdString() << '"';
}

namespace zorvan::test {

// The fake prompter, answering save choosers from a queue as well.
class MediaPrompter : public FakePrompter {
public:
    std::vector<QString> save_requests; // "title|proposed path|filter"
    std::deque<QString> save_paths;     // answers; an empty queue cancels

    // The request is recorded before the queue is looked at, so a cancelled chooser is listed too.
    // With save_paths holding a.png and b.png, three calls return a.png, b.png and an empty
    // string, and save_requests has three entries.
    QString save_file(QWidget*, const QString& title, const QString& start_path,
                      const QString& filter) override {
        save_requests.push_back(title + "|" + start_path + "|" + filter);
        if (save_paths.empty()) {
            return {};
        }
        QString chosen = save_paths.front();
        save_paths.pop_front();
        return chosen;
    }
};

// A project folder, a temporary settings file, an in-memory vault, the loopback image service as the
// image relay and a prompter that records every box.
class MediaTest : public ::testing::Test {
protected:
    // Declaration order is construction order here: local needs dir, host needs the URL of the
    // running images service, credentials needs vault, and scoped needs prompter. Destruction runs
    // in reverse, so dir outlives everything that points into it.
    TempDir dir;
    FakeImageService images;
    EnvGuard local{"LOCALAPPDATA", (dir / "local").string()};
    EnvGuard host{"PELMORA_HOST_GPT_IMAGE", images.base_url()};
    EnvGuard backend{ImageGenerationCredentialResolver::BACKEND_ENVIRONMENT_NAME, std::nullopt};
    EnvGuard env_key{"GPT_IMAGE_2_API_KEY", std::nullopt};
    EnvGuard proxy{"PELMORA_USE_SYSTEM_PROXY", "0"};
    // SetUp installs this same instance as the vault for tests, so keys saved through credentials
    // are also in the vault that other code is given.
    std::shared_ptr<credential_vault::InMemoryVault> vault =
        std::make_shared<credential_vault::InMemoryVault>();
    std::shared_ptr<AiCredentialService> credentials = std::make_shared<AiCredentialService>(vault);
    std::shared_ptr<MediaPrompter> prompter = std::make_shared<MediaPrompter>();
    ScopedPrompter scoped{prompter};
    ProjectContext project;

    static constexpr const char* USER_KEY = "sk-user-0123456789abcdefghij";

    void SetUp() override {
        settings_store::set_file_for_tests(dir / "settings.ini");
        credential_vault::set_vault_for_tests(vault);
        project.project_id = "PRJ_0123456789AB";
        project.name = "测试项目";
        project.root = dir / "project";
        project.db_path = project.root / "project.db";
        // Only the folder is created; db_path is just a name, and no database file is made here.
        std::filesystem::create_directories(project.root);
    }

    // GoogleTest calls this before the members are destroyed, so the global vault and settings
    // path are cleared while dir still exists. It also runs after a skipped SetUp.
    void TearDown() override {
        credential_vault::set_vault_for_tests(nullptr);
        settings_store::set_file_for_tests({});
    }

    void save_user_key() { credentials->save_api_key(USER_KEY, "gpt_image"); }

    // Each call builds a new resolver, but all of them share the one credentials object that
    // save_user_key writes to.
    ImageGenerationCredentialResolver resolver() const {
        return ImageGenerationCredentialResolver(credentials);
    }

    // PNG bytes of a plain picture.
    static std::string png_bytes(int width = 48, int height = 32, QColor colour = QColor(40, 120, 200)) {
        QImage image(width, height, QImage::Format_RGB32);
        image.fill(colour);
        QByteArray bytes;
        QBuffer buffer(&bytes);
        buffer.open(QIODevice::WriteOnly);
        image.save(&buffer, "PNG");
        // The conversion goes by length, so the zero bytes inside a PNG survive.
        return bytes.toStdString();
    }

    // A picture file inside the project (or anywhere), returned as an absolute path.
    QString write_image(const std::string& relative, int width = 48, int height = 32) {
        // An absolute argument replaces project.root under the / operator, which is how a picture
        // can land outside the project.
        const auto path = project.root / relative;
        std::filesystem::create_directories(path.parent_path());
        const std::string bytes = png_bytes(width, height);
        FILE* out = std::fopen(path.c_str(), "wb");
        std::fwrite(bytes.data(), 1, bytes.size(), out);
        std::fclose(out);
        return QString::fromStdString(path.string());
    }

    std::unique_ptr<ImageGenerationDialog>
    make_window(const QString& prompt = QStringLiteral("人物五官母版，纯色背景"),
                const QStringList& references = {}, const QString& asset_type = QStringLiteral("CHARACTER"),
                bool can_bind = true, const QString& asset_name = QStringLiteral("林晚")) {
        auto window = std::make_unique<ImageGenerationDialog>(project, prompt, references, asset_name,
                                                              asset_type, can_bind, resolver());
        settle(*window);
        return window;
    }

    // Runs the event loop until the window's reference checks (off the GUI thread) have been taken in.
    static void settle(ImageGenerationDialog& window) {
        // A failed wait is recorded without ending the test, so make_window still returns its
        // window.
        EXPECT_TRUE(spin_until([&] { return !window.checking_references(); }));
    }

    // set_references, and its check taken in.
    static void add_references(ImageGenerationDialog& window, const QStringList& paths) {
        window.set_references(paths);
        // The check has to be pending as soon as set_references returns; otherwise settle could
        // succeed at once without having waited for anything.
        EXPECT_TRUE(window.checking_references());
        settle(window);
    }

    // Starts a request and runs the event loop until its worker has finished.
    static void generate(ImageGenerationDialog& window) {
        window.start_generation();
        // A request that was turned down immediately stops here instead of passing the wait below.
        // ASSERT leaves only this helper, so the calling test carries on after a failure.
        ASSERT_TRUE(window.is_running());
        ASSERT_TRUE(spin_until([&] { return !window.is_running(); }));
    }

    // Lists the direct entries without descending into subfolders. A missing folder gives an empty
    // list, and the order is unspecified, so tests should not rely on it.
    std::vector<std::filesystem::path> generated_files() const {
        std::vector<std::filesystem::path> found;
        const auto folder = project.root / "assets" / "generated_images";
        if (std::filesystem::is_directory(folder)) {
            for (const auto& entry : std::filesystem::directory_iterator(folder)) {
                found.push_back(entry.path());
            }
        }
        return found;
    }

    std::vector<QString> message_lines() const {
        std::vector<QString> lines;
        for (const auto& shown : prompter->messages) {
            lines.push_back(shown.title + "|" + shown.text);
        }
        return lines;
    }
};

} // namespace zorvan::test
