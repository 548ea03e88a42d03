// The test programs' reading of HVX_TEST_TIME_SCALE, against the table the build's reading is checked
// against too (support_time_scale_configure).
#include "tests/TimeScale.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace {

// milli is the setting in thousandths. On a build whose variant factor is 1, a row reading 1.5 as
// 1500 turns a 7 s limit into (7*1500+999)/1000 = 11 s.
struct Case {
    std::string text;
    long long milli; // 0: refused
};

// Reads rows shaped like '1.5' 1500. The text runs from after the opening quote to the last quote
// on the line, and the value starts two characters past that quote: for that row close is 4, the
// text is 1.5 and the value is 1500. A file that cannot be opened gives no rows, and a value that
// is neither refused nor a number makes std::stoll throw.
std::vector<Case> readCases() {
    std::ifstream in(HVX_TIME_SCALE_CASES);
    std::vector<Case> cases;
    for (std::string line; std::getline(in, line);) {
        if (line.empty() || line[0] == '#') continue;
        const size_t close = line.rfind('\'');
        const std::string value = line.substr(close + 2);
        cases.push_back({line.substr(1, close - 1), value == "refused" ? 0 : std::stoll(value)});
    }
    return cases;
}

// Sets HVX_TEST_TIME_SCALE for one scope and puts back what was there.
class ScaleSetting {
public:
    explicit ScaleSetting(const std::string& text) {
        if (const char* was = std::getenv("HVX_TEST_TIME_SCALE")) kept_ = was;
        setenv("HVX_TEST_TIME_SCALE", text.c_str(), 1);
    }
    ~ScaleSetting() {
        if (kept_.empty())
            unsetenv("HVX_TEST_TIME_SCALE");
        else
            setenv("HVX_TEST_TIME_SCALE", kept_.c_str(), 1);
    }

private:
    std::string kept_;
};

TEST(TimeScale, ReadsEveryCaseOfTheTableAsTheBuildDoes) {
    const std::vector<Case> cases = readCases();
    // An unreadable table reads as empty rather than failing, so this minimum is what turns it
    // into an error.
    ASSERT_GE(cases.size(), 20u) << "cannot read " << HVX_TIME_SCALE_CASES;
    for (const Case& c : cases)
        EXPECT_EQ(c.milli, hvx_test::readTimeScale(c.text.c_str())) << "'" << c.text << "'";
}

// The limits round up once, after scaling, as CTest's do: on a plain build 1.5 makes 1 s into 2 s and
// 7 s into 11 s.
TEST(TimeScale, ScalesLimitsByTheVariantAndTheSettingRoundingUpOnce) {
    for (const Case& c : readCases()) {
        if (c.milli == 0) continue;
        const ScaleSetting setting(c.text);
        const long long scale = HVX_VARIANT_TIME_SCALE * c.milli;
        for (const long long limit : {1LL, 7LL, 600LL, 5000LL}) {
            // The limit is multiplied by the variant factor and the thousandths, then rounded up
            // once by adding 999; all four scaling helpers must give that same value.
            const long long want = (limit * scale + 999) / 1000;
            EXPECT_EQ(want, hvx_test::scaledSeconds(unsigned(limit))) << "'" << c.text << "' " << limit;
            EXPECT_EQ(want, hvx_test::scaledMs(int(limit))) << "'" << c.text << "' " << limit;
            EXPECT_EQ(want, hvx_test::scaledCount(int(limit))) << "'" << c.text << "' " << limit;
            EXPECT_EQ(want, hvx_test::scaled(std::chrono::milliseconds(limit)).count()) << "'" << c.text << "'";
        }
    }
    // (3*factor+1)/2 is 1.5 times the factor rounded up. With a factor of 2, 1 s gives 7/2 = 3 and
    // 7 s gives (42+1)/2 = 21.
    const ScaleSetting setting("1.5");
    EXPECT_EQ((3u * HVX_VARIANT_TIME_SCALE + 1) / 2, hvx_test::scaledSeconds(1));
    EXPECT_EQ((21u * HVX_VARIANT_TIME_SCALE + 1) / 2, hvx_test::scaledSeconds(7));
}

// Clears the variable by hand, because ScaleSetting always sets one, and puts any previous value
// back afterwards.
TEST(TimeScale, UnsetScalesByTheVariantAlone) {
    const char* const was = std::getenv("HVX_TEST_TIME_SCALE");
    const std::string kept = was ? was : "";
    unsetenv("HVX_TEST_TIME_SCALE");
    EXPECT_EQ(600u * HVX_VARIANT_TIME_SCALE, hvx_test::scaledSeconds(600));
    if (was) setenv("HVX_TEST_TIME_SCALE", kept.c_str(), 1);
}

// EXPECT_EXIT runs the call in a child process, which must exit with status 2 and print a message
// quoting the refused text.
TEST(TimeScaleDeathTest, ARefusedSettingStopsTheProgramNamingIt) {
    const ScaleSetting setting("1e2");
    EXPECT_EXIT(hvx_test::scaledSeconds(1), ::testing::ExitedWithCode(2),
                "HVX_TEST_TIME_SCALE='1e2' is not a number from 1 to 1000");
}

} // namespace
