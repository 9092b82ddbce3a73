// Test entry of the programs whose message windows deliver through a Qt
// event loop: a QCoreApplication, then every test case.
#include <QCoreApplication>

#include <gtest/gtest.h>

int main(int argc, char** argv) {
    QCoreApplication application(argc, argv);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
