/* The public headers must build on their own in strict C99. */
#include "framewell/framewell.h"
#include "platform/camtrove/camtrove.h"

int fw_header_check_c99(void);
int fw_header_check_c99(void) {
    FrameData f = {0};
    InputData in = {0};
    return (int)sizeof f + (int)sizeof in + FW_LOG_ERROR;
}
