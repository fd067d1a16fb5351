#pragma once

#include "planning/planning_fixture.h"
#include "ui_shell/fake_prompter.h"

#include <QCoreApplication>
#include <QDialog>
#include <QTimer>

#include <functional>
#include <memory>

namespace zorvan::test {

// A fresh project (see PlanningTest) and a recording prompter for the pages of steps 2 and 3.
class PlanningPageTest : public PlanningTest {
protected:
    std::shared_ptr<FakePrompter> prompts = std::make_shared<FakePrompter>();
    std::unique_ptr<ScopedPrompter> scoped_prompter;

    void SetUp() override {
        PlanningTest::SetUp();
        scoped_prompter = std::make_unique<ScopedPrompter>(prompts);
    }
    void TearDown() override { scoped_prompter.reset(); }

    // "title|text" of every message box shown so far.
    std::vector<QString> messages() const {
        std::vector<QString> out;
        for (const auto& m : prompts->messages) {
            out.push_back(m.title + "|" + m.text);
        }
        return out;
    }

    // Two chapters of 3,000 characters each (6,000 in all).
    void add_two_chapter_novel() {
        add_novel({{"第一章", "林舟推门而入。她抬头看他。"}, {"第二章", "两人沉默良久。最终他离开了。"}},
                  {3000, 3000});
    }
};

// Runs `act` inside the modal loop of `dialog`, which `open` starts; a dialog that `act` left open is
// rejected so that a failing test cannot hang.
inline void while_modal(QDialog* dialog, const std::function<void()>& open,
                        const std::function<void()>& act) {
    QTimer::singleShot(0, dialog, [dialog, act] {
        act();
        if (dialog->isVisible()) {
            dialog->reject();
        }
    });
    open();
}

} // namespace zorvan::test
