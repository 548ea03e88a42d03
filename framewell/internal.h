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

/* Malloc'd copy of uri with the text between "://" and the next "/" replaced
 * by 'x'; null only when out of memory. */
char* fw_mask_uri(const char* uri);
/* The same over every "://" of a text (for FFmpeg's own log lines). */
void fw_mask_all_in_place(char* text);

/* ---- pictures ---------------------------------------------------------- */

/* A picture of width x height in format, laid onto one av_malloc'd buffer
 * sized for height + 1 rows. Planes are packed without padding (alignment
 * 1): the layout that camtrove writes. 0 on success, -1 on failure (nothing
 * allocated then). */
int fw_picture_alloc(AVFrame** frame, uint8_t** buffer, int width, int height, int pixelFormat);
/* Frees both and clears the pointers. */
void fw_picture_free(AVFrame** frame, uint8_t** buffer);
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

/* Malloc'd clip file name: prefix, sec, "-", usec, ".mp4" ("%s%ld-%ld.%s").
 * Null when out of memory. */
char* fw_clip_name(const char* prefix, int64_t sec, int64_t usec);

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
