/*
 * Holds one 16-byte key in static memory with an atomic flag that says it is set, and runs
 * AES-128-CBC messages under it. A key arrives either directly or from a file that is opened,
 * checked, read and parsed before the stored key changes. Encryption and decryption share one
 * routine, which refuses to run until the flag is up, so a key must be set before the first
 * message. Temporary copies of key material are overwritten before the functions return.
 */
#include "ate_cipher.h"

#include "aes.h"
#include "sys.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>

namespace
{

uint8_t g_message_key[ATE_KEY_SIZE];
std::atomic<bool> g_message_key_set{false};

// "\r\n" is tried first; testing "\n" alone would leave the "\r" counted as content.
size_t strip_line_end(const uint8_t *data, size_t length)
{
    if (length >= 2 && data[length - 2] == '\r' && data[length - 1] == '\n')
        return length - 2;
    if (length >= 1 && data[length - 1] == '\n')
        return length - 1;
    return length;
}

void wipe(void *p, size_t n)
{
    // Writing through volatile keeps the compiler from dropping stores to a buffer that is not
    // read again.
    volatile uint8_t *b = static_cast<volatile uint8_t *>(p);
    for (size_t i = 0; i < n; i++)
        b[i] = 0;
}

int cbc_run(bool encrypt, const uint8_t *input, uint8_t *output, size_t length)
{
    // The acquire load pairs with the release store in ate_message_key_set, so a caller that sees
    // true also sees the key bytes copied before it.
    if (!g_message_key_set.load(std::memory_order_acquire))
        return -1;
    aes_key_schedule schedule;
    uint8_t iv[AES_BLOCK_SIZE] = {0};
    aes_set_key(&schedule, g_message_key, 128);
    if (encrypt)
        aes_cbc_encrypt(&schedule, iv, input, output, length);
    else
        aes_cbc_decrypt(&schedule, iv, input, output, length);
    aes_schedule_wipe(&schedule);
    return 0;
}

} // namespace

const char *ate_key_result_str(ate_key_result_t result)
{
    switch (result) {
    case ATE_KEY_OK:
        return "ok";
    case ATE_KEY_MISSING:
        return "key file missing";
    case ATE_KEY_UNREADABLE:
        return "key file unreadable";
    case ATE_KEY_NOT_PRIVATE:
        return "key file must be a regular file of this user with mode 0600";
    case ATE_KEY_BAD_LENGTH:
        return "key must be 16 bytes or 32 hexadecimal digits";
    case ATE_KEY_RESULT_NUM:
        break;
    }
    return "unknown";
}

ate_key_result_t ate_key_parse(const uint8_t *data, size_t length, uint8_t key[ATE_KEY_SIZE])
{
    if (!data)
        return ATE_KEY_BAD_LENGTH;
    /* Exactly 16 bytes are always the key itself, whatever they hold. */
    if (length == ATE_KEY_SIZE) {
        memcpy(key, data, ATE_KEY_SIZE);
        return ATE_KEY_OK;
    }
    size_t n = strip_line_end(data, length);
    // Reached with 17 bytes ending in "\n" or 18 ending in "\r\n", where 16 remain as the raw key.
    if (n == ATE_KEY_SIZE) {
        memcpy(key, data, ATE_KEY_SIZE);
        return ATE_KEY_OK;
    }
    if (n != 2 * ATE_KEY_SIZE)
        return ATE_KEY_BAD_LENGTH;
    // Digits are collected aside so that a bad one, even the last, leaves the caller's key
    // untouched.
    uint8_t parsed[ATE_KEY_SIZE];
    for (size_t i = 0; i < ATE_KEY_SIZE; i++) {
        int hi = hex_digit_value(data[2 * i]);
        int lo = hex_digit_value(data[2 * i + 1]);
        if (hi < 0 || lo < 0) {
            wipe(parsed, sizeof(parsed));
            return ATE_KEY_BAD_LENGTH;
        }
        // The first digit is the high half: "3f" gives 3 << 4 | 15 = 63.
        parsed[i] = (uint8_t)(hi << 4 | lo);
    }
    memcpy(key, parsed, ATE_KEY_SIZE);
    wipe(parsed, sizeof(parsed));
    return ATE_KEY_OK;
}

ate_key_result_t ate_message_key_load(const char *path)
{
    // With O_NOFOLLOW a symbolic link as the last path component fails to open and is reported as
    // unreadable, not missing.
    int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        return errno == ENOENT ? ATE_KEY_MISSING : ATE_KEY_UNREADABLE;
    struct stat st;
    // The checks use the open descriptor, so they concern the same file that is then read, even if
    // the path is replaced meanwhile.
    if (fstat(fd, &st) != 0) {
        close(fd);
        return ATE_KEY_UNREADABLE;
    }
    // Mode 0600 or 0400 passes; 0640 & 077 leaves 040 and is refused.
    if (!S_ISREG(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & 077) != 0) {
        close(fd);
        return ATE_KEY_NOT_PRIVATE;
    }
    /* Longest accepted content: 32 digits and "\r\n"; one byte more shows
     * that the file is too long. */
    uint8_t data[2 * ATE_KEY_SIZE + 3];
    size_t got = 0;
    // A read may return less than asked, so it repeats until end of file or 35 bytes, one more
    // than the longest accepted 34.
    while (got < sizeof(data)) {
        ssize_t n = read(fd, data + got, sizeof(data) - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            close(fd);
            wipe(data, sizeof(data));
            return ATE_KEY_UNREADABLE;
        }
        if (n == 0)
            break;
        got += (size_t)n;
    }
    close(fd);
    uint8_t key[ATE_KEY_SIZE];
    ate_key_result_t rc = ate_key_parse(data, got, key);
    wipe(data, sizeof(data));
    if (rc == ATE_KEY_OK)
        ate_message_key_set(key);
    wipe(key, sizeof(key));
    return rc;
}

void ate_message_key_set(const uint8_t key[ATE_KEY_SIZE])
{
    // The bytes go in before the flag is raised; the reverse order could let a reader use a
    // half-written key.
    memcpy(g_message_key, key, ATE_KEY_SIZE);
    g_message_key_set.store(true, std::memory_order_release);
}

int ate_message_key_ready(void)
{
    return g_message_key_set.load(std::memory_order_acquire) ? 1 : 0;
}

int AesCbcEncrypt128(const uint8_t *input, uint8_t *output, size_t length)
{
    return cbc_run(true, input, output, length);
}

int AesCbcDecrypt128(const uint8_t *input, uint8_t *output, size_t length)
{
    return cbc_run(false, input, output, length);
}
