/*
 * Stores factory parameters in two places: the factory settings area, through ApmibSetValue, and
 * the configuration store, through ate_default_step, which sets a key's current value and its
 * default. A setter for the configuration store runs its steps, commits both stores and in several
 * cases reads the keys back to confirm them. A failing step ends the setter before the commit, but
 * values set by earlier steps are not undone. set_default_mac derives the radio addresses, the WAN
 * address and the network names from one base address and finishes with a restore from the
 * defaults.
 */
#include "ate_setters.h"

#include "ate_handlers.h"
#include "ate_log.h"
#include "ate_mask.h"
#include "ate_types.h"

#include "bounded_str.h"
#include "cfm.h"
#include "iof.h"
#include "netctrl_extern.h"
#include "ravmsg.h"
#include "sys.h"
#include "sysinfo.h"
#include "systool.h"

#include <ctype.h>
#include <signal.h>
#include <string.h>

namespace
{

/* Keys whose values are secrets, never shown in a log line. */
const char *const kSecretKeys[] = {ATE_SECRET_KEY_WPA, ATE_SECRET_KEY_MESH};

// The choice goes by key, so ate_default_step can log its keys without knowing which ones are
// secret.
const char *shown(const char *key, const char *value)
{
    for (const char *k : kSecretKeys)
        if (strcmp(key, k) == 0)
            return ATE_MASK;
    return value;
}

void commit_both()
{
    prod_cfm_commit();
    ApmibCommitCfm();
}

/* Default-setting steps for every key with one value. */
int default_steps(const char *const *keys, size_t n, const char *value)
{
    // Stops at the first failure; keys before it keep their new value, and the callers then return
    // without committing.
    for (size_t i = 0; i < n; i++)
        if (ate_default_step(keys[i], value) != ATE_SETTER_OK)
            return ATE_SETTER_FAILED;
    return ATE_SETTER_OK;
}

/* A value stored unchanged in the factory area, committed at once. */
int factory_setter(const char *key, const char *value, const char *what, bool secret = false)
{
    if (!value)
        value = "";
    if (!ApmibSetValue(key, value)) {
        ATE_LOG(ATE_COLOUR_RED, "failed to set %s : %s.", what, secret ? ATE_MASK : value);
        return ATE_SETTER_FAILED;
    }
    ApmibCommitCfm();
    return ATE_SETTER_OK;
}

template <size_t N>
bool reads_back(const char *key, char (&buf)[N], const char *value)
{
    // The text read stays in buf, because set_ssid prints it on a mismatch.
    GetValue(key, buf);
    return strcmp(buf, value) == 0;
}

int mac_step(const char *key, const unsigned char *mac)
{
    // Room for six two-digit bytes, five separators and the terminator.
    char text[18];
    mac_bin_to_str(mac, text, sizeof(text));
    return ate_default_step(key, text);
}

} // namespace

int ate_default_step(const char *key, const char *value)
{
    if (!value)
        value = "";
    ATE_LOG(ATE_COLOUR_CYAN, "setting default mib: %s = %s", key, shown(key, value));
    // Current value first, then the default, whose call decides the result. Committing is left to
    // the caller, so that several steps share one commit.
    prod_cfm_set_val(key, value);
    if (cfms_set_default_cfg(key, value) < 0) {
        ATE_LOG(ATE_COLOUR_RED, "Failed to cfms_set_default_cfg(%s, %s).", key, shown(key, value));
        return ATE_SETTER_FAILED;
    }
    return ATE_SETTER_OK;
}

// Moves mac forward until n consecutive addresses differ only in the low nibble of the last byte.
// With n = 8 and a last byte of 0x5C, 12 + 7 = 19 is above 15, so it steps through 0x5D, 0x5E and
// 0x5F to 0x60; with n = 4, 12 + 3 = 15 fits and nothing changes. The upper bound on n matters:
// with 17 even a zero nibble gives 16, and the loop would not end.
int align_mac_for_bss(unsigned char *mac, int n)
{
    if (!mac || n < 0 || n > ATE_MAX_BSS)
        return -1;
    /* Stepping wraps within the device part, so a zero nibble comes within
     * 16 steps and the loop ends. */
    while ((mac[5] & 0x0f) + n - 1 > 15)
        ifaddrs_mac_increase(mac, 5);
    return 0;
}

int set_MeshID(const char *value)
{
    return factory_setter("KV_MESH_ID", value, "MeshID");
}

// The last argument keeps the password out of the failure line.
int set_MeshPW(const char *value)
{
    return factory_setter("KV_MESH_KEY", value, "MeshPW", true);
}

int set_MeshGroupSn(const char *value)
{
    return factory_setter("KV_GROUP_SN", value, "set_MeshGroupSn");
}

// qca_fifo reads this flag at start-up: a value other than 0 or an empty text keeps the radio
// pipes closed from the next start.
int set_RFTestFlag(const char *value)
{
    return factory_setter("KV_RF_TSFLAG", value, "KV_RF_TSFLAG");
}

int set_ThroughputTestFlag(const char *value)
{
    return factory_setter("KV_THRPUT_TSTFLAG", value, "KV_THRPUT_TSTFLAG");
}

int set_FinishTestFlag(const char *value)
{
    return factory_setter("KV_FINISH_TSTFLAG", value, "KV_FINISH_TSTFLAG");
}

int set_BootWaitTestFlag(const char *value)
{
    /* The boot-wait flag lives under the key named "RFTestFlag". */
    return factory_setter("RFTestFlag", value, "RFTestFlag");
}

int set_boot_wait(const char *)
{
    return ATE_SETTER_FAILED;
}

int set_wait_time(const char *)
{
    return ATE_SETTER_OK;
}

int set_pincode(const char *)
{
    return ATE_SETTER_OK;
}

int set_WPS(const char *)
{
    return ATE_SETTER_OK;
}

int set_SN(const char *value)
{
    // Only the length is checked, exactly 18 characters, and a refused value changes nothing.
    if (!value || strlen(value) != 18) {
        ATE_LOG(ATE_COLOUR_RED, "Invalid SN: [%s]", value ? value : "<null>");
        return ATE_SETTER_FAILED;
    }
    if (!ApmibSetValue("KV_ATE_SN", value)) {
        ATE_LOG(ATE_COLOUR_RED, "Failed to set apmib KV_ATE_SN: [%s]", value);
        return ATE_SETTER_FAILED;
    }
    ApmibCommitCfm();
    return ATE_SETTER_OK;
}

// Sets security mode, key type and cipher before the pass phrase itself, then commits. Only the
// pass phrase is read back; a WPA pass phrase has at most 63 characters, so back has room for it
// and the terminator.
int set_WPA_PWD(const char *value)
{
    if (!value)
        value = "";
    static const struct {
        const char *key;
        const char *value; /* null: the pass phrase */
    } steps[] = {
        {"wlan0.0_bss_security", "wpapsk"},
        {"wlan0.0_bss_wpapsk_type", "psk2"},
        {"wlan0.0_bss_wpa_crypto", "aes"},
        {"wlan0.0_bss_wpapsk_key", nullptr},
    };
    for (const auto &s : steps)
        if (ate_default_step(s.key, s.value ? s.value : value) != ATE_SETTER_OK)
            return ATE_SETTER_FAILED;
    commit_both();
    char back[64];
    return reads_back("wlan0.0_bss_wpapsk_key", back, value) ? ATE_SETTER_OK : ATE_SETTER_FAILED;
}

int set_ssid(const char *value)
{
    if (!value)
        value = "";
    static const char *const keys[] = {"wlan0.0_bss_ssid", "wlan1.0_bss_ssid", "wlan2.0_bss_ssid"};
    if (default_steps(keys, 3, value) != ATE_SETTER_OK)
        return ATE_SETTER_FAILED;
    commit_both();
    char s0[64], s1[64], s2[64];
    // Three separate reads instead of one && chain: the log line below prints all three buffers,
    // and a chain would leave some of them unset after the first mismatch.
    bool ok0 = reads_back(keys[0], s0, value);
    bool ok1 = reads_back(keys[1], s1, value);
    bool ok2 = reads_back(keys[2], s2, value);
    if (ok0 && ok1 && ok2)
        return ATE_SETTER_OK;
    ATE_LOG(ATE_COLOUR_RED, "2g.ssid = %s, 5g.ssid = %s (%s)", s0, s1, s2);
    return ATE_SETTER_FAILED;
}

int set_Country(const char *value)
{
    if (!value)
        value = "";
    static const char *const keys[] = {"ims.countrycode", "wlan0_countrycode", "wlan1_countrycode",
                                       "wlan2_countrycode"};
    if (default_steps(keys, 4, value) != ATE_SETTER_OK)
        return ATE_SETTER_FAILED;
    commit_both();
    char c0[8], c1[8], c2[8];
    // The comparison starts at the second key; ims.countrycode is set but not read back.
    bool ok0 = reads_back(keys[1], c0, value);
    bool ok1 = reads_back(keys[2], c1, value);
    bool ok2 = reads_back(keys[3], c2, value);
    return ok0 && ok1 && ok2 ? ATE_SETTER_OK : ATE_SETTER_FAILED;
}

int set_Maxpower(const char *value)
{
    // The exact texts 0, 1 and 2 select low, middle and high. Other input, null included, keeps
    // the initial level, which is stored and read back in the same way.
    const char *level = "";
    if (value && strcmp(value, "0") == 0)
        level = "low";
    else if (value && strcmp(value, "1") == 0)
        level = "middle";
    else if (value && strcmp(value, "2") == 0)
        level = "high";
    if (ate_default_step("wl2g.public.power", level) != ATE_SETTER_OK)
        return ATE_SETTER_FAILED;
    commit_both();
    char back[16];
    return reads_back("wl2g.public.power", back, level) ? ATE_SETTER_OK : ATE_SETTER_FAILED;
}

// Stores and commits the channel for three radios before it publishes the notice, so a receiver
// that reads the configuration on the notice finds the new value.
int set_channel(const char *value)
{
    if (!value)
        value = "";
    static const char *const keys[] = {"wlan0_channel", "wlan1_channel", "wlan2_channel"};
    if (default_steps(keys, 3, value) != ATE_SETTER_OK)
        return ATE_SETTER_FAILED;
    commit_both();

    char topic[64];
    str_fmt(topic, sizeof(topic), "api.%s", api_module_id2name(NETCTRL_MODULE_WIFI));
    str_to_lower(topic);
    char payload[16];
    str_fmt(payload, sizeof(payload), "op=%d", 18);
    /* The bus starts its network thread on the first publish; it inherits
     * this mask, so the reset button's signal keeps coming to this thread. */
    sigset_t usr1, old;
    sigemptyset(&usr1);
    sigaddset(&usr1, SIGUSR1);
    sigprocmask(SIG_BLOCK, &usr1, &old);
    // The length counts the terminator: op=18 goes out as 6 bytes.
    ravmsg_publish(topic, payload, (unsigned)strlen(payload) + 1);
    // A SIGUSR1 that arrived meanwhile was held pending and can be delivered once the old mask is
    // back.
    sigprocmask(SIG_SETMASK, &old, nullptr);
    /* The agent serves on at once; make sure the notice left before the
     * next request can hold the thread up. */
    if (ravmsg_flush(2000) != 0)
        ATE_LOG(ATE_COLOUR_RED, "channel notice on %s not yet delivered to the bus", topic);
    // A late notice is only logged, since the channel is already stored and committed.
    return ATE_SETTER_OK;
}

// Gives each radio a block of n addresses that share all but the low nibble of the last byte, and
// the WAN port the address after the third block. With a base ending in 0x10 and n = 8, wlan0 gets
// 0x11; eight steps lead to 0x19, which alignment moves to 0x20 for wlan1; eight more give 0x28
// for wlan2, where 8 + 7 = 15 just fits; and the WAN address is 0x30.
int set_default_mac(const char *value)
{
    unsigned char base[6];
    if (!value || !mac_str_to_bin(value, base)) {
        ATE_LOG(ATE_COLOUR_RED, "invalid mac addr : %s.", value ? value : "");
        return ATE_SETTER_FAILED;
    }
    // Read and checked before the first write, so a refusal leaves both stores and the hardware
    // address unchanged.
    int n = prod_cfm_get_int_val("wlan0_maxbss");
    if (n < 0 || n > ATE_MAX_BSS) {
        /* Alignment needs n addresses in one nibble: refuse rather than
         * derive addresses that overlap. */
        ATE_LOG(ATE_COLOUR_RED, "wlan0_maxbss = %d is outside 0 to %d, mac addr not set", n,
                ATE_MAX_BSS);
        return ATE_SETTER_FAILED;
    }

    char digits[13];
    size_t nd = 0;
    // Keeps only the hex digits: 00:11:22:33:44:55 is stored as 001122334455.
    for (const char *p = value; *p && nd < 12; p++)
        if (isxdigit((unsigned char)*p))
            digits[nd++] = *p;
    digits[nd] = '\0';
    if (!ApmibSetValue("HW_NIC0_ADDR", digits)) {
        ATE_LOG(ATE_COLOUR_RED, "failed to set mac addr : %s.", digits);
        return ATE_SETTER_FAILED;
    }

    unsigned char hw[6];
    // Failures of these two calls are logged and the setter goes on. hw is compared only after a
    // successful read, because it is unset otherwise.
    if (iof_mac_addr_set(base) != 0)
        ATE_LOG(ATE_COLOUR_RED, "Failed to iof_mac_addr_set");
    if (iof_mac_addr_get(hw) != 0)
        ATE_LOG(ATE_COLOUR_RED, "Failed to iof_mac_addr_get");
    else if (memcmp(hw, base, sizeof(hw)) != 0)
        ATE_LOG(ATE_COLOUR_RED, "diff: iof_mac_addr_set/get");

    unsigned char m[6];
    memcpy(m, base, sizeof(m));
    ifaddrs_mac_increase(m, 5);
    align_mac_for_bss(m, n);
    if (mac_step("wlan0_mac", m) != ATE_SETTER_OK)
        return ATE_SETTER_FAILED;

    unsigned char s[6];
    // The names count from the base itself, while m is already one or more steps ahead, so they
    // need their own copy.
    mac_str_to_bin(value, s);
    for (int i = 0; i < n; i++) {
        char name[64];
        // Index 4 gets the guest name; the others show the last three bytes of base + i, so a base
        // ending in 01:02:10 gives 010210 for index 0 and 010211 for index 1.
        if (i == 4)
            str_fmt(name, sizeof(name), "%s_Guest", "MALTIQ");
        else
            str_fmt(name, sizeof(name), "%s_%02hhX%02hhX%02hhX", "MALTIQ", s[3], s[4], s[5]);
        // Both addresses step before the skip below, so index 5 gets no name but still uses up its
        // address, and m ends exactly n steps further.
        ifaddrs_mac_increase(s, 5);
        ifaddrs_mac_increase(m, 5);
        if (i == 5)
            continue;
        char key[48];
        for (int radio = 0; radio < 3; radio++) {
            str_fmt(key, sizeof(key), "wlan%d.%d_bss_ssid", radio, i);
            if (ate_default_step(key, name) != ATE_SETTER_OK)
                return ATE_SETTER_FAILED;
        }
        str_fmt(key, sizeof(key), "wlan0.%d_bss_equal_name", i);
        if (ate_default_step(key, "1") != ATE_SETTER_OK)
            return ATE_SETTER_FAILED;
    }

    align_mac_for_bss(m, n);
    if (mac_step("wlan1_mac", m) != ATE_SETTER_OK)
        return ATE_SETTER_FAILED;
    for (int i = 0; i < n; i++)
        ifaddrs_mac_increase(m, 5);
    align_mac_for_bss(m, n);
    if (mac_step("wlan2_mac", m) != ATE_SETTER_OK)
        return ATE_SETTER_FAILED;
    for (int i = 0; i < n; i++)
        ifaddrs_mac_increase(m, 5);
    // A single address needs no alignment, so m is used as it stands after the last block.
    if (mac_step("wan.mac", m) != ATE_SETTER_OK)
        return ATE_SETTER_FAILED;

    /* Recorded as a default too: the restore below keeps only defaults, and
     * the flag says that these defaults were set. */
    prod_cfm_set_val("set_default", "1");
    cfms_set_default_cfg("set_default", "1");
    // The restore has to follow the default steps above, since it works from what they recorded.
    systool_restore_db();
    systool_restore_pic();
    // This one commit covers the whole setter, HW_NIC0_ADDR included, and comes after the restore
    // so that the restored values are committed too.
    commit_both();
    return ATE_SETTER_OK;
}
