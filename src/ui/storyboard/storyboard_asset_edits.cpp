// The step-7 page's edits of a binding: bind a picture (at once, or after the running generation), skip
// an upload, write a face sculpt; each queued on the page's edit queue. A new prompt for the selected
// asset state is asked about here and started as a run of the page.
#include "ui/storyboard/storyboard_asset_edits.h"

#include "core/errors.h"
#include "core/pictures.h"
#include "services/storyboard/storyboard_asset_service.h"
#include "services/storyboard/workspace/storyboard_work_summary.h"
#include "ui/shell/background_call.h"
#include "ui/shell/failure_text.h"
#include "ui/shell/local_files.h"
#include "ui/shell/prompter.h"
#include "ui/storyboard/storyboard_asset_panel.h"
#include "ui/storyboard/storyboard_generation_run.h"
#include "ui/storyboard/storyboard_page_support.h"
#include "ui/storyboard/storyboard_shot_list.h"

#include <QTimer>
#include <QWidget>

#include <atomic>
#include <exception>
#include <memory>

namespace zorvan {

using storyboard_ui::asset_state_name;
using storyboard_ui::binding_state;
using storyboard_ui::member;
using storyboard_ui::reach_places;
using storyboard_ui::scalar_form;
using storyboard_ui::unit_duration;
using storyboard_ui::whole;

namespace {

// The question before a skip that reaches beyond the selected binding or sets a bound picture aside.
QString skip_question(const QString& name, const AssetStateReach& reach) {
    QString text = QStringLiteral("%1会在所有使用它的位置标记为跳过：%2。").arg(name, reach_places(reach));
    if (reach.pictures > 0) {
        text += QStringLiteral(
                    "\n其中%1处已经绑定了参考图，跳过后这些位置不再按已绑定处理（图片文件仍保留在项目中）。")
                    .arg(reach.pictures);
    }
    if (reach.approved_episodes > 0) {
        text += QStringLiteral("\n其中%1集已经确认。").arg(reach.approved_episodes);
    }
    return text + QStringLiteral("\n各集的资产准备进度会随之更新。\n是否继续？");
}

// What a new prompt for an asset state replaces beyond the selected unit, as lines of its question.
QString asset_prompt_reach_note(const QString& name, const AssetStateReach& reach) {
    if (reach.bindings + reach.library_entries <= 1 && reach.pictures == 0 && reach.skipped == 0) {
        return {};
    }
    QString note = QStringLiteral("%1在%2中使用，新提示词会同步替换所有这些位置的提示词和状态。")
                       .arg(name, reach_places(reach));
    if (reach.pictures > 0) {
        note += QStringLiteral("其中%1处已绑定的参考图会解除绑定。").arg(reach.pictures);
    }
    if (reach.skipped > 0) {
        note += QStringLiteral("其中%1处“跳过本次上传”的选择会取消。").arg(reach.skipped);
    }
    if (reach.dependants > 0) {
        note += QStringLiteral("依赖它的%1处状态资产会回到等待母版。").arg(reach.dependants);
    }
    return note + QStringLiteral("\n");
}

// The status line after a new prompt for an asset state.
QString asset_prompt_done_text(const AssetStateReach& reach) {
    if (reach.bindings + reach.library_entries <= 1) {
        return QStringLiteral("当前资产提示词已重新生成，其他分镜和资产未改变。");
    }
    return QStringLiteral("当前资产提示词已重新生成，并同步替换了%1；这些位置需要重新准备参考图。")
        .arg(reach_places(reach));
}

} // namespace

StoryboardAssetEdits::StoryboardAssetEdits(ProjectContext ctx, Parts parts, Hooks page, QWidget* host)
    : QObject(host), ctx_(std::move(ctx)), parts_(parts), page_(std::move(page)), host_(host) {
    setObjectName(QStringLiteral("storyboardAssetEdits"));
}

// ---- binding a reference image ----

void StoryboardAssetEdits::prepare_bind_of_current_asset() {
    const std::optional<AssetBindTarget> target = parts_.assets->bind_target();
    if (preparing_bind_ || page_.busy() || stopped_ || !target) {
        return;
    }
    page_.run_ahead(preparing_bind_, [ctx = ctx_, asset_id = target->asset_id](StoryboardEngine& engine) {
        engine.prepare_asset_edit(ctx, asset_id);
    });
}

void StoryboardAssetEdits::bind_reference_file(const QString& path,
                                               const std::optional<AssetBindTarget>& target) {
    const std::optional<AssetBindTarget> chosen = target ? target : parts_.assets->bind_target();
    if (!chosen) {
        return;
    }
    // A name Qt could not read as UTF-8 still leads to its file.
    const std::filesystem::path file = local_file_path(path);
    if (!parts_.run->active()) {
        // The bind reads, checks and stores the file on the edit's thread, with its busy look.
        parts_.edits->queue(bind_edit(file, *chosen));
        return;
    }
    // The run stores the workspace it read at its start; binding now would be overwritten. The bind waits
    // for the run's end (and is kept when the page shuts down after it), while the file is checked off
    // the GUI thread: a file that is no picture is refused at once and leaves the queue. A bind that
    // starts before the check ends checks the file itself.
    parts_.edits->defer_bind(file, *chosen);
    emit status(QStringLiteral("参考图将在本次生成结束后自动绑定。"));
    BackgroundCall::start(this, [this, file]() -> std::function<void()> {
        QString refusal;
        try {
            pictures::load_reference(file);
        } catch (const std::exception& error) {
            refusal = failure_text(error);
        }
        if (refusal.isEmpty()) {
            return nullptr;
        }
        return [this, file, refusal] {
            if (!parts_.edits->drop_deferred_bind(file)) {
                return; // already bound or refused by the bind itself
            }
            emit status(QString());
            emit warning(QStringLiteral("参考图没有保存"), refusal);
        };
    });
}

void StoryboardAssetEdits::show_target_after(PageEdit& edit, const AssetBindTarget& target) {
    edit.reads_view = true;
    edit.view_episode = target.episode_index;
    edit.shown = [this, target](const StoryboardPageView& view) { emit target_read(view, target); };
}

PageEdit StoryboardAssetEdits::bind_edit(const std::filesystem::path& path, const AssetBindTarget& target) {
    PageEdit edit;
    edit.busy_text = QStringLiteral("正在保存参考图……");
    edit.call = [ctx = ctx_, path, target](StoryboardEngine& engine) {
        return engine.bind_asset_reference(ctx, target.episode_index, target.unit_index, target.asset_id,
                                           target.state_name, path);
    };
    show_target_after(edit, target);
    edit.keeps_dossier = true;
    edit.done = [this](const Json&) {
        emit status(QStringLiteral("参考图已保存到本项目，并自动绑定到所有复用位置。"));
        emit dossier_changed();
    };
    edit.failed = [this](const QString& message) { emit warning(QStringLiteral("参考图没有保存"), message); };
    return edit;
}

void StoryboardAssetEdits::apply_deferred_binds() {
    for (const auto& [path, target] : parts_.edits->take_deferred_binds()) {
        parts_.edits->queue(bind_edit(path, target));
    }
}

std::vector<PageEdit> StoryboardAssetEdits::take_deferred_bind_edits() {
    std::vector<PageEdit> binds;
    for (const auto& [path, target] : parts_.edits->take_deferred_binds()) {
        binds.push_back(bind_edit(path, target));
    }
    return binds;
}

// ---- skipping an upload ----

void StoryboardAssetEdits::skip_asset_reference() {
    const std::optional<Json>& asset = parts_.assets->current_asset();
    const std::optional<std::pair<int, int>> shot = page_.shown_shot();
    if (parts_.run->active() || !shot || !asset ||
        !StoryboardAssetService::_asset_requires_reference(*asset)) {
        return;
    }
    const int shot_scroll = parts_.shots->scroll();
    const int asset_scroll = parts_.assets->list_scroll();
    const auto [episode_index, unit_index] = *shot;
    const std::string asset_id = scalar_form(member(*asset, "asset_id"));
    const std::string state_name = binding_state(*asset);
    const QString shown_name = asset_state_name(*asset);
    PageEdit edit;
    edit.busy_text = QStringLiteral("正在跳过当前资产……");
    // A skip marks the asset state wherever it is used: where that is is read first, and a skip that
    // reaches beyond this binding, or sets a bound picture aside, is asked about with its counts.
    edit.look = [ctx = ctx_, asset_id, state_name](StoryboardEngine& engine) {
        return engine.asset_state_reach(ctx, asset_id, state_name);
    };
    edit.needs_asking = [](const Json& looked) {
        const AssetStateReach reach = AssetStateReach::from_json(looked);
        return reach.pictures > 0 || reach.bindings + reach.library_entries > 1;
    };
    edit.ask = [this, shown_name](const Json& looked) {
        return prompter().question_default_no(host_, QStringLiteral("跳过本次上传"),
                                              skip_question(shown_name, AssetStateReach::from_json(looked)));
    };
    edit.call = [ctx = ctx_, episode_index, unit_index, asset_id, state_name](StoryboardEngine& engine) {
        return engine.skip_asset_reference(ctx, episode_index, unit_index, asset_id, state_name);
    };
    show_target_after(edit, AssetBindTarget{episode_index, unit_index, asset_id, state_name, ""});
    edit.keeps_dossier = true;
    edit.done = [this, unit_index, asset_id, state_name, shot_scroll, asset_scroll](const Json&) {
        const bool next =
            restore_after_asset_skip(unit_index, asset_id, state_name, shot_scroll, asset_scroll);
        // The unit is done only when none of the panel's bindings, shown or filtered out, awaits a picture.
        const std::size_t awaited = parts_.assets->pictures_awaited();
        emit status(next ? QStringLiteral("已跳过当前资产，已为你定位到下一个需要准备的参考图。")
                    : awaited == 0
                        ? QStringLiteral("当前分镜单元的资产已经处理完成。")
                        : QStringLiteral("已跳过当前资产；本单元还有%1项参考图待准备。").arg(awaited));
        // The skip stored a new revision, as a bind does.
        emit dossier_changed();
    };
    edit.failed = [this](const QString& message) { emit warning(QStringLiteral("暂时无法跳过"), message); };
    parts_.edits->queue(std::move(edit));
}

bool StoryboardAssetEdits::restore_after_asset_skip(int unit_index, const std::string& asset_id,
                                                    const std::string& state_name, int shot_scroll,
                                                    int asset_scroll) {
    parts_.shots->select_unit(unit_index);
    parts_.shots->set_scroll(shot_scroll);
    return parts_.assets->select_after_skip({asset_id, state_name}, asset_scroll);
}

// ---- writing a face sculpt ----

void StoryboardAssetEdits::sculpt_face(const AssetBindTarget& target, const Json& sliders,
                                       const QString& name, bool generate_after) {
    PageEdit edit;
    edit.busy_text = QStringLiteral("正在写入捏脸结果……");
    // Set when the store itself failed (not a refusal of the sculpt): then the sliders are offered again.
    auto store_failed = std::make_shared<std::atomic<bool>>(false);
    edit.call = [ctx = ctx_, bind = target, values = sliders, store_failed](StoryboardEngine& engine) {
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
    show_target_after(edit, target);
    edit.done = [this, bind = target, name, generate_after](const Json&) {
        // The sculpted master is the selection again unless the page could not show it.
        const std::optional<AssetBindTarget> now = parts_.assets->bind_target();
        const bool shown = now && now->unit_index == bind.unit_index && now->asset_id == bind.asset_id &&
                           now->state_name == bind.state_name;
        emit status(QStringLiteral("已把“%1”的母版提示词按捏脸结果更新。")
                        .arg(name.isEmpty() ? QStringLiteral("人物") : name));
        // The image window opens on the sculpted master only, and not while later edits still wait.
        if (generate_after && shown && !page_.busy()) {
            emit image_window_wanted();
        }
    };
    edit.failed = [this, bind = target, applied = sliders, store_failed](const QString& message) {
        // The user's sliders are not lost: the dialog opens again with them on the same master.
        const std::optional<AssetBindTarget> now = parts_.assets->bind_target();
        const bool same = *store_failed && now && now->episode_index == bind.episode_index &&
                          now->unit_index == bind.unit_index && now->asset_id == bind.asset_id &&
                          now->state_name == bind.state_name;
        emit warning(QStringLiteral("捏脸没有保存"),
                     same ? message +
                                QStringLiteral("\n\n你的捏脸调整仍保留在重新打开的捏脸窗口中，可以再次应用。")
                          : message);
        if (same) {
            QTimer::singleShot(0, this, [this, applied] {
                if (!page_.busy()) {
                    emit face_sculpt_wanted(applied);
                }
            });
        }
    };
    parts_.edits->queue(std::move(edit));
}

// ---- a new prompt for the selected asset ----

void StoryboardAssetEdits::regenerate_current_asset() {
    const std::optional<Json>& asset = parts_.assets->current_asset();
    const std::optional<Json>& unit = page_.unit();
    if (page_.busy() || !unit || !asset) {
        return;
    }
    const long long d = unit_duration(*unit);
    StoryboardRunRequest request;
    request.unit_index = static_cast<int>(whole(member(*unit, "unit_index")));
    request.asset_id = scalar_form(member(*asset, "asset_id"));
    request.asset_state_name = binding_state(*asset);
    request.asset_only = true;
    const QString shown_name = asset_state_name(*asset);
    // The new prompt goes to every place that uses the asset state: they are counted first.
    PageEdit look;
    look.busy_text = QStringLiteral("正在核对这个资产的使用位置……");
    look.call = [ctx = ctx_, asset_id = *request.asset_id, state = *request.asset_state_name](
                    StoryboardEngine& engine) { return engine.asset_state_reach(ctx, asset_id, state); };
    look.done = [this, request, d, shown_name](const Json& value) {
        const AssetStateReach reach = AssetStateReach::from_json(value);
        if (!prompter().question_default_no(
                host_, QStringLiteral("重新生成人物/场景/道具"),
                QStringLiteral(
                    "将重新分析当前%1秒单元需要的人物、场景和道具，并强制替换对应旧提示词、状态和参考"
                    "图。\n%2是否继续？")
                    .arg(d)
                    .arg(asset_prompt_reach_note(shown_name, reach)))) {
            return;
        }
        parts_.run->set_done_text(asset_prompt_done_text(reach));
        page_.start_run(request);
    };
    look.failed = [this](const QString& message) {
        emit warning(QStringLiteral("暂时无法重新生成"), message);
    };
    parts_.edits->queue(std::move(look));
}

} // namespace zorvan
