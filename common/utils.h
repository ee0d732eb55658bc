// The base library's helpers in one include: strings, HTML entities, number
// conversions, date-time, files and paths, operating-system information.
// Each area lives in its own unit; include this header or the unit directly.
#pragma once
#if __has_include("strutils.h")
#include "strutils.h"
#endif
#if __has_include("htmlent.h")
#include "htmlent.h"
#endif
#if __has_include("convutils.h")
#include "convutils.h"
#endif
#if __has_include("dateutils.h")
#include "dateutils.h"
#endif
#if __has_include("fileutils.h")
#include "fileutils.h"
#endif
#if __has_include("osinfo.h")
#include "osinfo.h"
#endif
