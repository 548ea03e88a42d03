/* framewell_run: opens a URI with framewell, polls frames for a while,
 * optionally records clips, and prints what it got. Also cuts and joins
 * clips. Written against the public C header only. */
#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>

#include "framewell/framewell.h"
#include "platform/camtrove/camtrove.h"

static void usage(FILE* to) {
    fprintf(to, "usage:\n"
                "  framewell_run [options] URI\n"
                "    --seconds S        poll for S seconds (default 3)\n"
                "    --poll-ms MS       time between polls (default 100)\n"
                "    --view WxH         requested view size, 1 to 16384 a side (default 640x480)\n"
                "    --record PREFIX    record the frames into clips PREFIX<sec>-<usec>.mp4\n"
                "    --fake-camera NAME:WxH:MS  add a stand-in camera (URI device:0:NAME)\n"
                "  framewell_run --cameras\n"
                "  framewell_run cut INPUT OUTPUT START_MS END_MS\n"
                "  framewell_run join OUTPUT START_MS END_MS INPUT[@OFFSET_MS] ...\n"
                "  framewell_run --help | -h\n"
                "Times are whole milliseconds from 0 to 2147483647; OUTPUT must not exist.\n"
                "Exit status: 0 done, 1 failed, 2 no frame delivered, 64 a bad argument.\n");
}

/* A bad command line: what is wrong, and status 64. */
static int bad_argument(const char* format, const char* text) {
    /* The format must hold exactly one %s, which receives text; callers pass either the offending
       argument or a fixed word such as "cut". Returning 64 lets a caller end with return
       bad_argument(...), while output_is_new uses it only for the message and drops the value. */
    fputs("framewell_run: ", stderr);
    fprintf(stderr, format, text);
    fputs(" (framewell_run --help shows the usage)\n", stderr);
    return 64;
}

/* The log callback passed to open_stream, create_sub_clip and create_clip; each message goes to
   stderr after its level, as in "[2] text", and the function returns 0 in every case. */
static int print_log(int level, const char* text) {
    fprintf(stderr, "[%d] %s\n", level, text);
    return 0;
}

/* Uses the monotonic clock so changes to the wall clock do not stretch or cut the polling window
   of run_stream; 12 s and 500000000 ns come back as 12.5. */
static double now_s(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + t.tv_nsec / 1e9;
}

static void sleep_ms(long ms) {
    /* tv_nsec must stay below one billion, so the milliseconds are split: 1250 becomes 1 s and
       250000000 ns. nanosleep's result is not checked, so a signal can end the sleep early. */
    struct timespec t = {ms / 1000, (ms % 1000) * 1000000L};
    nanosleep(&t, NULL);
}

static long file_size(const char* path) {
    struct stat st;
    return stat(path, &st) == 0 ? (long)st.st_size : -1;
}

#define MAX_CLIPS 64

/* Opens the stream, polls it until the time is up or the stream ends, then closes it and prints a
   summary. Returns 1 when the stream cannot be opened, 0 when at least one frame arrived and 2
   when none did. */
static int run_stream(const char* uri, double seconds, long pollMs, int viewW, int viewH, const char* prefix) {
    StreamData* s = open_stream(uri, viewW, viewH, prefix ? prefix : "", prefix != NULL, print_log);
    if (!s) {
        fprintf(stderr, "could not open the stream\n");
        return 1;
    }
    printf("processing size: %dx%d\n", get_proc_width(s), get_proc_height(s));
    long frames = 0, nulls = 0;
    int ended = 0, viewPixels = 0, gotViewW = 0, gotViewH = 0;
    int64_t firstTs = 0, lastTs = 0;
    char* clips[MAX_CLIPS];
    int clipCount = 0;
    double start = now_s();
    /* The limit is tested before each poll, and the elapsed time includes each sleep, so --seconds
       0 polls nothing and returns 2, while the defaults of 3 s and 100 ms give roughly 30 polls. */
    while (now_s() - start < seconds) {
        FrameData* f = get_new_frame(s);
        if (!f) {
            nulls++;
        } else if (!f->procPixels) {
            ended = 1;
            free_frame_data(&f);
            break;
        } else {
            if (frames == 0) firstTs = f->timestamp;
            lastTs = f->timestamp;
            frames++;
            viewPixels = f->viewPixels != NULL;
            gotViewW = f->viewWidth;
            gotViewH = f->viewHeight;
            /* Each name is compared with every one kept so far, and a new one is copied because
               the frame and its name are freed on the next line. */
            if (f->clipName) {
                int known = 0;
                for (int i = 0; i < clipCount; i++)
                    known |= strcmp(clips[i], f->clipName) == 0;
                if (!known && clipCount < MAX_CLIPS) clips[clipCount++] = strdup(f->clipName);
            }
            free_frame_data(&f);
        }
        sleep_ms(pollMs);
    }
    float requestFps = 0, captureFps = 0;
    get_fps_info(s, &requestFps, &captureFps);
    /* Freed before the clip files are measured, so each size is that of the closed file; a name
       whose file is then absent is reported as removed with no frame written. */
    free_stream_data(&s); /* closes the clip */
    printf("frames delivered: %ld\n", frames);
    printf("empty polls: %ld\n", nulls);
    printf("view size: %dx%d (%s)\n", gotViewW, gotViewH, viewPixels ? "own pixels" : "same as processing");
    printf("timestamps: %lld .. %lld ms\n", (long long)firstTs, (long long)lastTs);
    printf("rates: requests %.2f/s, captures %.2f/s\n", requestFps, captureFps);
    printf("stream ended: %s\n", ended ? "yes" : "no");
    printf("clip files: %d\n", clipCount);
    for (int i = 0; i < clipCount; i++) {
        long size = file_size(clips[i]);
        if (size >= 0)
            printf("  %s (%ld bytes)\n", clips[i], size);
        else
            printf("  %s (removed: no frame written)\n", clips[i]);
        free(clips[i]);
    }
    return frames > 0 ? 0 : 2;
}

/* Splits the spec at its first colon: the name before it must be at most 255 bytes and the rest
   must scan as WxH:MS, so "cam:320x240:40" gives name "cam", 320 by 240, 40 ms. Returns -1 for a
   bad spec and otherwise what ctvScriptAddDevice returns; main treats any negative result as a bad
   argument. */
static int add_fake_camera(const char* spec) {
    char name[256];
    int w, h, ms;
    const char* colon = strchr(spec, ':');
    if (!colon || (size_t)(colon - spec) >= sizeof name || sscanf(colon + 1, "%dx%d:%d", &w, &h, &ms) != 3) return -1;
    memcpy(name, spec, (size_t)(colon - spec));
    name[colon - spec] = '\0';
    return ctvScriptAddDevice(name, w, h, ms);
}

/* A time in ms: decimal digits only, 0 up to the largest 32-bit value. */
static int parse_ms(const char* text, const char* what, int* out) {
    char* end = NULL;
    errno = 0;
    /* A leading digit is required so that a sign or a leading space, which strtoll would accept,
       is refused; without one, v is -1 and end stays NULL, and either fails the test below. errno
       is cleared first so ERANGE refers to this conversion; "2147483648" passes strtoll but
       exceeds INT_MAX. */
    long long v = text[0] >= '0' && text[0] <= '9' ? strtoll(text, &end, 10) : -1;
    if (!end || *end != '\0' || errno == ERANGE || v < 0 || v > INT_MAX) {
        fprintf(stderr, "framewell_run: %s must be a whole number of milliseconds from 0 to %d, not \"%s\"\n", what,
                INT_MAX, text);
        return -1;
    }
    *out = (int)v;
    return 0;
}

/* A size WxH, each side decimal digits from 1 to FW_RUN_MAX_SIDE. */
#define FW_RUN_MAX_SIDE 16384
/* Parses both sides in one loop: for "640x480" the first strtol stops at 'x', which is consumed
   only when k is 0, and the second stops at the end. "0x480" fails the range test, "640X480" the
   separator test and "640x480px" the final check. */
static int parse_size(const char* text, int* w, int* h) {
    const char* p = text;
    long side[2];
    for (int k = 0; k < 2; k++) {
        if (*p < '0' || *p > '9') return -1;
        char* end;
        errno = 0;
        side[k] = strtol(p, &end, 10);
        if (errno == ERANGE || side[k] < 1 || side[k] > FW_RUN_MAX_SIDE) return -1;
        p = end;
        if (k == 0 && *p++ != 'x') return -1;
    }
    if (*p != '\0') return -1;
    *w = (int)side[0];
    *h = (int)side[1];
    return 0;
}

/* A number of seconds: a finite decimal number, 0 or more. */
static int parse_seconds(const char* text, double* out) {
    char* end = NULL;
    double v = strtod(text, &end);
    /* !(v >= 0) also refuses NaN, and the 1e9 limit refuses infinity; strtod accepts forms such as
       "1.5" and "2e1". */
    if (end == text || *end != '\0' || !(v >= 0) || v > 1e9) return -1;
    *out = v;
    return 0;
}

/* The outputs of cut and join are new files: framewell never replaces one. */
static int output_is_new(const char* path) {
    /* lstat, so a symbolic link counts as an existing output even when its target is missing. Any
       lstat failure is taken as a new path. The message goes out through bad_argument, and the
       caller returns 64. */
    struct stat st;
    if (lstat(path, &st) != 0) return 1;
    bad_argument("OUTPUT \"%s\" exists; framewell never replaces a file", path);
    return 0;
}

static int start_before_end(int startMs, int endMs, const char* startText) {
    if (startMs <= endMs) return 1;
    fprintf(stderr, "framewell_run: START_MS %s is after END_MS %d (framewell_run --help shows the usage)\n", startText,
            endMs);
    return 0;
}

int main(int argc, char** argv) {
    for (int i = 1; i < argc; i++)
        if (strcmp(argv[i], "--help") == 0 || strcmp(argv[i], "-h") == 0) {
            usage(stdout);
            return 0;
        }
    if (argc >= 2 && strcmp(argv[1], "cut") == 0) {
        if (argc != 6) return bad_argument("%s takes INPUT OUTPUT START_MS END_MS", "cut");
        int startMs, endMs;
        if (parse_ms(argv[4], "START_MS", &startMs) < 0 || parse_ms(argv[5], "END_MS", &endMs) < 0) return 64;
        if (!start_before_end(startMs, endMs, argv[4]) || !output_is_new(argv[3])) return 64;
        int r = create_sub_clip(argv[2], argv[3], startMs, endMs, print_log);
        printf("create_sub_clip: %d\n", r);
        if (r == 0) printf("  %s (%ld bytes)\n", argv[3], file_size(argv[3]));
        return r == 0 ? 0 : 1;
    }
    if (argc >= 2 && strcmp(argv[1], "join") == 0) {
        /* Five arguments come before the inputs, so an argc of 6 or more guarantees one input:
           "join out.mp4 0 5000 a.mp4 b.mp4@2000" has argc 7 and n 2. */
        if (argc < 6) return bad_argument("%s takes OUTPUT START_MS END_MS INPUT[@OFFSET_MS] ...", "join");
        int startMs, endMs;
        if (parse_ms(argv[3], "START_MS", &startMs) < 0 || parse_ms(argv[4], "END_MS", &endMs) < 0) return 64;
        if (!start_before_end(startMs, endMs, argv[3])) return 64;
        int n = argc - 5;
        /* Parallel arrays indexed like the inputs; calloc zeroes offsets, so an input without @
           gets offset 0. Status 70 is returned when an allocation fails. */
        const char** paths = calloc((size_t)n, sizeof *paths);
        int* offsets = calloc((size_t)n, sizeof *offsets);
        char** copies = calloc((size_t)n, sizeof *copies);
        if (!paths || !offsets || !copies) return 70;
        int bad = 0;
        for (int i = 0; i < n; i++) {
            copies[i] = strdup(argv[5 + i]);
            if (!copies[i]) return 70;
            char* at = strrchr(copies[i], '@');
            if (at) {
                *at = '\0';
                bad |= parse_ms(at + 1, "OFFSET_MS", &offsets[i]) < 0;
            }
            paths[i] = copies[i];
        }
        bad = bad || !output_is_new(argv[2]);
        int r = bad ? -1 : create_clip(n, paths, offsets, startMs, endMs, argv[2], print_log);
        if (!bad) printf("create_clip: %d\n", r);
        if (r == 0) printf("  %s (%ld bytes)\n", argv[2], file_size(argv[2]));
        for (int i = 0; i < n; i++)
            free(copies[i]);
        free(copies);
        free(paths);
        free(offsets);
        if (bad) return 64;
        return r == 0 ? 0 : 1;
    }
    double seconds = 3;
    long pollMs = 100;
    int viewW = 640, viewH = 480;
    const char *prefix = NULL, *uri = NULL;
    int listCameras = 0;
    for (int i = 1; i < argc; i++) {
        const char* a = argv[i];
        /* A value is taken from the next argument whatever it looks like, so "--record -x" records
           with prefix "-x". */
        int takesValue = strcmp(a, "--seconds") == 0 || strcmp(a, "--poll-ms") == 0 || strcmp(a, "--view") == 0 ||
                         strcmp(a, "--record") == 0 || strcmp(a, "--fake-camera") == 0;
        if (takesValue && i + 1 >= argc) return bad_argument("%s needs a value", a);
        const char* v = takesValue ? argv[++i] : NULL;
        if (strcmp(a, "--seconds") == 0) {
            if (parse_seconds(v, &seconds) < 0)
                return bad_argument("--seconds takes a number of seconds from 0 on, not \"%s\"", v);
        } else if (strcmp(a, "--poll-ms") == 0) {
            int ms;
            if (parse_ms(v, "--poll-ms", &ms) < 0) return 64;
            pollMs = ms;
        } else if (strcmp(a, "--view") == 0) {
            if (parse_size(v, &viewW, &viewH) < 0)
                return bad_argument("--view takes WIDTHxHEIGHT, each from 1 to 16384, not \"%s\"", v);
        } else if (strcmp(a, "--record") == 0)
            prefix = v;
        else if (strcmp(a, "--fake-camera") == 0) {
            if (add_fake_camera(v) < 0) return bad_argument("--fake-camera takes NAME:WxH:MS, not \"%s\"", v);
        } else if (strcmp(a, "--cameras") == 0)
            listCameras = 1;
        else if (a[0] == '-' && a[1] != '\0')
            return bad_argument("unknown option \"%s\"", a);
        else if (uri) {
            fprintf(stderr, "framewell_run: a second URI \"%s\" (the first is \"%s\"; one stream at a time)\n", a, uri);
            return 64;
        } else
            uri = a;
    }
    /* Listing cameras ends the run only when no URI was given; with one, the stream is polled
       afterwards. Each name is printed in the device:INDEX:NAME form that a URI uses. */
    if (listCameras) {
        int n = get_local_camera_count();
        printf("cameras: %d\n", n);
        for (int i = 0; i < n; i++)
            printf("  device:%d:%s\n", i, get_local_camera_name(i));
        if (!uri) return 0;
    }
    if (!uri) {
        fprintf(stderr, "framewell_run: no URI given\n");
        usage(stderr);
        return 64;
    }
    return run_stream(uri, seconds, pollMs, viewW, viewH, prefix);
}
