/* Fault seam of the clip writer: steps whose failure a test cannot bring
 * about through the system (a conversion, the encoder, the trailer, the
 * flush and the close of a clip file) can be made to fail here. */
#include "framewell/internal.h"

#include <stdatomic.h>

static atomic_int g_after[FW_FAULT_STEPS];
static atomic_int g_error[FW_FAULT_STEPS];
static atomic_int g_armed; /* any step armed: the common path reads this alone */

void fw_fault_inject(FwFaultStep step, int after, int error) {
    if (step < 0 || step >= FW_FAULT_STEPS) {
        for (int i = 0; i < FW_FAULT_STEPS; i++)
            atomic_store(&g_error[i], 0);
        atomic_store(&g_armed, 0);
        return;
    }
    atomic_store(&g_after[step], after > 0 ? after : 0);
    atomic_store(&g_error[step], error);
    atomic_store(&g_armed, 1);
}

int fw_fault_check(FwFaultStep step) {
    if (!atomic_load_explicit(&g_armed, memory_order_relaxed)) return 0;
    int error = atomic_load(&g_error[step]);
    if (error == 0) return 0;
    /* Counts the calls that still go ahead; from then on every call fails. */
    int left = atomic_load(&g_after[step]);
    while (left > 0)
        if (atomic_compare_exchange_weak(&g_after[step], &left, left - 1)) return 0;
    return error;
}
