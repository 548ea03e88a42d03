/* framewell: video input, paced frame queue and MP4 clip files.
 *
 * Plain C interface for the application. Every alloc_ function has a free_
 * function that takes the address of the caller's pointer, ignores a null
 * address or record, frees what is set and clears the pointer.
 *
 * Threads: every function runs on its caller's thread, and the application
 * may call from any of its threads within the rules given with each part
 * below. The only threads framewell starts are the streams' reader threads.
 */
#ifndef FRAMEWELL_FRAMEWELL_H
#define FRAMEWELL_FRAMEWELL_H

#include <pthread.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define FW_API __attribute__((visibility("default")))
#define FW_PRINTF(fmt, first) __attribute__((format(printf, fmt, first)))
#else
#define FW_API
#define FW_PRINTF(fmt, first)
#endif

struct AVFormatContext;
struct AVCodecContext;
struct AVOutputFormat;
struct AVStream;
struct AVFrame;
struct AVPacket;
struct SwsContext;

/* ------------------------------------------------------------------------
 * Logging
 * ------------------------------------------------------------------------ */

/* Supplied by the application: (level, text); the result is handed back by
 * the log functions and otherwise ignored. Null is allowed everywhere. It is
 * called on the thread that reports, which for a stream is also the stream's
 * reader thread, so a callback shared by streams or jobs must be safe to
 * call from several threads at once. The text lives for the call only. */
typedef int (*LogCallback)(int level, const char* text);

enum { FW_LOG_ERROR = 40, FW_LOG_WARNING = 30, FW_LOG_INFO = 20 };

/* printf-style; the message is cut to 2047 characters. Without a callback it
 * goes to standard error followed by a newline, and the result is 0. */
FW_API int log_msg(LogCallback log, int level, const char* format, ...) FW_PRINTF(3, 4);
FW_API int log_err(LogCallback log, const char* format, ...) FW_PRINTF(2, 3);
FW_API int log_warn(LogCallback log, const char* format, ...) FW_PRINTF(2, 3);
FW_API int log_info(LogCallback log, const char* format, ...) FW_PRINTF(2, 3);

/* Serialises stream probing and codec opening/closing across all streams and
 * clip jobs; the application may take it around its own calls of that kind,
 * but must not hold it while it calls framewell. */
FW_API extern pthread_mutex_t AVCODEC_MUTEX;

/* ------------------------------------------------------------------------
 * Inputs, outputs and conversions
 *
 * Threads: a record (InputData, OutputData, ConversionData) is used by one
 * thread at a time, and a conversion no longer than its output. Different
 * records, and cut and join jobs, may run on several threads at once.
 * ------------------------------------------------------------------------ */

typedef struct InputData {
    struct AVFormatContext* formatContext; /* null for a camera */
    struct AVCodecContext* codecContext;   /* opened decoder; null for a camera */
    int streamIndex;                       /* video stream; -1 for a camera */
    struct AVFrame* frame;                 /* receives each decoded or captured picture */
    uint8_t* buffer;                       /* pixel buffer laid onto frame */
    int width;
    int height;
    int pixelFormat; /* AV_PIX_FMT_* */
    /* Library-private from here on. */
    struct AVPacket* packet;
    int pacedAsFile; /* 1 for a finished file: local, or on the network with a
                      * duration and seekable; read at its own pace */
    int drained;     /* end of input reached and decoder drained */
} InputData;

typedef struct OutputData {
    LogCallback log;
    const struct AVOutputFormat* format;   /* "mp4" */
    struct AVFormatContext* formatContext; /* its url holds the clip's path */
    struct AVStream* stream;
    int fileOpen;
    int framesWritten;
    uint8_t* encodeBuffer;   /* last encoded picture */
    int encodeBufferSize;    /* 200000 at first, doubled when needed */
    struct AVPacket* packet; /* reused for every write */
    /* Library-private from here on. */
    struct AVCodecContext* encoder;
    int headerWritten;
    int64_t lastPts; /* last pts handed to the encoder, INT64_MIN before */
    int fd;          /* the clip file, -1 when none */
    int incomplete;  /* a picture could not be written: the file lacks it */
} OutputData;

typedef struct ConversionData {
    int needed;                /* 0 when the source already matches the encoder */
    struct SwsContext* scaler; /* null when not needed */
    struct AVFrame* frame;     /* picture in the encoder's size and format */
    uint8_t* buffer;
    /* Library-private from here on: the source the conversion was made for. */
    int srcWidth;
    int srcHeight;
    int srcFormat;
} ConversionData;

/* camera: a camtrove handle; null opens uri through FFmpeg. */
FW_API InputData* alloc_input_data(const char* uri, void* camera, int cameraIndex, LogCallback log);
FW_API void free_input_data(InputData** input);

/* path null: an encoder without a file (a template). An existing file is
 * never overwritten. */
FW_API OutputData* alloc_output_data(const char* path, int width, int height, LogCallback log);
FW_API void free_output_data(OutputData** output);

FW_API ConversionData* alloc_conversion_data(int width, int height, int pixelFormat, OutputData* output);
FW_API void free_conversion_data(ConversionData** conversion);

/* 0 when encoded and written, 1 otherwise. The picture must have the
 * encoder's size and pixel format; its pts counts 1/30 s. */
FW_API int encode_and_write_frame(OutputData* output, struct AVFrame* picture);
/* pixels: 24-bit RGB rows of width * 3 bytes; ms is the picture's time. */
FW_API int encode_and_write_rgb(OutputData* output, const uint8_t* pixels, int width, int height, int64_t ms);

/* 0 on success, -1 on failure. Outputs are new local files. */
FW_API int create_sub_clip(const char* inputPath, const char* outputPath, int startMs, int endMs, LogCallback log);
FW_API int create_clip(int count, const char** paths, const int* offsetsMs, int startMs, int endMs,
                       const char* outputPath, LogCallback log);

/* ------------------------------------------------------------------------
 * Streams, frames and cameras
 *
 * Threads: open_stream starts one reader thread for the stream, which
 * decodes or captures and fills the stream's queue; it ends when the source
 * ends or fails, or on quit_read_thread or free_stream_data. For one
 * stream:
 * - get_new_frame, flush_output and free_stream_data use the stream's clip
 *   and conversion state without a lock: call them from one thread at a
 *   time (one caller per stream, not necessarily always the same thread);
 * - get_fps_info, get_proc_width, get_proc_height and quit_read_thread may
 *   be called from any thread, also while those calls run;
 * - free_stream_data is the last call: no other call on the stream may be
 *   running or start after it;
 * - the log callback runs on the reader thread too: it must not stop or
 *   free the stream that reports.
 * Different streams are independent. A FrameData belongs to whoever holds
 * it; free_frame_data may run on any thread, also after the stream is freed.
 * ------------------------------------------------------------------------ */

/* One opened source with its reader thread and frame queue; opaque. */
typedef struct StreamData StreamData;

/* A handed-out picture, owned by the application until free_frame_data. The
 * end-of-stream record has every field zero. */
typedef struct FrameData {
    uint8_t* procPixels; /* 24-bit RGB, procWidth x procHeight, top row first */
    int procWidth;
    int procHeight;
    uint8_t* viewPixels; /* 24-bit RGB at the view size; null when it equals the processing size */
    int viewWidth;
    int viewHeight;
    int64_t timestamp; /* ms since 1970 */
    char* clipName;    /* clip the picture was written to; null when not recording */
    int running;       /* the stream's reader was still running */
} FrameData;

/* uri: a file, a URL, or "device:<index>:<name>" for a local camera. width
 * and height: the requested view size. record: write every handed-out
 * picture to clips named <clipPrefix><sec>-<usec>.mp4. Null on failure. */
FW_API StreamData* open_stream(const char* uri, int width, int height, const char* clipPrefix, int record,
                               LogCallback log);
/* The oldest queued picture; null when none is ready, the all-zero record
 * once the reader has ended and the queue is empty. One caller per stream. */
FW_API FrameData* get_new_frame(StreamData* stream);
FW_API void free_frame_data(FrameData** frame);
FW_API void get_fps_info(StreamData* stream, float* requestFps, float* captureFps);
FW_API int get_proc_width(StreamData* stream);
FW_API int get_proc_height(StreamData* stream);
/* Closes the open clip; the next recorded picture starts a new one. One
 * caller per stream, as for get_new_frame. */
FW_API void flush_output(StreamData* stream);
/* Stops the reader and waits for it; queued pictures stay deliverable. Any
 * thread, any number of times. */
FW_API void quit_read_thread(StreamData* stream);
/* Stops the reader if needed, closes the clip and frees everything. The
 * stream's last call, with no other call on it running. */
FW_API void free_stream_data(StreamData** stream);
/* Cameras: any thread. */
FW_API int get_local_camera_count(void);
/* Owned by the camera library; null for an index out of range. */
FW_API const char* get_local_camera_name(int index);

#ifdef __cplusplus
}
#endif

#endif /* FRAMEWELL_FRAMEWELL_H */
