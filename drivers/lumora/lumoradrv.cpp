// The driver interface of lumoradrv: the ten exports over LumoraNB.
#include "lumoranb.h"
#include "nbexports.h"

KOR_DRIVER_EXPORTS(LumoraNB)
