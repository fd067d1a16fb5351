#pragma once

// The step-3 page's widgets as its tests find them: the scheme cards it shows and their buttons.

#include "support/named_child.h"
#include "support/shown_button.h"
#include "ui/planning/adaptation_plan_page.h"

#include <QGroupBox>
#include <QLabel>
#include <QPushButton>
#include <QVariant>

#include <vector>

namespace zorvan::test {

// The scheme cards shown, left to right (cards of an earlier showing are hidden until deleted).
inline std::vector<QGroupBox*> plan_cards(const AdaptationPlanPage& page) {
    std::vector<QGroupBox*> shown;
    for (QGroupBox* card : page.findChildren<QGroupBox*>(QStringLiteral("planCard"))) {
        if (!card->isHidden()) {
            shown.push_back(card);
        }
    }
    return shown;
}

// The "采纳 X 方案" button of the card of `scheme_code`; nullptr when no card shows it.
inline QPushButton* adopt_button(const AdaptationPlanPage& page, const QString& scheme_code) {
    for (QGroupBox* card : plan_cards(page)) {
        for (QPushButton* button : card->findChildren<QPushButton*>()) {
            if (button->property("scheme_code").toString() == scheme_code) {
                return button;
            }
        }
    }
    return nullptr;
}

// The assessment value at `index` of the captions' display order.
inline QLabel* assessment_value(const AdaptationPlanPage& page, int index) {
    return page.findChildren<QLabel*>(QStringLiteral("assessmentValue")).value(index);
}

inline QPushButton* plan_continue_button(const AdaptationPlanPage& page) {
    return shown_button<QPushButton>(page, QStringLiteral("确认当前方案并进入第4步｜分集规划"));
}

} // namespace zorvan::test
