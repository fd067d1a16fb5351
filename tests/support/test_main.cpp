// Entry point of the tests without widgets: GoogleTest, then the process's background writers drained
// and its caches let go before static destruction begins, as the program's own main does.
#include "core/background_work.h"

#include <gtest/gtest.h>

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    const int code = RUN_ALL_TESTS();
    zorvan::background_work::stop_all();
    return code;
}
