/* Joining files into one clip, each placed at its offset after the end of
 * the ones before it. */
#include "framewell/internal.h"

#include <stdlib.h>

/* Files are read one after another into a single output. A file that cannot be opened ends the
   join, and what was written so far is still finished, unless nothing was written. */
FW_API int create_clip(int count, const char** paths, const int* offsetsMs, int startMs, int endMs,
                       const char* outputPath, LogCallback log) {
    if (count < 1 || !paths || !offsetsMs) {
        log_err(log, "create_clip called with invalid number of files");
        return -1;
    }
    fw_register_all();
    if (fw_clip_job_refuse_output(outputPath, paths, count, log)) return -1;
    /* Milliseconds are widened before multiplying, so values past about 2147 seconds do not
       overflow int arithmetic. */
    int64_t startUs = (int64_t)startMs * 1000, endUs = (int64_t)endMs * 1000;
    int64_t lastUs = 0; /* running end of the joined clip */
    OutputData* o = NULL;
    ConversionData* c = NULL;
    int stop = 0, failed = 0;
    for (int i = 0; i < count && !stop; i++) {
        InputData* in = alloc_input_data(paths[i], NULL, 0, log);
        if (!in) {
            char* masked = fw_mask_uri(paths[i] ? paths[i] : "");
            log_err(log, "Couldn't open file %s", masked ? masked : "");
            free(masked);
            if (!o) return -1;
            break;
        }
        if (i == 0) {
            /* The first file fixes the output's picture size. Pictures of later files in other
               sizes go through the conversion that fw_clip_job_put_picture keeps in c. */
            o = alloc_output_data(outputPath, in->width, in->height, log);
            if (!o) {
                log_err(log, "Couldn't create the output stream");
                free_input_data(&in);
                return -1;
            }
            /* Only the first file is seeked toward startMs, landing on a key picture at or before
               it; its pictures before startUs are then skipped below. */
            fw_input_seek_us(in, startUs);
        }
        int first = 1;
        int64_t offsetUs = 0;
        while (fw_input_next_picture(in) == 1) {
            int64_t t = fw_input_picture_time_us(in);
            if (t == AV_NOPTS_VALUE) continue;
            if (i == 0 && t < startUs) continue;
            /* endMs bounds only the last file, and its first picture past endUs ends the whole
               join. */
            if (i == count - 1 && t > endUs) {
                stop = 1;
                break;
            }
            /* Each file's first picture goes offsetsMs[i] after the end so far. */
            if (first) {
                /* E.g. offsetsMs[i] 500, lastUs 10,000,000 and a first picture at t 2,000,000 give
                   offsetUs 8,500,000. That picture lands at 10,500,000 µs, and the rest of the
                   file keeps its spacing. */
                offsetUs = (int64_t)offsetsMs[i] * 1000 + lastUs - t;
                first = 0;
            }
            lastUs = t + offsetUs;
            /* A clip time that is not after the last one written is skipped with 0, so pictures
               closer together than a thirtieth collapse into one. Nonzero means the write failed. */
            if (fw_clip_job_put_picture(o, &c, in->frame, fw_clip_job_pts(lastUs)) != 0) {
                stop = failed = 1;
                break;
            }
        }
        free_input_data(&in);
    }
    free_conversion_data(&c);
    return fw_clip_job_finish(&o, failed);
}
