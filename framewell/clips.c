/* MP4 clip writing: the encoder and muxer record, encoding, cutting and
 * joining files. */
#include "framewell/internal.h"

#include <errno.h>
#include <fcntl.h>
#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <libavutil/opt.h>

/* Starting size in bytes of encodeBuffer; write_encoded doubles it once a single picture reaches
   160000 bytes. */
#define ENCODE_BUFFER_START 200000
/* Size of the buffer libavformat fills before it calls clip_write. */
#define CLIP_AVIO_BUFFER 65536

/* Thirty ticks per second. The stream, the encoder, the track timescale and the RGB timing all use
   30, so one tick is one picture slot at 30 fps. */
static const AVRational kClipTimeBase = {1, 30};

/* The first snprintf only measures, and the second fills a buffer of exactly n + 1 bytes. For
   example, prefix "cam", 12 and 5 give "cam12-5.mp4"; usec is not zero-padded. A null prefix
   counts as none. The caller frees the result, which is NULL if allocation fails. */
char* fw_clip_name(const char* prefix, int64_t sec, int64_t usec) {
    if (!prefix) prefix = "";
    int n = snprintf(NULL, 0, "%s%ld-%ld.%s", prefix, (long)sec, (long)usec, "mp4");
    if (n < 0) return NULL;
    char* name = malloc((size_t)n + 1);
    if (name) snprintf(name, (size_t)n + 1, "%s%ld-%ld.%s", prefix, (long)sec, (long)usec, "mp4");
    return name;
}

/* NULL unless fileOpen is set, which happens only once open_clip_file has succeeded. */
const char* fw_output_path(const OutputData* o) {
    return o && o->fileOpen && o->formatContext ? o->formatContext->url : NULL;
}

/* These report the opened encoder's settings, the exact size and format encode_and_write_frame
   requires; without an encoder they give 0 or AV_PIX_FMT_NONE. */
int fw_output_width(const OutputData* o) {
    return o && o->encoder ? o->encoder->width : 0;
}
int fw_output_height(const OutputData* o) {
    return o && o->encoder ? o->encoder->height : 0;
}
int fw_output_pixel_format(const OutputData* o) {
    return o && o->encoder ? o->encoder->pix_fmt : AV_PIX_FMT_NONE;
}

/* The bounds are exclusive: width 641 gets 2000000, 640 gets 1000000 and 320 gets 400000. */
int fw_bit_rate_for_width(int width) {
    return width > 640 ? 2000000 : width > 320 ? 1000000 : 400000;
}

/* Division comes first: a 200000-byte buffer counts as nearly full at 160000 bytes. */
int fw_encode_buffer_nearly_full(int encodedSize, int bufferSize) {
    return encodedSize >= (bufferSize / 10) * 8;
}

/* The clip is written through our own descriptor only: no protocol name or
 * ':' in the path can send it elsewhere, and O_EXCL never replaces a file. */
static int clip_write(void* opaque, uint8_t* buf, int size) {
    OutputData* o = opaque;
    int done = 0;
    /* Short writes and EINTR are retried until every byte is out, so AVIO always sees size bytes
       written or a negative AVERROR. */
    while (done < size) {
        ssize_t n = write(o->fd, buf + done, (size_t)(size - done));
        if (n < 0) {
            if (errno == EINTR) continue;
            return AVERROR(errno);
        }
        done += (int)n;
    }
    return size;
}

static int64_t clip_seek(void* opaque, int64_t offset, int whence) {
    OutputData* o = opaque;
    /* AVSEEK_SIZE asks for the file size rather than a move, so fstat answers it and the offset is
       left alone. */
    if (whence & AVSEEK_SIZE) {
        struct stat st;
        return fstat(o->fd, &st) == 0 ? (int64_t)st.st_size : AVERROR(errno);
    }
    /* AVSEEK_FORCE is a libavformat hint that lseek does not understand, so it is stripped first. */
    whence &= ~AVSEEK_FORCE;
    off_t r = lseek(o->fd, (off_t)offset, whence);
    return r < 0 ? AVERROR(errno) : (int64_t)r;
}

/* Returns NULL so constructors can return the result directly. */
static OutputData* fail_output(OutputData** o, LogCallback log, const char* text) {
    log_err(log, "%s", text);
    free_output_data(o);
    return NULL;
}

/* The url is stored first so later cleanup has a path to unlink. If open fails, fileOpen stays 0,
   so free_output_data never unlinks a file this call did not create. */
static int open_clip_file(OutputData* o, const char* path) {
    AVFormatContext* fc = o->formatContext;
    av_freep(&fc->url);
    fc->url = av_strdup(path);
    if (!fc->url) return -1;
    /* O_EXCL makes open fail when the path already exists. O_CLOEXEC keeps the descriptor out of
       child processes. */
    o->fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (o->fd < 0) return -1;
    unsigned char* buf = av_malloc(CLIP_AVIO_BUFFER);
    /* Write-only AVIO with no read callback; every byte goes through clip_write, and seeks go
       through clip_seek. */
    fc->pb = buf ? avio_alloc_context(buf, CLIP_AVIO_BUFFER, 1, o, NULL, clip_write, clip_seek) : NULL;
    if (!fc->pb) {
        av_free(buf);
        close(o->fd);
        o->fd = -1;
        /* Only this branch removes the file itself, because the file was created but fileOpen is
           not set yet. */
        unlink(path);
        return -1;
    }
    /* Marks pb as owned by this code, so avformat_free_context leaves it alone and
       free_output_data frees it. */
    fc->flags |= AVFMT_FLAG_CUSTOM_IO;
    o->fileOpen = 1;
    return 0;
}

/* Builds the container, stream, encoder, buffers, then the file and header, in that order. Any
   failure frees everything and returns NULL. A null path gives a record with no file, on which
   encode_and_write_frame refuses every picture. */
FW_API OutputData* alloc_output_data(const char* path, int width, int height, LogCallback log) {
    fw_register_all();
    OutputData* o = calloc(1, sizeof *o);
    if (!o) {
        log_err(log, "Couldn't allocate OutputData");
        return NULL;
    }
    o->log = log;
    /* 0 would be a valid descriptor, so -1 marks that there is none yet. */
    o->fd = -1;
    /* INT64_MIN means nothing has been sent yet, so any first pts passes the ordering checks. */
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
    /* avformat_write_header may change this, so write_encoded always rescales into the stream's
       current time base. */
    o->stream->time_base = kClipTimeBase;

    /* MPEG-4 Part 2 rather than the muxer's default: one packet per picture,
   * no delay, any picture size. */
    pthread_mutex_lock(&AVCODEC_MUTEX);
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
    enc->time_base = kClipTimeBase;
    /* A key picture every 15 pictures, which is half a second at 30 fps. No B-frames, so packets
       come in picture order. */
    enc->framerate = (AVRational){30, 1};
    enc->gop_size = 15;
    enc->max_b_frames = 0;
    enc->pix_fmt = AV_PIX_FMT_YUV420P;
    enc->bit_rate = fw_bit_rate_for_width(width);
    enc->thread_count = 1;
    if (o->format->flags & AVFMT_GLOBALHEADER) enc->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;

    /* Matches the track timescale to the 30-tick grid. enc is freed here because o->encoder does
       not own it yet. */
    if (av_opt_set_int(o->formatContext->priv_data, "video_track_timescale", 30, 0) < 0) {
        avcodec_free_context(&enc);
        return fail_output(&o, log, "Couldn't set the format context parameters");
    }

    pthread_mutex_lock(&AVCODEC_MUTEX);
    /* Sizes of zero or less fail without calling avcodec_open2. The failed context is freed under
       the lock. */
    int opened = width > 0 && height > 0 && avcodec_open2(enc, codec, NULL) >= 0;
    if (!opened) avcodec_free_context(&enc);
    pthread_mutex_unlock(&AVCODEC_MUTEX);
    if (!opened) return fail_output(&o, log, "Couldn't open the output codec");
    /* The record owns the encoder from here on. */
    o->encoder = enc;
    if (avcodec_parameters_from_context(o->stream->codecpar, enc) < 0)
        return fail_output(&o, log, "Couldn't set the format context parameters");

    o->encodeBuffer = av_malloc(ENCODE_BUFFER_START);
    if (!o->encodeBuffer) return fail_output(&o, log, "Couldn't allocate the encoding buffer");
    o->encodeBufferSize = ENCODE_BUFFER_START;
    o->packet = av_packet_alloc();
    if (!o->packet) return fail_output(&o, log, "Couldn't allocate the encoding buffer");

    /* headerWritten is set only after the header succeeds, and it gates the drain and the trailer
       at cleanup. */
    if (path) {
        if (open_clip_file(o, path) < 0) {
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

/* Drains the encoder, writes the trailer, flushes and frees the AVIO context, closes the
   descriptor, removes a file with no pictures, then frees everything. Step results are not
   reported; a file that has pictures is kept. *output is cleared, so a repeated call does nothing. */
FW_API void free_output_data(OutputData** output) {
    if (!output) return;
    OutputData* o = *output;
    if (o) {
        AVFormatContext* fc = o->formatContext;
        if (o->fileOpen && fc) {
            if (o->headerWritten && o->stream && o->encoder) {
                /* The encoder holds nothing back; draining keeps that true. */
                if (avcodec_send_frame(o->encoder, NULL) >= 0) {
                    AVPacket* p = av_packet_alloc();
                    while (p && avcodec_receive_packet(o->encoder, p) >= 0) {
                        write_encoded(o, p, av_rescale_q(p->pts, o->encoder->time_base, kClipTimeBase));
                        av_packet_unref(p);
                    }
                    av_packet_free(&p);
                }
                /* The trailer goes out through pb, so it must come before the flush and close
                   below. */
                av_write_trailer(fc);
            }
            if (fc->pb) {
                /* The flush pushes buffered bytes through clip_write while the descriptor is still
                   open. */
                avio_flush(fc->pb);
                /* The buffer is freed through pb->buffer because AVIO may have swapped the
                   original allocation. */
                av_freep(&fc->pb->buffer);
                avio_context_free(&fc->pb);
            }
            if (o->fd >= 0) close(o->fd);
            o->fd = -1;
            /* For example, a sub-clip whose range held no pictures leaves no empty file behind. */
            if (o->framesWritten == 0 && fc->url) unlink(fc->url);
        }
        if (fc) avformat_free_context(fc);
        if (o->encoder) {
            pthread_mutex_lock(&AVCODEC_MUTEX);
            avcodec_free_context(&o->encoder);
            pthread_mutex_unlock(&AVCODEC_MUTEX);
        }
        av_packet_free(&o->packet);
        av_free(o->encodeBuffer);
        free(o);
    }
    *output = NULL;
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
        /* Skipped above INT32_MAX / 2 so the int size cannot overflow. If the allocation fails,
           the old buffer stays. */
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
    /* A picture still too large is referenced from the encoder's packet instead of copied. */
    if (n <= o->encodeBufferSize) {
        memcpy(o->encodeBuffer, encoded->data, (size_t)n);
        pkt->data = o->encodeBuffer;
        pkt->size = n;
    } else if (av_packet_ref(pkt, encoded) < 0) {
        log_err(o->log, "Frame %lld could not be written", (long long)pts);
        return 1;
    }
    pkt->stream_index = o->stream->index;
    pkt->pts = av_rescale_q(pts, kClipTimeBase, o->stream->time_base);
    /* A missing dts falls back to the picture's clip pts. */
    int64_t dts =
        encoded->dts != AV_NOPTS_VALUE ? av_rescale_q(encoded->dts, o->encoder->time_base, kClipTimeBase) : pts;
    pkt->dts = av_rescale_q(dts, kClipTimeBase, o->stream->time_base);
    /* Every packet lasts one tick of the 30-tick grid. */
    pkt->duration = av_rescale_q(1, kClipTimeBase, o->stream->time_base);
    if (encoded->flags & AV_PKT_FLAG_KEY) pkt->flags |= AV_PKT_FLAG_KEY;
    int r = av_write_frame(o->formatContext, pkt);
    av_packet_unref(pkt);
    if (r < 0) {
        log_err(o->log, "Frame %lld could not be written", (long long)pts);
        return 1;
    }
    o->framesWritten++;
    return 0;
}

/* Pictures must match the encoder's size and format, and their pts must be set and strictly above
   lastPts. The result is 0 only when at least one packet came back and all of them were written. A
   picture the encoder takes without returning a packet yields 1, logged with code 0. */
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
    /* Clears any decoder picture type so the encoder chooses its own. */
    picture->pict_type = AV_PICTURE_TYPE_NONE;
    int r = avcodec_send_frame(enc, picture);
    if (r < 0) {
        log_err(o->log, "Encoding frame failed with error code %i", r);
        return 1;
    }
    /* Advances once the encoder takes the picture, even if writing fails later, so that pts cannot
       be sent again. */
    o->lastPts = pts;
    AVPacket* encoded = av_packet_alloc();
    if (!encoded) {
        log_err(o->log, "Encoding frame failed with error code %i", AVERROR(ENOMEM));
        return 1;
    }
    int result = 1, got = 0;
    while ((r = avcodec_receive_packet(enc, encoded)) >= 0) {
        int64_t ppts = encoded->pts != AV_NOPTS_VALUE ? av_rescale_q(encoded->pts, enc->time_base, kClipTimeBase) : pts;
        result = write_encoded(o, encoded, ppts);
        av_packet_unref(encoded);
        got = 1;
        if (result != 0) break;
    }
    if (!got) log_err(o->log, "Encoding frame failed with error code %i", r == AVERROR(EAGAIN) ? 0 : r);
    av_packet_free(&encoded);
    return result;
}

/* pixels must be tightly packed RGB24 (alignment 1) and are used in place, not copied. A
   conversion is built and freed on every call. */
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
        /* Rounds to the nearest tick: 50 ms gives 1.5 + 0.5 = 2, and 1000 ms gives 30.5, which
           truncates to 30. */
        picture->pts = (int64_t)((double)ms / 1000 * 30 + 0.5);
        r = encode_and_write_frame(o, picture);
    }
    free_conversion_data(&c);
    av_frame_free(&f);
    return r;
}

/* ---- cutting and joining -------------------------------------------------- */

static int same_file(const char* a, const char* b) {
    /* Device and inode are compared, so two different paths that lead to one file, through a link
       or a relative path, still match. The result is false when either path cannot be stat'ed, for
       example an output that does not exist yet. */
    struct stat sa, sb;
    return a && b && stat(a, &sa) == 0 && stat(b, &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

/* Returns 1 for a null output or an output that is any of the inputs, logging the reason.
   Otherwise it returns 0. */
static int refuse_output(const char* output, const char** inputs, int count, LogCallback log) {
    if (!output) {
        log_err(log, "No output file given");
        return 1;
    }
    for (int i = 0; i < count; i++)
        if (same_file(output, inputs[i])) {
            log_err(log, "Refusing to write %s: it is one of the inputs", output);
            return 1;
        }
    return 0;
}

/* Keeps the conversion in step with the pictures' size and format (a file
 * may change them midway). */
static AVFrame* to_encoder(ConversionData** c, AVFrame* src, OutputData* o) {
    /* If the rebuild fails, *c is left NULL, so the next picture tries again. */
    if (!*c || src->width != (*c)->srcWidth || src->height != (*c)->srcHeight || src->format != (*c)->srcFormat) {
        free_conversion_data(c);
        *c = alloc_conversion_data(src->width, src->height, src->format, o);
        if (!*c) return NULL;
    }
    return fw_convert(*c, src);
}

static int64_t to_clip_pts(int64_t timeUs) {
    /* Rounds to the nearest tick, with halves away from zero: 50000 µs is 1.5 ticks and becomes 2.
       AV_ROUND_PASS_MINMAX passes INT64_MIN and INT64_MAX through unchanged. */
    return av_rescale_q_rnd(timeUs, AV_TIME_BASE_Q, kClipTimeBase, AV_ROUND_NEAR_INF | AV_ROUND_PASS_MINMAX);
}

/* Encodes one picture at clip time pts unless that time is not after the
 * last one written. 0 written or skipped, 1 on a write failure. */
static int put_picture(OutputData* o, ConversionData** c, AVFrame* src, int64_t pts) {
    /* Source pictures closer together than a tick collide. For example, 0 µs and 10000 µs both map
       to pts 0, and the second is dropped without error. */
    if (o->lastPts != INT64_MIN && pts <= o->lastPts) return 0;
    AVFrame* picture = to_encoder(c, src, o);
    if (!picture) return 1;
    picture->pts = pts;
    return encode_and_write_frame(o, picture);
}

/* Re-encodes the pictures whose times fall in [startMs, endMs], both ends included. Clip times
   keep the source times and are not shifted to zero. The output takes the input's reported size.
   Returns 0 when at least one picture was written; with none, the empty file is removed. */
FW_API int create_sub_clip(const char* inputPath, const char* outputPath, int startMs, int endMs, LogCallback log) {
    fw_register_all();
    if (refuse_output(outputPath, &inputPath, 1, log)) return -1;
    InputData* in = alloc_input_data(inputPath, NULL, 0, log);
    if (!in) {
        log_err(log, "Couldn't allocate the input data structure");
        return -1;
    }
    /* Multiplying in 64 bits keeps large millisecond values from overflowing int. */
    int64_t startUs = (int64_t)startMs * 1000, endUs = (int64_t)endMs * 1000;
    OutputData* o = alloc_output_data(outputPath, in->width, in->height, log);
    if (!o) {
        log_err(log, "Couldn't allocate the output data structure");
        free_input_data(&in);
        return -1;
    }
    ConversionData* c = NULL;
    fw_input_seek_us(in, startUs);
    while (fw_input_next_picture(in) == 1) {
        int64_t t = fw_input_picture_time_us(in);
        /* Pictures before startUs that still arrive after the seek are skipped, and so are
           pictures without a time. */
        if (t == AV_NOPTS_VALUE || t < startUs) continue;
        if (t > endUs) break;
        if (put_picture(o, &c, in->frame, to_clip_pts(t)) != 0) break;
    }
    /* Read before free_output_data releases the record. */
    int written = o->framesWritten;
    free_conversion_data(&c);
    free_input_data(&in);
    free_output_data(&o);
    return written > 0 ? 0 : -1;
}

/* Joins the files in order. The first file is trimmed at startMs, and only the last file is cut at
   endMs, measured on that file's own times. Each file's first picture is placed offsetsMs[i] after
   the previous picture. The output size comes from the first file, and to_encoder converts later
   files to it. If a later file cannot be opened, joining stops but the pictures already written
   are kept. */
FW_API int create_clip(int count, const char** paths, const int* offsetsMs, int startMs, int endMs,
                       const char* outputPath, LogCallback log) {
    if (count < 1 || !paths || !offsetsMs) {
        log_err(log, "create_clip called with invalid number of files");
        return -1;
    }
    fw_register_all();
    if (refuse_output(outputPath, paths, count, log)) return -1;
    int64_t startUs = (int64_t)startMs * 1000, endUs = (int64_t)endMs * 1000;
    int64_t lastUs = 0; /* running end of the joined clip */
    OutputData* o = NULL;
    ConversionData* c = NULL;
    int stop = 0;
    for (int i = 0; i < count && !stop; i++) {
        InputData* in = alloc_input_data(paths[i], NULL, 0, log);
        if (!in) {
            char* masked = fw_mask_uri(paths[i] ? paths[i] : "");
            log_err(log, "Couldn't open file %s", masked ? masked : "");
            free(masked);
            /* Only a failure on the first file returns -1 before an output exists. */
            if (!o) return -1;
            break;
        }
        if (i == 0) {
            o = alloc_output_data(outputPath, in->width, in->height, log);
            if (!o) {
                log_err(log, "Couldn't create the output stream");
                free_input_data(&in);
                return -1;
            }
            /* Only the first file is seeked, since only it has a start bound. */
            fw_input_seek_us(in, startUs);
        }
        int first = 1;
        int64_t offsetUs = 0;
        while (fw_input_next_picture(in) == 1) {
            int64_t t = fw_input_picture_time_us(in);
            if (t == AV_NOPTS_VALUE) continue;
            if (i == 0 && t < startUs) continue;
            /* With count 1, both the start and the end bound apply to the same file. */
            if (i == count - 1 && t > endUs) {
                stop = 1;
                break;
            }
            /* Each file's first picture goes offsetsMs[i] after the end so far. */
            if (first) {
                /* For the first file, lastUs is 0: startMs 2000 with a first picture at 2000000
                   gives an offset of -2000000, so the clip starts at 0. For a later file, with
                   lastUs 5000000, offsetsMs[i] 40 and a first t of 0, a picture at 1000000 lands
                   at 6040000, which is pts 181. */
                offsetUs = (int64_t)offsetsMs[i] * 1000 + lastUs - t;
                first = 0;
            }
            lastUs = t + offsetUs;
            if (put_picture(o, &c, in->frame, to_clip_pts(lastUs)) != 0) {
                stop = 1;
                break;
            }
        }
        free_input_data(&in);
    }
    /* Zero pictures means -1, and free_output_data then removes the empty file. */
    int written = o ? o->framesWritten : 0;
    free_conversion_data(&c);
    free_output_data(&o);
    return written > 0 ? 0 : -1;
}
