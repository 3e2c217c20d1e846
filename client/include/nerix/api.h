/* NERIX_API marks the functions of the C interface (nerix/client_c.h,
 * nerix/render_c.h) that the client DLL exports on Windows.
 *
 * Building nerix-client.dll (NERIX_BUILDING_DLL) they are exported; a program
 * that includes the headers imports them from the DLL, which lets the
 * compiler call through the import table directly. A program that links the
 * static library on Windows defines NERIX_STATIC (the build tree's
 * nerix_client target does it for its users). Elsewhere the shared library's
 * version script decides what is seen, and the mark is empty.
 */
#ifndef NERIX_API_H
#define NERIX_API_H

#if defined(_WIN32) && defined(NERIX_BUILDING_DLL)
#define NERIX_API __declspec(dllexport)
#elif defined(_WIN32) && !defined(NERIX_STATIC)
#define NERIX_API __declspec(dllimport)
#else
#define NERIX_API
#endif

#endif
