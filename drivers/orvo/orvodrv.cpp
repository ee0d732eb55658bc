// The driver interface of orvodrv: the ten exports over OrvoNB.
#include "nbexports.h"
#include "orvonb.h"

KOR_DRIVER_EXPORTS(OrvoNB)
