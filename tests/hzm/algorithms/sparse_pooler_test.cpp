// SparsePooler: settings, learning, inference, top-down and the state text.

#include <cfloat>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "SparsePoolerTestUtil.hpp"
#include "hzm/algorithms/SparsePooler.hpp"
#include "hzm/common/LoggingException.hpp"

using hzm::SparseMatrix;
using hzm::SparsePooler;
using hzm::SparsePoolerInputMasks;

namespace {

// Default settings shared by every test; each test copies them and changes only the fields it
// probes, so a pooler differs from the default in exactly those values.
struct Settings {
    // Segment size 4 and one mask made of one piece at offset 0 with length 8, so the pooler reads
    // input positions 0..7 as two blocks of four. The layout is segment size, mask count, then for
    // each mask a piece count and its offset/length pairs.
    std::string masks = "4 1 1 0 8 ";
    UInt normalize = 0;
    Real norm = 2;
    UInt sparsify = SparsePooler::sparsifyNone;
    UInt inference = SparsePooler::inferGaussian;
    UInt kWinners = 1;
    Real threshold = 1;
    // This is the smallest distance setMinAcceptDistance accepts, so the default is the tightest
    // bound allowed.
    Real minAcceptDistance = hzm::Epsilon;
    Real minAcceptNorm = 0;
    Real minProtoSum = 1;
    Real sigma = 1;
};

// Passes the settings in the constructor's parameter order. The masks text goes through masksFrom,
// so a bad masks string fails with the masks' own check message.
std::unique_ptr<SparsePooler> make(const Settings& s) {
    return std::unique_ptr<SparsePooler>(
        new SparsePooler(masksFrom(s.masks), s.normalize, s.norm, s.sparsify, s.inference, s.kWinners, s.threshold,
                         s.minAcceptDistance, s.minAcceptNorm, s.minProtoSum, s.sigma));
}

// Shorthand for the table-driven tests, which vary only the norm and the sparsification mode.
std::unique_ptr<SparsePooler> make(Real norm, UInt sparsify) {
    Settings s;
    s.norm = norm;
    s.sparsify = sparsify;
    return make(s);
}

// The full state text. Tests compare it before and after a refused call to show that nothing
// changed.
std::string saved(const SparsePooler& p) {
    std::ostringstream out;
    p.saveState(out);
    return out.str();
}

// Rebuilds a pooler from a state text. The seed goes to the pooler, so two restores with one seed
// can be compared run against run.
std::unique_ptr<SparsePooler> restored(const std::string& text, UInt32 seed = 5) {
    std::istringstream in(text);
    return std::unique_ptr<SparsePooler>(new SparsePooler(in, seed));
}

// Returns the message of the LoggingException that f throws and checks the file it names; the
// overflow and learnability checks name "SparsePooler_t". If f throws nothing, the result is
// empty, which no expected message equals, so a missed check fails the comparison.
std::string failureOf(const std::function<void()>& f, const char* file = "SparsePooler") {
    try {
        f();
    } catch (const hzm::LoggingException& e) {
        EXPECT_EQ(file, e.getFilename());
        return e.messageText();
    }
    return "";
}

} // namespace

// Each refused setter must throw its check message and leave its stored value as it was.
TEST(SparsePooler, SetterChecksRefuseAndKeepTheValue) {
    std::unique_ptr<SparsePooler> p = make(Settings());
    SparsePooler& q = *p;
    // NaN compares false with everything, so checks written as "0 <= lp" or "0 < s" refuse it.
    const Real nan = std::numeric_limits<Real>::quiet_NaN();
    const struct {
        std::function<void()> set;
        const char* message;
    } cases[] = {
        {[&] { q.setDoNormalization(2); },
         "CHECK FAILED: \"flag == 0 || flag == 1\" SparsePooler::setDoNormalization: Invalid value: 2 - Should be "
         "boolean"},
        {[&] { q.setNorm(-1); },
         "CHECK FAILED: \"0 <= lp\" SparsePooler::setNorm: Invalid value for norm: -1 - Should be >= 0"},
        {[&] { q.setNorm(nan); },
         "CHECK FAILED: \"0 <= lp\" SparsePooler::setNorm: Invalid value for norm: nan - Should be >= 0"},
        {[&] { q.setKWinners(5); },
         "CHECK FAILED: \"0 <= kWinners && kWinners <= getSegmentSize()\" SparsePooler::setKWinners: Invalid k: 5 - "
         "Should be 0 <= and <= 4"},
        {[&] { q.setThreshold(-0.5f); },
         "CHECK FAILED: \"threshold >= 0\" SparsePooler::setThreshold: Invalid threshold: -0.5 - Should be >= 0"},
        {[&] { q.setMinAcceptDistance(0); },
         "CHECK FAILED: \"hzm::Epsilon <= d\" SparsePooler::setMinAcceptDistance: Invalid distance: 0 - Should be >= "
         "hzm::Epsilon = 1e-06"},
        {[&] { q.setMinAcceptNorm(-1); },
         "CHECK FAILED: \"0 <= d\" SparsePooler::setMinAcceptNorm: Invalid norm: -1 - Should be positive"},
        {[&] { q.setMinProtoSum(0); },
         "CHECK FAILED: \"0 < x\" SparsePooler::setMinProtoSum: Invalid value: 0 - Should be > 0"},
        {[&] { q.setInferenceMode(4); },
         "CHECK FAILED: \"0 <= mode && mode < 4\" SparsePooler::setInferenceMode: Invalid value: 4 - Should be 0, 1, "
         "2 or 3"},
        {[&] { q.setSigma(nan); },
         "CHECK FAILED: \"0 < s\" SparsePooler::setSigma: Invalid sigma: nan - Should be positive"},
        {[&] { q.setSparsificationMode(3); },
         "CHECK FAILED: \"0 <= mode && mode < 3\" SparsePooler::setSparsificationMode: Invalid value: 3 - Should be "
         "0, 1, or 2"},
    };
    // Snapshot taken before the bad calls; equality afterwards shows that no refused setter
    // changed any setting.
    const std::string before = saved(q);
    for (const auto& c : cases)
        EXPECT_EQ(c.message, failureOf(c.set));
    EXPECT_EQ(before, saved(q));

    // Both ends of k's range, 0 and the segment size 4, are accepted.
    q.setKWinners(0);
    q.setKWinners(4);
    EXPECT_EQ(4u, q.getKWinners());
    q.setDoNormalization(1);
    EXPECT_TRUE(q.getDoNormalization());
}

// The parsers take a mode's name or its digit. Names are matched case-sensitively, so "KWinners"
// is refused.
TEST(SparsePooler, ModeParsersAndNames) {
    EXPECT_EQ(0u, SparsePooler::parseSparsificationMode("none"));
    EXPECT_EQ(1u, SparsePooler::parseSparsificationMode("kWinners"));
    EXPECT_EQ(2u, SparsePooler::parseSparsificationMode("2"));
    EXPECT_EQ(3u, SparsePooler::parseInferenceMode("kthroot_product"));
    EXPECT_EQ(1u, SparsePooler::parseInferenceMode("1"));
    EXPECT_EQ(
        "Invalid SparsePooler sparsification mode: KWinners - Should be one of: 0,1,2 or none,kWinners,threshold.",
        failureOf([] { SparsePooler::parseSparsificationMode("KWinners"); }));
    EXPECT_EQ("Invalid SparsePooler inference mode: 4 - Should be one of: 0,1,2,3 or gaussian,dot,product,"
              "kthroot_product.",
              failureOf([] { SparsePooler::parseInferenceMode("4"); }));
    EXPECT_STREQ("product", SparsePooler::inferenceModeName(2));
    // An out-of-range mode gets a placeholder name instead of an exception.
    EXPECT_STREQ("Unknown", SparsePooler::inferenceModeName(4));
}

// Segment size 2 with three one-piece masks covering inputs 0..1, 2..3 and 4..5. Each learn call
// works on one segment only and then passes the turn to the next.
TEST(SparsePooler, LearnStoresOncePerSegmentAndRotates) {
    Settings s;
    s.masks = "2 3 1 0 2  1 2 2  1 4 2 ";
    std::unique_ptr<SparsePooler> p = make(s);
    // Splits into (1,0), (0,1) and (1,1), one per segment, all of them new.
    const Real x[] = {1, 0, 0, 1, 1, 1};
    EXPECT_TRUE(p->learn(x));
    EXPECT_EQ(1u, p->getNextSegment());
    EXPECT_TRUE(p->learn(x));
    EXPECT_TRUE(p->learn(x));
    // One prototype per segment, and the turn has wrapped from 2 back to 0.
    EXPECT_EQ(3u, p->getNPrototypes());
    // The same input again: refused, and the turn stays on the same segment.
    EXPECT_FALSE(p->learn(x));
    EXPECT_EQ(0u, p->getNextSegment());
    EXPECT_FALSE(p->learn(x));
    // A refusal does not advance the turn, so the same segment keeps it until something new
    // arrives.
    EXPECT_EQ(0u, p->getNextSegment());
    const Real y[] = {0, 1, 0, 1, 1, 1};
    // Segment 0 now sees (0,1), at distance 1 from the stored (1,0), so it is stored and the turn
    // moves on.
    EXPECT_TRUE(p->learn(y));
    EXPECT_EQ(1u, p->getNextSegment());
    EXPECT_EQ(2u, p->getPrototypes(0).nRows());
}

// The first prototype of a segment is always stored, even an empty one; in the stored-column
// modes it then matches every later candidate at distance 0.
TEST(SparsePooler, EmptyFirstPrototypeIsKept) {
    Settings s;
    // Threshold 1 keeps only the values at or above it.
    s.sparsify = SparsePooler::sparsifyThreshold;
    std::unique_ptr<SparsePooler> p = make(s);
    // Both nonzero values are below 1, so the sparsified candidate is empty; it is still stored,
    // as a row with no entries.
    const Real low[] = {0.5f, 0.2f, 0, 0, 0, 0, 0, 0};
    EXPECT_TRUE(p->learn(low));
    EXPECT_EQ(0u, p->getPrototypes(0).nNonZerosOnRow(0));
    const Real high[] = {3, 3, 3, 3, 0, 0, 0, 0};
    // Measured only over the empty prototype's stored columns, the distance is 0, so this input is
    // refused although it differs in every column.
    EXPECT_FALSE(p->learn(high));
}

// A candidate at the minimum accept distance from a stored prototype is not learned, over
// all columns and over the stored ones alike; one just past it is.
TEST(SparsePooler, MinimumAcceptDistanceIsInclusive) {
    // Each case learns (1,0,...,0) and then an input whose first value is given; with the L1 norm,
    // the distance between them is |first - 1|.
    const struct {
        UInt sparsify;
        Real first; // of the second input; the first input is (1, 0, ..., 0)
        bool learned;
    } cases[] = {
        {SparsePooler::sparsifyNone, 2, false},      {SparsePooler::sparsifyNone, 2.5f, true},
        {SparsePooler::sparsifyThreshold, 2, false}, {SparsePooler::sparsifyThreshold, 2.5f, true},
        {SparsePooler::sparsifyNone, 1, false},
    };
    for (const auto& c : cases) {
        Settings s;
        s.norm = 1;
        s.sparsify = c.sparsify;
        s.threshold = 0.5f;
        // With threshold 0.5, the stored prototype keeps column 0 only. The threshold cases
        // therefore measure over that column and get the same distance as the dense cases.
        s.minAcceptDistance = 1;
        std::unique_ptr<SparsePooler> p = make(s);
        // Aggregate initialization sets the seven remaining elements to zero.
        const Real x[8] = {1};
        ASSERT_TRUE(p->learn(x));
        const Real y[8] = {c.first};
        // Worked: first = 2 gives distance 1, equal to the minimum, so it is refused; 2.5 gives
        // 1.5 and is learned; 1 gives 0 and is refused.
        EXPECT_EQ(c.learned, p->learn(y)) << c.sparsify << " " << c.first;
    }
}

// Segment size 1 with masks of different lengths: mask 0 covers inputs 0..1, and mask 1 covers
// inputs 0..3, twice as long.
TEST(SparsePooler, MinimumNormScalesWithMaskLength) {
    Settings s;
    s.masks = "1 2 1 0 2  1 0 4 ";
    s.norm = 1;
    // With the L1 norm, mask 0 is held to this bound and the longer mask 1 to twice it, in step
    // with its doubled length.
    s.minAcceptNorm = 1;
    std::unique_ptr<SparsePooler> p = make(s);
    const Real x[] = {0.5f, 0.5f, 0.5f, 0.5f};
    EXPECT_TRUE(p->learn(x)); // segment 0: norm 1 against 1
    EXPECT_TRUE(p->learn(x)); // segment 1: norm 2 against 2 x 1 (a norm equal to the bound passes)
    // Segment 0 now sees (0.6, 0.5): norm 1.1, and distance 0.1 from the stored (0.5, 0.5), so
    // both bounds pass.
    const Real y[] = {0.6f, 0.5f, 0.49f, 0.5f};
    EXPECT_TRUE(p->learn(y)); // segment 0 again
    const Real z[] = {0.5f, 0.5f, 0.49f, 0.5f};
    EXPECT_FALSE(p->learn(z)); // segment 1: norm 1.99 against 2
    // A refusal by norm also keeps the turn on segment 1.
    EXPECT_EQ(1u, p->getNextSegment());

    // A zero bound accepts even an all-zero input, whose norm is 0.
    s.minAcceptNorm = 0;
    std::unique_ptr<SparsePooler> open = make(s);
    const Real zeros[4] = {};
    EXPECT_TRUE(open->learn(zeros));
}

// The first input is stored. The second, with two values at FLT_MAX, has an L2 distance from it
// that overflows the float range.
TEST(SparsePooler, OverflowCheckKeepsTheSegment) {
    std::unique_ptr<SparsePooler> p = make(Settings());
    const Real x[] = {1, 0, 0, 0, 0, 0, 0, 0};
    ASSERT_TRUE(p->learn(x));
    const Real huge[] = {FLT_MAX, FLT_MAX, 0, 0, 0, 0, 0, 0};
    const std::string msg = failureOf([&] { p->learn(huge); }, "SparsePooler_t");
    EXPECT_EQ("CHECK FAILED: \"distance >= 0 && distance <= std::numeric_limits<value_type>::max()\" \nSparsePooler "
              "encountered an overflow error in calculating the distance of the input from the existing prototypes. "
              "The most likely cause is that the inputs to the SpatialPooler node are too large. ",
              msg);
    // The failed check stores nothing: there is still one prototype.
    EXPECT_EQ(1u, p->getNPrototypes());
    EXPECT_EQ(0u, p->getNextSegment()); // the segment taken, one mask: still 0
    // A not-a-number distance does not pass either.
    const Real bad[] = {std::nanf(""), 0, 0, 0, 0, 0, 0, 0};
    // NaN fails every comparison, so the range check is false and throws here as well.
    EXPECT_NE("", failureOf([&] { p->learn(bad); }, "SparsePooler_t"));
}

TEST(SparsePooler, AnInputNoDistanceCanBeMeasuredFromIsNeverStored) {
    // Not even as a segment's first prototype, which is measured against nothing: every later
    // distance from it would fail the overflow check.
    const Real nan = std::numeric_limits<Real>::quiet_NaN(), inf = std::numeric_limits<Real>::infinity();
    // Each case puts a value in column 1 next to 0.5 and offers it as the very first input; shown
    // is what the message reports in parentheses. For the counting norm that is 1, a finite value,
    // so that refusal rests on the non-finite value itself.
    const struct {
        Real value;
        Real norm;
        UInt sparsify;
        const char* shown;
    } cases[] = {
        {nan, 2, SparsePooler::sparsifyNone, "nan"},      {inf, 2, SparsePooler::sparsifyNone, "inf"},
        {-inf, 1, SparsePooler::sparsifyNone, "inf"},     {1e38f, 2, SparsePooler::sparsifyNone, "inf"},
        {-1e38f, 3, SparsePooler::sparsifyNone, "inf"},   {inf, FLT_MAX, SparsePooler::sparsifyNone, "inf"},
        {nan, 0, SparsePooler::sparsifyNone, "1"},        {1e38f, 2, SparsePooler::sparsifyKWinners, "inf"},
        {nan, 2, SparsePooler::sparsifyThreshold, "nan"},
    };
    // Two finite inputs that differ from each other, learned after each refusal.
    const Real x[] = {1, 0, 0, 0, 0, 0, 0, 0}, y[] = {0, 1, 0, 0, 0, 0, 0, 0};
    for (const auto& c : cases) {
        std::unique_ptr<SparsePooler> p = make(c.norm, c.sparsify);
        const Real bad[] = {0.5f, c.value, 0, 0, 0, 0, 0, 0};
        // Stays 0 when nothing is thrown, so a case that gets learned fails the location check.
        int line = 0;
        try {
            p->learn(bad);
        } catch (const hzm::LoggingException& e) {
            line = e.getLineNumber();
            EXPECT_EQ("SparsePooler_t", e.getFilename());
            EXPECT_EQ(
                std::string("CHECK FAILED: \"learnable\" \nSparsePooler refuses to learn an input whose "
                            "segment 0 holds a value that is not finite or whose norm is too large to measure "
                            "distances from (") +
                    c.shown + "). The most likely cause is that the inputs to the SpatialPooler node are too large. ",
                e.messageText());
        }
        // Every case must fail at the same learnability check, told apart from the overflow check
        // by the location the exception reports.
        EXPECT_EQ(470, line) << c.value << " norm " << c.norm;
        EXPECT_EQ(0u, p->getNPrototypes());
        // Learning goes on.
        EXPECT_TRUE(p->learn(x)) << c.value << " norm " << c.norm;
        EXPECT_TRUE(p->learn(y)) << c.value << " norm " << c.norm;
        EXPECT_EQ(2u, p->getNPrototypes());
    }
    // A value that is large but leaves the norm finite is learned, and distances from it are measured.
    Settings l1;
    l1.norm = 1;
    std::unique_ptr<SparsePooler> p = make(l1);
    const Real large[] = {1e38f, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_TRUE(p->learn(large));
    EXPECT_TRUE(p->learn(x));
}

// The check a learning compute makes of every input before any node learns answers as learn
// would: where a prototype is stored and the distance to it overflows, by the overflow check;
// where the input would be stored as it is, by the check of what may be stored. Either way
// nothing changes, and learning goes on.
TEST(SparsePooler, TheCheckBeforeLearningAnswersAsLearnWould) {
    const Real nan = std::numeric_limits<Real>::quiet_NaN(), inf = std::numeric_limits<Real>::infinity();
    const std::string overflow =
        "CHECK FAILED: \"distance >= 0 && distance <= std::numeric_limits<value_type>::max()\" \nSparsePooler "
        "encountered an overflow error in calculating the distance of the input from the existing prototypes. "
        "The most likely cause is that the inputs to the SpatialPooler node are too large. ";
    // Each case writes a value into one column of (0.5, 0, ...), picks a norm and a sparsification
    // mode, says whether x is stored first, and names the check that must fire.
    const struct {
        Real value;
        UInt column;
        Real norm;
        UInt sparsify;
        bool learned; // a prototype is stored before
        // The location the exception must report. At the overflow check's location, the message is
        // compared as well.
        int line;
    } cases[] = {
        // Finite, but its distance overflows.
        {1e30f, 0, 2, SparsePooler::sparsifyNone, true, 466},
        {1e30f, 0, 3, SparsePooler::sparsifyNone, true, 466},
        {1e30f, 0, 2, SparsePooler::sparsifyKWinners, true, 466},
        {1e30f, 0, 2, SparsePooler::sparsifyThreshold, true, 466},
        {inf, 1, 2, SparsePooler::sparsifyNone, true, 466},
        {nan, 1, 1, SparsePooler::sparsifyNone, true, 466},
        // Measured only over the prototype's stored column 0: the distance stands, the input
        // could not be stored.
        {inf, 5, 2, SparsePooler::sparsifyThreshold, true, 470},
        // The counting norm's distances never overflow.
        {inf, 0, 0, SparsePooler::sparsifyNone, true, 470},
        // Nothing stored yet: nothing to measure from.
        {1e30f, 0, 2, SparsePooler::sparsifyNone, false, 470},
        {1e30f, 0, 2, SparsePooler::sparsifyKWinners, false, 470},
    };
    // In the learned cases, x is stored first. y differs from both x and bad, and must still be
    // learned at the end.
    const Real x[] = {1, 0, 0, 0, 0, 0, 0, 0}, y[] = {0, 1, 0, 0, 0, 0, 0, 0};
    for (const auto& c : cases) {
        std::unique_ptr<SparsePooler> p = make(c.norm, c.sparsify);
        if (c.learned) {
            ASSERT_TRUE(p->learn(x));
        }
        // Neither the pre-check nor learn may change this text.
        const std::string before = saved(*p);
        Real bad[] = {0.5f, 0, 0, 0, 0, 0, 0, 0};
        bad[c.column] = c.value;
        // The pre-check runs first, so any change it made would be caught before learn is tried.
        for (int viaLearn = 0; viaLearn < 2; ++viaLearn) {
            int line = 0;
            std::string message;
            try {
                if (viaLearn)
                    p->learn(bad);
                else
                    p->checkLearnable(bad);
            } catch (const hzm::LoggingException& e) {
                EXPECT_EQ("SparsePooler_t", e.getFilename());
                line = e.getLineNumber();
                message = e.messageText();
            }
            EXPECT_EQ(c.line, line) << c.value << " norm " << c.norm << (viaLearn ? " learn" : " check");
            if (c.line == 466) {
                EXPECT_EQ(overflow, message);
            }
            EXPECT_EQ(before, saved(*p)) << c.value << " norm " << c.norm;
        }
        // A refusal does not block later learning: y differs from x and is stored.
        EXPECT_TRUE(p->learn(y)) << c.value << " norm " << c.norm;
    }
}

// Block-winner patterns are 0/1 whatever the input: an infinite one is learned as any other.
TEST(SparsePooler, KthRootLearnsPatternsOfAnyInput) {
    // Segment size 2 over one mask of 6 gives three blocks. In kth-root mode, each block's winner
    // becomes a 1 in the stored pattern, and a block with nothing above zero adds nothing.
    Settings s;
    s.masks = "2 1 1 0 6 ";
    s.inference = SparsePooler::inferKthRootProduct;
    const Real inf = std::numeric_limits<Real>::infinity();
    std::unique_ptr<SparsePooler> p = make(s);
    // Winners are column 0 (inf) and column 5 (3e38), with the middle block all zero; for second
    // they are columns 1 and 2.
    const Real first[] = {inf, 0.5f, 0, 0, 0, 3e38f};
    const Real second[] = {0, inf, 0.7f, 0, 0, 0};
    for (const Real* x : {first, second}) {
        // Non-finite inputs pass the pre-check here, since only the 0/1 pattern is stored.
        p->checkLearnable(x);
        EXPECT_TRUE(p->learn(x));
    }
    const SparseMatrix<Real>& P = p->getPrototypes(0);
    ASSERT_EQ(2u, P.nRows());
    EXPECT_EQ((std::vector<UInt>{0, 5}), std::vector<UInt>(P.colsOfRow(0), P.colsOfRow(0) + P.nNonZerosOnRow(0)));
    EXPECT_EQ((std::vector<UInt>{1, 2}), std::vector<UInt>(P.colsOfRow(1), P.colsOfRow(1) + P.nNonZerosOnRow(1)));
    for (UInt i = 0; i < 2; ++i)
        for (UInt k = 0; k < P.nNonZerosOnRow(i); ++k)
            EXPECT_EQ(1.0f, P.valuesOfRow(i)[k]);
    // Its state loads back, and the same pattern is not learned twice.
    EXPECT_EQ(saved(*p), saved(*restored(saved(*p))));
    // Same winners, columns 0 and 5, so the pattern is already stored and is refused.
    const Real again[] = {inf, 0, 0, 0, 0, 1};
    EXPECT_FALSE(p->learn(again));
}

TEST(SparsePooler, KthRootLearnsBlockWinnerPatterns) {
    Settings s;
    s.masks = "2 1 1 0 6 ";
    s.inference = SparsePooler::inferKthRootProduct;
    // The stored values are all 1, so a pattern's sum counts its winning blocks; this demands at
    // least two of them.
    s.minProtoSum = 2;
    std::unique_ptr<SparsePooler> p = make(s);
    // 5e-7 is within the 1e-6 zero tolerance of the sparsifiers' zero test, so no block has a
    // winner.
    const Real flat[] = {0.0000005f, 0, 0, 0, 0, 0};
    EXPECT_FALSE(p->learn(flat));
    const Real one[] = {0, 0.5f, 0, 0, 0, 0}; // one winning block, two wanted
    EXPECT_FALSE(p->learn(one));
    // Block winners are 0.5 at column 1, column 2 from the 0.7/0.7 tie (the earlier one is kept),
    // and 0.1 at column 5.
    const Real x[] = {0.2f, 0.5f, 0.7f, 0.7f, 0, 0.1f};
    EXPECT_TRUE(p->learn(x));
    const SparseMatrix<Real>& P = p->getPrototypes(0);
    EXPECT_EQ((std::vector<UInt>{1, 2, 5}), std::vector<UInt>(P.colsOfRow(0), P.colsOfRow(0) + 3));
    // Different values but the same winners, 1, 2 and 5, so the pattern is a duplicate.
    const Real same[] = {0.1f, 0.9f, 0.3f, 0.2f, 0, 0.4f};
    EXPECT_FALSE(p->learn(same));

    Real y[2] = {5, 5};
    const Real zeros[6] = {};
    // An all-zero input scores 0, and the second output, past the single prototype, also comes
    // back 0.
    p->infer(zeros, zeros + 6, y, y + 2);
    EXPECT_EQ(0.0f, y[0]);
    EXPECT_EQ(0.0f, y[1]);
}

TEST(SparsePooler, GaussianStoredColumnsMatchExactly) {
    Settings s;
    // With k = 2 per block of 4, x stores columns 1 and 2 (0.9, 0.8) and columns 4 and 7 (0.3,
    // 0.6).
    s.sparsify = SparsePooler::sparsifyKWinners;
    s.kWinners = 2;
    s.sigma = 0.5f;
    std::unique_ptr<SparsePooler> p = make(s);
    const Real x[] = {0.1f, 0.9f, 0.8f, 0, 0.3f, 0.2f, 0, 0.6f};
    ASSERT_TRUE(p->learn(x));
    // Equal to x at columns 1, 2, 4 and 7 and far off elsewhere. Measured over the stored columns
    // only, the distance is 0, giving exactly 1.
    const Real other[] = {7, 0.9f, 0.8f, -3, 0.3f, 9, 9, 0.6f};
    Real y[1];
    p->infer(other, other + 8, y, y + 1);
    EXPECT_EQ(1.0f, y[0]);
    // Over all columns (no sparsification) the same exact match scores 1, others below.
    std::unique_ptr<SparsePooler> dense = make(Settings());
    ASSERT_TRUE(dense->learn(x));
    dense->infer(x, x + 8, y, y + 1);
    EXPECT_NEAR(1.0f, y[0], 1e-6);
    dense->infer(other, other + 8, y, y + 1);
    // Over all eight columns with sigma 1, the large differences drive the Gaussian score close to
    // zero.
    EXPECT_LT(y[0], 1e-6f);
}

TEST(SparsePooler, InferModesAndTheOutputEnd) {
    Settings s;
    // Segment size 2, with mask 0 on inputs 0..1 and mask 1 on inputs 2..3. Learning a twice and b
    // twice gives each segment two prototypes.
    s.masks = "2 2 1 0 2  1 2 2 ";
    s.inference = SparsePooler::inferDot;
    std::unique_ptr<SparsePooler> p = make(s);
    const Real a[] = {1, 2, 3, 4};
    const Real b[] = {2, 0, 0, 1};
    ASSERT_TRUE(p->learn(a));
    ASSERT_TRUE(p->learn(a));
    ASSERT_TRUE(p->learn(b));
    ASSERT_TRUE(p->learn(b));
    std::vector<Real> y(5, -1);
    // Four outputs are written, two per segment in segment order; the end pointer leaves y[4]
    // alone.
    p->infer(b, b + 4, y.data(), y.data() + 4);
    // Segment 0 prototypes (1,2) and (2,0), segment 1 (3,4) and (0,1), against (2,0) and (0,1).
    EXPECT_EQ((std::vector<Real>{2, 4, 4, 1, -1}), y);
    p->setInferenceMode(SparsePooler::inferProduct);
    p->infer(a, a + 4, y.data(), y.data() + 4);
    // Worked: product mode multiplies input by prototype over the prototype's stored columns. In
    // segment 0, (1,2) against (1,2) gives 1·1·2·2 = 4, and (2,0), which stores column 0 only,
    // gives 1·2 = 2. In segment 1, (3,4) gives 3·3·4·4 = 144, and (0,1) gives 4·1 = 4.
    EXPECT_EQ((std::vector<Real>{4, 2, 144, 4, -1}), y);
    // Room for three values only: the fourth is never written.
    y.assign(5, -1);
    p->infer(a, a + 4, y.data(), y.data() + 3);
    EXPECT_EQ((std::vector<Real>{4, 2, 144, -1, -1}), y);
    y.assign(5, -1);
    // An end one past the start writes just the first output.
    p->infer(a, a + 4, y.data(), y.data() + 1);
    EXPECT_EQ((std::vector<Real>{4, -1, -1, -1, -1}), y);
    // An input shorter than the masks is refused.
    EXPECT_EQ("CHECK FAILED: \"masksWithinInput\" SparsePooler::infer: The masks reach input position 4 - Should be "
              "within the input of 3 elements",
              failureOf([&] { p->infer(a, a + 3, y.data(), y.data() + 4); }));
}

TEST(SparsePooler, TopDown) {
    Settings s;
    // Mask 0 covers inputs 2..3 and mask 1 covers inputs 0..1, so segments map onto the input in
    // reverse order.
    s.masks = "2 2 1 2 2  1 0 2 ";
    std::unique_ptr<SparsePooler> p = make(s);
    const Real x[] = {0, 0, 0, 0};
    std::vector<Real> z(4, 9);
    const Real t[] = {1, 2};
    // No prototypes: zeros, no division by zero, and nothing of the old contents left.
    p->topDown(x, x + 4, t, t + 2, z.data());
    EXPECT_EQ(std::vector<Real>(4, 0), z);

    const Real a[] = {1, 2, 3, 4};
    ASSERT_TRUE(p->learn(a)); // segment 0 = input 2..3: (3, 4)
    ASSERT_TRUE(p->learn(a)); // segment 1 = input 0..1: (1, 2)
    // Values from above, two blocks of two prototypes: averages (2, 1).
    const Real t2[] = {1, 0, 3, 2};
    z.assign(4, 9);
    p->topDown(x, x + 4, t2, t2 + 4, z.data());
    // z = (1, 2, 6, 8) / 2 = (0.5, 1, 3, 4), then + 0.1 x 8.5 / 4.
    const Real m = Real(0.1) * 8.5f / 4;
    EXPECT_EQ((std::vector<Real>{0.5f + m, 1 + m, 3 + m, 4 + m}), z);

    s.inference = SparsePooler::inferKthRootProduct;
    // One mask of 4 with segment size 2 gives two blocks, and each pattern is 1 at its two block
    // winners.
    s.masks = "2 1 1 0 4 ";
    std::unique_ptr<SparsePooler> k = make(s);
    const Real p1[] = {1, 0, 0, 1};
    const Real p2[] = {1, 0, 1, 0};
    ASSERT_TRUE(k->learn(p1)); // columns 0 and 3
    ASSERT_TRUE(k->learn(p2)); // columns 0 and 2
    // Only the first pattern gets weight from above.
    const Real up[] = {0.5f, 0};
    k->topDown(x, x + 4, up, up + 2, z.data());
    // u = (0.5, 0, 0, 0.5) over supports (1, 1, 1, 1); times R = 2, then / 2.
    const Real mk = Real(0.1) * 1.0f / 4;
    // mk = 0.1 × 1 / 4 = 0.025, one tenth of the mean of (0.5, 0, 0, 0.5).
    EXPECT_EQ((std::vector<Real>{0.5f + mk, mk, mk, 0.5f + mk}), z);
}

TEST(SparsePooler, StateTextRoundTrips) {
    Settings s;
    s.masks = "4 2 1 0 4  1 4 4 ";
    s.sparsify = SparsePooler::sparsifyKWinners;
    s.kWinners = 2;
    s.norm = FLT_MAX;
    s.sigma = 0.25f;
    // Maximum norm, k-winners and a chosen sigma give most header fields a distinct value to
    // check.
    std::unique_ptr<SparsePooler> p = make(s);
    EXPECT_EQ(FLT_MAX, p->getNorm());
    const Real x[] = {0, 0, 0, 0, 0.5f, 0.25f, 0, 0};
    ASSERT_TRUE(p->learn(x));
    // Two learns with two masks store one prototype per segment and bring the turn back to 0.
    ASSERT_TRUE(p->learn(x));
    const std::string text = saved(*p);
    // The header holds the tag, sparsification 1, inference 0 and the masks text. Then come the
    // settings in order: normalization 0, norm, k 2, threshold 1, minimum distance, minimum norm
    // 0, minProtoSum 1 and sigma 0.25. The prototype matrices follow.
    EXPECT_EQ(0u, text.find("SparsePooler_1.7 1 0 4 2 1 0 4  1 4 4    0 3.40282e+38 2 1 1e-06 0 1 0.25 sm_csr_1.5 "))
        << text;

    std::unique_ptr<SparsePooler> back = restored(text);
    EXPECT_EQ(text, saved(*back));
    // The six-digit norm still selects the maximum norm.
    EXPECT_EQ(FLT_MAX, back->getNorm());
    EXPECT_TRUE(back->getInputMasks() == p->getInputMasks());
    // Zeros that k-winners stored survive.
    EXPECT_EQ(2u, back->getPrototypes(0).nNonZerosOnRow(0));
    // Segment 0 reads inputs 0..3, all zero, so k-winners filled it with two zero-valued
    // positions. Both survive as explicit entries after reading back.
    EXPECT_EQ(0.0f, back->getPrototypes(0).valuesOfRow(0)[0]);
    EXPECT_EQ(0u, back->getNextSegment());
}

TEST(SparsePooler, OlderTagHasNoMinProtoSum) {
    // The settings read here are normalization 1, norm 2, k 1, threshold 1, minimum distance
    // 1e-06, minimum norm 0.5 and sigma 1, with no minProtoSum, which must default to 1.
    std::unique_ptr<SparsePooler> old =
        restored("SparsePooler_1.6 0 2 4 1 1 0 4   1 2 1 1 1e-06 0.5 1 sm_csr_1.5 10 0 4 0 ");
    EXPECT_EQ(1.0f, old->getMinProtoSum());
    EXPECT_EQ(1.0f, old->getSigma());
    EXPECT_EQ(0.5f, old->getMinAcceptNorm());
    EXPECT_EQ(hzm::Epsilon, old->getMinAcceptDistance());
    EXPECT_TRUE(old->getDoNormalization());
}

TEST(SparsePooler, CorruptStatesFailClearly) {
    // Each bad case below changes or cuts this text in one place, so each failure points to one
    // field.
    const std::string good = "SparsePooler_1.7 0 2 4 1 1 0 4   0 2 1 1 1e-06 0 8 1 sm_csr_1.5 10 0 4 0 ";
    // The well-formed text restores with no prototypes, so the cases below fail only for what they
    // change.
    ASSERT_EQ(0u, restored(good)->getNPrototypes());
    const struct {
        std::string text;
        const char* message;
    } cases[] = {
        {"", "CHECK FAILED: \"modesRead\" SparsePooler::readState: Could not read the modes"},
        {"SparsePooler_1.7 3 2 ", "CHECK FAILED: \"0 <= mode && mode < 3\" SparsePooler::setSparsificationMode: "
                                  "Invalid value: 3 - Should be 0, 1, or 2"},
        {"SparsePooler_1.7 3 x ", "CHECK FAILED: \"0 <= mode && mode < 3\" SparsePooler::setSparsificationMode: "
                                  "Invalid value: 3 - Should be 0, 1, or 2"},
        {"SparsePooler_1.7 0 4 ", "CHECK FAILED: \"0 <= mode && mode < 4\" SparsePooler::setInferenceMode: "
                                  "Invalid value: 4 - Should be 0, 1, 2 or 3"},
        {"SparsePooler_1.7 0 2 4 1 1 0 4   0 2 1 1 1e-06 0 8",
         "CHECK FAILED: \"settingsRead\" SparsePooler::readState: Could not read the settings"},
        {"SparsePooler_1.7 0 2 4 1 1 0 4   0 2 -1 1 1e-06 0 8 1 sm_csr_1.5 10 0 4 0 ",
         "CHECK FAILED: \"settingsRead\" SparsePooler::readState: Could not read the settings"},
        // Saved, a setting this large would be "inf", which nothing reads back.
        {"SparsePooler_1.6 0 2 4 1 1 0 4   1 2 1 1 1e200 0.9 1 sm_csr_1.5 10 0 4 0 ",
         "CHECK FAILED: \"settingsFit\" SparsePooler::readState: A setting does not fit a 32-bit real"},
        // Each stored setting out of range, set as it is read: a bad one is reported before a
        // later one that cannot be read.
        {"SparsePooler_1.7 0 2 4 1 1 0 4   2 x ",
         "CHECK FAILED: \"flag == 0 || flag == 1\" SparsePooler::setDoNormalization: Invalid value: 2 - Should be "
         "boolean"},
        {"SparsePooler_1.7 0 2 4 1 1 0 4   0 -1 x ",
         "CHECK FAILED: \"0 <= lp\" SparsePooler::setNorm: Invalid value for norm: -1 - Should be >= 0"},
        {"SparsePooler_1.7 0 2 4 1 1 0 4   0 2 9 1 1e-06 0 8 1 ",
         "CHECK FAILED: \"0 <= kWinners && kWinners <= getSegmentSize()\" SparsePooler::setKWinners: Invalid k: 9 - "
         "Should be 0 <= and <= 4"},
        {"SparsePooler_1.7 0 2 4 1 1 0 4   0 2 1 -0.5 x ",
         "CHECK FAILED: \"threshold >= 0\" SparsePooler::setThreshold: Invalid threshold: -0.5 - Should be >= 0"},
        {"SparsePooler_1.7 0 2 4 1 1 0 4   0 2 1 1 0 x ",
         "CHECK FAILED: \"hzm::Epsilon <= d\" SparsePooler::setMinAcceptDistance: Invalid distance: 0 - Should be >= "
         "hzm::Epsilon = 1e-06"},
        {"SparsePooler_1.7 0 2 4 1 1 0 4   0 2 1 1 1e-06 -1 x ",
         "CHECK FAILED: \"0 <= d\" SparsePooler::setMinAcceptNorm: Invalid norm: -1 - Should be positive"},
        {"SparsePooler_1.7 0 2 4 1 1 0 4   0 2 1 1 1e-06 0 0 x ",
         "CHECK FAILED: \"0 < x\" SparsePooler::setMinProtoSum: Invalid value: 0 - Should be > 0"},
        {"SparsePooler_1.7 0 2 4 1 1 0 4   0 2 1 1 1e-06 0 8 0 sm_csr_1.5 10 0 4 0 ",
         "CHECK FAILED: \"0 < s\" SparsePooler::setSigma: Invalid sigma: 0 - Should be positive"},
        // The older layout has no minProtoSum: its sigma follows the minimum norm.
        {"SparsePooler_1.6 0 2 4 1 1 0 4   0 2 1 1 1e-06 0 -2 sm_csr_1.5 10 0 4 0 ",
         "CHECK FAILED: \"0 < s\" SparsePooler::setSigma: Invalid sigma: -2 - Should be positive"},
        {"SparsePooler_1.7 0 2 4 1 1 0 4   0 2 1 1 1e-06 0 8 1 sm_csr_1.5 10 0 5 0 ",
         "CHECK FAILED: \"ncols == maskLength\" SparsePooler::readState: Invalid number of columns for the prototypes "
         "of segment 0: 5 - Should be the mask length 4"},
    };
    // Fields are read and set in order, so each text must fail at the first check it meets.
    for (const auto& c : cases)
        EXPECT_EQ(c.message, failureOf([&] { restored(c.text); })) << c.text;
}

// Two poolers restored from one text with one seed learn the same inputs, and their state texts
// must match, random filling of zero blocks included.
TEST(SparsePooler, LearningIsDeterministicUnderOneSeed) {
    Settings s;
    s.sparsify = SparsePooler::sparsifyKWinners;
    s.kWinners = 2;
    const std::string initial = saved(*make(s));
    std::vector<std::string> runs;
    for (int run = 0; run < 2; ++run) {
        std::unique_ptr<SparsePooler> p = restored(initial, 4242);
        for (int i = 0; i < 20; ++i) {
            std::vector<Real> x(8, 0);
            // Each input has at most one nonzero, and none when i is a multiple of 4, so many
            // blocks are all zero and k-winners must draw random positions.
            x[(i * 3) % 8] = Real(i % 4) * 0.25f;
            p->learn(x.data());
        }
        runs.push_back(saved(*p));
    }
    EXPECT_EQ(runs[0], runs[1]);
}

TEST(SparsePooler, CoincidenceMatrixStacksSegments) {
    Settings s;
    // Segment size 1, with mask 0 on inputs 0..1 and mask 1 on inputs 1..3, so the masks differ in
    // length.
    s.masks = "1 2 1 0 2  1 1 3 ";
    std::unique_ptr<SparsePooler> p = make(s);
    const Real a[] = {1, 2, 3, 4};
    ASSERT_TRUE(p->learn(a));
    ASSERT_TRUE(p->learn(a));
    std::ostringstream out;
    // Rows are the prototypes of segment 0 and then segment 1, and the width is the longest mask
    // length, 3.
    p->getCoincidenceMatrix(out);
    SparseMatrix<Real> m;
    std::istringstream in(out.str());
    m.fromCSR(in);
    EXPECT_EQ(2u, m.nRows());
    EXPECT_EQ(3u, m.nCols());
    // Row 0 is (1, 2) from segment 0, and row 1 is (2, 3, 4) from segment 1.
    EXPECT_EQ(2.0f, m.get(0, 1));
    EXPECT_EQ(4.0f, m.get(1, 2));
}
