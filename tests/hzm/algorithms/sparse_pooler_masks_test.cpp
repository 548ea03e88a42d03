// Input masks and the three sparsifiers of the sparse pooler.

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "SparsePoolerTestUtil.hpp"
#include "hzm/algorithms/SparsePooler.hpp"
#include "hzm/algorithms/SparsePoolerInputMasks.hpp"
#include "hzm/common/LoggingException.hpp"

using hzm::SparsePooler;
using hzm::SparsePoolerInputMasks;

namespace {

std::string failureOf(const std::string& text) {
    try {
        masksFrom(text);
    } catch (const hzm::LoggingException& e) {
        EXPECT_EQ("SparsePooler", e.getFilename());
        return e.messageText();
    }
    return "";
}

std::string saved(const SparsePoolerInputMasks& m) {
    std::ostringstream out;
    m.saveState(out);
    return out.str();
}

} // namespace

TEST(SparsePoolerInputMasks, GatherFollowsPieceOrder) {
    std::vector<Real> x(20);
    for (size_t i = 0; i < x.size(); ++i)
        x[i] = Real(i);
    const SparsePoolerInputMasks whole = masksFrom("4 1 1 0 20 ");
    std::vector<Real> out(whole.getMaxMaskLength());
    whole.gather(x.data(), 0, out.data());
    EXPECT_EQ(x, out);

    const SparsePoolerInputMasks swapped = masksFrom("4 1 2 8 4 0 4 ");
    out.assign(swapped.getMaxMaskLength(), -1);
    swapped.gather(x.data(), 0, out.data());
    EXPECT_EQ((std::vector<Real>{8, 9, 10, 11, 0, 1, 2, 3}), out);
}

TEST(SparsePoolerInputMasks, LengthsAndExtent) {
    const SparsePoolerInputMasks m = masksFrom("4 2 2 0 8 16 4  1 4 20 ");
    EXPECT_EQ(12u, m.getMinMaskLength());
    EXPECT_EQ(20u, m.getMaxMaskLength());
    EXPECT_EQ((std::vector<UInt>{12, 20}), m.getMaskLengths());
    EXPECT_EQ(24u, m.inputExtent());
    // A piece at the top of the 32-bit range reaches past it instead of wrapping to 1.
    EXPECT_EQ(4294967297ull, masksFrom("1 1 1 4294967295 2 ").inputExtent());
}

// Each mask is a nested list: two blanks after every mask, so one more after the last number.
TEST(SparsePoolerInputMasks, TextIsByteExactAndRoundTrips) {
    EXPECT_EQ("4 1 2 0 8 16 4  ", saved(masksFrom("4 1 2 0 8 16 4")));
    const SparsePoolerInputMasks two = masksFrom("4\n2 1 0 4 1 4 4");
    EXPECT_EQ("4 2 1 0 4  1 4 4  ", saved(two));
    EXPECT_TRUE(two == masksFrom(saved(two)));
    EXPECT_EQ(4u, masksFrom(saved(two)).getSegmentSize());
}

TEST(SparsePoolerInputMasks, ValidationFailures) {
    const struct {
        const char* text;
        const char* message;
    } cases[] = {
        {"0 1 1 0 4 ",
         "CHECK FAILED: \"segment_size_ > 0\" SparsePoolerInputMasks: Invalid segment size: 0 - Should be > 0"},
        {"4 0 ", "CHECK FAILED: \"masks_.size() > 0\" SparsePoolerInputMasks: No masks passed"},
        {"4 2 1 0 4 0 ", "CHECK FAILED: \"masks_[i].size() > 0\" SparsePoolerInputMasks: Empty mask"},
        {"4 1 2 0 4 3 0 ", "CHECK FAILED: \"masks_[i][j].second > 0\" SparsePoolerInputMasks: Empty mask segment"},
        // Unreadable texts are judged by the same checks on the values read: lists sized to
        // their counts, zero past the failed read, a count that cannot be read 0.
        {"x", "CHECK FAILED: \"segment_size_ > 0\" SparsePoolerInputMasks: Invalid segment size: 0 - Should be > 0"},
        {"4 x", "CHECK FAILED: \"masks_.size() > 0\" SparsePoolerInputMasks: No masks passed"},
        {"4 1 2 0 8 x", "CHECK FAILED: \"masks_[i][j].second > 0\" SparsePoolerInputMasks: Empty mask segment"},
        {"4 1 2 0 8 16", "CHECK FAILED: \"masks_[i][j].second > 0\" SparsePoolerInputMasks: Empty mask segment"},
        {"4 2 1 0 8 ", "CHECK FAILED: \"masks_[i].size() > 0\" SparsePoolerInputMasks: Empty mask"},
        {"4 2 1 0 4 1 4", "CHECK FAILED: \"masks_[i][j].second > 0\" SparsePoolerInputMasks: Empty mask segment"},
        // A huge announced count costs only what the text holds.
        {"4 4000000000 1 0 4 ", "CHECK FAILED: \"masks_[i].size() > 0\" SparsePoolerInputMasks: Empty mask"},
        // An overlong number reads as the largest and fails the stream.
        {"4 99999999999 1 0 4 ", "CHECK FAILED: \"masks_[i].size() > 0\" SparsePoolerInputMasks: Empty mask"},
        {"4 1 99999999999 0 4 ",
         "CHECK FAILED: \"masks_[i][j].second > 0\" SparsePoolerInputMasks: Empty mask segment"},
        {"4 1 2 0 99999999999 ",
         "CHECK FAILED: \"masks_[i][j].second > 0\" SparsePoolerInputMasks: Empty mask segment"},
        {"4 2 1 0 99999999999 ", "CHECK FAILED: \"masks_[i].size() > 0\" SparsePoolerInputMasks: Empty mask"},
        // ... and where it is the last number, the checks pass it: the read itself refuses it.
        {"4 1 1 0 99999999999 ", "CHECK FAILED: \"readOk\" SparsePoolerInputMasks: Could not read the masks"},
        {"1 1 2 0 4000000000 0 4000000000 ",
         "CHECK FAILED: \"fitsIn32Bits\" SparsePoolerInputMasks: Mask 0 too long: 8000000000 elements - Should fit in "
         "32 bits"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.message, failureOf(c.text)) << c.text;
}

// ------------------------------------------------------------------ sparsifiers

TEST(SparsePoolerSparsify, NoneAndThreshold) {
    std::vector<UInt> pos;
    std::vector<Real> val;
    const Real a[] = {0.5f, 0.0000005f, -0.25f};
    SparsePooler::toSparse(a, a + 3, pos, val);
    EXPECT_EQ((std::vector<UInt>{0, 2}), pos);
    EXPECT_EQ((std::vector<Real>{0.5f, -0.25f}), val);

    pos.clear();
    val.clear();
    const Real b[] = {0, -1, 2};
    EXPECT_EQ(2u, SparsePooler::thresholdSparsify(b, b + 3, pos, val, 0));
    EXPECT_EQ((std::vector<UInt>{0, 2}), pos);
    EXPECT_EQ((std::vector<Real>{0, 2}), val);

    EXPECT_TRUE(SparsePooler::isZero(a, a));
    EXPECT_TRUE(SparsePooler::isZero(a + 1, a + 2));
    const Real edge[] = {1e-6f, -1e-6f};
    EXPECT_TRUE(SparsePooler::isZero(edge, edge + 2));
    EXPECT_FALSE(SparsePooler::isZero(a, a + 2));
}

TEST(SparsePoolerSparsify, KWinnersPerBlock) {
    const struct {
        UInt k, s;
        std::vector<Real> x;
        std::vector<UInt> positions;
        std::vector<Real> values;
    } cases[] = {
        // An equal value met later does not displace one already held.
        {2, 4, {0.5f, 0.9f, 0.5f, 0.1f}, {0, 1}, {0.5f, 0.9f}},
        {1, 3, {0.1f, 0.7f, 0.3f, 0.2f, 0.9f, 0.4f}, {1, 4}, {0.7f, 0.9f}},
        // Fewer positive values than k: zeros and negatives fill up.
        {3, 4, {0, -2, 0.5f, -1}, {0, 2, 3}, {0, 0.5f, -1}},
        {0, 3, {1, 2, 3}, {}, {}},
        {3, 3, {1, 0, -3}, {0, 1, 2}, {1, 0, -3}},
        // A last, shorter block keeps at most its own length.
        {2, 4, {1, 2, 3, 4, 5, 0.5f}, {2, 3, 4, 5}, {3, 4, 5, 0.5f}},
        {3, 4, {1, 2, 3, 4, 7}, {1, 2, 3, 4}, {2, 3, 4, 7}},
    };
    for (const auto& c : cases) {
        Random r(7);
        std::vector<UInt> pos;
        std::vector<Real> val;
        SparsePooler::kWinnersPerBlock(c.k, c.s, c.x.data(), c.x.data() + c.x.size(), pos, val, r);
        EXPECT_EQ(c.positions, pos) << "k " << c.k << " s " << c.s;
        EXPECT_EQ(c.values, val) << "k " << c.k << " s " << c.s;
    }
}

// An all-zero block yields k distinct random positions with zero values, the same for one seed.
TEST(SparsePoolerSparsify, AllZeroBlockIsFilledFromTheSeed) {
    const std::vector<Real> x = {0.1f, 0.7f, 0.3f, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    std::vector<std::vector<UInt>> runs;
    for (int run = 0; run < 2; ++run) {
        Random r(12345);
        std::vector<UInt> pos;
        std::vector<Real> val;
        SparsePooler::kWinnersPerBlock(1, 3, x.data(), x.data() + 6, pos, val, r);
        ASSERT_EQ(2u, pos.size());
        EXPECT_EQ(1u, pos[0]);
        EXPECT_GE(pos[1], 3u);
        EXPECT_LE(pos[1], 5u);
        EXPECT_EQ(0.0f, val[1]);
        runs.push_back(pos);
    }
    EXPECT_EQ(runs[0], runs[1]);

    // The shuffle draws j = drawUInt32(i + 1) % (i + 1) for i = 1 .. s-1, then sorts the first k.
    Random draw(99);
    std::vector<UInt> expected = {0, 1, 2, 3, 4, 5, 6, 7, 8};
    for (UInt i = 1; i < 9; ++i)
        std::swap(expected[i], expected[draw.drawUInt32(i + 1) % (i + 1)]);
    std::sort(expected.begin(), expected.begin() + 4);
    expected.resize(4);
    Random r(99);
    std::vector<UInt> pos;
    std::vector<Real> val;
    SparsePooler::kWinnersPerBlock(4, 9, x.data() + 3, x.data() + 12, pos, val, r);
    EXPECT_EQ(expected, pos);
    EXPECT_EQ(std::vector<Real>(4, 0), val);
}
