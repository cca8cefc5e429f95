// Message box replacement, runtime assert and processor count.
#include "common/platform/system.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

using namespace NURA::Common;

namespace {
void capture(const char* text, const char* caption, void* context) {
    *static_cast<std::string*>(context) = std::string(caption) + "|" + text;
}
}  // namespace

TEST(PlatformSystem, MessageBoxGoesToTheInstalledHandler) {
    std::string shown;
    Platform::setMessageBoxHandler(&capture, &shown);
    Platform::showMessageBox("text", "caption");
    EXPECT_EQ(shown, "caption|text");
    Platform::showMessageBox(nullptr, nullptr);
    EXPECT_EQ(shown, "|");
    Platform::setMessageBoxHandler(nullptr, nullptr);
    shown.clear();
    testing::internal::CaptureStderr();
    Platform::showMessageBox("to the console", "Default");
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(shown.empty());
    EXPECT_NE(err.find("to the console"), std::string::npos);
    EXPECT_NE(err.find("Default"), std::string::npos);
}

TEST(PlatformSystemDeathTest, RuntimeAssertReportsAndAborts) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(Platform::runtimeAssert("x > 0", "common/io/stream.cpp", 42), "x > 0.*common/io/stream\\.cpp.*42");
}

TEST(PlatformSystem, ProcessorCountIsTheMachinesAndAtLeastOne) {
    // The pool sizes itself from this: it must be the machine's count, and never 0 where the
    // standard library cannot tell.
    const unsigned int reported = std::thread::hardware_concurrency();
    EXPECT_EQ(Platform::getProcessorCount(), reported == 0 ? 1u : reported);
}
