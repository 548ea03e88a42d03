// pallidex_run's look at a plug-in file over arbitrary bytes: it reads only the bytes it is given
// and names what is wrong, whatever the headers, the dynamic section and its tables claim. The
// seeds are small shared objects of both word sizes, so each variant finds its own class.
#include <cstddef>
#include <cstdint>

#include "tools/pallidex/SharedObjectCheck.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    pallidex_run::checkSharedObject(data, size);
    return 0;
}
