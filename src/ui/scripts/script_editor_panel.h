#pragma once

#include "services/project/project_context.h"
#include "services/scripts/episode_script_service.h"

#include <QString>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

class QLabel;
class QPlainTextEdit;
class QPushButton;
class QTabWidget;

namespace zorvan {

class UnsavedTextNotice;

// How the step-5 page classifies the episode it shows.
struct ScriptItemFlags {
    bool needs_regeneration = false;
    bool valid_context = false;
    bool imbalanced = false;
};

// The script version whose text the editor holds: typed text is saved into this version and no other.
struct ScriptEditorVersion {
    int episode = 0;
    std::string episode_plan_id;
    std::string revision_id;
    int version_no = 0;
    std::string stored_text; // the version's text as last read
    QString clean_text;      // the editor's text with nothing typed
};

// The step-5 script editor with its review and basis panes and the review buttons under them. It holds
// the one version the editor's text belongs to; a newer version of that episode that arrives while the
// text is unsaved overwrites nothing: a notice on the editor lets the user keep the typed text (saved as
// a new hand-edited version on top of the newest one) or take the new version. While a batch runs the editor
// looks read-only and says why. The page decides what is shown and when; the buttons are relayed to it.
class ScriptEditorPanel : public QWidget {
    Q_OBJECT
public:
    static const QString BATCH_LOCK_TEXT;
    static const QString REDO_LOCK_TEXT;

    ScriptEditorPanel(const ProjectContext& ctx, std::shared_ptr<EpisodeScriptService> service,
                      QWidget* parent = nullptr);

    static QString _duration_advisory(int actual, int reference, int preferred_min, int preferred_max);
    static std::pair<QString, QString> _issue_guidance(const QString& issue, int duration_seconds,
                                                       std::optional<int> scene_count);

    // Shows an episode's newest script. Text typed into that episode stays in the editor; when the
    // script is another version than the one it was typed on (or that version changed elsewhere), the
    // notice asks what to do with it.
    void show_script(const ScriptWorkspaceItem& item, const ScriptItemFlags& flags);
    // An episode without a script: empty panes, and the failure text when there is one.
    void show_missing(const QString& failure = {});
    void clear();
    void show_review_tab();

    // `locked`: nothing may be typed or pressed; `batch`: a batch is why (the editor says so); `redo`:
    // the episode is marked for redo, so its text cannot be saved (the editor says so too).
    void set_state(bool locked, bool batch, bool has_script, bool redo = false);
    // Called before anything is written; true when the page refused (and has said why).
    void set_write_guard(std::function<bool()> refused) { write_refused_ = std::move(refused); }

    bool has_unsaved_edit() const;
    std::optional<int> held_episode() const;
    const std::optional<ScriptEditorVersion>& held() const { return held_; }
    // The newest version waiting for the user's choice, while the notice shows.
    const std::optional<ScriptEditorVersion>& newer_version() const { return newer_; }

    // Saves the typed text into the version it was typed on; false (after a box) when refused.
    bool save();
    // The notice's two choices.
    bool keep_typed_text();
    void take_newer_version();
    // The unsaved-text question (save, discard or stay; staying is the default): true when the caller
    // may go on. `note` is added to the question (what saving means for the action after it).
    bool settle(const QString& note = {});
    // The last settle() stored the typed text (rather than dropping it or finding nothing to ask).
    bool settled_by_saving() const { return settled_by_saving_; }

signals:
    // A hand edit of `episode` was stored.
    void saved(int episode);
    // A save was refused for a newer version of `episode` that the page has not shown yet.
    void newer_version_found(int episode);
    void save_clicked();
    void approve_clicked();
    void redo_clicked();

private:
    void build_layout();
    void put_text(const QString& text);
    void hold(const ScriptWorkspaceItem& item);
    void note_newer(const db::EpisodeScriptRevision& newest);
    void hide_notice();
    void fill_review(const ScriptWorkspaceItem& item, const ScriptItemFlags& flags);
    void apply_controls();
    // Stores `text` as a hand edit of `version` (or, `as_new_version`, as a new version on top of it);
    // on success the stored version is the held one.
    bool store(const ScriptEditorVersion& version, const QString& text, bool as_new_version = false);

    ProjectContext ctx_;
    std::shared_ptr<EpisodeScriptService> service_;
    std::function<bool()> write_refused_;
    std::optional<ScriptEditorVersion> held_;
    std::optional<ScriptEditorVersion> newer_;
    bool putting_text_ = false;
    bool locked_ = false;
    bool batch_look_ = false;
    bool redo_ = false;
    bool settled_by_saving_ = false;
    bool has_script_ = false;

    UnsavedTextNotice* notice_ = nullptr;
    QLabel* lock_line_ = nullptr;
    QTabWidget* detail_tabs_ = nullptr;
    QPlainTextEdit* script_editor_ = nullptr;
    QPlainTextEdit* review_view_ = nullptr;
    QPlainTextEdit* basis_view_ = nullptr;
    QPushButton* save_button_ = nullptr;
    QPushButton* approve_button_ = nullptr;
    QPushButton* redo_button_ = nullptr;
};

} // namespace zorvan
