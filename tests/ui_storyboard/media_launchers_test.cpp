// The page's media launchers: image windows (the limit of three, the initial prompt and references,
// the missing-master refusal, binding to the target captured at opening, the navigation lock), the
// face-sculpt launch and write-back, and the theme-song window, against the loopback image service.
#include "asset_unit_fixture.h"

#include "core/text.h"
#include "fakes/fake_image_service.h"
#include "services/ai/image_generation_client.h"
#include "services/storyboard/storyboard_asset_service.h"
#include "ui/storyboard/face_sculpt_dialog.h"
#include "ui/storyboard/image_generation_dialog.h"
#include "ui/storyboard/theme_song_dialog.h"

#include <QAction>
#include <QBuffer>
#include <QImage>
#include <QMenu>
#include <QPointer>
#include <QProgressBar>
#include <QSlider>
#include <QUrl>

namespace zorvan::test {
namespace {

namespace fs = std::filesystem;

// Opens the page's image, face-sculpt and theme-song windows and checks what they leave behind in
// the window list, the message prompts and the engine's recorded calls. A test stores a workspace,
// makes the page on it, selects a unit row and then an asset, and opens a window by its button or
// by the page's own method. Image requests go to a fake service held by the fixture, while sculpt
// dialogs and the browser are replaced by callbacks that a test sets first and TearDown clears.
// Edits finish later, so results are read after waiting for them.
class MediaLauncherTest : public StoryboardAssetTest {
protected:
    // Members are built in the order they are declared, so this must stay above `host`, whose
    // value is this service's base address. All of them exist before SetUp runs, so the
    // environment is in place before a test makes its page.
    FakeImageService images;
    EnvGuard local{"LOCALAPPDATA", (dir / "local").string()};
    EnvGuard host{"PELMORA_HOST_GPT_IMAGE", images.base_url()};
    EnvGuard backend{ImageGenerationCredentialResolver::BACKEND_ENVIRONMENT_NAME, std::nullopt};
    EnvGuard env_key{"GPT_IMAGE_2_API_KEY", std::nullopt};
    EnvGuard proxy{"PELMORA_USE_SYSTEM_PROXY", "0"};

    void TearDown() override {
        // The runner is shared state outside the fixture, and the tests' lambdas capture their own
        // locals by reference. Those locals are gone once the test body returns, so a runner left
        // in place would reach into a dead stack frame when a later test opens a dialog.
        set_face_sculpt_runner_for_tests({});
        StoryboardAssetTest::TearDown();
    }

    void save_image_key() {
        AiCredentialService(vault).save_api_key("sk-user-0123456789abcdefghij", "gpt_image");
    }

    // Builds a one-colour PNG in memory. Tests compare these bytes with the files found on disk,
    // so a test that must recognise its own picture passes a colour of its own.
    static std::string picture_bytes(QColor colour = QColor(40, 120, 200)) {
        QImage picture(48, 32, QImage::Format_RGB32);
        picture.fill(colour);
        QByteArray bytes;
        // The buffer writes into `bytes` through the pointer, so `bytes` must be declared first
        // and outlive it.
        QBuffer buffer(&bytes);
        buffer.open(QIODevice::WriteOnly);
        picture.save(&buffer, "PNG");
        return bytes.toStdString();
    }

    // A decodable picture at `path` (created with its folders).
    static fs::path write_picture(const fs::path& path) {
        files::write_bytes(path, picture_bytes());
        return path;
    }

    // Episode 1: unit 1 plain, unit 2 rich (selected), unit 3 without bindings.
    std::unique_ptr<StoryboardWorkspacePage> page_on_rich_unit(Json dossier = dossier_with_linwan()) {
        Json bare = make_unit(3);
        bare["asset_bindings"] = Json::array();
        store_workspace(Json::array({make_episode(1, Json::array({make_unit(1), rich_unit(2), bare}))}),
                        std::move(dossier));
        auto page = make_page();
        // Table rows count from 0 and units from 1, so row 1 is unit 2, and row 2 is the unit
        // whose binding list is empty.
        shot_table(*page)->selectRow(1);
        return page;
    }

    static QString file_name(const QString& path) {
        return QString::fromStdString(fs::path(path.toStdString()).filename().string());
    }

    // Keeps the window's order and drops the folders, so a test can state which references were
    // loaded and in what order without knowing the project's temporary path.
    static std::vector<QString> reference_names(const ImageGenerationDialog& window) {
        std::vector<QString> names;
        for (const QString& path : window.references()) {
            names.push_back(file_name(path));
        }
        return names;
    }

    // Counts the recorded calls that begin with "bind:". rfind with position 0 can match at the
    // start of the text and nowhere else, so a call that merely contains the word further on is
    // not counted.
    long bind_calls() const {
        return std::count_if(engine->calls.begin(), engine->calls.end(),
                             [](const std::string& call) { return call.rfind("bind:", 0) == 0; });
    }
};

// ---- image windows ----

TEST_F(MediaLauncherTest, AFourthWindowIsRefusedUntilOneCloses) {
    auto page = page_on_rich_unit();
    select_asset(*page, "旧钥匙", "基础母版");
    ASSERT_TRUE(image_plugin_button(*page)->isEnabled());
    // Three clicks fill the limit exactly. The empty message list below shows that none of them
    // was refused.
    for (int i = 0; i < 3; ++i) {
        image_plugin_button(*page)->click();
    }
    std::vector<ImageGenerationDialog*> windows = media_windows(*page)->image_windows();
    ASSERT_EQ(windows.size(), 3u);
    EXPECT_TRUE(prompts->messages.empty());

    // Each window starts from the binding's paste-ready prompt with the ids shown as names.
    ImageGenerationDialog* first = windows[0];
    const Json& asset = *asset_panel(*page)->current_asset();
    // The expected text is composed from the selected binding by the same services, so a change of
    // the prompt's wording does not break this test. What is checked is that the window receives
    // that text, trimmed and with PROP_KEY shown by its name.
    const std::string expected = text::trim(StoryboardAssetService::sanitize_display_text(
        Json(StoryboardAssetService::compose_final_generation_prompt(asset)), Json{{"PROP_KEY", "旧钥匙"}}));
    // Without this an empty prompt in the window would equal an empty expectation, and the
    // comparison below would pass without proving anything.
    ASSERT_FALSE(expected.empty());
    EXPECT_EQ(test::named<QPlainTextEdit>(*first, "imagePrompt")->toPlainText().toStdString(), expected);
    EXPECT_TRUE(first->isVisible());
    EXPECT_FALSE(first->isModal());
    EXPECT_EQ(first->parentWidget(), page.get());
    EXPECT_TRUE(first->can_bind());
    // isVisibleTo asks whether the button would show whenever its window does, so the answer
    // depends on the button's own hidden state and not on the window being on the screen.
    EXPECT_TRUE(test::named<QPushButton>(*first, "primaryButton")->isVisibleTo(first));
    EXPECT_EQ(test::named<QPushButton>(*first, "primaryButton")->text(), "确认使用并绑定到：旧钥匙");

    image_plugin_button(*page)->click();
    EXPECT_EQ(media_windows(*page)->image_windows().size(), 3u);
    EXPECT_EQ(message_texts(),
              std::vector<QString>{"生图窗口已达上限|最多同时打开3个生图窗口，请关闭一个窗口后再打开新的。"});

    // A QPointer turns null when its object is destroyed, which lets the test observe the
    // deletion; the raw pointer in `windows` would just dangle.
    QPointer<ImageGenerationDialog> closed(windows[1]);
    test::named<QPushButton>(*closed, "imageClose")->click();
    // The place is free as soon as the window closes, before the object is deleted. The launcher
    // therefore counts open windows and not living objects.
    EXPECT_EQ(media_windows(*page)->image_windows().size(), 2u);
    // A finished window is deleted by the event loop (there is none running here).
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(closed.isNull());
    image_plugin_button(*page)->click();
    EXPECT_EQ(media_windows(*page)->image_windows().size(), 3u);
    // Still the one message from the refused fourth click: the count went 3, refused, 2 after the
    // close, and 3 again without a new message.
    EXPECT_EQ(prompts->messages.size(), 1u);
    EXPECT_EQ(bind_calls(), 0);
}

// Walks one state asset through three stages: no image on its master, which is refused; an image
// on the master, which gives one reference; and an image of its own as well, which gives two, its
// own before the master's.
TEST_F(MediaLauncherTest, AStateWithoutItsMastersImageIsRefusedThenTheMasterFollowsItsOwnImage) {
    auto page = page_on_rich_unit();
    select_asset(*page, "林晚的房间", "夜晚");
    image_plugin_button(*page)->click();
    EXPECT_EQ(
        message_texts(),
        std::vector<QString>{"缺少基础母版|“林晚的房间”是状态版资产，但对应的基础母版还没有参考图。请先生成"
                             "并绑定基础母版，再生成当前状态。"});
    EXPECT_TRUE(media_windows(*page)->image_windows().empty());

    select_asset(*page, "林晚的房间", "空间母版·正面");
    // The file goes to the asset selected at this moment, so the master must be current here and
    // the state is selected again afterwards. The edit is queued, which is why edits_over is
    // awaited before going on.
    asset_edits(*page)->bind_reference_file(
        QString::fromStdString(image("master.png").string())); // LOC_ROOM_1.png
    ASSERT_TRUE(edits_over(*page));
    select_asset(*page, "林晚的房间", "夜晚");
    image_plugin_button(*page)->click();
    ASSERT_EQ(media_windows(*page)->image_windows().size(), 1u);
    // The window checks its references in the background, so the list is read after that check
    // ends.
    ASSERT_TRUE(spin_until([&] { return !media_windows(*page)->image_windows()[0]->checking_references(); }));
    EXPECT_EQ(reference_names(*media_windows(*page)->image_windows()[0]),
              std::vector<QString>{"LOC_ROOM_1.png"});
    EXPECT_EQ(test::named<QLabel>(*media_windows(*page)->image_windows()[0], "imageInputText")->text(),
              "已自动加载1张参考图\nLOC_ROOM_1.png");

    asset_edits(*page)->bind_reference_file(
        QString::fromStdString(image("state.png").string())); // LOC_ROOM_2.png
    ASSERT_TRUE(edits_over(*page));
    select_asset(*page, "林晚的房间", "夜晚");
    image_plugin_button(*page)->click();
    // The window from the previous stage is still open, so the new one is at index 1.
    ASSERT_EQ(media_windows(*page)->image_windows().size(), 2u);
    ASSERT_TRUE(spin_until([&] { return !media_windows(*page)->image_windows()[1]->checking_references(); }));
    EXPECT_EQ(reference_names(*media_windows(*page)->image_windows()[1]),
              (std::vector<QString>{"LOC_ROOM_2.png", "LOC_ROOM_1.png"}));
    EXPECT_EQ(prompts->messages.size(), 1u);
}

TEST_F(MediaLauncherTest, SevenCandidatesGiveFourAndNothingOutsideTheProjectIsLoaded) {
    const fs::path reference = ctx.root / "assets" / "reference";
    // A sibling folder whose name starts with the project's: a string prefix test would let it in.
    const fs::path sibling = write_picture(fs::path(ctx.root.string() + "_other") / "own.png");
    const fs::path outside = write_picture(ctx.root.parent_path() / "escape.png");
    fs::create_directories(reference);
    // The link's own path lies inside the project while its target lies outside. A check on the
    // path as written would accept it; the path has to be resolved first.
    fs::create_symlink(outside, reference / "link.png");
    for (const char* name :
         {"d1.png", "d2.png", "d3.png", "d4.png", "d5.png", "d6.png", "d7.png", "lib.png"}) {
        write_picture(reference / name);
    }
    struct Dependency {
        const char* id;
        std::string path;
    };
    // Traced in order: the binding's own file is outside, DEP_A gives d1, B, C and D are refused,
    // E gives d2, F gives d3, G repeats d1 and H gives d4, which fills the four places before I, J
    // and K. Refused or repeated files must not use up a place: if G did, the list would end d3,
    // d1 and d4 would be lost.
    const std::vector<Dependency> dependencies{
        {"DEP_A", "assets/reference/d1.png"},
        {"DEP_B", "../escape.png"},
        {"DEP_C", "assets/reference/link.png"},
        {"DEP_D", "assets/reference/missing.png"},
        {"DEP_E", "assets/reference/d2.png"},
        {"DEP_F", (reference / "d3.png").string()}, // absolute, inside
        {"DEP_G", "assets/reference/d1.png"},       // the same file again
        {"DEP_H", "assets/reference/d4.png"},
        {"DEP_I", "assets/reference/d5.png"},
        {"DEP_J", "assets/reference/d6.png"},
        {"DEP_K", "assets/reference/d7.png"},
    };
    Json library = Json::array();
    Json depends_on = Json::array();
    for (const Dependency& dependency : dependencies) {
        library.push_back(Json{{"asset_id", dependency.id},
                               {"state_name", "基础母版"},
                               {"reference_image_path", dependency.path}});
        depends_on.push_back(Json{{"asset_id", dependency.id}, {"state_name", "基础母版"}});
    }
    // A stored binding replaces the library entry of its key; an entry without an id is not entered.
    library[0]["reference_image_path"] = "assets/reference/lib.png";
    library.push_back(Json{{"asset_id", " "}, {"state_name", "基础母版"}, {"reference_image_path", "x.png"}});
    Json unit = make_unit(1);
    // This is the entry that replaces DEP_A's library path, so d1.png is expected and lib.png must
    // not appear. The spaces around its state name mean the two keys match only when the name is
    // trimmed.
    unit["asset_bindings"].push_back(Json{{"asset_id", "DEP_A"},
                                          {"asset_type", "PROP"},
                                          {"name", "旧相册"},
                                          {"state_name", " 基础母版 "},
                                          {"reference_image_path", "assets/reference/d1.png"}});
    store_workspace(Json::array({make_episode(1, Json::array({unit}))}));
    // The library is added to a copy of the stored workspace and saved as a further revision. This
    // has to happen before make_page so that the page starts from the revision that holds it.
    Json workspace = *engine->get_current(ctx);
    workspace["asset_library"] = library;
    StoryDossierService().create_revision(ctx, "PRODUCTION", workspace, "分镜工作台", std::nullopt, true);
    auto page = make_page();

    const Json binding{{"asset_id", "PROP_ALBUM"},
                       {"asset_type", "PROP"},
                       {"name", "旧相册"},
                       {"state_name", "破损"},
                       {"reference_image_path", sibling.string()},
                       {"depends_on", depends_on}};
    const std::vector<fs::path> paths = media_windows(*page)->auto_reference_paths(binding);
    std::vector<std::string> names;
    for (const fs::path& path : paths) {
        EXPECT_TRUE(path.is_absolute());
        // The returned paths are resolved ones, so the folder is resolved too. A temporary folder
        // that is itself reached through a link would otherwise make equal places compare as
        // different.
        EXPECT_EQ(path.parent_path(), fs::canonical(reference));
        names.push_back(path.filename().string());
    }
    EXPECT_EQ(names, (std::vector<std::string>{"d1.png", "d2.png", "d3.png", "d4.png"}));
    EXPECT_TRUE(media_windows(*page)->auto_reference_paths(Json()).empty());
    EXPECT_TRUE(media_windows(*page)->auto_reference_paths(Json::object()).empty());
}

TEST_F(MediaLauncherTest, WithoutABindTargetTheWindowHasNoBindButtonAndBindsNothing) {
    save_image_key();
    images.reply_with_image(picture_bytes());
    auto page = page_on_rich_unit();
    // A binding that needs no image has no target; its button is disabled, the launcher still works.
    select_asset(*page, "街角", "基础状态");
    EXPECT_FALSE(image_plugin_button(*page)->isEnabled());
    // Calls the page directly because click() on a disabled button does nothing, and the test
    // would then open no window.
    page->open_image_plugin();
    // Without any selection the window opens empty.
    shot_table(*page)->selectRow(2);
    ASSERT_FALSE(asset_panel(*page)->current_asset().has_value());
    page->open_image_plugin();
    // This is a copy of the launcher's list, so both entries can still be used below after the
    // windows have left that list.
    const std::vector<ImageGenerationDialog*> windows = media_windows(*page)->image_windows();
    ASSERT_EQ(windows.size(), 2u);
    EXPECT_TRUE(test::named<QPlainTextEdit>(*windows[1], "imagePrompt")->toPlainText().isEmpty());
    for (ImageGenerationDialog* window : windows) {
        EXPECT_FALSE(window->can_bind());
        EXPECT_FALSE(test::named<QPushButton>(*window, "primaryButton")->isVisibleTo(window));
    }
    // Even an accepted image has nowhere to go.
    test::named<QPlainTextEdit>(*windows[0], "imagePrompt")->setPlainText(QStringLiteral("街角远景"));
    windows[0]->start_generation();
    ASSERT_TRUE(spin_until([&] { return !windows[0]->is_running(); }));
    ASSERT_FALSE(windows[0]->generated_path().isEmpty());
    // The accept button is hidden in this window, so the step behind it is called directly. The
    // window still closes, the engine sees no bind call, and the generated file remains on disk.
    windows[0]->accept_image();
    test::named<QPushButton>(*windows[1], "imageClose")->click();
    EXPECT_TRUE(media_windows(*page)->image_windows().empty());
    EXPECT_EQ(bind_calls(), 0);
    // The closed window can still be asked for its path because its deletion waits in the event
    // queue, which nothing here has run since. Handling deferred deletes before this line would
    // leave a dangling pointer.
    EXPECT_TRUE(fs::exists(windows[0]->generated_path().toStdString()));
}

TEST_F(MediaLauncherTest, AnImageAcceptedAfterTheSelectionMovedIsBoundToTheCapturedTarget) {
    save_image_key();
    const std::string bytes = picture_bytes(QColor(200, 60, 60));
    images.reply_with_image(bytes);
    // Both episodes hold a rich unit, so the place the user moves to also offers bindable assets.
    // A window that looked up its target at accept time would bind there without any error, and
    // the call check below would catch it.
    store_workspace(Json::array({make_episode(1, Json::array({make_unit(1), rich_unit(2)})),
                                 make_episode(2, Json::array({rich_unit(1)}))}));
    auto page = make_page();
    shot_table(*page)->selectRow(1);
    select_asset(*page, "旧钥匙", "基础母版");
    image_plugin_button(*page)->click();
    ASSERT_EQ(media_windows(*page)->image_windows().size(), 1u);
    ImageGenerationDialog* window = media_windows(*page)->image_windows()[0];
    window->start_generation();
    ASSERT_TRUE(spin_until([&] { return !window->is_running(); }));
    const QString generated = window->generated_path();
    ASSERT_FALSE(generated.isEmpty());
    EXPECT_EQ(files::read_bytes(generated.toStdString()), bytes);

    // The user goes to episode 2 and another asset before accepting.
    episode_combo(*page)->setCurrentIndex(1);
    ASSERT_TRUE(switched(*page));
    shot_table(*page)->selectRow(0);
    select_asset(*page, "林晚", "五官身份母版");
    // Taken after the move to episode 2, so the single change expected below belongs to the
    // binding and not to the navigation.
    const int changes = dossier_changes;
    test::named<QPushButton>(*window, "primaryButton")->click();
    ASSERT_TRUE(edits_over(*page));

    // The recorded call reads episode 1, unit 2, asset, state: the selection at opening, although
    // the page was showing episode 2, its first row and another asset at the click. The checks
    // after it show that the page also returns to that place.
    EXPECT_EQ(engine->calls.back(), "bind:1:2:PROP_KEY:基础母版");
    EXPECT_TRUE(media_windows(*page)->image_windows().empty());
    EXPECT_EQ(episode_combo(*page)->currentData().toInt(), 1);
    EXPECT_EQ(shot_router(*page)->current_unit()->at("unit_index"), 2);
    EXPECT_EQ(asset_panel(*page)->current_asset()->at("asset_id"), "PROP_KEY");
    EXPECT_EQ(asset_panel(*page)->current_asset()->at("preparation_status"), "BOUND");
    EXPECT_EQ(progress_label(*page)->text(), "参考图已保存到本项目，并自动绑定到所有复用位置。");
    EXPECT_EQ(dossier_changes, changes + 1);
    const Json stored = workspace()->at("episodes")[0]["units"][1]["asset_bindings"][2];
    EXPECT_EQ(stored["preparation_status"], "BOUND");
    EXPECT_EQ(files::read_bytes(ctx.root / stored["reference_image_path"].get<std::string>()), bytes);
    // The generated file stays where the window saved it.
    EXPECT_TRUE(fs::exists(generated.toStdString()));
}

TEST_F(MediaLauncherTest, TheNavigationLockIsHeldWhileAWindowRunsAndTheShutdownStopsIt) {
    save_image_key();
    auto page = page_on_rich_unit();
    // Collects each change of the lock in order. Exactly true and then false are expected after
    // the first run, so neither the idle window nor the refused close may emit anything.
    std::vector<bool> emitted;
    QObject::connect(page.get(), &StoryboardPageBase::navigation_lock_changed,
                     [&](bool locked) { emitted.push_back(locked); });
    select_asset(*page, "旧钥匙", "基础母版");
    image_plugin_button(*page)->click();
    image_plugin_button(*page)->click(); // an idle second window does not count
    ImageGenerationDialog* window = media_windows(*page)->image_windows()[0];

    // Must come before the click: a reply that arrived at once could end the run before the lock
    // and the refused close are checked.
    images.hang();
    test::named<QPushButton>(*window, "imageGenerateButton")->click();
    EXPECT_TRUE(generation_run(*page)->locked());
    // Closing during the request is refused; the window keeps counting.
    test::named<QPushButton>(*window, "imageClose")->click();
    EXPECT_EQ(message_texts(), std::vector<QString>{"正在生成图片|请等待当前图片生成完成后再关闭。"});
    EXPECT_EQ(media_windows(*page)->image_windows().size(), 2u);
    EXPECT_TRUE(generation_run(*page)->locked());

    test::named<QPushButton>(*window, "imageStopButton")->click();
    ASSERT_TRUE(spin_until([&] { return !window->is_running(); }));
    EXPECT_FALSE(generation_run(*page)->locked());
    EXPECT_EQ(emitted, (std::vector<bool>{true, false}));
    EXPECT_EQ(test::named<QLabel>(*window, "imageStatus")->text(), "状态：已停止生成｜本次不计入成功张数");

    // At quit the page stops the request and waits for its thread.
    test::named<QPushButton>(*window, "imageGenerateButton")->click();
    ASSERT_TRUE(generation_run(*page)->locked());
    page->shutdown(20000);
    ASSERT_NE(window->worker(), nullptr);
    // A wait of zero succeeds only for a thread that has already ended, so this proves that
    // shutdown itself waited for the worker.
    EXPECT_TRUE(window->worker()->wait(0));
    EXPECT_TRUE(window->worker()->stop_requested());
    // The thread is over, but the window learns of it through the event loop, so its running state
    // and the page's lock clear a little later.
    ASSERT_TRUE(spin_until([&] { return !window->is_running(); }));
    EXPECT_FALSE(generation_run(*page)->locked());
    images.release();
}

// ---- face sculpt ----

TEST_F(MediaLauncherTest, OnlyAnIdentityMasterWithAWriteTargetCanBeSculpted) {
    Json animal = rich_unit(4);
    animal["asset_bindings"][1]["character_kind"] = "ANIMAL";
    Json nameless = rich_unit(5);
    nameless["asset_bindings"][1]["asset_id"] = " ";
    nameless["asset_bindings"][4]["asset_id"] = " ";
    Json bare = make_unit(3);
    bare["asset_bindings"] = Json::array();
    store_workspace(
        Json::array({make_episode(1, Json::array({make_unit(1), rich_unit(2), bare, animal, nameless}))}));
    auto page = make_page();
    int runs = 0;
    // The runner stands in for showing the dialog. It counts its calls, and the count must stay 0
    // because every case below has to be refused before a dialog is opened.
    set_face_sculpt_runner_for_tests([&](FaceSculptDialog&) {
        ++runs;
        return static_cast<int>(QDialog::Rejected);
    });
    const QString refused = "当前不能捏脸|请先选择人物五官身份母版。状态版、场景和道具不能捏脸。";
    struct Case {
        int row;
        const char* name;
        const char* state;
        QString message;
    };
    // The rows are the order of the stored units: row 1 is the rich unit, row 2 has no bindings,
    // so no asset is selected there, row 3 has the animal and row 4 the blank ids. The last is the
    // right kind of asset but has nothing to write to, hence its different message.
    for (const Case& c : {Case{2, nullptr, nullptr, refused}, Case{1, "林晚", "雨夜湿发", refused},
                          Case{1, "林晚的房间", "夜晚", refused}, Case{1, "旧钥匙", "基础母版", refused},
                          Case{3, "林晚", "五官身份母版", refused},
                          Case{4, "林晚", "五官身份母版", "当前不能捏脸|没有找到可写入的人物母版。"}}) {
        prompts->messages.clear();
        shot_table(*page)->selectRow(c.row);
        if (c.name != nullptr) {
            select_asset(*page, c.name, c.state);
        }
        page->open_face_sculpt();
        EXPECT_EQ(message_texts(), std::vector<QString>{c.message}) << c.row << " " << (c.name ? c.name : "");
    }
    EXPECT_EQ(runs, 0);
    EXPECT_TRUE(std::none_of(engine->calls.begin(), engine->calls.end(),
                             [](const std::string& call) { return call.rfind("face_sculpt", 0) == 0; }));
}

TEST_F(MediaLauncherTest, ClosingTheDialogWritesNothing) {
    auto page = page_on_rich_unit();
    select_asset(*page, "林晚", "五官身份母版");
    const fs::path master = write_picture(dir / "master.png");
    asset_edits(*page)->bind_reference_file(QString::fromStdString(master.string()));
    ASSERT_TRUE(edits_over(*page));
    select_asset(*page, "林晚", "五官身份母版");
    ASSERT_TRUE(face_sculpt_button(*page)->isEnabled());
    // Copied after the master's picture is bound, so that edit is already part of it and any later
    // difference would come from the dialog.
    const Json before = *workspace();
    QString title;
    bool picture_shown = false;
    // Moved sliders are asked about at the close; dropping them writes nothing.
    prompts->save_choices = {Prompter::SaveChoice::Discard};
    // Acts as the user inside the dialog and returns its result. The click that opens the dialog
    // therefore comes back only after these steps, and the locals captured by reference are filled
    // when the checks run.
    set_face_sculpt_runner_for_tests([&](FaceSculptDialog& dialog) {
        title = dialog.windowTitle();
        EXPECT_TRUE(spin_until([&] { return !dialog.loading_preview(); }));
        picture_shown = !test::named<QLabel>(dialog, "faceSculptPreview")->pixmap().isNull();
        test::named<QSlider>(dialog, "face_shape")->setValue(0);
        test::named<QPushButton>(dialog, "faceSculptClose")->click();
        return dialog.result();
    });
    face_sculpt_button(*page)->click();
    EXPECT_EQ(title, "捏脸｜林晚");
    EXPECT_TRUE(picture_shown); // the master's bound image is the dialog's reference
    EXPECT_EQ(prompts->save_questions.size(), 1u);
    EXPECT_EQ(*workspace(), before);
    // rfind gives 0 when the text starts with the prefix, so "not 0" means that the last recorded
    // call is something other than a sculpt.
    EXPECT_NE(engine->calls.back().rfind("face_sculpt", 0), 0u);
    EXPECT_TRUE(prompts->messages.empty());
    EXPECT_TRUE(media_windows(*page)->image_windows().empty());
}

// A sculpt whose write fails loses nothing: the dialog opens again on the same master with the sliders
// the user applied, and the box is Chinese. So it is for a library's raw failure and for the database
// staying busy past its timeout, which the database layer already words for the user.
TEST_F(MediaLauncherTest, AFailedWriteOpensTheDialogAgainWithTheSliders) {
    // The checks look up the saved value by this dimension's key, while the slider is found by the
    // name face_shape. The test therefore relies on the first dimension being the one behind that
    // slider.
    const FaceSculptService::Dimension& face = FaceSculptService::DIMENSIONS()[0];
    for (const bool busy : {false, true}) {
        SCOPED_TRACE(busy ? "database busy" : "library failure");
        prompts->messages.clear();
        engine->sculpt_sliders.clear();
        auto page = page_on_rich_unit();
        select_asset(*page, "林晚", "五官身份母版");
        if (busy) {
            engine->busy_failures.insert("face_sculpt");
        } else {
            engine->system_failures["face_sculpt"] = "database is locked";
        }
        int opened = 0;
        // No opened dialog can be mistaken for this start value: the 0 expected later has to be
        // read from the second dialog's slider.
        int reopened_at = -1;
        // The first opening moves the slider and applies it into the prepared failure. The second
        // touches no slider, just notes where it stands, and removes the failure so that the same
        // click now succeeds.
        set_face_sculpt_runner_for_tests([&](FaceSculptDialog& dialog) {
            ++opened;
            if (opened == 1) {
                test::named<QSlider>(dialog, "face_shape")->setValue(0);
            } else {
                reopened_at = test::named<QSlider>(dialog, "face_shape")->value();
                engine->system_failures.clear();
                engine->busy_failures.clear();
            }
            test::named<QPushButton>(dialog, "faceSculptApply")->click();
            return dialog.result();
        });
        face_sculpt_button(*page)->click();
        // The second dialog opens after the failed write has been reported, not within the click.
        // The count shows that it ran and the idle queue shows that its own write has ended.
        ASSERT_TRUE(spin_until([&] { return opened == 2 && !edit_queue(*page).active(); }));
        ASSERT_TRUE(edits_over(*page));
        EXPECT_EQ(reopened_at, 0);
        // Both attempts are recorded, the failed one and the repeated one, and the last must carry
        // the slider value from the first dialog.
        ASSERT_EQ(engine->sculpt_sliders.size(), 2u);
        EXPECT_EQ(engine->sculpt_sliders.back().at(face.key), 0);
        ASSERT_EQ(prompts->messages.size(), 1u);
        EXPECT_EQ(prompts->messages[0].title, "捏脸没有保存");
        EXPECT_FALSE(prompts->messages[0].text.contains("database"));
        // Compares with the loop's flag, so the sentence about the busy database must appear in
        // the busy pass and must be absent in the other.
        EXPECT_EQ(prompts->messages[0].text.contains("项目数据库正被其他程序或任务占用"), busy);
        EXPECT_TRUE(prompts->messages[0].text.contains("仍保留在重新打开的捏脸窗口中"));
        EXPECT_EQ(progress_label(*page)->text(), "已把“林晚”的母版提示词按捏脸结果更新。");
    }
}

TEST_F(MediaLauncherTest, BothCommitsWriteBackAndOnlyOneOpensTheImageWindow) {
    const FaceSculptService::Dimension& face = FaceSculptService::DIMENSIONS()[0];
    for (const bool generate : {false, true}) {
        SCOPED_TRACE(generate ? "apply and generate" : "apply only");
        engine->calls.clear();
        auto page = page_on_rich_unit();
        select_asset(*page, "林晚", "五官身份母版");
        set_face_sculpt_runner_for_tests([&](FaceSculptDialog& dialog) {
            test::named<QSlider>(dialog, "face_shape")->setValue(0);
            (generate ? test::named<QPushButton>(dialog, "faceSculptGenerateButton")
                      : test::named<QPushButton>(dialog, "faceSculptApply"))
                ->click();
            return dialog.result();
        });
        const int changes = dossier_changes;
        face_sculpt_button(*page)->click();
        ASSERT_TRUE(edits_over(*page));

        // Just the start of the call is compared: episode 1, unit 2, character and state. Whatever
        // the record holds after that does not matter here.
        EXPECT_EQ(engine->calls.back().rfind("face_sculpt:1:2:CHR_LINWAN:五官身份母版", 0), 0u);
        EXPECT_EQ(engine->sculpt_sliders.back().at(face.key), 0);
        EXPECT_EQ(shot_router(*page)->current_unit()->at("unit_index"), 2);
        EXPECT_EQ(asset_panel(*page)->current_asset()->at("state_name"), "五官身份母版");
        EXPECT_EQ(progress_label(*page)->text(), "已把“林晚”的母版提示词按捏脸结果更新。");
        // Unlike binding a picture, which raises this count by one, a sculpt leaves it as it was.
        EXPECT_EQ(dossier_changes, changes);
        // The wordings are indexed by slider value: the slider was set to 0, so the first wording
        // must appear in the page's prompt and, in the second pass, in the image window's prompt
        // too. That also shows the window opens with the rewritten prompt and not the former one.
        const std::string wording = face.wordings[0];
        EXPECT_NE(asset_prompt(*page)->toPlainText().toStdString().find(wording), std::string::npos);
        const std::vector<ImageGenerationDialog*> windows = media_windows(*page)->image_windows();
        if (!generate) {
            EXPECT_TRUE(windows.empty());
            continue;
        }
        ASSERT_EQ(windows.size(), 1u);
        EXPECT_NE(test::named<QPlainTextEdit>(*windows[0], "imagePrompt")
                      ->toPlainText()
                      .toStdString()
                      .find(wording),
                  std::string::npos);
        EXPECT_TRUE(windows[0]->can_bind());
        test::named<QPushButton>(*windows[0], "imageClose")->click();
    }
}

TEST_F(MediaLauncherTest, ACharacterMissingFromTheDossierOpensWithTheMinimalDescriptorAndIsNotSaved) {
    Json dossier = dossier_with_linwan();
    // The unit's bindings still name the character, so the master can be selected and its dialog
    // opens, but the dossier has no record to write the result to.
    dossier["characters"] = Json::array();
    auto page = page_on_rich_unit(dossier);
    select_asset(*page, "林晚", "五官身份母版");
    QString shown_prompt;
    set_face_sculpt_runner_for_tests([&](FaceSculptDialog& dialog) {
        shown_prompt = test::named<QPlainTextEdit>(dialog, "faceSculptPrompt")->toPlainText();
        test::named<QPushButton>(dialog, "faceSculptApply")->click();
        return dialog.result();
    });
    // Read just before the click, so that any further episode read counts as a reload. A write
    // that changed nothing must leave both the page and its status line alone.
    const int reads = engine->get_episode_calls.load();
    const QString status = progress_label(*page)->text();
    face_sculpt_button(*page)->click();
    ASSERT_TRUE(edits_over(*page));
    EXPECT_FALSE(shown_prompt.isEmpty());
    EXPECT_EQ(message_texts(), std::vector<QString>{"捏脸没有保存|没有找到可捏脸的人物母版档案。"});
    EXPECT_EQ(engine->get_episode_calls.load(), reads); // the page was not reloaded
    EXPECT_EQ(progress_label(*page)->text(), status);
    EXPECT_TRUE(media_windows(*page)->image_windows().empty());
}

// ---- theme song ----

class ThemeSongFromThePageTest : public MediaLauncherTest {
protected:
    std::vector<QUrl> browsed;
    // A loopback address, so the dialog is not pointed at a public site; the tests also compare it
    // with the address the window or the browser receives.
    EnvGuard url{"PELMORA_THEME_SONG_URL", "http://127.0.0.1:9/create"};

    void SetUp() override {
        MediaLauncherTest::SetUp();
        // Records the address and reports success instead of opening a browser. The callback
        // captures the fixture, so TearDown has to clear it before the fixture is destroyed.
        set_theme_song_browser_for_tests([this](const QUrl& address) {
            browsed.push_back(address);
            return true;
        });
    }
    void TearDown() override {
        set_theme_song_browser_for_tests({});
        set_theme_song_web_engine_for_tests(std::nullopt);
        MediaLauncherTest::TearDown();
    }

    // Finds the entry by its visible text and gives null when the menu has none, so a caller must
    // check the result before using it.
    static QAction* menu_entry(StoryboardWorkspacePage& page) {
        for (QAction* action : storyboard_more_button(page)->menu()->actions()) {
            if (action->text() == "制作专属主题曲/BGM") {
                return action;
            }
        }
        return nullptr;
    }
};

TEST_F(ThemeSongFromThePageTest, OneWindowAtATimeFromTheMenuOrTheButton) {
    set_theme_song_web_engine_for_tests(true);
    store_workspace(Json::array());
    auto page = make_page();
    page->show();
    QAction* entry = menu_entry(*page);
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->toolTip(), "打开天谱乐网页，制作本剧专属主题曲或 BGM");

    entry->trigger();
    QPointer<ThemeSongWebDialog> first(media_windows(*page)->theme_song_dialog());
    ASSERT_FALSE(first.isNull());
    EXPECT_EQ(first->parentWidget(), page.get());
    EXPECT_EQ(first->page_url(), QUrl("http://127.0.0.1:9/create"));
    theme_song_button(*page)->click();
    EXPECT_EQ(media_windows(*page)->theme_song_dialog(), first.data());
    // Searching the page's children as well would reveal a second window that was created but that
    // the launcher does not report.
    EXPECT_EQ(page->findChildren<ThemeSongWebDialog*>().size(), 1);

    first->close();
    EXPECT_EQ(media_windows(*page)->theme_song_dialog(), nullptr);
    theme_song_button(*page)->click();
    ASSERT_NE(media_windows(*page)->theme_song_dialog(), nullptr);
    // `first` is null if the old window has been deleted and still points to it if not. The new
    // window differs from both, given that it was checked for null just above.
    EXPECT_NE(media_windows(*page)->theme_song_dialog(), first.data());
    EXPECT_TRUE(browsed.empty());
    media_windows(*page)->theme_song_dialog()->close();
}

TEST_F(ThemeSongFromThePageTest, WithoutTheWebEngineTheBrowserOpensEachTime) {
    set_theme_song_web_engine_for_tests(false);
    store_workspace(Json::array());
    auto page = make_page();
    theme_song_button(*page)->click();
    theme_song_button(*page)->click();
    // With no window to bring back, the second click is not swallowed: each click hands the
    // address to the browser again.
    EXPECT_EQ(browsed,
              (std::vector<QUrl>{QUrl("http://127.0.0.1:9/create"), QUrl("http://127.0.0.1:9/create")}));
    EXPECT_EQ(media_windows(*page)->theme_song_dialog(), nullptr);
}

} // namespace
} // namespace zorvan::test
