#include "text_tap.h"

#include <cstdio>
#include <random>

namespace Nerix::Render {

std::string FreshMarkerPrefix() {
    std::random_device device;
    char text[32];
    std::snprintf(text, sizeof text, "\036nerix-%08x%08x:", device(), device());
    return text;
}

}  // namespace Nerix::Render
