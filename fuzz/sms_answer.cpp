// Fuzz target "sms_answer": the SMS worker's verdict on a gateway's answer
// (check_sms_rsp, with the fail feature of get_fail_feature).
//
// Input: byte 0 picks the provider (JXT, Nexmo, or a custom gateway under
// one of the values that mean one); the bytes up to the first NUL after it
// are the configured fail feature (cut to its width, as the settings are);
// the rest is the answer as https_post hands it over, a text that ends at
// its first NUL. No fixture.
//
// Checks: the fail feature is the built-in one for JXT and Nexmo, whatever
// is configured, and the configured one otherwise; the verdict is SMS_FAILED
// for an empty fail feature; SMS_TIMEOUT unless the status line (the text
// before the first CRLF) is "HTTP/", a version without blanks, one blank and
// "200", alone or followed by a blank; then SMS_SUCCESS exactly when the body
// (after the first empty line) is not empty and does not hold the feature.
#include <stdint.h>
#include <string.h>

#include <string>

#include "bounded_str.h"
#include "fuzz_check.h"
#include "sms.h"

namespace
{

const int kProviders[] = {SMS_PROVIDER_JXT, SMS_PROVIDER_NEXMO, SMS_PROVIDER_CUSTOM, 0, 7, -1};

/* The status line says 200, read word by word. */
bool says_200(const std::string &answer)
{
    size_t eol = answer.find("\r\n");
    if (eol == std::string::npos)
        return false;
    std::string line = answer.substr(0, eol);
    size_t sp = line.find(' ');
    if (line.compare(0, 5, "HTTP/") != 0 || sp == std::string::npos)
        return false;
    std::string code = line.substr(sp + 1, 3);
    std::string after = line.substr(sp + 1 + code.size());
    return code == "200" && (after.empty() || after[0] == ' ');
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    sms_t sms;
    memset(&sms, 0, sizeof(sms));
    sms.provider = kProviders[data[0] % (sizeof(kProviders) / sizeof(kProviders[0]))];
    const char *rest = (const char *)data + 1;
    size_t left = size - 1;
    const char *nul = (const char *)memchr(rest, 0, left);
    std::string configured(rest, nul ? (size_t)(nul - rest) : left);
    str_copy(sms.fail_feature, configured.c_str());
    std::string answer = nul ? std::string(nul + 1, left - (size_t)(nul + 1 - rest)) : "";
    answer = answer.c_str(); /* the text https_post returns ends at its first NUL */

    const char *feature = get_fail_feature(&sms);
    FUZZ_CHECK(feature);
    if (sms.provider == SMS_PROVIDER_JXT)
        FUZZ_CHECK(strcmp(feature, "-") == 0);
    else if (sms.provider == SMS_PROVIDER_NEXMO)
        FUZZ_CHECK(strcmp(feature, "\"error-text\":") == 0);
    else
        FUZZ_CHECK(feature == sms.fail_feature);

    int verdict = check_sms_rsp(&sms, answer.c_str());
    int want;
    size_t head_end = answer.find("\r\n\r\n");
    std::string body = head_end == std::string::npos ? "" : answer.substr(head_end + 4);
    if (!feature[0])
        want = SMS_FAILED;
    else if (!says_200(answer))
        want = SMS_TIMEOUT;
    else if (body.empty() || body.find(feature) != std::string::npos)
        want = SMS_FAILED;
    else
        want = SMS_SUCCESS;
    FUZZ_CHECK(verdict == want);
    return 0;
}
