/* Clock and sleep seam: every time framewell takes or waits goes through here,
 * so tests can drive the library with a fake clock. Not exported from the
 * shared library; tests reach it through the static variant. */
#ifndef FRAMEWELL_CLOCK_H
#define FRAMEWELL_CLOCK_H

#include <pthread.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Wall-clock time: seconds and microseconds since 1970-01-01 00:00 UTC. */
typedef struct FwWallTime {
    int64_t sec;
    int64_t usec;
} FwWallTime;

/* Wall clock: time stamps, clip names and clip times. */
FwWallTime fw_clock_wall(void);
/* Wall clock in ms: sec * 1000 + usec / 1000. */
int64_t fw_clock_wall_ms(void);
/* Monotonic clock in ms: beats, rates and pacing, immune to clock steps. */
int64_t fw_clock_mono_ms(void);
/* Sleeps for ms milliseconds (returns at once for ms <= 0). */
void fw_clock_sleep_ms(int64_t ms);

/* A condition variable whose timed waits run on the monotonic clock; 0 on
 * success. */
int fw_clock_cond_init(pthread_cond_t* cond);
/* Called with mutex held: waits on cond (made by fw_clock_cond_init) until
 * the monotonic clock reaches dueMs or cond is signalled, and returns with
 * mutex held. It may return early, so callers check their condition and the
 * clock again. With a replacement clock it sleeps through the sleep hook
 * instead, with mutex released, for at most FW_CLOCK_WAIT_STEP_MS of a
 * clock whose sleeps take real time (a signal cannot cut a sleep short). */
void fw_clock_wait_until_ms(pthread_cond_t* cond, pthread_mutex_t* mutex, int64_t dueMs);
#define FW_CLOCK_WAIT_STEP_MS 50

/* A replacement clock. Any null hook falls back to the real one. */
typedef struct FwClockHooks {
    FwWallTime (*wall)(void* ctx);
    int64_t (*mono_ms)(void* ctx);
    void (*sleep_ms)(void* ctx, int64_t ms);
    void* ctx;
} FwClockHooks;

/* Installs hooks (copied), or the real clock again with null. Install
 * before starting the streams that should see it. */
void fw_clock_install(const FwClockHooks* hooks);

/* A ready-made fake clock for tests. The wall clock starts at wallUs
 * (microseconds since 1970) and the monotonic clock at monoMs; both move
 * only through fw_fake_clock_advance_us / fw_fake_clock_set_wall_us, or
 * through sleeps when sleepAdvances is nonzero (a sleep then advances both
 * clocks by its length and yields the processor for a moment instead of
 * waiting). Thread-safe. */
void fw_fake_clock_enable(int64_t wallUs, int64_t monoMs, int sleepAdvances);
void fw_fake_clock_disable(void);
/* Moves both clocks forward. */
void fw_fake_clock_advance_us(int64_t us);
/* Steps the wall clock alone (the monotonic clock keeps going evenly). */
void fw_fake_clock_set_wall_us(int64_t wallUs);
int64_t fw_fake_clock_wall_us(void);

#ifdef __cplusplus
}
#endif

#endif /* FRAMEWELL_CLOCK_H */
