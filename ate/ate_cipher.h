/* The message cipher of the test station protocol: AES-128-CBC under the
 * shared key ate_message_key, from an all-zero IV for every message, without
 * padding (callers pad with zero bytes).
 *
 * ate_message_key is a setting, provisioned in a root-only file
 * (ATE_MESSAGE_KEY_FILE below the router root, mode 0600 or stricter) that
 * holds either the 16 key bytes themselves or 32 hexadecimal digits, each
 * optionally followed by one line end. The key stays in this module; nothing
 * logs it. */
#ifndef ATE_CIPHER_H
#define ATE_CIPHER_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define ATE_MESSAGE_KEY_FILE "/etc/ate/message.key"
enum { ATE_KEY_SIZE = 16 };

typedef enum {
    ATE_KEY_OK = 0,
    ATE_KEY_MISSING,     /* no such file */
    ATE_KEY_UNREADABLE,  /* cannot be opened or read */
    ATE_KEY_NOT_PRIVATE, /* not a regular file of this user, or open to group/others */
    ATE_KEY_BAD_LENGTH,  /* neither 16 bytes nor 32 hexadecimal digits */
    ATE_KEY_RESULT_NUM
} ate_key_result_t;

/* Text of a result, for log lines. */
const char *ate_key_result_str(ate_key_result_t result);

/* Parses key material as kept in a key file (16 raw bytes or 32 hexadecimal
 * digits, each optionally followed by "\n" or "\r\n") into key. */
ate_key_result_t ate_key_parse(const uint8_t *data, size_t length, uint8_t key[ATE_KEY_SIZE]);

/* Reads and checks the key file at path (already below the root) and makes
 * it the message key. On failure the message key stays as it was. */
ate_key_result_t ate_message_key_load(const char *path);

/* Makes key the message key (tests, tools). */
void ate_message_key_set(const uint8_t key[ATE_KEY_SIZE]);

/* Nonzero once a message key is set. */
int ate_message_key_ready(void);

/* Encrypts/decrypts length bytes (a final partial block still reads and
 * writes 16 bytes, see aes_cbc_encrypt) under the message key from a zero IV.
 * 0 on success; -1 without touching output when no message key is set.
 * input and output may be the same buffer. */
int AesCbcEncrypt128(const uint8_t *input, uint8_t *output, size_t length);
int AesCbcDecrypt128(const uint8_t *input, uint8_t *output, size_t length);

#ifdef __cplusplus
}
#endif

#endif
