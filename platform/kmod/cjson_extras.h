/* Two small helpers used with cJSON documents.
 *
 * cJSON_AddStringToArray: appends a new string item holding a copy of text to
 * array; returns the new item (owned by the array), or NULL when array is not
 * an array, text is NULL or memory ran out (the array is then unchanged).
 *
 * cJSON_GetString: the string value of key in object, or fallback when object
 * is NULL, the key is missing or its value is not a string. The result points
 * into the document (or is fallback): valid until the document changes. */
#ifndef CJSON_EXTRAS_H
#define CJSON_EXTRAS_H

#include <cjson/cJSON.h>

#ifdef __cplusplus
extern "C" {
#endif

cJSON *cJSON_AddStringToArray(cJSON *array, const char *text);
const char *cJSON_GetString(const cJSON *object, const char *key, const char *fallback);

#ifdef __cplusplus
}
#endif

#endif
