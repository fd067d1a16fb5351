// The media windows of the step-7 page: the image-generation windows (at most three, each bound to the
// target captured when it opened), the face-sculpt dialog and the theme-song page.
#include "ui/storyboard/storyboard_media_windows.h"

#include "services/ai/image_generation_client.h"
#include "services/storyboard/assets/face_sculpt_service.h"
#include "services/storyboard/storyboard_asset_service.h"
#include "ui/shell/prompter.h"
#include "ui/shell/step_pages.h"
#include "ui/storyboard/face_sculpt_dialog.h"
#include "ui/storyboard/image_generation_dialog.h"
#include "ui/storyboard/storyboard_asset_panel.h"
#include "ui/storyboard/storyboard_engine.h"
#include "ui/storyboard/storyboard_exporter.h"
#include "ui/storyboard/storyboard_page_support.h"

#include <QPointer>

#include <algorithm>
#include <any>
#include <exception>
#include <map>

namespace zorvan {

namespace fs = std::filesystem;

using storyboard_ui::BASE_STATE;
using storyboard_ui::member;
using storyboard_ui::q;
using storyboard_ui::scalar_form;

namespace {

// The lookup key of a record: (trimmed asset id, trimmed state name; "基础状态" when it has none).
std::pair<std::string, std::string> reference_key(const Json& record) {
    std::string state = text::trim(scalar_form(member(record, "state_name")));
    // A blank state counts as the base state on both sides of the lookup. A dependency with
    // asset_id " A1 " and no state_name gives ("A1", "基础状态"), the same key as a record of A1 that
    // spells that state out.
    if (state.empty()) {
        state = BASE_STATE;
    }
    return {text::trim(scalar_form(member(record, "asset_id"))), state};
}

} // namespace

// ---- building ----

StoryboardMediaWindows::StoryboardMediaWindows(const ProjectContext& ctx, QWidget* host,
                                               std::shared_ptr<StoryboardEngine> engine,
                                               std::shared_ptr<AiCredentialService> credentials,
                                               const StoryboardAssetPanel* assets,
                                               const StoryboardExporter* exporter,
                                               std::function<const Json&()> dossier)
    : QObject(host), ctx_(ctx), host_(host), engine_(std::move(engine)), credentials_(std::move(credentials)),
      assets_(assets), exporter_(exporter), dossier_(std::move(dossier)) {
    setObjectName(QStringLiteral("storyboardMediaWindows"));
}

// The windows are the host's children and go after this part: nothing they emit then may reach it.
StoryboardMediaWindows::~StoryboardMediaWindows() {
    // Cuts the connections from each live window to this object. A window that is already
    // destroyed reads as null through its QPointer and is passed over.
    for (const QPointer<ImageGenerationDialog>& window : image_windows_) {
        if (window) {
            disconnect(window, nullptr, this, nullptr);
        }
    }
}

void StoryboardMediaWindows::inform(const QString& title, const QString& text) {
    prompter().message(host_, Prompter::Icon::Information, title, text);
}

bool StoryboardMediaWindows::any_request_running() const {
    // Entries of destroyed windows count as not running, so the list need not be pruned before
    // asking.
    return std::any_of(
        image_windows_.begin(), image_windows_.end(),
        [](const QPointer<ImageGenerationDialog>& window) { return window && window->is_running(); });
}

// Only asks each window to cancel and does not wait. Calling this before wait_for_requests lets
// the requests wind down side by side instead of one after another.
void StoryboardMediaWindows::cancel_requests() {
    for (const QPointer<ImageGenerationDialog>& window : image_windows_) {
        if (window) {
            window->cancel_request();
        }
    }
}

void StoryboardMediaWindows::wait_for_requests(int wait_ms) {
    // The limit applies to each window in turn, so with three windows and a wait_ms of 2000 the
    // call can take up to 6 seconds. Whether a wait ran out is not reported to the caller.
    for (const QPointer<ImageGenerationDialog>& window : image_windows_) {
        if (window) {
            window->wait_for_request(wait_ms);
        }
    }
}

// ---- automatic references ----

std::vector<fs::path> StoryboardMediaWindows::auto_reference_paths(const Json& binding) const {
    std::vector<fs::path> paths;
    // An empty object is turned away like a non-object, before the engine is asked for anything.
    if (!binding.is_object() || binding.empty()) {
        return paths;
    }
    // Later sources replace earlier ones: the library, every stored binding, then the panel's list. Of the
    // stored workspace only the records of the states this binding needs are read.
    std::map<std::pair<std::string, std::string>, const Json*> lookup;
    // The lookup holds pointers, not copies: they point into `stored` and into the panel's
    // records, so neither may change until the paths are resolved below. Records without an asset
    // id are left out, so a dependency with a blank id finds nothing.
    auto enter = [&lookup](const Json& record) {
        if (!record.is_object()) {
            return;
        }
        auto key = reference_key(record);
        if (!key.first.empty()) {
            lookup[std::move(key)] = &record;
        }
    };
    // The keys limit what the engine reads: the binding's own state plus one key for each
    // dependency that is an object.
    std::vector<std::pair<std::string, std::string>> keys{reference_key(binding)};
    const Json& needed = member(binding, "depends_on");
    if (needed.is_array()) {
        for (const Json& dependency : needed) {
            if (dependency.is_object()) {
                keys.push_back(reference_key(dependency));
            }
        }
    }
    // Declared outside the try block because the lookup keeps pointers into it until the end of
    // the method.
    Json stored = Json::array();
    try {
        stored = engine_->latest_asset_records(ctx_, keys);
    } catch (const std::exception&) {
        // Without a readable workspace only the binding's own image and the panel's list count.
    }
    for (const Json& found : stored) {
        // The record is the third element of a row; a row of another shape is skipped.
        if (found.is_array() && found.size() == 3) {
            enter(found[2]);
        }
    }
    // Entered last so that the panel wins for the same key. If the stored record of ("A1", "基础状态")
    // names old.png and the panel's names new.png, new.png is used.
    for (const Json* listed : assets_->bindings()) {
        enter(*listed);
    }

    // The binding goes first, so its own image, when it resolves, is the front of the result.
    // open_face_sculpt relies on this order when it takes the first path.
    std::vector<const Json*> candidates{&binding};
    const Json& depends_on = member(binding, "depends_on");
    if (depends_on.is_array()) {
        for (const Json& dependency : depends_on) {
            if (!dependency.is_object()) {
                continue;
            }
            const auto found = lookup.find(reference_key(dependency));
            if (found != lookup.end()) {
                candidates.push_back(found->second);
            }
        }
    }
    for (const Json* candidate : candidates) {
        // The limit counts collected paths, not candidates: one without a usable image, or with an
        // image already listed, takes no place. With a limit of four and six candidates of which
        // only the second has no image, the first, third, fourth and fifth are used.
        if (paths.size() >= static_cast<std::size_t>(ImageGenerationClient::MAX_REFERENCE_IMAGES)) {
            break;
        }
        // Stored paths are outside text: only an existing file that resolves inside the project counts.
        const std::optional<fs::path> image =
            exporter_->resolve_image(member(*candidate, "reference_image_path"));
        if (image && std::find(paths.begin(), paths.end(), *image) == paths.end()) {
            paths.push_back(*image);
        }
    }
    return paths;
}

// ---- image windows ----

std::vector<ImageGenerationDialog*> StoryboardMediaWindows::image_windows() const {
    std::vector<ImageGenerationDialog*> windows;
    for (const QPointer<ImageGenerationDialog>& window : image_windows_) {
        if (window) {
            windows.push_back(window.data());
        }
    }
    return windows;
}

void StoryboardMediaWindows::open_image_window() {
    // Works on a copy of the selection. Without a selected object an empty one stands in: it has
    // no dependencies and yields no references, so the missing-master check below does not stop
    // the window from opening.
    const Json binding = assets_->current_asset() && assets_->current_asset()->is_object()
                             ? *assets_->current_asset()
                             : Json::object();

    // A window destroyed without finishing no longer counts.
    image_windows_.erase(std::remove_if(image_windows_.begin(), image_windows_.end(),
                                        [](const auto& held) { return held.isNull(); }),
                         image_windows_.end());
    // The destroyed windows were dropped just above, so the size is the number of windows still
    // held: with two a third may open, with three the request is refused.
    if (static_cast<int>(image_windows_.size()) >= MAX_IMAGE_WINDOWS) {
        inform(QStringLiteral("生图窗口已达上限"),
               QStringLiteral("最多同时打开3个生图窗口，请关闭一个窗口后再打开新的。"));
        return;
    }

    Json aliases = Json::object();
    const std::string asset_id = scalar_form(member(binding, "asset_id"));
    // Maps the asset's id to its name for the prompt's clean-up, for example {"A1": "Lin"}. A
    // blank id is left out so that no empty key enters the map.
    if (!asset_id.empty()) {
        aliases[asset_id] = scalar_form(member(binding, "name"));
    }
    const std::string prompt = text::trim(StoryboardAssetService::sanitize_display_text(
        Json(StoryboardAssetService::compose_final_generation_prompt(binding)), aliases));

    const std::optional<AssetBindTarget> target = assets_->bind_target(binding);
    const Json& requires_reference = member(binding, "requires_reference");
    // Only an explicit boolean false in requires_reference rules binding out; a missing or
    // non-boolean value still allows it, provided there is a target.
    const bool can_bind =
        target.has_value() && !(requires_reference.is_boolean() && !requires_reference.get<bool>());

    const std::vector<fs::path> references = auto_reference_paths(binding);
    const Json& depends_on = member(binding, "depends_on");
    // The references include the binding's own image, so a state version is refused only when
    // neither it nor any record it depends on has a usable one.
    if (depends_on.is_array() && !depends_on.empty() && references.empty()) {
        QString name = q(scalar_form(member(binding, "name")));
        if (name.isEmpty()) {
            name = QStringLiteral("当前资产");
        }
        inform(QStringLiteral("缺少基础母版"),
               QStringLiteral(
                   "“%1”是状态版资产，但对应的基础母版还没有参考图。请先生成并绑定基础母版，再生成当前"
                   "状态。")
                   .arg(name));
        return;
    }

    QStringList reference_list;
    for (const fs::path& path : references) {
        reference_list << q(path.string());
    }
    const QString asset_name = target && !target->asset_name.empty()
                                   ? q(target->asset_name)
                                   : q(scalar_form(member(binding, "name")));
    auto* window = new ImageGenerationDialog(ctx_, q(prompt), reference_list, asset_name,
                                             q(scalar_form(member(binding, "asset_type"))), can_bind,
                                             ImageGenerationCredentialResolver(credentials_), host_);
    // Stored in the window as a std::optional<AssetBindTarget>. image_window_finished casts back
    // to exactly that type, so the two must change together.
    window->set_bind_target(target);
    QPointer<ImageGenerationDialog> guarded(window);
    connect(window, &ImageGenerationDialog::running_changed, this, &StoryboardMediaWindows::requests_changed);
    connect(window, &QDialog::finished, this, [this, guarded](int result) {
        if (guarded) {
            image_window_finished(guarded.data(), result);
        }
    });
    // The window is listed before requests_changed goes out, so a listener that asks for the open
    // windows already finds it.
    image_windows_.emplace_back(window);
    PageWork::of(host_)->follow(window);
    emit requests_changed();
    window->show();
    window->raise();
    window->activateWindow();
}

void StoryboardMediaWindows::image_window_finished(ImageGenerationDialog* window, int result) {
    // The pointer form of any_cast yields null on a type mismatch instead of throwing. A null
    // pointer and an empty optional both mean that there is nothing to bind.
    const auto* target = std::any_cast<std::optional<AssetBindTarget>>(&window->bind_target());
    if (result == QDialog::Accepted && !window->generated_path().isEmpty() && target != nullptr &&
        target->has_value()) {
        emit image_accepted(window->generated_path(), **target);
    }
    // Taken off the list before requests_changed, so that a listener calling any_request_running
    // no longer counts this window. Destroyed entries are dropped in the same pass.
    image_windows_.erase(
        std::remove_if(image_windows_.begin(), image_windows_.end(),
                       [window](const auto& held) { return held.isNull() || held.data() == window; }),
        image_windows_.end());
    emit requests_changed();
    // A finished window has no request left; the next opening builds a new one.
    disconnect(window, nullptr, this, nullptr);
    // This runs inside the window's own finished signal, so deletion is left to the event loop;
    // deleting it here would destroy the sender during its emit.
    window->deleteLater();
}

// ---- face sculpt ----

void StoryboardMediaWindows::open_face_sculpt(std::optional<Json> start) {
    const Json asset = assets_->current_asset() && assets_->current_asset()->is_object()
                           ? *assets_->current_asset()
                           : Json::object();
    const std::string kind = StoryboardAssetService::_character_kind(asset);
    if (!FaceSculptService::can_sculpt(asset, kind)) {
        inform(QStringLiteral("当前不能捏脸"),
               QStringLiteral("请先选择人物五官身份母版。状态版、场景和道具不能捏脸。"));
        return;
    }
    // Captured before the dialog opens, so the sliders go to the master that was selected at that
    // time.
    const std::optional<AssetBindTarget> target = assets_->bind_target(asset);
    if (!target) {
        inform(QStringLiteral("当前不能捏脸"), QStringLiteral("没有找到可写入的人物母版。"));
        return;
    }

    Json descriptor;
    const Json& dossier = dossier_();
    // Prefers the dossier's entry for this character; without one, a minimal descriptor is built
    // from the asset's own fields.
    if (const Json* found = StoryboardAssetService::_find_descriptor(
            member(dossier, "characters"), member(asset, "asset_id"), member(asset, "name"))) {
        descriptor = *found;
    } else {
        descriptor = Json{{"name", scalar_form(member(asset, "name"))},
                          {"asset_id", scalar_form(member(asset, "asset_id"))},
                          {"master_prompt", scalar_form(member(asset, "image_prompt"))},
                          {"character_kind", kind}};
    }
    const std::vector<fs::path> references = auto_reference_paths(asset);
    // The asset's own image if it resolves, otherwise the first usable one of its dependencies; an
    // empty string when there is none.
    const QString reference = references.empty() ? QString() : q(references.front().string());
    const QString name = q(scalar_form(member(asset, "name")));

    // The results are copied out of the block, so the dialog is already destroyed when the signal
    // below is emitted.
    std::optional<FaceSculptSliders> sliders;
    bool generate_after = false;
    {
        FaceSculptDialog dialog(name, descriptor, q(scalar_form(member(asset, "image_prompt"))), reference,
                                host_);
        if (start) {
            dialog.set_sliders(*start);
        }
        // Closing without accepting, or accepting without applied sliders, ends here with no
        // signal sent.
        if (run_face_sculpt_dialog(dialog) != QDialog::Accepted || !dialog.applied_sliders()) {
            return;
        }
        sliders = dialog.applied_sliders();
        generate_after = dialog.generate_after();
    }

    // Nothing is stored here. The sliders travel as Json, the form that `start` takes, so a
    // receiver whose write fails can pass them straight back to open_face_sculpt.
    emit face_sculpt_applied(*target, Json(*sliders), name, generate_after);
}

// ---- theme song ----

void StoryboardMediaWindows::open_theme_song_page() {
    // The namespace is spelled out because the method hides the free function of the same name.
    // That call comes first, since the pointer handed to it is the one followed next.
    zorvan::open_theme_song_page(host_, theme_song_dialog_);
    PageWork::of(host_)->follow(theme_song_dialog_);
}

} // namespace zorvan
