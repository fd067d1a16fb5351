#pragma once

// Tests reach a window's widgets by their object names, as a user finds them by what they show,
// rather than through accessors kept on the window for the tests.

#include <QObject>
#include <QString>

#include <gtest/gtest.h>

namespace zorvan::test {

// The child of `owner` named `name` (a failed test when it has none).
template <typename T> T* named(const QObject& owner, const char* name) {
    T* found = owner.findChild<T*>(QString::fromLatin1(name));
    EXPECT_NE(found, nullptr) << name;
    return found;
}

} // namespace zorvan::test
