// The driver interface of veskdrv: the ten exports over VeskNB.
#include "nbexports.h"
#include "vesknb.h"

KOR_DRIVER_EXPORTS(VeskNB)
