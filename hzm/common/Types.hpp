// Basic value types of the plug-in.
//   Real (32-bit float: node inputs/outputs, most matrices), UInt (uint32_t: indices, counts),
//   Int (int32_t), and the buffer element types Byte, Int32, UInt32, Int64, UInt64, Real32, Real64.
//   hzm::Size is the runtime's 32-bit size/count type; hzm::Epsilon is the zero threshold.
// UInt is uint32_t on every platform: never unsigned long (64-bit on Linux). Where a size_t would
// pick a 64-bit overload, cast explicitly to UInt.
#ifndef HZM_COMMON_TYPES_HPP
#define HZM_COMMON_TYPES_HPP

#include <cstdint>

typedef float Real;
typedef uint32_t UInt;
typedef int32_t Int;

typedef char Byte;
typedef int32_t Int32;
typedef uint32_t UInt32;
typedef int64_t Int64;
typedef uint64_t UInt64;
typedef float Real32;
typedef double Real64;

namespace hzm {

typedef uint32_t Size;

using ::Byte;
using ::Int;
using ::Int32;
using ::Int64;
using ::Real;
using ::Real32;
using ::Real64;
using ::UInt;
using ::UInt32;
using ::UInt64;

// A magnitude at or below this counts as zero.
const Real Epsilon = Real(1e-6);

} // namespace hzm

#endif
