/*
 * Encrypts and decrypts AES blocks with precomputed round tables and chains them in CBC mode.
 * aes_set_key expands a key into round keys for both directions, and one shared routine then runs
 * the rounds of either, given the matching keys, tables, S-box and row step. The tables are one
 * process-wide object, built under a once flag by the first call that asks for them and only read
 * afterwards. A schedule must be filled by aes_set_key before use, because the block functions
 * take the round count from it.
 */
#include "aes.h"

#include <string.h>

#include <mutex>

namespace
{

/* Lookup tables: S-box and inverse, forward and reverse round tables
 * (SubBytes/InvSubBytes combined with MixColumns/InvMixColumns, one table per
 * row position), round constants. Written once under g_tables_once. */
struct aes_tables {
    uint8_t fsb[256];
    uint8_t rsb[256];
    uint32_t ft[4][256];
    uint32_t rt[4][256];
    uint32_t rcon[10];
};

aes_tables g_tables;
std::once_flag g_tables_once;

inline uint32_t rotr8(uint32_t w)
{
    return (w >> 8) | (w << 24);
}

// Doubles a field element: when the shift pushes out the top bit, the result is reduced with 0x1B.
// So 0x57 gives 0xAE, and 0x80 gives 0x1B.
inline uint8_t xtime(uint8_t x)
{
    return (uint8_t)((x << 1) ^ ((x & 0x80) ? 0x1B : 0x00));
}

void aes_tables_build()
{
    aes_tables &t = g_tables;
    uint8_t pow[256], log[256];

    /* Powers and logarithms of the generator 3 in GF(2^8). */
    uint8_t x = 1;
    // The powers of 3 repeat after 255 steps, so the last pass (i = 255) sees x = 1 again and
    // overwrites log[1] = 0 with 255. The inverse lookup below then reads pow[0] for 1 and stays
    // within 0 to 254. log[0] is never written.
    for (int i = 0; i < 256; i++) {
        pow[i] = x;
        log[x] = (uint8_t)i;
        x = (uint8_t)(x ^ xtime(x));
    }
    // Multiplies by adding logarithms modulo 255; 3 times 3 is pow[1 + 1] = 5. Zero has no
    // logarithm and must be caught first.
    auto mul = [&](uint8_t a, uint8_t b) -> uint8_t {
        return (a && b) ? pow[(log[a] + log[b]) % 255] : 0;
    };

    /* S-box: multiplicative inverse followed by the affine map. */
    t.fsb[0x00] = 0x63;
    // Zero has no inverse, so its S-box pair is set by hand and the loop starts at 1.
    t.rsb[0x63] = 0x00;
    for (int i = 1; i < 256; i++) {
        uint8_t inv = pow[255 - log[i]];
        uint8_t s = inv;
        uint8_t r = inv;
        // XORs the inverse with itself rotated left by 1, 2, 3 and 4 bits. For i = 1 the inverse
        // is 1, the XOR is 0x1F, and adding 0x63 gives 0x7C.
        for (int k = 0; k < 4; k++) {
            r = (uint8_t)((r << 1) | (r >> 7));
            s ^= r;
        }
        s ^= 0x63;
        t.fsb[i] = s;
        t.rsb[s] = (uint8_t)i;
    }

    for (int i = 0; i < 256; i++) {
        uint8_t s = t.fsb[i];
        // The bytes are 2s, s, s and 3s from the top. For i = 0, s is 0x63 and the word is
        // 0xC66363A5.
        uint32_t f = ((uint32_t)xtime(s) << 24) | ((uint32_t)s << 16) | ((uint32_t)s << 8) |
                     (uint32_t)(uint8_t)(xtime(s) ^ s);
        uint8_t r = t.rsb[i];
        uint32_t v = ((uint32_t)mul(0x0E, r) << 24) | ((uint32_t)mul(0x09, r) << 16) |
                     ((uint32_t)mul(0x0D, r) << 8) | (uint32_t)mul(0x0B, r);
        // The table of each further row is the previous one rotated right by a byte, as the
        // MixColumns matrix is circulant.
        for (int k = 0; k < 4; k++) {
            t.ft[k][i] = f;
            t.rt[k][i] = v;
            f = rotr8(f);
            v = rotr8(v);
        }
    }

    uint8_t rc = 1;
    // Yields 1, 2, 4 up to 0x80, then 0x1B and 0x36 through the reduction in xtime.
    for (int i = 0; i < 10; i++) {
        t.rcon[i] = (uint32_t)rc << 24;
        rc = xtime(rc);
    }
}

inline const aes_tables &tables()
{
    std::call_once(g_tables_once, aes_tables_build);
    return g_tables;
}

inline uint32_t load_be32(const uint8_t *p)
{
    return ((uint32_t)p[0] << 24) | ((uint32_t)p[1] << 16) | ((uint32_t)p[2] << 8) | p[3];
}

inline void store_be32(uint8_t *p, uint32_t w)
{
    p[0] = (uint8_t)(w >> 24);
    p[1] = (uint8_t)(w >> 16);
    p[2] = (uint8_t)(w >> 8);
    p[3] = (uint8_t)w;
}

inline uint32_t sub_word(const aes_tables &t, uint32_t w)
{
    return ((uint32_t)t.fsb[w >> 24] << 24) | ((uint32_t)t.fsb[(w >> 16) & 0xFF] << 16) |
           ((uint32_t)t.fsb[(w >> 8) & 0xFF] << 8) | t.fsb[w & 0xFF];
}

/* InvMixColumns of one column: the reverse tables include InvSubBytes, which
 * the forward S-box undoes first. */
inline uint32_t inv_mix_column(const aes_tables &t, uint32_t w)
{
    return t.rt[0][t.fsb[w >> 24]] ^ t.rt[1][t.fsb[(w >> 16) & 0xFF]] ^
           t.rt[2][t.fsb[(w >> 8) & 0xFF]] ^ t.rt[3][t.fsb[w & 0xFF]];
}

/* The rounds of one block, for either direction: rk the round keys, tab the
 * round tables and sb the S-box of that direction. The inverse cipher takes
 * its row bytes from the columns the other way round (ShiftRows undone), so
 * column i reads row r from state word (i + r * step) % 4: step 1 to
 * encrypt, 3 to decrypt. */
inline void aes_rounds(const uint32_t *rk, int nr, const uint32_t (&tab)[4][256], const uint8_t *sb,
                       int step, const uint8_t input[16], uint8_t output[16])
{
    uint32_t s[4], n[4];
    for (int i = 0; i < 4; i++)
        s[i] = load_be32(input + 4 * i) ^ rk[i];

    // The new columns go to n first, since each one reads all four old columns.
    for (int round = 1; round < nr; round++) {
        rk += 4;
        // For column 1, step 1 takes rows 0 to 3 from words 1, 2, 3, 0, and step 3 takes them from
        // words 1, 0, 3, 2.
        for (int i = 0; i < 4; i++)
            n[i] = tab[0][s[i] >> 24] ^ tab[1][(s[(i + step) & 3] >> 16) & 0xFF] ^
                   tab[2][(s[(i + 2 * step) & 3] >> 8) & 0xFF] ^
                   tab[3][s[(i + 3 * step) & 3] & 0xFF] ^ rk[i];
        for (int i = 0; i < 4; i++)
            s[i] = n[i];
    }

    // The last round has no MixColumns, so it uses the bare S-box instead of the combined tables.
    rk += 4;
    for (int i = 0; i < 4; i++)
        n[i] = (((uint32_t)sb[s[i] >> 24] << 24) |
                ((uint32_t)sb[(s[(i + step) & 3] >> 16) & 0xFF] << 16) |
                ((uint32_t)sb[(s[(i + 2 * step) & 3] >> 8) & 0xFF] << 8) |
                (uint32_t)sb[s[(i + 3 * step) & 3] & 0xFF]) ^
               rk[i];
    for (int i = 0; i < 4; i++)
        store_be32(output + 4 * i, n[i]);
}

} // namespace

void aes_set_key(aes_key_schedule *schedule, const uint8_t *key, int bits)
{
    int nk;
    switch (bits) {
    case 128:
        nk = 4;
        break;
    case 192:
        nk = 6;
        break;
    case 256:
        nk = 8;
        break;
    default:
        return;
    }
    const aes_tables &t = tables();
    int nr = nk + 6;
    // Gives 44, 52 or 60 words, which fit the 64 of each schedule array.
    int words = 4 * (nr + 1);
    uint32_t *w = schedule->erk;

    for (int i = 0; i < nk; i++)
        w[i] = load_be32(key + 4 * i);
    for (int i = nk; i < words; i++) {
        uint32_t temp = w[i - 1];
        // The index stays inside the ten constants: the largest is for 128-bit keys, where i = 40
        // reads rcon[9].
        if (i % nk == 0)
            temp = sub_word(t, (temp << 8) | (temp >> 24)) ^ t.rcon[i / nk - 1];
        else if (nk > 6 && i % nk == 4)
            temp = sub_word(t, temp);
        w[i] = w[i - nk] ^ temp;
    }

    /* Equivalent inverse cipher: round keys in reverse order, InvMixColumns
     * applied to all but the first and the last. */
    uint32_t *d = schedule->drk;
    for (int k = 0; k < 4; k++) {
        d[k] = w[4 * nr + k];
        d[4 * nr + k] = w[k];
    }
    // Decryption adds the round key after InvMixColumns, so the key must pass through the same
    // linear step. With 10 rounds, round 1 takes words 36 to 39.
    for (int round = 1; round < nr; round++)
        for (int k = 0; k < 4; k++)
            d[4 * round + k] = inv_mix_column(t, w[4 * (nr - round) + k]);
    schedule->nr = nr;
}

void aes_encrypt(const aes_key_schedule *schedule, const uint8_t input[16], uint8_t output[16])
{
    const aes_tables &t = tables();
    aes_rounds(schedule->erk, schedule->nr, t.ft, t.fsb, 1, input, output);
}

void aes_decrypt(const aes_key_schedule *schedule, const uint8_t input[16], uint8_t output[16])
{
    const aes_tables &t = tables();
    aes_rounds(schedule->drk, schedule->nr, t.rt, t.rsb, 3, input, output);
}

void aes_cbc_encrypt(const aes_key_schedule *schedule, uint8_t iv[16], const uint8_t *input,
                     uint8_t *output, size_t length)
{
    uint8_t block[AES_BLOCK_SIZE];
    while (length > 0) {
        for (int i = 0; i < AES_BLOCK_SIZE; i++)
            block[i] = (uint8_t)(input[i] ^ iv[i]);
        aes_encrypt(schedule, block, output);
        memcpy(iv, output, AES_BLOCK_SIZE);
        input += AES_BLOCK_SIZE;
        output += AES_BLOCK_SIZE;
        // Clamped because length is unsigned: with 20 bytes the second step has 4 left, and
        // subtracting 16 would wrap around.
        length = length > AES_BLOCK_SIZE ? length - AES_BLOCK_SIZE : 0;
    }
}

void aes_cbc_decrypt(const aes_key_schedule *schedule, uint8_t iv[16], const uint8_t *input,
                     uint8_t *output, size_t length)
{
    uint8_t kept[AES_BLOCK_SIZE];
    while (length > 0) {
        // The ciphertext is copied first because output may overwrite input, and it is still
        // needed as the next chaining value.
        memcpy(kept, input, AES_BLOCK_SIZE);
        aes_decrypt(schedule, kept, output);
        for (int i = 0; i < AES_BLOCK_SIZE; i++)
            output[i] ^= iv[i];
        memcpy(iv, kept, AES_BLOCK_SIZE);
        input += AES_BLOCK_SIZE;
        output += AES_BLOCK_SIZE;
        length = length > AES_BLOCK_SIZE ? length - AES_BLOCK_SIZE : 0;
    }
}

void aes_schedule_wipe(aes_key_schedule *schedule)
{
    // Written through a volatile pointer so the compiler cannot drop the stores as dead when the
    // schedule is not read again.
    volatile uint8_t *p = reinterpret_cast<volatile uint8_t *>(schedule);
    for (size_t i = 0; i < sizeof(*schedule); i++)
        p[i] = 0;
}
