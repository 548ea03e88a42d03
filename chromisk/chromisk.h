/* chromisk: per-pixel operations on single-precision images and an adaptive
 * Gaussian-mixture background model with shadow detection.
 *
 * Every function runs on the caller's thread and works only on the caller's
 * buffers. Reals are 32-bit IEEE floats; colour values are expected in [0, 1].
 */
#ifndef CHROMISK_CHROMISK_H
#define CHROMISK_CHROMISK_H

#include <stddef.h>
#include <stdint.h>

#if defined(_WIN32)
#if defined(CHROMISK_BUILDING)
#define CHROMISK_API __declspec(dllexport)
#else
#define CHROMISK_API __declspec(dllimport)
#endif
#else
#define CHROMISK_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Image header in the classic IplImage field order. Only width, height,
 * imageData and widthStep are read; the rest is there so the layout matches
 * headers that other code fills in. On a 32-bit build width sits at byte 40,
 * height at 44, imageData at 68 and widthStep at 72; on 64-bit the pointer
 * members grow and move what follows them. */
typedef struct _IplImage {
    int nSize;
    int ID;
    int nChannels;
    int alphaChannel;
    int depth;
    char colorModel[4];
    char channelSeq[4];
    int dataOrder;
    int origin;
    int align;
    int width;
    int height;
    void* roi;
    struct _IplImage* maskROI;
    void* imageId;
    void* tileInfo;
    int imageSize;
    char* imageData;
    int widthStep;
    int BorderMode[4];
    int BorderConst[4];
    char* imageDataOrigin;
} IplImage;

/* ---- Filters ---------------------------------------------------------- */

/* Separable Gaussian blur in place. The element at row r, column c is
 * image[r * rowStride + c * pixelStep] (strides count elements), so one
 * channel of an interleaved image can be blurred on its own; elements off
 * that grid are never touched. Samples outside the image count as zero.
 * Returns 0 when done (also for an empty image), 1 for a bad argument
 * (sigma not a finite number above 0, ksize even or below 1, negative sizes,
 * null image), 2 when the buffers cannot be allocated. On 1 and 2 the image
 * is left as it was. */
CHROMISK_API int applyGaussianBlur(float* image, int rows, int cols, int rowStride, int pixelStep, float sigma,
                                   int ksize);

/* Planar RGB to planar Y, Cb, Cr; six planes of width * height reals. */
CHROMISK_API void RGBtoYCbCr(int width, int height, const float* R, const float* G, const float* B, float* Y, float* Cb,
                             float* Cr);

/* The three functions below walk every image with the width and height of
 * the first one and each image's own widthStep. They do nothing unless every
 * image has data, is at least that large and has a row step that holds that
 * width. Real images hold floats, mask images bytes. */

/* Blends current into blended where the pixel has matched the background for
 * a while (its counter has run down to 0) and the mask byte is 0. counter
 * and blended are updated. */
CHROMISK_API void BackgroundBlend(const IplImage* current, const IplImage* background, IplImage* counter,
                                  const IplImage* mask, IplImage* blended, float threshold, int resetValue,
                                  int decrement, float alpha);

/* out = 2(ac + bd) / (a^2 + b^2 + c^2 + d^2), in [-1, 1]; -1 where all are 0. */
CHROMISK_API void BackgroundLighting(const IplImage* a, const IplImage* b, const IplImage* c, const IplImage* d,
                                     IplImage* out);

/* mask = 1 where (d - b)^2 + (c - a)^2 > threshold, else 0. */
CHROMISK_API void BackgroundEdgeMask(const IplImage* a, const IplImage* b, const IplImage* c, const IplImage* d,
                                     float threshold, IplImage* mask);

/* ---- Gaussian-mixture background model -------------------------------- */

typedef struct GaussianMode {
    float variance;
    float mean0;
    float mean1;
    float mean2;
    float weight;
} GaussianMode;

/* Channel values inside the model are in 0 ... 255. On a 32-bit build the
 * record is 100 bytes with the offsets noted; on 64-bit the two pointers
 * grow. */
typedef struct CvPixelBackgroundGMM {
    int32_t reserved;                /*  0: never written or read */
    float Tb;                        /*  4: background threshold (times a mode's variance) */
    float Tg;                        /*  8: fit threshold (times a mode's variance) */
    float TB;                        /* 12: weight of the modes that count as background */
    float initialVariance;           /* 16: variance of a new mode; 5x it is the ceiling */
    float brightnessLow;             /* 20 */
    float brightnessHigh;            /* 24 */
    float TbAtLow;                   /* 28 */
    float TbAtHigh;                  /* 32 */
    float varianceAtLow;             /* 36 */
    float varianceAtHigh;            /* 40 */
    float CT;                        /* 44: complexity reduction, prune = -alpha * CT */
    int32_t maxModes;                /* 48: 4 */
    unsigned char detectShadows;     /* 52 */
    float shadowRatioLow;            /* 56 */
    float shadowRatioHigh;           /* 60 */
    float chromaTolerance;           /* 64: fraction of 255 */
    unsigned char adaptive;          /* 68 */
    int32_t bands;                   /* 72: 3 */
    int32_t width;                   /* 76 */
    int32_t height;                  /* 80 */
    int32_t size;                    /* 84: width * height */
    GaussianMode* modes;             /* 88: size * maxModes records */
    unsigned char* modesUsed;        /* 92: modes in use per pixel */
    unsigned char replaceForeground; /* 96 */
} CvPixelBackgroundGMM;

/* Returns null when a size is not positive, width * height (or the mode
 * array's byte size) does not fit, or memory runs out. */
CHROMISK_API CvPixelBackgroundGMM* cvCreatePixelBackgroundGMM(
    int width, int height, float Tb, float Tg, float TB, float initialVariance, float CT, int detectShadows,
    float shadowRatioLow, float shadowRatioHigh, float chromaTolerance, float brightnessLow, float brightnessHigh,
    float TbAtLow, float TbAtHigh, float varianceAtLow, float varianceAtHigh, int adaptive);

/* Frees the model and clears *model; a null address or null model is ignored. */
CHROMISK_API void cvReleasePixelBackgroundGMM(CvPixelBackgroundGMM** model);

/* Seeds every pixel with one mode at the given colour. */
CHROMISK_API void
cvSetPixelBackgroundGMM(CvPixelBackgroundGMM* model, const float* plane0, const float* plane1, const float* plane2);

/* One frame: every array holds model->size elements. The planes may be
 * overwritten with the background colour of foreground pixels when shadow
 * detection and replaceForeground are on. Masks get 1 or 0 per pixel. */
CHROMISK_API void
cvUpdatePixelBackgroundGMM(CvPixelBackgroundGMM* model, float alpha, const unsigned char* slowMask, float* plane0,
                           float* plane1, float* plane2, unsigned char* foregroundMask, unsigned char* shadowMask);

/* The per-pixel step: 0 background, 2 foreground. */
CHROMISK_API int _cvUpdatePixelBackgroundGMM(ptrdiff_t firstMode, float x0, float x1, float x2,
                                             unsigned char* modesUsed, GaussianMode* modes, int maxModes, float alpha,
                                             float Tb, float TB, float Tg, float initialVariance, float prune);

/* Writes the means of modes[mode] scaled back to 0 ... 1 into *r0, *r1, *r2. */
CHROMISK_API void
_cvReplacePixelBackgroundGMM(ptrdiff_t mode, float* r0, float* r1, float* r2, const GaussianMode* modes);

/* 1 when the current values c look like a shadow on the background b (all in
 * 0 ... 255), else 2. */
CHROMISK_API int _cvRemoveShadowGMM(float shadowRatioLow, float shadowRatioHigh, float chromaTolerance, float c0,
                                    float c1, float c2, float b0, float b1, float b2);

#ifdef __cplusplus
}
#endif

#endif
