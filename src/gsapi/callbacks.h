// The functions the interpreter calls: its three standard streams and the ten
// callbacks of the display device. Each has exactly the signature and calling
// convention the library declares for its slot, and each only passes the
// event on to the host.
//
// Traps:
// - The host hands the interpreter the first layout of the display record
//   (version 1.0, ten callbacks). Later versions only append members, and the
//   interpreter recognises the version by the record's size. Only a client
//   that asked for bands gets the third layout (version 3.0): with it a
//   memory request the host declines switches the device to rectangle
//   requests, where with the first the page would fail.
// - In the third layout display_memalloc takes a size_t, which is wider than
//   the first layout's unsigned long on 64-bit Windows: each layout has its
//   own function.
// - The interpreter's standard input is always at its end: all input comes
//   through the string run, never through a read.
// - Standard error goes into the same output ring as standard output, with
//   nothing to tell the two apart, and both always report all text written:
//   text the client does not take in time is lost, but the interpreter must
//   not see a failed write and stop.
#ifndef NERIX_GSAPI_CALLBACKS_H
#define NERIX_GSAPI_CALLBACKS_H

#include "entry_points.h"

namespace Nerix {

typedef struct display_callback_v1_s DisplayCallbackRecord;
typedef display_callback BandingDisplayCallbackRecord;

// Fills the record with the display callbacks below.
void FillDisplayCallback(DisplayCallbackRecord &record);
// The same callbacks with those of bands (rectangle requests).
void FillBandingDisplayCallback(BandingDisplayCallbackRecord &record);

int NERIX_GSAPI_CALL HostStdin(void *callerHandle, char *buffer, int length);
int NERIX_GSAPI_CALL HostStdout(void *callerHandle, const char *text, int length);
int NERIX_GSAPI_CALL HostStderr(void *callerHandle, const char *text, int length);

int display_open(void *handle, void *device);
int display_preclose(void *handle, void *device);
int display_close(void *handle, void *device);
int display_presize(void *handle, void *device, int width, int height, int raster, unsigned int format);
int display_size(void *handle, void *device, int width, int height, int raster, unsigned int format,
                 unsigned char *image);
int display_sync(void *handle, void *device);
int display_page(void *handle, void *device, int copies, int flush);
int display_update(void *handle, void *device, int x, int y, int w, int h);
void *display_memalloc(void *handle, void *device, unsigned long size);
int display_memfree(void *handle, void *device, void *memory);
void *display_memalloc_sized(void *handle, void *device, size_t size);
int display_adjust_band_height(void *handle, void *device, int bandHeight);
int display_rectangle_request(void *handle, void *device, void **memory, int *ox, int *oy, int *raster,
                              int *planeRaster, int *x, int *y, int *w, int *h);

}  // namespace Nerix

#endif
