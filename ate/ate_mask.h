/* Masking of secrets in the agent's echo and log lines.
 *
 * The Wi-Fi pass phrase (WPA_PW) and the mesh password (MeshPW) never reach
 * the log in the clear: in "NAME=value" (pair lists, factory reports, failed
 * pairs of a reply) and in "NAME value" (nvram set NAME value) the value is
 * replaced by ATE_MASK. Names match without regard to case and only as whole
 * words. A "=" value runs to the next ";WORD=" or the end of the text, so a
 * pass phrase holding ";" or spaces is masked whole; a spaced value is one
 * word, or a quoted stretch.
 *
 * A stored pass phrase may itself hold ";WORD=" (pw;Z=x), which ends a "="
 * value early; so the echoes are also masked by value: every occurrence of
 * the stored pass phrases is replaced by ATE_MASK, whatever surrounds it. */
#ifndef ATE_MASK_H
#define ATE_MASK_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

#define ATE_MASK "******"

/* Where the pass phrases are stored, and the room they are read into by the
 * factory report and by the echo's masking alike (a longer one is cut to the
 * same text in both). */
#define ATE_SECRET_KEY_WPA "wlan0.0_bss_wpapsk_key" /* configuration store */
#define ATE_SECRET_KEY_MESH "KV_MESH_KEY"           /* factory settings area */
enum { ATE_SECRET_SIZE = 128 };

/* Nonzero when name (whole, any case) is one whose value is a secret. */
int ate_is_secret_name(const char *name);

/* Copies text into out (size bytes, always terminated, cut to fit) with
 * secret values masked. */
void ate_mask_secrets(const char *text, char *out, size_t size);

/* The same, and every occurrence of each of the count values (the stored
 * pass phrases; empty ones and null are skipped) masked too; where two
 * values match at one place the longer one is masked. */
void ate_mask_with_values(const char *text, const char *const *values, size_t count, char *out,
                          size_t size);

#ifdef __cplusplus
}
#endif

#endif
