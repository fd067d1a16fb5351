/*
 * Draws the selected shot's prompt in the editor and queues the saves and restores of it. For
 * drawing, the shot is taken from the router and given its style texts, then turned into either
 * the full prompt or the structured blocks, cleaned for display and handed to the editor. A save
 * or restore fixes the episode index, unit index and shot key before it is queued, so its
 * callbacks still reach the right shot when the selection has moved meanwhile. The stored unit is
 * merged into the router first and drawn afterwards, because drawing reads the shot back from the
 * router.
 */
#include "ui/storyboard/storyboard_prompt_edits.h"

#include "core/errors.h"
#include "core/json_text.h"
#include "core/py_values.h"
#include "core/text.h"
#include "services/storyboard/knowledge/visual_style_preference_service.h"
#include "services/storyboard/storyboard_asset_service.h"
#include "ui/shell/failure_text.h"
#include "ui/shell/prompter.h"
#include "ui/storyboard/storyboard_engine.h"
#include "ui/storyboard/storyboard_page_support.h"
#include "ui/storyboard/storyboard_prompt_editor.h"
#include "ui/storyboard/storyboard_shot_router.h"

#include <QEventLoop>
#include <QWidget>

#include <exception>
#include <utility>

namespace zorvan {

using storyboard_ui::alias_map;
using storyboard_ui::member;
using storyboard_ui::non_blank;
using storyboard_ui::q;
using storyboard_ui::scalar_form;
using storyboard_ui::whole;

namespace {

// What a failed prompt save tells the user when the store's own text is a system or library message:
// that text goes to the log, the user reads what happened and that the typed text is kept.
std::string unsaved_prompt_reason(const std::exception& error) {
    return user_message(error) + "\n你的修改没有保存，仍在编辑框中，请稍后再保存。";
}

} // namespace

// The editor and the router are held by plain pointer and not owned, so both must outlive this
// object. The host is also the QObject parent and deletes it.
StoryboardPromptEdits::StoryboardPromptEdits(ProjectContext ctx, StoryboardPromptEditor* editor,
                                             StoryboardShotRouter* router, Hooks page, QWidget* host)
    : QObject(host), ctx_(std::move(ctx)), editor_(editor), router_(router), page_(std::move(page)),
      host_(host) {}

// Works on a copy, so the style texts added here do not reach the router's unit. Anything but an
// object starts as an empty object.
Json StoryboardPromptEdits::payload(const Json& unit) const {
    Json payload = unit.is_object() ? unit : Json::object();
    // The shot's own visual style wins; the dossier's style only fills a blank.
    if (!non_blank(member(payload, "visual_style_text"))) {
        payload["visual_style_text"] = StoryboardAssetService::_asset_style_text(page_.dossier());
    }
    // The camera style goes the other way round: the stored preference replaces the shot's own.
    // With "A" stored and "B" on the shot the payload gets "A"; with nothing stored it gets "B".
    const std::string stored = VisualStylePreferenceService::get(ctx_).camera_style;
    if (!stored.empty()) {
        payload["camera_style_text"] = stored;
    } else {
        payload["camera_style_text"] = scalar_form(member(unit, "camera_style_text"));
    }
    return payload;
}

// A prompt the unit already has is returned before anything is compiled, so the style texts matter
// only to a unit without one.
std::string StoryboardPromptEdits::full_prompt(const Json& unit, const Json* given_payload) const {
    std::string prompt = StoryboardAssetService::effective_video_prompt(unit);
    if (!prompt.empty()) {
        return prompt;
    }
    // Static so that the reference below can bind to it when no episode is shown; a temporary in
    // that conditional would make it copy the whole episode.
    static const Json none;
    const std::optional<Json>& shown = page_.episode();
    const Json& episode = shown ? *shown : none;
    const std::string pack = scalar_form(member(episode, "rule_pack_id"));
    std::string variant = scalar_form(member(unit, "prompt_variant"));
    // The unit's variant comes before the episode's. If both are empty the variant goes on as an
    // empty string, while an empty pack is passed as no value.
    if (variant.empty()) {
        variant = scalar_form(member(episode, "prompt_variant"));
    }
    return StoryboardAssetService::compile_video_prompt(
        given_payload ? *given_payload : payload(unit),
        pack.empty() ? std::nullopt : std::optional<std::string>(pack), variant);
}

// Trims the result, which the editor's view in redraw does not do.
std::string StoryboardPromptEdits::prompt_text(const Json& unit) const {
    return text::trim(
        StoryboardAssetService::sanitize_display_text(Json(full_prompt(unit)), alias_map(unit)));
}

// Replaces whatever the editor holds and leaves it with nothing typed, so callers must deal with
// typed text first: save checks dirty() before drawing again and restore_original asks the user.
void StoryboardPromptEdits::redraw() {
    const std::optional<Json>& unit = router_->current_unit();
    if (!unit) {
        editor_->set_text(QString(), false);
        editor_->sync_save_button();
        editor_->set_restorable(false);
        return;
    }
    // Declared outside the try because the restore button is set from it after the catch; if
    // payload throws, it is still null there.
    Json shown;
    try {
        shown = payload(*unit);
        if (!editor_->compiled_view_shown()) {
            // Blocks stored on the shot are shown as they are and built only when missing or
            // empty. This view is read-only, since save accepts text from the full view alone.
            const Json& stored_blocks = member(shown, "prompt_blocks");
            const Json blocks = py::is_falsy(stored_blocks)
                                    ? StoryboardAssetService::build_prompt_blocks(shown)
                                    : stored_blocks;
            const std::string text = StoryboardAssetService::sanitize_display_text(
                Json(json_text::dumps(blocks, json_text::Profile::pretty)));
            editor_->set_text(q(text), false);
        } else {
            // The same payload serves as unit and as given payload, so the style texts are not
            // looked up a second time.
            const std::string text = StoryboardAssetService::sanitize_display_text(
                Json(full_prompt(shown, &shown)), alias_map(shown));
            editor_->set_text(q(text), !page_.busy());
        }
    } catch (const std::exception& error) {
        // Emptied and locked, so that the text of a shot drawn earlier is not taken for this
        // one's.
        editor_->set_text(QString(), false);
        emit status(failure_text(error));
    }
    editor_->sync_save_button();
    editor_->set_restorable(!page_.busy() && non_blank(member(shown, "manual_prompt_override")));
}

// The callback writes to the local loop and result by reference, so this function has to stay on
// the stack until the callback has run. When save returns false nothing was queued and the
// callback will not come.
bool StoryboardPromptEdits::save_and_wait() {
    QEventLoop loop;
    std::optional<bool> stored;
    if (!save([&stored, &loop](bool ok) {
            stored = ok;
            loop.quit();
        })) {
        return false;
    }
    // The answer may already have come inside save. Its quit() would then have preceded exec(),
    // and entering the loop now would wait for a second quit that does not come.
    if (!stored) {
        // The save runs on the edit worker (a busy database is waited for there); the window takes no
        // input meanwhile, so that nothing moves on before the text is stored.
        QWidget* top = host_->window();
        // The earlier state is put back rather than simply enabling, so a window that was already
        // disabled stays so.
        const bool was_enabled = top->isEnabled();
        top->setEnabled(false);
        loop.exec();
        top->setEnabled(was_enabled);
    }
    return stored.value_or(false);
}

// True means the save was queued, not that it succeeded; the outcome comes through `finished`,
// which is not called when this returns false.
bool StoryboardPromptEdits::save(std::function<void(bool)> finished) {
    const std::optional<Json>& unit = router_->current_unit();
    if (!unit || !editor_->compiled_view_shown()) {
        prompter().message(host_, Prompter::Icon::Information, QStringLiteral("暂不能保存"),
                           QStringLiteral("请切换到“完整提示词”视图后再保存修改。"));
        return false;
    }
    // Text of nothing but blanks counts as empty and is refused.
    const std::string text = text::trim(editor_->text().toStdString());
    if (text.empty()) {
        prompter().message(host_, Prompter::Icon::Warning, QStringLiteral("不能保存"),
                           QStringLiteral("分镜词不能为空。"));
        return false;
    }
    const std::optional<Json>& episode = page_.episode();
    const int episode_index = episode ? static_cast<int>(whole(member(*episode, "episode_index"))) : 0;
    const int unit_index = static_cast<int>(whole(member(*unit, "unit_index")));
    const std::optional<StoryboardShotRouter::UnitKey> key = router_->current_key();
    // Kept untrimmed beside the trimmed text that is stored. For "  a " the store gets "a", while
    // the callbacks compare and put back "  a ", so trimming alone does not look like a redraw.
    const QString typed = editor_->text();
    // The edit is taken as it stands now; the editor may move on while it is stored.
    editor_->take_for_save(key);
    PageEdit edit;
    edit.busy_text = QStringLiteral("正在保存分镜词……");
    // Runs on the edit worker, so it captures values only and touches neither this object nor the
    // widgets.
    edit.call = [ctx = ctx_, episode_index, unit_index, text](StoryboardEngine& engine) {
        // Handlers are tried from the top: a SystemFailure is reworded, another Error keeps its
        // own text for the user, and any remaining standard exception is reworded too.
        try {
            return engine.save_unit_prompt_override(ctx, episode_index, unit_index, text);
        } catch (const SystemFailure& error) {
            throw RuntimeError(unsaved_prompt_reason(error));
        } catch (const Error&) {
            throw;
        } catch (const std::exception& error) {
            throw RuntimeError(unsaved_prompt_reason(error));
        }
    };
    edit.done = [this, key, typed, finished](const Json& stored) {
        router_->merge_stored_unit(stored, key);
        const bool same_shot = router_->current_key() == key;
        // Redrawn meanwhile (another view or camera style was asked for): drawn again with the saved text.
        if (same_shot && !editor_->dirty() && editor_->compiled_view_shown() && editor_->text() != typed) {
            redraw();
        }
        editor_->set_restorable(!page_.busy() && same_shot);
        emit status(QStringLiteral("当前分镜词修改已保存；复制、导出和推送画布将使用修改版。"));
        emit dossier_changed();
        // Told last, so that the shot is merged and dossier_changed is sent before a waiting
        // caller moves on.
        if (finished) {
            finished(true);
        }
    };
    edit.failed = [this, key, typed, finished](const QString& message) {
        editor_->keep_unsaved(key, typed);
        // The line may still tell of an earlier save: it says that this one stored nothing.
        emit status(QStringLiteral("分镜词没有保存，修改仍在编辑框中。"));
        prompter().message(host_, Prompter::Icon::Warning, QStringLiteral("保存分镜词失败"), message);
        if (finished) {
            finished(false);
        }
    };
    page_.queue_edit(std::move(edit));
    return true;
}

// Typed text is left in the editor while the restore is queued and is replaced only by the redraw
// after success; a failed restore leaves it as typed.
bool StoryboardPromptEdits::restore_original() {
    const std::optional<Json>& unit = router_->current_unit();
    if (!unit) {
        return false;
    }
    if (editor_->dirty() && !prompter().question_default_no(
                                host_, QStringLiteral("恢复AI原版"),
                                QStringLiteral("当前还有未保存的修改，恢复后这些修改会被丢弃。是否继续？"))) {
        return false;
    }
    const std::optional<Json>& episode = page_.episode();
    const int episode_index = episode ? static_cast<int>(whole(member(*episode, "episode_index"))) : 0;
    const int unit_index = static_cast<int>(whole(member(*unit, "unit_index")));
    const std::optional<StoryboardShotRouter::UnitKey> key = router_->current_key();
    PageEdit edit;
    edit.busy_text = QStringLiteral("正在恢复AI原版分镜词……");
    edit.call = [ctx = ctx_, episode_index, unit_index](StoryboardEngine& engine) {
        return engine.restore_unit_prompt_original(ctx, episode_index, unit_index);
    };
    // If another shot is selected by now, only the merge happens and the editor is left alone.
    edit.done = [this, key](const Json& stored) {
        router_->merge_stored_unit(stored, key);
        if (router_->current_key() == key) {
            redraw();
            editor_->set_restorable(false);
        }
        emit status(QStringLiteral("已恢复最近一次 AI 生成的分镜词。"));
        emit dossier_changed();
    };
    edit.failed = [this](const QString& message) {
        prompter().message(host_, Prompter::Icon::Warning, QStringLiteral("恢复原版失败"), message);
    };
    page_.queue_edit(std::move(edit));
    return true;
}

} // namespace zorvan
