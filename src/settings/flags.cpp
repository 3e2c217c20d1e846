// The process-wide flags; the entry fills them from the settings at start.
#include "settings.h"

unsigned char EnableLoggingFlag = 0, Pdf13Flag = 0;
