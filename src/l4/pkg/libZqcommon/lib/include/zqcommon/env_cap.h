/* Lookup of a name in the program's initial capability table. */
#ifndef ZQCOMMON_ENV_CAP_H
#define ZQCOMMON_ENV_CAP_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum { ZQ_ENV_CAP_NAME_LEN = 16 };

/* Scans the initial capability table in order for an entry whose name has
 * the same length (at most 16 characters) and characters. 0 and the entry's
 * selector (which may be invalid) when found; -1 when no entry has the name. */
int zq_env_find_cap(const char *name, uint32_t *cap);
/* As zq_env_find_cap, but skips entries whose capability is invalid: 0 and
 * the first valid match, -1 when there is none. */
int zq_env_find_valid_cap(const char *name, uint32_t *cap);

#ifdef __cplusplus
}
#endif

#endif
