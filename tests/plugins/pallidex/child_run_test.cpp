// The child-process runner the cross-type node tests stand on: a clean end, a finding, a crash, an
// exception and a hang are told apart, with the step the child was at; a batch that crashes is run
// again one job per child.
#include "tests/plugins/pallidex/ChildRun.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>

namespace {

TEST(ChildRun, TellsHowTheChildEnded) {
    node_test::ChildRun child;
    struct Row {
        const char* what;
        std::string (*job)(node_test::ChildRun&);
        bool crashed;
        const char* text; // a part of what the parent is told
    };
    const Row rows[] = {
        {"clean", [](node_test::ChildRun&) { return std::string(); }, false, ""},
        {"a finding", [](node_test::ChildRun&) { return std::string("it saved other bytes"); }, false,
         "it saved other bytes"},
        {"a signal",
         [](node_test::ChildRun& c) {
             c.at("raising");
             std::raise(SIGSEGV);
             return std::string();
         },
         true, "at raising"},
        {"an exception",
         [](node_test::ChildRun& c) -> std::string {
             c.at("throwing");
             throw std::runtime_error("thrown");
         },
         true, "exception: thrown at throwing"},
    };
    for (const Row& r : rows) {
        const node_test::ChildRun::Result got = child.run([&] { return r.job(child); });
        EXPECT_EQ(r.crashed, got.crashed) << r.what << ": " << got.text;
        EXPECT_NE(std::string::npos, got.text.find(r.text)) << r.what << ": " << got.text;
        if (!*r.text) {
            EXPECT_EQ("", got.text) << r.what;
        }
    }
}

// The time limit ends a child that hangs, and it is the variant's and the environment's multiple of
// the limit as written, so a slow run that would pass the written limit still ends cleanly.
TEST(ChildRun, AHangEndsAtTheScaledTimeLimit) {
    node_test::ChildRun child;
    const std::string limit = std::to_string(hvx_test::scaledSeconds(1));
    const auto t0 = std::chrono::steady_clock::now();
    const node_test::ChildRun::Result hung = child.run(
        [&]() -> std::string {
            child.at("hanging");
            for (;;)
                pause();
        },
        1);
    EXPECT_TRUE(hung.crashed);
    EXPECT_EQ("time-out after " + limit + " s at hanging", hung.text);
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::seconds(hvx_test::scaledSeconds(1)));

    const char* const before = std::getenv("HVX_TEST_TIME_SCALE");
    const std::string kept = before ? before : "";
    setenv("HVX_TEST_TIME_SCALE", "2", 1);
    const auto slow = std::chrono::milliseconds(1250 * HVX_VARIANT_TIME_SCALE);
    const node_test::ChildRun::Result late = child.run(
        [&] {
            std::this_thread::sleep_for(slow);
            return std::string();
        },
        1);
    if (before)
        setenv("HVX_TEST_TIME_SCALE", kept.c_str(), 1);
    else
        unsetenv("HVX_TEST_TIME_SCALE");
    EXPECT_FALSE(late.crashed) << late.text;
    EXPECT_EQ("", late.text);
}

TEST(ChildRun, BatchesTellEachJobsFindingsAndSingleOutACrash) {
    node_test::ChildRun child;
    std::map<size_t, std::string> notes;
    child.runAll(
        10,
        [](size_t i) -> std::string {
            if (i == 7) std::raise(SIGSEGV);
            return i % 3 == 0 ? "multiple of three\nsecond line" : "";
        },
        [&](size_t i, const std::string& line) { notes[i] += line + ";"; }, 4);
    EXPECT_EQ("multiple of three;second line;", notes[0]);
    EXPECT_EQ("multiple of three;second line;", notes[3]);
    EXPECT_EQ("multiple of three;second line;", notes[6]); // run alone after job 7 ended their child
    EXPECT_EQ("multiple of three;second line;", notes[9]);
    ASSERT_EQ(1u, notes.count(7));
    EXPECT_NE(std::string::npos, notes[7].find(" at start")) << notes[7]; // a signal, or a sanitizer's exit
    EXPECT_EQ(5u, notes.size());
}

} // namespace
