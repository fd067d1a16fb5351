/*
 * Drives the settings dialog through its widgets and slots, then checks what was stored, which
 * messages appeared and how the pages look. A SettingsEnv has to exist before the dialog, since it
 * swaps the process-wide vault and canvas hook and shields the test from outside variables. Tests
 * read stored values back through newly built services, not from the dialog. Messages arrive in
 * `env.prompter` as title, text and sometimes an icon name, joined by "|". Model listings talk to
 * local servers and finish through the event loop, so tests spin until the refresh button is
 * enabled again.
 */
#include "platform/credential_vault.h"
#include "services/ai/ai_credential_service.h"
#include "services/ai/ai_route_preference_service.h"
#include "services/ai/network_settings_service.h"
#include "services/ai/relay_model_preference_service.h"
#include "services/project/storage_settings_service.h"
#include "services/project/ui_theme_preference_service.h"
#include "support/named_child.h"
#include "ui/canvas/infinite_canvas_dialog.h"
#include "ui/shell/legal_documents.h"
#include "ui/shell/settings_dialog.h"
#include "ui_shell/dialog_test_support.h"

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStackedWidget>
#include <QTextBrowser>
#include <QTimer>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <gtest/gtest.h>
#include <httplib.h>
#include <thread>

using namespace zorvan;
namespace fs = std::filesystem;

namespace {

// Both keys are longer than the 20 characters with which the save test tells acceptable keys from
// refused ones.
const std::string KEY_A = "sk-aaaaaaaaaaaaaaaaaaaaaaaa";
const std::string KEY_B = "sk-bbbbbbbbbbbbbbbbbbbbbbbb";

// The buttons that share the object name `name`, in the order the dialog shows them.
QList<QPushButton*> buttons(const QObject& dialog, const char* name) {
    // The search goes down through nested widgets, so buttons on pages that are not showing are
    // found as well.
    return dialog.findChildren<QPushButton*>(QString::fromLatin1(name));
}

// The one of them whose text starts with `text` (a failed test when none does).
QPushButton* button(const QObject& dialog, const char* name, const QString& text) {
    for (QPushButton* found : buttons(dialog, name)) {
        // A prefix is enough, so the button may carry further words. If two buttons share the
        // prefix, the first one wins.
        if (found->text().startsWith(text)) {
            return found;
        }
    }
    ADD_FAILURE() << name << " " << text.toStdString();
    return nullptr;
}

// One user's settings: temporary settings file and per-user folder, an in-memory vault, no outside
// variable that would override a stored value, the canvas notice recorded instead of sent.
class SettingsEnv : public test::DialogFixture {
public:
    // The vault is shared between this fixture and the global slot, so a test can still lock it or
    // make it fail after the services have started to use it.
    SettingsEnv() : vault(std::make_shared<credential_vault::InMemoryVault>()) {
        credential_vault::set_vault_for_tests(vault);
        std::vector<std::string> names = {"PELMORA_AI_PROVIDER", "PELMORA_UI_THEME", "PELMORA_USE_SYSTEM_PROXY",
                                          "PELMORA_PROJECTS_DIR", "PELMORA_CANVAS_RESULTS_DIR", "APIKL_GPT_MODEL",
                                          "APIKL_GROK_MODEL", "DOGBEE_GPT_MODEL", "DOGBEE_CLAUDE_MODEL", "MIMO_MODEL"};
        // Key variables come from the provider table, so a provider added there is covered without
        // a change here.
        for (const auto& row : ai_providers()) {
            names.emplace_back(row.key_variable);
        }
        for (const auto& name : names) {
            // Held by pointer, so growth of the vector moves pointers and not guards. They last as
            // long as the fixture.
            guards.push_back(std::make_unique<test::EnvGuard>(name, std::nullopt));
        }
        // canvas_results_sync() gives access to the shared hook itself, so the old value has to be
        // copied before the next line overwrites it.
        original_sync = SettingsDialog::canvas_results_sync();
        // The hook captures `this`, so it must not outlive the fixture; the destructor puts the
        // old one back.
        SettingsDialog::canvas_results_sync() = [this](const std::string& folder) { synced.push_back(folder); };
        fs::create_directories(dir / "projects");
        fs::create_directories(dir / "canvas");
    }
    ~SettingsEnv() {
        credential_vault::set_vault_for_tests(nullptr);
        // Members are destroyed after this body, so the hook lets go of `synced` while that vector
        // still exists.
        SettingsDialog::canvas_results_sync() = original_sync;
    }
    // Asks a new service object for the key; nullopt means that no key was found for the provider.
    std::optional<std::string> key(const std::string& provider) { return AiCredentialService().get_api_key(provider); }
    void select_route(SettingsDialog& dialog, const std::string& route) {
        auto* routes = test::named<QComboBox>(dialog, "routeCombo");
        // Finds the item by its route id, not its visible label. An unknown id gives -1, which
        // would clear the selection. A real change emits the combo's signal, so the dialog reacts
        // as it would to a user's choice.
        routes->setCurrentIndex(routes->findData(QString::fromStdString(route)));
    }
    void set_folders(SettingsDialog& dialog, const fs::path& projects, const fs::path& canvas) {
        test::named<QLineEdit>(dialog, "projectRootEdit")->setText(QString::fromStdString(projects.string()));
        test::named<QLineEdit>(dialog, "canvasRootEdit")->setText(QString::fromStdString(canvas.string()));
    }

    std::shared_ptr<credential_vault::InMemoryVault> vault;
    std::vector<std::unique_ptr<test::EnvGuard>> guards;
    // Folders passed to the canvas notice, in call order. Empty means that no notice was sent.
    std::vector<std::string> synced;
    std::function<void(const std::string&)> original_sync;
};

} // namespace

// Each row shows how far a save gets: route key, model, AutoDL token, Agnes key, then route, proxy
// and theme, and last the folders. With a short Agnes key, for example, the bailian key and the
// AutoDL token are stored, but the provider stays "doubao", the theme "light" and the system proxy
// on.
TEST(SettingsDialogTest, SaveStopsAtTheFirstFailureAndKeepsEarlierSteps) {
    struct Case {
        const char* name;
        // The route to select, then the texts typed as its key, the AutoDL token and the Agnes
        // key. An empty string leaves that field blank.
        std::string route, key, autodl, agnes;
        bool same_folders;
        QString notified; // empty: saved
    } cases[] = {
        {"short route key", "dogbee_gpt", "short", "", "", false, "密钥无法保存|API密钥格式不正确。|warning"},
        {"model route without any key", "dogbee_gpt", "", "", "", false, "线路尚未配置|请先填写该线路的 API Key。|warning"},
        {"model route, no model chosen", "dogbee_gpt", KEY_A, "", "", false,
         "模型无法保存|模型ID不正确，请从模型列表中选择。|warning"},
        {"short AutoDL token", "bailian", KEY_A, "short", "", false, "AutoDL Token 无法保存|API密钥格式不正确。|warning"},
        {"short Agnes key", "bailian", KEY_A, KEY_B, "short", false, "Agnes API Key 无法保存|API密钥格式不正确。|warning"},
        {"same folder twice", "deepseek", KEY_A, KEY_B, KEY_B, true, ""},
        {"everything valid", "deepseek", KEY_A, KEY_B, KEY_A, false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new environment per row gives an empty vault, so a key saved by one row cannot satisfy
        // the next.
        SettingsEnv env;
        // No row selects this route, so a stored change of provider is visible.
        AiRoutePreferenceService().set_provider("doubao");
        SettingsDialog dialog;
        // The route comes before the key, because switching routes clears the key field.
        env.select_route(dialog, c.route);
        test::named<QLineEdit>(dialog, "apiKeyEdit")->setText(QString::fromStdString(c.key));
        test::named<QLineEdit>(dialog, "autodlKeyEdit")->setText(QString::fromStdString(c.autodl));
        test::named<QLineEdit>(dialog, "agnesKeyEdit")->setText(QString::fromStdString(c.agnes));
        // Theme and proxy are set to the opposite of what is expected after a failed save, so both
        // show whether that step ran.
        button(dialog, "themeChoice", QStringLiteral("暗夜模式"))->click();
        button(dialog, "proxyChoice", QStringLiteral("直连"))->click();
        env.set_folders(dialog, env.dir / "projects", env.dir / (c.same_folders ? "projects" : "canvas"));
        dialog._save();

        // The rows hold empty, 5-character or much longer keys. The value 20 separates them, but
        // the exact limit is not tested.
        const bool key_ok = c.key.size() >= 20;
        // This also holds for the row with no model chosen: the key step comes first, so the key
        // stays stored although the save then stops.
        EXPECT_EQ(env.key(c.route).has_value(), key_ok);
        // The three "dogbee_gpt" rows all end at the key or model step, so the token step is
        // reached with the other routes.
        const bool reached_autodl = key_ok && c.route != "dogbee_gpt";
        EXPECT_EQ(env.key("autodl").has_value(), reached_autodl && c.autodl.size() >= 20);
        EXPECT_EQ(env.key("agnes").has_value(), reached_autodl && c.autodl.size() >= 20 && c.agnes.size() >= 20);
        const bool reached_settings = reached_autodl && c.autodl.size() >= 20 && c.agnes.size() >= 20;
        // The row with the same folder twice counts as reached: its provider, proxy and theme are
        // stored even though the folder step then fails.
        EXPECT_EQ(AiRoutePreferenceService().get_provider(), reached_settings ? c.route : "doubao");
        EXPECT_EQ(NetworkSettingsService().use_system_proxy(), !reached_settings);
        EXPECT_EQ(UiThemePreferenceService().get_theme(), reached_settings ? "dark" : "light");
        if (c.same_folders) {
            ASSERT_EQ(env.prompter->notified.size(), 1u);
            EXPECT_TRUE(env.prompter->notified[0].startsWith(QStringLiteral("设置无法保存|")));
            EXPECT_TRUE(env.synced.empty());
            // result() is Rejected until the dialog is accepted, so this shows that the failed
            // save did not accept it.
            EXPECT_NE(dialog.result(), QDialog::Accepted);
        } else if (!c.notified.isEmpty()) {
            // Comparing the whole vector also proves that there was just one message.
            EXPECT_EQ(env.prompter->notified, std::vector<QString>{c.notified});
            EXPECT_NE(dialog.result(), QDialog::Accepted);
        } else {
            EXPECT_TRUE(env.prompter->notified.empty());
            EXPECT_EQ(StorageSettingsService().canvas_results_root(), env.dir / "canvas");
            // Exactly one notice, carrying the canvas folder and not the projects folder.
            EXPECT_EQ(env.synced, std::vector<std::string>{(env.dir / "canvas").string()});
            EXPECT_EQ(dialog.result(), QDialog::Accepted);
        }
    }
}

// A key typed for one route must not end up under another, and choosing a route that has no key
// must not replace the working one.
TEST(SettingsDialogTest, RouteSwitchClearsTheKeyAndKeylessRouteKeepsTheFixedRoute) {
    SettingsEnv env;
    AiRoutePreferenceService().set_provider("doubao");
    AiCredentialService().save_api_key(KEY_B, "doubao");
    SettingsDialog dialog;
    EXPECT_EQ(test::named<QComboBox>(dialog, "routeCombo")->currentData().toString(),
              QStringLiteral("doubao"));
    EXPECT_EQ(test::named<QLabel>(dialog, "engineStatus")->text(),
              QStringLiteral("当前：火山方舟（官方）｜密钥已配置"));
    // The stored key is not put into the field; the placeholder tells the user that it exists.
    EXPECT_EQ(test::named<QLineEdit>(dialog, "apiKeyEdit")->placeholderText(),
              QStringLiteral("已配置密钥（留空即可继续使用）"));

    env.select_route(dialog, "deepseek");
    test::named<QLineEdit>(dialog, "apiKeyEdit")->setText(QString::fromStdString(KEY_A));
    env.select_route(dialog, "bailian");
    // Going back to the first route does not bring the typed key back; the next check expects an
    // empty field.
    env.select_route(dialog, "deepseek");
    EXPECT_TRUE(test::named<QLineEdit>(dialog, "apiKeyEdit")->text().isEmpty());
    EXPECT_EQ(test::named<QLineEdit>(dialog, "apiKeyEdit")->placeholderText(),
              QStringLiteral("请粘贴该线路API密钥"));
    // isHidden() is used because the dialog has not been shown, and isVisible() would then be
    // false for every child.
    EXPECT_TRUE(test::named<QWidget>(dialog, "modelRow")->isHidden());

    env.set_folders(dialog, env.dir / "projects", env.dir / "canvas");
    button(dialog, "proxyChoice", QStringLiteral("代理"))->click();
    // "deepseek" is selected with a blank field and no stored key. The save is accepted and stores
    // the proxy and folder choices, while the provider stays "doubao". A model route without a key
    // stops the save instead, as the first test shows.
    dialog._save();
    EXPECT_EQ(dialog.result(), QDialog::Accepted);
    EXPECT_FALSE(env.key("deepseek").has_value());
    EXPECT_FALSE(env.key("bailian").has_value());
    EXPECT_EQ(AiRoutePreferenceService().get_provider(), "doubao");
    EXPECT_TRUE(NetworkSettingsService().use_system_proxy());
    EXPECT_EQ(StorageSettingsService().project_root(), env.dir / "projects");
}

TEST(SettingsDialogTest, ModelRoutesShowTheirStoredOrDefaultModel) {
    SettingsEnv env;
    // Stored before the dialog is built, and read back at the end of the test through the model
    // list.
    RelayModelPreferenceService().set_model("dogbee_claude", "claude-x");
    SettingsDialog dialog;
    struct Case {
        const char* route;
        bool has_default;
    } cases[] = {{"apikl", true}, {"apikl_grok", true}, {"mimo", true}, {"dogbee_gpt", false}};
    for (const auto& c : cases) {
        env.select_route(dialog, c.route);
        EXPECT_FALSE(test::named<QWidget>(dialog, "modelRow")->isHidden()) << c.route;
        if (c.has_default) {
            // Dereferenced without a check, so a row may set `has_default` only for a route that
            // has a default model.
            const QString model = QString::fromStdString(*default_model(c.route));
            EXPECT_EQ(test::named<QComboBox>(dialog, "modelCombo")->currentText(), model) << c.route;
            EXPECT_TRUE(test::named<QLabel>(dialog, "engineStatus")
                            ->text()
                            .endsWith(QStringLiteral("｜尚未配置密钥｜模型：") + model));
        } else {
            // No item is preselected when there is neither a stored nor a default model, so the
            // user has to choose one.
            EXPECT_EQ(test::named<QComboBox>(dialog, "modelCombo")->currentIndex(), -1);
            EXPECT_EQ(test::named<QLabel>(dialog, "engineStatus")->text(),
                      QStringLiteral("当前：DogBee GPT（中转）｜尚未配置密钥｜尚未选择模型"));
        }
    }
    env.select_route(dialog, "dogbee_claude");
    EXPECT_EQ(test::named<QComboBox>(dialog, "modelCombo")->currentText(), QStringLiteral("claude-x"));
}

// Runs one listing without a key and one with a typed key against a local relay, then saves twice:
// first with no model selected, then with one from the new list.
TEST(SettingsDialogTest, RelayModelListingFillsTheListAndReportsFailures) {
    SettingsEnv env;
    httplib::Server relay;
    std::string seen_auth;
    relay.Get("/v1/models", [&](const httplib::Request& req, httplib::Response& res) {
        // Runs on the server thread. The test reads `seen_auth` after join(), so the two accesses
        // cannot overlap.
        seen_auth = req.get_header_value("Authorization");
        res.set_content(R"({"data": [{"id": "gpt-5"}, {"id": "gpt-4o"}, {"id": "claude-3"}]})", "application/json");
    });
    // Binding comes before the thread starts, because the host variable needs the port.
    const int port = relay.bind_to_any_port("127.0.0.1");
    test::EnvGuard host{"PELMORA_HOST_DOGBEE_GPT", "http://127.0.0.1:" + std::to_string(port)};
    // Keeps the request to the local server from going through a system proxy.
    test::EnvGuard direct{"PELMORA_USE_SYSTEM_PROXY", "0"};
    std::thread serving([&] { relay.listen_after_bind(); });

    // This model is missing from the relay's reply, which later leaves the list without a
    // selection.
    RelayModelPreferenceService().set_model("dogbee_gpt", "gpt-old");
    SettingsDialog dialog;
    env.select_route(dialog, "dogbee_gpt");
    EXPECT_EQ(test::named<QComboBox>(dialog, "modelCombo")->currentText(), QStringLiteral("gpt-old"));

    // No typed and no stored key: the listing's own message.
    dialog._refresh_relay_models();
    // The button is disabled while a listing runs, so its being enabled marks the end.
    ASSERT_TRUE(
        test::spin_until([&] { return test::named<QPushButton>(dialog, "refreshModels")->isEnabled(); }));
    ASSERT_EQ(env.prompter->notified.size(), 1u);
    EXPECT_TRUE(env.prompter->notified[0].startsWith(QStringLiteral("模型连接测试失败|")));
    EXPECT_TRUE(env.prompter->notified[0].endsWith(QStringLiteral("|warning")));
    // A failed listing leaves the shown model alone.
    EXPECT_EQ(test::named<QComboBox>(dialog, "modelCombo")->currentText(), QStringLiteral("gpt-old"));

    // Nothing is stored for this route yet, so the bearer value checked below can only come from
    // the field.
    test::named<QLineEdit>(dialog, "apiKeyEdit")->setText(QString::fromStdString(KEY_A));
    dialog._refresh_relay_models();
    ASSERT_TRUE(
        test::spin_until([&] { return test::named<QPushButton>(dialog, "refreshModels")->isEnabled(); }));
    test::named<QComboBox>(dialog, "modelCombo")->hidePopup();
    // stop() makes the listen call return, without which join() would wait forever.
    relay.stop();
    serving.join();
    EXPECT_EQ(seen_auth, "Bearer " + KEY_A);
    ASSERT_EQ(env.prompter->notified.size(), 2u);
    // The reply holds three ids but two are counted: "claude-3" is left out for this GPT route.
    EXPECT_EQ(env.prompter->notified[1], QStringLiteral("线路连接成功|已读取 2 个可用模型，请选择后保存设置。"));
    ASSERT_EQ(test::named<QComboBox>(dialog, "modelCombo")->count(), 2);
    // The shown model is gone from the list: nothing is selected and saving stops at the model step.
    EXPECT_EQ(test::named<QComboBox>(dialog, "modelCombo")->currentIndex(), -1);
    env.set_folders(dialog, env.dir / "projects", env.dir / "canvas");
    dialog._save();
    EXPECT_TRUE(env.prompter->notified.back().startsWith(QStringLiteral("模型无法保存|")));
    // The key step precedes the model step, so the typed key is stored even though this save
    // failed.
    EXPECT_EQ(env.key("dogbee_gpt"), KEY_A);

    // Index 1 is "gpt-4o", as the list keeps the order of the reply: "gpt-5", then "gpt-4o".
    test::named<QComboBox>(dialog, "modelCombo")->setCurrentIndex(1);
    dialog._save();
    EXPECT_EQ(dialog.result(), QDialog::Accepted);
    EXPECT_EQ(RelayModelPreferenceService().get_model("dogbee_gpt"), "gpt-4o");
    EXPECT_EQ(AiRoutePreferenceService().get_provider(), "dogbee_gpt");
}

// A relay that accepts and never answers: the listing returns at once, the button waits for the answer,
// a second press starts nothing, and the failure is shown when the request ends.
TEST(SettingsDialogTest, ModelListingNeverHoldsTheWindow) {
    SettingsEnv env;
    test::StalledServer stalled;
    test::EnvGuard host{"PELMORA_HOST_APIKL", stalled.url()};
    // Every variable is set before the first listing starts: changing the environment while another
    // thread reads it can crash the process.
    test::EnvGuard agnes_host{"PELMORA_HOST_AGNES", stalled.url()};
    test::EnvGuard direct{"PELMORA_USE_SYSTEM_PROXY", "0"};
    SettingsDialog dialog;
    env.select_route(dialog, "apikl");
    test::named<QLineEdit>(dialog, "apiKeyEdit")->setText(QString::fromStdString(KEY_A));
    dialog._refresh_relay_models();
    EXPECT_FALSE(test::named<QPushButton>(dialog, "refreshModels")->isEnabled());
    // Pressed while the first request is still open. The total of two messages at the end, one per
    // service, shows that this call started no request of its own.
    dialog._refresh_relay_models();
    dialog._show_page(2); // the window goes on answering
    EXPECT_EQ(test::named<QStackedWidget>(dialog, "settingsStack")->currentIndex(), 2);
    EXPECT_TRUE(env.prompter->notified.empty());

    test::named<QLineEdit>(dialog, "agnesKeyEdit")->setText(QString::fromStdString(KEY_B));
    // The Agnes listing has its own button and status, and runs while the relay listing is still
    // waiting.
    dialog._refresh_agnes_models();
    EXPECT_FALSE(test::named<QPushButton>(dialog, "agnesRefresh")->isEnabled());
    EXPECT_EQ(test::named<QLabel>(dialog, "agnesStatus")->text(), QStringLiteral("正在读取视频模型……"));

    // Ends both waiting requests, which then report a failed connection.
    stalled.close();
    ASSERT_TRUE(test::spin_until([&] {
        return test::named<QPushButton>(dialog, "refreshModels")->isEnabled() &&
               test::named<QPushButton>(dialog, "agnesRefresh")->isEnabled();
    }));
    ASSERT_EQ(env.prompter->notified.size(), 2u);
    // The requests may end in either order. Sorting puts the Agnes message first, because its
    // Latin letter compares lower than a Chinese character.
    std::sort(env.prompter->notified.begin(), env.prompter->notified.end());
    EXPECT_TRUE(env.prompter->notified[0].startsWith(
        QStringLiteral("Agnes 模型读取失败|暂时无法连接 Agnes 生视频：")));
    EXPECT_TRUE(
        env.prompter->notified[1].startsWith(QStringLiteral("模型连接测试失败|暂时无法连接 快连 GPT：")));
    EXPECT_EQ(test::named<QLabel>(dialog, "agnesStatus")->text(), QStringLiteral("模型读取失败"));
}

// A dialog shorter than the API page scrolls the page instead of squeezing its rows: the model row keeps
// its height and its controls stay whole.
TEST(SettingsDialogTest, TheModelRowIsNeverClipped) {
    SettingsEnv env;
    SettingsDialog dialog;
    env.select_route(dialog, "apikl");
    dialog._show_page(1);
    dialog.show();
    // Makes the dialog too short for the API page. The events processed next apply the new layout
    // before anything is measured.
    dialog.resize(792, 520);
    QCoreApplication::processEvents();
    QWidget* row = test::named<QWidget>(dialog, "modelRow");
    // A row squeezed by its layout would be lower than its own minimum hint.
    EXPECT_GE(row->height(), row->minimumSizeHint().height());
    for (const char* name : {"modelCombo", "comboPopupButton", "refreshModels"}) {
        QWidget* control = test::named<QWidget>(dialog, name);
        // geometry() is relative to a widget's parent, so the comparison with the row's rect works
        // for direct children of the row.
        EXPECT_TRUE(row->rect().contains(control->geometry())) << control->metaObject()->className();
    }
}

// A keyring that cannot be read, or stayed locked, is not reported as a missing key: the dialog says which,
// what to do, and the system's own text after "详细信息：".
TEST(SettingsDialogTest, AnUnreadableOrLockedKeyringIsNotAMissingKey) {
    struct Case {
        const char* name;
        // Changes the vault after the key is saved and before the dialog reads it.
        std::function<void(credential_vault::InMemoryVault&)> make;
        // Expected status wording, then the start and the end of the notice. The text between
        // those two is left open.
        QString reason; // empty: the vault answered
        QString advice;
        QString detail;
    };
    const std::vector<Case> cases = {
        {"unreadable",
         [](auto& v) { v.fail_with("系统密钥环操作失败。", "org.freedesktop.DBus.Error.NoReply"); },
         "无法读取系统密钥环", "系统密钥环操作失败。请确认系统密钥环服务",
         "\n\n详细信息：org.freedesktop.DBus.Error.NoReply"},
        {"locked, prompt cancelled",
         [](auto& v) { v.set_locked(true, "org.freedesktop.Secret.Error.IsLocked"); }, "系统密钥环已锁定",
         "系统密钥环已锁定（解锁提示被取消或访问被拒绝）。请先解锁系统密钥环",
         "\n\n详细信息：org.freedesktop.Secret.Error.IsLocked"},
        {"open, nothing stored", [](auto& v) { v.remove("PELMORA_DEEPSEEK", "api_key"); }, "", "", ""},
    };
    for (const Case& c : cases) {
        SettingsEnv env;
        AiRoutePreferenceService().set_provider("deepseek");
        // Saved while the vault still works, so in the two failing cases a key really exists and
        // "not configured" would be a false report.
        AiCredentialService().save_api_key(KEY_A, "deepseek");
        c.make(*env.vault);
        SettingsDialog dialog;
        const QString notice = test::named<QLabel>(dialog, "keyringNotice")->text();
        // The control case: the vault answers but the key has been removed, so the ordinary
        // missing-key status appears and the notice stays hidden.
        if (c.reason.isEmpty()) {
            EXPECT_EQ(test::named<QLabel>(dialog, "engineStatus")->text(),
                      QStringLiteral("当前：DeepSeek（官方）｜尚未配置密钥"));
            EXPECT_TRUE(test::named<QLabel>(dialog, "keyringNotice")->isHidden()) << c.name;
            EXPECT_EQ(test::named<QLabel>(dialog, "autodlStatus")->text(), QStringLiteral("尚未配置"));
            continue;
        }
        EXPECT_EQ(test::named<QLabel>(dialog, "engineStatus")->text(),
                  QStringLiteral("当前：DeepSeek（官方）｜") + c.reason)
            << c.name;
        // No AutoDL or Agnes key was saved here, yet both show the vault's reason: without a
        // readable vault the dialog cannot tell whether they are missing.
        EXPECT_EQ(test::named<QLabel>(dialog, "autodlStatus")->text(), c.reason) << c.name;
        EXPECT_EQ(test::named<QLabel>(dialog, "agnesStatus")->text(), c.reason) << c.name;
        EXPECT_FALSE(test::named<QLabel>(dialog, "keyringNotice")->isHidden()) << c.name;
        // The notice includes text from the system, which must not be rendered as markup.
        EXPECT_EQ(test::named<QLabel>(dialog, "keyringNotice")->textFormat(), Qt::PlainText);
        EXPECT_TRUE(notice.startsWith(c.advice)) << c.name << ": " << notice.toStdString();
        EXPECT_TRUE(notice.contains("DEEPSEEK_API_KEY")) << c.name;
        EXPECT_TRUE(notice.endsWith(c.detail)) << c.name << ": " << notice.toStdString();
    }
}

// With ZORVAN_SCREENSHOT_DIR set: the API page over a locked keyring, for a person to look at.
TEST(SettingsDialogTest, LockedKeyringScreenshot) {
    const char* folder = std::getenv("ZORVAN_SCREENSHOT_DIR");
    // An empty value counts as unset, so the picture is not written to the root of the file
    // system.
    if (folder == nullptr || *folder == '\0') {
        GTEST_SKIP() << "ZORVAN_SCREENSHOT_DIR not set";
    }
    SettingsEnv env;
    env.vault->set_locked(true, "Cannot unlock the collection: the prompt was dismissed");
    SettingsDialog dialog;
    dialog._show_page(1);
    dialog.show();
    dialog.resize(792, 620);
    QCoreApplication::processEvents();
    // save() returns false when the file cannot be written, for example because the folder does
    // not exist, and the test then fails.
    EXPECT_TRUE(dialog.grab().save(QString::fromLocal8Bit(folder) + "/settings_locked_keyring.png"));
}

// Walks one dialog through its pages, proxy choice, folder chooser and legal documents, and ends
// with the canvas button, which closes it.
TEST(SettingsDialogTest, PagesFoldersLegalDocumentsAndCanvas) {
    SettingsEnv env;
    AiCredentialService().save_api_key(KEY_A, "autodl");
    UiThemePreferenceService().set_theme("dark");
    // Owns the dialog as its parent. Declared after `env`, it is destroyed first, so the dialog
    // goes while the test vault and hook are still in place.
    QWidget main;
    auto* dialog = new SettingsDialog(&main);
    EXPECT_EQ(dialog->windowTitle(), QStringLiteral("软件设置"));
    EXPECT_TRUE(button(*dialog, "themeChoice", QStringLiteral("暗夜模式"))->isChecked());
    EXPECT_EQ(test::named<QLineEdit>(*dialog, "autodlKeyEdit")->placeholderText(),
              QStringLiteral("已配置（留空继续使用）"));
    EXPECT_EQ(test::named<QLabel>(*dialog, "autodlStatus")->text(),
              QStringLiteral("已配置｜下次启动智能画布时生效"));
    EXPECT_EQ(test::named<QLabel>(*dialog, "agnesStatus")->text(), QStringLiteral("尚未配置"));
    const QList<QPushButton*> nav = buttons(*dialog, "settingsNavButton");
    ASSERT_EQ(nav.size(), 6);
    // Button i must open page i and be the one checked button, so the buttons and the stacked
    // pages have to stay in the same order.
    for (int i = 0; i < 6; ++i) {
        nav[i]->click();
        EXPECT_EQ(test::named<QStackedWidget>(*dialog, "settingsStack")->currentIndex(), i);
        for (int j = 0; j < 6; ++j) {
            EXPECT_EQ(nav[j]->isChecked(), i == j);
        }
    }
    dialog->_set_proxy_choice(false);
    EXPECT_EQ(test::named<QLabel>(*dialog, "proxyStatus")->text(),
              QStringLiteral("当前：直连模式（不走代理）"));
    EXPECT_TRUE(button(*dialog, "proxyChoice", QStringLiteral("直连"))->isChecked());
    EXPECT_FALSE(button(*dialog, "proxyChoice", QStringLiteral("代理"))->isChecked());

    // Folder chooser: a chosen folder replaces the field, cancelling changes nothing.
    const QString before = test::named<QLineEdit>(*dialog, "projectRootEdit")->text();
    // No folder is queued in the prompter yet, which stands for a cancelled chooser.
    dialog->_choose_storage_directory(test::named<QLineEdit>(*dialog, "projectRootEdit"),
                                      QStringLiteral("选择项目保存目录"));
    EXPECT_EQ(test::named<QLineEdit>(*dialog, "projectRootEdit")->text(), before);
    env.prompter->directories.push_back(QString::fromStdString((env.dir / "projects").string()));
    dialog->_choose_storage_directory(test::named<QLineEdit>(*dialog, "projectRootEdit"),
                                      QStringLiteral("选择项目保存目录"));
    EXPECT_EQ(test::named<QLineEdit>(*dialog, "projectRootEdit")->text(),
              QString::fromStdString((env.dir / "projects").string()));
    // The chooser opens at the folder that the field held, here in the first, cancelled call.
    EXPECT_EQ(env.prompter->directory_starts.front(), before);

    // Legal documents: one button each, in order, shown read-only as plain text.
    const auto& docs = legal::LEGAL_DOCUMENTS();
    const QList<QPushButton*> legal_buttons = buttons(*dialog, "legalDocumentButton");
    ASSERT_EQ(legal_buttons.size(), static_cast<int>(docs.size()));
    for (std::size_t i = 0; i < docs.size(); ++i) {
        EXPECT_EQ(legal_buttons[static_cast<int>(i)]->text(),
                  QStringLiteral("《%1》    查看").arg(QString::fromStdString(docs[i].first)));
    }
    QString shown_title, shown_text;
    // Armed before the click, because the click blocks while the viewer is open. The close button
    // at the end of the callback lets it return.
    QTimer::singleShot(0, [&] {
        auto* viewer = qobject_cast<LegalDocumentDialog*>(QApplication::activeModalWidget());
        ASSERT_NE(viewer, nullptr);
        shown_title = viewer->windowTitle();
        shown_text = test::named<QTextBrowser>(*viewer, "legalDocumentView")->toPlainText();
        EXPECT_TRUE(test::named<QTextBrowser>(*viewer, "legalDocumentView")->isReadOnly());
        test::named<QPushButton>(*viewer, "legalClose")->click();
    });
    // Uses the second document, so a button that always opened the first would be noticed.
    legal_buttons[1]->click();
    EXPECT_EQ(shown_title, QString::fromStdString(docs[1].first));
    EXPECT_EQ(shown_text, QString::fromStdString(docs[1].second));

    // The canvas button closes without saving and opens the canvas over the main window afterwards.
    QWidget* opened_over = nullptr;
    bool opened = false;
    // The opener captures local variables by reference, so it is cleared again further down,
    // before they go out of scope.
    set_infinite_canvas_opener_for_tests([&](QWidget* parent, const QString& address) {
        opened = true;
        opened_over = parent;
        EXPECT_TRUE(address.isEmpty());
    });
    // An unsaved change of theme; the stored "dark" at the end proves that the canvas button does
    // not save.
    button(*dialog, "themeChoice", QStringLiteral("标准浅色"))->click();
    test::named<QPushButton>(*dialog, "settingsCanvasButton")->click();
    EXPECT_EQ(dialog->result(), QDialog::Accepted);
    // Nothing has opened when click() returns. The canvas opens from a later pass of the event
    // loop, once the dialog has been accepted.
    EXPECT_FALSE(opened);
    ASSERT_TRUE(test::spin_until([&] { return opened; }));
    set_infinite_canvas_opener_for_tests({});
    // The parent must be the main window and not the dialog, which has already closed.
    EXPECT_EQ(opened_over, &main);
    EXPECT_EQ(UiThemePreferenceService().get_theme(), "dark");
    EXPECT_TRUE(env.synced.empty());
}
