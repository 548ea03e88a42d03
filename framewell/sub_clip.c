/* Cutting a time range out of a file into a new clip. */
#include "framewell/internal.h"

/* Writes each decoded picture whose time is known and lies within startMs..endMs to outputPath;
   returns -1 if setup fails. */
FW_API int create_sub_clip(const char* inputPath, const char* outputPath, int startMs, int endMs, LogCallback log) {
    fw_register_all();
    if (fw_clip_job_refuse_output(outputPath, &inputPath, 1, log)) return -1;
    InputData* in = alloc_input_data(inputPath, NULL, 0, log);
    if (!in) {
        log_err(log, "Couldn't allocate the input data structure");
        return -1;
    }
    /* Widened before scaling: 3,000,000 ms gives 3,000,000,000 µs, which exceeds 32 bits. */
    int64_t startUs = (int64_t)startMs * 1000, endUs = (int64_t)endMs * 1000;
    OutputData* o = alloc_output_data(outputPath, in->width, in->height, log);
    if (!o) {
        log_err(log, "Couldn't allocate the output data structure");
        free_input_data(&in);
        return -1;
    }
    ConversionData* c = NULL;
    int failed = 0;
    fw_input_seek_us(in, startUs);
    while (fw_input_next_picture(in) == 1) {
        int64_t t = fw_input_picture_time_us(in);
        /* The seek may land before startUs, so earlier pictures are skipped here. */
        if (t == AV_NOPTS_VALUE || t < startUs) continue;
        /* endUs itself is kept; reading stops at the first later picture. */
        if (t > endUs) break;
        if (fw_clip_job_put_picture(o, &c, in->frame, fw_clip_job_pts(t)) != 0) {
            failed = 1;
            break;
        }
    }
    /* c stays NULL if no picture was written. */
    free_conversion_data(&c);
    free_input_data(&in);
    return fw_clip_job_finish(&o, failed);
}
