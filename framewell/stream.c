/* Streams: the reader thread per source, the paced queue, delivery of frames
 * and clip recording with roll-over. */
#include "framewell/internal.h"
#include "framewell/pacing.h"
#include "platform/camtrove/camtrove.h"

#include <limits.h>
#include <stdatomic.h>
#include <stdlib.h>
#include <string.h>

/* fit_size fits the processing picture into 320 by 240 with the input's aspect. */
#define PROC_BOX_WIDTH 320
#define PROC_BOX_HEIGHT 240
/* A clip closes once it is older than 900 seconds or nothing has been written to it for that long. */
#define CLIP_LIMIT_SECONDS 900.0
/* A clock stepped back by more than this starts a new clip instead of
 * dropping every picture until the clock catches up. */
#define CLIP_BACKSTEP_SECONDS 1.0
/* Opening gives up on a source that has not answered within this much
 * monotonic time, so a peer that accepts and never sends cannot hang
 * open_stream for good. */
#define OPEN_LIMIT_MS 20000
/* After a clip could not be opened or written, pictures are delivered
 * without one and opening is tried again at most this often. */
#define CLIP_RETRY_MS 1000
/* swscale may write a little past the last pixel of a row. */
#define RGB_SLACK 64

/* Shared between the caller's thread (open_stream, get_new_frame, flush_output, free_stream_data)
   and one reader thread. The reader touches the input, the capture side of pacing and, under
   queueLock, the queue. The output, conversion, scalers and clip fields belong to the caller's
   side. */
struct StreamData {
    LogCallback log;
    atomic_int running;
    atomic_int opening; /* 1 while open_stream opens the input */
    int64_t openDeadlineMs;
    char* clipPrefix;
    int record;
    InputData* input;
    OutputData* output;
    /* Points into the text the output holds, so it is cleared whenever output is freed. Null means
       no clip is open. */
    const char* clipName;
    FwWallTime clipStart;
    FwWallTime lastWritten;
    /* Set to -1 so the first picture of a clip, at clip time 0, is written. */
    int64_t lastPts;
    int clipFailing;      /* recording failed; logged once until a picture is written again */
    int64_t clipFailedMs; /* monotonic time of the last failure */
    /* The requested view box, fitted to the input's aspect in open_stream. */
    int viewWidth, viewHeight;
    int procWidth, procHeight;
    ConversionData* conversion;

    pthread_t thread;
    int threadStarted; /* joinable; cleared once joined (under joinLock) */
    pthread_mutex_t joinLock;
    /* Set before the reader starts and cleared by the reader on exit. When running is also 0,
       get_new_frame reports the end of the stream. */
    atomic_int alive;

    pthread_mutex_t queueLock;
    pthread_mutex_t wakeLock;
    pthread_cond_t wake; /* with wakeLock: the reader is told to stop */
    int locksReady;
    FwPacing pacing; /* capture side: reader only; request side and beat: under queueLock */
    FwQueue queue;
    _Atomic float captureFps; /* read by get_fps_info without the lock */
    _Atomic float requestFps;
    /* Between calls of get_new_frame this holds the caller's picture objects, and each pop swaps
       them into the ring. */
    FwSlot current; /* the picture being handed out */

    struct SwsContext *viewScaler, *procScaler;
    int localDevice;
    int deviceIndex;
    /* Made only for "device:" URIs; null otherwise. */
    ctvHandle* camera;
};

/* ---- helpers -------------------------------------------------------------- */

static int interrupt_requested(void* opaque) {
    /* FFmpeg polls this during its blocking calls. It aborts once a stop has been asked for, and,
       only while opening, once OPEN_LIMIT_MS of monotonic time has passed. */
    StreamData* s = opaque;
    if (!atomic_load(&s->running)) return 1;
    return atomic_load(&s->opening) && fw_clock_mono_ms() > s->openDeadlineMs;
}

static int alloc_picture(AVFrame** frame, uint8_t** buffer, const InputData* in, LogCallback log, const char* frameText,
                         const char* bufferText) {
    *frame = av_frame_alloc();
    /* On failure, whatever was allocated stays in *frame and *buffer, and open_stream's
       free_stream_data releases it. */
    if (!*frame) {
        log_err(log, "%s", frameText);
        return -1;
    }
    int size = fw_picture_buffer_size(in->width, in->height, in->pixelFormat);
    *buffer = size > 0 ? av_malloc((size_t)size) : NULL;
    /* Alignment 1 packs the planes without padding, the layout internal.h gives for what camtrove
       writes, which swap_captured hands to ctvGetPixels. */
    if (!*buffer || av_image_fill_arrays((*frame)->data, (*frame)->linesize, *buffer,
                                         (enum AVPixelFormat)in->pixelFormat, in->width, in->height, 1) < 0) {
        log_err(log, "%s", bufferText);
        return -1;
    }
    (*frame)->width = in->width;
    (*frame)->height = in->height;
    (*frame)->format = in->pixelFormat;
    return 0;
}

/* Fits box into the input's aspect, keeping the side that binds. */
static void fit_size(int* boxWidth, int* boxHeight, int w, int h) {
    /* A non-positive box or input size leaves the box as it is. */
    if (*boxWidth <= 0 || *boxHeight <= 0 || w <= 0 || h <= 0) return;
    float rw = (float)w / (float)*boxWidth;
    float rh = (float)h / (float)*boxHeight;
    if (rw == rh) return;
    /* Example: box 320×240 and input 1280×720 give ratios 4 and 3, so the height becomes 180.
       Input 500×480 gives 1.5625 and 2, so the width becomes 250, rounded down to a multiple of 4:
       248. Equal ratios leave the box unchanged. */
    if (rw > rh)
        *boxHeight = (int)((float)h / rw + 0.5f);
    else
        *boxWidth = ((int)((float)w / rh + 0.5f)) / 4 * 4;
}

static int find_camera(const char* uri, LogCallback log) {
    /* The URI holds "device:", an optional index, then ":" and the device name. With no digits,
       the index is -1. */
    const char* p = uri + strlen("device:");
    char* end = NULL;
    long index = strtol(p, &end, 10);
    if (end == p) index = -1;
    const char* colon = strchr(end, ':');
    const char* name = colon ? colon + 1 : "";
    /* The name decides. The device at the given index is taken only when its name matches;
       otherwise the first device with that name is taken. An empty name always fails. */
    if (*name) {
        int count = ctvListDevices();
        if (index >= 0 && index < count) {
            const char* n = ctvGetDeviceName((int)index);
            if (n && strcmp(n, name) == 0) return (int)index;
        }
        for (int i = 0; i < count; i++) {
            const char* n = ctvGetDeviceName(i);
            if (n && strcmp(n, name) == 0) return i;
        }
    }
    log_err(log, "Failed to find device: %s", name);
    return -1;
}

static double seconds_between(FwWallTime from, FwWallTime to) {
    /* Negative when to comes before from. */
    return (double)(to.sec - from.sec) + (double)(to.usec - from.usec) / 1e6;
}

/* ---- reader threads ------------------------------------------------------- */

/* Stores a picture taken at nowMs when its beat is due; fill puts the
 * picture into the free slot. */
static void store_if_due(StreamData* s, int64_t nowMs, FwWallTime wall, void (*fill)(StreamData*, FwSlot*)) {
    /* The capture rate counts every picture that reaches here; only pictures on the beat go on to
       the queue. */
    fw_pacing_capture(&s->pacing, nowMs);
    atomic_store(&s->captureFps, s->pacing.captureFps);
    if (!fw_pacing_beat_due(&s->pacing, nowMs)) return;
    /* The beat and the queue change under queueLock, since get_new_frame pops and resets the
       beat's length under the same lock. */
    pthread_mutex_lock(&s->queueLock);
    fw_pacing_beat(&s->pacing, nowMs);
    /* A full ring first drops the picture whose loss leaves the smallest gap, since the tail slot
       exists only below FW_QUEUE_SLOTS. */
    if (s->queue.count >= FW_QUEUE_SLOTS) fw_queue_make_space(&s->queue, nowMs);
    fill(s, fw_queue_warm_tail(&s->queue));
    fw_queue_commit(&s->queue, nowMs, wall);
    pthread_mutex_unlock(&s->queueLock);
}

static void copy_decoded(StreamData* s, FwSlot* slot) {
    /* input->frame is the decoder's picture and is refilled by the next decode, so its pixels are
       copied into the slot. */
    fw_picture_copy(slot->frame, s->input->frame, s->input->pixelFormat, s->input->width, s->input->height);
}

static void swap_captured(StreamData* s, FwSlot* slot) {
    /* The captured picture moves into the queue without a copy. The free slot's picture becomes
       the input's, and the next ctvGetPixels writes into it. */
    AVFrame* f = slot->frame;
    uint8_t* b = slot->buffer;
    slot->frame = s->input->frame;
    slot->buffer = s->input->buffer;
    s->input->frame = f;
    s->input->buffer = b;
}

/* Holds the decoded picture until its presentation time: one wait on the
 * clock, which a stop request cuts short. */
static void wait_for_presentation(StreamData* s, FwFilePace* pace) {
    int64_t t = fw_input_picture_time_us(s->input);
    /* A picture without a presentation time goes on at once. */
    if (t == AV_NOPTS_VALUE) return;
    int64_t due = fw_file_pace_due(pace, t, fw_clock_mono_ms());
    pthread_mutex_lock(&s->wakeLock);
    /* The loop runs again after early wakes. quit_read_thread clears running before broadcasting
       under wakeLock, so a stop that comes between the check and the wait is not missed. */
    while (atomic_load(&s->running) && fw_clock_mono_ms() < due)
        fw_clock_wait_until_ms(&s->wake, &s->wakeLock, due);
    pthread_mutex_unlock(&s->wakeLock);
}

static void* stream_reader(void* arg) {
    StreamData* s = arg;
    InputData* in = s->input;
    FwFilePace pace = {0};
    while (atomic_load(&s->running)) {
        int r = fw_input_next_picture(in);
        if (r < 0) {
            /* The end of the input is its normal end, not a failure. */
            if (r != AVERROR_EOF && atomic_load(&s->running)) log_err(s->log, "Error reading from stream: %d", r);
            break;
        }
        /* fw_input_next_picture gives 1 with a picture, and any other non-negative result is read
           again. */
        if (r == 0) continue;
        const AVFrame* f = in->frame;
        /* Queue buffers and the conversion were sized for the format found at open, so a picture
           of another size or format ends the reader. */
        if (f->width != in->width || f->height != in->height || f->format != in->pixelFormat) {
            log_warn(s->log, "Stream format changed; exiting");
            break;
        }
        /* Inputs paced as files decode faster than real time, so each picture first waits for its
           presentation time. */
        if (in->pacedAsFile) {
            wait_for_presentation(s, &pace);
            if (!atomic_load(&s->running)) break;
        }
        FwWallTime wall = fw_clock_wall();
        int64_t now = fw_clock_mono_ms();
        /* Pictures of the opening burst, each within FW_BACKLOG_GAP_MS of the one before, are
           dropped. */
        if (!fw_pacing_backlog(&s->pacing, now)) continue;
        store_if_due(s, now, wall, copy_decoded);
    }
    /* Clearing both flags tells get_new_frame, once the queue is empty, that the stream has ended. */
    atomic_store(&s->running, 0);
    atomic_store(&s->alive, 0);
    return NULL;
}

static void* camera_reader(void* arg) {
    StreamData* s = arg;
    while (atomic_load(&s->running)) {
        /* ctvGetPixels fills the input picture's first plane. A zero result is logged as a timeout
           and retried while running. */
        if (!ctvGetPixels(s->camera, s->deviceIndex, s->input->frame->data[0], 1, 1)) {
            if (atomic_load(&s->running)) log_warn(s->log, "Timeout getting data from webcam");
            continue;
        }
        FwWallTime wall = fw_clock_wall();
        int64_t now = fw_clock_mono_ms();
        /* The first FW_CAMERA_WARMUP pictures are dropped. */
        if (!fw_pacing_warmup(&s->pacing, now)) continue;
        store_if_due(s, now, wall, swap_captured);
    }
    atomic_store(&s->running, 0);
    atomic_store(&s->alive, 0);
    return NULL;
}

/* ---- opening and freeing -------------------------------------------------- */

/* 1 when every lock and condition variable of the stream is ready; none is
 * left made otherwise. */
static int init_locks(StreamData* s) {
    int made = 0;
    /* Each ++made counts one success and is nonzero, so the chain stops at the first failure, with
       made telling how many were made. */
    if (pthread_mutex_init(&s->queueLock, NULL) == 0 && ++made && pthread_mutex_init(&s->wakeLock, NULL) == 0 &&
        ++made && fw_clock_cond_init(&s->wake) == 0 && ++made && pthread_mutex_init(&s->joinLock, NULL) == 0)
        return 1;
    /* Those made are destroyed in reverse order. joinLock, made last, is never left made. */
    if (made > 2) pthread_cond_destroy(&s->wake);
    if (made > 1) pthread_mutex_destroy(&s->wakeLock);
    if (made > 0) pthread_mutex_destroy(&s->queueLock);
    return 0;
}

static void destroy_locks(StreamData* s) {
    pthread_mutex_destroy(&s->joinLock);
    pthread_cond_destroy(&s->wake);
    pthread_mutex_destroy(&s->wakeLock);
    pthread_mutex_destroy(&s->queueLock);
}

static StreamData* fail_open(StreamData* s, const char* text) {
    if (text) log_err(s->log, "%s", text);
    /* s was calloc'd, so free_stream_data can release a stream however far opening went. */
    free_stream_data(&s);
    return NULL;
}

FW_API StreamData* open_stream(const char* uri, int width, int height, const char* clipPrefix, int record,
                               LogCallback log) {
    fw_register_all();
    StreamData* s = calloc(1, sizeof *s);
    if (!s) return NULL;
    atomic_init(&s->running, 1);
    atomic_init(&s->alive, 0);
    atomic_init(&s->opening, 0);
    atomic_init(&s->captureFps, 0.0f);
    atomic_init(&s->requestFps, 0.0f);
    s->lastPts = -1;
    s->viewWidth = width;
    s->viewHeight = height;
    s->procWidth = PROC_BOX_WIDTH;
    s->procHeight = PROC_BOX_HEIGHT;
    s->deviceIndex = -1;
    s->record = record;
    s->log = log;
    fw_pacing_init(&s->pacing);
    /* Without locks there is no thread to stop, so the bare struct is freed. */
    if (!init_locks(s)) {
        free(s);
        return NULL;
    }
    s->locksReady = 1;

    s->clipPrefix = strdup(clipPrefix ? clipPrefix : "");
    if (!s->clipPrefix) return fail_open(s, "Couldn't allocate the storage for the path string");

    /* A "device:" URI first opens the local camera, and fw_alloc_input then gets the camera and
       its index. */
    if (uri && strncmp(uri, "device:", strlen("device:")) == 0) {
        s->localDevice = 1;
        s->deviceIndex = find_camera(uri, log);
        if (s->deviceIndex < 0) return fail_open(s, NULL);
        ctvSetVerbose(0);
        s->camera = ctvNew(log, s->clipPrefix);
        if (!s->camera) return fail_open(s, NULL);
        if (!ctvSetupDevice(s->camera, s->deviceIndex, width, height)) return fail_open(s, NULL);
    }

    /* The deadline bounds only the opening, since interrupt_requested ignores it once opening is 0
       again. */
    s->openDeadlineMs = fw_clock_mono_ms() + OPEN_LIMIT_MS;
    atomic_store(&s->opening, 1);
    s->input = fw_alloc_input(uri, s->camera, s->deviceIndex, log, interrupt_requested, s);
    atomic_store(&s->opening, 0);
    if (!s->input) return fail_open(s, NULL);
    InputData* in = s->input;

    /* All 16 queue slots and the caller's picture share the input's size and format, so their
       objects can be exchanged. */
    for (int i = 0; i < FW_QUEUE_SLOTS; i++)
        if (alloc_picture(&s->queue.slots[i].frame, &s->queue.slots[i].buffer, in, log,
                          "Couldn't allocate the storage frame", "Couldn't initialize the storage frame buffer") < 0)
            return fail_open(s, NULL);
    if (alloc_picture(&s->current.frame, &s->current.buffer, in, log, "Couldn't allocate the storage frame copy",
                      "Couldn't initialize the storage frame copy buffer") < 0)
        return fail_open(s, NULL);

    fit_size(&s->viewWidth, &s->viewHeight, in->width, in->height);
    fit_size(&s->procWidth, &s->procHeight, in->width, in->height);

    /* An output with no path, sized to the view, gives the encoder format and size that the
       conversion and both scalers are built for. open_clip later replaces it with clips of the
       same size. */
    s->output = alloc_output_data(NULL, s->viewWidth, s->viewHeight, log);
    if (!s->output) return fail_open(s, NULL);
    s->conversion = alloc_conversion_data(in->width, in->height, in->pixelFormat, s->output);
    if (!s->conversion) return fail_open(s, NULL);

    int encoderFormat = fw_output_pixel_format(s->output);
    /* Both scalers read converted pictures, at view size in the encoder's format, and write packed
       RGB24. */
    s->procScaler =
        fw_scaler_new(s->viewWidth, s->viewHeight, encoderFormat, s->procWidth, s->procHeight, AV_PIX_FMT_RGB24);
    if (!s->procScaler) return fail_open(s, "Couldn't initialize proc conversion context");
    s->viewScaler =
        fw_scaler_new(s->viewWidth, s->viewHeight, encoderFormat, s->viewWidth, s->viewHeight, AV_PIX_FMT_RGB24);
    if (!s->viewScaler) return fail_open(s, "Couldn't initialize output conversion context");

    /* Everything the reader may look at is settled before it starts. */
    if (in->formatContext) in->formatContext->max_index_size = 0;
    if (s->output->formatContext) s->output->formatContext->max_index_size = 0;
    /* alive is set before the thread exists, so a running reader never looks ended. A failed
       create clears both flags. */
    atomic_store(&s->alive, 1);
    if (pthread_create(&s->thread, NULL, s->localDevice ? camera_reader : stream_reader, s) != 0) {
        atomic_store(&s->alive, 0);
        atomic_store(&s->running, 0);
        return fail_open(s, "Couldn't create the read thread");
    }
    /* Set only after a successful create, so quit_read_thread joins only a thread that was made. */
    s->threadStarted = 1;
    return s;
}

FW_API void quit_read_thread(StreamData* s) {
    if (!s) return;
    /* Cleared first, so the reader sees it after the wake below, and FFmpeg's interrupt callback
       reports it. */
    atomic_store(&s->running, 0);
    /* A reader waiting on the clock is woken; FFmpeg's blocking calls poll the
     * interrupt callback, and camtrove gives up after its timeout, so the
     * reader sees the flag soon; join once. */
    pthread_mutex_lock(&s->wakeLock);
    pthread_cond_broadcast(&s->wake);
    pthread_mutex_unlock(&s->wakeLock);
    /* joinLock and threadStarted make a second or concurrent quit return without joining again. */
    pthread_mutex_lock(&s->joinLock);
    if (s->threadStarted) {
        pthread_join(s->thread, NULL);
        s->threadStarted = 0;
    }
    pthread_mutex_unlock(&s->joinLock);
}

FW_API void free_stream_data(StreamData** stream) {
    if (!stream) return;
    StreamData* s = *stream;
    *stream = NULL;
    if (!s) return;
    /* The output is freed first; only the caller's side uses it. */
    free_output_data(&s->output);
    s->clipName = NULL;
    /* The reader is joined before the pictures, input and camera it uses are freed. */
    if (s->locksReady) quit_read_thread(s);
    free(s->clipPrefix);
    for (int i = 0; i < FW_QUEUE_SLOTS; i++)
        fw_picture_free(&s->queue.slots[i].frame, &s->queue.slots[i].buffer);
    fw_picture_free(&s->current.frame, &s->current.buffer);
    sws_freeContext(s->viewScaler);
    sws_freeContext(s->procScaler);
    free_input_data(&s->input);
    free_conversion_data(&s->conversion);
    if (s->locksReady) destroy_locks(s);
    /* The camera is stopped after the input built on it is gone. */
    if (s->camera) {
        ctvStopDevice(s->camera, s->deviceIndex);
        ctvDelete(s->camera);
    }
    free(s);
}

/* ---- delivery ------------------------------------------------------------- */

static void close_clip(StreamData* s) {
    /* clipName points into the output's text, so both go together. */
    free_output_data(&s->output);
    s->clipName = NULL;
}

FW_API void flush_output(StreamData* s) {
    /* Only an open clip is closed. The next recorded picture opens a new one. */
    if (s && s->clipName) close_clip(s);
}

/* Opens the clip for a picture captured at wall; 0 on success. */
static int open_clip(StreamData* s, FwWallTime wall, LogCallback log) {
    /* The name comes from the capture's wall time in seconds and microseconds. */
    char* name = fw_clip_name(s->clipPrefix, wall.sec, wall.usec);
    if (!name) return -1;
    /* The previous output, template or clip, is freed first. When the new one cannot be made,
       output stays null and no clip is open. */
    free_output_data(&s->output);
    s->output = alloc_output_data(name, s->viewWidth, s->viewHeight, log);
    /* The path read back through fw_output_path is the output's own text, so the name is freed
       here. */
    free(name);
    if (!s->output) return -1;
    s->clipName = fw_output_path(s->output);
    s->clipStart = wall;
    s->lastWritten = wall;
    /* A new clip's pictures count from 0, which must exceed lastPts. */
    s->lastPts = -1;
    return 0;
}

/* Passed while recording keeps failing, so retries log nothing. */
static int quiet_log(int level, const char* text) {
    (void)level;
    (void)text;
    return 0;
}

static void recording_failed(StreamData* s) {
    /* Logged once per run of failures; the time recorded below sets when a retry is allowed. */
    if (!s->clipFailing)
        log_err(s->log, "Recording paused: pictures are delivered without a clip until one can be written");
    s->clipFailing = 1;
    s->clipFailedMs = fw_clock_mono_ms();
}

/* Opens a clip unless the last attempt failed less than CLIP_RETRY_MS ago;
 * while recording fails, the attempts log nothing more. */
static void open_clip_when_allowed(StreamData* s, FwWallTime wall) {
    /* Example: after a failure at 5000 ms, a picture at 5600 ms opens nothing, and one at 6000 ms
       tries again. */
    if (s->clipFailing && fw_clock_mono_ms() - s->clipFailedMs < CLIP_RETRY_MS) return;
    if (open_clip(s, wall, s->clipFailing ? quiet_log : s->log) < 0) recording_failed(s);
}

static uint8_t* scale_rgb(struct SwsContext* scaler, const AVFrame* picture, int width, int height) {
    /* Rows are packed at width × 3 bytes, with RGB_SLACK extra at the end for swscale's overrun.
       The caller owns the result. */
    size_t size = (size_t)width * (size_t)height * 3;
    uint8_t* pixels = malloc(size + RGB_SLACK);
    if (!pixels) return NULL;
    uint8_t* dst[4] = {pixels, NULL, NULL, NULL};
    int stride[4] = {width * 3, 0, 0, 0};
    sws_scale(scaler, (const uint8_t* const*)picture->data, picture->linesize, 0, picture->height, dst, stride);
    return pixels;
}

FW_API void free_frame_data(FrameData** frame) {
    /* Accepts a null pointer or a null frame, and leaves *frame null. */
    if (!frame) return;
    FrameData* f = *frame;
    if (f) {
        free(f->viewPixels);
        free(f->procPixels);
        free(f->clipName);
        free(f);
    }
    *frame = NULL;
}

/* Hands the caller the oldest queued picture as RGB, writing it into the clip when recording.
   Returns NULL when no picture is ready or on failure. Returns a zeroed FrameData once the reader
   has ended and the queue is empty. */
FW_API FrameData* get_new_frame(StreamData* s) {
    if (!s) return NULL;

    pthread_mutex_lock(&s->queueLock);
    /* Every call counts as a request, even one that gets nothing, so the beat follows how often
       the caller asks. */
    fw_pacing_request(&s->pacing, fw_clock_mono_ms());
    atomic_store(&s->requestFps, s->pacing.requestFps);
    if (s->queue.count == 0) {
        /* Read under the lock: a reader that has ended queues nothing more. */
        int ended = !atomic_load(&s->running) && !atomic_load(&s->alive);
        pthread_mutex_unlock(&s->queueLock);
        return ended ? calloc(1, sizeof(FrameData)) : NULL;
    }
    /* The caller's previous picture objects go back into the ring, and current now holds the
       oldest. */
    fw_queue_pop(&s->queue, &s->current);
    /* The lock is released before converting and encoding, so the reader can keep queueing
       meanwhile. */
    pthread_mutex_unlock(&s->queueLock);
    FwWallTime wall = s->current.captureTime;

    if (s->record) {
        if (s->clipName) {
            double age = seconds_between(s->clipStart, wall);
            double idle = seconds_between(s->lastWritten, wall);
            /* E.g. a clock stepped back by half a second keeps the clip, and its pictures are
               dropped below until pts passes lastPts. Two seconds back, or a capture before the
               clip's start, starts a new clip. */
            if (age > CLIP_LIMIT_SECONDS || idle > CLIP_LIMIT_SECONDS || age < 0.0 || idle < -CLIP_BACKSTEP_SECONDS)
                close_clip(s);
        }
        if (!s->clipName) open_clip_when_allowed(s, wall);
    }
    /* A recording that fails does not stop the pictures: they come without a
     * clip (and with clip times counted from 1970) until one can be written. */
    int recording = s->clipName != NULL;

    FwWallTime start = recording ? s->clipStart : (FwWallTime){0, 0};
    /* Example: clipStart 100.0 s and a capture at 102.5 s give pts 75. Without a clip, the count
       runs from 1970. */
    int64_t pts = (int64_t)((double)FW_CLIP_RATE * seconds_between(start, wall));
    /* A second picture within the same thirtieth, or one from a stepped-back clock, is dropped,
       and the popped picture does not go back to the queue. */
    if (recording && pts <= s->lastPts) return NULL;

    AVFrame* picture = fw_convert(s->conversion, s->current.frame);
    /* NULL when the popped picture does not match what the conversion was built for. */
    if (!picture) return NULL;

    if (recording) {
        picture->pts = pts;
        /* A failed write closes the clip, but the picture is still delivered, with its time
           recomputed from 1970. */
        if (encode_and_write_frame(s->output, picture) != 0) {
            if (!s->clipFailing) log_err(s->log, "Could not write the frame, closing the file");
            close_clip(s);
            recording_failed(s);
            recording = 0;
            start = (FwWallTime){0, 0};
            pts = (int64_t)((double)FW_CLIP_RATE * seconds_between(start, wall));
        } else {
            s->lastWritten = wall;
            s->lastPts = pts;
            if (s->clipFailing) {
                s->clipFailing = 0;
                /* While recording was failing, the clip was opened with quiet_log; a good write
                   gives its output the stream's log back. */
                s->output->log = s->log;
                log_info(s->log, "Recording resumed in %s", s->clipName);
            }
        }
    }

    FrameData* f = calloc(1, sizeof *f);
    if (!f) {
        log_err(s->log, "Couldn't allocate frameData");
        return NULL;
    }
    f->running = atomic_load(&s->running);
    f->viewWidth = s->viewWidth;
    f->viewHeight = s->viewHeight;
    f->procWidth = s->procWidth;
    f->procHeight = s->procHeight;
    /* Milliseconds since 1970: e.g. clipStart {100, 250000} and pts 75 give 100000 + 2500 + 250 =
       102750. Without a clip, it is the capture time cut down to a thirtieth. */
    f->timestamp =
        start.sec * 1000 + av_rescale_q_rnd(pts, FW_CLIP_TIME_BASE, (AVRational){1, 1000}, AV_ROUND_NEAR_INF) +
        start.usec / 1000;

    f->procPixels = scale_rgb(s->procScaler, picture, s->procWidth, s->procHeight);
    if (!f->procPixels) {
        log_err(s->log, "Couldn't allocate processing picture storage");
        free_frame_data(&f);
        return NULL;
    }
    /* When the view and processing sizes match, viewPixels stays NULL and only procPixels is made. */
    if (s->viewWidth != s->procWidth || s->viewHeight != s->procHeight) {
        f->viewPixels = scale_rgb(s->viewScaler, picture, s->viewWidth, s->viewHeight);
        if (!f->viewPixels) {
            log_err(s->log, "Couldn't allocate view picture storage");
            free_frame_data(&f);
            return NULL;
        }
    }
    if (recording) {
        /* A copy, since the clip's text goes away when the clip closes, possibly before the caller
           frees the frame. */
        f->clipName = strdup(s->clipName);
        if (!f->clipName) {
            log_err(s->log, "Couldn't allocate storage for the file name");
            free_frame_data(&f);
            return NULL;
        }
    }
    return f;
}

/* ---- small accessors ------------------------------------------------------ */

FW_API void get_fps_info(StreamData* s, float* requestFps, float* captureFps) {
    if (!s) return;
    /* The rates are read as atomics without queueLock, so one may be a little older than the
       other. */
    if (requestFps) *requestFps = atomic_load(&s->requestFps);
    if (captureFps) *captureFps = atomic_load(&s->captureFps);
}

FW_API int get_proc_width(StreamData* s) {
    return s ? s->procWidth : 0;
}
FW_API int get_proc_height(StreamData* s) {
    return s ? s->procHeight : 0;
}

FW_API int get_local_camera_count(void) {
    return ctvListDevices();
}

FW_API const char* get_local_camera_name(int index) {
    /* An index outside the devices camtrove lists gives NULL. */
    if (index < 0 || index >= ctvListDevices()) return NULL;
    return ctvGetDeviceName(index);
}
