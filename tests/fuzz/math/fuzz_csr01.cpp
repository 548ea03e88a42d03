// Reads arbitrary bytes as "csr01" text. An accepted text must survive a write and re-read
// unchanged, and the row map must stay usable.

#include <cstddef>
#include <cstdint>
#include <exception>
#include <sstream>
#include <string>
#include <vector>

#include "FuzzSupport.hpp"
#include "hzm/common/MemStream.hpp"
#include "hzm/math/SparseMatrix01.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzzsupport::installQuietLogs();
    hzm::SparseMatrix01 m(4, 0, 2);
    try {
        hzm::BasicIMemStream<char> in(reinterpret_cast<const char*>(data), size);
        // A std::exception from fromCSR refuses the input.
        m.fromCSR(in);
    } catch (const std::exception&) {
        return 0;
    }
    std::ostringstream out;
    m.toCSR(out);
    const std::string first = out.str();
    // back is built with other constructor arguments than m before it reads m's text.
    hzm::SparseMatrix01 back(1, 0, 0);
    std::istringstream in2(first);
    // This read is outside any try, so refusing the text toCSR itself wrote leaves the target as
    // an exception.
    back.fromCSR(in2);
    std::ostringstream out2;
    back.toCSR(out2);
    fuzzsupport::require(out2.str() == first, "round trip changes the text");

    if (m.nRows() <= 4096 && m.nCols() <= 4096) {
        // x holds 0.5 for each column, and y is one entry longer than the row count.
        std::vector<Real> x(m.nCols(), 0.5f), y(m.nRows() + 1);
        m.rowSumsOf(x.data(), y.data());
        m.rowProductsOf(x.data(), y.data());
    }
    // Only row lengths from 1 to 64 are tried.
    if (m.getRowLength() > 0 && m.getRowLength() <= 64) {
        std::vector<UInt> row(m.getRowLength(), 0);
        // With rows present, the new row copies row 0's columns; otherwise it stays all zeros.
        if (m.nRows() > 0) row.assign(m.colsOfRow(0), m.colsOfRow(0) + m.getRowLength());
        const UInt before = m.nRows();
        m.addRow(UInt(row.size()), row.data());
        // Re-adding row 0 must leave the row count unchanged, unless the matrix started empty.
        fuzzsupport::require(before == 0 || m.nRows() == before, "a stored row was added twice");
        std::vector<std::pair<UInt, UInt>> deleted;
        m.deleteRowsBelowCount(2, deleted);
        const std::vector<UInt> counts = m.getRowCounts();
        // After deletion, getRowCounts must still hold one entry per row.
        fuzzsupport::require(counts.size() == m.nRows(), "row map out of step with the rows");
    }
    return 0;
}
