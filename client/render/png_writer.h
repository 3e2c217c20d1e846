#ifndef NERIX_RENDER_PNG_WRITER_H
#define NERIX_RENDER_PNG_WRITER_H

#include <string>

#include "nerix/client.h"

// Writes the page as a 24-bit RGB PNG; false (with a reason) on failure.
bool WritePagePng(const nerix::Page &page, const std::string &path, int resolution, std::string *error);

#endif
