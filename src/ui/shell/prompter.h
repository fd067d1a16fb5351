#pragma once

#include <QString>
#include <QStringList>

#include <memory>
#include <optional>

class QMessageBox;
class QWidget;

namespace zorvan {

// Every message box and file or folder dialog of the program goes through the current prompter, so
// that tests can answer them. All texts are shown as plain text.
class Prompter {
public:
    enum class Icon { Information, Warning, Critical };
    enum class SaveChoice { Save, Discard, Cancel };

    virtual ~Prompter() = default;

    // A modal message box with one OK button.
    virtual void message(QWidget* parent, Icon icon, const QString& title, const QString& text) = 0;
    // A Yes/No question (Yes is the default); true for Yes.
    virtual bool question(QWidget* parent, const QString& title, const QString& text) = 0;
    // A Yes/No question whose default is No, for destructive or costly actions; true for Yes. A prompter
    // without a box of its own answers it like question().
    virtual bool question_default_no(QWidget* parent, const QString& title, const QString& text) {
        return question(parent, title, text);
    }
    // A Save/Discard/Cancel question about unsaved edits (Save is the default); closing the box answers
    // Cancel. A prompter without a box of its own answers Cancel, which keeps the edits.
    virtual SaveChoice save_discard_cancel(QWidget* parent, const QString& title, const QString& text) {
        (void)parent;
        (void)title;
        (void)text;
        return SaveChoice::Cancel;
    }
    // The same question where staying is the default: Cancel is the default button and Escape, so that
    // only a deliberate Save or Discard leaves typed text behind. A prompter without a box of its own
    // answers it like save_discard_cancel().
    virtual SaveChoice save_discard_stay(QWidget* parent, const QString& title, const QString& text) {
        return save_discard_cancel(parent, title, text);
    }
    // A whole number between `minimum` and `maximum` (in steps of `step`), starting at `value`; nothing
    // when cancelled. A prompter without a dialog of its own answers nothing.
    virtual std::optional<int> integer(QWidget* /*parent*/, const QString& /*title*/,
                                       const QString& /*label*/, int /*value*/, int /*minimum*/,
                                       int /*maximum*/, int /*step*/) {
        return std::nullopt;
    }
    // The message box of a light modal dialog: parentless, centred on the dialog's frame (`anchor`).
    virtual void notify(QWidget* anchor, const QString& title, const QString& text, bool warning) = 0;
    // Folder and file choosers; an empty result means cancelled.
    virtual QString existing_directory(QWidget* parent, const QString& title, const QString& start_dir) = 0;
    virtual QString open_file(QWidget* parent, const QString& title, const QString& start_dir,
                              const QString& filter) = 0;
    // Several files at once, in the order the chooser gives them; empty when cancelled. A prompter
    // without a chooser of its own answers nothing.
    virtual QStringList open_files(QWidget* /*parent*/, const QString& /*title*/,
                                   const QString& /*start_dir*/, const QString& /*filter*/) {
        return {};
    }
    virtual QString save_file(QWidget* parent, const QString& title, const QString& start_path,
                              const QString& filter) = 0;
};

// The toolkit's real boxes and dialogs.
class WidgetPrompter : public Prompter {
public:
    void message(QWidget* parent, Icon icon, const QString& title, const QString& text) override;
    bool question(QWidget* parent, const QString& title, const QString& text) override;
    bool question_default_no(QWidget* parent, const QString& title, const QString& text) override;
    SaveChoice save_discard_cancel(QWidget* parent, const QString& title, const QString& text) override;
    SaveChoice save_discard_stay(QWidget* parent, const QString& title, const QString& text) override;
    std::optional<int> integer(QWidget* parent, const QString& title, const QString& label, int value,
                               int minimum, int maximum, int step) override;
    void notify(QWidget* anchor, const QString& title, const QString& text, bool warning) override;
    QString existing_directory(QWidget* parent, const QString& title, const QString& start_dir) override;
    QString open_file(QWidget* parent, const QString& title, const QString& start_dir,
                      const QString& filter) override;
    QStringList open_files(QWidget* parent, const QString& title, const QString& start_dir,
                           const QString& filter) override;
    QString save_file(QWidget* parent, const QString& title, const QString& start_path,
                      const QString& filter) override;
};

// The most lines a message box shows in its body; a longer text shows its head (and a short closing
// paragraph) there and the rest in the box's scrolling detail area, so that no box outgrows the screen.
inline constexpr int MESSAGE_BOX_MAX_LINES = 15;
// Puts `text` into `box` as plain text, within MESSAGE_BOX_MAX_LINES (wrapped lines counted).
void set_box_text(QMessageBox& box, const QString& text);

// Where the real file and folder choosers open: the path asked for (a relative one inside the start
// folder), else the folder of the user's last choice in this run, else the home folder; never the
// working folder.
QString chooser_start_path(const QString& requested);
// Remembers the folder of a chosen file (or the chosen folder itself) for the next chooser.
void remember_chooser_folder(const QString& chosen, bool is_folder);

// Every save chooser of the program: asks the current prompter's save_file, proposing `start_path` with its
// file name made valid, and completes the answer with completed_save_path. Empty when cancelled.
QString choose_save_path(QWidget* parent, const QString& title, const QString& start_path,
                         const QString& filter);
// A chosen save path as it is written: its file name through the file-name rule (files::safe_file_name,
// with room for an atomic write's temporary sibling) and, when that name matches none of the patterns of
// `filter` (the first filter of a ";;" list), the filter's first extension added: a name typed as "封面"
// under "PNG图片 (*.png)" is saved as "封面.png". A filter without an extension pattern adds nothing.
QString completed_save_path(const QString& path, const QString& filter);
// The first extension of a filter without its dot ("PNG图片 (*.png)" → "png"); empty when it has none.
QString filter_extension(const QString& filter);

// The process-wide prompter (a WidgetPrompter unless replaced).
Prompter& prompter();
// Replaces the process-wide prompter; nullptr restores the WidgetPrompter. Returns the previous one.
std::shared_ptr<Prompter> set_prompter(std::shared_ptr<Prompter> replacement);

// Restores the previous prompter when it goes out of scope (tests).
class ScopedPrompter {
public:
    explicit ScopedPrompter(std::shared_ptr<Prompter> replacement)
        : previous_(set_prompter(std::move(replacement))) {}
    ~ScopedPrompter() { set_prompter(previous_); }
    ScopedPrompter(const ScopedPrompter&) = delete;
    ScopedPrompter& operator=(const ScopedPrompter&) = delete;

private:
    std::shared_ptr<Prompter> previous_;
};

// Floor division, so that centring on negative screen coordinates rounds down like the halves elsewhere.
inline int floor_half(int value) {
    return value >= 0 ? value / 2 : -((-value + 1) / 2);
}

} // namespace zorvan
