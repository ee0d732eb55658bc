// The driver interface of halverethdrv: the ten exports over HalverethEstab.
#include "halverethestab.h"
#include "nbexports.h"

KOR_DRIVER_EXPORTS(HalverethEstab)
