/* Scripted stand-in for the camera-capture library. All state sits behind one
 * lock; step mode hands pictures from the test to the capture thread. */
#include "platform/camtrove/camtrove.h"

#include <errno.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <libavutil/imgutils.h>
#include <libavutil/pixfmt.h>

/* Scripted cameras behind a fixed table of devices, shared by every handle and guarded by one
   mutex with one condition variable that every wait and wake-up goes through. Tests add devices
   and choose a mode with the ctvScript calls; readers open a device with ctvSetupDevice and then
   pull pictures with ctvGetPixels. When free-running, each device makes a grey picture every
   period on its own clock. In step mode, ctvScriptFeed and ctvGetPixels pass one picture at a time
   through a handshake built on feedSeq, takenSeq and waiting. */
#define CTV_MAX_DEVICES 16

struct ctvHandle {
    ctvLogCallback log;
    char* clipPrefix;
};

/* One scripted camera; every field is read and written only with g_lock held. */
typedef struct Device {
    char* name;
    /* Size of every picture, whatever ctvSetupDevice asks for; periodMs is at least 1. */
    int width, height, periodMs;
    int open;
    ctvHandle* owner;
    long delivered;
    /* free-running */
    unsigned counter;
    /* Monotonic time of the next free-running picture. */
    struct timespec nextDue;
    /* step mode */
    unsigned char* fed;
    size_t fedSize;
    int64_t fedTime;
    int hasFed;
    int forceTimeout;
    /* feedSeq counts feeds and forced timeouts; takenSeq catches up to it once the reader has
       handled them. */
    unsigned long feedSeq, takenSeq;
    /* Set while the reader is inside ctvGetPixels waiting for a feed, so the feeder knows the
       reader has come back for the next picture. */
    int waiting;
} Device;

static pthread_mutex_t g_lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t g_cond;
static pthread_once_t g_once = PTHREAD_ONCE_INIT;
static Device g_devices[CTV_MAX_DEVICES];
static int g_count;
static int g_pixelFormat = AV_PIX_FMT_YUV420P;
static int g_step;
static int g_timeoutMs = 1000;
static int g_verbose = 1;
static void (*g_hook)(void*, int64_t);
static void* g_hookCtx;

/* The condition uses the monotonic clock, so the absolute deadlines from deadline_after match the
   clock it waits on. */
static void init_once(void) {
    pthread_condattr_t attr;
    pthread_condattr_init(&attr);
    pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    pthread_cond_init(&g_cond, &attr);
    pthread_condattr_destroy(&attr);
}

static void lock(void) {
    /* Makes sure the condition is initialised before any caller can wait on it or signal it. */
    pthread_once(&g_once, init_once);
    pthread_mutex_lock(&g_lock);
}

static void unlock(void) {
    pthread_mutex_unlock(&g_lock);
}

/* Absolute monotonic deadline ms from now, normalised: ms 1500 at tv_nsec 0.7e9 adds 1 s and 0.5e9
   ns, giving 1.2e9, which carries to one more second and 0.2e9. */
static struct timespec deadline_after(int ms) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    t.tv_sec += ms / 1000;
    t.tv_nsec += (long)(ms % 1000) * 1000000L;
    if (t.tv_nsec >= 1000000000L) {
        t.tv_sec++;
        t.tv_nsec -= 1000000000L;
    }
    return t;
}

static Device* device(int index) {
    return index >= 0 && index < g_count ? &g_devices[index] : NULL;
}

/* Bytes of one packed picture at alignment 1, for example 12 for a 4x2 YUV420P picture (8 luma
   plus 2 and 2 chroma); a negative error from libavutil becomes 0. */
static size_t frame_size(const Device* d) {
    int n = av_image_get_buffer_size((enum AVPixelFormat)g_pixelFormat, d->width, d->height, 1);
    return n > 0 ? (size_t)n : 0;
}

static void say(ctvHandle* h, const char* text) {
    /* With verbose off, nothing is printed; otherwise the handle's log callback is used, or stderr
       when there is none. */
    if (!g_verbose) return;
    if (h && h->log)
        h->log(20, text);
    else
        fprintf(stderr, "camtrove: %s\n", text);
}

void ctvSetVerbose(int verbose) {
    lock();
    g_verbose = verbose;
    unlock();
}

ctvHandle* ctvNew(ctvLogCallback log, const char* clipPrefix) {
    ctvHandle* h = calloc(1, sizeof *h);
    if (!h) return NULL;
    h->log = log;
    /* A null prefix is allowed; a failed copy undoes the allocation. */
    if (clipPrefix && !(h->clipPrefix = strdup(clipPrefix))) {
        free(h);
        return NULL;
    }
    return h;
}

int ctvSetupDevice(ctvHandle* handle, int index, int width, int height) {
    (void)width;
    (void)height;
    if (!handle) return 0;
    lock();
    Device* d = device(index);
    /* A device opens only once, and only when the current pixel format gives a nonzero frame size;
       width and height are ignored. */
    int ok = d && !d->open && frame_size(d) > 0;
    if (ok) {
        d->open = 1;
        d->owner = handle;
        d->hasFed = 0;
        d->forceTimeout = 0;
        /* Setting the due time to now makes the first free-running picture come at once. */
        clock_gettime(CLOCK_MONOTONIC, &d->nextDue);
    }
    unlock();
    if (ok) say(handle, "device opened");
    return ok;
}

static int get_dim(ctvHandle* handle, int index, int height) {
    lock();
    Device* d = device(index);
    /* Gives 0 unless the device is open and owned by this handle. */
    int v = d && d->open && d->owner == handle ? (height ? d->height : d->width) : 0;
    unlock();
    return v;
}

int ctvGetWidth(ctvHandle* handle, int index) {
    return get_dim(handle, index, 0);
}
int ctvGetHeight(ctvHandle* handle, int index) {
    return get_dim(handle, index, 1);
}

int ctvGetPixelFormat(void) {
    lock();
    int f = g_pixelFormat;
    unlock();
    return f;
}

static int ts_before(const struct timespec* a, const struct timespec* b) {
    return a->tv_sec < b->tv_sec || (a->tv_sec == b->tv_sec && a->tv_nsec < b->tv_nsec);
}

static int get_free_running(Device* d, unsigned char* destination) {
    /* Called with the lock held; waits for the device's next due time. */
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    /* If the next picture is due after the timeout, it waits out the full timeout, unless the
       device closes first, and gives 0 without making a picture. */
    struct timespec limit = deadline_after(g_timeoutMs);
    if (ts_before(&limit, &d->nextDue)) {
        while (d->open && pthread_cond_timedwait(&g_cond, &g_lock, &limit) != ETIMEDOUT) {}
        return 0;
    }
    while (d->open && pthread_cond_timedwait(&g_cond, &g_lock, &d->nextDue) != ETIMEDOUT) {}
    if (!d->open) return 0;
    /* Each picture is one grey level, the picture count modulo 256. */
    memset(destination, (int)(d->counter & 255u), frame_size(d));
    d->counter++;
    d->delivered++;
    /* Advances the due time by one period, carrying into seconds: tv_nsec 0.9e9 plus 200 ms gives
       1.1e9, so one more second and 0.1e9. */
    long ns = d->nextDue.tv_nsec + (long)d->periodMs * 1000000L;
    d->nextDue.tv_sec += ns / 1000000000L;
    d->nextDue.tv_nsec = ns % 1000000000L;
    clock_gettime(CLOCK_MONOTONIC, &now);
    if (ts_before(&d->nextDue, &now)) d->nextDue = now; /* fell behind: no burst */
    return 1;
}

int ctvGetPixels(ctvHandle* handle, int index, unsigned char* destination, int wait, int whole) {
    if (!handle || !destination || wait != 1 || whole != 1) return 0;
    lock();
    Device* d = device(index);
    if (!d || !d->open || d->owner != handle) {
        unlock();
        return 0;
    }
    if (!g_step) {
        int r = get_free_running(d, destination);
        unlock();
        return r;
    }
    d->waiting = 1;
    /* Wakes a feeder in wait_taken that is waiting for this reader to come back. */
    pthread_cond_broadcast(&g_cond);
    struct timespec limit = deadline_after(g_timeoutMs);
    int timedOut = 0;
    while (d->open && !d->hasFed && !d->forceTimeout && !timedOut)
        timedOut = pthread_cond_timedwait(&g_cond, &g_lock, &limit) == ETIMEDOUT;
    int got = 0;
    int64_t t = 0;
    if (d->open && d->hasFed) {
        memcpy(destination, d->fed, d->fedSize);
        t = d->fedTime;
        d->hasFed = 0;
        d->delivered++;
        got = 1;
    } else if (d->forceTimeout) {
        d->forceTimeout = 0;
    }
    /* A real timeout with nothing taken leaves takenSeq behind, so the feeder is not told that its
       feed was handled; a forced timeout or a picture brings it up to date. */
    if (got || !timedOut) d->takenSeq = d->feedSeq;
    d->waiting = 0;
    /* The hook is copied under the lock and called after unlocking, so it may call back into this
       library. */
    void (*hook)(void*, int64_t) = g_hook;
    void* ctx = g_hookCtx;
    pthread_cond_broadcast(&g_cond);
    unlock();
    if (got && hook) hook(ctx, t);
    return got;
}

void ctvStopDevice(ctvHandle* handle, int index) {
    lock();
    Device* d = device(index);
    if (d && d->open && d->owner == handle) {
        /* Clearing hasFed drops any pending feed; the broadcast wakes the reader and any feeder
           waiting on this device. */
        d->open = 0;
        d->owner = NULL;
        d->hasFed = 0;
        pthread_cond_broadcast(&g_cond);
    }
    unlock();
}

void ctvDelete(ctvHandle* handle) {
    if (!handle) return;
    lock();
    /* Closes every device this handle owns before the handle is freed, so no device keeps a
       dangling owner. */
    for (int i = 0; i < g_count; i++)
        if (g_devices[i].owner == handle) {
            g_devices[i].open = 0;
            g_devices[i].owner = NULL;
        }
    pthread_cond_broadcast(&g_cond);
    unlock();
    free(handle->clipPrefix);
    free(handle);
}

int ctvListDevices(void) {
    lock();
    int n = g_count;
    unlock();
    return n;
}

const char* ctvGetDeviceName(int index) {
    lock();
    Device* d = device(index);
    const char* name = d ? d->name : NULL;
    unlock();
    return name;
}

void ctvScriptReset(void) {
    lock();
    for (int i = 0; i < g_count; i++) {
        free(g_devices[i].name);
        free(g_devices[i].fed);
    }
    /* Zeroing clears every flag and counter, including open and the sequence numbers. */
    memset(g_devices, 0, sizeof g_devices);
    g_count = 0;
    g_pixelFormat = AV_PIX_FMT_YUV420P;
    g_step = 0;
    g_timeoutMs = 1000;
    g_hook = NULL;
    g_hookCtx = NULL;
    pthread_cond_broadcast(&g_cond);
    unlock();
}

int ctvScriptAddDevice(const char* name, int width, int height, int periodMs) {
    if (!name) return -1;
    lock();
    int index = -1;
    if (g_count < CTV_MAX_DEVICES) {
        Device* d = &g_devices[g_count];
        memset(d, 0, sizeof *d);
        d->name = strdup(name);
        /* If the name cannot be copied, the slot stays unused and -1 is returned. */
        if (d->name) {
            d->width = width;
            d->height = height;
            d->periodMs = periodMs > 0 ? periodMs : 1;
            index = g_count++;
        }
    }
    unlock();
    return index;
}

void ctvScriptSetPixelFormat(int pixelFormat) {
    lock();
    g_pixelFormat = pixelFormat;
    unlock();
}

size_t ctvScriptFrameSize(int index) {
    lock();
    Device* d = device(index);
    size_t n = d ? frame_size(d) : 0;
    unlock();
    return n;
}

void ctvScriptSetTimeoutMs(int timeoutMs) {
    lock();
    g_timeoutMs = timeoutMs > 0 ? timeoutMs : 1;
    unlock();
}

void ctvScriptSetStepMode(int step) {
    lock();
    g_step = step != 0;
    pthread_cond_broadcast(&g_cond);
    unlock();
}

void ctvScriptSetTimeHook(void (*hook)(void* ctx, int64_t timeMs), void* ctx) {
    lock();
    g_hook = hook;
    g_hookCtx = ctx;
    unlock();
}

/* Waits (lock held) until the device's reader took the last feed and is
 * back in ctvGetPixels, or the device closed, or the deadline passed. */
static int wait_taken(Device* d, unsigned long seq, const struct timespec* limit) {
    int timedOut = 0;
    /* Success needs both: the feed was handled (takenSeq reached seq) and the reader has returned
       to ctvGetPixels (waiting). */
    while (!timedOut && d->open && !(d->takenSeq >= seq && d->waiting))
        timedOut = pthread_cond_timedwait(&g_cond, &g_lock, limit) == ETIMEDOUT;
    return d->open && d->takenSeq >= seq && d->waiting;
}

int ctvScriptFeed(int index, const unsigned char* picture, size_t size, int64_t timeMs, int waitMs) {
    lock();
    Device* d = device(index);
    size_t need = d ? frame_size(d) : 0;
    /* Fails outside step mode, for a zero frame size, or when a given picture's size does not
       match. */
    if (!d || !g_step || need == 0 || (picture && size != need)) {
        unlock();
        return 0;
    }
    if (d->fedSize != need) {
        unsigned char* p = realloc(d->fed, need);
        if (!p) {
            unlock();
            return 0;
        }
        d->fed = p;
        d->fedSize = need;
    }
    if (picture)
        memcpy(d->fed, picture, need);
    else
        memset(d->fed, (int)(timeMs & 255), need);
    d->fedTime = timeMs;
    /* A feed that was not yet taken is overwritten by this one. */
    d->hasFed = 1;
    unsigned long seq = ++d->feedSeq;
    pthread_cond_broadcast(&g_cond);
    struct timespec limit = deadline_after(waitMs);
    int ok = wait_taken(d, seq, &limit);
    /* When the reader did not take it before the deadline, the feed is withdrawn so a later read
       cannot get a stale picture. */
    if (!ok && d->hasFed && d->takenSeq < seq) d->hasFed = 0; /* not taken: withdraw */
    unlock();
    return ok;
}

int ctvScriptFeedTimeout(int index, int waitMs) {
    lock();
    Device* d = device(index);
    if (!d || !g_step) {
        unlock();
        return 0;
    }
    /* The reader clears this flag and gives 0; because it did not really time out, it still
       updates takenSeq. */
    d->forceTimeout = 1;
    unsigned long seq = ++d->feedSeq;
    pthread_cond_broadcast(&g_cond);
    struct timespec limit = deadline_after(waitMs);
    int ok = wait_taken(d, seq, &limit);
    unlock();
    return ok;
}

long ctvScriptDelivered(int index) {
    lock();
    Device* d = device(index);
    long n = d ? d->delivered : 0;
    unlock();
    return n;
}

int ctvScriptIsOpen(int index) {
    lock();
    Device* d = device(index);
    int open = d ? d->open : 0;
    unlock();
    return open;
}
