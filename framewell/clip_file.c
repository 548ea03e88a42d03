/* Clip files: their names, and writing them through our own descriptor. */
#include "framewell/internal.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#define CLIP_AVIO_BUFFER 65536

/* Measures with a null snprintf, then formats into an exact allocation that the caller frees:
   prefix "cam/", 12 s and 5 us give "cam/12-5.mp4", 12 chars plus the terminator. Returns NULL on
   a format or allocation failure. */
char* fw_clip_name(const char* prefix, int64_t sec, int64_t usec) {
    if (!prefix) prefix = "";
    int n = snprintf(NULL, 0, "%s%ld-%ld.%s", prefix, (long)sec, (long)usec, "mp4");
    if (n < 0) return NULL;
    char* name = malloc((size_t)n + 1);
    if (name) snprintf(name, (size_t)n + 1, "%s%ld-%ld.%s", prefix, (long)sec, (long)usec, "mp4");
    return name;
}

/* The clip is written through our own descriptor only: no protocol name or
 * ':' in the path can send it elsewhere, and O_EXCL never replaces a file. */
static int clip_write(void* opaque, uint8_t* buf, int size) {
    OutputData* o = opaque;
    int done = 0;
    /* Loops over short writes and retries on EINTR, so size is returned only once every byte is on
       the descriptor. */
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
    /* AVSEEK_SIZE asks for the file size without moving, and fstat answers it. */
    if (whence & AVSEEK_SIZE) {
        struct stat st;
        return fstat(o->fd, &st) == 0 ? (int64_t)st.st_size : AVERROR(errno);
    }
    /* The force flag is not a whence that lseek knows, so it is cleared. */
    whence &= ~AVSEEK_FORCE;
    off_t r = lseek(o->fd, (off_t)offset, whence);
    return r < 0 ? AVERROR(errno) : (int64_t)r;
}

int fw_clip_file_open(OutputData* o, const char* path) {
    AVFormatContext* fc = o->formatContext;
    av_freep(&fc->url);
    /* The path is stored as the context's url before the file exists. */
    fc->url = av_strdup(path);
    if (!fc->url) return -1;
    o->fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (o->fd < 0) return -1;
    unsigned char* buf = av_malloc(CLIP_AVIO_BUFFER);
    fc->pb = buf ? avio_alloc_context(buf, CLIP_AVIO_BUFFER, 1, o, NULL, clip_write, clip_seek) : NULL;
    if (!fc->pb) {
        av_free(buf);
        close(o->fd);
        o->fd = -1;
        /* The empty file just created is removed, so a later open with O_EXCL can succeed. */
        unlink(path);
        return -1;
    }
    /* Tells libavformat that pb belongs to the caller, which is why fw_clip_file_close frees it. */
    fc->flags |= AVFMT_FLAG_CUSTOM_IO;
    o->fileOpen = 1;
    return 0;
}

int fw_clip_file_close(OutputData* o, const char** step) {
    AVFormatContext* fc = o->formatContext;
    int r = 0;
    if (fc && fc->pb) {
        avio_flush(fc->pb);
        /* Write errors show up in pb->error only after the flush; the first error found is the one
           returned. */
        int flushError = fc->pb->error < 0 ? fc->pb->error : fw_fault_check(FW_FAULT_FLUSH);
        if (flushError < 0) {
            r = flushError;
            *step = "flushing the file";
        }
        /* The buffer is freed through pb first, because avio_context_free leaves it. */
        av_freep(&fc->pb->buffer);
        avio_context_free(&fc->pb);
    }
    if (o->fd >= 0) {
        /* On Linux the descriptor is gone even when close reports an error. */
        int closeError = close(o->fd) != 0 ? AVERROR(errno) : fw_fault_check(FW_FAULT_CLOSE);
        if (closeError < 0 && r == 0) {
            r = closeError;
            *step = "closing the file";
        }
        /* Cleared whatever close returned, so the descriptor is never closed twice. */
        o->fd = -1;
    }
    return r;
}
