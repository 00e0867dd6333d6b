#include "module_file.h"

#include "km_portal.h"

#include <stdlib.h>

namespace harness
{

std::string module_file(const TempRoot &root)
{
    char *text = nullptr;
    if (km_sim_state_file_text(root.path().c_str(), &text) != KM_PORTAL_OK)
        return "";
    std::string out = text;
    free(text);
    return out;
}

} // namespace harness
