/*
 * Adds strings to cJSON arrays and reads them from objects, giving null or the caller's fallback
 * on unusable arguments.
 */
#include "cjson_extras.h"

cJSON *cJSON_AddStringToArray(cJSON *array, const char *text)
{
    if (!cJSON_IsArray(array) || !text)
        return nullptr;
    cJSON *item = cJSON_CreateString(text);
    if (!item)
        return nullptr;
    // Until the array accepts the item, this function owns it and must free it.
    if (!cJSON_AddItemToArray(array, item)) {
        cJSON_Delete(item);
        return nullptr;
    }
    return item;
}

const char *cJSON_GetString(const cJSON *object, const char *key, const char *fallback)
{
    if (!object || !key)
        return fallback;
    const cJSON *item = cJSON_GetObjectItemCaseSensitive(object, key);
    if (!cJSON_IsString(item) || !item->valuestring)
        return fallback;
    return item->valuestring;
}
