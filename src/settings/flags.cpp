// The process-wide flags; the entry fills them from the settings at start.
#include "settings.h"

namespace Nerix {

unsigned char EnableLoggingFlag = 0, Pdf13Flag = 0;

}  // namespace Nerix
