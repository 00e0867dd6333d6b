/* Masking of secrets in the agent's echo and log lines.
 *
 * The Wi-Fi pass phrase (WPA_PW) and the mesh password (MeshPW) never reach
 * the log in the clear: in "NAME=value" (pair lists, factory reports, failed
 * pairs of a reply) and in "NAME value" (nvram set NAME value) the value is
 * replaced by ATE_MASK. Names match without regard to case and only as whole
 * words. A "=" value runs to the next ";WORD=" or the end of the text, so a
 * pass phrase holding ";" or spaces is masked whole; a spaced value is one
 * word, or a quoted stretch. */
#ifndef ATE_MASK_H
#define ATE_MASK_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

#define ATE_MASK "******"

/* Nonzero when name (whole, any case) is one whose value is a secret. */
int ate_is_secret_name(const char *name);

/* Copies text into out (size bytes, always terminated, cut to fit) with
 * secret values masked. */
void ate_mask_secrets(const char *text, char *out, size_t size);

#ifdef __cplusplus
}
#endif

#endif
