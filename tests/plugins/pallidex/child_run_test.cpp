// The child-process runner the cross-type node tests stand on: a clean end, a finding, a crash and
// an exception are told apart, with the step the child was at; a batch that crashes is run again
// one job per child.
#include "tests/plugins/pallidex/ChildRun.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <map>
#include <stdexcept>
#include <string>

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
