/*
 * Turns a request line into words and runs the handler that a table names for the first word,
 * which may search further tables on the following words. Settings arrive either as one name and
 * value or as a semicolon list of pairs; both lead to the same setters, and list keys without a
 * setter go on to a small table of MTU keys. Table rows may hold a null handler or setter, which
 * is answered as not available instead of being called. Searches stop at the first match, so row
 * order counts wherever two rows could match.
 */
#include "ate_dispatch.h"

#include "ate_handlers.h"
#include "ate_log.h"
#include "ate_mask.h"

#include "bounded_str.h"
#include "cfm.h"
#include "sys.h"
#include "systool.h"

#include <ctype.h>
#include <string.h>
#include <strings.h>
#include <unistd.h>

namespace
{

/* The word at index i, or "" when the request holds fewer words. */
const char *word_at(int count, char **words, int i)
{
    // The null test matters as well as the count, because getArgv clears entries when it meets an
    // unmatched quote.
    if (!words || i < 0 || i >= count || i >= ATE_MAX_WORDS || !words[i])
        return "";
    return words[i];
}

bool same(const char *a, const char *b, bool with_case)
{
    return with_case ? strcmp(a, b) == 0 : strcasecmp(a, b) == 0;
}

/* Setters of the pair list, searched in this order. */
const command_entry builtin_command_table[ATE_COMMAND_NUM] = {
    {"MAC", set_default_mac},
    {"PIN", set_pincode},
    {"SN", set_SN},
    {"WPA_PW", set_WPA_PWD},
    {"SSID", set_ssid},
    {"COUNTRY", set_Country},
    {"MAXPOWER", set_Maxpower},
    {"channel", set_channel},
    {"boot_wait", set_boot_wait},
    {"wait_time", set_wait_time},
    {"WPS", set_WPS},
    {"RFTestFlag", set_RFTestFlag},
    {"ThroughputTestFlag", set_ThroughputTestFlag},
    {"FinishTestFlag", set_FinishTestFlag},
    {"BootWaitFlag", set_BootWaitTestFlag},
    {"MeshID", set_MeshID},
    {"MeshPW", set_MeshPW},
    {"MeshGroupSn", set_MeshGroupSn},
};

/* The same setters for "nvram set NAME value", in this order of search. */
const command_entry nvram_set_table[ATE_COMMAND_NUM] = {
    {"MAC", set_default_mac},
    {"BOOT_WAIT", set_boot_wait},
    {"PIN", set_pincode},
    {"SSID", set_ssid},
    {"SN", set_SN},
    {"COUNTRY", set_Country},
    {"MAXPOWER", set_Maxpower},
    {"WPS", set_WPS},
    {"CHANNEL", set_channel},
    {"WAIT_TIME", set_wait_time},
    {"WPA_PW", set_WPA_PWD},
    {"RFTestFlag", set_RFTestFlag},
    {"ThroughputTestFlag", set_ThroughputTestFlag},
    {"FinishTestFlag", set_FinishTestFlag},
    {"BootWaitFlag", set_BootWaitTestFlag},
    {"MeshID", set_MeshID},
    {"MeshPW", set_MeshPW},
    {"MeshGroupSn", set_MeshGroupSn},
};

/* WAN MTU keys of set_nvram_value; names compared with case. */
struct mtu_entry {
    // Name as the station sends it, matched in full.
    const char *name;
    // Configuration key that receives the value, both as current setting and as default.
    const char *key;
};
const mtu_entry mtu_table[] = {
    {"MTU_STATIC", "wan1.staticMTU"}, {"MTU_DHCP", "wan1.dynamicMTU"},
    {"MTU_PPPOE", "wan1.ppoe.mtu"},   {"MTU_PPTP", "wan1.pptp.mtu"},
    {"MTU_L2TP", "wan1.l2tp.mtu"},
};

/* Longest pair list, pair, key and value (buffer sizes include the end). */
constexpr size_t kListSize = 1020;
// These limits count the terminator: a pair or value holds up to 127 characters, a key up to 31.
constexpr size_t kPairSize = 128;
constexpr size_t kKeySize = 32;
constexpr size_t kValueSize = 128;

int test_command(int, char **, char *, int)
{
    ATE_LOG_STAMPED(ATE_COLOUR_WHITE, "here is test...");
    return ATE_RESULT_ERROR;
}

/* Kelvo_mfg default: factory settings back, then reboot. */
int mfg_restore(int, char **, char *, int)
{
    ATE_LOG_STAMPED(ATE_COLOUR_YELLOW, "restoring and rebooting ... reason: ate");
    systool_restore_reboot();
    char path[512];
    // A failed append is only logged and does not change the handler's result.
    if (root_path(path, sizeof(path), "/var/mm.txt") != 0 ||
        do_file_cmd(path, DO_FILE_APPEND, "Restore\n") != 0)
        ATE_LOG(ATE_COLOUR_RED, "Failed to append to /var/mm.txt");
    return ATE_RESULT_OK;
}

/* Kelvo_mfg reboot: the reason is kept for the next start. */
int mfg_reboot(int, char **, char *, int)
{
    ATE_LOG_STAMPED(ATE_COLOUR_YELLOW, "rebooting ... reason: ate");
    // The reason is stored and committed before the reboot call; set afterwards, it could be lost
    // with the restart.
    __wrap_SetValue("reason.reboot", "ate");
    CommitCfm();
    sleep(2);
    systool_reboot();
    return ATE_RESULT_OK;
}

/* Adapters of the device checks and reports; words beyond count are never
 * read. */
int mfg_report(int, char **, char *output, int size)
{
    return check_htmlVersionInfo(output, size);
}

int mfg_usb(int count, char **words, char *output, int size)
{
    // words[3] is read directly below, so this count check is what guarantees that the entry
    // exists.
    if (count < 4) {
        ATE_LOG(ATE_COLOUR_RED, "USB test: no test file named");
        if (output && size > 0)
            str_copy(output, (size_t)size, "no test file named");
        return ATE_RESULT_ERROR;
    }
    return ate_usb_check(words[3], output, size);
}

int mfg_wps_button(int, char **, char *, int)
{
    // The check's own return value is passed on unchanged as the handler result, as in the other
    // check adapters here.
    return check_WPSButton();
}

int mfg_wifi_button(int, char **, char *, int)
{
    return check_WifiButton();
}

int mfg_led(int, char **, char *, int)
{
    return check_LED();
}

int mfg_reset_button(int, char **, char *, int)
{
    return check_ResetButton();
}

int mfg_flash(int, char **, char *, int)
{
    return check_NandFlash_mounted();
}

int mfg_ports(int, char **, char *output, int size)
{
    return ate_lan_wan_info(output, size);
}

/* Sub-commands of Kelvo_mfg, tried in this order on the second and third
 * words. */
struct mfg_entry {
    // Compared with the request's second word as a whole, not as a prefix.
    const char *word2;
    // True when upper and lower case must agree for the second word.
    bool word2_case;
    const char *word3; /* null: the second word alone decides */
    // Case rule for the third word, without effect when word3 is null.
    bool word3_case;
    // Null is allowed and leads to the "not available" answer under the row's label.
    ate_handler_t handler;
    const char *label;
};
// Case rules differ by row: "Check usb" matches the USB row, but "Check USB3.0" matches none,
// since that row wants both words exactly as written. Whole-word comparison keeps "USB3.0" from
// being caught by the USB row above it.
const mfg_entry mfg_table[] = {
    {"htmlVersionInfo", true, nullptr, false, mfg_report, "Kelvo_mfg htmlVersionInfo"},
    {"default", false, nullptr, false, mfg_restore, "Kelvo_mfg default"},
    {"reboot", false, nullptr, false, mfg_reboot, "Kelvo_mfg reboot"},
    {"check", false, "USB", false, mfg_usb, "Kelvo_mfg check USB"},
    {"check", true, "USB3.0", true, mfg_usb, "Kelvo_mfg check USB3.0"},
    {"check", false, "WPSButton", true, mfg_wps_button, "Kelvo_mfg check WPSButton"},
    {"check", false, "WIFIButton", true, mfg_wifi_button, "Kelvo_mfg check WIFIButton"},
    {"check", false, "LED", true, mfg_led, "Kelvo_mfg check LED"},
    {"Check", false, "ResetButton", false, mfg_reset_button, "Kelvo_mfg Check ResetButton"},
    {"check", false, "NandFlash", false, mfg_flash, "Kelvo_mfg check NandFlash"},
    {"LanWanInfo", false, nullptr, false, mfg_ports, "Kelvo_mfg LanWanInfo"},
};

/* First words, compared whole and with case, in this order. */
struct first_word_entry {
    const char *word;
    ate_handler_t handler;
};
// A row with a null handler still claims its word, so the request is answered as not available
// rather than as unknown.
const first_word_entry first_word_table[] = {
    {"nvram", ateNvram},     {"envram", ateEnvram}, {"Kelvo_mfg", ateKelvoMfg},
    {"ledtest", ateLedTest}, {"wlctrl", ateWlctrl}, {"test", test_command},
    {"qca", qcaFun},
};

} // namespace

int ate_not_built(const char *name, char *output, int size)
{
    ATE_LOG(ATE_COLOUR_RED, "not available in this build: %s", name);
    // Without a usable buffer the answer is only logged, and the result is still an error.
    if (output && size > 0)
        str_fmt(output, (size_t)size, "not available in this build: %s", name);
    return ATE_RESULT_ERROR;
}

// Words are pointers into text, so text must outlive them and is changed by the call. Entries from
// count onwards are not filled in on success. For example, a "b c" d gives three words, the middle
// one with its quotes. A leading space yields an empty first word, while trailing spaces add none.
int getArgv(char *text, char **words)
{
    if (!text || !words)
        return 0;
    int count = 0;
    char *p = text;
    // Once the array is full the remaining text is ignored; the last word has already been
    // terminated at its space.
    while (*p && count < ATE_MAX_WORDS) {
        words[count] = p;
        while (*p && *p != ' ') {
            if (*p == '"') {
                // Jumping to the closing quote skips the spaces between, and text right after it
                // still belongs to the word, so SSID="my net" stays whole.
                char *close = strchr(p + 1, '"');
                if (!close) {
                    // Words already recorded are cleared along with the current one, so no caller
                    // can act on part of a malformed request. The text itself stays cut where
                    // earlier spaces were replaced.
                    for (int i = 0; i < count; i++)
                        words[i] = nullptr;
                    words[count] = nullptr;
                    return 0;
                }
                p = close;
            }
            p++;
        }
        if (*p == ' ') {
            *p++ = '\0';
            // A run of spaces counts as one separator; otherwise each extra space would produce an
            // empty word.
            while (*p == ' ')
                p++;
        }
        count++;
    }
    return count;
}

int ateProcess(int count, char **words, char *output, int size)
{
    if (count <= 0 || !words) {
        ATE_LOG(ATE_COLOUR_RED, "empty request");
        return ATE_RESULT_ERROR;
    }
    // A null first entry becomes "", which matches no row and ends in the error result.
    const char *first = word_at(count, words, 0);
    for (const first_word_entry &row : first_word_table) {
        if (strcmp(first, row.word) != 0)
            continue;
        if (!row.handler)
            return ate_not_built(row.word, output, size);
        return row.handler(count, words, output, size);
    }
    return ATE_RESULT_ERROR;
}

int ateEnvram(int, char **, char *, int)
{
    return ATE_RESULT_OK;
}

int ateKelvoMfg(int count, char **words, char *output, int size)
{
    // Missing words read as "", which equals no table word, so a short request falls through to
    // the error result without special handling.
    const char *w2 = word_at(count, words, 1);
    const char *w3 = word_at(count, words, 2);
    for (const mfg_entry &row : mfg_table) {
        if (!same(w2, row.word2, row.word2_case))
            continue;
        // Rows with a null word3 accept whatever follows, including nothing.
        if (row.word3 && !same(w3, row.word3, row.word3_case))
            continue;
        if (!row.handler)
            return ate_not_built(row.label, output, size);
        return row.handler(count, words, output, size);
    }
    return ATE_RESULT_ERROR;
}

int ateNvram(int count, char **words, char *output, int size)
{
    const char *sub = word_at(count, words, 1);
    if (strcasecmp(sub, "set") != 0) {
        ATE_LOG(ATE_COLOUR_CYAN, "parameter {%s} is error, should be \"set\"", sub);
        return ATE_RESULT_ERROR;
    }
    // This also protects the list form at the end, which receives no count and reads words[2]
    // itself.
    if (count < 3) {
        ATE_LOG(ATE_COLOUR_RED, "nvram set: no setting given");
        return ATE_RESULT_ERROR;
    }
    const char *name = word_at(count, words, 2);
    // The whole third word is compared, which separates the two forms: "SSID" finds its row and
    // takes the fourth word as value, while "SSID=abc" matches none and goes to the pair list.
    for (const command_entry &row : nvram_set_table) {
        if (strcasecmp(name, row.name) != 0)
            continue;
        // Tested before the value count, so a missing setter is reported even when no value was
        // given.
        if (!row.setter)
            return ate_not_built(row.name, output, size);
        if (count < 4) {
            ATE_LOG(ATE_COLOUR_RED, "nvram set %s: no value given", row.name);
            return ATE_RESULT_ERROR;
        }
        // Whatever failure code a setter returns becomes the one handler error.
        return row.setter(word_at(count, words, 3)) == ATE_SETTER_OK ? ATE_RESULT_OK
                                                                     : ATE_RESULT_ERROR;
    }
    return set_all_command(words, output, size);
}

void init_command_entry(command_entry *rows)
{
    // The full table is copied, so rows must have room for all ATE_COMMAND_NUM entries; null is
    // ignored.
    if (rows)
        memcpy(rows, builtin_command_table, sizeof(builtin_command_table));
}

int set_all_command(char **words, char *output, int size)
{
    // Rows live on the stack for this call only, leaving the constant table unchanged for later
    // requests.
    command_entry rows[ATE_COMMAND_NUM];
    init_command_entry(rows);
    return ate_set_all_with(rows, ATE_COMMAND_NUM, words, output, size);
}

int ate_set_all_with(const command_entry *rows, int nrows, char **words, char *output, int size)
{
    // Output is required here, because rejected pairs are reported through it.
    if (!output || size <= 0) {
        ATE_LOG(ATE_COLOUR_CYAN, "param error.");
        return ATE_RESULT_ERROR;
    }
    /* The loop clears the word array, so a missing third word is null. */
    const char *third = (words && words[2]) ? words[2] : "";
    // strtok_r writes terminators into what it splits, so it works on this copy and the caller's
    // word stays intact.
    char list[kListSize];
    if (str_copy(list, sizeof(list), third) != 0) {
        /* A cut list would apply a cut value: refuse it whole. */
        ATE_LOG(ATE_COLOUR_RED, "pair list longer than %zu characters, nothing set", kListSize - 1);
        return ATE_RESULT_ERROR;
    }
    // Rejected pairs are appended to this prefix, giving for instance "error:MAC=xyz;". With no
    // failure the prefix alone remains, so success is told by the result and not by the text.
    str_copy(output, (size_t)size, "error:");
    int result = ATE_RESULT_OK;

    char *save = nullptr;
    // Empty pieces, as in "A=1;;B=2", are skipped by strtok_r. Quotes have no meaning here: a
    // semicolon ends the pair wherever it stands.
    for (char *piece = strtok_r(list, ";", &save); piece; piece = strtok_r(nullptr, ";", &save)) {
        char pair[kPairSize];
        char key[kKeySize];
        char value[kValueSize];
        // The first '=' divides the pair, so a value may contain more of them: "K=a=b" gives key K
        // and value a=b.
        const char *eq = strchr(piece, '=');
        if (!eq)
            continue;
        size_t key_len = (size_t)(eq - piece);
        size_t value_len = 0;
        // A value ends at the first white space. The cast is needed because isspace is undefined
        // for negative char values other than EOF.
        while (eq[1 + value_len] && !isspace((unsigned char)eq[1 + value_len]))
            value_len++;
        // "=x" and "K=" are passed over like pieces without '=', with no effect on the result.
        if (key_len == 0 || value_len == 0)
            continue;
        // The pair limit applies on its own too: a 31-character key with a 100-character value
        // makes 132 characters and is refused although each part would fit.
        if (strlen(piece) >= kPairSize || key_len >= kKeySize || value_len >= kValueSize) {
            /* Cutting would store a different value than the station sent. */
            ATE_LOG(ATE_COLOUR_RED, "pair too long, not set: [%.*s]", (int)key_len, piece);
            str_append(output, (size_t)size, piece);
            str_append(output, (size_t)size, ";");
            result = ATE_RESULT_ERROR;
            // Refusing one pair does not stop the list; later pairs are still applied.
            continue;
        }
        // The whole piece is kept for the report, including text after white space that is not
        // part of the value.
        str_copy(pair, sizeof(pair), piece);
        // The length checks above leave room for the terminator in both buffers, so these copies
        // need no further bound.
        memcpy(key, piece, key_len);
        key[key_len] = '\0';
        memcpy(value, eq + 1, value_len);
        value[value_len] = '\0';
        // Only the log lines use this text; the setter receives the real value.
        const char *shown = ate_is_secret_name(key) ? ATE_MASK : value;

        const command_entry *match = nullptr;
        // Null rows match nothing, which sends every pair to set_nvram_value. With duplicate names
        // the first row wins.
        for (int i = 0; rows && i < nrows; i++) {
            if (strcasecmp(key, rows[i].name) == 0) {
                match = &rows[i];
                break;
            }
        }
        if (match) {
            ATE_LOG(ATE_COLOUR_CYAN, "Build-in command set [%s]=[%s]", key, shown);
            if (!match->setter) {
                ATE_LOG(ATE_COLOUR_RED, "not available in this build: %s", match->name);
                str_append(output, (size_t)size, pair);
                str_append(output, (size_t)size, ";");
                result = ATE_RESULT_ERROR;
            } else if (match->setter(value) != ATE_SETTER_OK) {
                // The pair goes back as it was sent. Pairs applied before it stay applied, as
                // nothing is rolled back.
                str_append(output, (size_t)size, pair);
                str_append(output, (size_t)size, ";");
                result = ATE_RESULT_OK_TEXT;
            }
            // A matched key ends here even when its setter failed, so it cannot also reach the
            // fallback below.
            continue;
        }
        ATE_LOG(ATE_COLOUR_CYAN, "No build-in command found : set to nvram [%s]=[%s].", key, shown);
        // A key unknown there still returns 0, so an unrecognised name in the list leaves the
        // result as it was.
        if (set_nvram_value(key, value) != 0) {
            ATE_LOG(ATE_COLOUR_CYAN, "failed to set to nvram.");
            result = ATE_RESULT_ERROR;
        }
    }
    return result;
}

int set_nvram_value(const char *name, const char *value)
{
    if (!name || !value)
        return 1;
    const mtu_entry *match = nullptr;
    for (const mtu_entry &row : mtu_table) {
        // Case counts here, unlike in the setter tables: "MTU_DHCP" is found, "mtu_dhcp" is
        // treated as unknown.
        if (strcmp(name, row.name) == 0) {
            match = &row;
            break;
        }
    }
    if (match) {
        ATE_LOG(ATE_COLOUR_CYAN, "setting default mib: %s = %s", match->key, value);
        // The current value is set first and the default second. If recording the default fails,
        // the function returns before the commits below, so this call does not commit the value
        // just set.
        prod_cfm_set_val(match->key, value);
        if (cfms_set_default_cfg(match->key, value) < 0) {
            ATE_LOG(ATE_COLOUR_RED, "Failed to cfms_set_default_cfg(%s, %s).", match->key, value);
            return 1;
        }
    } else {
        ATE_LOG(ATE_COLOUR_CYAN, "Unknown key : %s", name);
    }
    // Both commits also run for an unknown name, although this call has then set nothing itself.
    prod_cfm_commit();
    ApmibCommitCfm();
    return 0;
}
