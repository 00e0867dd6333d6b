// Stand-ins for what the factory agent's dispatch reaches beyond its own
// parsing, and two listeners: the handlers that drive hardware (base MAC into the driver, LEDs,
// buttons, USB stick, flash mount, port status, the factory report that reads
// them), the channel notice to the Wi-Fi module, reboot and restore. The
// fuzz target links the whole agent and diverts its calls of these with
// -Wl,--wrap=<name> (fuzz/CMakeLists.txt lists them), so that every other
// handler, the radio bridge's parsing and the setters that only write the
// settings stores run for real. Each stand-in checks what the dispatch hands
// it and answers from its input, so that every kind of reply is produced.
#include <stddef.h>
#include <string.h>

#include "ate_stubs.h"
#include "ate_types.h"
#include "bounded_str.h"
#include "fuzz_check.h"

thread_local bool fuzz_ate_serving = false;
std::vector<std::string> fuzz_ate_secrets;

namespace
{

/* A result picked by the text: success, success with text, or an error. */
int result_of(const char *text)
{
    static const int kResults[] = {ATE_RESULT_OK, ATE_RESULT_OK_TEXT, ATE_RESULT_ERROR};
    return kResults[(unsigned char)(text && text[0] ? text[0] : 0) % 3];
}

int answer(const char *text, char *output, int size)
{
    FUZZ_CHECK(output && size > 0);
    str_copy(output, (size_t)size, text ? text : "");
    return result_of(text);
}

int setter(const char *value)
{
    FUZZ_CHECK(value);
    return (value[0] & 1) ? ATE_SETTER_FAILED : ATE_SETTER_OK;
}

} // namespace

extern "C" {

int __wrap_set_default_mac(const char *value)
{
    return setter(value);
}

int __wrap_set_channel(const char *value)
{
    return setter(value);
}

/* The pass-phrase setters run for real; what they got is noted for the
 * target's check that it reaches no log line. */
int __real_set_WPA_PWD(const char *value);
int __wrap_set_WPA_PWD(const char *value)
{
    fuzz_ate_secrets.emplace_back(value ? value : "");
    return __real_set_WPA_PWD(value);
}

int __real_set_MeshPW(const char *value);
int __wrap_set_MeshPW(const char *value)
{
    fuzz_ate_secrets.emplace_back(value ? value : "");
    return __real_set_MeshPW(value);
}

int __wrap_ateLedTest(int count, char **words, char *output, int size)
{
    FUZZ_CHECK(count > 0 && words);
    for (int i = 0; i < count; i++)
        FUZZ_CHECK(words[i]);
    return answer(words[count - 1], output, size);
}

int __wrap_check_htmlVersionInfo(char *output, int size)
{
    return answer("SoftVer=1.0.0 HardVer=A1", output, size);
}

int __wrap_ate_lan_wan_info(char *output, int size)
{
    return answer("LAN1=up WAN=down", output, size);
}

int __wrap_ate_usb_check(const char *name, char *output, int size)
{
    FUZZ_CHECK(name);
    return answer(name, output, size);
}

int __wrap_check_WPSButton(void)
{
    return ATE_RESULT_OK;
}

int __wrap_check_WifiButton(void)
{
    return ATE_RESULT_ERROR;
}

int __wrap_check_LED(void)
{
    return ATE_RESULT_OK;
}

int __wrap_check_ResetButton(void)
{
    return ATE_RESULT_OK;
}

int __wrap_check_NandFlash_mounted(void)
{
    return ATE_RESULT_ERROR;
}

int __wrap_systool_reboot(void)
{
    return 0;
}

int __wrap_systool_restore_reboot(void)
{
    return 0;
}

/* "Kelvo_mfg reboot" waits two seconds before its (stand-in) reboot: no
 * wait while the agent serves an input here. Other threads (libFuzzer's own)
 * sleep as usual. */
unsigned int __real_sleep(unsigned int seconds);
unsigned int __wrap_sleep(unsigned int seconds)
{
    return fuzz_ate_serving ? 0 : __real_sleep(seconds);
}
}
