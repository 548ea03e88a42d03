/* camtrove stand-in: the camera-capture calls framewell uses, over scripted
 * devices instead of real cameras.
 *
 * Pictures are written whole into the caller's memory, planes packed one
 * after the other without row padding (FFmpeg's layout with alignment 1),
 * in the pixel format ctvGetPixelFormat () gives (an AV_PIX_FMT_* number).
 */
#ifndef PLATFORM_CAMTROVE_CAMTROVE_H
#define PLATFORM_CAMTROVE_CAMTROVE_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define CTV_API __attribute__((visibility("default")))
#else
#define CTV_API
#endif

typedef struct ctvHandle ctvHandle;
/* (level, text), as framewell's LogCallback. */
typedef int (*ctvLogCallback)(int level, const char* text);

/* ---- the library's calls -------------------------------------------------- */

/* 0 turns the library's own messages off. */
CTV_API void ctvSetVerbose(int verbose);
/* A handle, or null when the library cannot start. */
CTV_API ctvHandle* ctvNew(ctvLogCallback log, const char* clipPrefix);
/* Opens camera index at about width x height; nonzero on success. */
CTV_API int ctvSetupDevice(ctvHandle* handle, int index, int width, int height);
/* Picture size the opened camera delivers (0 when not open). */
CTV_API int ctvGetWidth(ctvHandle* handle, int index);
CTV_API int ctvGetHeight(ctvHandle* handle, int index);
/* Pixel format of every picture the library delivers. */
CTV_API int ctvGetPixelFormat(void);
/* With wait 1 and whole 1: waits for the next picture, writes it whole into
 * destination and gives nonzero, or gives 0 when none came in time (or the
 * camera is not open). Other argument values give 0. */
CTV_API int ctvGetPixels(ctvHandle* handle, int index, unsigned char* destination, int wait, int whole);
CTV_API void ctvStopDevice(ctvHandle* handle, int index);
CTV_API void ctvDelete(ctvHandle* handle);
/* Number of cameras and the name of one (null for a bad index). */
CTV_API int ctvListDevices(void);
CTV_API const char* ctvGetDeviceName(int index);

/* ---- scripting the stand-in (tests and tools) ------------------------------ */

/* Removes every device and restores the defaults: no devices, pixel format
 * YUV 4:2:0 (AV_PIX_FMT_YUV420P), free-running, 1000 ms picture wait. */
CTV_API void ctvScriptReset(void);
/* Adds a device with the picture size it delivers (whatever is asked in
 * ctvSetupDevice) and, when free-running, the time between pictures. Gives
 * the new index, -1 when the name is null. */
CTV_API int ctvScriptAddDevice(const char* name, int width, int height, int periodMs);
CTV_API void ctvScriptSetPixelFormat(int pixelFormat);
/* Bytes of one picture of a device in the current pixel format. */
CTV_API size_t ctvScriptFrameSize(int index);
/* How long ctvGetPixels waits for a picture before it gives 0. */
CTV_API void ctvScriptSetTimeoutMs(int timeoutMs);
/* Free-running devices (step 0) make a picture every period, each one filled
 * with a grey level that counts pictures (0, 1, 2, ... modulo 256).
 * Step mode (1): ctvGetPixels waits until ctvScriptFeed gives it a picture. */
CTV_API void ctvScriptSetStepMode(int step);
/* Called in ctvGetPixels's thread with the fed time just before a fed
 * picture is handed out (a test points it at its fake clock). */
CTV_API void ctvScriptSetTimeHook(void (*hook)(void* ctx, int64_t timeMs), void* ctx);
/* Step mode: hands one picture with its time to the device's next
 * ctvGetPixels and waits until the reader has taken it and asked for the
 * next one (or the device was stopped, or waitMs passed). size must be
 * ctvScriptFrameSize (index); a null picture is filled with grey level
 * (timeMs & 255). 1 when taken and the reader is back waiting, 0 otherwise. */
CTV_API int ctvScriptFeed(int index, const unsigned char* picture, size_t size, int64_t timeMs, int waitMs);
/* Step mode: makes the device's waiting ctvGetPixels give 0 once (as when
 * no picture came in time) and waits like ctvScriptFeed. */
CTV_API int ctvScriptFeedTimeout(int index, int waitMs);
/* Pictures handed out by a device since it was added. */
CTV_API long ctvScriptDelivered(int index);
/* Whether a device is open (between ctvSetupDevice and ctvStopDevice). */
CTV_API int ctvScriptIsOpen(int index);

#ifdef __cplusplus
}
#endif

#endif /* PLATFORM_CAMTROVE_CAMTROVE_H */
