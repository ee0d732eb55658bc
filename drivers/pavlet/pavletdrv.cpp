// The driver interface of pavletdrv: the ten exports over PavletNB.
#include "nbexports.h"
#include "pavletnb.h"

KOR_DRIVER_EXPORTS(PavletNB)
