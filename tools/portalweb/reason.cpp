/* Why the guest's last session ended, as the redirect to the login page
 * tells it ("&reason=" of admitd's Location; docs/observability.md). */
#include "pages.h"

namespace web
{

std::string session_end_text(const std::string &reason)
{
    static const struct {
        const char *word, *text;
    } kTexts[] = {
        {"expired", "Your time online has ended. Log in again to go on."},
        {"quota", "Your account has used up its time online. Ask the staff for more time."},
        {"idle", "You were logged out because your device was inactive for a while. Log in "
                 "again to go on."},
        {"kicked", "Your session was ended by the network. Log in again to go on."},
    };
    for (const auto &t : kTexts)
        if (reason == t.word)
            return t.text;
    return "";
}

} // namespace web
