/*
 * Base64-encodes bytes into a caller's bounded buffer and returns the text length, or -1 when the
 * arguments or the room do not allow it.
 */
#include "sys.h"

#include <limits.h>

#include <openssl/evp.h>

int b64_encode(char *dst, size_t room, const void *src, size_t len)
{
    if (!dst || room == 0)
        return -1;
    dst[0] = '\0';
    if (!src && len)
        return -1;
    /* EVP_EncodeBlock takes an int length and writes 4 per 3 bytes begun */
    if (len > (size_t)INT_MAX / 4 * 3 - 3)
        return -1;
    size_t need = (len + 2) / 3 * 4;
    // Equality fails too, as the terminator needs a byte: 4 input bytes make need 8, so room must
    // be at least 9.
    if (need >= room)
        return -1;
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char *>(dst),
                            static_cast<const unsigned char *>(src), (int)len);
    return n;
}
