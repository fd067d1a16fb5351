// The step-7 page's launchers of its media windows: the image-generation windows (at most three, each
// bound to the target captured when it opened), the face-sculpt dialog with its write-back, and the
// theme-song page.
#include "core/errors.h"
#include "core/system_messages.h"
#include "services/ai/image_generation_client.h"
#include "services/storyboard/assets/face_sculpt_service.h"
#include "services/storyboard/storyboard_asset_service.h"
#include "ui/shell/prompter.h"
#include "ui/storyboard/face_sculpt_dialog.h"
#include "ui/storyboard/image_generation_dialog.h"
#include "ui/storyboard/storyboard_asset_panel.h"
#include "ui/storyboard/storyboard_page_support.h"
#include "ui/storyboard/storyboard_workspace_page.h"

#include <QCoreApplication>
#include <QLabel>
#include <QTableWidget>
#include <QTimer>

#include <algorithm>
#include <any>
#include <atomic>
#include <exception>
#include <map>
#include <memory>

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
    if (state.empty()) {
        state = BASE_STATE;
    }
    return {text::trim(scalar_form(member(record, "asset_id"))), state};
}

} // namespace

// ---- automatic references ----

std::vector<fs::path> StoryboardWorkspacePage::_auto_reference_paths(const Json& binding) const {
    std::vector<fs::path> paths;
    if (!binding.is_object() || binding.empty()) {
        return paths;
    }
    // Later sources replace earlier ones: the library, every stored binding, then the panel's list. Of the
    // stored workspace only the records of the states this binding needs are read.
    std::map<std::pair<std::string, std::string>, const Json*> lookup;
    auto enter = [&lookup](const Json& record) {
        if (!record.is_object()) {
            return;
        }
        auto key = reference_key(record);
        if (!key.first.empty()) {
            lookup[std::move(key)] = &record;
        }
    };
    std::vector<std::pair<std::string, std::string>> keys{reference_key(binding)};
    const Json& needed = member(binding, "depends_on");
    if (needed.is_array()) {
        for (const Json& dependency : needed) {
            if (dependency.is_object()) {
                keys.push_back(reference_key(dependency));
            }
        }
    }
    Json stored = Json::array();
    try {
        stored = engine_->latest_asset_records(ctx_, keys);
    } catch (const std::exception&) {
        // Without a readable workspace only the binding's own image and the panel's list count.
    }
    for (const Json& found : stored) {
        if (found.is_array() && found.size() == 3) {
            enter(found[2]);
        }
    }
    for (const Json* listed : asset_panel_->bindings()) {
        enter(*listed);
    }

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

std::vector<ImageGenerationDialog*> StoryboardWorkspacePage::image_plugin_windows() const {
    std::vector<ImageGenerationDialog*> windows;
    for (const auto& [window, job] : image_plugin_dialogs_) {
        if (auto* dialog = qobject_cast<ImageGenerationDialog*>(window.data())) {
            windows.push_back(dialog);
        }
    }
    return windows;
}

void StoryboardWorkspacePage::open_image_plugin() {
    const Json binding = asset_panel_->current_asset() && asset_panel_->current_asset()->is_object()
                             ? *asset_panel_->current_asset()
                             : Json::object();

    // A window destroyed without finishing no longer counts.
    image_plugin_dialogs_.erase(std::remove_if(image_plugin_dialogs_.begin(), image_plugin_dialogs_.end(),
                                               [](const auto& held) { return held.first.isNull(); }),
                                image_plugin_dialogs_.end());
    if (static_cast<int>(image_plugin_dialogs_.size()) >= MAX_IMAGE_WINDOWS) {
        inform(QStringLiteral("生图窗口已达上限"),
               QStringLiteral("最多同时打开3个生图窗口，请关闭一个窗口后再打开新的。"));
        return;
    }

    Json aliases = Json::object();
    const std::string asset_id = scalar_form(member(binding, "asset_id"));
    if (!asset_id.empty()) {
        aliases[asset_id] = scalar_form(member(binding, "name"));
    }
    const std::string prompt = text::trim(StoryboardAssetService::sanitize_display_text(
        Json(StoryboardAssetService::compose_final_generation_prompt(binding)), aliases));

    const std::optional<AssetBindTarget> target = asset_panel_->bind_target(binding);
    const Json& requires_reference = member(binding, "requires_reference");
    const bool can_bind =
        target.has_value() && !(requires_reference.is_boolean() && !requires_reference.get<bool>());

    const std::vector<fs::path> references = _auto_reference_paths(binding);
    const Json& depends_on = member(binding, "depends_on");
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
                                             ImageGenerationCredentialResolver(credential_service_), this);
    window->set_bind_target(target);
    QPointer<ImageGenerationDialog> guarded(window);
    connect(window, &ImageGenerationDialog::running_changed, this, [this] { _sync_navigation_lock(); });
    connect(window, &QDialog::finished, this, [this, guarded](int result) {
        if (guarded) {
            image_window_finished(guarded.data(), result);
        }
    });
    PageJobHook job;
    job.active = [guarded] { return guarded && guarded->is_running(); };
    job.cancel = [guarded] {
        if (guarded) {
            guarded->cancel_request();
        }
    };
    job.wait = [guarded](int ms) { return !guarded || guarded->wait_for_request(ms); };
    add_image_window(window, std::move(job));
    window->show();
    window->raise();
    window->activateWindow();
}

void StoryboardWorkspacePage::image_window_finished(ImageGenerationDialog* window, int result) {
    const auto* target = std::any_cast<std::optional<AssetBindTarget>>(&window->bind_target());
    if (result == QDialog::Accepted && !window->generated_path().isEmpty() && target != nullptr &&
        target->has_value()) {
        _bind_reference_file(window->generated_path(), **target);
    }
    image_plugin_dialogs_.erase(std::remove_if(image_plugin_dialogs_.begin(), image_plugin_dialogs_.end(),
                                               [window](const auto& held) {
                                                   return held.first.isNull() || held.first.data() == window;
                                               }),
                                image_plugin_dialogs_.end());
    _sync_navigation_lock();
    // A finished window has no request left; the next opening builds a new one.
    disconnect(window, nullptr, this, nullptr);
    window->deleteLater();
}

// ---- face sculpt ----

void StoryboardWorkspacePage::open_face_sculpt(std::optional<Json> start) {
    // A run would store the workspace it read at its start over the sculpt.
    if (running_) {
        return;
    }
    const Json asset = asset_panel_->current_asset() && asset_panel_->current_asset()->is_object()
                           ? *asset_panel_->current_asset()
                           : Json::object();
    const std::string kind = StoryboardAssetService::_character_kind(asset);
    if (!FaceSculptService::can_sculpt(asset, kind)) {
        inform(QStringLiteral("当前不能捏脸"),
               QStringLiteral("请先选择人物五官身份母版。状态版、场景和道具不能捏脸。"));
        return;
    }
    const std::optional<AssetBindTarget> target = asset_panel_->bind_target(asset);
    if (!target) {
        inform(QStringLiteral("当前不能捏脸"), QStringLiteral("没有找到可写入的人物母版。"));
        return;
    }

    Json descriptor;
    const Json& dossier = current_dossier();
    if (const Json* found = StoryboardAssetService::_find_descriptor(
            member(dossier, "characters"), member(asset, "asset_id"), member(asset, "name"))) {
        descriptor = *found;
    } else {
        descriptor = Json{{"name", scalar_form(member(asset, "name"))},
                          {"asset_id", scalar_form(member(asset, "asset_id"))},
                          {"master_prompt", scalar_form(member(asset, "image_prompt"))},
                          {"character_kind", kind}};
    }
    const std::vector<fs::path> references = _auto_reference_paths(asset);
    const QString reference = references.empty() ? QString() : q(references.front().string());
    const QString name = q(scalar_form(member(asset, "name")));

    std::optional<FaceSculptSliders> sliders;
    bool generate_after = false;
    {
        FaceSculptDialog dialog(name, descriptor, q(scalar_form(member(asset, "image_prompt"))), reference,
                                this);
        if (start) {
            dialog.set_sliders(*start);
        }
        if (run_face_sculpt_dialog(dialog) != QDialog::Accepted || !dialog.applied_sliders()) {
            return;
        }
        sliders = dialog.applied_sliders();
        generate_after = dialog.generate_after();
    }

    PageEdit edit;
    edit.busy_text = QStringLiteral("正在写入捏脸结果……");
    // Set when the store itself failed (not a refusal of the sculpt): then the sliders are offered again.
    auto store_failed = std::make_shared<std::atomic<bool>>(false);
    edit.call = [ctx = ctx_, bind = *target, values = Json(*sliders),
                 store_failed](StoryboardEngine& engine) {
        try {
            return engine.apply_face_sculpt(ctx, bind.episode_index, bind.unit_index, bind.asset_id,
                                            bind.state_name, values);
        } catch (const SystemFailure&) {
            // The database busy, the disk full: already told in the user's words, and the sculpt is
            // worth applying again.
            *store_failed = true;
            throw;
        } catch (const Error&) {
            throw;
        } catch (const std::exception& error) {
            // A system or library failure: its own text goes to the log, the user reads what happened.
            qWarning("face sculpt not stored: %s", error.what());
            *store_failed = true;
            throw RuntimeError("写入项目数据库时出错（数据库可能正被其他程序占用），捏脸结果没有保存。");
        }
    };
    show_target_after(edit, *target);
    edit.done = [this, bind = *target, name, generate_after](const Json&) {
        // The sculpted master is the selection again unless the page could not show it.
        const std::optional<AssetBindTarget> now = asset_panel_->bind_target();
        const bool shown = now && now->unit_index == bind.unit_index && now->asset_id == bind.asset_id &&
                           now->state_name == bind.state_name;
        progress_label_->setText(QStringLiteral("已把“%1”的母版提示词按捏脸结果更新。")
                                     .arg(name.isEmpty() ? QStringLiteral("人物") : name));
        // The image window opens on the sculpted master only, and not while later edits still wait.
        if (generate_after && shown && !busy()) {
            open_image_plugin();
        }
    };
    edit.failed = [this, bind = *target, applied = *sliders, store_failed](const QString& message) {
        // The user's sliders are not lost: the dialog opens again with them on the same master.
        const std::optional<AssetBindTarget> now = asset_panel_->bind_target();
        const bool same = *store_failed && now && now->episode_index == bind.episode_index &&
                          now->unit_index == bind.unit_index && now->asset_id == bind.asset_id &&
                          now->state_name == bind.state_name;
        warn(QStringLiteral("捏脸没有保存"),
             same ? message + QStringLiteral("\n\n你的捏脸调整仍保留在重新打开的捏脸窗口中，可以再次应用。")
                  : message);
        if (same) {
            QTimer::singleShot(0, this, [this, applied] {
                if (!busy()) {
                    open_face_sculpt(applied);
                }
            });
        }
    };
    queue_edit(std::move(edit));
}

// ---- theme song ----

void StoryboardWorkspacePage::open_theme_song_page() {
    zorvan::open_theme_song_page(this, theme_song_dialog_);
    PageWork::of(this)->follow(theme_song_dialog_);
}

} // namespace zorvan
