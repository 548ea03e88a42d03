// Moving data between streams and the runtime's buffers; creation-parameter readers; node sets;
// text operators for lists. Failures are checks with the file name "helpers".
//
//   hzm::readBufferIntoStream(stream, readBuffer);        // appends all bytes
//   hzm::writeStreamToBuffer(writeBuffer, omemstream);    // one raw write; a failed stream fails
//   hzm::wholeText(readBuffer) / firstWord(readBuffer)      // the content as text / its first word
//   hzm::MultipleValueWrite(len, out, nodeIdx, bytes);    // "<multiple>:idx:len:bytes..."
//   hzm::readUIntParameter(params, "name") / readRealParameter / readIntParameter / readStringParameter
//   hzm::getInputWidth(info) / getOutputWidth(info)       // "bottomUpIn" total / "bottomUpOut"
//   for (hzm::NodeSetIterator it(nodeSet); !it.atEnd(); it.advance()) use(it.current());
//   out << std::vector<Real>; out << / in >> std::vector<std::pair<UInt,UInt>> and vectors of them
// The list readers fail (stream state) without allocating more than the text holds.
#ifndef HZM_COMMON_HELPERS_HPP
#define HZM_COMMON_HELPERS_HPP

#include <istream>
#include <ostream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "hzm/common/Interfaces.hpp"
#include "hzm/common/MemStream.hpp"
#include "hzm/common/RuntimeRecords.h"
#include "hzm/common/Types.hpp"

namespace hzm {

void readBufferIntoStream(std::ostream& out, IReadBuffer& in);

void writeStreamToBuffer(IWriteBuffer& out, const OMemStream& stream);
void writeStreamToBuffer(IWriteBuffer& out, const std::ostringstream& stream);
void writeStreamToBuffer(IWriteBuffer& out, const std::string& text);

// A buffer's whole content as text (empty for a buffer without data).
std::string wholeText(IReadBuffer& buf);
std::string wholeText(HZM_ReadBuffer* buf);

// The first whitespace-separated word of a buffer's content (a command name).
std::string firstWord(IReadBuffer& buf);

void MultipleValueWrite(UInt32 length, IWriteBuffer& out, UInt32 index, const Byte* data);

// Which line numbers the creation-parameter readers report: Lyra1Node and Lyra1SpatialPoolerNode
// use their own set.
enum class ParameterLines { standard, lyra1 };

std::string readStringParameter(HZM_ParameterMap* params, const char* name);
UInt32 readUIntParameter(HZM_ParameterMap* params, const char* name, ParameterLines lines = ParameterLines::standard);
Real readRealParameter(HZM_ParameterMap* params, const char* name, ParameterLines lines = ParameterLines::standard);
Int32 readIntParameter(HZM_ParameterMap* params, const char* name);

UInt32 getInputWidth(HZM_InitialStateInfo* info);
UInt32 getOutputWidth(HZM_InitialStateInfo* info);

// Walks the node indices of a node set in order (a null set is empty).
class NodeSetIterator {
public:
    explicit NodeSetIterator(const HZM_NodeSet* nodeSet);
    UInt32 current() const { return current_; }
    void advance();
    bool atEnd() const { return range_ == end_; }

private:
    void skipEmpty();

    const HZM_NodeSetRange* range_;
    const HZM_NodeSetRange* end_;
    UInt32 first_;
    UInt32 last_;
    UInt32 current_;
};

// Reals in place, written as a vector of them is (a trace of a buffer copies nothing).
struct RealSpan {
    const Real* begin;
    const Real* end;
};
std::ostream& operator<<(std::ostream& out, const RealSpan& v);

} // namespace hzm

// List text operators: count, then the elements, every token followed by one blank.
std::ostream& operator<<(std::ostream& out, const std::vector<Real>& v);
std::ostream& operator<<(std::ostream& out, const std::vector<std::pair<UInt, UInt>>& v);
std::ostream& operator<<(std::ostream& out, const std::vector<std::vector<std::pair<UInt, UInt>>>& v);
std::istream& operator>>(std::istream& in, std::vector<std::pair<UInt, UInt>>& v);
std::istream& operator>>(std::istream& in, std::vector<std::vector<std::pair<UInt, UInt>>>& v);

namespace hzm {
using ::operator<<;
using ::operator>>;
} // namespace hzm

#endif
