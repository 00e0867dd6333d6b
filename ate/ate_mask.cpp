/*
 * Copies text from left to right into a bounded buffer and puts a fixed mask in place of secret
 * values. At each position the loop in ate_mask_with_values tries a secret name first, then the
 * stored values, and otherwise copies one character. After a name, the separator that follows it,
 * = or space, decides how the end of the value is found. ate_mask_secrets runs the same loop
 * without stored values.
 */
#include "ate_mask.h"

#include <ctype.h>
#include <string.h>
#include <strings.h>

namespace
{

/* Bounded writer into the caller's buffer; no allocation per log line. */
struct mask_out {
    char *buf;
    size_t size;
    size_t len = 0;
    void put(char c)
    {
        // Characters past size - 1 are dropped while the scan goes on, which leaves a byte for the
        // terminator.
        if (len + 1 < size)
            buf[len++] = c;
    }
    void put(const char *s, size_t n)
    {
        for (size_t k = 0; k < n; k++)
            put(s[k]);
    }
};

const char *const kSecretNames[] = {"WPA_PW", "MeshPW"};

bool is_word_char(char c)
{
    return isalnum((unsigned char)c) || c == '_';
}

/* Length of the secret name starting at text[i], 0 when none does. */
size_t secret_name_at(const char *text, size_t i)
{
    // Whole words only: neither MY_WPA_PW nor WPA_PWD counts as WPA_PW.
    if (i > 0 && is_word_char(text[i - 1]))
        return 0;
    for (const char *name : kSecretNames) {
        size_t n = strlen(name);
        if (strncasecmp(text + i, name, n) == 0 && !is_word_char(text[i + n]))
            return n;
    }
    return 0;
}

/* ";WORD=" starting at text[i]. */
bool next_field_at(const char *text, size_t i)
{
    if (text[i] != ';')
        return false;
    size_t j = i + 1;
    while (is_word_char(text[j]))
        j++;
    return j > i + 1 && text[j] == '=';
}

/* Length of the longest non-empty value starting at text[i], 0 when none. */
size_t secret_value_at(const char *text, size_t i, const char *const *values, size_t count)
{
    size_t best = 0;
    for (size_t k = 0; values && k < count; k++) {
        if (!values[k] || !values[k][0])
            continue;
        size_t n = strlen(values[k]);
        // The longest match wins: with abc and abcdef stored, taking abc would leave def readable.
        if (n > best && strncmp(text + i, values[k], n) == 0)
            best = n;
    }
    return best;
}

} // namespace

int ate_is_secret_name(const char *name)
{
    if (!name)
        return 0;
    for (const char *secret : kSecretNames)
        if (strcasecmp(name, secret) == 0)
            return 1;
    return 0;
}

void ate_mask_secrets(const char *text, char *out, size_t size)
{
    ate_mask_with_values(text, nullptr, 0, out, size);
}

void ate_mask_with_values(const char *text, const char *const *values, size_t count, char *out,
                          size_t size)
{
    if (!out || size == 0)
        return;
    if (!text) {
        out[0] = '\0';
        return;
    }
    mask_out masked{out, size};
    size_t i = 0;
    while (text[i]) {
        /* names first, so that a short stored value cannot hide a name */
        size_t n = secret_name_at(text, i);
        // A name followed by neither = nor a space has no value to mask and is treated like other
        // text.
        if (n == 0 || (text[i + n] != '=' && text[i + n] != ' ')) {
            size_t v = secret_value_at(text, i, values, count);
            if (v) {
                masked.put(ATE_MASK, strlen(ATE_MASK));
                i += v;
            } else {
                masked.put(text[i++]);
            }
            continue;
        }
        masked.put(text + i, n);
        i += n;
        size_t start;
        if (text[i] == '=') {
            masked.put('=');
            start = ++i;
            /* a stored value first: it may hold ";WORD=" */
            i += secret_value_at(text, i, values, count);
            // WPA_PW=ab;c;X=1 runs past ;c because no = follows that word, and stops at ;X=, which
            // gives WPA_PW=******;X=1.
            while (text[i] && !next_field_at(text, i))
                i++;
        } else {
            while (text[i] == ' ')
                masked.put(text[i++]);
            start = i;
            i += secret_value_at(text, i, values, count);
            if (text[i] == '"') {
                const char *close = strchr(text + i + 1, '"');
                // Without a closing quote the rest of the text is taken as the value.
                i = close ? (size_t)(close - text) + 1 : strlen(text);
            }
            while (text[i] && text[i] != ' ')
                i++;
        }
        // An empty value gets no mask, so WPA_PW=;X=1 is copied as it is.
        if (i > start)
            masked.put(ATE_MASK, strlen(ATE_MASK));
    }
    out[masked.len] = '\0';
}
