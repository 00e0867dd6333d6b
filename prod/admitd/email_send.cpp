/* E-mail verification codes: the queue filled on the bus thread, the ten
 * workers, the settings of a request, the code and the mail text, the code
 * store and the result report. The workers meet the rest of the system only
 * in the queue, the "auth-email" table and the form handler's report; each
 * has its own settings record, code and buffers. */
#include "email_send.h"

#include "events.h"
#include "admitd.h"
#include "auth.h"
#include "bounded_str.h"
#include "cfm.h"
#include "email.h"
#include "ipc/msg_queue.h"
#include "mail.h"
#include "portal_auth.h"
#include "print.h"
#include "prod_common_debug.h"
#include "sys.h"
#include "verify_send.h"

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <mutex>

#include <stddef.h>
#include <auth-client.h>

namespace
{

constexpr int kWorkers = 10;
constexpr int kCodeDigits = 6;
/* a request text and its NUL */
constexpr size_t kRequestRoom = 256;
/* a stored code is due for removal this long after it was stored */
constexpr int kCodeKeep = 3600;
/* the longest address a login can carry in its user name */
constexpr size_t kLoginNameMax = sizeof(((auth_info_t *)nullptr)->username) - 1;

const char kPlaceholder[] = "$$CODE$$";

/* Workers started so far; only the bus thread touches it. */
int g_started;
std::once_flag g_auth_client_once;

void copy_setting(char *field, size_t size, const char *key)
{
    GetValueN(key, field, size);
}

void copy_col(char *field, size_t size, const db_row_t *row, int col)
{
    str_copy(field, size, row->values[col].s);
}

/* Fills the cleared record from the "test.email." keys (policy id 0) or
 * from the policy's row; 0 when the policy cannot be had. The subject comes
 * from the language's setting, or its default when unset. */
int convert_mail_info_to_struct(PORTAL_MAIL_CFG *cfg, int policy_id)
{
    if (policy_id == 0) {
        cfg->ssl_enable = prod_cfm_get_int_val("test.email.ssl_enable");
        cfg->smtp_port = prod_cfm_get_int_val("test.email.smtp_port");
        cfg->user_max = prod_cfm_get_int_val("test.email.max_user");
        copy_setting(cfg->user_name, sizeof(cfg->user_name), "test.email.user_name");
        copy_setting(cfg->user_password, sizeof(cfg->user_password), "test.email.user_pass");
        copy_setting(cfg->smtp_server, sizeof(cfg->smtp_server), "test.email.smtp_server");
        copy_setting(cfg->content, sizeof(cfg->content), "test.email.content");
    } else {
        db_table_t *tb = get_portal_auth_table();
        db_row_t *row = tb ? tb->get(tb, policy_id) : nullptr;
        if (!row) {
            PROD_DBG_ERR(ADMITD_LOG, "get_portal_auth_table err id %d", policy_id);
            return 0;
        }
        cfg->ssl_enable = row->values[PORTAL_COL_EMAIL_SSL].i;
        cfg->smtp_port = row->values[PORTAL_COL_EMAIL_PORT].i;
        cfg->user_max = row->values[PORTAL_COL_EMAIL_MAX_USER].i;
        copy_col(cfg->user_name, sizeof(cfg->user_name), row, PORTAL_COL_EMAIL_ACCOUNT);
        copy_col(cfg->user_password, sizeof(cfg->user_password), row, PORTAL_COL_EMAIL_PWD);
        copy_col(cfg->smtp_server, sizeof(cfg->smtp_server), row, PORTAL_COL_EMAIL_SERVER);
        copy_col(cfg->content, sizeof(cfg->content), row, PORTAL_COL_EMAIL_CONTENT);
        free(row);
    }
    bool cn = lang_is_cn() != 0;
    copy_setting(cfg->subject, sizeof(cfg->subject),
                 cn ? "portal.email.subject.cn" : "portal.email.subject.en");
    if (!cfg->subject[0])
        str_copy(cfg->subject, cn ? "\xE9\xAA\x8C\xE8\xAF\x81\xE7\xA0\x81" : "Verification Code");
    return 1;
}

int gen_rand_code(char *code, size_t size)
{
    return verify_gen_code(code, size, kCodeDigits);
}

/* The code into the template, and "\r\n" after it. A template without the
 * placeholder, or a failed replacement, would mail no code: 0 then. */
int gen_email_content(PORTAL_MAIL_CFG *cfg, const char *code)
{
    char *text = strstr(cfg->content, kPlaceholder) ? str_replace(cfg->content, kPlaceholder, code)
                                                    : nullptr;
    if (!text) {
        CONSOLE_TRACE(PRINT_FG_CYAN, "Failed to replace email code");
        return 0;
    }
    int cut = str_fmt(cfg->content, sizeof(cfg->content), "%s\r\n", text);
    free(text);
    if (cut != 0) {
        CONSOLE_TRACE(PRINT_FG_CYAN, "Failed to replace email code");
        return 0;
    }
    return 1;
}

int mail_content_handle(PORTAL_MAIL_CFG *cfg, char *code, size_t size)
{
    if (!gen_rand_code(code, size)) {
        PROD_DBG_ERR(ADMITD_LOG, "no random source for the e-mail code");
        return 0;
    }
    return gen_email_content(cfg, code);
}

int save_code(const char *address, const char *code, int shares)
{
    db_val_t v[EMAIL_COL_NUM] = {};
    v[EMAIL_COL_ACCOUNT].s = const_cast<char *>(address);
    v[EMAIL_COL_CODE].s = const_cast<char *>(code);
    v[EMAIL_COL_SHARE_COUNT].i = shares;
    v[EMAIL_COL_DELETE_TIME].i = get_sys_uptime() + kCodeKeep;
    if (!g_emailuser_tb || !g_emailuser_tb->add_or_replace(g_emailuser_tb, v)) {
        CONSOLE_TRACE(PRINT_FG_CYAN, "Failed to save email code for %s", address);
        return 0;
    }
    return 1;
}

/* The address can be mailed and can later log in with its code. */
bool address_usable(const char *address)
{
    /* the logger escapes control bytes, so the address stays one line */
    if (!mail_address_ok(address)) {
        PROD_DBG_ERR(ADMITD_LOG, "invalid e-mail address `%s`", address);
        return false;
    }
    if (strlen(address) > kLoginNameMax) {
        PROD_DBG_ERR(ADMITD_LOG, "e-mail address %s is longer than a login allows (%zu characters)",
                     address, kLoginNameMax);
        return false;
    }
    return true;
}

} // namespace

int email_parse_request(const char *text, email_request_t *req)
{
    memset(req, 0, sizeof(*req));
    if (!text)
        return 0;
    /* the texts as "%99[^~]~%63[^~]~" reads them, then the policy id */
    int at = -1;
    int n = sscanf(text, "%99[^~]~%63[^~]~%n", req->extra, req->address, &at);
    if (n < 2 || at < 0 || !verify_read_policy_id(text + at, &req->policy_id))
        return 0;
    req->test = req->policy_id == 0;
    return 1;
}

void email_handle_request(const char *request)
{
    email_request_t req;
    if (!email_parse_request(request, &req)) {
        PROD_DBG_ERR(ADMITD_LOG, "Invalid info `%s`", request ? request : "");
        return;
    }
    int res = EMAIL_FAILED;
    PORTAL_MAIL_CFG cfg;
    memset(&cfg, 0, sizeof(cfg));
    char code[kCodeDigits + 1] = "";
    if (address_usable(req.address) && convert_mail_info_to_struct(&cfg, req.policy_id) &&
        mail_content_handle(&cfg, code, sizeof(code))) {
        event_code_gateway("smtp");
        res = send_mail(&cfg, req.address);
        /* a code that is not stored cannot log in: no success then */
        if (res == EMAIL_SUCCESS && !save_code(req.address, code, cfg.user_max))
            res = EMAIL_FAILED;
    }
    /* the password and the code go no further */
    explicit_bzero(&cfg, sizeof(cfg));
    explicit_bzero(code, sizeof(code));
    verify_report("auth.email.result", req.test, req.address, res, req.extra);
}

namespace
{

void *thread_body(void *arg)
{
    int n = (int)(intptr_t)arg;
    set_thread_name("email.%d", n);
    for (;;) {
        char request[kRequestRoom];
        if (!verify_dequeue(MQ_PORTAL_SEND_EMAIL, request, sizeof(request))) {
            sleep(1);
            continue;
        }
        email_handle_request(request);
    }
    return nullptr;
}

/* Reports a request that never reached a worker (too long for a worker's
 * buffer, or the queue full) as failed, by what its first characters name,
 * so that the login page does not wait for it; the report thread sends it.
 * One that names nothing readable is dropped, as a worker drops it. */
void report_refused(const char *data, unsigned int len)
{
    char info[kRequestRoom];
    size_t n = strnlen(data, len);
    if (n >= sizeof(info))
        n = sizeof(info) - 1;
    memcpy(info, data, n);
    info[n] = '\0';
    email_request_t req;
    if (email_parse_request(info, &req))
        verify_report_later("auth.email.result", req.test, req.address, EMAIL_FAILED, req.extra);
}

} // namespace

void async_send_email(char *type, void *data, unsigned int len)
{
    (void)type;
    if (g_started == 0) {
        /* libESMTP's SMTP AUTH support, before any worker uses it */
        std::call_once(g_auth_client_once, auth_client_init);
        verify_start_workers(&g_started, kWorkers, thread_body);
    }
    if (!data)
        return;
    /* the payload has a zero byte beyond len, whatever the sender sent */
    const char *text = static_cast<const char *>(data);
    if (!verify_enqueue(MQ_PORTAL_SEND_EMAIL, text, (unsigned)strnlen(text, len) + 1, kRequestRoom))
        report_refused(text, len);
}

int email_sweep_expired_codes(void)
{
    if (!g_emailuser_tb)
        return 0;
    char cond[64];
    str_fmt(cond, sizeof(cond), "`delete-time` < %d", get_sys_uptime());
    int n = g_emailuser_tb->delete_where(g_emailuser_tb, cond);
    if (n > 0)
        PROD_DBG_DBG(ADMITD_LOG, "%d expired e-mail codes removed", n);
    return n;
}
