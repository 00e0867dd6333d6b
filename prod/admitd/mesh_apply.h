/* admitd's side of the mesh copy of "auth-online" (docs/mesh.md): what the
 * copy merged is applied to the module row by row, an account's online
 * limit holds across the mesh, and removals and resets are told to the copy
 * where they happen. Bus thread only. */
#ifndef PROD_ADMITD_MESH_APPLY_H
#define PROD_ADMITD_MESH_APPLY_H

/* Nonzero inside the handler of a message relayed from another node. Such
 * a node decided it there; its rows come with the copy. */
int mesh_relayed(void);

/* "mesh.sync.applied" ({"db", "table", "keys": [ip, ...]}), from this
 * node's copy after it committed a merge: each named address is admitted
 * (with its account's limits) when its row is in the table and withdrawn
 * when it is not; one batch of module calls, as many as keys. Then every
 * account of an admitted row that holds more guests than its online limit
 * loses its newest ones, on every node alike; this node withdraws those it
 * decided itself and tells the copy, and nobody else. */
void mesh_apply_keys(char *type, void *data, unsigned int len);

/* Tells the copy that this node removed the guest at ip, whether the table
 * held a row or not ("mesh.sync.removed"): a removal that comes before the
 * row's copy still beats it. */
void mesh_note_removed(const char *ip);

/* The same for every guest of an account (a kick by account that found
 * none here: the rows of its guests may be on their way). */
void mesh_note_removed_account(int id);

/* Tells the copy that this node emptied the table for the whole mesh
 * ("mesh.sync.reset"): every row it knows is removed everywhere. */
void mesh_note_reset(void);

#endif
