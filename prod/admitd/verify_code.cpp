/* Checks of the verification codes that the SMS and e-mail workers stored.
 * Both run inside a login on the bus thread and use up what a code allows.
 *
 * A code is used up before the guest is admitted, by one conditional
 * statement (the row as it was read, so that a code a worker stored in the
 * meantime is neither used up nor lost); a login that is then not admitted
 * gives it back (verify_give_back). A code that cannot be used up admits
 * nobody.
 *
 * Wrong codes are counted per phone number or address, for the code stored
 * at the time; the count's limit ("auth.code.max_wrong", default 5) deletes
 * that code, so that a guesser has a handful of tries per code sent. The
 * counts live in memory on the bus thread: a new code starts a new count. */
#include "admitd.h"
#include "auth.h"
#include "bounded_str.h"
#include "cfm.h"
#include "email.h"
#include "prod_common_debug.h"
#include "smsuser.h"
#include "sys.h"

#include <stdlib.h>
#include <string.h>

#include <string>
#include <unordered_map>

namespace
{

/* An SMS code is good for this long after it was stored. */
constexpr int kSmsCodeLifetime = 3600;
/* A used-up e-mail code is kept this long before it is due for removal. */
constexpr int kEmailCodeLinger = 60;
/* Wrong codes that delete the stored one, unless the setting says otherwise. */
constexpr int kMaxWrongDefault = 5;
/* Numbers and addresses whose wrong codes are counted at once; more forget
 * the one with the fewest. */
constexpr size_t kCountedMax = 4096;

bool same(const char *a, const char *b)
{
    return a && b && strcmp(a, b) == 0;
}

/* The wrong codes given for one stored code. */
struct WrongCount {
    std::string code; /* which stored code: the row and its value */
    int wrong = 0;
};
/* By "s:" + phone or "m:" + address. Bus thread only. */
std::unordered_map<std::string, WrongCount> g_wrong;

int max_wrong()
{
    int n = prod_cfm_get_int_val("auth.code.max_wrong");
    return n > 0 ? n : kMaxWrongDefault;
}

std::string stored_code_id(const db_row_t *row, int code_col, int time_col)
{
    const char *code = row->values[code_col].s;
    return std::to_string(row->id) + "/" + std::to_string(row->values[time_col].i) + "/" +
           (code ? code : "");
}

void forget_wrong(const std::string &key)
{
    g_wrong.erase(key);
}

/* Counts one wrong code for the stored code `id` of key; true when the limit
 * is reached (and at every wrong code after it, until forget_wrong). */
bool count_wrong(const std::string &key, const std::string &id)
{
    auto it = g_wrong.find(key);
    if (it == g_wrong.end()) {
        if (g_wrong.size() >= kCountedMax) {
            auto fewest = g_wrong.begin();
            for (auto i = g_wrong.begin(); i != g_wrong.end(); ++i)
                if (i->second.wrong < fewest->second.wrong)
                    fewest = i;
            g_wrong.erase(fewest);
        }
        it = g_wrong.emplace(key, WrongCount()).first;
    }
    WrongCount &c = it->second;
    if (c.code != id) {
        c.code = id;
        c.wrong = 0;
    }
    return ++c.wrong >= max_wrong();
}

/* After too many wrong codes the stored one goes (the row as it was read,
 * told by its time column); a failed delete is tried again at the next
 * wrong code. */
void wrong_code(db_table_t *tb, const db_row_t *row, const char *who, const std::string &key,
                int code_col, int time_col, const char *time_name)
{
    if (!count_wrong(key, stored_code_id(row, code_col, time_col)))
        return;
    char cond[64];
    str_fmt(cond, sizeof(cond), "`id` = %d AND `%s` = %d", row->id, time_name,
            row->values[time_col].i);
    int n = tb->delete_where(tb, cond);
    if (n < 0) {
        PROD_DBG_ERR(ADMITD_LOG, "Too many wrong codes for %s; its code cannot be deleted", who);
        return;
    }
    /* none deleted: a new code came meanwhile, and its count starts now */
    forget_wrong(key);
    if (n > 0)
        PROD_DBG_ERR(ADMITD_LOG, "Too many wrong codes for %s: its code is deleted", who);
}

} // namespace

int check_phone_code(auth_info_t *info, verify_taken_t *taken)
{
    memset(taken, 0, sizeof(*taken));
    db_row_t *row = g_smsuser_tb->find(g_smsuser_tb, SMSUSER_COL_PHONE, db_str(info->username));
    if (!row) {
        if (db_last_error()) {
            PROD_DBG_ERR(ADMITD_LOG, "Cannot read the code of %s: not admitted.", info->username);
            return AUTH_RES_INTERNEL;
        }
        return AUTH_RES_VERIFY_CODE_ERR;
    }
    const std::string key = std::string("s:") + info->username;
    int start = row->values[SMSUSER_COL_START_TIME].i;
    const char *code = row->values[SMSUSER_COL_CODE].s;
    int res = AUTH_RES_VERIFY_CODE_ERR;
    if (!same(code, info->password)) {
        wrong_code(g_smsuser_tb, row, info->username, key, SMSUSER_COL_CODE, SMSUSER_COL_START_TIME,
                   "start-time");
    } else if (start + kSmsCodeLifetime >= get_sys_uptime()) {
        /* the row as it was read: a code stored since stays */
        char cond[64];
        str_fmt(cond, sizeof(cond), "`id` = %d AND `start-time` = %d", row->id, start);
        int n = g_smsuser_tb->delete_where(g_smsuser_tb, cond);
        if (n < 0) {
            PROD_DBG_ERR(ADMITD_LOG, "Cannot use up the code of %s: not admitted.", info->username);
            res = AUTH_RES_INTERNEL;
        } else if (n > 0) {
            taken->kind = VERIFY_TAKEN_SMS;
            str_copy(taken->key, info->username);
            str_copy(taken->code, code);
            taken->start_time = start;
            forget_wrong(key);
            res = AUTH_RES_OK;
        }
    }
    free(row);
    return res;
}

int check_mail_code(auth_info_t *info, verify_taken_t *taken)
{
    memset(taken, 0, sizeof(*taken));
    db_row_t *row = g_emailuser_tb->find(g_emailuser_tb, EMAIL_COL_ACCOUNT, db_str(info->username));
    if (!row) {
        if (db_last_error()) {
            PROD_DBG_ERR(ADMITD_LOG, "Cannot read the code of %s: not admitted.", info->username);
            return AUTH_RES_INTERNEL;
        }
        PROD_DBG_DBG(ADMITD_LOG, "email account %s not found", info->username);
        return AUTH_RES_VERIFY_CODE_ERR;
    }
    const std::string key = std::string("m:") + info->username;
    int res = AUTH_RES_OK;
    int shares = row->values[EMAIL_COL_SHARE_COUNT].i;
    int due = row->values[EMAIL_COL_DELETE_TIME].i;
    if (!same(row->values[EMAIL_COL_CODE].s, info->password)) {
        PROD_DBG_DBG(ADMITD_LOG, "email code of %s does not match", info->username);
        wrong_code(g_emailuser_tb, row, info->username, key, EMAIL_COL_CODE, EMAIL_COL_DELETE_TIME,
                   "delete-time");
        res = AUTH_RES_VERIFY_CODE_ERR;
    } else if (shares == 0) {
        res = AUTH_RES_REACH_OL_LIMIT;
    } else if (shares > 0) {
        /* one share less, and the last one moves the removal near; only on
         * the row as it was read */
        char assign[96], cond[96];
        str_fmt(assign, sizeof(assign), "`share-count` = %d, `delete-time` = %d", shares - 1,
                shares == 1 ? get_sys_uptime() + kEmailCodeLinger : due);
        str_fmt(cond, sizeof(cond), "`id` = %d AND `share-count` = %d AND `delete-time` = %d",
                row->id, shares, due);
        int n = g_emailuser_tb->update(g_emailuser_tb, assign, cond);
        if (n < 0) {
            PROD_DBG_ERR(ADMITD_LOG, "Cannot use up the code of %s: not admitted.", info->username);
            res = AUTH_RES_INTERNEL;
        } else if (n == 0) {
            res = AUTH_RES_VERIFY_CODE_ERR;
        } else {
            taken->kind = VERIFY_TAKEN_MAIL;
            taken->row_id = row->id;
            taken->shares = shares;
            taken->delete_time = due;
        }
    }
    if (res == AUTH_RES_OK)
        forget_wrong(key);
    free(row);
    return res;
}

void verify_give_back(const verify_taken_t *taken)
{
    int ok = 1;
    if (taken->kind == VERIFY_TAKEN_SMS) {
        /* a code stored since the login is newer and stays */
        db_val_t v[SMSUSER_COL_NUM] = {};
        v[SMSUSER_COL_PHONE].s = const_cast<char *>(taken->key);
        v[SMSUSER_COL_CODE].s = const_cast<char *>(taken->code);
        v[SMSUSER_COL_START_TIME].i = taken->start_time;
        ok = g_smsuser_tb->add_or_ignore(g_smsuser_tb, v) != 0;
    } else if (taken->kind == VERIFY_TAKEN_MAIL) {
        char assign[96], cond[64];
        str_fmt(assign, sizeof(assign), "`share-count` = %d, `delete-time` = %d", taken->shares,
                taken->delete_time);
        str_fmt(cond, sizeof(cond), "`id` = %d AND `share-count` = %d", taken->row_id,
                taken->shares - 1);
        ok = g_emailuser_tb->update(g_emailuser_tb, assign, cond) >= 0;
    }
    if (!ok)
        PROD_DBG_ERR(ADMITD_LOG, "The code of a login that was not admitted cannot be given back");
}
