/* The reader's pacing and the frame queue, as plain functions over plain
 * records so they can be driven with made-up times. Times are milliseconds
 * of the monotonic clock; every sum and difference is 64-bit. */
#ifndef FRAMEWELL_PACING_H
#define FRAMEWELL_PACING_H

#include "framewell/clock.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define FW_QUEUE_SLOTS 16
/* Each rate is kept as a running sum of about this many intervals. */
#define FW_RATE_SUM_INTERVALS 24
/* The request sum starts as if requests had come every 100 ms. */
#define FW_INITIAL_REQUEST_AVERAGE (FW_RATE_SUM_INTERVALS * 100)
#define FW_INITIAL_BEAT_MS 100
#define FW_BEAT_FLOOR_MS 100
#define FW_BEAT_CEILING_MS 1000
#define FW_BACKLOG_GAP_MS 10
#define FW_CAMERA_WARMUP 5

struct AVFrame;

typedef struct FwSlot {
    int64_t timeMs;         /* monotonic capture time */
    FwWallTime captureTime; /* wall-clock capture time */
    struct AVFrame* frame;
    uint8_t* buffer; /* travels with frame */
} FwSlot;

/* Ring of pictures, oldest at head. */
typedef struct FwQueue {
    FwSlot slots[FW_QUEUE_SLOTS];
    int count;
    int head;
    int64_t lastDeliveredMs; /* monotonic time of the picture last handed out */
    int delivered;           /* 0 until a picture was handed out */
} FwQueue;

/* Slot at a position counted from the oldest. */
FwSlot* fw_queue_at(FwQueue* queue, int position);
/* The free slot after the newest; only valid while count < FW_QUEUE_SLOTS. */
FwSlot* fw_queue_tail(FwQueue* queue);
/* The tail slot, first given the picture object that fw_queue_pop handed
 * back last (the places past the newest are all free, so their objects may
 * be exchanged): the next picture goes into memory that is likely still
 * cached instead of the ring's coldest buffer. */
FwSlot* fw_queue_warm_tail(FwQueue* queue);
/* Makes the tail slot the newest. */
void fw_queue_commit(FwQueue* queue, int64_t timeMs, FwWallTime captureTime);
/* Takes the oldest slot out: its contents are swapped with *slot (so the
 * caller's picture takes the freed place) and lastDeliveredMs follows it.
 * 0 when the queue is empty. */
int fw_queue_pop(FwQueue* queue, FwSlot* slot);

/* Position (from the oldest) whose removal leaves the smallest hole in time
 * between its neighbours; the picture last handed out precedes the oldest
 * and the new picture at nowMs follows the newest. Ties go to the later
 * position. Before anything was handed out the oldest has no predecessor
 * and is kept unless nothing else can go. -1 for an empty queue. */
int fw_queue_drop_position(const FwQueue* queue, int64_t nowMs);
/* Removes that picture when the queue is full: the later ones move up and
 * its slot becomes the free tail. Gives the removed position or -1. */
int fw_queue_make_space(FwQueue* queue, int64_t nowMs);

/* Rates and beat. Sums span about 24 intervals. */
typedef struct FwPacing {
    int64_t captureAverage; /* 0 until measured */
    int64_t lastCaptureMs;
    int haveCapture;
    float captureFps;
    int64_t requestAverage; /* starts at FW_INITIAL_REQUEST_AVERAGE */
    int64_t lastRequestMs;
    int haveRequest;
    float requestFps;
    int64_t beatMs; /* starts at FW_INITIAL_BEAT_MS */
    int64_t nextBeatMs;
    int haveBeat; /* 0 until the first picture was stored */
    int started;  /* stream readers: past the backlog */
    int warmup;   /* camera readers: pictures seen so far, up to the warm-up */
} FwPacing;

void fw_pacing_init(FwPacing* pacing);

/* A picture taken at nowMs: updates the capture sum and rate. */
void fw_pacing_capture(FwPacing* pacing, int64_t nowMs);
/* A request at nowMs: updates the request sum and rate and derives the beat
 * from it (a tenth slower than the requests, within floor and ceiling). */
void fw_pacing_request(FwPacing* pacing, int64_t nowMs);
/* Whether a picture at nowMs is due for the queue. */
int fw_pacing_beat_due(const FwPacing* pacing, int64_t nowMs);
/* A picture at nowMs is stored: schedules the next beat. Within three beats
 * of the schedule the schedule advances by whole beats past nowMs; further
 * behind (and for the first picture) it restarts a beat after nowMs. */
void fw_pacing_beat(FwPacing* pacing, int64_t nowMs);

/* Stream readers: pictures that come in a burst (no more than the backlog
 * gap after the previous one) only advance the clock. Gives 1 when the
 * picture at nowMs goes on to capture. */
int fw_pacing_backlog(FwPacing* pacing, int64_t nowMs);
/* Camera readers: the first pictures only set the clock. Gives 1 when the
 * picture at nowMs goes on to capture. */
int fw_pacing_warmup(FwPacing* pacing, int64_t nowMs);

/* A finished file decodes far faster than it plays: each picture is held
 * until its presentation time, counted from the picture that started the
 * pace, has come. */
#define FW_FILE_PACE_JUMP_US (10 * 1000000LL)
typedef struct FwFilePace {
    int have;
    int64_t firstUs, lastUs; /* presentation times (the file's clock) */
    int64_t firstMonoMs;     /* when the first picture arrived */
} FwFilePace;

/* A picture presented at pictureUs arrives at nowMs: gives the monotonic
 * time at which it is due. The first picture, and one that goes back in time
 * or jumps more than FW_FILE_PACE_JUMP_US past its predecessor, restarts the
 * pace and is due at once. */
int64_t fw_file_pace_due(FwFilePace* pace, int64_t pictureUs, int64_t nowMs);

#ifdef __cplusplus
}
#endif

#endif /* FRAMEWELL_PACING_H */
