// The station's message key, from a key file or from 32 hexadecimal digits.
#ifndef ATECLI_STATION_KEY_H
#define ATECLI_STATION_KEY_H

#include <string>

// Reads the key (exactly one of file and hex given) and makes it the message
// key of this process. False with *error saying why otherwise.
bool station_key_load(const char *file, const char *hex, std::string *error);

#endif
