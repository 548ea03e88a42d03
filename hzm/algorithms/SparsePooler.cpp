// SparsePooler construction, settings, mode names and the state text.

#include "hzm/algorithms/SparsePooler.hpp"

#include <cfloat>
#include <cmath>
#include <istream>
#include <limits>
#include <ostream>

#include "hzm/common/LoggingException.hpp"
#include "hzm/math/TextTokens.hpp"

// The checks keep their conditions as written, tautological parts included.
#pragma GCC diagnostic ignored "-Wtype-limits"

namespace hzm {

namespace {

namespace text = hzm::text;

// The file name under which every check in this file reports.
const char* const kFile = "SparsePooler";

// Six significant digits write FLT_MAX as 3.40282e+38, which reads back smaller: a stored
// norm at or above that text is the maximum-norm selector.
const double kLargestWritten = 3.40282e38;

// One stored setting, read before its setter judges it; an unreadable one is refused here.
UInt readUIntSetting(std::istream& in) {
    UInt v = 0;
    const bool settingsRead = text::readUInt(in, v);
    HZM_CHECK(settingsRead, kFile, 366) << "SparsePooler::readState: Could not read the settings";
    return v;
}

// A real setting beyond the 32-bit range would be saved as "inf", which no reader takes back;
// with largeIsMax any large positive value stands for the largest (the maximum-norm selector).
double readRealSetting(std::istream& in, bool largeIsMax = false) {
    // Anything outside ±FLT_MAX is refused, NaN included, because a comparison with NaN is false.
    // With largeIsMax, an overlarge positive value such as 1e39 is accepted; without it, 1e39
    // throws.
    double v = 0;
    const bool settingsRead = text::readDouble(in, v);
    HZM_CHECK(settingsRead, kFile, 366) << "SparsePooler::readState: Could not read the settings";
    const double fits = double(FLT_MAX);
    const bool settingsFit = v >= -fits && (largeIsMax || v <= fits);
    HZM_CHECK(settingsFit, kFile, 367) << "SparsePooler::readState: A setting does not fit a 32-bit real";
    return v;
}

} // namespace

// readStateFields reads minProtoSum only when the stored tag equals this one. Under any other tag
// that field is skipped and the value readState copies in is kept.
const std::string SparsePooler::currentVersion("SparsePooler_1.7");

// Leaves every setting at zero or its base value (minProtoSum 1, inference mode 2), with no masks
// or prototypes; only seed reaches the generator.
SparsePooler::SparsePooler(Blank, UInt32 seed)
    : doNormalization_(false), norm_(0), sparsificationMode_(0), kWinners_(0), threshold_(0), minAcceptDistance_(0),
      minAcceptNorm_(0), minProtoSum_(1.0f), inferenceMode_(2), sigma_(0), nextSegment_(0), random_(seed) {}

SparsePooler::SparsePooler(const SparsePoolerInputMasks& masks, UInt doNormalization, Real norm,
                           UInt sparsificationMode, UInt inferenceMode, UInt kWinners, Real threshold,
                           Real minAcceptDistance, Real minAcceptNorm, Real minProtoSum, Real sigma)
    : SparsePooler(Blank(), 0) {
    // The masks are assigned before the setters run, and each setter throws on its first bad
    // value.
    inputMasks_ = masks;
    setDoNormalization(doNormalization);
    setNorm(norm);
    setSparsificationMode(sparsificationMode);
    setKWinners(kWinners);
    setInferenceMode(inferenceMode);
    setThreshold(threshold);
    setMinAcceptDistance(minAcceptDistance);
    setMinAcceptNorm(minAcceptNorm);
    setMinProtoSum(minProtoSum);
    setSigma(sigma);
    // Gives each mask an empty prototype matrix of zero rows, with as many columns as the mask is
    // long.
    for (UInt s = 0; s < inputMasks_.getNMasks(); ++s)
        prototypes_.emplace_back(0, inputMasks_.getMaskLength(s));
}

// Reads straight into the new pooler, so a failed read leaves no object behind.
SparsePooler::SparsePooler(std::istream& state, UInt32 seed) : SparsePooler(Blank(), seed) {
    readStateFields(state);
}

SparsePooler::~SparsePooler() {}

// random_ is not swapped, so a pooler that takes a read state keeps its own generator.
void SparsePooler::swapState(SparsePooler& o) {
    std::swap(doNormalization_, o.doNormalization_);
    std::swap(norm_, o.norm_);
    std::swap(sparsificationMode_, o.sparsificationMode_);
    std::swap(kWinners_, o.kWinners_);
    std::swap(threshold_, o.threshold_);
    std::swap(minAcceptDistance_, o.minAcceptDistance_);
    std::swap(minAcceptNorm_, o.minAcceptNorm_);
    std::swap(minProtoSum_, o.minProtoSum_);
    std::swap(inferenceMode_, o.inferenceMode_);
    std::swap(sigma_, o.sigma_);
    std::swap(inputMasks_, o.inputMasks_);
    std::swap(nextSegment_, o.nextSegment_);
    segmentInput_.swap(o.segmentInput_);
    prototypes_.swap(o.prototypes_);
}

// ------------------------------------------------------------------ settings

void SparsePooler::setDoNormalization(UInt flag) {
    HZM_CHECK(flag == 0 || flag == 1, kFile, 203)
        << "SparsePooler::setDoNormalization: "
        << "Invalid value: " << flag << " - Should be boolean";
    doNormalization_ = flag == 1;
}

void SparsePooler::setNorm(Real lp) {
    // Zero is allowed; FLT_MAX is the maximum-norm selector that readStateFields restores.
    HZM_CHECK(0 <= lp, kFile, 210)
        << "SparsePooler::setNorm: "
        << "Invalid value for norm: " << lp << " - Should be >= 0";
    norm_ = lp;
}

void SparsePooler::setKWinners(UInt kWinners) {
    // The lower bound always holds for an unsigned value; only the upper bound, the segment size,
    // can refuse.
    HZM_CHECK(0 <= kWinners && kWinners <= getSegmentSize(), kFile, 217)
        << "SparsePooler::setKWinners: "
        << "Invalid k: " << kWinners << " - Should be 0 <= and <= " << getSegmentSize();
    kWinners_ = kWinners;
}

void SparsePooler::setThreshold(Real threshold) {
    HZM_CHECK(threshold >= 0, kFile, 225)
        << "SparsePooler::setThreshold: "
        << "Invalid threshold: " << threshold << " - Should be >= 0";
    threshold_ = threshold;
}

void SparsePooler::setMinAcceptDistance(Real d) {
    // Zero and any value below hzm::Epsilon are refused.
    HZM_CHECK(hzm::Epsilon <= d, kFile, 232)
        << "SparsePooler::setMinAcceptDistance: "
        << "Invalid distance: " << d << " - Should be >= hzm::Epsilon = " << hzm::Epsilon;
    minAcceptDistance_ = d;
}

void SparsePooler::setMinAcceptNorm(Real d) {
    HZM_CHECK(0 <= d, kFile, 240)
        << "SparsePooler::setMinAcceptNorm: "
        << "Invalid norm: " << d << " - Should be positive";
    minAcceptNorm_ = d;
}

void SparsePooler::setMinProtoSum(Real x) {
    // Zero is refused, as it is for sigma.
    HZM_CHECK(0 < x, kFile, 247) << "SparsePooler::setMinProtoSum: "
                                 << "Invalid value: " << x << " - Should be > 0";
    minProtoSum_ = x;
}

void SparsePooler::setInferenceMode(UInt mode) {
    // Accepts 0 to 3, the values parseInferenceMode returns.
    HZM_CHECK(0 <= mode && mode < 4, kFile, 254)
        << "SparsePooler::setInferenceMode: "
        << "Invalid value: " << mode << " - Should be 0, 1, 2 or 3";
    inferenceMode_ = mode;
}

void SparsePooler::setSigma(Real s) {
    HZM_CHECK(0 < s, kFile, 261) << "SparsePooler::setSigma: "
                                 << "Invalid sigma: " << s << " - Should be positive";
    sigma_ = s;
}

void SparsePooler::setSparsificationMode(UInt mode) {
    HZM_CHECK(0 <= mode && mode < 3, kFile, 268)
        << "SparsePooler::setSparsificationMode: "
        << "Invalid value: " << mode << " - Should be 0, 1, or 2";
    sparsificationMode_ = mode;
}

// A digit and its name give the same mode, so "2" and "threshold" both select thresholding;
// anything else throws through HZM_THROW.
UInt SparsePooler::parseSparsificationMode(const std::string& text) {
    if (text == "0" || text == "none") return sparsifyNone;
    if (text == "1" || text == "kWinners") return sparsifyKWinners;
    if (text == "2" || text == "threshold") return sparsifyThreshold;
    HZM_THROW(kFile, 279) << "Invalid SparsePooler sparsification mode: " << text << " - Should be one of: 0,1,2 or "
                          << "none,kWinners,threshold.";
}

UInt SparsePooler::parseInferenceMode(const std::string& text) {
    if (text == "0" || text == "gaussian") return inferGaussian;
    if (text == "1" || text == "dot") return inferDot;
    if (text == "2" || text == "product") return inferProduct;
    if (text == "3" || text == "kthroot_product") return inferKthRootProduct;
    HZM_THROW(kFile, 290) << "Invalid SparsePooler inference mode: " << text << " - Should be one of: 0,1,2,3 or "
                          << "gaussian,dot,product,kthroot_product.";
}

// An out-of-range mode returns "Unknown" instead of throwing.
const char* SparsePooler::inferenceModeName(UInt mode) {
    switch (mode) {
    case inferGaussian:
        return "gaussian";
    case inferDot:
        return "dot";
    case inferProduct:
        return "product";
    case inferKthRootProduct:
        return "kthroot_product";
    default:
        return "Unknown";
    }
}

// Sums the prototype rows across all segments.
UInt SparsePooler::getNPrototypes() const {
    UInt n = 0;
    for (const SparseMatrix<Real>& p : prototypes_)
        n += p.nRows();
    return n;
}

// Stacks every segment's prototype rows into one matrix as wide as the longest mask, then writes
// it as CSR.
void SparsePooler::getCoincidenceMatrix(std::ostream& out) const {
    SparseMatrix<Real> all(0, inputMasks_.getMaxMaskLength());
    for (const SparseMatrix<Real>& p : prototypes_)
        for (UInt i = 0; i < p.nRows(); ++i)
            all.addRow(p.colsOfRow(i), p.colsOfRow(i) + p.nNonZerosOnRow(i), p.valuesOfRow(i));
    all.toCSR(out);
}

// ------------------------------------------------------------------ state text

void SparsePooler::saveState(std::ostream& out) const {
    // Settings are written at six significant digits in decimal, in the same order readStateFields
    // reads them. The caller's format is restored before the prototypes are written as CSR.
    const std::streamsize precision = out.precision(6);
    const std::ios_base::fmtflags flags = out.flags(std::ios_base::dec);
    out << currentVersion << ' ' << sparsificationMode_ << ' ' << inferenceMode_ << ' ';
    inputMasks_.saveState(out);
    out << "  " << (doNormalization_ ? 1 : 0) << ' ' << norm_ << ' ' << kWinners_ << ' ' << threshold_ << ' '
        << minAcceptDistance_ << ' ' << minAcceptNorm_ << ' ' << minProtoSum_ << ' ' << sigma_ << ' ';
    out.precision(precision);
    out.flags(flags);
    for (const SparseMatrix<Real>& p : prototypes_)
        p.toCSR(out);
}

// A failed read leaves this pooler as it was (its generator included).
void SparsePooler::readState(std::istream& in) {
    // fresh is filled first and swapped in only after a complete read. minProtoSum is copied in
    // beforehand, so a state whose tag lacks that field keeps this pooler's value.
    SparsePooler fresh(Blank(), 1);
    fresh.minProtoSum_ = minProtoSum_;
    fresh.readStateFields(in);
    swapState(fresh);
}

// Each setting is read and set in turn, so the first bad one is the one reported.
void SparsePooler::readStateFields(std::istream& in) {
    // The tag is not checked against a list of versions; it only decides whether minProtoSum is
    // stored.
    std::string tag;
    text::readWord(in, tag);

    UInt mode = 0;
    bool modesRead = text::readUInt(in, mode);
    HZM_CHECK(modesRead, kFile, 352) << "SparsePooler::readState: Could not read the modes";
    setSparsificationMode(mode);
    modesRead = text::readUInt(in, mode);
    HZM_CHECK(modesRead, kFile, 352) << "SparsePooler::readState: Could not read the modes";
    setInferenceMode(mode);

    inputMasks_.readState(in);

    setDoNormalization(readUIntSetting(in));
    // The text 3.40282e+38 reads back below FLT_MAX, so any value at or above kLargestWritten is
    // restored as FLT_MAX exactly.
    const double norm = readRealSetting(in, true);
    setNorm(norm >= kLargestWritten ? FLT_MAX : Real(norm));
    setKWinners(readUIntSetting(in));
    setThreshold(Real(readRealSetting(in)));
    setMinAcceptDistance(Real(readRealSetting(in)));
    setMinAcceptNorm(Real(readRealSetting(in)));
    if (tag == currentVersion) setMinProtoSum(Real(readRealSetting(in)));
    setSigma(Real(readRealSetting(in)));

    prototypes_.clear();
    // Each mask has one CSR prototype matrix, in mask order.
    for (UInt s = 0; s < inputMasks_.getNMasks(); ++s) {
        prototypes_.emplace_back(0, 0);
        prototypes_.back().fromCSR(in, true);
        // Every prototype is compared column by column with its segment.
        const UInt ncols = prototypes_.back().nCols(), maskLength = inputMasks_.getMaskLength(s);
        HZM_CHECK(ncols == maskLength, kFile, 384)
            << "SparsePooler::readState: "
            << "Invalid number of columns for the prototypes of segment " << s << ": " << ncols
            << " - Should be the mask length " << maskLength;
    }
    // Restarts segment collection, since any partial input belonged to the replaced state.
    nextSegment_ = 0;
    segmentInput_.clear();
}

} // namespace hzm
