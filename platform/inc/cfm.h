/* Configuration store and factory settings area: two key-value stores in
 * SQLite files under $ROUTER_ROOT/cfg/ (cfm.db and apmib.db).
 *
 * A set is seen at once by every process; it stays marked as uncommitted
 * until a commit of its store. cfms_set_default_cfg records a key's factory
 * default, which a restore (cfm_restore_defaults) brings back. Unset texts
 * read as empty, unset integers as 0. Readers take the caller's buffer size
 * (the array overloads carry it) and cut a longer value, never writing past
 * the buffer. Every function is safe from any thread and process. */
#ifndef PLATFORM_CFM_H
#define PLATFORM_CFM_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Configuration store. GetValueN: nonzero when the key is set (buf then holds
 * it); 0 with buf empty otherwise. */
int GetValueN(const char *key, char *buf, size_t size);
/* 0 on success. A null value unsets the key. */
int __wrap_SetValue(const char *key, const char *value);
int CommitCfm(void);

int prod_cfm_get_int_val(const char *key);
int prod_cfm_set_int_val(const char *key, int value);
int prod_cfm_set_val(const char *key, const char *value);
int prod_cfm_commit(void);
/* Records the factory default of a key; negative on failure. */
int cfms_set_default_cfg(const char *key, const char *value);
/* Replaces every key by the recorded defaults (keys without one go); 0 on
 * success. */
int cfm_restore_defaults(void);

/* Factory settings area. ApmibGetValueN: nonzero when set. ApmibSetValue:
 * nonzero on success, 0 on failure. */
int ApmibGetValueN(const char *key, char *buf, size_t size);
int ApmibSetValue(const char *key, const char *value);
int ApmibCommitCfm(void);

/* The same operations on either store, for tools. */
typedef enum { CFM_STORE_CONFIG = 0, CFM_STORE_FACTORY = 1 } cfm_store_t;
int cfm_get(cfm_store_t store, const char *key, char *buf, size_t size);
int cfm_set(cfm_store_t store, const char *key, const char *value); /* 0 on success */
int cfm_unset(cfm_store_t store, const char *key);                  /* 0 on success */
int cfm_commit(cfm_store_t store);                                  /* 0 on success */
/* Calls back for every key in key order (dirty: set since the last commit);
 * the number of keys, -1 on error. */
int cfm_list(cfm_store_t store,
             void (*cb)(const char *key, const char *value, int dirty, void *arg), void *arg);
/* The recorded factory default of a key (configuration store only). */
int cfm_get_default(const char *key, char *buf, size_t size);

/* Nonzero when the web interface's language is Chinese ("sys.language" is
 * "cn" or starts with "zh"). */
int lang_is_cn(void);

#ifdef __cplusplus
}

template <size_t N>
inline int GetValue(const char *key, char (&buf)[N])
{
    return GetValueN(key, buf, N);
}
template <size_t N>
inline int ApmibGetValue(const char *key, char (&buf)[N])
{
    return ApmibGetValueN(key, buf, N);
}
#endif

#endif
