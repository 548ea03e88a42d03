/* Interface between framewell's parts: inputs, pictures, conversions, clip
 * writing and the stream reader. Not exported from the shared library. */
#ifndef FRAMEWELL_INTERNAL_H
#define FRAMEWELL_INTERNAL_H

#include "framewell/clock.h"
#include "framewell/framewell.h"

#ifdef __cplusplus
extern "C" {
#endif

/* FFmpeg's headers carry no C++ linkage of their own. */
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/frame.h>
#include <libavutil/imgutils.h>
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>

/* Every formatted message is built in this many bytes (2047 characters). */
#define FW_LOG_BUFFER_SIZE 2048

/* Takes AVCODEC_MUTEX around FFmpeg's registration step (a no-op in current
 * FFmpeg) and, once per process, routes FFmpeg's own log through URI masking
 * and keeps it to errors. */
void fw_register_all(void);

/* Malloc'd copy of uri with its authority (from "://" to the first "/" after
 * the last "@" before the path, query or fragment) replaced by 'x', so a
 * password holding "/" stays hidden; null only when out of memory. */
char* fw_mask_uri(const char* uri);
/* The same over every "://" of a text (for FFmpeg's own log lines). */
void fw_mask_all_in_place(char* text);
/* Until called again with a null buffer, FFmpeg's error lines on the calling
 * thread also go into buffer (the last one, masked, without FFmpeg's context
 * prefix; empty when there was none): the reason a failed call gives. */
void fw_ffmpeg_reason_capture(char* buffer, size_t size);

/* ---- pictures ---------------------------------------------------------- */

/* A picture of width x height in format, laid onto one av_malloc'd buffer
 * sized for height + 1 rows. Planes are packed without padding (alignment
 * 1): the layout that camtrove writes. 0 on success, -1 on failure (nothing
 * allocated then). */
int fw_picture_alloc(AVFrame** frame, uint8_t** buffer, int width, int height, int pixelFormat);
/* Frees both and clears the pointers. */
void fw_picture_free(AVFrame** frame, uint8_t** buffer);
/* Copies the pixels of src into dst, both width x height in pixelFormat:
 * every pixel byte as av_image_copy copies it. A plane whose rows lie the
 * same distance apart in both goes in one piece, which also carries the
 * source's bytes between rows into dst's (av_image_copy leaves those);
 * into a slot, whose rows have no such bytes, the result is av_image_copy's
 * byte for byte. */
void fw_picture_copy(AVFrame* dst, const AVFrame* src, int pixelFormat, int width, int height);
/* The largest picture framewell takes from a source: a hostile header must
 * not make it allocate gigabytes for the 18 buffers of a stream. */
#define FW_MAX_PICTURE_SIDE 16384
#define FW_MAX_PICTURE_PIXELS (1LL << 28)
/* Whether a picture of width x height is within those bounds. */
int fw_picture_size_allowed(int width, int height);
/* Size in bytes of such a buffer. */
int fw_picture_buffer_size(int width, int height, int pixelFormat);

/* Scaling context with fast bilinear scaling, aware of the full-range
 * (yuvj) formats. Null on failure. */
struct SwsContext* fw_scaler_new(int srcWidth, int srcHeight, int srcFormat, int dstWidth, int dstHeight,
                                 int dstFormat);

/* Scales src into conversion->frame when a conversion is needed and gives
 * the picture to encode (src itself otherwise), with src's pts. Null when
 * src does not have the source size and format the conversion was made for. */
AVFrame* fw_convert(ConversionData* conversion, AVFrame* src);

/* ---- inputs ------------------------------------------------------------ */

/* alloc_input_data with an interrupt callback that FFmpeg polls while it
 * connects, sniffs and reads (nonzero from it aborts the operation). */
InputData* fw_alloc_input(const char* uri, void* camera, int cameraIndex, LogCallback log,
                          int (*interrupt)(void* opaque), void* opaque);

/* Decodes the next picture of the input's video stream into input->frame
 * (reading packets as needed, dropping other streams' packets; at the end of
 * the input the decoder is drained). Gives 1 with a picture, AVERROR_EOF
 * once input and decoder are exhausted, another negative AVERROR when
 * reading fails (AVERROR_EXIT when interrupted). */
int fw_input_next_picture(InputData* input);

/* Presentation time of input->frame in microseconds of the stream's clock,
 * AV_NOPTS_VALUE when it has none. */
int64_t fw_input_picture_time_us(const InputData* input);

/* The input's video stream time base ({0,1} for a camera). */
AVRational fw_input_time_base(const InputData* input);

/* Seeks the video stream backwards to the key picture at or before timeUs
 * and flushes the decoder. 0 on success. */
int fw_input_seek_us(InputData* input, int64_t timeUs);

/* ---- clips ------------------------------------------------------------- */

/* Clip time counts thirtieths of a second. */
#define FW_CLIP_RATE 30
#define FW_CLIP_TIME_BASE ((AVRational){1, FW_CLIP_RATE})
/* A key picture at least every this many pictures. */
#define FW_CLIP_GOP_SIZE 15
/* Encoder bit rates by picture width. */
#define FW_BIT_RATE_ABOVE_640 2000000
#define FW_BIT_RATE_ABOVE_320 1000000
#define FW_BIT_RATE_UP_TO_320 400000

/* Malloc'd clip file name: prefix, sec, "-", usec, ".mp4" ("%s%ld-%ld.%s").
 * Null when out of memory. */
char* fw_clip_name(const char* prefix, int64_t sec, int64_t usec);

/* Creates the clip file at path (never replacing one) and points the
 * output's muxer at it. 0 on success; -1 leaves no file. */
int fw_clip_file_open(OutputData* output, const char* path);
/* Flushes and closes the clip file. 0 when both worked, else the first
 * error with *step naming what failed. */
int fw_clip_file_close(OutputData* output, const char** step);

/* Frees the output like free_output_data, finishing an open file: drains the
 * encoder, writes the trailer, flushes and closes, checking each step. 0
 * when the file is complete (or there was none); -1 when a step failed or
 * a picture was lost, logged with the path. A file that got no picture is
 * always removed; an incomplete one too when removeIncomplete is set. */
int fw_output_finish(OutputData** output, int removeIncomplete);

/* Fault seam: steps of the clip writer that tests make fail, since the
 * system cannot be made to fail them. */
typedef enum FwFaultStep {
    FW_FAULT_CONVERT, /* fw_convert scaling a picture */
    FW_FAULT_ENCODE,  /* the encoder taking a picture */
    FW_FAULT_TRAILER, /* writing a clip's trailer */
    FW_FAULT_FLUSH,   /* flushing a clip file */
    FW_FAULT_CLOSE,   /* closing a clip file */
    FW_FAULT_STEPS
} FwFaultStep;
/* Lets after calls of step go ahead and fails every later one with error
 * (a negative AVERROR); error 0 disarms the step, and a step outside the
 * list disarms all. */
void fw_fault_inject(FwFaultStep step, int after, int error);
/* The error a call of step fails with, 0 when it goes ahead. */
int fw_fault_check(FwFaultStep step);

/* ---- cut and join jobs ------------------------------------------------- */

/* Nonzero (and logged) when there is no output path or it names one of the
 * inputs. */
int fw_clip_job_refuse_output(const char* output, const char** inputs, int count, LogCallback log);
/* Clip time of a picture time in microseconds, to the nearest thirtieth. */
int64_t fw_clip_job_pts(int64_t timeUs);
/* Converts src when needed and encodes it at clip time pts, unless that is
 * not after the last picture written. 0 written or skipped, 1 on failure. */
int fw_clip_job_put_picture(OutputData* output, ConversionData** conversion, AVFrame* src, int64_t pts);
/* Finishes a job's output: 0 when at least one picture was written and the
 * file is complete; otherwise -1 with the file removed. failed: the job
 * itself could not write a picture. */
int fw_clip_job_finish(OutputData** output, int failed);

/* The open clip's path (the text the output holds), null for a template. */
const char* fw_output_path(const OutputData* output);

/* Encoder picture size and format of an output. */
int fw_output_width(const OutputData* output);
int fw_output_height(const OutputData* output);
int fw_output_pixel_format(const OutputData* output);

/* Encoder bit rate for a picture width. */
int fw_bit_rate_for_width(int width);
/* Whether an encoded picture of encodedSize fills the buffer enough that it
 * must grow (80 %, counted in whole tenths). */
int fw_encode_buffer_nearly_full(int encodedSize, int bufferSize);

#ifdef __cplusplus
}
#endif

#endif /* FRAMEWELL_INTERNAL_H */
