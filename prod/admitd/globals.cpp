/*
 * Defines the database table pointers the daemon's code shares, null until assigned.
 */
#include "admitd.h"

db_table_t *g_acct_tb;
db_table_t *g_online_tb;
db_table_t *g_white_tb;
db_table_t *g_smsuser_tb;
db_table_t *g_emailuser_tb;
