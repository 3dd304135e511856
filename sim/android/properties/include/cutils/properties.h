/* Android's system properties, as the phone's programs call them. */
#ifndef CUTILS_PROPERTIES_H
#define CUTILS_PROPERTIES_H

#ifdef __cplusplus
extern "C" {
#endif

#define PROPERTY_KEY_MAX 32   /* a key has at most 31 characters */
#define PROPERTY_VALUE_MAX 92 /* a value has at most 91 bytes */

/* Copies the value of key (or, when it is unset, empty or key is not a
 * valid name, default_value, or "" without one) into value, which holds
 * PROPERTY_VALUE_MAX bytes, and returns its length. */
int property_get(const char *key, char *value, const char *default_value);

/* Sets key to value: 0, or -1 when the key or value breaks the rules above
 * or the store cannot be written. */
int property_set(const char *key, const char *value);

#ifdef __cplusplus
}
#endif

#endif
