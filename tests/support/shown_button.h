#pragma once

// A button found by the text it shows, for buttons whose object name is the style role they share with
// others ("primaryButton").

#include <QAbstractButton>
#include <QObject>
#include <QString>

#include <gtest/gtest.h>

namespace zorvan::test {

// The button of `owner` that shows `text` (a failed test when it has none).
template <typename T = QAbstractButton> T* shown_button(const QObject& owner, const QString& text) {
    for (T* button : owner.findChildren<T*>()) {
        if (button->text() == text) {
            return button;
        }
    }
    ADD_FAILURE() << text.toStdString();
    return nullptr;
}

} // namespace zorvan::test
