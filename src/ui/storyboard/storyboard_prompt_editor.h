#pragma once

#include <QObject>
#include <QString>

#include <functional>
#include <optional>
#include <utility>
#include <vector>

class QComboBox;
class QPlainTextEdit;
class QPushButton;
class QWidget;

namespace zorvan {

class UnsavedTextNotice;

// The prompt editor of the step-7 page: the selected shot's prompt in either view (the full prompt, which
// can be edited and saved, or the structured fields), what the user typed over it, and the notice shown
// when the shot's prompt changed under typed text. It knows the shot only by its key: the page fills it,
// runs the saves and restores it asks for, and answers its questions through the hooks it is given.
class StoryboardPromptEditor : public QObject {
    Q_OBJECT
public:
    // (episode index, unit index) of a shot.
    using UnitKey = std::pair<long long, long long>;
    // Typed text a refill would drop: its shot, the text, and the editor's text without it.
    struct Held {
        UnitKey key;
        QString typed;
        QString base;
    };
    struct Hooks {
        // A run or an edit holds the page.
        std::function<bool()> page_busy;
        // The selected shot (nothing when none is).
        std::function<std::optional<UnitKey>()> shown_key;
        // Stores the typed text and returns once the store has ended: true when it was stored.
        std::function<bool()> save_and_wait;
    };

    // `page`: the parent of its questions.
    StoryboardPromptEditor(Hooks hooks, QWidget* page);

    // The editor, made in `parent`.
    QPlainTextEdit* build_editor(QWidget* parent);
    // The view chooser and the copy, save and restore buttons, made in `parent` in the row's order; the
    // notice goes to the top of `notice_area` (a box layout) when it is first needed.
    std::vector<QWidget*> build_view_row(QWidget* parent, QWidget* notice_area);

    QPlainTextEdit* editor() const { return editor_; }
    QPushButton* copy_button() const { return copy_button_; }
    // The controls a busy look disables.
    std::vector<QWidget*> tools() const;

    QString text() const;
    bool compiled_view_shown() const;
    bool dirty() const { return dirty_; }
    const std::optional<UnitKey>& unit_key() const { return unit_key_; }
    const std::optional<QString>& newer_prompt() const { return newer_prompt_; }
    // Made when first needed.
    UnsavedTextNotice* notice() const { return notice_; }

    // Shows `text` for the selected shot with nothing typed.
    void set_text(const QString& text, bool editable);
    // Save is offered for typed text of a selected shot in the full view while the page is idle.
    void sync_save_button();
    void set_restorable(bool restorable);
    void set_copyable(bool copyable);
    // The copy button says what it copies once a shot is shown.
    void show_copy_hint();
    // Locks the editor while the page is busy; a run (`run`) also makes it look and say so.
    void apply_busy_look(bool busy, bool run);

    // Asks about typed text before it would be dropped: false when the user stays.
    bool confirm_unsaved();
    std::optional<Held> held() const;
    // Puts typed text back on its shot after a refill; the notice shows when the shot's prompt changed.
    void reinstate(const Held& held);
    // The typed text is being stored for `key`: it is the editor's text without anything typed now.
    void take_for_save(const std::optional<UnitKey>& key);
    // A save of `typed` for `key` stored nothing: the text stays typed on that shot.
    void keep_unsaved(const std::optional<UnitKey>& key, const QString& typed);
    void take_newer_prompt();

signals:
    void save_requested();
    void restore_requested();
    void copy_requested();
    // The other view was chosen: the page draws the shot's prompt again.
    void view_changed();

private:
    void on_text_changed();
    void on_view_changed();
    void fit_view_combo(const QString& text = QString());
    void note_newer_prompt(const QString& fresh);
    void hide_notice();
    // Sets the text without counting it as typed.
    void put_text(const QString& text);

    Hooks hooks_;
    QWidget* page_ = nullptr;
    bool loading_ = false;
    bool dirty_ = false;
    std::optional<UnitKey> unit_key_;
    // The editor's text with nothing typed, and the shot's newer prompt waiting for the user's choice.
    QString base_;
    std::optional<QString> newer_prompt_;
    int view_index_ = 0;

    QPlainTextEdit* editor_ = nullptr;
    QComboBox* view_combo_ = nullptr;
    QPushButton* copy_button_ = nullptr;
    QPushButton* save_button_ = nullptr;
    QPushButton* restore_button_ = nullptr;
    QWidget* notice_area_ = nullptr;
    UnsavedTextNotice* notice_ = nullptr;
};

} // namespace zorvan
