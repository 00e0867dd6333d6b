/* The product's face over the platform's logger (platform/inc/log.h). The
 * logger keeps the names the product has always used (the PROD_DBG_* levels
 * and macros, prod_debug, get_dbg_level, prod_hexdump, prod_dbg_reload), so
 * this header only hands them on: product code includes it, the platform
 * includes log.h and nothing of the product. */
#ifndef PROD_COMMON_DEBUG_H
#define PROD_COMMON_DEBUG_H

#include "log.h"

#endif
