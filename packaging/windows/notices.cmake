# Writes the licence page and the notices of one architecture's installed
# tree from the version lists of the Debian sources it was built from:
#   cmake -DVERSION=2.3.0 -DARCHITECTURE=x86 -DGS_DLL=gsdll32.dll
#         -DGS_VERSIONS=<gsdll32.versions> -DLIB_VERSIONS=<versions.kept>
#         -DAGPL=<the AGPL's text> -DMINGW_VERSION=... -DGCC_VERSION=...
#         -DTEMPLATES=<this folder> -DOUTPUT=<folder> -P notices.cmake
# LIB_VERSIONS is empty for a tree without the image libraries. Every
# component of the DLL and of the image libraries must be in the lists: a
# notice without its version is no notice.
cmake_minimum_required(VERSION 3.25)
foreach(variable VERSION ARCHITECTURE GS_DLL GS_VERSIONS AGPL MINGW_VERSION GCC_VERSION TEMPLATES OUTPUT)
  if(NOT DEFINED ${variable} OR "${${variable}}" STREQUAL "")
    message(FATAL_ERROR "notices.cmake: ${variable} is not given")
  endif()
endforeach()

# source_version(LIST PACKAGE OUT): the version of PACKAGE in a version list.
function(source_version list package out)
  file(STRINGS ${list} lines REGEX "^${package} ")
  if(NOT lines)
    message(FATAL_ERROR "notices.cmake: ${package} is not in ${list}")
  endif()
  list(GET lines 0 line)
  string(REPLACE "${package} " "" version "${line}")
  set(${out} ${version} PARENT_SCOPE)
endfunction()

# padded(TEXT WIDTH OUT): TEXT and blanks up to WIDTH characters (one at least).
function(padded text width out)
  string(LENGTH "${text}" length)
  math(EXPR pad "${width} - ${length}")
  if(pad LESS 1)
    set(pad 1)
  endif()
  string(REPEAT " " ${pad} spaces)
  set(${out} "${text}${spaces}" PARENT_SCOPE)
endfunction()

# rows(LIST OUT ENTRY...): one table row per "Name|package|licence|folder".
function(rows list out)
  set(text "")
  foreach(entry ${ARGN})
    string(REPLACE "|" ";" fields "${entry}")
    list(GET fields 0 name)
    list(GET fields 1 package)
    list(GET fields 2 licence)
    list(GET fields 3 folder)
    source_version(${list} ${package} version)
    padded("${name}" 15 name)
    padded("${package} ${version}" 37 package)
    padded("${licence}" 22 licence)
    string(APPEND text "  ${name}${package}${licence}${folder}\n")
  endforeach()
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

rows(${GS_VERSIONS} GS_COMPONENTS
  "Ghostscript|ghostscript|AGPL-3+|ghostscript"
  "jbig2dec|jbig2dec|AGPL-3+|jbig2dec"
  "FreeType|freetype|FTL or GPL-2+|freetype"
  "Little CMS|lcms2|MIT|lcms2"
  "OpenJPEG|openjpeg2|BSD-2-clause|openjpeg"
  "libjpeg-turbo|libjpeg-turbo|IJG and BSD-3-clause|libjpeg-turbo"
  "libpng|libpng1.6|libpng-2.0|libpng"
  "zlib|zlib|Zlib|zlib")
if(LIB_VERSIONS)
  rows(${LIB_VERSIONS} LIB_COMPONENTS
    "libtiff|tiff|libtiff|libtiff"
    "libjpeg-turbo|libjpeg-turbo|IJG and BSD-3-clause|libjpeg-turbo"
    "libpng|libpng1.6|libpng-2.0|libpng"
    "zlib|zlib|Zlib|zlib")
else()
  set(LIB_COMPONENTS "  (none: this build has no image libraries)\n")
endif()

set(SOURCE_PACKAGES "")
foreach(list ${GS_VERSIONS} ${LIB_VERSIONS})
  file(STRINGS ${list} lines)
  foreach(line ${lines})
    string(APPEND SOURCE_PACKAGES "  ${line}\n")
  endforeach()
endforeach()
string(REPLACE "\n" ";" source_lines "${SOURCE_PACKAGES}")
list(REMOVE_DUPLICATES source_lines)
list(JOIN source_lines "\n" SOURCE_PACKAGES)

file(READ ${AGPL} AGPL)
file(MAKE_DIRECTORY ${OUTPUT})
foreach(name LICENSE THIRD-PARTY-NOTICES SOURCE-OFFER)
  configure_file(${TEMPLATES}/${name}.txt.in ${OUTPUT}/${name}.txt @ONLY NEWLINE_STYLE CRLF)
endforeach()
