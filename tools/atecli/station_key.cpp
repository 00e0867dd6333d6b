/*
 * Turns a key file's bytes or a string of hexadecimal digits into the raw key through
 * ate_key_parse. ate_message_key_set runs only after a successful parse, so a failed load leaves
 * the earlier key in place.
 */
#include "station_key.h"

#include "ate_cipher.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

bool station_key_load(const char *file, const char *hex, std::string *error)
{
    uint8_t key[ATE_KEY_SIZE];
    if (file) {
        int fd = open(file, O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            *error = std::string(file) + ": " + strerror(errno);
            return false;
        }
        uint8_t data[64];
        ssize_t n = read(fd, data, sizeof(data));
        // close may overwrite errno, so the read's error is kept for the message.
        int saved = errno;
        close(fd);
        if (n < 0) {
            *error = std::string(file) + ": " + strerror(saved);
            return false;
        }
        ate_key_result_t rc = ate_key_parse(data, (size_t)n, key);
        memset(data, 0, sizeof(data));
        if (rc != ATE_KEY_OK) {
            *error = std::string(file) + ": " + ate_key_result_str(rc);
            return false;
        }
    } else {
        // A null hex counts as length 0, which fails the length test before the parser sees the
        // pointer.
        size_t n = hex ? strlen(hex) : 0;
        if (n != 2 * ATE_KEY_SIZE ||
            ate_key_parse(reinterpret_cast<const uint8_t *>(hex), n, key) != ATE_KEY_OK) {
            *error = "-K wants 32 hexadecimal digits";
            return false;
        }
    }
    ate_message_key_set(key);
    memset(key, 0, sizeof(key));
    return true;
}
