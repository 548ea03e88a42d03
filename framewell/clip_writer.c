/* The clip writer: the MP4 encoder and muxer record, encoding pictures and
 * finishing the file with every step checked. */
#include "framewell/internal.h"

#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <libavutil/opt.h>

/* Starting size in bytes of encodeBuffer; write_encoded doubles it whenever one encoded picture
   reaches 80% of the current size, which is 160000 bytes at this size. */
#define ENCODE_BUFFER_START 200000

/* Gives NULL for a null record, a record without a format context, or one whose fileOpen is unset,
   for example one built with a null path. */
const char* fw_output_path(const OutputData* o) {
    return o && o->fileOpen && o->formatContext ? o->formatContext->url : NULL;
}

/* These report the opened encoder's settings, which are exactly what encode_and_write_frame
   demands of every picture; without an encoder they give 0 or AV_PIX_FMT_NONE. */
int fw_output_width(const OutputData* o) {
    return o && o->encoder ? o->encoder->width : 0;
}
int fw_output_height(const OutputData* o) {
    return o && o->encoder ? o->encoder->height : 0;
}
int fw_output_pixel_format(const OutputData* o) {
    return o && o->encoder ? o->encoder->pix_fmt : AV_PIX_FMT_NONE;
}

/* The bounds are exclusive, so width 640 takes the middle rate and width 320 the lowest. */
int fw_bit_rate_for_width(int width) {
    return width > 640 ? FW_BIT_RATE_ABOVE_640 : width > 320 ? FW_BIT_RATE_ABOVE_320 : FW_BIT_RATE_UP_TO_320;
}

/* Division comes first, so the threshold rounds down: bufferSize 200000 gives 20000 * 8 = 160000,
   and bufferSize 15 gives 1 * 8 = 8. */
int fw_encode_buffer_nearly_full(int encodedSize, int bufferSize) {
    return encodedSize >= (bufferSize / 10) * 8;
}

/* Returns NULL so a constructor can hand the result straight back. free_output_data copes with a
   half-built record because each release step checks its own field. */
static OutputData* fail_output(OutputData** o, LogCallback log, const char* text) {
    log_err(log, "%s", text);
    free_output_data(o);
    return NULL;
}

/* Builds in a fixed order: container, stream, encoder, encode buffer and packet, then the file and
   header. Every failure goes through free_output_data, so the caller gets a usable record or NULL.
   A null path gives a record with an open encoder but no file, and encode_and_write_frame refuses
   all pictures on it. */
FW_API OutputData* alloc_output_data(const char* path, int width, int height, LogCallback log) {
    fw_register_all();
    OutputData* o = calloc(1, sizeof *o);
    if (!o) {
        log_err(log, "Couldn't allocate OutputData");
        return NULL;
    }
    o->log = log;
    /* calloc leaves 0 here, which is a valid descriptor, so -1 marks that there is none yet. */
    o->fd = -1;
    /* INT64_MIN means no picture has been sent yet, so the first pts of any value passes the
       ordering checks. */
    o->lastPts = INT64_MIN;
    o->format = av_guess_format("mp4", NULL, NULL);
    if (!o->format) return fail_output(&o, log, "Couldn't retrieve the output format");
    if (avformat_alloc_output_context2(&o->formatContext, o->format, NULL, NULL) < 0 || !o->formatContext)
        return fail_output(&o, log, "Couldn't allocate the format context");
    if (o->format->video_codec == AV_CODEC_ID_NONE) {
        log_err(log, "No video codec found for type %s", "mp4");
        free_output_data(&o);
        return NULL;
    }
    o->stream = avformat_new_stream(o->formatContext, NULL);
    if (!o->stream) return fail_output(&o, log, "Couldn't allocate the stream");
    /* The muxer may change the stream time base in avformat_write_header, which is why
       write_encoded rescales into o->stream->time_base for every packet. */
    o->stream->time_base = FW_CLIP_TIME_BASE;

    /* MPEG-4 Part 2 rather than the muxer's default: one packet per picture,
   * no delay, any picture size. */
    pthread_mutex_lock(&AVCODEC_MUTEX);
    /* Encoder lookup, open and free all run under AVCODEC_MUTEX. */
    const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_MPEG4);
    pthread_mutex_unlock(&AVCODEC_MUTEX);
    AVCodecContext* enc = codec ? avcodec_alloc_context3(codec) : NULL;
    if (!codec || !enc) {
        avcodec_free_context(&enc);
        return fail_output(&o, log, codec ? "Couldn't allocate the stream" : "Couldn't open the output codec");
    }
    enc->codec_id = AV_CODEC_ID_MPEG4;
    enc->codec_type = AVMEDIA_TYPE_VIDEO;
    enc->width = width;
    enc->height = height;
    enc->time_base = FW_CLIP_TIME_BASE;
    enc->framerate = (AVRational){FW_CLIP_RATE, 1};
    enc->gop_size = FW_CLIP_GOP_SIZE;
    /* Without B-frames, packets come out in picture order, so write_encoded can fall back to a
       packet's pts when it has no dts. */
    enc->max_b_frames = 0;
    enc->pix_fmt = AV_PIX_FMT_YUV420P;
    enc->bit_rate = fw_bit_rate_for_width(width);
    enc->thread_count = 1;
    if (o->format->flags & AVFMT_GLOBALHEADER) enc->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;

    /* If this fails, enc is freed here because o->encoder does not own it yet. */
    if (av_opt_set_int(o->formatContext->priv_data, "video_track_timescale", FW_CLIP_RATE, 0) < 0) {
        avcodec_free_context(&enc);
        return fail_output(&o, log, "Couldn't set the format context parameters");
    }

    pthread_mutex_lock(&AVCODEC_MUTEX);
    /* A width or height of zero or less fails without calling avcodec_open2. A context that fails
       to open is freed while the lock is still held. */
    int opened = width > 0 && height > 0 && avcodec_open2(enc, codec, NULL) >= 0;
    if (!opened) avcodec_free_context(&enc);
    pthread_mutex_unlock(&AVCODEC_MUTEX);
    if (!opened) return fail_output(&o, log, "Couldn't open the output codec");
    /* From here on, the record owns the encoder, and later failures leave its release to
       free_output_data. */
    o->encoder = enc;
    /* This is copied after opening so that extradata set by the opened encoder, such as a global
       header, reaches the stream. */
    if (avcodec_parameters_from_context(o->stream->codecpar, enc) < 0)
        return fail_output(&o, log, "Couldn't set the format context parameters");

    o->encodeBuffer = av_malloc(ENCODE_BUFFER_START);
    if (!o->encodeBuffer) return fail_output(&o, log, "Couldn't allocate the encoding buffer");
    o->encodeBufferSize = ENCODE_BUFFER_START;
    o->packet = av_packet_alloc();
    if (!o->packet) return fail_output(&o, log, "Couldn't allocate the encoding buffer");

    /* headerWritten is set only after the header succeeds; it gates the drain and the trailer in
       fw_output_finish. */
    if (path) {
        if (fw_clip_file_open(o, path) < 0) {
            log_err(log, "Could not open the output file %s", path);
            free_output_data(&o);
            return NULL;
        }
        if (avformat_write_header(o->formatContext, NULL) < 0)
            return fail_output(&o, log, "Could not write the file header");
        o->headerWritten = 1;
    }
    return o;
}

static int write_encoded(OutputData* o, AVPacket* encoded, int64_t pts);

/* *output is cleared before any work, so a repeated call on the same pointer does nothing. The
   steps run in order: drain the encoder, write the trailer, close the file, judge completeness,
   remove the file if asked, and free. The result is 0 without a file or on success and -1 when the
   clip ended incomplete. The record is freed in every case. */
int fw_output_finish(OutputData** output, int removeIncomplete) {
    if (!output) return 0;
    OutputData* o = *output;
    *output = NULL;
    if (!o) return 0;
    int result = 0;
    AVFormatContext* fc = o->formatContext;
    if (o->fileOpen && fc) {
        const char* step = NULL;
        int error = 0;
        if (o->headerWritten && o->stream && o->encoder) {
            /* The encoder holds nothing back; draining keeps that true. */
            if (avcodec_send_frame(o->encoder, NULL) >= 0) {
                AVPacket* p = av_packet_alloc();
                while (p && avcodec_receive_packet(o->encoder, p) >= 0) {
                    /* Write errors here are not returned, but a failed write sets incomplete, and
                       the completeness test below sees it. */
                    write_encoded(o, p, av_rescale_q(p->pts, o->encoder->time_base, FW_CLIP_TIME_BASE));
                    av_packet_unref(p);
                }
                av_packet_free(&p);
            }
            error = av_write_trailer(fc);
            /* A negative result from fw_fault_check(FW_FAULT_TRAILER) is handled like a failed
               trailer. */
            if (error >= 0) error = fw_fault_check(FW_FAULT_TRAILER);
            if (error < 0) step = "writing the trailer";
        }
        const char* closeStep = NULL;
        int closeError = fw_clip_file_close(o, &closeStep);
        /* Only the first failing step is reported, so a close error counts only when the trailer
           went through. */
        if (!step && closeError < 0) {
            step = closeStep;
            error = closeError;
        }
        /* For example, if the trailer and close succeed but an earlier picture write set
           incomplete, the log says "a picture could not be written" without a reason in brackets. */
        int complete = !step && !o->incomplete;
        /* A file with no pictures is always unlinked. A file with pictures is unlinked only when
           it is incomplete and removeIncomplete is set, which free_output_data never passes. The
           unlink result decides the "; the file was removed" suffix. */
        int removed = fc->url && (o->framesWritten == 0 || (!complete && removeIncomplete)) && unlink(fc->url) == 0;
        if (!complete) {
            char reason[AV_ERROR_MAX_STRING_SIZE] = "";
            if (step) av_strerror(error, reason, sizeof reason);
            log_err(o->log, "Could not finish the clip %s: %s%s%s%s%s", fc->url ? fc->url : "",
                    step ? step : "a picture could not be written", step ? " failed (" : "", reason, step ? ")" : "",
                    removed ? "; the file was removed" : "");
            result = -1;
        }
    }
    if (fc) avformat_free_context(fc);
    /* The encoder is freed under the same mutex that guards its opening. */
    if (o->encoder) {
        pthread_mutex_lock(&AVCODEC_MUTEX);
        avcodec_free_context(&o->encoder);
        pthread_mutex_unlock(&AVCODEC_MUTEX);
    }
    av_packet_free(&o->packet);
    av_free(o->encodeBuffer);
    free(o);
    return result;
}

/* Keeps an incomplete file that has pictures and drops the result. */
FW_API void free_output_data(OutputData** output) {
    fw_output_finish(output, 0);
}

/* Copies one encoded picture into encodeBuffer and writes it. */
static int write_encoded(OutputData* o, AVPacket* encoded, int64_t pts) {
    /* An empty packet counts as an encoding failure, and the size is logged as the error code. */
    int n = encoded->size;
    if (n < 1) {
        log_err(o->log, "Encoding frame failed with error code %i", n);
        return 1;
    }
    if (fw_encode_buffer_nearly_full(n, o->encodeBufferSize)) {
        log_warn(o->log, "Encoder almost filled up buffer: %i/%i", n, o->encodeBufferSize);
        /* Doubling is skipped above INT32_MAX / 2 so the int size cannot overflow. If the
           allocation fails, the old buffer stays. For example, a 160000-byte picture grows a
           200000 buffer to 400000. */
        uint8_t* bigger = o->encodeBufferSize <= INT32_MAX / 2 ? av_malloc((size_t)o->encodeBufferSize * 2) : NULL;
        if (bigger) {
            av_free(o->encodeBuffer);
            o->encodeBuffer = bigger;
            o->encodeBufferSize *= 2;
            log_warn(o->log, "...encoding buffer enlarged to: %i", o->encodeBufferSize);
        }
    }
    AVPacket* pkt = o->packet;
    av_packet_unref(pkt);
    /* A picture still larger than the buffer is not copied; the packet takes a reference to the
       encoder's data instead. */
    if (n <= o->encodeBufferSize) {
        memcpy(o->encodeBuffer, encoded->data, (size_t)n);
        pkt->data = o->encodeBuffer;
        pkt->size = n;
    } else if (av_packet_ref(pkt, encoded) < 0) {
        log_err(o->log, "Frame %lld could not be written", (long long)pts);
        return 1;
    }
    pkt->stream_index = o->stream->index;
    pkt->pts = av_rescale_q(pts, FW_CLIP_TIME_BASE, o->stream->time_base);
    /* A dts in the encoder time base is moved onto the clip grid; without one, the picture's clip
       pts is used. */
    int64_t dts =
        encoded->dts != AV_NOPTS_VALUE ? av_rescale_q(encoded->dts, o->encoder->time_base, FW_CLIP_TIME_BASE) : pts;
    pkt->dts = av_rescale_q(dts, FW_CLIP_TIME_BASE, o->stream->time_base);
    /* Each packet lasts one clip tick expressed in the stream time base. */
    pkt->duration = av_rescale_q(1, FW_CLIP_TIME_BASE, o->stream->time_base);
    if (encoded->flags & AV_PKT_FLAG_KEY) pkt->flags |= AV_PKT_FLAG_KEY;
    int r = av_write_frame(o->formatContext, pkt);
    av_packet_unref(pkt);
    if (r < 0) {
        log_err(o->log, "Frame %lld could not be written", (long long)pts);
        /* Marks the clip incomplete so fw_output_finish reports it and can remove the file. */
        o->incomplete = 1;
        return 1;
    }
    o->framesWritten++;
    return 0;
}

/* Each picture must already match the encoder's size and pixel format, since no conversion happens
   here. Its pts must be set and strictly above lastPts. The result is 0 only when at least one
   packet was received and every packet received was written. A picture the encoder accepts but
   returns no packet for yields 1, logged with code 0. */
FW_API int encode_and_write_frame(OutputData* o, AVFrame* picture) {
    if (!o || !o->fileOpen || !o->headerWritten || !o->encoder) return 1;
    if (!picture) return 1;
    AVCodecContext* enc = o->encoder;
    if (picture->width != enc->width || picture->height != enc->height || picture->format != enc->pix_fmt) {
        log_err(o->log, "Picture %dx%d in format %d does not fit the encoder (%dx%d in format %d)", picture->width,
                picture->height, picture->format, enc->width, enc->height, (int)enc->pix_fmt);
        return 1;
    }
    int64_t pts = picture->pts;
    if (pts == AV_NOPTS_VALUE || (o->lastPts != INT64_MIN && pts <= o->lastPts)) {
        log_err(o->log, "Encoding frame failed with error code %i", AVERROR(EINVAL));
        return 1;
    }
    /* Clears any picture type carried over from a decoder so the encoder chooses the type itself. */
    picture->pict_type = AV_PICTURE_TYPE_NONE;
    int r = fw_fault_check(FW_FAULT_ENCODE);
    if (r == 0) r = avcodec_send_frame(enc, picture);
    if (r < 0) {
        log_err(o->log, "Encoding frame failed with error code %i", r);
        return 1;
    }
    /* lastPts advances once the encoder has taken the picture, even if writing its packets fails
       later, so the same pts cannot be sent twice. */
    o->lastPts = pts;
    AVPacket* encoded = av_packet_alloc();
    if (!encoded) {
        log_err(o->log, "Encoding frame failed with error code %i", AVERROR(ENOMEM));
        return 1;
    }
    int result = 1, got = 0;
    while ((r = avcodec_receive_packet(enc, encoded)) >= 0) {
        int64_t ppts =
            encoded->pts != AV_NOPTS_VALUE ? av_rescale_q(encoded->pts, enc->time_base, FW_CLIP_TIME_BASE) : pts;
        result = write_encoded(o, encoded, ppts);
        av_packet_unref(encoded);
        got = 1;
        if (result != 0) break;
    }
    if (!got) log_err(o->log, "Encoding frame failed with error code %i", r == AVERROR(EAGAIN) ? 0 : r);
    av_packet_free(&encoded);
    return result;
}

/* pixels must be tightly packed RGB24, three bytes per pixel with no row padding (alignment 1).
   The frame points into pixels and does not copy them. A conversion is built and freed on every
   call. Two calls whose times round to the same tick make the second return 1. */
FW_API int encode_and_write_rgb(OutputData* o, const uint8_t* pixels, int width, int height, int64_t ms) {
    if (!o) return 1;
    if (!o->fileOpen) return 1;
    AVFrame* f = av_frame_alloc();
    if (!f || !pixels || width <= 0 || height <= 0 ||
        av_image_fill_arrays(f->data, f->linesize, pixels, AV_PIX_FMT_RGB24, width, height, 1) < 0) {
        log_err(o->log, "Couldn't allocate the storage frame");
        av_frame_free(&f);
        return 1;
    }
    f->width = width;
    f->height = height;
    f->format = AV_PIX_FMT_RGB24;
    ConversionData* c = alloc_conversion_data(width, height, AV_PIX_FMT_RGB24, o);
    if (!c) {
        log_err(o->log, "Couldn't initialize the conversion data");
        av_frame_free(&f);
        return 1;
    }
    AVFrame* picture = fw_convert(c, f);
    int r = 1;
    if (picture) {
        /* Rounds to the nearest tick. For example, with FW_CLIP_RATE 30, 50 ms gives 1.5 + 0.5 = 2
           and 1000 ms gives 30.5, which truncates to 30. */
        picture->pts = (int64_t)((double)ms / 1000 * FW_CLIP_RATE + 0.5);
        r = encode_and_write_frame(o, picture);
    }
    free_conversion_data(&c);
    av_frame_free(&f);
    return r;
}
