/* Log functions, URI masking, AVCODEC_MUTEX and FFmpeg's own log. */
#include "framewell/internal.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <libavutil/log.h>

FW_API pthread_mutex_t AVCODEC_MUTEX = PTHREAD_MUTEX_INITIALIZER;

static int log_v(LogCallback log, int level, const char* format, va_list ap) FW_PRINTF(3, 0);

static int log_v(LogCallback log, int level, const char* format, va_list ap) {
    char buffer[FW_LOG_BUFFER_SIZE];
    if (!format) format = "";
    int n = vsnprintf(buffer, sizeof buffer, format, ap);
    if (n < 0) buffer[0] = '\0';
    if (log) return log(level, buffer);
    fprintf(stderr, "%s\n", buffer);
    return 0;
}

FW_API int log_msg(LogCallback log, int level, const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    int r = log_v(log, level, format, ap);
    va_end(ap);
    return r;
}

FW_API int log_err(LogCallback log, const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    int r = log_v(log, FW_LOG_ERROR, format, ap);
    va_end(ap);
    return r;
}

FW_API int log_warn(LogCallback log, const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    int r = log_v(log, FW_LOG_WARNING, format, ap);
    va_end(ap);
    return r;
}

FW_API int log_info(LogCallback log, const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    int r = log_v(log, FW_LOG_INFO, format, ap);
    va_end(ap);
    return r;
}

/* Masks the authority of the URI that starts at p (just after "://") and
 * ends at the first of stops or the end of the text. A password may hold a
 * "/", so the authority runs to the first "/" after the last "@" before the
 * query or fragment; without an "@" it ends at the first "/". Gives the end
 * of the mask. */
static char* mask_authority(char* p, const char* stops) {
    char atStops[16] = "?#";
    strncat(atStops, stops, sizeof atStops - 3);
    char* uriEnd = p + strcspn(p, stops);
    char* atEnd = p + strcspn(p, atStops);
    char* end = p;
    for (char* q = p; q < atEnd; q++)
        if (*q == '@') end = q;
    while (end < uriEnd && *end != '/')
        end++;
    for (char* q = p; q < end; q++)
        *q = 'x';
    return end;
}

char* fw_mask_uri(const char* uri) {
    if (!uri) return NULL;
    char* copy = strdup(uri);
    if (!copy) return NULL;
    char* scheme = strstr(copy, "://");
    if (scheme) mask_authority(scheme + 3, "");
    return copy;
}

void fw_mask_all_in_place(char* text) {
    if (!text) return;
    char* p = text;
    /* In free text a URI ends at white space or a quote as well. */
    while ((p = strstr(p, "://")) != NULL)
        p = mask_authority(p + 3, " \t\n'\"");
}

static _Thread_local int g_printPrefix = 1;
static _Thread_local char* g_reason;
static _Thread_local size_t g_reasonSize;

void fw_ffmpeg_reason_capture(char* buffer, size_t size) {
    g_reason = size ? buffer : NULL;
    g_reasonSize = size;
    if (g_reason) g_reason[0] = '\0';
}

/* Keeps a masked error line, without FFmpeg's context prefix, as the reason. */
static void keep_reason(void* avcl, int level, const char* fmt, va_list vl) {
    int noPrefix = 0;
    char text[FW_LOG_BUFFER_SIZE];
    av_log_format_line2(avcl, level, fmt, vl, text, (int)sizeof text, &noPrefix);
    size_t n = strlen(text);
    while (n > 0 && (text[n - 1] == '\n' || text[n - 1] == '\r' || text[n - 1] == ' '))
        text[--n] = '\0';
    if (n == 0) return;
    fw_mask_all_in_place(text);
    snprintf(g_reason, g_reasonSize, "%s", text);
}

/* FFmpeg's messages can carry input URIs with credentials: mask them, and
 * keep everything below error level quiet. */
static void ffmpeg_log(void* avcl, int level, const char* fmt, va_list vl) {
    if (level > AV_LOG_ERROR) {
        /* Track line starts so the prefix logic stays right for the next line. */
        size_t n = fmt ? strlen(fmt) : 0;
        if (n) g_printPrefix = fmt[n - 1] == '\n';
        return;
    }
    if (g_reason) {
        va_list copy;
        va_copy(copy, vl);
        keep_reason(avcl, level, fmt, copy);
        va_end(copy);
    }
    char line[FW_LOG_BUFFER_SIZE];
    av_log_format_line2(avcl, level, fmt, vl, line, (int)sizeof line, &g_printPrefix);
    fw_mask_all_in_place(line);
    fputs(line, stderr);
}

static pthread_once_t g_ffmpegLogOnce = PTHREAD_ONCE_INIT;

static void install_ffmpeg_log(void) {
    av_log_set_callback(ffmpeg_log);
}

void fw_register_all(void) {
    pthread_once(&g_ffmpegLogOnce, install_ffmpeg_log);
    /* Current FFmpeg registers its formats and codecs by itself; the lock is
   * still taken so callers keep one order of locking. */
    pthread_mutex_lock(&AVCODEC_MUTEX);
    pthread_mutex_unlock(&AVCODEC_MUTEX);
}
