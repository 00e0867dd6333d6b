#include "ate_checks.h"

#include "ate_button.h"
#include "ate_log.h"
#include "ate_mask.h"
#include "ate_types.h"

#include "bounded_str.h"
#include "cfm.h"
#include "iof.h"
#include "sys.h"
#include "sysinfo.h"
#include "unique_fd.h"

#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

namespace
{

constexpr size_t kPathSize = 1024;
constexpr size_t kWanListSize = 128; /* the WAN list fits in 127 characters */
constexpr int kMaxWans = 64;

// Closes the mount table on every return path of usb_test. A copy would close the same file twice.
struct file_closer {
    FILE *f;
    ~file_closer()
    {
        if (f)
            fclose(f);
    }
};

char power_char(const char *level)
{
    if (strcmp(level, "high") == 0)
        return '2';
    if (strcmp(level, "middle") == 0)
        return '1';
    // Any other setting, an empty one included, counts as the lowest level.
    return '0';
}

/* "0011223344AA" as "00:11:22:33:44:AA"; empty unless 12 hex digits. */
void lan_mac_text(const char *digits, char *out, size_t size)
{
    // Set first, so each early return leaves an empty text. A full address needs 18 bytes with its
    // terminator.
    out[0] = '\0';
    if (strlen(digits) != 12)
        return;
    for (int i = 0; i < 12; i++)
        if (!isxdigit((unsigned char)digits[i]))
            return;
    str_fmt(out, size, "%c%c:%c%c:%c%c:%c%c:%c%c:%c%c", digits[0], digits[1], digits[2], digits[3],
            digits[4], digits[5], digits[6], digits[7], digits[8], digits[9], digits[10],
            digits[11]);
}

/* The WAN entries that fit whole; the others are left out and logged. */
void wan_list(char *out, size_t size)
{
    out[0] = '\0';
    // Zero or a negative count skips the loop and leaves the list empty.
    int wans = prod_cfm_get_int_val("wans.flag");
    if (wans > kMaxWans)
        wans = kMaxWans;
    for (int k = 1; k <= wans; k++) {
        char key[32], mac[64], entry[128];
        str_fmt(key, sizeof(key), "wan%d.macaddr", k);
        GetValue(key, mac);
        str_fmt(entry, sizeof(entry), "WAN%dMAC=%s;", k, mac);
        // An entry such as WAN1MAC= with a 17-character address and its semicolon takes 26
        // characters. Four make 104; a fifth would need 130, so in a 128-byte list it is left out
        // and the loop stops.
        if (strlen(out) + strlen(entry) >= size) {
            ATE_LOG(ATE_COLOUR_RED, "WAN list holds %d of %d ports: no room for more", k - 1, wans);
            return;
        }
        str_append(out, size, entry);
    }
}

/* A port's text in the report. */
void port_text(int port, char *out, size_t size)
{
    iof_port_status_t st;
    if (iof_port_status_get(port, &st) != IOF_OK) {
        ATE_LOG(ATE_COLOUR_RED, "Failed to iof_port_status_get(%d)", port);
        str_copy(out, size, "error");
    } else if (st.link == IOF_LINK_DOWN) {
        str_copy(out, size, "DOWN");
    } else {
        // A speed code without a name gives an empty part, as in "UP__FULL", and every duplex
        // value except half reads as full.
        str_fmt(out, size, "UP_%s_%s", port_speed_str(st.speed),
                st.duplex == IOF_DUPLEX_HALF ? "HALF" : "FULL");
    }
}

/* Wall-clock-free microseconds for the read measurement. */
struct timeval monotonic_now()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    struct timeval tv = {ts.tv_sec, ts.tv_nsec / 1000};
    return tv;
}

void drop_caches(const char *value)
{
    char path[kPathSize];
    if (root_path(path, sizeof(path), "/proc/sys/vm/drop_caches") != 0)
        return;
    unique_fd fd(open(path, O_WRONLY | O_CLOEXEC));
    // A failure is only logged, and the test goes on; the read may then be served from memory and
    // look too fast.
    if (fd.fd < 0 || write(fd.fd, value, strlen(value)) < 0)
        ATE_LOG(ATE_COLOUR_RED, "cannot write %s: %s", path, strerror(errno));
}

bool usb_name_ok(const char *name)
{
    if (!name || !*name || strlen(name) > 255)
        return false;
    for (const char *p = name; *p; p++) {
        // Refuses ".." only as a whole path component: "a/../b" fails, while "a..b" and "..a"
        // pass. This keeps the file below the mount point by name. p[-1] is read only when p is
        // past the first character.
        if ((p == name || p[-1] == '/') && p[0] == '.' && p[1] == '.' &&
            (p[2] == '/' || p[2] == '\0'))
            return false;
    }
    return true;
}

// Keeps the reasons apart for ate_usb_check, while readUsb reduces them to 1 or 0.
enum usb_outcome { USB_RAN, USB_NO_DEVICE, USB_NO_FILE, USB_BAD_NAME, USB_READ_FAILED };

/* Reads the whole file, timed; -1 when it cannot be read. */
long timed_read(const char *path, struct timeval *start, struct timeval *end)
{
    // Static to keep 64 KiB off the stack; the data is discarded and only the time matters.
    static char chunk[64 * 1024];
    // The clock starts after the open succeeds and stops at end of file, so the path lookup is not
    // measured.
    unique_fd fd(open(path, O_RDONLY | O_CLOEXEC));
    if (fd.fd < 0)
        return -1;
    *start = monotonic_now();
    long total = 0;
    for (;;) {
        ssize_t r = read(fd.fd, chunk, sizeof(chunk));
        // A signal that interrupts the read is not an error; the same read is tried again.
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0)
            return -1;
        if (r == 0)
            break;
        total += r;
    }
    *end = monotonic_now();
    return total;
}

usb_outcome usb_test(const char *name, char *result)
{
    if (result)
        result[0] = '\0';
    // Checked before the wait, so a bad name fails at once instead of after the whole timeout.
    if (!usb_name_ok(name))
        return USB_BAD_NAME;
    int wait = prod_cfm_get_int_val(ATE_USB_WAIT_KEY);
    if (wait <= 0)
        wait = ATE_USB_WAIT_DEFAULT;

    char mounts[kPathSize];
    root_path(mounts, sizeof(mounts), SYSINFO_MOUNTS_FILE);
    file_closer in{nullptr};
    // One counter limits both waits, for the device and for the mount table. With wait = 3 and no
    // device there are three looks and two one-second sleeps before giving up.
    for (int tries = 0; !in.f; tries++) {
        unsigned int vendor = 0, product = 0;
        while (!getUsbID(&vendor, &product)) {
            if (++tries >= wait)
                return USB_NO_DEVICE;
            sleep(1);
        }
        printf("pid = %04x: vid = %04x\n", product, vendor);
        fflush(stdout);
        in.f = fopen(mounts, "re");
        if (!in.f) {
            if (tries + 1 >= wait)
                return USB_NO_DEVICE;
            sleep(1);
        }
    }

    char line[512], file[kPathSize], device[512], point[512];
    long size = 0;
    bool found = false;
    // found is tested before fgets, so device and point still describe the matching mount when
    // they are printed below.
    while (!found && fgets(line, sizeof(line), in.f)) {
        if (sscanf(line, "%511s %511s", device, point) != 2 || strncmp(device, "/dev/sd", 7) != 0)
            continue;
        char on_device[kPathSize];
        // A path that does not fit skips this mount rather than testing a cut name.
        if (str_fmt(on_device, sizeof(on_device), "%s/%s", point, name) != 0 ||
            root_path(file, sizeof(file), on_device) != 0)
            continue;
        size = checkFileExist(file);
        // checkFileExist gives 1 for an empty file, so zero means there is no such file here.
        found = size != 0;
    }
    if (!found)
        return USB_NO_FILE;
    printf("devname=%s, mount path=%s\n", device, point);
    fflush(stdout);

    // Emptied before the clock starts, so that the read comes from the disk and not from the page
    // cache.
    drop_caches("3");
    drop_caches("3");
    struct timeval start = {0, 0}, end = {0, 0};
    if (timed_read(file, &start, &end) < 0) {
        ATE_LOG(ATE_COLOUR_RED, "cannot read %s: %s", file, strerror(errno));
        return USB_READ_FAILED;
    }
    printf("start.tv_sec=%u,end.tv_sec=%u,start.tv_usec=%u,end.tv_usec=%u\n",
           (unsigned)start.tv_sec, (unsigned)end.tv_sec, (unsigned)start.tv_usec,
           (unsigned)end.tv_usec);
    // The microsecond part may be negative: from 10.900000 to 12.100000 it is 2000000 - 800000 =
    // 1200000.
    long micros = (long)(end.tv_sec - start.tv_sec) * 1000000L + (end.tv_usec - start.tv_usec);
    char speed[ATE_USB_RESULT_SIZE];
    str_fmt(speed, sizeof(speed), "%ld", ate_usb_speed(size, micros));
    // A caller that passes result must provide ATE_USB_RESULT_SIZE bytes; null means the speed is
    // only printed.
    if (result)
        str_copy(result, ATE_USB_RESULT_SIZE, speed);
    printf("usb test result:total=%ld,diff_time=%ld,%s\n", size, micros, speed);
    fflush(stdout);
    drop_caches("0");
    return USB_RAN;
}

} // namespace

const char *port_speed_str(int code)
{
    switch (code) {
    case IOF_SPEED_10M:
        return "10M";
    case IOF_SPEED_100M:
        return "100M";
    case IOF_SPEED_1000M:
        return "1000M";
    default:
        return "";
    }
}

int check_htmlVersionInfo(char *output, int size)
{
    if (!output || size <= 0)
        return ATE_RESULT_OK_TEXT;
    char targets[128], version[256], uprate[32], downrate[32], pin[32], wpa[ATE_SECRET_SIZE];
    char nic[32], sn[64], country[16], power2g[16], power5g[16], ssid[128];
    char rf[32], thrput[32], finish[32], bootwait[32], mesh_id[128], mesh_key[ATE_SECRET_SIZE];
    char group[128];
    char lan_mac[18], wans[kWanListSize];

    GetValue("sys.targets", targets);
    get_prod_version(version, sizeof(version));
    GetValue("wan1.uprate", uprate);
    GetValue("wan1.downrate", downrate);
    GetValue("wlan0_wps_pin", pin);
    GetValue(ATE_SECRET_KEY_WPA, wpa);
    if (!ApmibGetValue("HW_NIC0_ADDR", nic)) {
        ATE_LOG(ATE_COLOUR_CYAN, "Failed to get HW_NIC0_ADDR from apmib.");
        nic[0] = '\0';
    }
    lan_mac_text(nic, lan_mac, sizeof(lan_mac));
    if (!ApmibGetValue("KV_ATE_SN", sn)) {
        ATE_LOG(ATE_COLOUR_CYAN, "Failed to get KV_ATE_SN from apmib.");
        sn[0] = '\0';
    }
    GetValue("wlan0_countrycode", country);
    GetValue("wl2g.public.power", power2g);
    GetValue("wl5g.public.power", power5g);
    wan_list(wans, sizeof(wans));
    GetValue("wlan0.0_bss_ssid", ssid);
    ApmibGetValue("KV_RF_TSFLAG", rf);
    ApmibGetValue("KV_THRPUT_TSTFLAG", thrput);
    ApmibGetValue("KV_FINISH_TSTFLAG", finish);
    ApmibGetValue("RFTestFlag", bootwait);
    ApmibGetValue("KV_MESH_ID", mesh_id);
    ApmibGetValue(ATE_SECRET_KEY_MESH, mesh_key);
    ApmibGetValue("KV_GROUP_SN", group);

    char p2 = power_char(power2g);
    /* the report travels after "success:" in one reply: one that would not
     * fit whole is refused, never sent cut (as radio answers are) */
    int room = size < ATE_OK_TEXT_MAX + 1 ? size : ATE_OK_TEXT_MAX + 1;
    int cut = str_fmt(output, (size_t)room,
                      "HV=%s;SV=%s;LANMAC=%s;%sLANGUAGEINFO=%s;SSID=%s;PIN=%s;WPA_PW=%s;DATA=%s,%s;"
                      "COUNTRY=%s;MAXPOWER=%c;MAXPOWER_2G=%c;MAXPOWER_5G=%c;SN=%s;RFTestFlag=%s;"
                      "ThroughputTestFlag=%s;FinishTestFlag=%s;BootWaitFlag=%s;MeshID=%s;MeshPW=%s;"
                      "MeshGroupSn=%s",
                      "V1.0", version, lan_mac, wans, targets, ssid, pin, wpa, uprate, downrate,
                      country, p2, p2, power_char(power5g), sn, rf, thrput, finish, bootwait,
                      mesh_id, mesh_key, group);
    explicit_bzero(wpa, sizeof(wpa));
    explicit_bzero(mesh_key, sizeof(mesh_key));
    if (cut != 0) {
        ATE_LOG(ATE_COLOUR_RED, "factory report longer than %d characters, not sent", room - 1);
        memset(output, 0, (size_t)size);
        str_fmt(output, (size_t)size, "report too long: more than %d characters", room - 1);
        return ATE_RESULT_ERROR;
    }
    return ATE_RESULT_OK_TEXT;
}

int ate_lan_wan_info(char *output, int size)
{
    if (!output || size <= 0)
        return ATE_RESULT_OK_TEXT;
    char ports[32];
    GetValue("sys.ports", ports);
    // Zero-filled, so slots without a port print as empty values.
    char wan[4][32] = {}, lan[4][32] = {};
    int nwan = 0, nlan = 0;
    // Each character is one port number, so "0123" names four ports and a number above 9 cannot be
    // written. A digit that is neither WAN nor LAN adds nothing.
    for (const char *p = ports; *p; p++) {
        if (!isdigit((unsigned char)*p)) {
            ATE_LOG(ATE_COLOUR_RED, "sys.ports: [%c] is not a port number, skipped", *p);
            continue;
        }
        int port = *p - '0';
        char text[32];
        if (phyid_is_wan(port)) {
            port_text(port, text, sizeof(text));
            if (nwan < 4)
                str_copy(wan[nwan], text);
            // Counted even past the fourth, so WanNum is the full number while only four texts are
            // kept.
            nwan++;
        } else if (phyid_is_lan(port)) {
            port_text(port, text, sizeof(text));
            if (nlan < 4)
                str_copy(lan[nlan], text);
            nlan++;
        }
    }
    // Sized for the longest texts: four of 31 characters need 148 bytes with the WAN labels and
    // 176 with the LAN ones, terminators included.
    char wans[160], lans[192];
    str_fmt(wans, sizeof(wans), "Wan1=%s;Wan2=%s;Wan3=%s;Wan4=%s", wan[0], wan[1], wan[2], wan[3]);
    str_fmt(lans, sizeof(lans), "Lan1=%s;Lan2=%s;Lan3=%s;Lan4=%s;Lan5=;Lan6=;Lan7=;Lan8=;END",
            lan[0], lan[1], lan[2], lan[3]);
    str_fmt(output, (size_t)size, "WanNum=%d;LanNum=%d;%s;%s", nwan, nlan, wans, lans);
    return ATE_RESULT_OK_TEXT;
}

int check_LanWanInfo(char *output)
{
    // The caller's buffer must hold ATE_BUF_SIZE bytes, as no size is passed in.
    return ate_lan_wan_info(output, ATE_BUF_SIZE);
}

int Get_ResetButton_Flag(void)
{
    return reset_button_pressed.load();
}

int check_ResetButton(void)
{
    // Looks before each sleep, so a press made before the call succeeds at once. Without a press
    // it gives up after about eight seconds.
    for (int i = 0; i < 8; i++) {
        if (Get_ResetButton_Flag())
            return ATE_RESULT_OK;
        /* The button's signal cuts the sleep short; the next look sees it. */
        sleep(1);
    }
    return ATE_RESULT_ERROR;
}

int check_WPSButton(void)
{
    return ATE_RESULT_OK;
}

int check_WifiButton(void)
{
    return ATE_RESULT_OK;
}

int check_LED(void)
{
    return ATE_RESULT_OK;
}

int check_NandFlash_mounted(void)
{
    // Failure is -2 here, so a caller that compares with ATE_RESULT_ERROR alone would miss it.
    return prod_check_mount_exist("/cfg") ? ATE_RESULT_OK : -2;
}

long ate_usb_speed(long size, long micros)
{
    // Bytes per microsecond equal millions of bytes per second: 50000000 bytes in 2000000
    // microseconds give 25. The division drops the fraction, so slower than one gives 0, and a
    // time of zero or less counts as 1 to avoid dividing by zero.
    return size / (micros > 0 ? micros : 1);
}

long checkFileExist(const char *path)
{
    struct stat st;
    if (!path || stat(path, &st) != 0 || !(S_ISREG(st.st_mode) || S_ISDIR(st.st_mode)))
        return 0;
    // An empty file reports 1, since 0 is the answer for a missing path or one that is neither a
    // regular file nor a directory.
    return st.st_size > 0 ? (long)st.st_size : 1;
}

int getUsbID(unsigned int *vendor, unsigned int *product)
{
    // Tries the device on port 1 of buses 1 to 3 and stops at the first with both ids readable.
    for (int bus = 1; bus <= 3; bus++) {
        char rel[64], path[kPathSize], text[257];
        unsigned long ids[2];
        bool ok = true;
        // The order fixes the indexes used below: ids[0] is the product and ids[1] the vendor.
        const char *attrs[] = {"idProduct", "idVendor"};
        for (int a = 0; a < 2 && ok; a++) {
            str_fmt(rel, sizeof(rel), "/sys/bus/usb/devices/%d-1/%s", bus, attrs[a]);
            root_path(path, sizeof(path), rel);
            unique_fd fd(open(path, O_RDONLY | O_CLOEXEC));
            ssize_t n = fd.fd < 0 ? -1 : read(fd.fd, text, 256);
            // An id is four hex digits and a newline, so four bytes or fewer are rejected. Reading
            // at most 256 bytes leaves room for the terminator in text.
            ok = n > 4;
            if (ok) {
                text[n] = '\0';
                ids[a] = strtoul(text, nullptr, 16);
            }
        }
        if (ok) {
            // Either pointer may be null, and both targets stay unchanged unless a device is
            // found.
            if (product)
                *product = (unsigned)ids[0];
            if (vendor)
                *vendor = (unsigned)ids[1];
            return 1;
        }
    }
    return 0;
}

int readUsb(const char *name, char *result)
{
    return usb_test(name, result) == USB_RAN ? 1 : 0;
}

int ate_usb_check(const char *name, char *output, int size)
{
    char result[ATE_USB_RESULT_SIZE];
    usb_outcome outcome = usb_test(name, result);
    const char *why = nullptr;
    // There is no default case, so a new outcome has to set why here, or null would reach the log
    // and the copy.
    switch (outcome) {
    case USB_RAN:
        // Success leaves output untouched; the measured speed is only printed by usb_test.
        return ATE_RESULT_OK;
    case USB_NO_DEVICE:
        why = "no USB device found";
        break;
    case USB_NO_FILE:
        why = "no test file on a USB disk";
        break;
    case USB_BAD_NAME:
        why = "bad test file name";
        break;
    case USB_READ_FAILED:
        why = "test file could not be read";
        break;
    }
    ATE_LOG(ATE_COLOUR_RED, "USB test: %s", why);
    if (output && size > 0)
        str_copy(output, (size_t)size, why);
    return ATE_RESULT_ERROR;
}

int set_usb(const char *name)
{
    return readUsb(name, nullptr) ? ATE_RESULT_OK : ATE_RESULT_ERROR;
}

int set_usb_3(const char *name)
{
    return set_usb(name);
}
