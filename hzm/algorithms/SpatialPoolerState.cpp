// SpatialPooler's "SpatialPooler15" text: the writer and the reader of every older version.
#include "hzm/algorithms/SpatialPooler.hpp"

#include <cfloat>
#include <cmath>
#include <istream>
#include <ostream>

#include "hzm/common/LogItem.hpp"
#include "hzm/common/LoggingException.hpp"
#include "hzm/math/TextTokens.hpp"

namespace hzm {

namespace {

const char* const kFile = "SpatialPooler";

// Six significant digits cannot carry the largest finite float: it is written 3.40282e+38 and
// would read back as a smaller number. Values at or above that text mean the largest float.
const double kLargestWritten = 3.40282e38;

// 3.40282e38 is below FLT_MAX (about 3.4028235e38), so anything read at or above that text maps to
// FLT_MAX; smaller values convert unchanged.
Real readLargeAsMax(double v) {
    if (v >= kLargestWritten) return FLT_MAX;
    return Real(v);
}

} // namespace

// Writes the tag, mode, maxDistance, two fixed 1s, the gaussian factor, the scaling flag, the
// boundary count and the boundaries, then the counts (gaussian only), then the store's CSR text;
// readState reads the fields in the same order.
void SpatialPooler::saveState(std::ostream& state) const {
    HZM_CHECK(state.good(), kFile, 155)
        << "SpatialPooler::saveState(): "
        << "- Bad stream";
    HZM_CHECK(W_ != NULL || W01_ != NULL, kFile, 159)
        << "SpatialPooler::saveState(): "
        << "- Null coincidence matrix";
    // Precision 6 and decimal output apply only to the header and are restored before toCSR, so
    // the matrix text uses the caller's stream settings.
    const std::streamsize precision = state.precision(6);
    const std::ios_base::fmtflags flags = state.flags(std::ios_base::dec);
    state << "SpatialPooler15 " << mode_ << " " << maxDistance_ << " " << 1 << " " << 1 << " " << gaussianFactor_ << " "
          << (prodModeScaling_ ? 1 : 0) << " " << boundaries_.size() << " ";
    for (size_t i = 0; i < boundaries_.size(); ++i)
        state << boundaries_[i] << " ";
    if (mode_ == gaussian) {
        state << counts_.size() << " ";
        for (size_t i = 0; i < counts_.size(); ++i)
            state << counts_[i] << " ";
    }
    state.precision(precision);
    state.flags(flags);
    // The check above ensures that at least one store exists, so W01_ is non-null whenever W_ is
    // null.
    if (W_)
        W_->toCSR(state);
    else
        W01_->toCSR(state);
}

// Members assigned before a check fails keep their new values: the boundaries are cleared first
// and mode_ is set before the boundary checks, while the old store survives until the header has
// passed.
void SpatialPooler::readState(std::istream& state) {
    namespace text = hzm::text;
    HZM_CHECK(state.good(), kFile, 203)
        << "SpatialPooler::readState: "
        << "- Bad stream";
    boundaries_.clear();

    std::string tag;
    text::readWord(state, tag);
    UInt version = 0;
    // The older tag maps to version 10, whose header has no scaling flag.
    if (tag == "SpatialPooler")
        version = 10;
    else if (tag == "SpatialPooler15")
        version = 15;
    else
        HZM_THROW(kFile, 219) << "SpatialPooler::readState: "
                              << " - Wrong class data format, expected data for SpatialPooler";

    UInt mode = 0;
    // The two values after maxD are read and dropped; saveState writes them as 1.
    double maxD = 0, ignored1 = 0, ignored2 = 0, factor = 0;
    bool ok = text::readUInt(state, mode) && text::readDouble(state, maxD) && text::readDouble(state, ignored1) &&
              text::readDouble(state, ignored2) && text::readDouble(state, factor);
    UInt scaling = 1;
    if (ok && version == 15) ok = text::readUInt(state, scaling);
    UInt nChildren = 0;
    ok = ok && text::readUInt(state, nChildren);
    HZM_CHECK(ok, kFile, 230) << "SpatialPooler::readState: "
                              << "Could not read the pooler's settings";
    HZM_CHECK(mode < nModes, kFile, 232)
        << "SpatialPooler::readState: "
        << "Invalid mode: " << mode << " - Should be 0 to 4";
    mode_ = mode;
    maxDistance_ = readLargeAsMax(maxD);
    gaussianFactor_ = Real(factor);
    HZM_CHECK(std::isfinite(gaussianFactor_), kFile, 236)
        << "SpatialPooler::readState: "
        << "Invalid gaussian factor: " << factor << " - Should be a finite real";
    // Version 10 states carry no flag, so scaling is turned on for them.
    prodModeScaling_ = version == 15 ? scaling != 0 : true;

    HZM_CHECK(maxDistance_ >= 0, kFile, 239)
        << "SpatialPooler::readState: "
        << "Invalid maxDistance: " << maxDistance_ << " - Should be >= 0";
    HZM_CHECK(nChildren > 0, kFile, 243)
        << "SpatialPooler::readState: "
        << "Invalid number of children: " << nChildren << " - Number of children should be > 0";
    // Boundaries are appended as they are read, never allocated from the announced count.
    for (UInt i = 0; i < nChildren; ++i) {
        int64_t childOutputSize = 0;
        HZM_CHECK(text::readInt64(state, childOutputSize), kFile, 249)
            << "SpatialPooler::readState: "
            << "Could not read the boundary of child " << i;
        // The last boundary becomes the input width; a list of 3 8 is accepted, while 8 3 or 3 3
        // fails the increasing check below.
        HZM_CHECK(childOutputSize > 0, kFile, 252)
            << "SpatialPooler::readState: "
            << "Invalid child node output size: " << childOutputSize << " for child: " << i
            << " - Child output size should be > 0";
        // Larger values are refused before the narrowing UInt cast, so they cannot wrap.
        HZM_CHECK(childOutputSize <= int64_t(UINT32_MAX), kFile, 255)
            << "SpatialPooler::readState: "
            << "Invalid child node output size: " << childOutputSize << " for child: " << i
            << " - Child output size should fit in 32 bits";
        if (i > 0) {
            // clang-format off
            HZM_CHECK(UInt(childOutputSize) > boundaries_[boundaries_.size()-1], kFile, 259)
                                                          << "SpatialPooler::readState: "
                                                          << "Invalid child node output size: " << childOutputSize
                                                          << " for child: " << i << " - the previous boundary is: "
                                                          << boundaries_[boundaries_.size() - 1]
                                                          << " - Boundaries should be in strictly increasing order";
            // clang-format on
        }
        boundaries_.push_back(UInt(childOutputSize));
    }

    // The old store and counts are dropped only here, after the whole header has passed its
    // checks.
    freeStore();
    counts_.clear();
    // A failed allocation becomes an HZM_THROW with this file's message instead of escaping as
    // std::bad_alloc.
    try {
        if (mode_ == gaussian)
            W_ = new SparseMatrix<Real>(0, 16);
        else
            W01_ = new SparseMatrix01(1, 16, nChildren);
    } catch (const std::bad_alloc&) {
        HZM_THROW(kFile, 289) << "SpatialPooler::readState: "
                              << "Not enough memory to allocate coincidence matrix";
    }

    // Gaussian states list their counts before the matrix, in row order.
    if (mode_ == gaussian) {
        UInt n = 0;
        HZM_CHECK(text::readUInt(state, n), kFile, 296)
            << "SpatialPooler::readState: "
            << "Could not read the number of counts";
        for (UInt i = 0; i < n; ++i) {
            UInt c = 0;
            HZM_CHECK(text::readUInt(state, c), kFile, 300)
                << "SpatialPooler::readState: "
                << "Could not read count " << i << " of " << n;
            counts_.push_back(c);
        }
        // The checks below tie the loaded matrix to the header: its column count must equal the
        // last boundary, and there must be exactly one count per row.
        W_->fromCSR(state, false);
        // clang-format off
        HZM_CHECK(W_->nCols() == boundaries_[boundaries_.size()-1], kFile, 314)
                                             << "SpatialPooler::readState: "
                                             << "Invalid number of colums for coincidence matrix: " << W_->nCols()
                                             << " - doesn't match children nodes aggregated output size: "
                                             << boundaries_.back();
        // clang-format on
        // Learning raises counts_[row]: one count per row.
        HZM_CHECK(counts_.size() == W_->nRows(), kFile, 317)
            << "SpatialPooler::readState: "
            << "Invalid number of counts: " << counts_.size()
            << " - doesn't match the number of coincidences: " << W_->nRows();
    } else {
        // Tuple states have no counts list, so the CSR text follows the boundaries directly.
        W01_->fromCSR(state);
        // clang-format off
        HZM_CHECK(W01_->nCols() == boundaries_[boundaries_.size()-1], kFile, 320)
                                               << "SpatialPooler::readState: "
                                               << "Invalid number of colums for coincidence matrix: " << W01_->nCols()
                                               << " - doesn't match children nodes aggregated output size: "
                                               << boundaries_.back();
        // clang-format on
        // Tuples are compared child by child: every row holds one index per child.
        HZM_CHECK(W01_->getRowLength() == nChildren, kFile, 323)
            << "SpatialPooler::readState: "
            << "Invalid coincidence length: " << W01_->getRowLength()
            << " - doesn't match the number of children: " << nChildren;
    }
}

} // namespace hzm
