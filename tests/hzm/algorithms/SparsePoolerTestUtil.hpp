#pragma once
// Masks from their text, for the sparse pooler tests.

#include <sstream>
#include <string>

#include "hzm/algorithms/SparsePoolerInputMasks.hpp"

inline hzm::SparsePoolerInputMasks masksFrom(const std::string& text) {
    std::istringstream in(text);
    hzm::SparsePoolerInputMasks m;
    m.readState(in);
    return m;
}
