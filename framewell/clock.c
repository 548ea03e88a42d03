/* The clock seam: real clocks by default, hooks or the fake clock in tests. */
#include "framewell/clock.h"

#include <pthread.h>
#include <sched.h>
#include <stdatomic.h>
#include <sys/time.h>
#include <time.h>

/* Guards g_hooks so an install and a read never see a half-copied record. The static all-zero
   record means every call uses the real clocks. */
static pthread_mutex_t g_hooksLock = PTHREAD_MUTEX_INITIALIZER;
static FwClockHooks g_hooks;

/* Copies the hooks under the lock and calls none of them there, so a sleeping hook does not block
   fw_clock_install while it runs. */
static void current_hooks(FwClockHooks* out) {
    pthread_mutex_lock(&g_hooksLock);
    *out = g_hooks;
    pthread_mutex_unlock(&g_hooksLock);
}

/* Hooks are copied by value, so the caller's record need not outlive the call. Null zeroes every
   hook, which sends each clock back to the real one. */
void fw_clock_install(const FwClockHooks* hooks) {
    pthread_mutex_lock(&g_hooksLock);
    if (hooks)
        g_hooks = *hooks;
    else
        g_hooks = (FwClockHooks){0};
    pthread_mutex_unlock(&g_hooksLock);
}

FwWallTime fw_clock_wall(void) {
    FwClockHooks h;
    current_hooks(&h);
    if (h.wall) return h.wall(h.ctx);
    struct timeval tv;
    gettimeofday(&tv, NULL);
    return (FwWallTime){(int64_t)tv.tv_sec, (int64_t)tv.tv_usec};
}

/* Integer division drops the sub-millisecond part, e.g. sec 2 and usec 345678 give 2000 + 345 =
   2345 ms. */
int64_t fw_clock_wall_ms(void) {
    FwWallTime t = fw_clock_wall();
    return t.sec * 1000 + t.usec / 1000;
}

/* Without a hook this reads CLOCK_MONOTONIC, the clock fw_clock_cond_init puts on condition
   variables, so a dueMs taken from here matches their timed waits. */
int64_t fw_clock_mono_ms(void) {
    FwClockHooks h;
    current_hooks(&h);
    if (h.mono_ms) return h.mono_ms(h.ctx);
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

void fw_clock_sleep_ms(int64_t ms) {
    if (ms <= 0) return;
    FwClockHooks h;
    current_hooks(&h);
    if (h.sleep_ms) {
        h.sleep_ms(h.ctx, ms);
        return;
    }
    /* Splits ms into whole seconds and leftover nanoseconds, e.g. 1500 ms gives {1, 500000000}. */
    struct timespec ts = {(time_t)(ms / 1000), (long)(ms % 1000) * 1000000L};
    /* When a signal interrupts nanosleep, it writes the time still left into ts, so the loop
       resumes with only the remainder. */
    while (nanosleep(&ts, &ts) != 0) {}
}

/* ---- fake clock ---------------------------------------------------------- */

static _Atomic int64_t g_fakeWallUs;
/* Kept in microseconds so fw_fake_clock_advance_us moves both clocks by one amount; fake_mono
   divides by 1000. */
static _Atomic int64_t g_fakeMonoUs;
static atomic_int g_fakeSleepAdvances;

/* Declared ahead so fw_clock_wait_until_ms can tell the fake clock's sleep hook from any other. */
static void fake_sleep(void* ctx, int64_t ms);

/* ---- waits ---------------------------------------------------------------- */

int fw_clock_cond_init(pthread_cond_t* cond) {
    pthread_condattr_t attr;
    if (pthread_condattr_init(&attr) != 0) return -1;
    /* With CLOCK_MONOTONIC set, pthread_cond_timedwait reads its absolute deadline on that clock,
       so a wall clock step neither stretches nor cuts a wait. Any failure in setclock or init
       collapses to -1. */
    int r = pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    if (r == 0) r = pthread_cond_init(cond, &attr);
    pthread_condattr_destroy(&attr);
    return r == 0 ? 0 : -1;
}

void fw_clock_wait_until_ms(pthread_cond_t* cond, pthread_mutex_t* mutex, int64_t dueMs) {
    FwClockHooks h;
    current_hooks(&h);
    /* Only with the real monotonic clock and real sleeps does dueMs lie on the condition's own
       clock; a replaced clock would put it on another time line. */
    if (!h.mono_ms && !h.sleep_ms) {
        /* dueMs is absolute, e.g. 12345 gives {12, 345000000}. Whether the wait timed out or was
           signalled is not reported; callers recheck. */
        struct timespec due = {(time_t)(dueMs / 1000), (long)(dueMs % 1000) * 1000000L};
        pthread_cond_timedwait(cond, mutex, &due);
        return;
    }
    int64_t left = dueMs - fw_clock_mono_ms();
    if (left <= 0) return;
    /* The fake clock's sleeps only move it: the whole wait is one step. */
    int instant = h.sleep_ms == fake_sleep && atomic_load(&g_fakeSleepAdvances);
    /* A real-time sleep cannot be woken by a signal on cond, so it is capped, e.g. 120 ms left
       sleeps 50 and the caller loops to recheck. */
    if (!instant && left > FW_CLOCK_WAIT_STEP_MS) left = FW_CLOCK_WAIT_STEP_MS;
    /* Other threads need the mutex to change the state the caller waits for; it is retaken before
       returning, as the contract requires. */
    pthread_mutex_unlock(mutex);
    fw_clock_sleep_ms(left);
    pthread_mutex_lock(mutex);
}

static FwWallTime fake_wall(void* ctx) {
    (void)ctx;
    int64_t us = atomic_load(&g_fakeWallUs);
    /* C division truncates toward zero: -1500000 us gives sec -1 and usec -500000, which is
       normalised to sec -2 and usec 500000. */
    int64_t sec = us / 1000000, usec = us % 1000000;
    if (usec < 0) {
        usec += 1000000;
        sec--;
    }
    return (FwWallTime){sec, usec};
}

static int64_t fake_mono(void* ctx) {
    (void)ctx;
    return atomic_load(&g_fakeMonoUs) / 1000;
}

static void fake_sleep(void* ctx, int64_t ms) {
    (void)ctx;
    if (atomic_load(&g_fakeSleepAdvances)) {
        /* Moves both fake clocks by the sleep length, so the sleeper finds its deadline reached at
           once. */
        fw_fake_clock_advance_us(ms * 1000);
        /* The yield and a 0.2 ms real pause give other threads time to act on the moved clock, so
           a loop of fake sleeps does not starve them. */
        sched_yield();
        struct timespec ts = {0, 200000L}; /* let other threads run */
        nanosleep(&ts, NULL);
    } else {
        struct timespec ts = {(time_t)(ms / 1000), (long)(ms % 1000) * 1000000L};
        while (nanosleep(&ts, &ts) != 0) {}
    }
}

/* The times are stored before the hooks are installed, so the first fake read already sees the
   starting values. */
void fw_fake_clock_enable(int64_t wallUs, int64_t monoMs, int sleepAdvances) {
    atomic_store(&g_fakeWallUs, wallUs);
    atomic_store(&g_fakeMonoUs, monoMs * 1000);
    atomic_store(&g_fakeSleepAdvances, sleepAdvances != 0);
    FwClockHooks h = {fake_wall, fake_mono, fake_sleep, NULL};
    fw_clock_install(&h);
}

void fw_fake_clock_disable(void) {
    fw_clock_install(NULL);
}

/* The same amount goes to both clocks, so they stay in step; a negative us moves both back. */
void fw_fake_clock_advance_us(int64_t us) {
    atomic_fetch_add(&g_fakeWallUs, us);
    atomic_fetch_add(&g_fakeMonoUs, us);
}

void fw_fake_clock_set_wall_us(int64_t wallUs) {
    atomic_store(&g_fakeWallUs, wallUs);
}

int64_t fw_fake_clock_wall_us(void) {
    return atomic_load(&g_fakeWallUs);
}
