// The functions the interpreter calls: its three standard streams and the ten
// callbacks of the display device. Each has exactly the signature and calling
// convention the library declares for its slot, and each only passes the
// event on to the host.
//
// Traps:
// - The host hands the interpreter the first layout of the display record
//   (version 1.0, ten callbacks). Later versions only append members, and the
//   interpreter recognises the version by the record's size.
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

// Fills the record with the display callbacks below.
void FillDisplayCallback(DisplayCallbackRecord &record);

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

}  // namespace Nerix

#endif
