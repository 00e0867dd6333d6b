/* Factory parameter setters: the helpers behind the setters of
 * ate_handlers.h (the setters themselves are declared there).
 *
 * Product-configuration setters write each key with the default-setting step
 * (set, record as factory default, stop at the first failure), then commit
 * the configuration and the factory area, then read back where the setter
 * verifies. Pass phrases and mesh passwords are masked in every log line.
 * Runs on the agent's thread. */
#ifndef ATE_SETTERS_H
#define ATE_SETTERS_H

#ifdef __cplusplus
extern "C" {
#endif

/* Largest BSS count per radio ("wlan0_maxbss") set_default_mac accepts. */
enum { ATE_MAX_BSS = 16 };

/* While (low nibble of mac[5]) + n - 1 > 15, advances mac by one, so that n
 * consecutive addresses share the high nibble. 0 on success; -1 (mac
 * unchanged) for n outside 0 to ATE_MAX_BSS. */
int align_mac_for_bss(unsigned char *mac, int n);

/* The default-setting step for key = value: logs it (value masked for a
 * secret key), sets it, records it as factory default; 0, or 1 after
 * logging "Failed to cfms_set_default_cfg(..)." */
int ate_default_step(const char *key, const char *value);

#ifdef __cplusplus
}
#endif

#endif
