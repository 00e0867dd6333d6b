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
    for (int i = 0; i < 256; i++) {
        pow[i] = x;
        log[x] = (uint8_t)i;
        x = (uint8_t)(x ^ xtime(x));
    }
    auto mul = [&](uint8_t a, uint8_t b) -> uint8_t {
        return (a && b) ? pow[(log[a] + log[b]) % 255] : 0;
    };

    /* S-box: multiplicative inverse followed by the affine map. */
    t.fsb[0x00] = 0x63;
    t.rsb[0x63] = 0x00;
    for (int i = 1; i < 256; i++) {
        uint8_t inv = pow[255 - log[i]];
        uint8_t s = inv;
        uint8_t r = inv;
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
        uint32_t f = ((uint32_t)xtime(s) << 24) | ((uint32_t)s << 16) | ((uint32_t)s << 8) |
                     (uint32_t)(uint8_t)(xtime(s) ^ s);
        uint8_t r = t.rsb[i];
        uint32_t v = ((uint32_t)mul(0x0E, r) << 24) | ((uint32_t)mul(0x09, r) << 16) |
                     ((uint32_t)mul(0x0D, r) << 8) | (uint32_t)mul(0x0B, r);
        for (int k = 0; k < 4; k++) {
            t.ft[k][i] = f;
            t.rt[k][i] = v;
            f = rotr8(f);
            v = rotr8(v);
        }
    }

    uint8_t rc = 1;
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
    int words = 4 * (nr + 1);
    uint32_t *w = schedule->erk;

    for (int i = 0; i < nk; i++)
        w[i] = load_be32(key + 4 * i);
    for (int i = nk; i < words; i++) {
        uint32_t temp = w[i - 1];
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
    for (int round = 1; round < nr; round++)
        for (int k = 0; k < 4; k++)
            d[4 * round + k] = inv_mix_column(t, w[4 * (nr - round) + k]);
    schedule->nr = nr;
}

void aes_encrypt(const aes_key_schedule *schedule, const uint8_t input[16], uint8_t output[16])
{
    const aes_tables &t = tables();
    const uint32_t *rk = schedule->erk;
    uint32_t s0 = load_be32(input) ^ rk[0];
    uint32_t s1 = load_be32(input + 4) ^ rk[1];
    uint32_t s2 = load_be32(input + 8) ^ rk[2];
    uint32_t s3 = load_be32(input + 12) ^ rk[3];

    for (int round = 1; round < schedule->nr; round++) {
        rk += 4;
        uint32_t t0 = t.ft[0][s0 >> 24] ^ t.ft[1][(s1 >> 16) & 0xFF] ^ t.ft[2][(s2 >> 8) & 0xFF] ^
                      t.ft[3][s3 & 0xFF] ^ rk[0];
        uint32_t t1 = t.ft[0][s1 >> 24] ^ t.ft[1][(s2 >> 16) & 0xFF] ^ t.ft[2][(s3 >> 8) & 0xFF] ^
                      t.ft[3][s0 & 0xFF] ^ rk[1];
        uint32_t t2 = t.ft[0][s2 >> 24] ^ t.ft[1][(s3 >> 16) & 0xFF] ^ t.ft[2][(s0 >> 8) & 0xFF] ^
                      t.ft[3][s1 & 0xFF] ^ rk[2];
        uint32_t t3 = t.ft[0][s3 >> 24] ^ t.ft[1][(s0 >> 16) & 0xFF] ^ t.ft[2][(s1 >> 8) & 0xFF] ^
                      t.ft[3][s2 & 0xFF] ^ rk[3];
        s0 = t0;
        s1 = t1;
        s2 = t2;
        s3 = t3;
    }

    rk += 4;
    const uint8_t *sb = t.fsb;
    auto last = [&](uint32_t a, uint32_t b, uint32_t c, uint32_t d, uint32_t k) {
        return (((uint32_t)sb[a >> 24] << 24) | ((uint32_t)sb[(b >> 16) & 0xFF] << 16) |
                ((uint32_t)sb[(c >> 8) & 0xFF] << 8) | (uint32_t)sb[d & 0xFF]) ^
               k;
    };
    uint32_t o0 = last(s0, s1, s2, s3, rk[0]);
    uint32_t o1 = last(s1, s2, s3, s0, rk[1]);
    uint32_t o2 = last(s2, s3, s0, s1, rk[2]);
    uint32_t o3 = last(s3, s0, s1, s2, rk[3]);
    store_be32(output, o0);
    store_be32(output + 4, o1);
    store_be32(output + 8, o2);
    store_be32(output + 12, o3);
}

void aes_decrypt(const aes_key_schedule *schedule, const uint8_t input[16], uint8_t output[16])
{
    const aes_tables &t = tables();
    const uint32_t *rk = schedule->drk;
    uint32_t s0 = load_be32(input) ^ rk[0];
    uint32_t s1 = load_be32(input + 4) ^ rk[1];
    uint32_t s2 = load_be32(input + 8) ^ rk[2];
    uint32_t s3 = load_be32(input + 12) ^ rk[3];

    for (int round = 1; round < schedule->nr; round++) {
        rk += 4;
        uint32_t t0 = t.rt[0][s0 >> 24] ^ t.rt[1][(s3 >> 16) & 0xFF] ^ t.rt[2][(s2 >> 8) & 0xFF] ^
                      t.rt[3][s1 & 0xFF] ^ rk[0];
        uint32_t t1 = t.rt[0][s1 >> 24] ^ t.rt[1][(s0 >> 16) & 0xFF] ^ t.rt[2][(s3 >> 8) & 0xFF] ^
                      t.rt[3][s2 & 0xFF] ^ rk[1];
        uint32_t t2 = t.rt[0][s2 >> 24] ^ t.rt[1][(s1 >> 16) & 0xFF] ^ t.rt[2][(s0 >> 8) & 0xFF] ^
                      t.rt[3][s3 & 0xFF] ^ rk[2];
        uint32_t t3 = t.rt[0][s3 >> 24] ^ t.rt[1][(s2 >> 16) & 0xFF] ^ t.rt[2][(s1 >> 8) & 0xFF] ^
                      t.rt[3][s0 & 0xFF] ^ rk[3];
        s0 = t0;
        s1 = t1;
        s2 = t2;
        s3 = t3;
    }

    rk += 4;
    const uint8_t *sb = t.rsb;
    auto last = [&](uint32_t a, uint32_t b, uint32_t c, uint32_t d, uint32_t k) {
        return (((uint32_t)sb[a >> 24] << 24) | ((uint32_t)sb[(b >> 16) & 0xFF] << 16) |
                ((uint32_t)sb[(c >> 8) & 0xFF] << 8) | (uint32_t)sb[d & 0xFF]) ^
               k;
    };
    uint32_t o0 = last(s0, s3, s2, s1, rk[0]);
    uint32_t o1 = last(s1, s0, s3, s2, rk[1]);
    uint32_t o2 = last(s2, s1, s0, s3, rk[2]);
    uint32_t o3 = last(s3, s2, s1, s0, rk[3]);
    store_be32(output, o0);
    store_be32(output + 4, o1);
    store_be32(output + 8, o2);
    store_be32(output + 12, o3);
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
        length = length > AES_BLOCK_SIZE ? length - AES_BLOCK_SIZE : 0;
    }
}

void aes_cbc_decrypt(const aes_key_schedule *schedule, uint8_t iv[16], const uint8_t *input,
                     uint8_t *output, size_t length)
{
    uint8_t kept[AES_BLOCK_SIZE];
    while (length > 0) {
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
    volatile uint8_t *p = reinterpret_cast<volatile uint8_t *>(schedule);
    for (size_t i = 0; i < sizeof(*schedule); i++)
        p[i] = 0;
}
