/*
 * Keeps a reader's queue of pictures and its timing as plain arithmetic over FwQueue, FwPacing and
 * FwFilePace. A picture enters through fw_queue_warm_tail, is filled, then goes in with
 * fw_queue_commit, after fw_queue_make_space when the ring is full. fw_queue_pop swaps the oldest
 * with the caller's slot, so the ring keeps owning FW_QUEUE_SLOTS picture objects. Capture and
 * request intervals feed running sums that give the rates, and the request sum sets the beat that
 * decides which captured pictures enter the queue. fw_pacing_backlog and fw_pacing_warmup share
 * lastCaptureMs with fw_pacing_capture, so the first measured interval starts at the last picture
 * they held back.
 */
#include "framewell/pacing.h"

#include <string.h>

/* A new interval takes the place of one mean interval of the sum, the mean
 * rounded to the nearest; divisions truncate toward zero. */
#define KEPT_INTERVALS (FW_RATE_SUM_INTERVALS - 1)
/* HALF_INTERVAL is 12, half the divisor, so adding it before dividing rounds to the nearest. */
#define HALF_INTERVAL (FW_RATE_SUM_INTERVALS / 2)

/* Example: sum 2400 (a 100 ms mean) and a new interval of 50 give (2400 × 23 + 12) / 24 = 2300,
   plus 50 makes 2350. */
static int64_t running_sum(int64_t sum, int64_t interval) {
    return (sum * KEPT_INTERVALS + HALF_INTERVAL) / FW_RATE_SUM_INTERVALS + interval;
}

/* Pictures or requests per second that a sum of intervals (ms) stands for. */
static float rate_of_sum(int64_t sum) {
    /* Example: sum 2400 gives 24000 / 2400 = 10 per second. Callers pass only a positive sum. */
    return (float)(FW_RATE_SUM_INTERVALS * 1000) / (float)sum;
}

FwSlot* fw_queue_at(FwQueue* queue, int position) {
    /* The modulo wraps head + position around the ring. */
    return &queue->slots[(queue->head + position) % FW_QUEUE_SLOTS];
}

FwSlot* fw_queue_tail(FwQueue* queue) {
    return fw_queue_at(queue, queue->count);
}

FwSlot* fw_queue_warm_tail(FwQueue* queue) {
    FwSlot* tail = fw_queue_tail(queue);
    /* The place before the oldest is the one fw_queue_pop filled last. */
    if (queue->count < FW_QUEUE_SLOTS - 1) {
        /* Position FW_QUEUE_SLOTS - 1 from head is the slot just before head. At a count of
           FW_QUEUE_SLOTS - 1 the tail is that very slot, so no exchange is needed. */
        FwSlot* last = fw_queue_at(queue, FW_QUEUE_SLOTS - 1);
        struct AVFrame* frame = tail->frame;
        uint8_t* buffer = tail->buffer;
        tail->frame = last->frame;
        tail->buffer = last->buffer;
        last->frame = frame;
        last->buffer = buffer;
    }
    return tail;
}

void fw_queue_commit(FwQueue* queue, int64_t timeMs, FwWallTime captureTime) {
    FwSlot* slot = fw_queue_tail(queue);
    slot->timeMs = timeMs;
    slot->captureTime = captureTime;
    /* The ring is not checked for being full here; while it is full, the caller makes space first. */
    queue->count++;
}

int fw_queue_pop(FwQueue* queue, FwSlot* slot) {
    if (queue->count <= 0) return 0;
    FwSlot* oldest = fw_queue_at(queue, 0);
    FwSlot taken = *oldest;
    /* The caller's picture objects go into the vacated place, so no buffer leaves the ring without
       another coming back. */
    oldest->frame = slot->frame;
    oldest->buffer = slot->buffer;
    *slot = taken;
    queue->head = (queue->head + 1) % FW_QUEUE_SLOTS;
    queue->count--;
    /* This time becomes the predecessor of the oldest in fw_queue_drop_position. */
    queue->lastDeliveredMs = taken.timeMs;
    queue->delivered = 1;
    return 1;
}

int fw_queue_drop_position(const FwQueue* queue, int64_t nowMs) {
    int count = queue->count;
    if (count <= 0) return -1;
    int best = -1;
    int64_t bestHole = 0;
    /* Example: last delivered at 0, pictures at 100, 200 and 400, and nowMs 500 give holes of 200,
       300 and 300, so position 0 goes. */
    for (int i = 0; i < count; i++) {
        const FwSlot* next = i + 1 < count ? &queue->slots[(queue->head + i + 1) % FW_QUEUE_SLOTS] : NULL;
        int64_t after = next ? next->timeMs : nowMs;
        int64_t hole;
        /* Before any delivery, position 0 gets the largest hole, so any later position replaces
           it. With one picture in the queue, it still goes. */
        if (i == 0 && !queue->delivered) {
            hole = INT64_MAX; /* nothing before the oldest: its loss opens an unbounded gap */
        } else {
            int64_t before =
                i == 0 ? queue->lastDeliveredMs : queue->slots[(queue->head + i - 1) % FW_QUEUE_SLOTS].timeMs;
            hole = after - before;
        }
        /* The <= lets a later, equal hole win. */
        if (best < 0 || hole <= bestHole) {
            best = i;
            bestHole = hole;
        }
    }
    return best;
}

int fw_queue_make_space(FwQueue* queue, int64_t nowMs) {
    if (queue->count < FW_QUEUE_SLOTS) return -1;
    int position = fw_queue_drop_position(queue, nowMs);
    if (position < 0) return -1;
    FwSlot removed = *fw_queue_at(queue, position);
    /* Later slots move one step toward the oldest. The removed slot's picture objects are parked
       in the newest place, which count-- turns into the free tail. */
    for (int i = position; i + 1 < queue->count; i++)
        *fw_queue_at(queue, i) = *fw_queue_at(queue, i + 1);
    *fw_queue_at(queue, queue->count - 1) = removed;
    queue->count--;
    return position;
}

void fw_pacing_init(FwPacing* pacing) {
    memset(pacing, 0, sizeof *pacing);
    pacing->requestAverage = FW_INITIAL_REQUEST_AVERAGE;
    pacing->beatMs = FW_INITIAL_BEAT_MS;
}

void fw_pacing_capture(FwPacing* pacing, int64_t nowMs) {
    /* The first call only records the time. */
    if (pacing->haveCapture) {
        int64_t d = nowMs - pacing->lastCaptureMs;
        if (d < 0) d = 0;
        /* The first measured interval seeds the sum as 24 equal ones, so the rate starts at the
           measured value instead of creeping up from 0. An interval of 0 leaves the sum at 0, and
           the next call seeds it again. */
        if (pacing->captureAverage == 0)
            pacing->captureAverage = FW_RATE_SUM_INTERVALS * d;
        else
            pacing->captureAverage = running_sum(pacing->captureAverage, d);
        if (pacing->captureAverage > 0) pacing->captureFps = rate_of_sum(pacing->captureAverage);
    }
    pacing->lastCaptureMs = nowMs;
    pacing->haveCapture = 1;
}

void fw_pacing_request(FwPacing* pacing, int64_t nowMs) {
    if (pacing->haveRequest) {
        int64_t d = nowMs - pacing->lastRequestMs;
        if (d < 0) d = 0;
        /* The first request interval blends into a sum that starts as 24 × 100 ms. */
        pacing->requestAverage = running_sum(pacing->requestAverage, d);
        /* Polls less than a millisecond apart can drive the sum to 0. */
        pacing->requestFps = rate_of_sum(pacing->requestAverage > 0 ? pacing->requestAverage : 1);
        /* The mean request interval, rounded to the nearest. */
        int64_t t = (pacing->requestAverage + HALF_INTERVAL) / FW_RATE_SUM_INTERVALS;
        /* Example: sum 4800 gives t = (4800 + 12) / 24 = 200 and a beat of 220 ms. Sum 1200 gives
           t 50 and a beat of 55, which is raised to the 100 ms floor. */
        int64_t beat = t + t / 10;
        if (beat < FW_BEAT_FLOOR_MS) beat = FW_BEAT_FLOOR_MS;
        if (beat > FW_BEAT_CEILING_MS) beat = FW_BEAT_CEILING_MS;
        pacing->beatMs = beat;
    }
    pacing->lastRequestMs = nowMs;
    pacing->haveRequest = 1;
}

int fw_pacing_beat_due(const FwPacing* pacing, int64_t nowMs) {
    /* With no beat yet, the first picture is always due. */
    return !pacing->haveBeat || pacing->nextBeatMs <= nowMs;
}

void fw_pacing_beat(FwPacing* pacing, int64_t nowMs) {
    /* A non-positive beat would never advance the loop below, so the floor stands in for it. */
    int64_t beat = pacing->beatMs > 0 ? pacing->beatMs : FW_BEAT_FLOOR_MS;
    /* Example: beat 100, nextBeatMs 1000 and nowMs 1250 give 250 ≤ 300, so the schedule steps to
       1300. At nowMs 1400 it would be 400 behind and restart at 1500. */
    if (pacing->haveBeat && nowMs - pacing->nextBeatMs <= 3 * beat) {
        while (pacing->nextBeatMs <= nowMs)
            pacing->nextBeatMs += beat;
    } else {
        pacing->nextBeatMs = nowMs + beat;
    }
    pacing->haveBeat = 1;
}

int fw_pacing_backlog(FwPacing* pacing, int64_t nowMs) {
    /* Once one gap has exceeded FW_BACKLOG_GAP_MS, every later picture passes. */
    if (pacing->started) return 1;
    if (pacing->haveCapture && nowMs - pacing->lastCaptureMs > FW_BACKLOG_GAP_MS) {
        pacing->started = 1;
        return 1;
    }
    /* A held-back picture still moves the clock, so the next gap is measured from it. Pictures 5
       ms apart keep being held; the first one more than 10 ms after its predecessor starts
       capture. */
    pacing->lastCaptureMs = nowMs;
    pacing->haveCapture = 1;
    return 0;
}

int fw_pacing_warmup(FwPacing* pacing, int64_t nowMs) {
    /* The first FW_CAMERA_WARMUP (5) pictures only set the clock; the sixth is the first to pass. */
    if (pacing->warmup >= FW_CAMERA_WARMUP) return 1;
    pacing->warmup++;
    pacing->lastCaptureMs = nowMs;
    pacing->haveCapture = 1;
    return 0;
}

int64_t fw_file_pace_due(FwFilePace* pace, int64_t pictureUs, int64_t nowMs) {
    int64_t due = nowMs;
    if (!pace->have || pictureUs < pace->lastUs || pictureUs - pace->lastUs > FW_FILE_PACE_JUMP_US) {
        pace->have = 1;
        pace->firstUs = pictureUs;
        pace->firstMonoMs = nowMs;
    } else {
        /* Example: a first picture at 2,000,000 µs arriving at 5000 ms is due at 5000. One at
           2,040,000 µs is due at 5040, with microseconds cut down to whole milliseconds. */
        due = pace->firstMonoMs + (pictureUs - pace->firstUs) / 1000;
    }
    pace->lastUs = pictureUs;
    return due;
}
