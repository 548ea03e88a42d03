/* What cutting and joining share: refusing an output that is one of the
 * inputs, placing pictures on the clip's time grid, and finishing the job
 * so that only a complete file is left. */
#include "framewell/internal.h"

#include <sys/stat.h>

static int same_file(const char* a, const char* b) {
    struct stat sa, sb;
    return a && b && stat(a, &sa) == 0 && stat(b, &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

int fw_clip_job_refuse_output(const char* output, const char** inputs, int count, LogCallback log) {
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
    if (!*c || src->width != (*c)->srcWidth || src->height != (*c)->srcHeight || src->format != (*c)->srcFormat) {
        free_conversion_data(c);
        *c = alloc_conversion_data(src->width, src->height, src->format, o);
        if (!*c) return NULL;
    }
    return fw_convert(*c, src);
}

int64_t fw_clip_job_pts(int64_t timeUs) {
    return av_rescale_q_rnd(timeUs, AV_TIME_BASE_Q, FW_CLIP_TIME_BASE, AV_ROUND_NEAR_INF | AV_ROUND_PASS_MINMAX);
}

int fw_clip_job_put_picture(OutputData* o, ConversionData** c, AVFrame* src, int64_t pts) {
    if (o->lastPts != INT64_MIN && pts <= o->lastPts) return 0;
    AVFrame* picture = to_encoder(c, src, o);
    if (!picture) return 1;
    picture->pts = pts;
    return encode_and_write_frame(o, picture);
}

int fw_clip_job_finish(OutputData** output, int failed) {
    int written = *output ? (*output)->framesWritten : 0;
    if (failed && *output) (*output)->incomplete = 1;
    int finished = fw_output_finish(output, 1);
    return written > 0 && finished == 0 ? 0 : -1;
}
