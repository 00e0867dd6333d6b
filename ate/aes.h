/* AES block cipher (FIPS-197) for 128-, 192- and 256-bit keys, table driven,
 * and CBC over whole blocks.
 *
 * The lookup tables are computed once per process on the first key expansion
 * (thread-safe) and never change afterwards. A schedule is a plain record the
 * caller owns; it holds key material, so callers clear it when done
 * (aes_schedule_wipe). No function allocates, and none reports errors: a bad
 * key size leaves the schedule as it was. */
#ifndef ATE_AES_H
#define ATE_AES_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum { AES_BLOCK_SIZE = 16, AES_SCHEDULE_WORDS = 64 };

/* Expanded key: encryption and decryption round keys (big-endian words, as in
 * FIPS-197) and the number of rounds (10, 12 or 14). */
typedef struct aes_key_schedule {
    uint32_t erk[AES_SCHEDULE_WORDS];
    uint32_t drk[AES_SCHEDULE_WORDS];
    int nr;
} aes_key_schedule;

/* Expands key (bits / 8 bytes) into schedule. bits is 128, 192 or 256; any
 * other value leaves schedule untouched. */
void aes_set_key(aes_key_schedule *schedule, const uint8_t *key, int bits);

/* One 16-byte block; input and output may be the same block. */
void aes_encrypt(const aes_key_schedule *schedule, const uint8_t input[16], uint8_t output[16]);
void aes_decrypt(const aes_key_schedule *schedule, const uint8_t input[16], uint8_t output[16]);

/* CBC over length bytes in steps of 16; a final step of fewer than 16 bytes
 * still reads and writes a whole block, so both areas must hold length
 * rounded up to 16. No padding is added. iv is updated in place and ends
 * holding the last ciphertext block. input and output may be the same
 * buffer. length 0 touches nothing. */
void aes_cbc_encrypt(const aes_key_schedule *schedule, uint8_t iv[16], const uint8_t *input,
                     uint8_t *output, size_t length);
void aes_cbc_decrypt(const aes_key_schedule *schedule, uint8_t iv[16], const uint8_t *input,
                     uint8_t *output, size_t length);

/* Clears a schedule so that no round keys stay behind on the stack. */
void aes_schedule_wipe(aes_key_schedule *schedule);

#ifdef __cplusplus
}
#endif

#endif
