/* Pictures, scaling contexts and the conversion record. */
#include "framewell/internal.h"

#include <limits.h>
#include <stdlib.h>

#include <libavutil/pixdesc.h>

/* Byte alignment for the rows and planes of a conversion picture, given to both
   av_image_get_buffer_size and av_image_fill_arrays. */
#define CONVERSION_ALIGN 32

/* The area is multiplied in 64 bits, so two large sides cannot overflow int before the comparison. */
int fw_picture_size_allowed(int width, int height) {
    return width > 0 && height > 0 && width <= FW_MAX_PICTURE_SIDE && height <= FW_MAX_PICTURE_SIDE &&
           (int64_t)width * height <= FW_MAX_PICTURE_PIXELS;
}

/* Sizes one spare row (height + 1) with no row padding, leaving slack past the last row. INT32_MAX
   is refused because height + 1 would overflow. A negative FFmpeg result passes through, and
   callers treat it as failure. */
int fw_picture_buffer_size(int width, int height, int pixelFormat) {
    if (width <= 0 || height <= 0 || height == INT32_MAX) return -1;
    return av_image_get_buffer_size((enum AVPixelFormat)pixelFormat, width, height + 1, 1);
}

/* Both outputs are cleared first, so after a failure they are null. The planes are laid out for
   the real height, which leaves the spare row unused. */
int fw_picture_alloc(AVFrame** frame, uint8_t** buffer, int width, int height, int pixelFormat) {
    *frame = NULL;
    *buffer = NULL;
    int size = fw_picture_buffer_size(width, height, pixelFormat);
    if (size <= 0) return -1;
    AVFrame* f = av_frame_alloc();
    uint8_t* b = f ? av_malloc((size_t)size) : NULL;
    if (!b || av_image_fill_arrays(f->data, f->linesize, b, (enum AVPixelFormat)pixelFormat, width, height, 1) < 0) {
        /* Frees whichever of the two was made; both calls accept null. */
        av_free(b);
        av_frame_free(&f);
        return -1;
    }
    f->width = width;
    f->height = height;
    f->format = pixelFormat;
    *frame = f;
    *buffer = b;
    return 0;
}

void fw_picture_copy(AVFrame* dst, const AVFrame* src, int pixelFormat, int width, int height) {
    enum AVPixelFormat f = (enum AVPixelFormat)pixelFormat;
    const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(f);
    /* Formats with no descriptor, with a palette or with hardware backing go to av_image_copy,
       which handles their layout itself. */
    if (!d || (d->flags & (AV_PIX_FMT_FLAG_PAL | AV_PIX_FMT_FLAG_HWACCEL))) {
        av_image_copy(dst->data, dst->linesize, (const uint8_t**)src->data, src->linesize, f, width, height);
        return;
    }
    const int planes = av_pix_fmt_count_planes(f);
    for (int p = 0; p < planes; p++) {
        /* Planes 1 and 2 are chroma, and -((-h) >> s) rounds the division by 2^s up: height 5 with
           log2_chroma_h 1 gives -(-3) = 3 rows. */
        const int rows = p == 1 || p == 2 ? -((-height) >> d->log2_chroma_h) : height;
        const int bytes = av_image_get_linesize(f, width, p);
        const int stride = src->linesize[p];
        if (rows <= 0 || bytes <= 0) continue;
        /* Rows the same distance apart in both make one block, and one long
         * copy lets the C library move it its fastest way (on x86, string
         * moves that need not read the destination first); row by row, every
         * destination line is read before it is written. */
        const int64_t block = (int64_t)stride * (rows - 1) + bytes;
        /* One block is used only when both strides are equal, so padding falls at the same
           offsets, the stride covers a row, and the length fits av_image_copy_plane's int. */
        if (stride == dst->linesize[p] && stride >= bytes && block <= INT_MAX)
            av_image_copy_plane(dst->data[p], (int)block, src->data[p], (int)block, (int)block, 1);
        else
            av_image_copy_plane(dst->data[p], dst->linesize[p], src->data[p], stride, bytes, rows);
    }
}

/* Both helpers clear the caller's pointers. */
void fw_picture_free(AVFrame** frame, uint8_t** buffer) {
    if (frame) av_frame_free(frame);
    if (buffer) av_freep(buffer);
}

/* The full-range formats are deprecated in swscale: ask for the plain
 * format and tell it the range instead. */
static enum AVPixelFormat plain_format(enum AVPixelFormat f, int* fullRange) {
    *fullRange = 1;
    /* Each J format maps to its plain counterpart with fullRange 1; every other format comes back
       unchanged with fullRange 0. */
    switch (f) {
    case AV_PIX_FMT_YUVJ420P:
        return AV_PIX_FMT_YUV420P;
    case AV_PIX_FMT_YUVJ422P:
        return AV_PIX_FMT_YUV422P;
    case AV_PIX_FMT_YUVJ444P:
        return AV_PIX_FMT_YUV444P;
    case AV_PIX_FMT_YUVJ440P:
        return AV_PIX_FMT_YUV440P;
    case AV_PIX_FMT_YUVJ411P:
        return AV_PIX_FMT_YUV411P;
    default:
        *fullRange = 0;
        return f;
    }
}

struct SwsContext* fw_scaler_new(int srcWidth, int srcHeight, int srcFormat, int dstWidth, int dstHeight,
                                 int dstFormat) {
    if (srcWidth <= 0 || srcHeight <= 0 || dstWidth <= 0 || dstHeight <= 0) return NULL;
    int srcFull, dstFull;
    enum AVPixelFormat s = plain_format((enum AVPixelFormat)srcFormat, &srcFull);
    enum AVPixelFormat d = plain_format((enum AVPixelFormat)dstFormat, &dstFull);
    /* The support check runs on the mapped formats, so a J format is judged by its plain form. */
    if (!sws_isSupportedInput(s) || !sws_isSupportedOutput(d)) return NULL;
    struct SwsContext* c =
        sws_getContext(srcWidth, srcHeight, s, dstWidth, dstHeight, d, SWS_FAST_BILINEAR, NULL, NULL, NULL);
    /* The colourspace is touched only when a side was a J format. The range is forced on that
       side, and swscale's matrices and adjustments are kept. If reading the details fails, the
       context keeps its defaults. */
    if (c && (srcFull || dstFull)) {
        int *invTable, *table, srcRange, dstRange, brightness, contrast, saturation;
        if (sws_getColorspaceDetails(c, &invTable, &srcRange, &table, &dstRange, &brightness, &contrast, &saturation) >=
            0) {
            if (srcFull) srcRange = 1;
            if (dstFull) dstRange = 1;
            sws_setColorspaceDetails(c, invTable, srcRange, table, dstRange, brightness, contrast, saturation);
        }
    }
    return c;
}

FW_API ConversionData* alloc_conversion_data(int width, int height, int pixelFormat, OutputData* output) {
    LogCallback log = output ? output->log : NULL;
    ConversionData* c = calloc(1, sizeof *c);
    if (!c) {
        log_err(log, "Couldn't allocate ConversionData");
        return NULL;
    }
    /* The source is recorded before any check, so fw_convert can refuse pictures unlike the one
       the record was built for. */
    c->srcWidth = width;
    c->srcHeight = height;
    c->srcFormat = pixelFormat;
    if (!output || !output->encoder) {
        log_err(log, "Couldn't initialize the conversion context");
        free(c);
        return NULL;
    }
    int ow = output->encoder->width, oh = output->encoder->height;
    int of = output->encoder->pix_fmt;
    /* On an exact match, needed stays 0 and no scaler, frame or buffer is made. fw_convert then
       returns the source picture itself. */
    if (width == ow && height == oh && pixelFormat == of) return c;
    c->needed = 1;
    c->scaler = fw_scaler_new(width, height, pixelFormat, ow, oh, of);
    if (!c->scaler) {
        log_err(log, "Couldn't initialize the conversion context");
        /* calloc left every field zero, and each free in free_conversion_data accepts null, so a
           partly built record is released cleanly. */
        free_conversion_data(&c);
        return NULL;
    }
    c->frame = av_frame_alloc();
    if (!c->frame) {
        log_err(log, "Couldn't initialize the conversion frame");
        free_conversion_data(&c);
        return NULL;
    }
    /* Rows aligned for swscale: some of its converters overrun odd-sized
   * packed rows (NV12 to YUV 4:2:0 at odd widths crashes). */
    int size = av_image_get_buffer_size((enum AVPixelFormat)of, ow, oh + 1, CONVERSION_ALIGN);
    c->buffer = size > 0 ? av_malloc((size_t)size) : NULL;
    if (!c->buffer || av_image_fill_arrays(c->frame->data, c->frame->linesize, c->buffer, (enum AVPixelFormat)of, ow,
                                           oh, CONVERSION_ALIGN) < 0) {
        log_err(log, "Couldn't initialize the conversion buffer");
        free_conversion_data(&c);
        return NULL;
    }
    c->frame->width = ow;
    c->frame->height = oh;
    c->frame->format = of;
    return c;
}

FW_API void free_conversion_data(ConversionData** conversion) {
    if (!conversion) return;
    ConversionData* c = *conversion;
    if (c) {
        av_freep(&c->buffer);
        av_frame_free(&c->frame);
        sws_freeContext(c->scaler);
        free(c);
    }
    *conversion = NULL;
}

AVFrame* fw_convert(ConversionData* c, AVFrame* src) {
    /* A picture that differs in size or format from the record's source gets null rather than a
       wrong conversion. */
    if (!c || !src || src->width != c->srcWidth || src->height != c->srcHeight || src->format != c->srcFormat)
        return NULL;
    if (!c->needed) return src;
    /* The fault seam is checked before scaling, so a test can fail this step. An output height of
       zero or less from sws_scale also counts as failure. */
    if (fw_fault_check(FW_FAULT_CONVERT) || sws_scale(c->scaler, (const uint8_t* const*)src->data, src->linesize, 0,
                                                      src->height, c->frame->data, c->frame->linesize) <= 0)
        return NULL;
    c->frame->pts = src->pts;
    /* c->frame is reused, so each call overwrites the picture the previous call returned. */
    return c->frame;
}
