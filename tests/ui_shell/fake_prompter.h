/*
 * Stands in for the person answering the shell's dialogs, so code that asks something can run in a
 * test without opening a window. A call notes what it was asked, then takes its answer from the
 * front of a queue that the test filled beforehand. Queues are used up in call order, one entry
 * per call, and an empty queue gives the declining answer: false, Cancel, no value or an empty
 * path. The single-file choosers have no queue and return an empty path without recording
 * anything.
 */
#pragma once

#include "ui/shell/prompter.h"

#include <QString>
#include <QStringList>
#include <deque>
#include <optional>

namespace zorvan::test {

// Records every box and answers questions and choosers from queues.
class FakePrompter : public Prompter {
public:
    struct Shown {
        Icon icon;
        QString title;
        QString text;
    };
    std::vector<Shown> messages;
    std::vector<QString> questions;
    std::vector<QString> default_no_questions; // "title|text" of the questions whose default is No
    std::vector<QString> notified;
    std::vector<QString> directory_starts;
    // Shared by question and question_default_no, so a test that triggers both kinds must queue
    // the answers in the order the boxes appear.
    std::deque<bool> answers;
    std::vector<QString> save_questions; // "title|text" of the Save/Discard/Cancel questions
    std::deque<SaveChoice> save_choices; // answers to them; Cancel when empty
    std::deque<QString> directories;
    std::vector<QString> integer_inputs;     // "title|label|value|minimum|maximum|step"
    std::deque<std::optional<int>> integers; // answers; an empty queue cancels
    // Borrowed from the caller and overwritten by every notify; it is good for comparing only
    // while that widget lives.
    QWidget* last_anchor = nullptr;
    std::vector<QString> file_list_requests; // "title|start folder|filter" of the multi-file choosers
    std::deque<QStringList> file_lists;      // answers to them; an empty queue cancels

    void message(QWidget*, Icon icon, const QString& title, const QString& text) override {
        messages.push_back({icon, title, text});
    }
    bool question(QWidget*, const QString& title, const QString& text) override {
        questions.push_back(title + "|" + text);
        if (answers.empty()) {
            return false;
        }
        const bool answer = answers.front();
        answers.pop_front();
        return answer;
    }
    bool question_default_no(QWidget* parent, const QString& title, const QString& text) override {
        default_no_questions.push_back(title + "|" + text);
        // Going through question means one call adds an entry to both lists but uses one answer:
        // with answers = {true}, the call returns true and leaves the queue empty.
        return question(parent, title, text);
    }
    SaveChoice save_discard_cancel(QWidget*, const QString& title, const QString& text) override {
        save_questions.push_back(title + "|" + text);
        if (save_choices.empty()) {
            return SaveChoice::Cancel;
        }
        const SaveChoice choice = save_choices.front();
        save_choices.pop_front();
        return choice;
    }
    std::optional<int> integer(QWidget*, const QString& title, const QString& label, int value, int minimum,
                               int maximum, int step) override {
        // The two-string arg fills %1 and %2 together, and each later arg takes the lowest marker
        // left. Value 3 in the range 1 to 10 with step 2 is recorded as "title|label|3|1|10|2".
        integer_inputs.push_back(QStringLiteral("%1|%2|%3|%4|%5|%6")
                                     .arg(title, label)
                                     .arg(value)
                                     .arg(minimum)
                                     .arg(maximum)
                                     .arg(step));
        if (integers.empty()) {
            return std::nullopt;
        }
        // A queued nullopt cancels just as an empty queue does, but lets a test cancel one box and
        // still answer the next.
        const std::optional<int> answer = integers.front();
        integers.pop_front();
        return answer;
    }
    void notify(QWidget* anchor, const QString& title, const QString& text, bool warning) override {
        last_anchor = anchor;
        notified.push_back(title + "|" + text + (warning ? "|warning" : ""));
    }
    QString existing_directory(QWidget*, const QString&, const QString& start_dir) override {
        directory_starts.push_back(start_dir);
        if (directories.empty()) {
            return {};
        }
        QString dir = directories.front();
        directories.pop_front();
        return dir;
    }
    QString open_file(QWidget*, const QString&, const QString&, const QString&) override { return {}; }
    QStringList open_files(QWidget*, const QString& title, const QString& start_dir,
                           const QString& filter) override {
        file_list_requests.push_back(title + "|" + start_dir + "|" + filter);
        if (file_lists.empty()) {
            return {};
        }
        QStringList chosen = file_lists.front();
        file_lists.pop_front();
        return chosen;
    }
    QString save_file(QWidget*, const QString&, const QString&, const QString&) override { return {}; }
};

} // namespace zorvan::test
