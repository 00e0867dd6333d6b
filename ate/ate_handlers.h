/* Handlers that the dispatch tables of ate_dispatch.cpp name and that other
 * files of the agent provide: the setters (ate_setters.cpp), the device
 * checks (ate_checks.h), the radio bridge (ate_radio.h), the reset button
 * and LEDs (ate_button.h). A table row that holds null would answer
 * "error:" with "not available in this build: <name>".
 *
 * Contracts the dispatch relies on:
 * - setters take the value text, return ATE_SETTER_OK (0) or 1;
 * - ate_handler_t handlers return a handler result and write only into the
 *   output they are given (size bytes);
 * - the Kelvo_mfg adapters read their extra words only when count holds
 *   them. */
#ifndef ATE_HANDLERS_H
#define ATE_HANDLERS_H

#include "ate_button.h"
#include "ate_checks.h"
#include "ate_radio.h"
#include "ate_setters.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Factory parameter setters. */
int set_default_mac(const char *value);
int set_pincode(const char *value);
int set_SN(const char *value);
int set_WPA_PWD(const char *value);
int set_ssid(const char *value);
int set_Country(const char *value);
int set_Maxpower(const char *value);
int set_channel(const char *value);
int set_boot_wait(const char *value);
int set_wait_time(const char *value);
int set_WPS(const char *value);
int set_RFTestFlag(const char *value);
int set_ThroughputTestFlag(const char *value);
int set_FinishTestFlag(const char *value);
int set_BootWaitTestFlag(const char *value);
int set_MeshID(const char *value);
int set_MeshPW(const char *value);
int set_MeshGroupSn(const char *value);

/* Radio test bridge and LED test (same arguments as ateProcess). */
int qcaFun(int count, char **words, char *output, int size);
int ateWlctrl(int count, char **words, char *output, int size);
int ateLedTest(int count, char **words, char *output, int size);

/* Start-up of the radio bridge, the GPIO script and the reset button. */
int qca_fifo(void);
void run_gpio_conf(void);
void init_reset_button(void);

#ifdef __cplusplus
}
#endif

#endif
