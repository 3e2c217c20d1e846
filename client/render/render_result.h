// RenderResult's values. Only the engine sees this layout: a field added
// here changes no program built against the library. The engine fills one
// of these through detail::FieldsOf and hands the caller the RenderResult.
#ifndef NERIX_RENDER_RENDER_RESULT_H
#define NERIX_RENDER_RENDER_RESULT_H

#include <string>
#include <vector>

#include "nerix/render.h"

namespace nerix::detail {

struct RenderResultFields {
    RenderStatus status = RenderStatus::Ok;
    int pages = 0;      // pages delivered
    int pageCount = 0;  // the document's pages when known (PDF), else 0
    // Pages asked for that the interpreter did not draw, in order, and its
    // reason for the first of them.
    std::vector<int> missingPages;
    std::string missingReason;
    int serverExitCode = -1;  // when the server ended by exiting
    int serverSignal = 0;     // when it ended by a signal
    // The first PostScript error: the document's page it came on (0 when
    // none), its name and operator.
    int errorPage = 0;
    std::string errorName;
    std::string errorOperator;
    std::string message;
    // Usage, refused from the options alone before anything ran.
    bool optionsRefused = false;
};

}  // namespace nerix::detail

#endif
