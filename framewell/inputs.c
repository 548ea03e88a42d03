/* Inputs: files and URLs through FFmpeg, cameras through camtrove. */
#include "framewell/internal.h"
#include "platform/camtrove/camtrove.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

/* The most bytes read while sniffing; the buffer holds one more for the terminating zero. */
#define SNIFF_BYTES 8192

/* Reads the start of the input; a motion-JPEG text header there means the
 * "mjpeg" demuxer. The data is discarded, so a network source is
 * connected to twice. */
static const AVInputFormat* sniff_format(const char* uri, const AVIOInterruptCB* interrupt) {
    AVIOContext* pb = NULL;
    /* Uses the same interrupt callback as the real open, so a stop request can cut the sniff
       short. A failed open returns null and leaves the choice to avformat_open_input's own
       probing. */
    if (avio_open2(&pb, uri, AVIO_FLAG_READ, interrupt, NULL) < 0) return NULL;
    unsigned char* bytes = av_malloc(SNIFF_BYTES + 1);
    const AVInputFormat* format = NULL;
    if (bytes) {
        /* Take what arrives and stop as soon as the answer is known: a live
     * source may need seconds to fill the whole window. */
        int got = 0, found = 0;
        while (got < SNIFF_BYTES && !found) {
            /* avio_read_partial returns what is available instead of waiting for the full count. */
            int n = avio_read_partial(pb, bytes + got, SNIFF_BYTES - got);
            if (n <= 0) break;
            got += n;
            bytes[got] = 0; /* the text ends at the first zero byte or here */
            /* Searches all text read so far, so a header split across two reads is still found. */
            found = strstr((const char*)bytes, "image/jpeg") != NULL;
            /* A zero byte inside the data ends the text, and no header can follow it. */
            if (strlen((const char*)bytes) < (size_t)got) break; /* text ended */
        }
        if (found) format = av_find_input_format("mjpeg");
        av_free(bytes);
    }
    avio_closep(&pb);
    return format;
}

/* Returns 0 so callers can write fail_input(...), NULL as one expression that logs, frees the
   partial input and yields null. */
static int fail_input(InputData** input, LogCallback log, const char* text) {
    log_err(log, "%s", text);
    free_input_data(input);
    return 0;
}

/* Returns 0 with the demuxer and decoder stored in in, or -1 after logging. The caller then frees
   in, releasing whatever was already set. */
static int open_ffmpeg(InputData* in, const char* uri, LogCallback log, const AVIOInterruptCB* interrupt) {
    fw_register_all();
    const AVInputFormat* format = sniff_format(uri, interrupt);
    AVFormatContext* fc = avformat_alloc_context();
    if (!fc) {
        log_err(log, "Couldn't open input.");
        return -1;
    }
    /* Gives the real open the same interrupt callback, so blocking network reads can be abandoned. */
    fc->interrupt_callback = *interrupt;
    char reason[512];
    /* Capture is armed around the open alone and disarmed with a null buffer before the result is
       examined. */
    fw_ffmpeg_reason_capture(reason, sizeof reason);
    int opened = avformat_open_input(&fc, uri, format, NULL);
    fw_ffmpeg_reason_capture(NULL, 0);
    if (opened < 0) {
        /* avformat_open_input frees the context on failure. */
        char* masked = fw_mask_uri(uri);
        char error[AV_ERROR_MAX_STRING_SIZE];
        av_strerror(opened, error, sizeof error);
        if (!masked)
            log_err(log, "Couldn't open input.");
        else if (reason[0] && strcmp(reason, error) != 0)
            log_err(log, "Couldn't open %s: %s (%s)", masked, error, reason);
        else
            log_err(log, "Couldn't open %s: %s", masked, error);
        free(masked);
        return -1;
    }
    in->formatContext = fc;

    /* Probing holds AVCODEC_MUTEX, which framewell.h requires for stream probing. */
    pthread_mutex_lock(&AVCODEC_MUTEX);
    int r = avformat_find_stream_info(fc, NULL);
    pthread_mutex_unlock(&AVCODEC_MUTEX);
    if (r < 0) {
        log_err(log, "Couldn't find the input stream information");
        return -1;
    }
    /* A finished file decodes far faster than it plays, whether it is local or
     * served over the network; only a live source comes at its own pace. A
     * plain web server announces a file's length but no byte ranges, so a
     * known length marks a finished file as well as a duration one can seek
     * in does. */
    const char* protocol = avio_find_protocol_name(uri);
    int local = protocol && strcmp(protocol, "file") == 0;
    int seekable = fc->pb && (fc->pb->seekable & AVIO_SEEKABLE_NORMAL);
    int finished =
        (fc->duration != AV_NOPTS_VALUE && fc->duration > 0 && seekable) || (fc->pb && avio_size(fc->pb) > 0);
    /* A local file is paced as a file, and so is an HTTP URL whose avio_size is positive. A source
       with neither a file protocol nor a known length or seekable duration is treated as live. */
    in->pacedAsFile = local || finished;
    /* The first video stream is taken; any later ones are ignored. */
    for (unsigned i = 0; i < fc->nb_streams; i++)
        if (fc->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_VIDEO) {
            in->streamIndex = (int)i;
            break;
        }
    if (in->streamIndex < 0) {
        log_err(log, "No codec context was created");
        return -1;
    }
    AVStream* st = fc->streams[in->streamIndex];
    /* Discarding the other streams makes the demuxer drop their packets. fw_input_next_picture
       still skips any that arrive. */
    for (unsigned i = 0; i < fc->nb_streams; i++)
        if ((int)i != in->streamIndex) fc->streams[i]->discard = AVDISCARD_ALL;

    pthread_mutex_lock(&AVCODEC_MUTEX);
    const AVCodec* codec = avcodec_find_decoder(st->codecpar->codec_id);
    AVCodecContext* cc = codec ? avcodec_alloc_context3(codec) : NULL;
    int ok = cc && avcodec_parameters_to_context(cc, st->codecpar) >= 0;
    if (ok) {
        /* The decoder reads packet times in the stream's time base, the base
           fw_input_picture_time_us rescales from. */
        cc->pkt_timebase = st->time_base;
        cc->thread_count = 1;
        ok = avcodec_open2(cc, codec, NULL) >= 0;
    }
    /* The context is freed while the lock is still held, since codec closing is serialised too. */
    if (!ok) avcodec_free_context(&cc);
    pthread_mutex_unlock(&AVCODEC_MUTEX);
    if (!ok) {
        log_err(log, "Couldn't open the input codec");
        return -1;
    }
    in->codecContext = cc;
    in->width = cc->width;
    in->height = cc->height;
    in->pixelFormat = cc->pix_fmt;
    return 0;
}

/* interrupt and opaque become FFmpeg's interrupt callback. streamIndex starts at -1, so the
   video-stream check and cleanup after a failure both read it as having no stream. */
InputData* fw_alloc_input(const char* uri, void* camera, int cameraIndex, LogCallback log,
                          int (*interrupt)(void* opaque), void* opaque) {
    InputData* in = calloc(1, sizeof *in);
    if (!in) {
        log_err(log, "Couldn't allocate InputData");
        return NULL;
    }
    in->streamIndex = -1;
    if (!camera) {
        AVIOInterruptCB cb = {interrupt, opaque};
        if (!uri || open_ffmpeg(in, uri, log, &cb) < 0) {
            if (!uri) log_err(log, "Couldn't open input.");
            free_input_data(&in);
            return NULL;
        }
    } else {
        /* A camera input takes its size from camtrove for cameraIndex and has no demuxer, decoder
           or packet. */
        ctvHandle* h = (ctvHandle*)camera;
        in->width = ctvGetWidth(h, cameraIndex);
        in->height = ctvGetHeight(h, cameraIndex);
        in->pixelFormat = ctvGetPixelFormat();
    }
    /* The limit is checked only when a side is positive. A 0x0 size skips it and then fails at
       buffer sizing, since fw_picture_buffer_size refuses nonpositive sides. */
    if ((in->width > 0 || in->height > 0) && !fw_picture_size_allowed(in->width, in->height)) {
        log_err(log, "Refusing a picture of %dx%d: the limit is %d on a side and %lld pixels", in->width, in->height,
                FW_MAX_PICTURE_SIDE, (long long)FW_MAX_PICTURE_PIXELS);
        free_input_data(&in);
        return NULL;
    }
    in->frame = av_frame_alloc();
    if (!in->frame) return fail_input(&in, log, "Couldn't allocate the input frame"), NULL;
    int size = fw_picture_buffer_size(in->width, in->height, in->pixelFormat);
    in->buffer = size > 0 ? av_malloc((size_t)size) : NULL;
    if (!in->buffer || av_image_fill_arrays(in->frame->data, in->frame->linesize, in->buffer,
                                            (enum AVPixelFormat)in->pixelFormat, in->width, in->height, 1) < 0)
        return fail_input(&in, log, "Couldn't initialize the frame buffer"), NULL;
    in->frame->width = in->width;
    in->frame->height = in->height;
    in->frame->format = in->pixelFormat;
    /* Only FFmpeg inputs get a packet, and fw_input_next_picture refuses an input without one. */
    if (!camera && !(in->packet = av_packet_alloc()))
        return fail_input(&in, log, "Couldn't allocate the input frame"), NULL;
    return in;
}

FW_API InputData* alloc_input_data(const char* uri, void* camera, int cameraIndex, LogCallback log) {
    return fw_alloc_input(uri, camera, cameraIndex, log, NULL, NULL);
}

/* The decoder is freed under AVCODEC_MUTEX because codec closing is serialised. The other frees
   accept null fields. */
FW_API void free_input_data(InputData** input) {
    if (!input) return;
    InputData* in = *input;
    if (in) {
        if (in->codecContext) {
            pthread_mutex_lock(&AVCODEC_MUTEX);
            avcodec_free_context(&in->codecContext);
            pthread_mutex_unlock(&AVCODEC_MUTEX);
        }
        if (in->formatContext) avformat_close_input(&in->formatContext);
        av_packet_free(&in->packet);
        av_frame_free(&in->frame);
        av_freep(&in->buffer);
        free(in);
    }
    *input = NULL;
}

/* Returns 1 with a new picture in in->frame, AVERROR_EOF once the decoder is drained, or a read
   error. It receives before reading, so already-decoded pictures come out before more packets are
   read. */
int fw_input_next_picture(InputData* in) {
    if (!in || !in->codecContext || !in->formatContext || !in->packet) return AVERROR(EINVAL);
    AVCodecContext* cc = in->codecContext;
    /* Set to 0 after a skipped packet, because nothing new went to the decoder. */
    int mayReceive = 1;
    for (;;) {
        if (mayReceive) {
            int r = avcodec_receive_frame(cc, in->frame);
            if (r == 0) return 1;
            if (r == AVERROR_EOF) {
                in->drained = 1;
                return AVERROR_EOF;
            }
            /* A broken picture: go on with the next packet. */
        }
        /* Once drained, every later call returns AVERROR_EOF without reading. */
        if (in->drained) return AVERROR_EOF;
        int r = av_read_frame(in->formatContext, in->packet);
        if (r == AVERROR_EOF) {
            /* After this null packet, later receives hand out the held pictures and then
               AVERROR_EOF. */
            avcodec_send_packet(cc, NULL); /* drain what the decoder still holds */
            mayReceive = 1;
            continue;
        }
        /* Other read errors go back to the caller unchanged, and drained is not set. */
        if (r < 0) return r;
        if (in->packet->stream_index != in->streamIndex) {
            av_packet_unref(in->packet);
            mayReceive = 0;
            continue;
        }
        r = avcodec_send_packet(cc, in->packet);
        av_packet_unref(in->packet);
        mayReceive = 1;
        (void)r; /* a rejected packet leaves nothing to receive; the loop reads on */
    }
}

/* Uses best_effort_timestamp, or pts when that is missing, rescaled to microseconds: 3003 in time
   base 1/30000 gives 100100 us. */
int64_t fw_input_picture_time_us(const InputData* in) {
    if (!in || !in->frame || !in->formatContext || in->streamIndex < 0) return AV_NOPTS_VALUE;
    int64_t ts = in->frame->best_effort_timestamp;
    if (ts == AV_NOPTS_VALUE) ts = in->frame->pts;
    if (ts == AV_NOPTS_VALUE) return AV_NOPTS_VALUE;
    return av_rescale_q(ts, in->formatContext->streams[in->streamIndex]->time_base, AV_TIME_BASE_Q);
}

AVRational fw_input_time_base(const InputData* in) {
    if (!in || !in->formatContext || in->streamIndex < 0) return (AVRational){0, 1};
    return in->formatContext->streams[in->streamIndex]->time_base;
}

/* AVSEEK_FLAG_BACKWARD lands on a key frame at or before the target. The decoder is flushed and
   drained cleared even when the seek fails. */
int fw_input_seek_us(InputData* in, int64_t timeUs) {
    if (!in || !in->formatContext || !in->codecContext) return -1;
    AVRational tb = fw_input_time_base(in);
    /* The target is given in stream units: 2500000 us with time base 1/1000 gives 2500. */
    int64_t ts = av_rescale_q(timeUs, AV_TIME_BASE_Q, tb);
    int r = av_seek_frame(in->formatContext, in->streamIndex, ts, AVSEEK_FLAG_BACKWARD);
    avcodec_flush_buffers(in->codecContext);
    in->drained = 0;
    return r < 0 ? -1 : 0;
}
